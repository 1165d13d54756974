#!/usr/bin/env python3
"""Client for the deployment test: makes dazevo calls through the proxy and accounts for each one.

  client.py calls URL N                 N echo calls in a row over one keep-alive connection;
                                        prints how many answered correctly, exits 1 on any other
  client.py stream URL OUT STOPFILE     a steady stream of echo calls and some sleep calls of 1 to
                                        3 s until STOPFILE exists (60 s at most); one JSON line per
                                        call in OUT
  client.py burst URL OUT N SECONDS     N sleep calls of SECONDS started 20 ms apart, each on its
                                        own connection; one JSON line per call in OUT

  client.py failures OUT...              prints every failed call of the files, and the counts;
                                        exits 1 when a call failed
  client.py killed LOG KILLTIME ADDR OUT...
                                        checks the calls of the files against the proxy's access
                                        log LOG after the instance at ADDR was killed (gone by KILLTIME):
                                        every failed call was in flight on it, at least one was,
                                        and no call started later went to it

Every call carries "X-Call-Id", which the proxy's access log records next to the instance that
answered, so that the test can tell where each call went.
"""
import http.client
import itertools
import json
import os
import random
import sys
import threading
import time
import urllib.parse

STREAM_ECHO_THREADS = 4
STREAM_SLEEP_THREADS = 3
STREAM_LIMIT_SECONDS = 60

_ids = itertools.count(1)
_ids_lock = threading.Lock()


def next_id(prefix):
    with _ids_lock:
        return f"{prefix}{os.getpid()}-{next(_ids)}"


class Conn:
    """One keep-alive connection to the proxy, opened again after the proxy closes it."""

    def __init__(self, url, timeout=15):
        u = urllib.parse.urlsplit(url)
        self.base = u.path.rstrip("/") + "/"
        if u.scheme == "https":
            import ssl

            ctx = ssl.create_default_context(cafile=os.environ.get("ZZ_CAFILE"))
            self.c = http.client.HTTPSConnection(u.hostname, u.port or 443, timeout=timeout, context=ctx)
        else:
            self.c = http.client.HTTPConnection(u.hostname, u.port or 80, timeout=timeout)

    def call(self, call_id, function, params):
        """Makes one call; returns (ok, detail)."""
        body = json.dumps({"params": params})
        try:
            self.c.request("POST", self.base + function, body=body,
                           headers={"Content-Type": "application/json", "X-Call-Id": call_id})
            r = self.c.getresponse()
            data = r.read()
            if r.will_close:
                self.c.close()
        except Exception as e:  # a cut or refused call is what the test counts
            self.c.close()
            return False, f"{type(e).__name__}: {e}"
        if r.status != 200:
            return False, f"status {r.status}: {data[:200]!r}"
        try:
            answer = json.loads(data)
        except ValueError:
            return False, f"not JSON: {data[:200]!r}"
        return True, answer


def check_call(conn, call_id, function, params, expected):
    start = time.time()
    ok, answer = conn.call(call_id, function, params)
    if ok and answer != {"result": expected}:
        ok, answer = False, f"wrong answer {answer!r}"
    return {"id": call_id, "function": function, "start": start, "end": time.time(), "ok": ok,
            "detail": "" if ok else answer}


def cmd_calls(url, n):
    conn = Conn(url)
    good = 0
    for _ in range(n):
        call_id = next_id("c")
        rec = check_call(conn, call_id, "echo", [call_id], call_id)
        if rec["ok"]:
            good += 1
        else:
            print(f"call {call_id} failed: {rec['detail']}", file=sys.stderr)
    print(good)
    return 0 if good == n else 1


