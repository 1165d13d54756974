#!/usr/bin/env bash
# Throughput of two or three zedorazed executables side by side: the echo call (POST
# /1/example/echo, {"params":["hello"]}) and the landing page (GET /). Run by hand:
#
#   bench/compare.sh A B [C]     (each a release executable, e.g. build-rel/zedorazed)
#
# An executable given as BIN@PATH is called at PATH (same body) for echo, for a program of the
# library serving another API: build-rel/zedorazed build-hello/hello-api@/1/hello/greet.
#
# The servers run at once, each pinned to COMPARE_SERVER_CPUS (default 2,3), and wrk -c64 to
# COMPARE_CLIENT_CPUS (default 4,5), with a thread per client cpu: fewer would make the client the
# limit. Runs are interleaved, A B C A B C..., COMPARE_ROUNDS rounds
# (default 5) of COMPARE_SECS seconds (default 5), so that a change in the machine's load falls on
# every executable alike. Prints req/s per run, then per scenario the median req/s of each and the
# median of the per-round ratios to A.
set -euo pipefail
cd "$(dirname "$0")/.."
(($# >= 2 && $# <= 3)) || { echo "usage: bench/compare.sh A B [C]" >&2; exit 2; }
bins=() echo_paths=()
for arg in "$@"; do
  if [[ $arg == *@* ]]; then bins+=("${arg%%@*}") echo_paths+=("${arg#*@}"); else bins+=("$arg") echo_paths+=(/1/example/echo); fi
done
secs=${COMPARE_SECS:-5}
rounds=${COMPARE_ROUNDS:-5}
server_cpus=${COMPARE_SERVER_CPUS:-2,3}
client_cpus=${COMPARE_CLIENT_CPUS:-4,5}
names=(A B C)
client_threads=$(taskset -c "$client_cpus" nproc)

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

ports=()
for i in "${!bins[@]}"; do
  p=$(free_port) q=$(free_port)
  (
    trap '' PIPE
    exec taskset -c "$server_cpus" "${bins[$i]}" -addr "127.0.0.1:$p" -admin-addr "127.0.0.1:$q" 2>"$tmp/log.$i"
  ) &
  pids+=("$!")
  wait_port "$p" || { echo "${names[$i]} (${bins[$i]}) did not start: $(cat "$tmp/log.$i")" >&2; exit 1; }
  ports+=("$p")
  echo "${names[$i]}: ${bins[$i]}"
done

# One wrk run: prints its req/s, or 0 with a note when some answers were not 2xx.
run_wrk() {
  local url=$1 body=$2 d=$3
  local args=(-t"$client_threads" -c64 -d"${d}s")
  [ -n "$body" ] && args+=(-s bench/post.lua)
  BENCH_BODY=$body taskset -c "$client_cpus" wrk "${args[@]}" "$url" | awk '
    /Non-2xx/ {bad=$NF}
    /Requests\/sec/ {rps=$2}
    END {if (bad > 0) {print "wrk: " bad " failed responses" > "/dev/stderr"; rps=0}; printf "%.0f\n", rps}'
}
median() { sort -g | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print "-"}'; }

# Scenario: name|path|POST body (empty: GET).
scenarios=("echo|/1/example/echo|{\"params\":[\"hello\"]}" "root|/|")
for s in "${scenarios[@]}"; do
  IFS='|' read -r name path body <<<"$s"
  for i in "${!ports[@]}"; do
    [ "$name" = echo ] && path=${echo_paths[$i]}
    run_wrk "http://127.0.0.1:${ports[$i]}$path" "$body" 1 >/dev/null  # warm-up
  done
done
echo "wrk -t$client_threads -c64 -d${secs}s on cpus $client_cpus, servers on cpus $server_cpus, $rounds rounds"
for round in $(seq "$rounds"); do
  for s in "${scenarios[@]}"; do
    IFS='|' read -r name path body <<<"$s"
    line="round $round $name:"
    for i in "${!ports[@]}"; do
      [ "$name" = echo ] && path=${echo_paths[$i]}
      r=$(run_wrk "http://127.0.0.1:${ports[$i]}$path" "$body" "$secs")
      echo "$r" >>"$tmp/$name.$i"
      line+=" ${names[$i]} $r"
      [ "$i" = 0 ] && a=$r
      [ "$i" != 0 ] && awk -v a="$a" -v b="$r" 'BEGIN {if (a > 0) printf "%.3f\n", b / a; else print "-"}' >>"$tmp/$name.ratio.$i"
    done
    echo "$line"
  done
done
echo
for s in "${scenarios[@]}"; do
  IFS='|' read -r name _ _ <<<"$s"
  line="$name median req/s:"
  for i in "${!ports[@]}"; do line+=" ${names[$i]} $(median <"$tmp/$name.$i")"; done
  for i in "${!ports[@]}"; do
    [ "$i" = 0 ] || line+=", ${names[$i]}/A $(median <"$tmp/$name.ratio.$i")"
  done
  echo "$line"
done
echo "(ratios: median of the per-round ratios)"
