-- wrk: POST a JSON body given in the environment (BENCH_BODY).
wrk.method = "POST"
wrk.body = os.getenv("BENCH_BODY") or '{"params":["hello"]}'
wrk.headers["Content-Type"] = "application/json"
