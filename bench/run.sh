#!/usr/bin/env bash
# Load benchmarks of zedorazed against nginx (the machine's HTTP responder limit: the same files, and
# fixed replies with the bytes of the example API's answers) and a Go net/http peer (parses and
# writes the JSON of echo and sum, serves the same files). Run by hand:
#
#   bench/run.sh [seconds per run] [rounds]
#
# For each set of server cores (BENCH_SERVER_CPUS, space-separated taskset lists, default "6,7 6-9":
# 2 and 4 cores) the three servers run pinned to that set and wrk to BENCH_CLIENT_CPUS, a thread
# per core (BENCH_CLIENT_THREADS sets another count); each round
# drives every scenario against every server in turn, so that the machine's load falls on all of
# them alike, and prints the ratios of that round. Then the medians, p99 latencies, memory per idle
# keep-alive connection and idle resident size, and echo while many sleep calls are pending.
# BENCH_PROFILE=N adds google-pprof's top 10 of echo and of the script, profiled for N seconds on
# the first core set. BENCH_ONLY (scenario names, comma-separated) runs just those and skips the
# idle and pending measurements. The scripts "script-br" and "script-gz" are asked for compressed
# (nginx sends the same stored .br with a fixed header, and the .gz by gzip_static). Then, on the
# first core set, "_docs" and "openapi.json" against "dazevo.json" of the example API and of a
# generated API of BENCH_DOCS_FUNCTIONS functions (default 10,000; 0 skips it).
#
# zedorazed runs as the built program followed by a benchmark archive: the release archive's files
# plus web/bench/1m.bin (1 MiB, stored), which nginx and the Go peer serve from the same tree. The
# archive is made by the build's own writer (cmake/archive.py, cmake/append.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}
rounds=${2:-3}
core_sets=${BENCH_SERVER_CPUS:-"6,7 6-9"}
client_cpus=${BENCH_CLIENT_CPUS:-10-13}
client_threads=${BENCH_CLIENT_THREADS:-$(taskset -c "$client_cpus" nproc)}
conns=${BENCH_CONNECTIONS:-64}
idle_conns=${BENCH_IDLE_CONNECTIONS:-5000}
profile_secs=${BENCH_PROFILE:-0}
build=${BENCH_BUILD:-build}