def cmd_stream(url, out, stopfile):
    deadline = time.time() + STREAM_LIMIT_SECONDS
    lock = threading.Lock()
    records = []

    def run(kind):
        conn = Conn(url)
        rnd = random.Random()
        while not os.path.exists(stopfile) and time.time() < deadline:
            call_id = next_id("s")
            if kind == "echo":
                rec = check_call(conn, call_id, "echo", [call_id], call_id)
                time.sleep(0.005)
            else:
                rec = check_call(conn, call_id, "sleep", [rnd.randint(1, 3)], None)
            with lock:
                records.append(rec)

    threads = [threading.Thread(target=run, args=("echo",)) for _ in range(STREAM_ECHO_THREADS)]
    threads += [threading.Thread(target=run, args=("sleep",)) for _ in range(STREAM_SLEEP_THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    write_records(out, records)
    return 0


def cmd_burst(url, out, n, seconds):
    records = []
    lock = threading.Lock()

    def one():
        rec = check_call(Conn(url), next_id("b"), "sleep", [seconds], None)
        with lock:
            records.append(rec)

    threads = []
    for _ in range(n):
        t = threading.Thread(target=one)
        t.start()
        threads.append(t)
        time.sleep(0.02)
    for t in threads:
        t.join()
    write_records(out, records)
    return 0


def write_records(out, records):
    with open(out, "w") as f:
        for r in records:
            f.write(json.dumps(r) + "\n")


def read_records(files):
    records = []
    for name in files:
        with open(name) as f:
            records += [json.loads(line) for line in f if line.strip()]
    return records


def cmd_failures(files):
    records = read_records(files)
    failed = [r for r in records if not r["ok"]]
    for r in failed:
        print(f"failed: {r['id']} {r['function']} after {r['end'] - r['start']:.2f}s: {r['detail']}", file=sys.stderr)
    slept = sum(1 for r in records if r["ok"] and r["function"] == "sleep")
    print(f"{len(records)} calls, {len(failed)} failed ({slept} sleep calls answered)")
    return 1 if failed or not records else 0


# After a kill, nginx may still pick the dead instance for calls started within this time; later
# ones must not go to it (a refused connection marks it down for fail_timeout).
KILL_NOTICE_SECONDS = 0.5


def cmd_killed(log, kill_time, addr, files):
    records = read_records(files)
    # access log lines: call-id status "upstream addresses" "upstream statuses"
    upstreams = {}
    with open(log) as f:
        for line in f:
            parts = line.split('"')
            if len(parts) >= 2:
                upstreams[parts[0].split()[0]] = [a.strip() for a in parts[1].split(",")]
    problems = []
    failed_on_it = 0
    for r in records:
        went = upstreams.get(r["id"], [])
        if not r["ok"]:
            if r["start"] < kill_time and went and went[-1] == addr:
                failed_on_it += 1
            else:
                problems.append(f"call {r['id']} failed but was not in flight on {addr}: {went} {r['detail']}")
        elif r["start"] > kill_time + KILL_NOTICE_SECONDS and addr in went:
            problems.append(f"call {r['id']} started after the kill still went to {addr}: {went}")
    later = sum(1 for r in records if r["start"] > kill_time + KILL_NOTICE_SECONDS)
    if failed_on_it == 0:
        problems.append(f"no call was in flight on {addr} when it was killed")
    if later == 0:
        problems.append("no call was made after the kill")
    for p in problems:
        print(p, file=sys.stderr)
    print(f"{len(records)} calls: {failed_on_it} in flight on the killed instance failed, {later} made later")
    return 1 if problems else 0


def main(argv):
    if len(argv) >= 3 and argv[1] == "calls":
        return cmd_calls(argv[2], int(argv[3]))
    if len(argv) == 5 and argv[1] == "stream":
        return cmd_stream(argv[2], argv[3], argv[4])
    if len(argv) == 6 and argv[1] == "burst":
        return cmd_burst(argv[2], argv[3], int(argv[4]), int(argv[5]))
    if len(argv) >= 3 and argv[1] == "failures":
        return cmd_failures(argv[2:])
    if len(argv) >= 6 and argv[1] == "killed":
        return cmd_killed(argv[2], float(argv[3]), argv[4], argv[5:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
