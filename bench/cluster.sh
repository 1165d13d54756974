#!/usr/bin/env bash
# Load benchmark of the deployment in deploy/: nginx (deploy/nginx, addresses filled in) in front
# of 3 zedorazed instances on 3 hosts (network namespaces on a bridge), each instance pinned to
# cores of its own; against 1 instance behind the same nginx, against nginx's own fixed reply
# served in the instances' places (3 and 1 peers, the same proxy settings), against the proxy's
# own fixed reply, and against 1 instance without nginx.
# wrk runs on a fourth host, on other cores. Needs root (namespaces). Run by hand:
#
#   bench/cluster.sh [seconds per run] [rounds]
#
# Cores: BENCH_HOST_CPUS (one list per instance, default "0 1 2": a core each), BENCH_NGINX_CPUS
# (default 3-8: nginx needs about as many cores as the instances behind it, and runs a worker per
# core), BENCH_CLIENT_CPUS (default 9-12, a wrk thread per core). BENCH_CONNECTIONS: wrk's
# connections (default 256: fewer leave the instances waiting on round trips); BENCH_UPSTREAM: the
# upstream file (default deploy/nginx/upstream.conf).
#
# Prints rpc-echo requests per second and p99 latency per target (medians over the rounds), the
# CPU time a call costs nginx's workers (and the part of it in the kernel) and the instances
# (medians, microseconds), the share of the calls each instance served and the connections each
# host accepted in each run (a kept-alive connection counts once, however many calls it carries),
# and how the rate grows from 1 to 3 instances and from 1 to 3 peers.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}
rounds=${2:-3}
read -r -a host_cpus <<<"${BENCH_HOST_CPUS:-0 1 2}"
nginx_cpus=${BENCH_NGINX_CPUS:-3-8}
client_cpus=${BENCH_CLIENT_CPUS:-9-12}
conns=${BENCH_CONNECTIONS:-256}
upstream_conf=$(realpath "${BENCH_UPSTREAM:-deploy/nginx/upstream.conf}")
client_threads=$(taskset -c "$client_cpus" nproc)

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZZ_TESTS=OFF >/dev/null
cmake --build build-bench --target server >/dev/null
exe=$PWD/build-bench/zedorazed

