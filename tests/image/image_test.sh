#!/bin/bash
# Builds the container image the way `make image` does, checks what it holds,
# then runs it with podman on a free loopback port: seeding an empty host
# folder with the default pages, serving it as its volume (and stopping it
# during a slow download, which must come out whole), then in update mode
# with a read-only root file system (as Kubernetes runs it), uploading a small
# page and one over 32 MiB and finding both on the host. Needs root; installs
# buildah, podman and curl with apt-get when missing. Exits 77 (skipped)
# without root, when they cannot be installed, or when no container can start
# on this machine.
#   image_test.sh <build folder>
#
# Everything is kept in a container store of its own under the build folder,
# removed at the end with the containers and the image made here; nothing in
# the machine's own store is touched.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
work="$build/image-test"

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "installing and running podman needs root"
"$source_dir/scripts/install-packages" --root-only buildah podman runc python3 curl ||
  skip "the packages the test runs cannot be had"

rm -rf "$work"
mkdir -p "$work"

# The image, as `make image` makes it, in a release build folder of its own
# (kept between runs, so that a second run only builds what changed).
release="$build/image-release"
"$source_dir/scripts/image" "$release" >"$work/image.log" 2>&1 ||
  { tail -20 "$work/image.log"; fail "scripts/image failed"; }
archive="$release/maintenance-image.oci.tar"
[ -f "$archive" ] || fail "scripts/image made no $archive"
name=$(tail -1 "$work/image.log" | sed -n 's/^[^:]*: \(localhost\/maintenance:[^,]*\), .*/\1/p')
[ -n "$name" ] || fail "scripts/image did not say the image's name: $(tail -1 "$work/image.log")"

