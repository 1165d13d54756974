# shellcheck shell=bash
# Sourced by the test scripts that start a program on loopback and call it: a scratch directory,
# free ports, starting the program and waiting until it answers, and checks that show the
# program's log when they fail.

# The scratch directory ($tmp) and the file for the program's standard error ($log); at exit the
# program serve started is killed and the directory removed.
tmp=$(mktemp -d /tmp/zz-test-XXXXXX)
log=$tmp/log
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# A port that is free on 127.0.0.1 now.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Prints the message and the program's log, and ends the script with status 1.
fail() {
  echo "FAIL: $*"
  if [ -s "${log:-}" ]; then
    echo "-- log:"
    cat "$log"
  fi
  exit 1
}

# expect what got want
expect() { [ "$2" = "$3" ] || fail "$1: got [$2], want [$3]"; }

# serve URL COMMAND...: starts COMMAND in the background with its standard error in $log and its
# process id in $pid, and returns once URL answers. Fails when the program ends first, or when
# nothing answers within 30 s (a sanitized build on a loaded machine starts slowly).
serve() {
  local url=$1 end=$((SECONDS + 30))
  shift
  "$@" 2>"$log" &
  pid=$!
  while [ "$SECONDS" -lt "$end" ]; do
    curl -s -o /dev/null --max-time 2 "$url" && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      pid=
      fail "the program ended at start-up"
    fi
    sleep 0.05
  done
  fail "nothing answered at $url within 30 s"
}
