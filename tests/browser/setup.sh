#!/bin/sh
# Prepares the browser test: Debian's Chromium (installed with apt-get when
# missing and running as root) and playwright-core from the lock file, in
# <build folder>/browser-test/node_modules. When Chromium cannot be had it
# says why and leaves the test to skip itself; npm failing is an error.
#   setup.sh <build folder>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work="$1/browser-test"

if [ ! -x /usr/bin/chromium ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "installing chromium with apt-get"
    export DEBIAN_FRONTEND=noninteractive
    if ! apt-get install -y -qq --no-install-recommends chromium >/dev/null 2>&1; then
      apt-get update -qq >/dev/null 2>&1 || true
      apt-get install -y -qq --no-install-recommends chromium >/dev/null 2>&1 ||
        echo "chromium could not be installed: the browser test will be skipped"
    fi
  else
    echo "chromium is missing and installing it needs root: the browser test will be skipped"
  fi
fi

mkdir -p "$work"
# npm ci again only when the lock file changed.
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" ||
   [ ! -f "$work/node_modules/playwright-core/index.mjs" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
fi
echo "browser test ready"