# What the image holds: the two programs, the default pages twice (the
# volume's first contents and a pristine copy) and two temporary folders.
# Nothing else: no shell, no libraries.
mkdir "$work/oci"
tar -C "$work/oci" -xf "$archive"
manifest=$(python3 -c '
import json, sys
index = json.load(open(sys.argv[1] + "/index.json"))
print(index["manifests"][0]["digest"].split(":")[1])' "$work/oci")
layers=$(python3 -c '
import json, sys
m = json.load(open(sys.argv[1] + "/blobs/sha256/" + sys.argv[2]))
print(" ".join(l["digest"].split(":")[1] for l in m["layers"]))' "$work/oci" "$manifest")
: >"$work/files"
for layer in $layers; do
  tar -tvzf "$work/oci/blobs/sha256/$layer" | awk '{print $1, $2, $6}' >>"$work/files"
done
want_files() {
  echo "drwxr-xr-x 65532/65532 assets/"
  echo "drwx------ 65532/65532 assets/.tmp/"
  (cd "$source_dir" && find assets -mindepth 1 -type d | sort | sed 's|$|/|; s|^|drwxr-xr-x 65532/65532 |')
  (cd "$source_dir" && find assets -type f | sort | sed 's|^|-rw-r--r-- 65532/65532 |')
  echo "drwxrwxrwt 0/0 tmp/"
  echo "drwxr-xr-x 0/0 usr/"
  echo "drwxr-xr-x 0/0 usr/bin/"
  echo "-rwxr-xr-x 0/0 usr/bin/maintenance"
  echo "-rwxr-xr-x 0/0 usr/bin/maintenancectl"
  echo "drwxr-xr-x 0/0 usr/share/"
  echo "drwxr-xr-x 0/0 usr/share/maintenance/"
  (cd "$source_dir" && find assets -type d | sort |
    sed 's|$|/|; s|^|drwxr-xr-x 0/0 usr/share/maintenance/|')
  (cd "$source_dir" && find assets -type f | sort | sed 's|^|-rw-r--r-- 0/0 usr/share/maintenance/|')
}
diff <(want_files | sort) <(sort "$work/files") >"$work/files.diff" ||
  { cat "$work/files.diff"; fail "the image holds other files than the programs and the pages"; }
for program in maintenance maintenancectl; do
  if ldd "$release/$program" >/dev/null 2>&1; then fail "$program is dynamically linked"; fi
done

# The container store of this test only, with the flags that work on hosts
# where podman cannot use its defaults: cgroups v1 in hybrid mode (crun
# refuses it; runc with plain cgroupfs does not), and no right to raise the
# limits on descriptors and processes, which podman sets to its own maxima
# by default (so explicit values below the hard limits are given).
store="$work/store"
podman() {
  timeout 120 podman --root "$store/root" --runroot "$store/run" --tmpdir "$store/tmp" \
    --storage-driver vfs --events-backend file --runtime runc --cgroup-manager cgroupfs "$@"
}
at_most() {
  local limit=$1 want=$2
  if [ "$limit" = unlimited ] || [ "$limit" -ge "$want" ]; then echo "$want"; else echo "$limit"; fi
}
nofile=$(at_most "$(ulimit -Hn)" 4096)
nproc=$(at_most "$(ulimit -Hu)" 1024)
limits=(--ulimit "nofile=$nofile:$nofile" --ulimit "nproc=$nproc:$nproc")

containers=()
image_id=""
download=""
cleanup() {
  [ -z "$download" ] || kill "$download" 2>/dev/null || true
  for c in "${containers[@]}"; do podman rm --force --time 0 "$c" >/dev/null 2>&1 || true; done
  [ -z "$image_id" ] || podman rmi --force "$image_id" >/dev/null 2>&1 || true
  rm -rf "$store"
}
trap cleanup EXIT

podman load --quiet --input "$archive" >"$work/load.log" 2>&1 ||
  { cat "$work/load.log"; fail "podman could not load the archive"; }
image_id=$(podman image inspect --format '{{.Id}}' "$name") ||
  fail "the loaded image is not named $name: $(cat "$work/load.log")"
config=$(podman image inspect --format \
  '{{.Config.User}}|{{json .Config.Entrypoint}}|{{json .Config.Cmd}}|{{json .Config.Volumes}}|{{json .Config.Env}}' \
  "$image_id")
want_config='65532:65532|["/usr/bin/maintenance"]|["--listen",":8000","--assetsFolder","/assets"]|{"/assets":{}}'
[[ "$config" == "$want_config|"*'"TMPDIR=/assets/.tmp"'* ]] ||
  fail "the image's settings are $config"
[[ "$config" == *'"NO_COLOR=1"'* ]] || fail "the image does not set NO_COLOR=1: $config"

if ! out=$(podman run --rm "${limits[@]}" "$image_id" --version 2>&1); then
  skip "no container can start on this machine: $out"
fi
[ "$out" = "$("$release/maintenance" --version)" ] || fail "the image's program says $out"
# The OCI labels: the version is the text that the programs show.
labels=$(podman image inspect --format '{{json .Labels}}' "$image_id")
version=$("$release/maintenance" --version | sed -n 's/^Version:[[:space:]]*//p')
[ -n "$version" ] || fail "no version in: $("$release/maintenance" --version)"
for label in '"org.opencontainers.image.title":"maintenance"' \
             '"org.opencontainers.image.description":"' \
             "\"org.opencontainers.image.version\":\"$version\""; do
  [[ "$labels" == *"$label"* ]] || fail "the image's labels lack $label: $labels"
done
if podman run --rm "${limits[@]}" --entrypoint /bin/sh "$image_id" -c true >/dev/null 2>&1; then
  fail "the image has a shell"
fi

# A host folder as the volume, writable by the image's user: empty, then
# filled with the default pages by the image's own seed, as the Kubernetes
# manifest's init containers do it.
pages="$work/pages"
mkdir "$pages"
chown 65532:65532 "$pages"
podman run --rm "${limits[@]}" --read-only --volume "$pages:/assets" \
  --entrypoint /usr/bin/maintenancectl "$image_id" seed /assets >"$work/seed.log" 2>&1 ||
  fail "seeding the volume: $(cat "$work/seed.log")"
diff -r "$source_dir/assets" "$pages" >"$work/seed.diff" ||
  { cat "$work/seed.diff"; fail "the seeded volume differs from the default pages"; }
# A page carrying a mark of this run, so that an answer with it comes from
# the container started here; .tmp for large uploads, as in the image.
mark="image-test-$$-$RANDOM$RANDOM"
mkdir "$pages/.tmp" "$pages/image.test"
printf '<!DOCTYPE html>\n<html><body>%s</body></html>\n' "$mark" >"$pages/image.test/index.html"
chown -R 65532:65532 "$pages/.tmp" "$pages/image.test"
chmod 0700 "$pages/.tmp"

# Raw HTTP over bash's /dev/tcp: GET / with a Host; prints the reply.
get() {
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n' "$1" >&3
  timeout 10 cat <&3
  exec 3<&-
}

# Starts the image on a free loopback port with the host folder as its
# volume and `$@` as extra run options and arguments; sets `container` and
# `port`. A port taken meanwhile by someone else makes podman fail: another
# is tried.
start() {
  local run_options=() arguments=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do run_options+=("$1"); shift; done
  [ $# -eq 0 ] || { shift; arguments=("$@"); }
  container=""
  for attempt in 1 2 3 4 5; do
    port=$(python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    local name="maintenance-image-test-$$-$attempt-$RANDOM"
    if podman run --detach --name "$name" "${limits[@]}" "${run_options[@]}" \
        --publish "127.0.0.1:$port:8000" --volume "$pages:/assets" \
        --health-cmd '["/usr/bin/maintenancectl","probe","--server","http://127.0.0.1:8000"]' \
        --health-interval 0 "$image_id" "${arguments[@]}" >"$work/run.log" 2>&1; then
      containers+=("$name")
      container=$name
      break
    fi
    containers+=("$name")
    podman rm --force --time 0 "$name" >/dev/null 2>&1 || true
    grep -q -i "address already in use" "$work/run.log" || break
  done
  [ -n "$container" ] || { cat "$work/run.log"; fail "podman could not start the image"; }
  # The banner comes before the port accepts: wait for both.
  for _ in $(seq 100); do
    if podman logs "$container" 2>/dev/null | grep -q "^Assets Folder:" &&
       "$build/maintenancectl" probe --server "http://127.0.0.1:$port" --timeout 1 >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  podman logs "$container" || true
  fail "the container did not answer on 127.0.0.1:$port"
}

# Serving, with the image's own command, and the stop timeout that the image
# cannot carry: podman's own 10 s would kill the service in its 30 s drain.
start --stop-timeout 35
podman logs "$container" >"$work/banner" 2>&1
grep -q -F "$(printf 'Listener: \t :8000')" "$work/banner" ||
  fail "the container's banner has not the image's listen address: $(cat "$work/banner")"
reply=$(get image.test)
[[ "$reply" == "HTTP/1.1 200 OK"* ]] || fail "GET / for image.test: $reply"
body=${reply#*$'\r\n\r\n'}
[ "$body" = "$(cat "$pages/image.test/index.html")" ] ||
  fail "the page on 127.0.0.1:$port is not the one in the mounted folder: $body"
podman healthcheck run "$container" >"$work/health.log" 2>&1 ||
  fail "the health check failed: $(cat "$work/health.log")"

# A stop during a download lets the download finish. Read at 3 MiB/s, the
# 64 MiB take about 21 s: longer than podman's default stop timeout, shorter
# than the service's drain. The stop is plain `podman stop`, which waits as
# long as the run's --stop-timeout says.
big_size=$((64 << 20))
head -c "$big_size" /dev/urandom >"$pages/standard/src/stop-test.bin"
chmod 0644 "$pages/standard/src/stop-test.bin"
curl --silent --show-error --limit-rate 3M --output "$work/download.bin" \
  "http://127.0.0.1:$port/src/stop-test.bin" 2>"$work/curl.log" &
download=$!
for _ in $(seq 100); do
  [ "$(stat -c %s "$work/download.bin" 2>/dev/null || echo 0)" -lt $((1 << 20)) ] || break
  sleep 0.1
done
stop_began=$SECONDS
podman stop "$container" >"$work/stop.log" 2>&1 || fail "podman stop: $(cat "$work/stop.log")"
stop_took=$((SECONDS - stop_began))
curl_status=0
wait "$download" || curl_status=$?
download=""
got=$(stat -c %s "$work/download.bin" 2>/dev/null || echo 0)
[ "$curl_status" -eq 0 ] && [ "$got" -eq "$big_size" ] ||
  fail "a download in flight during the stop ended after $got of $big_size bytes (curl: $curl_status $(cat "$work/curl.log"))"
cmp -s "$pages/standard/src/stop-test.bin" "$work/download.bin" ||
  fail "the download in flight during the stop differs from the file served"
[ "$stop_took" -gt 10 ] ||
  fail "the stop took ${stop_took}s: the download did not outlast podman's default timeout"
exit_code=$(podman inspect --format '{{.State.ExitCode}}' "$container")
[ "$exit_code" = 0 ] || fail "the service stopped during a download exited with status $exit_code"
rm -f "$pages/standard/src/stop-test.bin" "$work/download.bin"
podman rm --force --time 0 "$container" >/dev/null

# Update mode with a token, the root file system read-only with no writable
# /tmp, as Kubernetes runs it. A small page, then one over 32 MiB, which can
# only be received through TMPDIR, the volume's .tmp folder.
token="token-$mark"
start --read-only --read-only-tmpfs=false -- --listen :8000 --assetsFolder /assets --update --token "$token"
printf '%s\n' "$token" >"$work/token"
printf '<!DOCTYPE html>\n<html lang="it"><body>chiuso %s</body></html>\n' "$mark" >"$work/small.html"
"$build/maintenancectl" upload --server "http://127.0.0.1:$port" --token-file "$work/token" \
  image.test maintenance it "$work/small.html" >"$work/upload.log" 2>&1 ||
  fail "uploading a page: $(cat "$work/upload.log")"
cmp "$work/small.html" "$pages/image.test/maintenance.it.html" ||
  fail "the uploaded page on the host differs from the one sent"
[ "$(stat -c %u:%g "$pages/image.test/maintenance.it.html")" = 65532:65532 ] ||
  fail "the uploaded page is not owned by the image's user"
python3 -c '
import sys
line = "<p>" + sys.argv[2] + "</p>\n"
with open(sys.argv[1], "w") as f:
    f.write("<!DOCTYPE html>\n<html><body>\n" + line * ((33 << 20) // len(line)) + "</body></html>\n")
' "$work/large.html" "$mark"
[ "$(stat -c %s "$work/large.html")" -gt $((32 << 20)) ] || fail "the large page is not over 32 MiB"
"$build/maintenancectl" upload --server "http://127.0.0.1:$port" --token-file "$work/token" \
  image.test index "$work/large.html" >"$work/upload.log" 2>&1 ||
  fail "uploading a page over 32 MiB: $(cat "$work/upload.log")"
cmp "$work/large.html" "$pages/image.test/index.html" ||
  fail "the large page on the host differs from the one sent"
[ -z "$(ls -A "$pages/.tmp")" ] || fail "files are left in the temporary folder: $(ls -A "$pages/.tmp")"
podman logs "$container" >"$work/banner" 2>&1
grep -q "^Update Mode:" "$work/banner" || fail "the container did not start in update mode"

trap - EXIT
cleanup
echo "image: $name ($(du -k "$archive" | cut -f1) KiB archive) built, served a page and took uploads"