# BENCH_BUILD may also name a directory holding just zedorazed-bin and assets.zip of another build.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
if [ ! -f "$build/zedorazed-bin" ] || [ -f "$build/build.ninja" ]; then
  [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target server >/dev/null
fi

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"  # thousands of connections need more than the usual 1,024 descriptors

# The benchmark tree and archive, and the executable that carries it.
mkdir -p "$tmp/root"
unzip -q "$(realpath "$build/assets.zip")" -d "$tmp/root"
mkdir -p "$tmp/root/web/bench"
head -c 1048576 /dev/urandom >"$tmp/root/web/bench/1m.bin"
# Stored and appended as the build stores and appends the release archive (large entries on pages).
mapfile -t entries < <(cd "$tmp/root" && find web -type d -printf '%p/\n' -o -type f -print | sort)
python3 cmake/archive.py "$tmp/bench.zip" "$tmp/root" "${entries[@]}" example.json
sh cmake/append.sh "$build/zedorazed-bin" "$tmp/bench.zip" "$tmp/zedorazed"
chmod -R a+rX "$tmp"  # nginx's workers run as an unprivileged user
go build -o "$tmp/go_peer" bench/go_peer.go
if [ "${BENCH_DOCS_FUNCTIONS:-10000}" != 0 ]; then
  if [ -f "$build/build.ninja" ]; then cmake --build "$build" --target docs_server >/dev/null; fi
  cp "$build/docs_server" "$tmp/docs_server"
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
ncpus() { taskset -c "$1" nproc; }
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
# nginx's resident size: the master and its workers.
ng_rss_kb() {
  local t
  t=$(rss_kb "$ngpid")
  for w in $(pgrep -P "$ngpid"); do t=$((t + $(rss_kb "$w"))); done
  echo "$t"
}

# Starts the three servers pinned to the cpus $1; sets their ports and pids.
start_servers() {
  local cpus=$1
  zz=$(free_port) zzadmin=$(free_port) ng=$(free_port) gp=$(free_port)
  # Started with SIGPIPE ignored, in case the build at hand still dies of a peer that closes during
  # a sendfile (the benchmark's clients do that at the end of every run).
  (
    trap '' PIPE
    exec taskset -c "$cpus" "$tmp/zedorazed" -addr "127.0.0.1:$zz" -admin-addr "127.0.0.1:$zzadmin" 2>"$tmp/zz.log"
  ) &
  zzpid=$!
  pids+=("$zzpid")
  wait_port "$zz"
  sleep 0.5
  zz_start_rss=$(rss_kb "$zzpid")
  # The peers answer with zedorazed's own descriptor bytes.
  curl -s "http://127.0.0.1:$zz/1/example/dazevo.json" >"$tmp/descriptor.json"
  DIR=$tmp PORT=$ng ROOT=$tmp/root/web WORKERS=$(ncpus "$cpus") python3 - "$tmp" <<'EOF'
import os, sys
conf = open("bench/nginx.conf.in").read()
for k in ("DIR", "PORT", "ROOT", "WORKERS"):
    conf = conf.replace("@%s@" % k, os.environ[k])
conf = conf.replace("@DESCRIPTOR@", open(sys.argv[1] + "/descriptor.json").read().rstrip("\n"))
open(sys.argv[1] + "/nginx.conf", "w").write(conf)
EOF
  taskset -c "$cpus" nginx -c "$tmp/nginx.conf" -p "$tmp" 2>/dev/null &
  ngpid=$!
  pids+=("$ngpid")
  taskset -c "$cpus" "$tmp/go_peer" "$gp" "$tmp/root/web" "$tmp/descriptor.json" &
  gopid=$!
  pids+=("$gopid")
  wait_port "$ng"
  wait_port "$gp"
}

stop_servers() {
  for p in "$zzpid" "$ngpid" "$gopid"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
}

# One wrk run: prints "requests-per-second p99-in-ms". A fourth argument is a header line to send.
run_wrk() {
  local url=$1 body=${2:-} d=${3:-$secs} header=${4:-}
  local args=(-t"$client_threads" -c"$conns" -d"${d}s" --latency)
  [ -n "$body" ] && args+=(-s bench/post.lua)
  [ -n "$header" ] && args+=(-H "$header")
  BENCH_BODY=$body taskset -c "$client_cpus" wrk "${args[@]}" "$url" | awk '
    /Non-2xx/ {bad=$NF}
    /Requests\/sec/ {rps=$2}
    /^ +99%/ {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; p99=v}
    END {if (bad > 0) {print "wrk: " bad " failed responses" > "/dev/stderr"; rps=0}; printf "%.0f %.3f\n", rps, p99}'
}

median() { sort -g | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print "-"}'; }
median_of() { if [ -f "$1" ]; then median <"$1"; else echo -; fi; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else printf "-"}'; }

# Scenario: name|path on zedorazed|path on nginx|path on the Go peer (empty: not run)|POST body|header.
scenarios=(
  "root|/|/index.html|/|"
  "script|/1/zedorazed.js?v=1|/1/zedorazed.js|/1/zedorazed.js|"
  "script-br|/1/zedorazed.js?v=1|/br/1/zedorazed.js|||Accept-Encoding: br, gzip"
  "script-gz|/1/zedorazed.js?v=1|/1/zedorazed.js|||Accept-Encoding: gzip"
  "1m|/bench/1m.bin|/bench/1m.bin|/bench/1m.bin|"
  "echo|/1/example/echo|/1/example/echo|/1/example/echo|{\"params\":[\"hello\"]}"
  "sum|/1/example/sum|/1/example/sum|/1/example/sum|{\"params\":[1,2]}"
  "descriptor|/1/example/dazevo.json|/1/example/dazevo.json|/1/example/dazevo.json|"
)
if [ -n "${BENCH_ONLY:-}" ]; then
  kept=()
  for sc in "${scenarios[@]}"; do [[ ",$BENCH_ONLY," == *",${sc%%|*},"* ]] && kept+=("$sc"); done
  scenarios=("${kept[@]}")
fi
servers=(zz ng go)
url_of() { # server, scenario index
  IFS='|' read -r _ pz pn pg _ <<<"${scenarios[$2]}"
  case $1 in zz) echo "http://127.0.0.1:$zz$pz" ;; ng) echo "http://127.0.0.1:$ng$pn" ;; go) [ -n "$pg" ] && echo "http://127.0.0.1:$gp$pg" ;; esac
}

