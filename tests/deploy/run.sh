#!/usr/bin/env bash
# The deployment of deploy/ on real components: several hosts made of network namespaces on one
# bridge, one zedorazed instance per host started with the systemd unit's command line, nginx in
# front with deploy/nginx (plain and TLS), Prometheus scraping the admin listeners with
# deploy/prometheus. Only the addresses in those files are filled in. Needs root (namespaces).
#
#   tests/deploy/run.sh [--faults] [path to zedorazed]
#
# With --faults (run by hand), the instances' hosts sit on a network of their own, joined to the
# others' by a wirefilter that delays each packet by 30 +/- 10 ms and loses 1 % of them, each
# way (vde_switch, vde_plug2tap and wirefilter from Debian's vde2): every check still holds, and
# the rolling restart still loses no call.
#
# Checks: the unit passes systemd-analyze verify and rates at most 2.0 by systemd-analyze security; calls through nginx reach every instance; the
# home page, dazevo.json and the documentation link name the proxy's address and scheme, also
# over TLS; Prometheus's sum(dazevo_requests_total) equals the calls made; the admin listeners are
# not reachable through nginx; a rolling restart under a steady stream of calls loses none; a
# killed instance fails only the calls in flight on it and gets no more.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
faults=
if [ "${1:-}" = --faults ]; then
  faults=1
  shift
fi
exe=$(realpath "${1:-build/zedorazed}")
client=$root/tests/deploy/client.py

fail() {
  echo "deploy test FAILED: $*" >&2
  exit 1
}
step() { echo "-- $*"; }

[ -x "$exe" ] || fail "no executable at $exe (build it first)"
for tool in ip nginx prometheus openssl curl python3 systemd-analyze ${faults:+vde_switch vde_plug2tap wirefilter}; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup installs it)"
done

