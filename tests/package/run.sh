#!/usr/bin/env bash
# The Debian package as an operator gets it: unpacked with dpkg -x into a temporary folder (nothing
# is installed), its files where Debian puts them, its Depends covering every shared library the
# executable needs, the unpacked executable started on loopback and called (a function, a page from
# the appended archive, a heap profile read by google-pprof), its manual page read with man -l and
# naming every option the executable knows, and lintian reporting no error.
#
#   tests/package/run.sh path/to/zedorazed_VERSION_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/../.."
deb=$(realpath "${1:?usage: $0 package.deb}")
# shellcheck source=tests/serving.sh
. tests/serving.sh

fail() {
  echo "package test FAILED: $*" >&2
  exit 1
}
step() { echo "-- $*"; }

for tool in dpkg dpkg-deb lintian man curl google-pprof python3 objdump; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup test installs it)"
done

trap 'exit 1' INT TERM

step "name and control fields"
version=$(dpkg-deb -f "$deb" Version)
[ "$(basename "$deb")" = "zedorazed_${version}_amd64.deb" ] ||
  fail "the package is named $(basename "$deb"), not zedorazed_${version}_amd64.deb"
[ "$(dpkg-deb -f "$deb" Package)" = zedorazed ] || fail "the package is not called zedorazed"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "the package is not for amd64"

step "files where Debian puts them"
root=$tmp/root
dpkg -x "$deb" "$root"
exe=$root/usr/bin/zedorazed
[ -x "$exe" ] || fail "no executable /usr/bin/zedorazed"
for f in lib/systemd/system/zedorazed.service usr/share/man/man1/zedorazed.1.gz usr/share/doc/zedorazed/copyright; do
  [ -f "$root/$f" ] || fail "no /$f in the package"
done
cmp -s "$root/lib/systemd/system/zedorazed.service" deploy/systemd/zedorazed.service ||
  fail "the packaged unit is not deploy/systemd/zedorazed.service"
grep -q '^ExecStart=/usr/bin/zedorazed ' "$root/lib/systemd/system/zedorazed.service" ||
  fail "the unit does not start /usr/bin/zedorazed"

step "Depends names the package of every shared library the executable needs"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in $(objdump -p "$exe" | awk '$1 == "NEEDED" {print $2}'); do
  path=$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64/ {print $NF; exit}')
  [ -n "$path" ] || fail "$lib, needed by the executable, is not on this system"
  owner=$(dpkg -S "$(realpath "$path")" 2>/dev/null | head -1 | cut -d: -f1) ||
    owner=$(dpkg -S "$path" | head -1 | cut -d: -f1)
  awk -v p="$owner" 'BEGIN {RS = ", *"} $1 == p {found = 1} END {exit !found}' <<<"$depends" ||
    fail "Depends ($depends) lacks $owner, which holds $lib"
done

step "the unpacked executable serves"
port=$(free_port) admin=$(free_port)
# Without TCMALLOC_SAMPLE_PARAMETER, as under the unit: the heap is sampled all the same.
serve "http://127.0.0.1:$admin/info" \
  env -u TCMALLOC_SAMPLE_PARAMETER "$exe" -addr "127.0.0.1:$port" -admin-addr "127.0.0.1:$admin"
got=$(curl -sS --max-time 5 -H 'Content-Type: application/json' -d '{"params":["packaged"]}' \
  "http://127.0.0.1:$port/1/example/echo") || fail "the call failed: $(cat "$log")"
[ "$got" = '{"result":"packaged"}' ] || fail "echo answered $got"
# The landing page comes from the archive appended to the stripped executable.
curl -sS --max-time 5 "http://127.0.0.1:$port/" | grep -qi '<html' || fail "the landing page is not served"
curl -sS --max-time 5 "http://127.0.0.1:$admin/info" | grep -q "\"$version\"" || fail "/info does not name version $version"
# The heap is sampled at the default rate, and google-pprof reads it: while eight calls each hold
# most of a 1 MB body, their buffers are in the profile, named after the server's own functions.
heap=$(curl -sS --max-time 5 "http://127.0.0.1:$admin/debug/pprof/heap")
head -1 <<<"$heap" | grep -q ' @ heap_v2/524288$' || fail "the heap is not sampled at the default rate: $(head -1 <<<"$heap")"
python3 - "$port" "$tmp/held" <<'PY' &
import os, socket, sys, time
held = []
for _ in range(8):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    s.sendall(b"POST /1/example/echo HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
              b"Content-Length: 1048576\r\n\r\n" + b'{"params":["' + b"a" * 900000)
    held.append(s)
open(sys.argv[2], "w").close()
for _ in range(300):  # until the profile is read, at most 30 s
    if not os.path.exists(sys.argv[2]):
        break
    time.sleep(0.1)
PY
holder=$!
for _ in $(seq 100); do [ -e "$tmp/held" ] && break; sleep 0.05; done
sleep 0.3 # the last body's bytes reach the server
pprof=$(PPROF_TMPDIR=$tmp/pprof google-pprof --text "$exe" "http://127.0.0.1:$admin/debug/pprof/heap" 2>"$tmp/pprof.err") ||
  fail "google-pprof cannot read the heap profile: $(tail -3 "$tmp/pprof.err")"
rm -f "$tmp/held"
wait "$holder"
grep -q '^Total: [0-9.]* MB' <<<"$pprof" || fail "google-pprof read no heap profile: $(cat "$tmp/pprof.err") $pprof"
grep -q ' http::' <<<"$pprof" || fail "the heap profile names none of the server's functions: $(head -12 <<<"$pprof")"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || fail "the executable exited with status $status after SIGTERM: $(cat "$log")"

step "the manual page"
page=$(MANWIDTH=100 man -l "$root/usr/share/man/man1/zedorazed.1.gz" 2>"$tmp/man.err") || fail "man -l: $(cat "$tmp/man.err")"
[ ! -s "$tmp/man.err" ] || fail "man -l complains: $(cat "$tmp/man.err")"
for section in NAME SYNOPSIS OPTIONS LISTENERS LIMITS SIGNALS "EXIT STATUS" FILES; do
  grep -q "^$section\$" <<<"$page" || fail "the manual page has no $section section"
done
# Every option the executable prints in its usage is described.
for flag in $("$exe" -h 2>&1 | awk '$1 ~ /^-/ {print $1}'); do
  grep -q -- "^ *$flag " <<<"$page" || fail "the manual page does not describe $flag"
done

step "lintian"
lintian --allow-root --fail-on error "$deb" >"$tmp/lintian.out" 2>&1 || fail "lintian: $(cat "$tmp/lintian.out")"
cat "$tmp/lintian.out"

echo "package test passed ($(stat -c %s "$deb") bytes)"