# Opens idle keep-alive connections to port $1 (see idle.py); sets holder and waits for "ready".
hold() {
  rm -f "$tmp/hold.out.tmp"
  python3 bench/idle.py "$1" "$2" "$3" "$4" >"$tmp/hold.out.tmp" &
  holder=$!
  for _ in $(seq 900); do grep -q ready "$tmp/hold.out.tmp" 2>/dev/null && return 0; sleep 0.1; done
  echo "holder did not get ready" >&2
  return 1
}

# Resident size added per idle keep-alive connection, in KiB: server port, command printing its RSS.
per_conn_kib() {
  local port=$1 rss=$2 before after
  before=$($rss)
  hold "$port" "$idle_conns" idle 6
  sleep 2
  after=$($rss)
  wait "$holder" || true
  awk -v a="$after" -v b="$before" -v n="$idle_conns" 'BEGIN {printf "%.2f", (a - b) / n}'
}

profile() { # label, url, body
  curl -s -o "$tmp/$1.prof" "http://127.0.0.1:$zzadmin/debug/pprof/profile?seconds=$profile_secs" &
  local c=$!
  sleep 0.2
  run_wrk "$2" "$3" "$((profile_secs + 1))" >/dev/null
  wait "$c"
  echo "--- CPU profile, $1 ($profile_secs s under wrk -c$conns): google-pprof --text, top 10"
  google-pprof --text --nodecount=10 "$tmp/zedorazed" "$tmp/$1.prof" 2>/dev/null | sed -n '1,11p'
}

