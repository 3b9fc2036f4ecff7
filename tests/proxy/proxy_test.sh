#!/bin/sh
# Runs the front-proxy recipes in deploy/ on loopback, and reads the Traefik
# one (proxy_test.py says what it checks). Installs Debian's nginx, haproxy,
# python3 and python3-yaml (to read the Traefik recipe) when they are
# missing; their package scripts may not start the system-wide services
# meanwhile. Whatever cannot be had is skipped, and said
# so.
#   proxy_test.sh <maintenance program> <work folder>
set -eu
here=$(cd "$(dirname "$0")" && pwd)

missing=""
[ -x /usr/sbin/nginx ] || missing="$missing nginx"
[ -x /usr/sbin/haproxy ] || missing="$missing haproxy"
[ -x /usr/bin/python3 ] || missing="$missing python3"
/usr/bin/python3 -c 'import yaml' 2>/dev/null || missing="$missing python3-yaml"
# The nginx package would start a server on port 80 (and haproxy its own
# service): this test runs its own on loopback ports, and the packages'
# scripts start none.
# shellcheck disable=SC2086
[ -z "$missing" ] || "$here/../../scripts/install-packages" --root-only $missing || true
if [ ! -x /usr/bin/python3 ]; then
  echo "SKIPPED: /usr/bin/python3 is missing"
  exit 77
fi
exec /usr/bin/python3 "$here/proxy_test.py" --binary "$1" --deploy "$here/../../deploy" --work "$2"
