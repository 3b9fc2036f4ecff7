#!/bin/bash
# Builds the Debian package, installs it on this machine, runs the installed
# program on a free loopback port, checks a page and a style sheet through it,
# and purges the package again. Needs root; exits 77 (skipped) without it, or
# when a package of the same name is already installed.
#   package_test.sh <build folder>
set -euo pipefail
build=$(cd "$1" && pwd)
work="$build/package-test"

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
command -v dpkg >/dev/null || skip "dpkg is not available"
if dpkg-query -W -f='${Status}' maintenance 2>/dev/null | grep -q "installed"; then
  skip "a maintenance package is already installed; not touching it"
fi
[ ! -e /var/lib/maintenance ] || skip "/var/lib/maintenance exists; not touching it"

rm -rf "$work"
mkdir -p "$work"
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log") ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/maintenance_*.deb)

server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  dpkg --purge maintenance >"$work/purge.log" 2>&1 || cat "$work/purge.log"
}
trap cleanup EXIT
dpkg -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i failed"; }

for f in /usr/bin/maintenance \
         /usr/bin/maintenancectl \
         /usr/share/maintenance/assets/standard/index.html \
         /usr/share/maintenance/assets/standard/maintenance.de.html \
         /usr/share/maintenance/assets/standard/src/style.css \
         /usr/share/man/man1/maintenance.1.gz \
         /usr/share/man/man1/maintenancectl.1.gz \
         /usr/lib/systemd/system/maintenance.service \
         /usr/lib/systemd/system/maintenance-update.service \
         /var/lib/maintenance/assets/standard/index.html; do
  [ -e "$f" ] || fail "$f is not installed"
done
if command -v groff >/dev/null; then
  for page in maintenance maintenancectl; do
    warnings=$(zcat "/usr/share/man/man1/$page.1.gz" | groff -man -ww -z 2>&1)
    [ -z "$warnings" ] || fail "the manual page of $page has warnings: $warnings"
  done
fi
if command -v systemd-analyze >/dev/null; then
  # Offline, it still reports unknown keys, bad values and a missing program
  # or manual page.
  out=$(systemd-analyze verify /usr/lib/systemd/system/maintenance.service \
        /usr/lib/systemd/system/maintenance-update.service 2>&1) || true
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
fi
[ "$(/usr/bin/maintenance --version)" = "$("$build/maintenance" --version)" ] ||
  fail "the installed program is not the one built"

# Raw HTTP over bash's /dev/tcp: GET <target> <Accept-Language>; prints the reply.
get() {
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET %s HTTP/1.1\r\nHost: package.test\r\nAccept-Language: %s\r\nConnection: close\r\n\r\n' \
    "$1" "$2" >&3
  timeout 10 cat <&3
  exec 3<&-
}

# True when process $1 holds a socket listening on TCP port $2: its inode,
# from /proc/net/tcp{,6} (state 0A), is among the process's descriptors.
listens_on() {
  local inode
  for inode in $(awk -v port="$(printf ':%04X' "$2")" \
      '$4 == "0A" && substr($2, length($2) - 4) == port { print $10 }' \
      /proc/net/tcp /proc/net/tcp6 2>/dev/null); do
    find "/proc/$1/fd" -lname "socket:\[$inode\]" 2>/dev/null | grep -q . && return 0
  done
  return 1
}

# Start on a random port outside the range the system hands out for
# outgoing connections. A port that another process holds makes the start
# fail and another one is tried; only a process that holds the listening
# socket itself counts as started, so no other server is ever tested.
for attempt in 1 2 3 4 5; do
  port=$((10000 + RANDOM % 20000))
  /usr/bin/maintenance -l "127.0.0.1:$port" -f /usr/share/maintenance/assets \
    >"$work/stdout" 2>"$work/stderr" &
  server=$!
  for _ in $(seq 200); do
    listens_on "$server" "$port" && break 2
    kill -0 "$server" 2>/dev/null || break
    sleep 0.05
  done
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""
  grep -q "address already in use" "$work/stderr" || break
done
[ -n "$server" ] || { cat "$work/stderr"; fail "the installed program did not start"; }

# Replies are read from here-strings, not piped from echo: grep -q and head
# stop reading at their line, and under pipefail the echo that is still
# writing would fail the check by SIGPIPE.
page=$(get / de-DE)
head -1 <<<"$page" | grep -q "^HTTP/1.1 200 OK" || fail "GET /: $page"
grep -q '<html lang="de">' <<<"$page" || fail "GET / in German: $page"
css=$(get /src/style.css en)
head -1 <<<"$css" | grep -q "^HTTP/1.1 200 OK" || fail "GET /src/style.css: $css"
grep -qi "^Content-Type: text/css" <<<"$css" || fail "style sheet type: $css"
/usr/bin/maintenancectl probe --server "http://127.0.0.1:$port" >/dev/null ||
  fail "the installed companion tool's probe failed"
/usr/bin/maintenancectl lint /var/lib/maintenance/assets >/dev/null ||
  fail "the installed companion tool finds errors in the installed pages"

kill "$server"
wait "$server" 2>/dev/null || true
server=""
trap - EXIT
cleanup
[ ! -e /usr/bin/maintenance ] || fail "/usr/bin/maintenance is left after purge"
[ ! -e /var/lib/maintenance ] || fail "/var/lib/maintenance is left after purge"
echo "package: built, installed, served a page, purged"
