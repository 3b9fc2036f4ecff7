#!/bin/sh
# The metrics listener against the Prometheus tools: its exposition passes
# `promtool check metrics`, and a Prometheus server scraping it every second
# on loopback finds the service's requests counted, a quantile of their
# durations and the process's resident memory. Installs Debian's
# prometheus package (promtool and the server) when it is missing, without
# letting the package start its own service; skips when it cannot be had.
#   metrics_test.sh <maintenance program> <assets folder> <work folder>
set -eu
program=$1
assets=$2
work=$3

if ! command -v promtool >/dev/null || ! command -v prometheus >/dev/null; then
  "$(dirname "$0")/../../scripts/install-packages" --root-only prometheus || true
fi
for tool in promtool prometheus python3; do
  if ! command -v $tool >/dev/null; then
    echo "SKIPPED: $tool is missing"
    exit 77
  fi
done

rm -rf "$work"
mkdir -p "$work"
service_pid=""
prometheus_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  [ -n "$prometheus_pid" ] && kill "$prometheus_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

# Three free loopback ports, bound and released.
set -- $(python3 -c '
import socket
held = [socket.socket() for _ in range(3)]
for s in held: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in held))')
port=$1
metrics_port=$2
prometheus_port=$3

# GETs an address on 127.0.0.1 and prints the body; fails on no answer.
get() {
  python3 -c '
import sys, urllib.request
with urllib.request.urlopen("http://127.0.0.1:" + sys.argv[1], timeout=2) as r:
    sys.stdout.write(r.read().decode())' "$1"
}
# Waits up to 10 s for a port to answer.
wait_for() {
  for _ in $(seq 100); do
    if get "$1" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "FAIL: nothing answers on 127.0.0.1:$1"
  exit 1
}

MAINTENANCE_METRICS=127.0.0.1:$metrics_port "$program" -l 127.0.0.1:$port -f "$assets" \
  >"$work/service.out" 2>"$work/service.err" &
service_pid=$!
wait_for "$port/"
wait_for "$metrics_port/metrics"
for _ in 1 2 3; do get "$port/" >/dev/null; done

get "$metrics_port/metrics" >"$work/metrics.txt"
if ! promtool check metrics <"$work/metrics.txt"; then
  echo "FAIL: promtool check metrics"
  exit 1
fi
echo "ok: promtool check metrics"

cat >"$work/prometheus.yml" <<CONF
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: maintenance
    static_configs:
      - targets: ["127.0.0.1:$metrics_port"]
CONF
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address=127.0.0.1:$prometheus_port >"$work/prometheus.log" 2>&1 &
prometheus_pid=$!

# Asks the server until each query returns a value above 0, for up to 30 s
# in all, while the service keeps answering requests (a rate needs two
# scrapes that saw them grow).
if ! python3 - "$prometheus_port" "$port" <<'PY'; then
import json, sys, time, urllib.parse, urllib.request
queries = [
    'sum(maintenance_requests_total{kind="page",code="200"})',
    'histogram_quantile(0.99, sum by (le) (rate(maintenance_request_duration_seconds_bucket[1m])))',
    'process_resident_memory_bytes',
]
deadline = time.time() + 30
for query in queries:
    url = ("http://127.0.0.1:%s/api/v1/query?" % sys.argv[1]) + urllib.parse.urlencode(
        {"query": query})
    while True:
        try:
            urllib.request.urlopen("http://127.0.0.1:%s/" % sys.argv[2], timeout=2).read()
            with urllib.request.urlopen(url, timeout=2) as r:
                answer = json.load(r)
            result = answer["data"]["result"]
            if result and float(result[0]["value"][1]) > 0:
                print("ok: prometheus answers", query, "=", result[0]["value"][1])
                break
        except OSError:
            pass
        if time.time() > deadline:
            print("FAIL: prometheus answered no value above 0 within 30 s for", query)
            sys.exit(1)
        time.sleep(0.5)
PY
  tail -20 "$work/prometheus.log"
  exit 1
fi
