#!/usr/bin/env bash
# The library as an API author uses it: builds examples/hello-api against zedorazed, then runs it
# and calls its three functions over HTTP and from the documentation app in Chromium.
#   run.sh installed BUILD SRC   installs BUILD into a temporary prefix and builds a copy of the
#                                example outside the tree with only that prefix to find zedorazed
#   run.sh subdirectory BUILD SRC  builds the example in a project that adds SRC with add_subdirectory
# BUILD's compiler launcher (ccache, when it was configured with one) is used for the builds too.
set -euo pipefail
mode=$1 build=$(cd "$2" && pwd) src=$(cd "$3" && pwd)
# shellcheck source=tests/serving.sh
. "$src/tests/serving.sh"

launcher=$(sed -n 's/^CMAKE_CXX_COMPILER_LAUNCHER:[A-Z]*=//p' "$build/CMakeCache.txt")
configure=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
[ -n "$launcher" ] && configure+=(-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher")

mkdir -p "$tmp/src"
cp -r "$src/examples/hello-api" "$tmp/src/hello-api"
case $mode in
installed)
  cmake --install "$build" --prefix "$tmp/prefix" --component dev >/dev/null
  # Only the prefix: no path into the source or build tree.
  if grep -rqs -e "$src" -e "$build" "$tmp/prefix/lib/cmake"; then
    echo "the installed package names the source or build tree:"; grep -rl -e "$src" -e "$build" "$tmp/prefix/lib/cmake"
    exit 1
  fi
  cmake -S "$tmp/src/hello-api" -B "$tmp/hello" "${configure[@]}" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
  ;;
subdirectory)
  cat >"$tmp/src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(with-zedorazed CXX)
add_subdirectory("$src" zedorazed)
add_subdirectory(hello-api)
CMAKE
  cmake -S "$tmp/src" -B "$tmp/hello" "${configure[@]}" >/dev/null
  # Inside another project only the library is built: no tests, no program.
  if grep -q 'zedorazed-bin\|dazevo_test' "$tmp/hello/build.ninja"; then
    echo "add_subdirectory builds more than the library"; exit 1
  fi
  ;;
*) echo "mode: installed or subdirectory"; exit 2 ;;
esac
cmake --build "$tmp/hello" -j "${ZZ_PACKAGE_JOBS:-4}" >/dev/null
exe=$(find "$tmp/hello" -name hello-api -type f -perm -u+x | head -1)

port=$(free_port) admin=$(free_port)
serve "http://127.0.0.1:$port/" "$exe" -addr "127.0.0.1:$port" -admin-addr "127.0.0.1:$admin" -baseurl "http://127.0.0.1:$port"

call() { # function params [header]
  curl -s -H 'Content-Type: application/json' ${3:+-H "$3"} -d "{\"params\": $2}" "http://127.0.0.1:$port/1/hello/$1"
}

expect "start-up line" "$(head -1 "$log")" \
  "hello: hello, version 1.0.0, listening on 127.0.0.1:$port (public) and 127.0.0.1:$admin (admin), open http://127.0.0.1:$port/1/#http%3A%2F%2F127.0.0.1%3A$port%2F1%2Fhello%2F"
expect "greet" "$(call greet '["you"]')" '{"result":"Hello, you!"}'
expect "secret without credentials" "$(call secret '[]')" \
  '{"result":null,"error":{"code":"user:unauthorized","message":"send the header Authorization: Bearer hello"}}'
expect "secret with credentials" "$(call secret '[]' 'Authorization: Bearer hello')" '{"result":null}'
expect "wrong parameter" "$(call greet '[1]' | sed 's/"message":.*//')" '{"result":null,"error":{"code":"dazevo:badParams",'
# The waiting call holds no thread: a short one and a greeting are answered while it waits.
start=$(date +%s%N)
call wait '[1500]' >"$tmp/long" &
long=$!
sleep 0.2
expect "wait while another waits" "$(call wait '[10]')" '{"result":true}'
expect "greet while a call waits" "$(call greet '["again"]')" '{"result":"Hello, again!"}'
[ ! -s "$tmp/long" ] || fail "the long wait answered early: $(cat "$tmp/long")"
wait "$long"
expect "the long wait" "$(cat "$tmp/long")" '{"result":true}'
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$elapsed" -ge 1400 ] || fail "the long wait took $elapsed ms"
expect "cross-origin headers" "$(curl -s -D - -o /dev/null -X OPTIONS "http://127.0.0.1:$port/1/hello/greet" | tr -d '\r' | grep -i '^access-control-allow-headers')" \
  'Access-Control-Allow-Headers: Content-Type'

# The documentation app from the library, on the same origin; the API's documentation.
expect "app page" "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/1/")" 200
grep -q 'zedorazed.js' <<<"$(curl -s "http://127.0.0.1:$port/1/")" || fail "the app page does not load its script"
expect "landing page" "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")" 200
grep -q '"Name":"Hello"' <<<"$(curl -s "http://127.0.0.1:$port/1/hello/_docs")" || fail "_docs"
# The admin listener: metrics of the calls above, build information, profiling.
metrics=$(curl -s "http://127.0.0.1:$admin/metrics")
grep -q '^dazevo_requests_total{api="hello",function="greet"} 3$' <<<"$metrics" ||
  fail "metrics: $(echo "$metrics" | grep dazevo_requests_total)"
grep -q '^dazevo_errors_total{api="hello",code="user:unauthorized",function="secret"} 1$' <<<"$metrics" ||
  fail "error metrics: $(echo "$metrics" | grep dazevo_errors_total)"
grep -q '"Full":"1.0.0"' <<<"$(curl -s "http://127.0.0.1:$admin/info")" || fail "/info"
expect "profiling" "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$admin/debug/pprof/")" 200

node "$src/tests/library/app.mjs" "$(head -1 "$log" | sed 's/.*, open //')"

# The drain: SIGTERM ends it with status 0.
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
expect "exit status after SIGTERM" "$status" 0
grep -q '^hello: drained: all requests finished$' "$log" || fail "no drain line"
echo "hello-api ($mode): all checks passed"
