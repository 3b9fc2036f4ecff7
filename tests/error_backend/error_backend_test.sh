#!/bin/sh
# Runs the service as the error backend of Debian's nginx, configured as an
# ingress controller configures its custom HTTP errors, in front of a
# stand-in application, all on loopback (error_backend_test.py says what it
# checks). Installs nginx and python3 when they are missing; their package
# scripts may not start the system-wide services meanwhile. Exits 77
# (skipped) when they cannot be had.
#   error_backend_test.sh <maintenance program> <work folder> [--serve]
# With --serve it only starts them, with the application failing every
# request with 503, prints where to reach them and runs until its standard
# input closes: the browser test loads the page through them.
set -eu
here=$(cd "$(dirname "$0")" && pwd)

missing=""
[ -x /usr/sbin/nginx ] || missing="$missing nginx"
[ -x /usr/bin/python3 ] || missing="$missing python3"
# shellcheck disable=SC2086
[ -z "$missing" ] || "$here/../../scripts/install-packages" --root-only $missing >&2 || true
for program in /usr/sbin/nginx /usr/bin/python3; do
  if [ ! -x $program ]; then
    echo "SKIPPED: $program is not installed and could not be installed"
    exit 77
  fi
done
binary="$1"
work="$2"
shift 2
exec /usr/bin/python3 "$here/error_backend_test.py" --binary "$binary" --work "$work" "$@"
