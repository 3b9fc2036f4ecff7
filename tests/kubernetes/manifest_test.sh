#!/bin/sh
# Checks deploy/kubernetes.yaml and deploy/kubernetes-error-backend.yaml
# offline (manifest_test.mjs says what), with the machine's Node.js and the
# packages pinned in package-lock.json, installed in
# <build folder>/kubernetes-test. Exits 77 (skipped) when Node.js or npm is
# missing.
#   manifest_test.sh <build folder> <image name>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work="$1/kubernetes-test"
image=$2

command -v node >/dev/null || { echo "SKIPPED: node is not installed"; exit 77; }
command -v npm >/dev/null || { echo "SKIPPED: npm is not installed"; exit 77; }
mkdir -p "$work"
# npm ci again only when the lock file changed.
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" ||
   [ ! -f "$work/node_modules/typescript/package.json" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
fi
exec node "$here/manifest_test.mjs" "$image" "$work/node_modules" "$work" \
  "$here/../../deploy/kubernetes.yaml" "$here/../../deploy/kubernetes-error-backend.yaml"