tmp=$(mktemp -d)
chmod 755 "$tmp"
tag=zz$$
net=10.231.0
declare -A ip=([px]=$net.2 [tls]=$net.3 [mon]=$net.4 [cl]=$net.5 [h1]=$net.11 [h2]=$net.12 [h3]=$net.13)
hosts=(h1 h2 h3)
# With faults the instances' hosts are on 10.231.1.0/24 behind the wirefilter, the others on both.
if [ -n "$faults" ]; then
  for h in "${hosts[@]}"; do ip[$h]=10.231.1.${ip[$h]##*.}; done
fi
declare -A pid=()
made=()
others=()

cleanup() {
  set +e
  for h in "${!pid[@]}"; do kill -KILL "${pid[$h]}" 2>/dev/null; done
  for p in "${others[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${others[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
  done
  { wait; } 2>/dev/null
  # Anything still running in a namespace of this test was started by it.
  for n in "${made[@]}"; do
    for p in $(ip netns pids "$n" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
    ip netns del "$n" 2>/dev/null
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

in_ns() {
  local n=$1
  shift
  ip netns exec "$tag$n" "$@"
}

# The hosts: a switch namespace holding the bridge, and one namespace per host with a veth on it.
step "network namespaces"
ip netns add "${tag}sw" 2>"$tmp/netns.err" ||
  fail "cannot make network namespaces ($(cat "$tmp/netns.err")); this test needs root or CAP_SYS_ADMIN"
made+=("${tag}sw")
ip -n "${tag}sw" link add br0 type bridge
ip -n "${tag}sw" link set br0 up
for n in "${!ip[@]}"; do
  ip netns add "$tag$n"
  made+=("$tag$n")
  ip -n "$tag$n" link set lo up
  [[ -n "$faults" && $n == h* ]] && continue
  ip -n "${tag}sw" link add "v$n" type veth peer name eth0 netns "$tag$n"
  ip -n "${tag}sw" link set "v$n" master br0 up
  ip -n "$tag$n" addr add "${ip[$n]}/24" dev eth0
  ip -n "$tag$n" link set eth0 up
done
if [ -n "$faults" ]; then
  # Two switches joined by the wirefilter: the instances' hosts on one, every other host on the
  # other, each through a tap device of its own. The daemons run in the switch namespace, so that
  # the cleanup ends them.
  step "faults: 30 +/- 10 ms and 1 % loss each way between the instances and the rest"
  vde=$tmp/vde
  mkdir -p "$vde"
  in_ns sw vde_switch -s "$vde/near" -d -p "$vde/near.pid" || fail "vde_switch did not start"
  in_ns sw vde_switch -s "$vde/far" -d -p "$vde/far.pid" || fail "vde_switch did not start"
  in_ns sw wirefilter -v "$vde/near:$vde/far" -d 30+10 -l 1 --daemon --pidfile "$vde/wirefilter.pid" ||
    fail "wirefilter did not start"
  for n in "${!ip[@]}"; do
    if [[ $n == h* ]]; then sw=far addr=${ip[$n]}; else sw=near addr=10.231.1.${ip[$n]##*.}; fi
    in_ns "$n" vde_plug2tap -s "$vde/$sw" f0 </dev/null >>"$vde/plug.log" 2>&1 &
    others+=($!)
    for _ in $(seq 50); do ip -n "$tag$n" link show f0 >/dev/null 2>&1 && break; sleep 0.05; done
    ip -n "$tag$n" addr add "$addr/24" dev f0 || fail "no tap device in $n: $(cat "$vde/plug.log")"
    ip -n "$tag$n" link set f0 up
  done
fi

# Waits until host:port accepts connections, seen from the client host.
wait_port() {
  for _ in $(seq 100); do
    in_ns cl bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

step "systemd unit"
unit=deploy/systemd/zedorazed.service
sed "s|/usr/bin/zedorazed|$exe|" "$unit" >"$tmp/zedorazed.service"
# The unit names the manual page, which verify looks up: it is found where the package puts it.
mkdir -p "$tmp/man/man1"
cp doc/zedorazed.1 "$tmp/man/man1/"
verify=$(MANPATH=$tmp/man: systemd-analyze verify "$tmp/zedorazed.service" 2>&1) || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify complains: $verify"
# The confinement: an exposure of at most 2.0 ("OK"), on the scale of 100 that --threshold takes.
security=$(systemd-analyze security --offline=true --threshold=20 "$tmp/zedorazed.service" 2>&1) ||
  fail "systemd-analyze security rates the unit above 2.0: $(tail -1 <<<"$security")"

# The instances run the unit's command line with the executable and the host's address filled in.
cmdline=$(sed -n 's/^ExecStart=//p' "$unit")
[ -n "$cmdline" ] || fail "no ExecStart in $unit"
start_instance() {
  local h=$1
  local -a args
  read -r -a args <<<"${cmdline//192.0.2.11/${ip[$h]}}"
  args[0]=$exe
  ip netns exec "$tag$h" "${args[@]}" 2>>"$tmp/$h.log" &
  pid[$h]=$!
  wait_port "${ip[$h]}" 8080 && wait_port "${ip[$h]}" 8081 || fail "instance $h did not start: $(cat "$tmp/$h.log")"
}
step "instances"
for h in "${hosts[@]}"; do start_instance "$h"; done

# nginx: a main configuration of the test's own around the site files of deploy/nginx.
step "nginx, plain and TLS"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=zedorazed-test \
  -addext "subjectAltName=IP:${ip[tls]}" -keyout "$tmp/tls.key" -out "$tmp/tls.crt" 2>"$tmp/openssl.log" ||
  fail "openssl: $(cat "$tmp/openssl.log")"
start_nginx() {
  local n=$1 site=$2 dir=$tmp/nginx-$1
  mkdir -p "$dir/zedorazed" "$dir/temp"
  cp deploy/nginx/proxy.conf "$dir/zedorazed/"
  cp deploy/nginx/"$site" "$dir/zedorazed/"
  sed -e "s/192\.0\.2\.11:/${ip[h1]}:/" -e "s/192\.0\.2\.12:/${ip[h2]}:/" -e "s/192\.0\.2\.13:/${ip[h3]}:/" \
    deploy/nginx/upstream.conf >"$dir/zedorazed/upstream.conf"
  cp "$tmp/tls.crt" "$tmp/tls.key" "$dir/zedorazed/"
  cat >"$dir/nginx.conf" <<EOF
user root;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  log_format calls '\$http_x_call_id \$status "\$upstream_addr" "\$upstream_status"';
  access_log $dir/access.log calls;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  include zedorazed/upstream.conf;
  include zedorazed/$site;
}
EOF
  ip netns exec "$tag$n" nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' 2>>"$dir/error.log" &
  others+=($!)
}
start_nginx px site.conf
start_nginx tls site-tls.conf
wait_port "${ip[px]}" 80 || fail "nginx did not start: $(cat "$tmp/nginx-px/error.log")"
wait_port "${ip[tls]}" 443 || fail "nginx with TLS did not start: $(cat "$tmp/nginx-tls/error.log")"

step "prometheus"
sed -e "s/192\.0\.2\.11:/${ip[h1]}:/" -e "s/192\.0\.2\.12:/${ip[h2]}:/" -e "s/192\.0\.2\.13:/${ip[h3]}:/" \
  deploy/prometheus/prometheus.yml >"$tmp/prometheus.yml"
ip netns exec "${tag}mon" prometheus --config.file="$tmp/prometheus.yml" --storage.tsdb.path="$tmp/prometheus-data" \
  --web.listen-address="${ip[mon]}:9090" --log.level=warn 2>"$tmp/prometheus.log" &
others+=($!)
wait_port "${ip[mon]}" 9090 || fail "prometheus did not start: $(cat "$tmp/prometheus.log")"

plain=http://${ip[px]}
tls=https://${ip[tls]}
get() { in_ns cl curl -sS --max-time 10 --cacert "$tmp/tls.crt" "$@"; }

step "calls through nginx reach every instance"
calls=30
made_calls=$(in_ns cl python3 "$client" calls "$plain/1/example/" "$calls") || fail "calls through nginx failed"
tls_calls=$(ZZ_CAFILE=$tmp/tls.crt in_ns cl python3 "$client" calls "$tls/1/example/" 3) ||
  fail "calls through nginx with TLS failed"
made_calls=$((made_calls + tls_calls))
# Each instance's own count of echo calls, read from its admin listener by the monitoring host.
echo_count() {
  in_ns mon curl -sS --max-time 5 "http://${ip[$1]}:8081/metrics" |
    awk '/^dazevo_requests_total\{/ && /function="echo"/ {n += $NF} END {print n + 0}'
}
sum=0
for h in "${hosts[@]}"; do
  n=$(echo_count "$h")
  [ "$n" -gt 0 ] || fail "instance $h got none of the calls"
  sum=$((sum + n))
done
[ "$sum" -eq "$made_calls" ] || fail "the instances counted $sum calls, the client made $made_calls"

step "pages name the proxy's address and scheme"
# proxy URL | extra curl arguments
for case in "$plain|" "$tls|" "$plain|-H X-Forwarded-Host:evil.example -H X-Forwarded-Proto:gopher"; do
  IFS='|' read -r origin extra <<<"$case"
  base=$origin/1/example/
  # shellcheck disable=SC2086
  home=$(get $extra "$base") || fail "home page through $origin"
  grep -qF "<script src=\"${base}dazevo.js\">" <<<"$home" || fail "home page through $origin $extra does not load ${base}dazevo.js"
  grep -qF "href=\"$origin/1/#$base\"" <<<"$home" || fail "documentation link through $origin $extra is not $origin/1/#$base"
  # shellcheck disable=SC2086
  desc=$(get $extra "${base}dazevo.json") || fail "dazevo.json through $origin"
  got=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["baseurl"])' <<<"$desc")
  [ "$got" = "$base" ] || fail "dazevo.json through $origin $extra names $got, not $base"
done
redirect=$(in_ns cl curl -sS -o /dev/null -w '%{http_code} %{redirect_url}' "http://${ip[tls]}/1/example/")
[ "$redirect" = "301 $tls/1/example/" ] || fail "plain HTTP on the TLS proxy answers $redirect"

step "admin listeners are not reachable through nginx"
# path | what only the admin listener's answer contains
for case in "/metrics|# TYPE dazevo_requests_total" "/info|CommitHash" "/debug/vars|memstats" "/debug/pprof/|goroutine\|heap"; do
  IFS='|' read -r path marker <<<"$case"
  in_ns mon curl -sS --max-time 5 "http://${ip[h1]}:8081$path" | grep -q "$marker" ||
    fail "the admin listener's $path lacks '$marker'"
  for origin in "$plain" "$tls"; do
    if get "$origin$path" | grep -q "$marker"; then fail "$origin$path serves the admin listener's $path"; fi
  done
done

step "prometheus: sum(dazevo_requests_total) equals the calls made"
promql() {
  in_ns cl curl -sS --max-time 5 "http://${ip[mon]}:9090/api/v1/query" --data-urlencode "query=$1" |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "none")'
}
got=none
for _ in $(seq 60); do
  got=$(promql 'sum(dazevo_requests_total)')
  [ "$got" = "$made_calls" ] && [ "$(promql 'count(up == 1)')" = "${#hosts[@]}" ] && break
  sleep 0.5
done
[ "$got" = "$made_calls" ] || fail "prometheus has sum(dazevo_requests_total) = $got, the client made $made_calls calls"

# Stops an instance with a signal and waits for it to end; sets "status".
stop_instance() {
  local h=$1 signal=$2
  kill "-$signal" "${pid[$h]}"
  for _ in $(seq 300); do kill -0 "${pid[$h]}" 2>/dev/null || break; sleep 0.05; done
  status=0
  wait "${pid[$h]}" || status=$?
  unset "pid[$h]"
}
# Waits until nginx sends calls to a restarted instance again (its fresh count is above zero).
wait_serving() {
  for _ in $(seq 200); do
    [ "$(echo_count "$1")" -gt 0 ] && return 0
    sleep 0.05
  done
  fail "nginx sends no calls to the restarted instance $1"
}

step "rolling restart under a steady stream of calls"
ip netns exec "${tag}cl" python3 "$client" stream "$plain/1/example/" "$tmp/roll.jsonl" "$tmp/roll.stop" &
streamer=$!
others+=("$streamer")
sleep 1.5
for h in "${hosts[@]}"; do
  : >"$tmp/$h.log"
  stop_instance "$h" TERM
  [ "$status" -eq 0 ] || fail "instance $h exited with status $status after SIGTERM: $(cat "$tmp/$h.log")"
  start_instance "$h"
  wait_serving "$h"
done
sleep 1
touch "$tmp/roll.stop"
wait "$streamer" || fail "the call stream failed"
in_ns cl python3 "$client" failures "$tmp/roll.jsonl" ||
  fail "calls failed during the rolling restart; nginx says: $(grep -h upstream "$tmp"/nginx-px/error.log | tail -5)"

step "one instance killed with SIGKILL"
ip netns exec "${tag}cl" python3 "$client" stream "$plain/1/example/" "$tmp/kill.jsonl" "$tmp/kill.stop" &
streamer=$!
others+=("$streamer")
sleep 1
# Sleep calls spread over the instances, so that some are in flight on the one killed.
ip netns exec "${tag}cl" python3 "$client" burst "$plain/1/example/" "$tmp/burst.jsonl" 9 3 &
burster=$!
others+=("$burster")
sleep 0.5
stop_instance h2 KILL
kill_time=$(date +%s.%N) # it is gone: the calls started later must not fail
sleep 3
touch "$tmp/kill.stop"
wait "$streamer" || fail "the call stream failed"
wait "$burster" || fail "the sleep calls failed to run"
in_ns cl python3 "$client" killed "$tmp/nginx-px/access.log" "$kill_time" "${ip[h2]}:8080" \
  "$tmp/kill.jsonl" "$tmp/burst.jsonl" || fail "the killed instance failed other calls than its own"

echo "deploy test passed"
