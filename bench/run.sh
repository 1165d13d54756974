#!/usr/bin/env bash
# Load benchmarks of zedorazed against nginx (the machine's HTTP responder limit, serving the same
# files and a fixed JSON reply) and a single-process Node.js http server, all pinned to the same
# server cores in turn and driven by wrk on other cores. Run by hand:
#
#   bench/run.sh [seconds per run] [rounds]
#
# Prints requests per second and p99 latency per target (medians over the rounds), the ratios the
# project tracks, memory figures for idle and many idle keep-alive connections, and the long-call
# scenario: echo driven while 10,000 sleep calls are pending, with the server's threads and RSS.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}
rounds=${2:-3}
server_cpus=${BENCH_SERVER_CPUS:-0,1}
client_cpus=${BENCH_CLIENT_CPUS:-2-5}
conns=${BENCH_CONNECTIONS:-64}

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZZ_TESTS=OFF >/dev/null
cmake --build build-bench --target server >/dev/null

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"  # 5,000 connections need more than the usual 1,024 descriptors

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

zz=$(free_port); zzadmin=$(free_port); ng=$(free_port); nd=$(free_port)
taskset -c "$server_cpus" ./build-bench/zedorazed -addr "127.0.0.1:$zz" -admin-addr "127.0.0.1:$zzadmin" 2>"$tmp/zz.log" &
zzpid=$!; pids+=("$zzpid")
sed -e "s|@DIR@|$tmp|g" -e "s|@PORT@|$ng|g" -e "s|@ROOT@|$PWD/assets/web|g" bench/nginx.conf.in >"$tmp/nginx.conf"
taskset -c "$server_cpus" nginx -c "$tmp/nginx.conf" -p "$tmp" 2>/dev/null &
pids+=($!)
taskset -c "$server_cpus" node bench/node_peer.js "$nd" &
pids+=($!)
wait_port "$zz"; wait_port "$ng"; wait_port "$nd"

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
idle_rss=$(rss_kb "$zzpid")

# One wrk run: prints "requests-per-second p99-in-ms".
run_wrk() {
  local url=$1 body=${2:-}
  local args=(-t4 -c"$conns" -d"${secs}s" --latency)
  [ -n "$body" ] && args+=(-s bench/post.lua)
  BENCH_BODY=$body taskset -c "$client_cpus" wrk "${args[@]}" "$url" | awk '
    /Non-2xx/ {bad=$NF}
    /Requests\/sec/ {rps=$2}
    /^ +99%/ {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; p99=v}
    END {if (bad > 0) {print "wrk: " bad " failed responses" > "/dev/stderr"; rps=0}; printf "%.0f %.3f\n", rps, p99}'
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

declare -A rps p99
targets=(
  "zz_root|http://127.0.0.1:$zz/|"
  "ng_root|http://127.0.0.1:$ng/index.html|"
  "zz_js|http://127.0.0.1:$zz/1/zedorazed.js?v=1|"
  "ng_js|http://127.0.0.1:$ng/1/zedorazed.js|"
  "zz_echo|http://127.0.0.1:$zz/1/example/echo|{\"params\":[\"hello\"]}"
  "zz_sum|http://127.0.0.1:$zz/1/example/sum|{\"params\":[1,2]}"
  "zz_descriptor|http://127.0.0.1:$zz/1/example/dazevo.json|"
  "ng_json|http://127.0.0.1:$ng/json|"
  "node_echo|http://127.0.0.1:$nd/1/example/echo|{\"params\":[\"hello\"]}"
  "node_sum|http://127.0.0.1:$nd/1/example/sum|{\"params\":[1,2]}"
)
for t in "${targets[@]}"; do : >"$tmp/${t%%|*}.rps"; : >"$tmp/${t%%|*}.p99"; done
for round in $(seq "$rounds"); do
  for t in "${targets[@]}"; do
    IFS='|' read -r name url body <<<"$t"
    read -r r p <<<"$(run_wrk "$url" "$body")"
    echo "$r" >>"$tmp/$name.rps"
    echo "$p" >>"$tmp/$name.p99"
  done
  echo "round $round done" >&2
done
for t in "${targets[@]}"; do
  name=${t%%|*}
  rps[$name]=$(median <"$tmp/$name.rps")
  p99[$name]=$(median <"$tmp/$name.p99")
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo
echo "wrk -t4 -c$conns -d${secs}s, $rounds rounds, medians; servers on cpus $server_cpus, wrk on $client_cpus"
printf '%-14s %10s %9s\n' target req/s p99_ms
for t in "${targets[@]}"; do name=${t%%|*}; printf '%-14s %10s %9s\n' "$name" "${rps[$name]}" "${p99[$name]}"; done
echo
echo "GET /            zedorazed/nginx rate $(ratio "${rps[zz_root]}" "${rps[ng_root]}")  (p99 ${p99[zz_root]} vs ${p99[ng_root]} ms)"
echo "GET script       zedorazed/nginx rate $(ratio "${rps[zz_js]}" "${rps[ng_js]}")  (p99 ${p99[zz_js]} vs ${p99[ng_js]} ms)"
for n in echo sum descriptor; do
  echo "$(printf '%-16s' "$n") zedorazed/nginx-json $(ratio "${rps[zz_$n]}" "${rps[ng_json]}")$( [ "$n" != descriptor ] && echo "  zedorazed/node $(ratio "${rps[zz_$n]}" "${rps[node_$n]}")")  (p99 ${p99[zz_$n]} ms)"
done

# Memory: idle, then with many idle keep-alive connections, and a new request's latency meanwhile.
echo
echo "idle RSS: $((idle_rss / 1024)) MB (measured right after start)"
# Starts idle.py in the background and waits for its "ready".
hold() {
  rm -f "$tmp/hold.out"
  python3 bench/idle.py "$zz" "$1" "$2" "$3" >"$tmp/hold.out.tmp" &
  holder=$!
  for _ in $(seq 600); do grep -q ready "$tmp/hold.out.tmp" 2>/dev/null && mv "$tmp/hold.out.tmp" "$tmp/hold.out" && return 0; sleep 0.1; done
  echo "holder did not get ready" >&2
  return 1
}
before=$(rss_kb "$zzpid")
hold 5000 idle 4
sleep 2
after=$(rss_kb "$zzpid")
wait "$holder" || true
echo "5000 idle keep-alive connections: +$(((after - before) / 1024)) MB RSS; new request meanwhile: $(awk '/latency/ {print $2}' "$tmp/hold.out") ms (median of 5)"

# Long calls: rpc-echo while 10,000 sleep calls are pending (BENCH_PENDING to change the count).
pending=${BENCH_PENDING:-10000}
threads_idle=$(ls "/proc/$zzpid/task" | wc -l)
before=$(rss_kb "$zzpid")
hold "$pending" sleep $((secs + 5))
sleep 1
threads=$(ls "/proc/$zzpid/task" | wc -l)
held=$(rss_kb "$zzpid")
read -r r p <<<"$(run_wrk "http://127.0.0.1:$zz/1/example/echo" '{"params":["hello"]}')"
echo "echo with $pending pending sleep calls: $r req/s, p99 $p ms (alone: ${rps[zz_echo]} req/s, p99 ${p99[zz_echo]} ms)"
echo "  server threads $threads (idle $threads_idle); RSS +$(((held - idle_rss) / 1024)) MB over idle, +$(((held - before) / 1024)) MB over the $((before / 1024)) MB just before; new request meanwhile: $(awk '/latency/ {print $2}' "$tmp/hold.out") ms (median of 5)"
kill "$holder" 2>/dev/null || true
