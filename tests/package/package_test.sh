#!/bin/bash
# Builds the Debian package, installs it on this machine, runs the installed
# program on a free loopback port, checks a page and a style sheet through it,
# then upgrades, removes and purges the package, checking at each step what
# the maintainer scripts ask of systemd and what they leave on disk. Needs
# root; exits 77 (skipped) without it, or when a package of the same name or
# its files are already there.
#   package_test.sh <build folder>
#
# systemd is stood in for: /run/systemd/system is made when missing (the
# scripts' sign that systemd runs), and deb-systemd-helper, deb-systemd-invoke
# and systemctl are replaced, first in dpkg's PATH, by scripts that record
# each call and start nothing. So no unit runs, on this machine or any other.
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
for f in /var/lib/maintenance /var/lib/private/maintenance /etc/default/maintenance; do
  [ ! -e "$f" ] || skip "$f exists; not touching it"
done

rm -rf "$work"
mkdir -p "$work"
# The package, and the same at a higher version to upgrade to.
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log") ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/maintenance_*.deb)
version=$(dpkg-deb -f "$deb" Version)
mkdir "$work/next"
(cd "$work/next" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/next" \
  -R "$version+next" >"$work/cpack-next.log") || { cat "$work/cpack-next.log"; fail "cpack -R failed"; }
next=$(ls "$work"/next/maintenance_*.deb)
[ "$(dpkg-deb -f "$next" Version)" = "$version+next" ] || fail "the second package is not at $version+next"

conffile=/etc/default/maintenance
grep -qx "$conffile" <<<"$(dpkg-deb -I "$deb" conffiles)" || fail "$conffile is not listed in conffiles"
grep -q "init-system-helpers" <<<"$(dpkg-deb -f "$deb" Depends)" ||
  fail "the package does not depend on init-system-helpers: $(dpkg-deb -f "$deb" Depends)"

# The stand-ins. deb-systemd-helper keeps the little state the scripts ask
# about: a unit is "was-enabled" unless the operator disabled it (the file
# <unit>.disabled), as the real one answers from its state file and links.
stubs="$work/stubs"
calls="$work/calls"
state="$work/state"
mkdir "$stubs" "$state"
for tool in deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$calls" >"$stubs/$tool"
done
cat >"$stubs/deb-systemd-helper" <<EOF
#!/bin/sh
echo "deb-systemd-helper \$*" >>"$calls"
[ "\$1" != --quiet ] || shift
action=\$1
shift
for unit; do
  case \$action in
    is-enabled|was-enabled) [ ! -e "$state/\$unit.disabled" ] || exit 1 ;;
    enable) rm -f "$state/\$unit.disabled" ;;
    purge) rm -f "$state/\$unit.disabled" ;;
  esac
