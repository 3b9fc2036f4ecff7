#!/bin/sh
# Prepares the browser test: Debian's Chromium (installed when missing and
# running as root) and playwright-core from the lock file, in
# <build folder>/browser-test/node_modules. When Chromium cannot be had it
# says why and leaves the test to skip itself; npm failing is an error.
#   setup.sh <build folder>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work="$1/browser-test"

if [ ! -x /usr/bin/chromium ]; then
  "$here/../../scripts/install-packages" --root-only chromium ||
    echo "without chromium the browser test will be skipped"
fi

mkdir -p "$work"
# npm ci again only when the lock file changed.
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" ||
   [ ! -f "$work/node_modules/playwright-core/index.mjs" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
fi
echo "browser test ready"