# "_docs" against "dazevo.json" of the same API, interleaved: the example API on zedorazed, and the
# generated API of docs_server pinned to the same cpus.
docs_functions=${BENCH_DOCS_FUNCTIONS:-10000}
docs_vs_descriptor() {
  local bp
  bp=$(free_port)
  taskset -c "$cpus" "$tmp/docs_server" "127.0.0.1:$bp" "$docs_functions" 2>"$tmp/docs.log" &
  local dpid=$!
  wait_port "$bp"
  local sizes=""
  for u in "http://127.0.0.1:$zz/1/example" "http://127.0.0.1:$bp/1/big"; do
    sizes+=" $(curl -s "$u/_docs" | wc -c)/$(curl -s "$u/openapi.json" | wc -c)/$(curl -s "$u/dazevo.json" | wc -c)"
  done
  echo
  echo "_docs and openapi.json against dazevo.json, $rounds rounds (bytes of each, example and $docs_functions functions:$sizes)"
  rm -f "$out"/docs.*
  for round in $(seq "$rounds"); do
    for api in "example|http://127.0.0.1:$zz/1/example" "big|http://127.0.0.1:$bp/1/big"; do
      local name=${api%%|*} u=${api#*|} d o j
      read -r d _ <<<"$(run_wrk "$u/_docs")"
      read -r o _ <<<"$(run_wrk "$u/openapi.json")"
      read -r j _ <<<"$(run_wrk "$u/dazevo.json")"
      echo "$d" >>"$out/docs.$name.docs"
      echo "$o" >>"$out/docs.$name.openapi"
      echo "$j" >>"$out/docs.$name.json"
      ratio "$d" "$j" >>"$out/docs.$name.ratio"
      echo >>"$out/docs.$name.ratio"
      ratio "$o" "$j" >>"$out/docs.$name.oratio"
      echo >>"$out/docs.$name.oratio"
    done
  done
  for name in example big; do
    echo "$name: _docs $(median_of "$out/docs.$name.docs") req/s, dazevo.json $(median_of "$out/docs.$name.json") req/s," \
      "ratio $(median_of "$out/docs.$name.ratio") (per round: $(tr '\n' ' ' <"$out/docs.$name.ratio"))"
    echo "$name: openapi.json $(median_of "$out/docs.$name.openapi") req/s, ratio to dazevo.json" \
      "$(median_of "$out/docs.$name.oratio") (per round: $(tr '\n' ' ' <"$out/docs.$name.oratio"))"
  done
  kill "$dpid" 2>/dev/null || true
  wait "$dpid" 2>/dev/null || true
}

first_set=1
for cpus in $core_sets; do
  out="$tmp/set"
  rm -rf "$out"
  mkdir -p "$out"
  start_servers "$cpus"
  n=$(ncpus "$cpus")
  echo
  echo "=== $n server cores (cpus $cpus), wrk -t$client_threads -c$conns -d${secs}s on cpus $client_cpus, $rounds rounds"
  # Warm-up: every target once, briefly.
  for i in "${!scenarios[@]}"; do
    IFS='|' read -r _ _ _ _ body header <<<"${scenarios[$i]}"
    for s in "${servers[@]}"; do
      u=$(url_of "$s" "$i") && [ -n "$u" ] && run_wrk "$u" "$body" 1 "$header" >/dev/null
    done
  done
  for round in $(seq "$rounds"); do
    line="round $round:"
    for i in "${!scenarios[@]}"; do
      IFS='|' read -r name _ _ _ body header <<<"${scenarios[$i]}"
      rm -f "$out"/last.*
      for s in "${servers[@]}"; do
        u=$(url_of "$s" "$i") || continue
        [ -n "$u" ] || continue
        read -r r p <<<"$(run_wrk "$u" "$body" "$secs" "$header")"
        echo "$r" >>"$out/$s.$name.rps"
        echo "$p" >>"$out/$s.$name.p99"
        echo "$r" >"$out/last.$s"
      done
      zr=$(cat "$out/last.zz") nr=$(cat "$out/last.ng") gr=$(cat "$out/last.go" 2>/dev/null || echo 0)
      rn=$(ratio "$zr" "$nr") rg=$(ratio "$zr" "$gr")
      echo "$rn" >>"$out/ratio_ng.$name"
      echo "$rg" >>"$out/ratio_go.$name"
      line+=" $name $rn/$rg"
    done
    echo "$line   (zedorazed/nginx / zedorazed/go)"
  done
  echo
  printf '%-11s %10s %10s %10s %8s %8s %8s %8s %8s  %s\n' scenario zz_req/s ng_req/s go_req/s zz/ng zz/go zz_p99 ng_p99 go_p99 "zz/ng per round"
  for i in "${!scenarios[@]}"; do
    IFS='|' read -r name _ _ _ _ <<<"${scenarios[$i]}"
    printf '%-11s %10s %10s %10s %8s %8s %8s %8s %8s  %s\n' "$name" \
      "$(median_of "$out/zz.$name.rps")" "$(median_of "$out/ng.$name.rps")" "$(median_of "$out/go.$name.rps")" \
      "$(median_of "$out/ratio_ng.$name")" "$(median_of "$out/ratio_go.$name")" \
      "$(median_of "$out/zz.$name.p99")" "$(median_of "$out/ng.$name.p99")" "$(median_of "$out/go.$name.p99")" \
      "$(tr '\n' ' ' <"$out/ratio_ng.$name")"
  done
  echo "(req/s and p99 in ms: medians over the rounds; ratios: median of the per-round ratios)"

  if [ "$first_set" = 1 ] && [ "$docs_functions" != 0 ]; then docs_vs_descriptor; fi
  if [ -n "${BENCH_ONLY:-}" ]; then
    first_set=0
    stop_servers
    continue
  fi

  echo
  echo "idle RSS, zedorazed: $((zz_start_rss)) KiB right after start, $(rss_kb "$zzpid") KiB after the load"
  echo "RSS per idle keep-alive connection ($idle_conns open), KiB: zedorazed $(per_conn_kib "$zz" "rss_kb $zzpid")," \
    "nginx $(per_conn_kib "$ng" ng_rss_kb), go $(per_conn_kib "$gp" "rss_kb $gopid")"
  hold "$zz" "$idle_conns" idle 6
  sleep 1
  echo "a new request to zedorazed while they are open: $(awk '/latency/ {print $2}' "$tmp/hold.out.tmp") ms (median of 5)"
  wait "$holder" || true

  # Long calls: echo while many sleep calls are pending (BENCH_PENDING, default 10,000).
  pending=${BENCH_PENDING:-10000}
  threads_idle=$(ls "/proc/$zzpid/task" | wc -l)
  before=$(rss_kb "$zzpid")
  hold "$zz" "$pending" sleep $((secs + 5))
  sleep 1
  threads=$(ls "/proc/$zzpid/task" | wc -l)
  held=$(rss_kb "$zzpid")
  read -r r p <<<"$(run_wrk "http://127.0.0.1:$zz/1/example/echo" '{"params":["hello"]}')"
  echo "echo with $pending pending sleep calls: $r req/s, p99 $p ms; server threads $threads (idle $threads_idle)," \
    "RSS +$(((held - before) / 1024)) MB over the $((before / 1024)) MB just before"
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true

  if [ "$first_set" = 1 ] && [ "$profile_secs" -gt 0 ]; then
    echo
    profile echo "http://127.0.0.1:$zz/1/example/echo" '{"params":["hello"]}'
    profile script "http://127.0.0.1:$zz/1/zedorazed.js?v=1" ""
  fi
  first_set=0
  stop_servers
done
