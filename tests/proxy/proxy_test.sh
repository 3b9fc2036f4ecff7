#!/bin/sh
# Runs the front-proxy recipes in deploy/ on loopback, and reads the Traefik
# one (proxy_test.py says what it checks). Installs Debian's nginx, haproxy,
# python3 and python3-yaml (to read the Traefik recipe) with apt-get when they
# are missing and this runs as root; their package scripts may not start the
# system-wide services meanwhile. Whatever cannot be had is skipped, and said
# so.
#   proxy_test.sh <maintenance program> <work folder>
set -eu
here=$(cd "$(dirname "$0")" && pwd)

missing=""
[ -x /usr/sbin/nginx ] || missing="$missing nginx"
[ -x /usr/sbin/haproxy ] || missing="$missing haproxy"
[ -x /usr/bin/python3 ] || missing="$missing python3"
/usr/bin/python3 -c 'import yaml' 2>/dev/null || missing="$missing python3-yaml"
if [ -n "$missing" ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "installing$missing with apt-get"
    export DEBIAN_FRONTEND=noninteractive
    # The nginx package would start a server on port 80 (and haproxy its own
    # service): this test runs its own on loopback ports.
    policy=/usr/sbin/policy-rc.d
    made_policy=0
    if [ ! -e $policy ]; then
      printf '#!/bin/sh\nexit 101\n' >$policy
      chmod 755 $policy
      made_policy=1
      trap 'rm -f $policy' EXIT
    fi
    # shellcheck disable=SC2086
    if ! apt-get install -y -qq --no-install-recommends $missing >/dev/null 2>&1; then
      apt-get update -qq >/dev/null 2>&1 || true
      apt-get install -y -qq --no-install-recommends $missing >/dev/null 2>&1 ||
        echo "$missing could not be installed"
    fi
    if [ $made_policy -eq 1 ]; then
      rm -f $policy
      trap - EXIT
    fi
  else
    echo "$missing missing, and installing needs root"
  fi
fi
if [ ! -x /usr/bin/python3 ]; then
  echo "SKIPPED: /usr/bin/python3 is missing"
  exit 77
fi
exec /usr/bin/python3 "$here/proxy_test.py" --binary "$1" --deploy "$here/../../deploy" --work "$2"