tmp=$(mktemp -d)
chmod 755 "$tmp"
tag=zb$$
net=10.232.0
declare -A ip=([px]=$net.2 [cl]=$net.5 [h1]=$net.11 [h2]=$net.12 [h3]=$net.13)
made=()
pids=()
cleanup() {
  set +e
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  { wait; } 2>/dev/null
  for n in "${made[@]}"; do
    for p in $(ip netns pids "$n" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
    ip netns del "$n" 2>/dev/null
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

ip netns add "${tag}sw" || { echo "cannot make network namespaces: run as root" >&2; exit 1; }
made+=("${tag}sw")
ip -n "${tag}sw" link add br0 type bridge
ip -n "${tag}sw" link set br0 up
for n in "${!ip[@]}"; do
  ip netns add "$tag$n"
  made+=("$tag$n")
  ip -n "${tag}sw" link add "v$n" type veth peer name eth0 netns "$tag$n"
  ip -n "${tag}sw" link set "v$n" master br0 up
  ip -n "$tag$n" addr add "${ip[$n]}/24" dev eth0
  ip -n "$tag$n" link set eth0 up
  ip -n "$tag$n" link set lo up
done
wait_port() {
  for _ in $(seq 200); do
    ip netns exec "${tag}cl" bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1:$2" >&2
  return 1
}

for i in 1 2 3; do
  h=h$i
  ip netns exec "$tag$h" taskset -c "${host_cpus[$((i - 1))]}" "$exe" -addr "${ip[$h]}:8080" \
    -admin-addr "${ip[$h]}:8081" 2>"$tmp/$h.log" &
  pids+=($!)
  wait_port "${ip[$h]}" 8080
done

# An nginx server block answering every request with the echo answer's bytes, on address $1.
fixed_reply() {
  cat <<EOF
  server {
    listen $1;
    location / {
      default_type "application/json; charset=utf-8";
      return 200 '{"result":"hello"}\n';
    }
  }
EOF
}

# Peers in the instances' places: nginx's own fixed reply on each instance's host and cores (port
# 8090), proxied by the same nginx with the same settings, to tell the proxy's part from the
# instances'.
for h in h1 h2 h3; do
  i=${h#h}
  mkdir -p "$tmp/peer$h/temp"
  cat >"$tmp/peer$h/nginx.conf" <<EOF
user root;
worker_processes $(taskset -c "${host_cpus[$((i - 1))]}" nproc);
pid $tmp/peer$h/nginx.pid;
error_log $tmp/peer$h/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/peer$h/temp;
$(fixed_reply "${ip[$h]}:8090")
}
EOF
  ip netns exec "$tag$h" taskset -c "${host_cpus[$((i - 1))]}" nginx -p "$tmp/peer$h" -c "$tmp/peer$h/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  wait_port "${ip[$h]}" 8090
done

# The upstream with all three instances, or with the first one only.
upstream() {
  sed -e "s/192\.0\.2\.11:/${ip[h1]}:/" -e "s/192\.0\.2\.12:/${ip[h2]}:/" -e "s/192\.0\.2\.13:/${ip[h3]}:/" \
    "$upstream_conf" | if [ "$1" = 1 ]; then grep -v "${ip[h2]}\|${ip[h3]}"; else cat; fi
}
dir=$tmp/nginx
mkdir -p "$dir/zedorazed" "$dir/temp"
cp deploy/nginx/proxy.conf deploy/nginx/site.conf "$dir/zedorazed/"
upstream 3 >"$dir/zedorazed/upstream.conf"
# The peers behind the same settings: upstream.conf naming them (three, or the first), and
# proxy.conf naming that upstream.
mkdir -p "$dir/peer"
for n in 1 3; do
  upstream "$n" | sed -e "s/^upstream zedorazed /upstream peer$n /" -e 's/:8080 /:8090 /' >"$dir/peer/upstream$n.conf"
  sed "s|proxy_pass http://zedorazed;|proxy_pass http://peer$n;|" deploy/nginx/proxy.conf >"$dir/peer/proxy$n.conf"
done
workers=$(taskset -c "$nginx_cpus" nproc)
cat >"$dir/nginx.conf" <<EOF
user root;
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  include zedorazed/upstream.conf;
  include zedorazed/site.conf;
  include peer/upstream1.conf;
  include peer/upstream3.conf;
  server {
    listen 8001;
    location / {
      include peer/proxy1.conf;
    }
  }
  server {
    listen 8003;
    location / {
      include peer/proxy3.conf;
    }
  }
  # nginx's own fixed reply, the same size as the echo answer: the proxy's limit.
$(fixed_reply 8000)
}
EOF
ip netns exec "${tag}px" taskset -c "$nginx_cpus" nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
pids+=("$nginx_pid")
wait_port "${ip[px]}" 80

# Connections each instance's host has accepted so far (the kernel's count of passive opens in its
# namespace), "h1 h2 h3".
accepted() {
  for h in h1 h2 h3; do
    ip netns exec "$tag$h" awk '/^Tcp:/ {if (!n) {for (i = 1; i <= NF; i++) col[$i] = i; n = 1} else print $col["PassiveOpens"]}' /proc/net/snmp
  done | paste -sd' '
}

# CPU time (clock ticks) nginx's workers have used so far in user space and in the kernel, and
# that the three instances have used, "nginx-user nginx-kernel h1 h2 h3": divided by the calls of
# a run, what a call costs each, which the machine's other load changes far less than the rate.
# The hosts share one kernel, so nginx's kernel time includes receiving what it sends to the
# instances: their TCP input and waking their threads.
cpu_ticks() {
  local u=0 k=0 a b p
  for p in $(pgrep -P "$nginx_pid"); do
    read -r a b < <(awk '{print $14, $15}' "/proc/$p/stat" 2>/dev/null) && u=$((u + a)) && k=$((k + b))
  done
  echo -n "$u $k"
  for p in "${pids[@]:0:3}"; do awk '{printf " %d", $14 + $15}' "/proc/$p/stat"; done
  echo
}

# Echo calls each instance has served so far, from its own metrics, "h1 h2 h3".
served() {
  for h in h1 h2 h3; do
    ip netns exec "${tag}cl" curl -s --max-time 5 "http://${ip[$h]}:8081/metrics" |
      awk '/^dazevo_requests_total\{/ && /function="echo"/ {n += $NF} END {printf "%d\n", n}'
  done | paste -sd' '
}

# One wrk run: prints "requests-per-second p99-in-ms".
run_wrk() {
  BENCH_BODY='{"params":["hello"]}' ip netns exec "${tag}cl" taskset -c "$client_cpus" \
    wrk -t"$client_threads" -c"$conns" -d"${secs}s" --latency -s bench/post.lua "$1" | awk '
    /Non-2xx/ {bad=$NF}
    /Requests\/sec/ {rps=$2}
    /^ +99%/ {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; p99=v}
    END {if (bad > 0) {print "wrk: " bad " failed responses" > "/dev/stderr"; rps=0}; printf "%.0f %.3f\n", rps, p99}'
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# Swaps the upstream and has nginx reload it; waits until the new workers answer.
use_upstream() {
  upstream "$1" >"$dir/zedorazed/upstream.conf"
  kill -HUP "$nginx_pid"
  sleep 1
}

# One measured run of a target: its rate and p99, how its calls spread over the instances, and the
# connections each instance accepted meanwhile (a reused keep-alive connection is accepted once,
# not once per call).
measure() {
  local before after calls0 calls1 r p
  calls0=$(served)
  before=$(accepted)
  cpu0=$(cpu_ticks)
  read -r r p <<<"$(run_wrk "$2")"
  cpu1=$(cpu_ticks)
  after=$(accepted)
  calls1=$(served)
  # Microseconds of CPU per call: nginx's workers, the part of it in the kernel, and the instances
  # together.
  paste -d' ' <(tr ' ' '\n' <<<"$cpu0") <(tr ' ' '\n' <<<"$cpu1") |
    awk -v calls="$r" -v secs="$secs" -v hz="$(getconf CLK_TCK)" '
      {d = ($2 - $1) * 1e6 / hz / (calls * secs); if (NR == 1) user = d; else if (NR == 2) kern = d; else inst += d}
      END {printf "%.2f %.2f %.2f\n", user + kern, kern, inst}' >>"$tmp/$1.cpu"
  echo "$r" >>"$tmp/$1.rps"
  echo "$p" >>"$tmp/$1.p99"
  delta "$before" "$after" >>"$tmp/$1.conns"
  delta "$calls0" "$calls1" | awk -F/ '{t = $1 + $2 + $3; if (t) printf "%.0f/%.0f/%.0f\n", 100 * $1 / t, 100 * $2 / t, 100 * $3 / t; else print "-"}' >>"$tmp/$1.spread"
}
# "a b c" and "x y z" give "x-a/y-b/z-c".
delta() { paste -d' ' <(tr ' ' '\n' <<<"$1") <(tr ' ' '\n' <<<"$2") | awk '{printf "%s%d", (NR > 1 ? "/" : ""), $2 - $1} END {print ""}'; }

names=(three one peer3 peer fixed direct)
for n in "${names[@]}"; do : >"$tmp/$n.rps"; : >"$tmp/$n.p99"; : >"$tmp/$n.conns"; : >"$tmp/$n.spread"; : >"$tmp/$n.cpu"; done
echo_url=http://${ip[px]}/1/example/echo
for round in $(seq "$rounds"); do
  use_upstream 3
  measure three "$echo_url"
  use_upstream 1
  measure one "$echo_url"
  measure peer3 "http://${ip[px]}:8003/1/example/echo"
  measure peer "http://${ip[px]}:8001/1/example/echo"
  measure fixed "http://${ip[px]}:8000/1/example/echo"
  measure direct "http://${ip[h1]}:8080/1/example/echo"
  echo "round $round done" >&2
done

declare -A rps p99
for n in "${names[@]}"; do
  rps[$n]=$(median <"$tmp/$n.rps")
  p99[$n]=$(median <"$tmp/$n.p99")
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo
echo "wrk -t$client_threads -c$conns -d${secs}s POST echo, $rounds rounds, medians; instances on cpus ${host_cpus[*]}," \
  "nginx ($workers workers) on $nginx_cpus, wrk on $client_cpus"
# On a KVM guest, waking a thread on an idle core costs far more when the guest's idle loop does not
# poll first (see deploy/README.md): say how it is set here.
halt_poll=/sys/module/haltpoll/parameters/guest_halt_poll_ns
if [ -r "$halt_poll" ]; then echo "guest halt polling (cpuidle-haltpoll): $(cat "$halt_poll") ns"; fi
row() {
  local ng kern inst
  ng=$(awk '{print $1}' "$tmp/$2.cpu" | median)
  kern=$(awk '{print $2}' "$tmp/$2.cpu" | median)
  inst=$(awk '{print $3}' "$tmp/$2.cpu" | median)
  printf '%-22s %8s %7s %8s %8s %7s   %-24s %s\n' "$1" "${rps[$2]}" "${p99[$2]}" "$ng" "$kern" "$inst" \
    "$(paste -sd' ' "$tmp/$2.spread")" "$(paste -sd' ' "$tmp/$2.conns")"
}
printf '%-22s %8s %7s %8s %8s %7s   %-24s %s\n' target req/s p99_ms nginx_us "(kernel)" inst_us "% of calls on h1/h2/h3" \
  "connections accepted by h1/h2/h3, each round"
row "nginx -> 3 instances" three
row "nginx -> 1 instance" one
row "nginx -> 3 nginx peers" peer3
row "nginx -> 1 nginx peer" peer
row "nginx fixed reply" fixed
row "1 instance, no nginx" direct
echo
echo "rate growth 1 -> 3 instances: $(ratio "${rps[three]}" "${rps[one]}")x (1 -> 3 nginx peers:" \
  "$(ratio "${rps[peer3]}" "${rps[peer]}")x); 3 instances / nginx fixed reply: $(ratio "${rps[three]}" "${rps[fixed]}")"