done
exit 0
EOF
chmod +x "$stubs"/*
# dpkg with the stand-ins, and /run/systemd/system only while it runs, as
# other programs on this machine may take it for a running systemd. The
# calls of each step are in $calls after it, and kept in <step>.calls.
made_run_systemd=""
ours=""
forget_systemd() { [ -z "$made_run_systemd" ] || rm -rf "$made_run_systemd"; made_run_systemd=""; }
dpkg_step() {
  local log=$1 status=0
  shift
  : >"$calls"
  # without_systemd=1: the step runs as where no systemd runs.
  if [ -z "${without_systemd:-}" ] && [ ! -d /run/systemd/system ]; then
    [ -d /run/systemd ] && made_run_systemd=/run/systemd/system || made_run_systemd=/run/systemd
    mkdir -p /run/systemd/system
  fi
  PATH="$stubs:$PATH" dpkg "$@" >"$work/$log.log" 2>&1 || status=$?
  forget_systemd
  cp "$calls" "$work/$log.calls"
  # dpkg does not wait for its lock. Held by another process (another run of
  # this test, say) before this run installed anything, the package is not
  # this run's to purge.
  if [ "$status" -ne 0 ] && [ -z "$ours" ] && grep -q "lock" "$work/$log.log"; then
    skip "the package database is locked: $(head -1 "$work/$log.log")"
  fi
  ours=1
  [ "$status" -eq 0 ] || { cat "$work/$log.log"; fail "dpkg $*"; }
}
# called ACTION UNIT: the scripts asked deb-systemd-invoke or systemctl for
# ACTION (an extended regular expression) on UNIT; helper_called likewise of
# deb-systemd-helper.
called() {
  grep -Eq "^(deb-systemd-invoke|systemctl)( --[a-z]+)* ($1)( [^ ]+)* ${2//./\\.}( |\$)" "$calls"
}
helper_called() { grep -Eq "^deb-systemd-helper( --[a-z]+)* ($1)( [^ ]+)* ${2//./\\.}( |\$)" "$calls"; }
calls_were() { sed 's/^/  /' "$calls"; }

server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  forget_systemd
  [ -z "$ours" ] || PATH="$stubs:$PATH" dpkg --purge maintenance >"$work/purge.log" 2>&1 ||
    cat "$work/purge.log"
}
trap cleanup EXIT

# First install: the serving unit is enabled and started; the update unit,
# which needs a token, is neither.
dpkg_step install -i "$deb"
helper_called enable maintenance.service || fail "first install did not enable maintenance.service:
$(calls_were)"
called start maintenance.service || fail "first install did not start maintenance.service:
$(calls_were)"
if helper_called enable maintenance-update.service || called '(re)?start' maintenance-update.service; then
  fail "first install enabled or started maintenance-update.service:
$(calls_were)"
fi
[ "$(stat -c '%a %U:%G' "$conffile")" = "640 root:root" ] ||
  fail "$conffile is $(stat -c '%a %U:%G' "$conffile"), not 640 root:root"
! grep -q "not started" "$work/install.log" ||
  fail "the install says the unit was not started, where systemd runs: $(cat "$work/install.log")"

# The settings file names every variable that the program reads, each as a
# commented line NAME=... after a comment line saying what it does. The
# names are those the sources read, so a new one is caught here.
src=$(cd "$(dirname "$0")/../.." && pwd)
variables=$(
  { grep -rhoE '(environmentValue|getenv)\("[A-Za-z_][A-Za-z0-9_]*"\)' \
      --include='*.cc' --exclude='*_test.cc' "$src/cmd" "$src/maintenance" "$src/web" "$src/base"
    grep -hoE 'kSandboxVariable = "[A-Za-z_0-9]+"' "$src/web/server/sandbox.h"
  } | grep -oE '"[A-Za-z_0-9]+"' | tr -d '"' | sort -u)
for known in TMPDIR NO_COLOR MAINTENANCE_SANDBOX MAINTENANCE_METRICS; do
  grep -qx "$known" <<<"$variables" || fail "the sources' variables were not found (no $known among: $variables)"
done
for variable in $variables; do
  line=$(grep -nE "^#? ?$variable=" "$conffile" | head -1 | cut -d: -f1) || true
  [ -n "$line" ] || fail "$conffile does not list $variable, which the program reads"
  [ "$line" -gt 1 ] && sed -n "$((line - 1))p" "$conffile" | grep -qE '^# [^ ]' ||
    fail "$conffile lists $variable with no comment before it saying what it does"
done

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

# An upgrade restarts what runs and stops nothing: the old units serve until
# the new program replaces them, one stopped by the operator stays stopped.
# The operator's settings and pages are kept.
echo "LISTEN=127.0.0.1:8123" >>"$conffile"
mkdir /var/lib/maintenance/assets/package.test
echo "<p>uploaded</p>" >/var/lib/maintenance/assets/package.test/index.html
dpkg_step upgrade -i "$next"
for unit in maintenance.service maintenance-update.service; do
  called try-restart "$unit" || fail "the upgrade did not try-restart $unit:
$(calls_were)"
  ! called '(re)?start|stop' "$unit" || fail "the upgrade started or stopped $unit:
$(calls_were)"
done
! helper_called enable maintenance-update.service || fail "the upgrade enabled maintenance-update.service:
$(calls_were)"
grep -qx "LISTEN=127.0.0.1:8123" "$conffile" || fail "the upgrade replaced the operator's $conffile"
[ -e /var/lib/maintenance/assets/package.test/index.html ] || fail "the upgrade lost an uploaded page"

# The operator disabled the serving unit: the next upgrade leaves it so.
touch "$state/maintenance.service.disabled"
dpkg_step reinstall -i "$next"
! helper_called enable maintenance.service || fail "the upgrade enabled the disabled maintenance.service:
$(calls_were)"

# Remove stops both units and keeps the settings and the pages; purge removes
# them and what the helper recorded.
dpkg_step remove --remove maintenance
for unit in maintenance.service maintenance-update.service; do
  called stop "$unit" || fail "remove did not stop $unit:
$(calls_were)"
done
[ -e "$conffile" ] || fail "remove took $conffile, which only purge may take"
[ -e /var/lib/maintenance/assets/package.test/index.html ] || fail "remove took the assets folder"
dpkg_step purge --purge maintenance
for unit in maintenance.service maintenance-update.service; do
  helper_called purge "$unit" || fail "purge did not purge the helper's state of $unit:
$(calls_were)"
done

# Where no systemd runs (a container, a chroot), the install enables the unit,
# starts nothing and says so once, with how to serve by hand.
if [ -d /run/systemd/system ]; then
  echo "systemd runs here: the install without it is not tried"
else
  without_systemd=1 dpkg_step install-without-systemd -i "$deb"
  helper_called enable maintenance.service || fail "the install without systemd did not enable maintenance.service:
$(calls_were)"
  ! called '(re)?start' maintenance.service || fail "the install without systemd started maintenance.service:
$(calls_were)"
  said=$(grep -c "maintenance.service is enabled but was not started" "$work/install-without-systemd.log" || true)
  [ "$said" -eq 1 ] || fail "the install without systemd said $said times that the unit was not started:
$(cat "$work/install-without-systemd.log")"
  grep -qF "/usr/bin/maintenance --listen 127.0.0.1:8000 --assetsFolder /var/lib/maintenance/assets" \
    "$work/install-without-systemd.log" || fail "the install without systemd does not say how to serve by hand:
$(cat "$work/install-without-systemd.log")"
  without_systemd=1 dpkg_step purge-without-systemd --purge maintenance
fi
trap - EXIT
for f in /usr/bin/maintenance "$conffile" /var/lib/maintenance; do
  [ ! -e "$f" ] || fail "$f is left after purge"
done
echo "package: built, installed, served a page, upgraded, removed, purged"
