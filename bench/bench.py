#!/usr/bin/env python3
"""Benchmarks the service against nginx doing the same lookups, on loopback.

Three targets answer the same requests: the service ("ours"), an nginx whose
configuration makes the same choices (page by path, host folder and language,
/src/ from the folder that would serve the index page) and a second nginx
server that answers the same bytes from memory, the practical ceiling of this
machine. For host_lang a fourth joins them: the floor (floor.c, built here
with gcc), which does only the lookups that request needs, so that the
service's CPU per request can be compared with the least it could be. wrk
rounds alternate between the targets. The error_backend part compares the
service with itself: host_lang's page in the normal mode against the same
request with X-Code 503 to the service started as a proxy's error backend.
Every figure is printed, written to <out>/results.md and results.json, and
plotted with gnuplot.

With --baseline BINARY it compares the service with another build of it
instead: wrk rounds that alternate between the two on the same assets,
instructions per request and memory of each, and the ratios ours/baseline,
printed and written to <out>/compare.md and compare.json.

Started by bench/run, which installs the tools and builds the program. Every
process this script starts is stopped by its id before it exits.
"""

import argparse
import json
import os
import platform
import random
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

QUICK = os.environ.get("QUICK") == "1"
ROUNDS = int(os.environ.get("ROUNDS", "1" if QUICK else "3"))
DURATION = int(os.environ.get("DURATION", "2" if QUICK else "5"))
WARMUP = 0 if QUICK else 1
CONNECTIONS = (64, 512)
MANY_HOSTS = 10000
IDLE_CONNECTIONS = 10000
UPLOAD_MIB = int(os.environ.get("UPLOAD_MIB", "256" if QUICK else "1024"))
STRACE_REQUESTS = 2000
TOKEN = "bench-token"
LANGUAGE = "it-IT,it;q=0.9"
TARGETS = ("ours", "nginx", "ceiling")
CLK_TCK = os.sysconf("SC_CLK_TCK")
# BENCH_CPUS=12-14 (a list as taskset takes it: 2,5,8-11) keeps the run and
# all it starts, servers and wrk alike, on those CPUs, away from other work
# on the machine. The service runs an event loop for each CPU it may use.
CPUS = os.environ.get("BENCH_CPUS", "")

# A scenario is the requests that every connection sends, one at a time:
# (path, Host, Accept-Language, expected status). All of one scenario's
# requests name the same host.
SCENARIOS = {
    "host_lang": [("/", "shop.example", LANGUAGE, 200)],
    "standard": [("/maintenance", "nohost.example", None, 200)],
    "static_css": [("/src/style.css", "shop.example", LANGUAGE, 200)],
    "not_found": [("/src/missing.png", "nohost.example", None, 404)],
    "static_large": [("/src/large.png", "shop.example", LANGUAGE, 200)],
    # One visitor's page load: the page, then what it refers to.
    "visit": [("/", "shop.example", LANGUAGE, 200),
              ("/src/style.css", "shop.example", LANGUAGE, 200),
              ("/src/favicon.svg", "shop.example", LANGUAGE, 200)],
}
# The service started as a proxy's error backend answers a request with the
# status the proxy passes on in X-Code. host_lang_error is host_lang's
# request as a proxy's error path passes it on while the site is down: the
# same host and language, X-Code 503, answered 503 with the host's
# maintenance page in that language, the size of host_lang's page. Its
# requests are as in SCENARIOS with the fields the proxy adds. The
# error_backend part runs it on one server in that mode and host_lang on
# another in the normal mode, both of the same build.
ERROR_SCENARIOS = {
    "host_lang_error": [("/", "shop.example", LANGUAGE, 503, {"X-Code": "503"})],
}
ERROR_BACKEND_ENV = {"MAINTENANCE_ERROR_BACKEND": "on"}
NORMAL_MODE_ENV = {"MAINTENANCE_ERROR_BACKEND": "off"}
# The error part's two replies: (scenario, the service's environment, the
# file whose bytes the reply's body is, under the assets folder).
ERROR_BACKEND_REPLIES = {
    "page": ("host_lang", NORMAL_MODE_ENV, "shop.example/index.it.html"),
    "error": ("host_lang_error", ERROR_BACKEND_ENV, "shop.example/maintenance.it.html"),
}
# What the error reply's CPU per request aims at, against the page reply's.
ERROR_CPU_GOAL = 1.1
# The ceiling answers from its configuration, which holds text only.
NO_CEILING = {"static_large"}
# The floor answers every request with the host_lang page, so it runs there
# only (and not over many hosts). It is built from this folder's floor.c.
FLOOR_SCENARIOS = {"host_lang"}
FLOOR_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "floor.c")
FLOOR_FLAGS = ("-O2", "-pthread", "-DCACHED", "-Wall")
# What the service's CPU per request for host_lang aims at, against the
# floor's, by connection count: with more connections each request shares
# more of the loop's housekeeping.
FLOOR_CPU_GOAL = {64: 1.1, 512: 1.2}
# CPU per request against nginx's, on host_lang, standard and static_css.
NGINX_CPU_GOAL = 0.6
# User-space instructions per request aimed below.
INSTRUCTIONS_GOAL = {"host_lang": 6000, "static_css": 7500}
LARGE_KIB = 512
# User-space instructions per request are counted for these.
CALLGRIND_SCENARIOS = ("host_lang", "standard", "static_css", "not_found")
CALLGRIND_REQUESTS = 2000
# Pages uploaded while readers run host_lang: size, rate.
UPLOAD_SMALL_KIB = 20
UPLOAD_SMALL_RATE = 100
# One large page uploaded while readers run host_lang on as many
# connections: enough for every event loop of the server to carry readers,
# the one that receives the upload included. wrk gives up on a reply after
# READER_TIMEOUT_S (and leaves it out of the latencies), so that is long.
UPLOAD_LARGE_MIB = int(os.environ.get("UPLOAD_LARGE_MIB", "256" if QUICK else "500"))
UPLOAD_LARGE_CONNECTIONS = 64
UPLOAD_LARGE_P99_GOAL_MS = 50
READER_TIMEOUT_S = 30
# Uploads received at once, each a page just under a form's 32 MiB memory
# budget, each holding back its last bytes until all have sent the rest.
UPLOADS_AT_ONCE = 12
UPLOADS_AT_ONCE_MIB = 31
UPLOADS_HELD_BYTES = 100
UPLOADS_MEMORY_GOAL_MIB = 100

# The parts of a run; SCENARIOS=host_lang,upload_small (say) runs only those.
# A request scenario's name selects its wrk rounds.
PARTS = (*SCENARIOS, "many_hosts", "syscalls", "instructions", "error_backend", "upload_small", "memory",
         "upload", "upload_large_readers", "uploads_memory")
CHOSEN = [name.strip() for name in os.environ.get("SCENARIOS", "").split(",") if name.strip()] or list(PARTS)


def chosen(part):
    return part in CHOSEN


def cpu_list(text):
    """The CPUs of a list such as "2,5,8-11"."""
    cpus = set()
    for item in text.split(","):
        first, _, last = item.strip().partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def log(*args):
    print(*args, flush=True)


# ---------------------------------------------------------------- processes

class Processes:
    """Every process started by the run, stopped by its id at the end."""

    def __init__(self):
        self.running = []

    def start(self, args, **kwargs):
        proc = subprocess.Popen(args, **kwargs)
        self.running.append(proc)
        return proc

    def stop(self, proc, sig=signal.SIGTERM, timeout=10):
        if proc.poll() is None:
            try:
                os.kill(proc.pid, sig)
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait(timeout=10)
            except ProcessLookupError:
                pass
        if proc in self.running:
            self.running.remove(proc)

    def stop_all(self):
        for proc in list(reversed(self.running)):
            self.stop(proc)


PROCS = Processes()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} ended with status {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port} after {deadline}s")


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid:
                    out.append(int(entry))
            except OSError:
                pass
    return out


class Server:
    """A running server: its processes' CPU time and memory come from /proc."""

    def __init__(self, name, proc, port, pids):
        self.name, self.proc, self.port, self.pids = name, proc, port, pids

    def cpu_seconds(self):
        total = 0
        for pid in self.pids:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        return total / CLK_TCK

    def status_kib(self, key):
        total = 0
        for pid in self.pids:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith(key + ":"):
                        total += int(line.split()[1])
        return total


def start_ours(binary, assets, workdir, extra=(), env=None):
    port = free_port()
    err = open(os.path.join(workdir, f"ours-{port}.log"), "w")
    proc = PROCS.start([binary, "-l", f"127.0.0.1:{port}", "-f", assets, *extra],
                       stdout=subprocess.DEVNULL, stderr=err,
                       env=None if env is None else dict(os.environ, **env))
    wait_for_port(port, proc)
    return Server("ours", proc, port, [proc.pid])


def build_floor(build_dir):
    """Compiles floor.c into the bench's build folder; returns the program."""
    program = os.path.join(build_dir, "floor")
    subprocess.run(["gcc", *FLOOR_FLAGS, "-o", program, FLOOR_SOURCE], check=True)
    return program


def start_floor(program, assets, workdir):
    port = free_port()
    err = open(os.path.join(workdir, f"floor-{port}.log"), "w")
    proc = PROCS.start([program, str(port), assets], stdout=subprocess.DEVNULL, stderr=err)
    wait_for_port(port, proc)
    return Server("floor", proc, port, [proc.pid])


def start_nginx(conf, workdir, ports):
    proc = PROCS.start(["nginx", "-c", conf, "-p", workdir, "-e", os.path.join(workdir, "nginx-start.log")],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for port in ports:
        wait_for_port(port, proc)
    end = time.monotonic() + 10
    while len(children(proc.pid)) < 2 and time.monotonic() < end:
        time.sleep(0.05)
    pids = [proc.pid, *children(proc.pid)]
    return proc, pids


# ---------------------------------------------------------------- assets

def page_text(title, size=1500):
    head = (f"<!DOCTYPE html>\n<html lang='en'>\n<head>\n<meta charset='utf-8'>\n"
            f"<title>{title}</title>\n<link rel='stylesheet' href='/src/style.css'>\n"
            f"<link rel='icon' href='/src/favicon.svg' type='image/svg+xml'>\n</head>\n<body>\n"
            f"<main>\n<h1>{title}</h1>\n")
    tail = "</main>\n</body>\n</html>\n"
    filler = []
    n = 0
    while len(head) + sum(map(len, filler)) + len(tail) < size:
        filler.append(f"<p>We are carrying out planned work on this site. Paragraph {n}.</p>\n")
        n += 1
    return head + "".join(filler) + tail


CSS = "".join(f".block-{i} {{ margin: {i}px; padding: 4px; color: #333; }}\n" for i in range(60))
ICON = ("<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24' fill='none' stroke='#2f4fa2' "
        "stroke-width='2'><circle cx='12' cy='12' r='9'/><path d='M12 7v5l3 2'/></svg>\n")


def large_image():
    """LARGE_KIB of bytes that do not compress, behind a PNG signature."""
    signature = b"\x89PNG\r\n\x1a\n"
    return signature + random.Random(1).randbytes(LARGE_KIB * 1024 - len(signature))


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(text, bytes) else "w") as f:
        f.write(text)


def make_assets(root, hosts=0):
    for page in ("index", "404", "500", "502", "maintenance"):
        write(f"{root}/standard/{page}.html", page_text(f"standard {page}"))
    write(f"{root}/standard/index.it.html", page_text("standard index it"))
    write(f"{root}/standard/src/style.css", CSS)
    write(f"{root}/standard/src/favicon.svg", ICON)
    write(f"{root}/shop.example/index.it.html", page_text("shop index it"))
    write(f"{root}/shop.example/index.html", page_text("shop index"))
    # The title as long as the index page's: the two pages are the same size.
    write(f"{root}/shop.example/maintenance.it.html", page_text("shop maint it"))
    write(f"{root}/shop.example/src/style.css", CSS)
    write(f"{root}/shop.example/src/favicon.svg", ICON)
    write(f"{root}/shop.example/src/large.png", large_image())
    for n in range(hosts):
        host = host_name(n)
        write(f"{root}/{host}/index.it.html", page_text(f"{host} index it"))
        write(f"{root}/{host}/index.html", page_text(f"{host} index"))


def host_name(n):
    return f"host-{n:05d}.example"


def nginx_conf(workdir, assets, port, ceiling_port, host_lang_body, standard_body, css):
    def quoted(text):
        assert '"' not in text and "$" not in text and "\\" not in text
        return '"' + text + '"'

    temp = os.path.join(workdir, "nginx-temp")
    os.makedirs(temp, exist_ok=True)
    # As an operator would write it: the lookups of the service, no caches of
    # file descriptors, no access log, a worker per core, sendfile.
    return f"""
worker_processes 2;
daemon off;
pid {workdir}/nginx.pid;
error_log {workdir}/nginx-error.log warn;
worker_rlimit_nofile 65536;
events {{ worker_connections 20000; }}
http {{
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  charset utf-8;
  charset_types text/html text/css;
  access_log off;
  sendfile on;
  tcp_nopush on;
  open_file_cache off;
  server_tokens off;
  keepalive_requests 10000000;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;

  # ".it" for "it-IT,it;q=0.9" or "it": two lower-case letters before the first "-".
  map $http_accept_language $lang_suffix {{
    default "";
    "~^(?<lang>[a-z]{{2}})(-|$)" .$lang;
  }}
  map $uri $page {{
    default index;
    /404 404;
    /500 500;
    /502 502;
    /maintenance maintenance;
  }}

  server {{
    listen 127.0.0.1:{port} default_server;
    root {assets};
    location / {{
      try_files /$host/$page$lang_suffix.html /$host/$page.html
                /standard/$page$lang_suffix.html /standard/$page.html =404;
    }}
    # Resources come from the host folder while it holds an index page for
    # the request, else from the standard folder.
    location /src/ {{
      set $folder standard;
      if (-e $document_root/$host/index.html) {{ set $folder $host; }}
      if (-e $document_root/$host/index$lang_suffix.html) {{ set $folder $host; }}
      rewrite ^/src/(.*)$ /$folder/src/$1 break;
    }}
  }}

  # The same bytes from memory: what this machine can do at most.
  server {{
    listen 127.0.0.1:{ceiling_port};
    default_type "text/html; charset=utf-8";
    location / {{ return 200 {quoted(host_lang_body)}; }}
    location = /maintenance {{ return 200 {quoted(standard_body)}; }}
    location = /src/style.css {{
      default_type "text/css; charset=utf-8";
      return 200 {quoted(css)};
    }}
    location = /src/favicon.svg {{
      default_type "image/svg+xml";
      return 200 {quoted(ICON)};
    }}
    location /src/ {{
      default_type "text/plain; charset=utf-8";
      return 404 "404 page not found\\n";
    }}
  }}
}}
"""


# ---------------------------------------------------------------- HTTP client

def scenario_requests(scenario):
    """(path, Host, Accept-Language, expected status, other fields) of each
    request of a scenario of SCENARIOS or ERROR_SCENARIOS."""
    if scenario in ERROR_SCENARIOS:
        return ERROR_SCENARIOS[scenario]
    return [(*request, {}) for request in SCENARIOS[scenario]]


def request_bytes(path, host, language, keep_alive=True, fields=None):
    lines = [f"GET {path} HTTP/1.1", f"Host: {host}"]
    if language:
        lines.append(f"Accept-Language: {language}")
    lines.extend(f"{name}: {value}" for name, value in (fields or {}).items())
    if not keep_alive:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def read_reply(sock, pending=b""):
    """Reads one reply with a Content-Length body: (status, body, leftover)."""
    status, _, body, leftover = read_reply_with_head(sock, pending)
    return status, body, leftover


def read_reply_with_head(sock, pending=b""):
    """(status, head, body, leftover) of one reply with a Content-Length body."""
    data = bytearray(pending)
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed before a reply")
        data += chunk
    end = data.index(b"\r\n\r\n")
    head = bytes(data[:end])
    status = int(head.split(b" ", 2)[1])
    match = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.I)
    length = int(match.group(1)) if match else 0
    del data[:end + 4]
    while len(data) < length:
        chunk = sock.recv(max(65536, length - len(data)))
        if not chunk:
            raise RuntimeError("connection closed inside a body")
        data += chunk
    return status, head, bytes(data[:length]), bytes(data[length:])


def header(head, name):
    match = re.search(rb"\r\n" + name.encode() + rb":[ \t]*([^\r]*)", head, re.I)
    return match.group(1).decode() if match else None


def fetch(port, path, host, language):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request_bytes(path, host, language))
        status, body, _ = read_reply(s)
        return status, body


def fresh_request_ms(port, count=500):
    """Latency of a request on a new connection, median and p99 in ms."""
    times = []
    for _ in range(count):
        start = time.perf_counter()
        fetch(port, "/", "shop.example", LANGUAGE)
        times.append((time.perf_counter() - start) * 1000)
    times.sort()
    return statistics.median(times), times[min(len(times) - 1, int(len(times) * 0.99))]


# ---------------------------------------------------------------- wrk

def wrk_script(workdir, scenario, many):
    """A wrk script whose threads send the scenario's requests in turn.

    wrk's scripts cannot tell a thread's connections apart, so each thread
    cycles through the requests as its connections ask for the next one: a
    connection is sent one request at a time, on keep-alive, and every kind
    in the same share. With many hosts, each request is for another host."""
    requests = scenario_requests(scenario)
    assert len({host for _, host, _, _, _ in requests}) == 1
    formats = []
    for path, _, language, _, fields in requests:
        headers = f'["Accept-Language"] = "{language}", ' if language else ""
        headers += "".join(f'["{name}"] = "{value}", ' for name, value in fields.items())
        formats.append(f'    requests[#requests + 1] = wrk.format("GET", "{path}", '
                       f'{{ ["Host"] = host, {headers}}})')
    if many:
        hosts = f'for n = 0, {MANY_HOSTS - 1} do hosts[#hosts + 1] = string.format("host-%05d.example", n) end'
    else:
        hosts = f'hosts[1] = "{requests[0][1]}"'
    name = os.path.join(workdir, f"{scenario}{'-many' if many else ''}.lua")
    newline = "\n"
    with open(name, "w") as f:
        f.write(f"""
local requests = {{}}
local index = 0
init = function(args)
  local hosts = {{}}
  {hosts}
  for _, host in ipairs(hosts) do
{newline.join(formats)}
  end
  index = math.random(#requests) - 1
end
request = function()
  index = index % #requests + 1
  return requests[index]
end
""")
    return name


UNITS = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def parse_duration_ms(text):
    match = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    return float(match.group(1)) * UNITS[match.group(2)]


def wrk_args(port, connections, seconds, script, timeout=None):
    args = ["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--latency", "-s", script]
    if timeout:
        # wrk leaves a reply slower than its timeout (2 s unless told) out of
        # the latencies and counts it as an error instead.
        args.append(f"--timeout={timeout}s")
    return args + [f"http://127.0.0.1:{port}/"]


def run_wrk(port, connections, seconds, script):
    args = wrk_args(port, connections, seconds, script)
    out = subprocess.run(args, capture_output=True, text=True, timeout=seconds + 60).stdout
    return parse_wrk(out)


def parse_wrk(out):
    result = {}
    match = re.search(r"(\d+) requests in", out)
    result["requests"] = int(match.group(1)) if match else 0
    match = re.search(r"Requests/sec:\s+([\d.]+)", out)
    result["rps"] = float(match.group(1)) if match else 0.0
    for pct, key in (("50", "p50"), ("99", "p99")):
        match = re.search(rf"^\s+{pct}%\s+(\S+)", out, re.M)
        result[key] = parse_duration_ms(match.group(1)) if match else float("nan")
    match = re.search(r"^[ \t]+Latency[ \t]+\S+[ \t]+\S+[ \t]+(\S+)", out, re.M)
    result["max"] = parse_duration_ms(match.group(1)) if match else float("nan")
    match = re.search(r"Socket errors: (.*)", out)
    result["errors"] = match.group(1) if match else ""
    # Replies of status 400 and above, which wrk reports apart from the
    # socket errors: none in every scenario but the error backend's.
    match = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    result["non_2xx"] = int(match.group(1)) if match else 0
    return result


def measured_round(server, connections, seconds, script):
    before = server.cpu_seconds()
    result = run_wrk(server.port, connections, seconds, script)
    used = server.cpu_seconds() - before
    result["cpu_us"] = used * 1e6 / result["requests"] if result["requests"] else float("nan")
    return result


def summarize(rounds):
    def med(key):
        return statistics.median(r[key] for r in rounds)
    return {"rps": med("rps"), "p50": med("p50"), "p99": med("p99"), "cpu_us": med("cpu_us"),
            "cpu_us_rounds": [r["cpu_us"] for r in rounds],
            "errors": sorted({r["errors"] for r in rounds if r["errors"]}),
            "requests": sum(r["requests"] for r in rounds), "non_2xx": sum(r.get("non_2xx", 0) for r in rounds)}


def cpu_ratio(ours, other, digits=2):
    """CPU per request of ours against `other`, two summaries of the same
    alternating rounds: the ratio of the medians, and the spread of the
    ratios round by round, "0.58x (0.56–0.61)"."""
    ratio = f"{ours['cpu_us'] / other['cpu_us']:.{digits}f}x"
    pairs = list(zip(ours.get("cpu_us_rounds", []), other.get("cpu_us_rounds", [])))
    if len(pairs) < 2:
        return ratio
    each = [a / b for a, b in pairs]
    return f"{ratio} ({min(each):.{digits}f}–{max(each):.{digits}f})"


def check_same_replies(servers, scenario, many):
    """Every server answers each request of the scenario with the expected
    status; ours and nginx answer 200s with the same body and Content-Type,
    and so do the ceiling and the floor with the body (their heads differ)
    where they have the same page."""
    for path, host, language, expected in SCENARIOS[scenario]:
        if many:
            host = host_name(1234)
        replies = {}
        for name, server in servers.items():
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
                s.sendall(request_bytes(path, host, language))
                status, head, body, _ = read_reply_with_head(s)
            if status != expected:
                raise RuntimeError(f"{scenario} {path}: {name} answered {status}, expected {expected}")
            replies[name] = (body, header(head, "Content-Type"))
        if expected != 200:
            continue
        for name, reply in replies.items():
            if name == "ceiling" and many:
                continue  # it has one page for every host
            if reply[0] != replies["ours"][0]:
                raise RuntimeError(f"{scenario} {path}: ours and {name} send different bodies")
            if name not in ("ceiling", "floor") and reply[1] != replies["ours"][1]:
                raise RuntimeError(f"{scenario} {path}: ours sends Content-Type {replies['ours'][1]}, "
                                   f"{name} {reply[1]}")


def load_scenarios(servers, workdir, many, names):
    results = {}
    for scenario in names:
        targets = {name: server for name, server in servers.items()
                   if (name != "ceiling" or scenario not in NO_CEILING)
                   and (name != "floor" or (scenario in FLOOR_SCENARIOS and not many))}
        check_same_replies(targets, scenario, many)
        script = wrk_script(workdir, scenario, many)
        label = "many_hosts" if many else scenario
        for connections in CONNECTIONS:
            results[f"{label}@{connections}"] = compare(targets, connections, script, label)
    return results


def alternate_rounds(servers, connections, script):
    """A warm-up of each server, then rounds of the same load that take the
    servers in turn: every round's figures, by server. `script` is wrk's
    script for all, or a script by server name."""
    scripts = script if isinstance(script, dict) else {name: script for name in servers}
    for name, server in servers.items():
        if WARMUP:
            run_wrk(server.port, connections, WARMUP, scripts[name])
    rounds = {name: [] for name in servers}
    for _ in range(ROUNDS):
        for name, server in servers.items():
            rounds[name].append(measured_round(server, connections, DURATION, scripts[name]))
    return rounds


def compare(servers, connections, script, label):
    """Alternating rounds of the same load on each server: medians by server."""
    rounds = alternate_rounds(servers, connections, script)
    summary = {name: summarize(r) for name, r in rounds.items()}
    print_row(label, connections, summary)
    return summary


def print_row(label, connections, summary):
    ours, nginx = summary["ours"], summary["nginx"]
    ceiling = summary.get("ceiling")
    if ceiling:
        ceiling_rps = f"{ceiling['rps']:>9.0f}"
        versus = f", {ours['rps'] / ceiling['rps']:.2f}x ceiling"
        ceiling_cpu = f"{ceiling['cpu_us']:.1f}"
    else:
        ceiling_rps, versus, ceiling_cpu = f"{'-':>9}", "", "-"
    floor = summary.get("floor")
    floor_part = ""
    if floor:
        floor_part = (f"  floor req/s {floor['rps']:.0f} cpu/req {floor['cpu_us']:.1f} us"
                      f" (CPU ours/floor {ours['cpu_us'] / floor['cpu_us']:.2f}x)")
    log(f"  {label:<12} c={connections:<4}"
        f" req/s {ours['rps']:>9.0f} / {nginx['rps']:>9.0f} / {ceiling_rps}"
        f"  ({ours['rps'] / nginx['rps']:.2f}x nginx{versus})"
        f"  p50 {ours['p50']:.2f}/{nginx['p50']:.2f} ms  p99 {ours['p99']:.2f}/{nginx['p99']:.2f} ms"
        f"  cpu/req {ours['cpu_us']:.1f}/{nginx['cpu_us']:.1f}/{ceiling_cpu} us"
        f" ({ours['cpu_us'] / nginx['cpu_us']:.2f}x)"
        f"{floor_part}")
    for name in summary:
        if summary[name]["errors"]:
            log(f"    {name} socket errors: {'; '.join(summary[name]['errors'])}")


# ---------------------------------------------------------------- memory

def hold_idle_connections(port, count):
    """Opens `count` connections, sends one request on each and reads its reply."""
    held = []
    request = request_bytes("/", "shop.example", LANGUAGE)
    batch = 500
    for start in range(0, count, batch):
        group = [socket.create_connection(("127.0.0.1", port), timeout=30)
                 for _ in range(min(batch, count - start))]
        for s in group:
            s.sendall(request)
        for s in group:
            status, _, _ = read_reply(s)
            if status != 200:
                raise RuntimeError(f"status {status} on an idle connection's request")
        held.extend(group)
    return held


def memory(server):
    fetch(server.port, "/", "shop.example", LANGUAGE)
    time.sleep(0.5)
    idle = server.status_kib("VmRSS")
    before = fresh_request_ms(server.port)
    held = hold_idle_connections(server.port, IDLE_CONNECTIONS)
    try:
        time.sleep(1)
        holding = server.status_kib("VmRSS")
        during = fresh_request_ms(server.port)
    finally:
        for s in held:
            s.close()
    return {"rss_idle_kib": idle, "rss_holding_kib": holding,
            "fresh_before_ms": before, "fresh_during_ms": during}


# ---------------------------------------------------------------- upload

UPLOAD_HEAD, UPLOAD_TAIL = "<!DOCTYPE html>\n<html><body>\n", "</body></html>\n"
UPLOAD_CHUNK = ("<p>" + "x" * 1017 + "</p>\n") * 1024  # 1 MiB


def write_upload_page(path, mib):
    """An HTML page of `mib` MiB (and a few bytes) in a file; returns its size."""
    with open(path, "w") as f:
        f.write(UPLOAD_HEAD)
        for _ in range(mib):
            f.write(UPLOAD_CHUNK)
        f.write(UPLOAD_TAIL)
    return os.path.getsize(path)


def upload(binary, workdir):
    assets = os.path.join(workdir, "assets-upload")
    make_assets(assets)
    source = os.path.join(workdir, "upload.html")
    size = write_upload_page(source, UPLOAD_MIB)
    copy = os.path.join(workdir, "upload-copy.html")
    # Each timed step starts with nothing left to write back, so that the
    # disk is not still busy with the step before it.
    os.sync()
    start = time.monotonic()
    subprocess.run(["cp", source, copy], check=True)
    cp_seconds = time.monotonic() - start
    os.remove(copy)
    os.sync()

    server = start_ours(binary, assets, workdir, ["-u", "-t", TOKEN])
    try:
        start = time.monotonic()
        out = subprocess.run(
            ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H", f"Authorization: Bearer {TOKEN}",
             "-H", "Expect:", "-F", f"file=@{source};filename=page.html",
             f"http://127.0.0.1:{server.port}/shop.example/maintenance"],
            capture_output=True, text=True, timeout=600)
        seconds = time.monotonic() - start
        peak = server.status_kib("VmHWM")
    finally:
        PROCS.stop(server.proc)
    stored = os.path.join(assets, "shop.example", "maintenance.html")
    stored_size = os.path.getsize(stored) if os.path.exists(stored) else 0
    os.remove(source)
    shutil.rmtree(assets, ignore_errors=True)
    return {"status": out.stdout.strip(), "stored_ok": stored_size == size, "bytes": size,
            "seconds": seconds, "cp_seconds": cp_seconds, "peak_rss_kib": peak}


# ---------------------------------------------------------------- system calls

def strace_counts(server_pids, port, scenario):
    """System calls per request over STRACE_REQUESTS requests on one connection."""
    requests = [request_bytes(path, host, language) for path, host, language, _ in SCENARIOS[scenario]]
    out = tempfile.NamedTemporaryFile(suffix=".strace", delete=False)
    out.close()
    args = ["strace", "-c", "-f", "-o", out.name]
    for pid in server_pids:
        args += ["-p", str(pid)]
    tracer = PROCS.start(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # attaching takes a moment
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        pending = b""
        for n in range(STRACE_REQUESTS):
            s.sendall(requests[n % len(requests)])
            _, _, pending = read_reply(s, pending)
    time.sleep(0.3)
    PROCS.stop(tracer, signal.SIGINT)
    counts = {}
    with open(out.name) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and re.match(r"[\d.]+$", parts[0]) and parts[-1] != "total":
                counts[parts[-1]] = int(parts[3])
    os.remove(out.name)
    return {name: calls / STRACE_REQUESTS for name, calls in counts.items()}


# ---------------------------------------------------------------- instructions

def callgrind_total(binary, assets, workdir, scenario, count, extra_env=None):
    """Instructions the server runs from start to exit, serving `count`
    requests of the scenario in turn on one keep-alive connection, with
    `extra_env` (a function of nothing giving variables) added to its
    environment. Every reply must have the scenario's status."""
    requests = [(request_bytes(path, host, language, fields=fields), expected)
                for path, host, language, expected, fields in scenario_requests(scenario)]
    out = os.path.join(workdir, f"callgrind-{scenario}-{count}.out")
    port = free_port()
    err = open(os.path.join(workdir, f"callgrind-{scenario}-{count}.log"), "w")
    # The sandbox would keep callgrind from writing its counts at exit; it
    # is set up once at start, which the difference of two runs leaves out.
    env = dict(os.environ, MAINTENANCE_SANDBOX="off")
    for name in ("NO_COLOR", "MAINTENANCE_ACCESS_LOG", "MAINTENANCE_METRICS", "MAINTENANCE_ERROR_BACKEND"):
        env.pop(name, None)
    if extra_env:
        env.update(extra_env())
    proc = PROCS.start(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", binary,
                        "-l", f"127.0.0.1:{port}", "-f", assets],
                       stdout=subprocess.DEVNULL, stderr=err, env=env)
    try:
        wait_for_port(port, proc, deadline=120)
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            pending = b""
            for n in range(count):
                request, expected = requests[n % len(requests)]
                s.sendall(request)
                status, _, pending = read_reply(s, pending)
                if status != expected:
                    raise RuntimeError(f"{scenario}: status {status}, expected {expected}")
    finally:
        PROCS.stop(proc, timeout=120)
    if proc.returncode != 0:
        raise RuntimeError(f"the server under callgrind ended with status {proc.returncode}")
    totals = {}
    with open(out) as f:
        for line in f:
            for key in ("summary:", "totals:"):
                if line.startswith(key):
                    totals[key] = int(line.split()[1])
    os.remove(out)
    if not totals:
        raise RuntimeError(f"no total in callgrind's output for {count} requests")
    return totals.get("totals:", totals["summary:"])


# The server keeps a page's contents in memory only once the file has not
# changed for this long (kSettledSeconds in base/file.cc, and a second more).
FILE_SETTLED_SECONDS = 3


def wait_until_settled(folder):
    """Waits until no file under `folder` changed in the last
    FILE_SETTLED_SECONDS, so that every counted run reads its pages the
    same way, from memory: a run over pages written just before reads them
    from the files, which costs fewer user-space instructions, and would
    make the rows that follow it look dearer than they are."""
    newest = 0.0
    for root, _, files in os.walk(folder):
        for name in files:
            newest = max(newest, os.stat(os.path.join(root, name)).st_ctime)
    left = newest + FILE_SETTLED_SECONDS - time.time()
    if left > 0:
        time.sleep(left)


def instructions_per_request(binary, assets, workdir):
    """User-space instructions per request, start-up and exit left out: the
    difference between serving 2N and N requests, divided by N."""
    if not shutil.which("valgrind"):
        log("  skipped: valgrind is not installed (bench/run installs it from Debian)")
        return {}
    wait_until_settled(assets)
    per_request = {}
    for scenario in CALLGRIND_SCENARIOS:
        try:
            once = callgrind_total(binary, assets, workdir, scenario, CALLGRIND_REQUESTS)
            twice = callgrind_total(binary, assets, workdir, scenario, 2 * CALLGRIND_REQUESTS)
        except (OSError, RuntimeError) as e:
            # The other figures of the run are worth keeping without this one.
            log(f"  {scenario}: not counted: {e}")
            continue
        per_request[scenario] = (twice - once) / CALLGRIND_REQUESTS
        log(f"  {scenario}: {per_request[scenario]:,.0f}")
    # What the metrics and the access log cost per request, on host_lang:
    # the access log's lines go to a file, as a journal would take them.
    observed = {
        "host_lang+metrics": lambda: {"MAINTENANCE_METRICS": f"127.0.0.1:{free_port()}"},
        "host_lang+access_log": lambda: {"MAINTENANCE_ACCESS_LOG": "on"},
        "host_lang+json_log": lambda: {"MAINTENANCE_ACCESS_LOG": "json"},
    }
    for label, extra_env in observed.items():
        try:
            once = callgrind_total(binary, assets, workdir, "host_lang", CALLGRIND_REQUESTS, extra_env)
            twice = callgrind_total(binary, assets, workdir, "host_lang", 2 * CALLGRIND_REQUESTS,
                                    extra_env)
        except (OSError, RuntimeError) as e:
            log(f"  {label}: not counted: {e}")
            continue
        per_request[label] = (twice - once) / CALLGRIND_REQUESTS
        log(f"  {label}: {per_request[label]:,.0f}")
    return per_request


def observed_cpu(binary, assets, workdir, connections):
    """CPU per request (µs, median of the rounds) on host_lang under wrk with
    the access log and with the metrics on, against both off: their lines go
    to a file, as a journal would take them."""
    script = wrk_script(workdir, "host_lang", False)
    settings = {
        "off": {},
        "access_log": {"MAINTENANCE_ACCESS_LOG": "on"},
        "metrics": {"MAINTENANCE_METRICS": f"127.0.0.1:{free_port()}"},
    }
    cpu = {}
    for label, env in settings.items():
        env = dict(env, NO_COLOR="", MAINTENANCE_ACCESS_LOG=env.get("MAINTENANCE_ACCESS_LOG", ""),
                   MAINTENANCE_METRICS=env.get("MAINTENANCE_METRICS", ""))
        server = start_ours(binary, assets, workdir, env=env)
        try:
            rounds = [measured_round(server, connections, DURATION, script) for _ in range(ROUNDS)]
        finally:
            PROCS.stop(server.proc)
        cpu[label] = statistics.median(r["cpu_us"] for r in rounds)
        log(f"  host_lang@{connections} {label}: {cpu[label]:.2f} µs CPU per request")
    return cpu


# ---------------------------------------------------------------- the error backend

def check_error_backend_replies(servers, assets):
    """Each server of the error part answers its scenario's request twice on
    one keep-alive connection with the expected status, the bytes of its
    page and the connection left open; the error reply also with the fields
    of an error reply. Both pages are the same size. Returns that size."""
    sizes = {}
    for name, server in servers.items():
        scenario, _, page = ERROR_BACKEND_REPLIES[name]
        [(path, host, language, expected, fields)] = scenario_requests(scenario)
        with open(os.path.join(assets, page), "rb") as f:
            want = f.read()
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
            pending = b""
            for _ in range(2):
                s.sendall(request_bytes(path, host, language, fields=fields))
                status, head, body, pending = read_reply_with_head(s, pending)
                if status != expected:
                    raise RuntimeError(f"error_backend: {name} answered {status}, expected {expected}")
                if body != want:
                    raise RuntimeError(f"error_backend: {name} does not send {page}")
                if (header(head, "Connection") or "").lower() == "close":
                    raise RuntimeError(f"error_backend: {name} closes the connection after its reply")
                if name == "error" and (header(head, "Cache-Control") != "no-store"
                                        or not header(head, "Retry-After")
                                        or not (header(head, "Content-Type") or "").startswith("text/html")):
                    raise RuntimeError(f"error_backend: the error reply's head lacks a field: {head!r}")
        sizes[name] = len(want)
    if len(set(sizes.values())) != 1:
        raise RuntimeError(f"error_backend: the pages differ in size: {sizes}")
    return sizes["page"]


def replies_as_expected(name, summary):
    """Whether wrk counted the replies it should as non-2xx: every error
    reply (503), no page reply (200)."""
    if summary["errors"] or not summary["requests"]:
        return False
    return summary["non_2xx"] == (summary["requests"] if name == "error" else 0)


def error_backend(binary, workdir):
    """The same build twice, in wrk rounds that alternate between them: in
    the normal mode answering host_lang with its page, and started as a
    proxy's error backend answering host_lang_error, the same host and
    language with X-Code 503, with the maintenance page of the same size.
    wrk counts the 503s as non-2xx replies: for the error reply that is
    every reply, for the page none. Then instructions per request of both
    by callgrind."""
    assets = os.path.join(workdir, "assets-error-backend")
    make_assets(assets)
    servers = {name: start_ours(binary, assets, workdir, env=env)
               for name, (_, env, _) in ERROR_BACKEND_REPLIES.items()}
    results = {}
    try:
        size = check_error_backend_replies(servers, assets)
        scripts = {name: wrk_script(workdir, scenario, False)
                   for name, (scenario, _, _) in ERROR_BACKEND_REPLIES.items()}
        for connections in CONNECTIONS:
            rounds = alternate_rounds(servers, connections, scripts)
            summary = {name: dict(summarize(r), cpu_us_rounds=[x["cpu_us"] for x in r])
                       for name, r in rounds.items()}
            for name, s in summary.items():
                s["as_expected"] = replies_as_expected(name, s)
            results[str(connections)] = summary
            p, e = summary["page"], summary["error"]
            log(f"  c={connections:<4} cpu/req page {p['cpu_us']:.2f} / error {e['cpu_us']:.2f} us "
                f"({e['cpu_us'] / p['cpu_us']:.3f}x)  req/s {p['rps']:.0f} / {e['rps']:.0f}  "
                f"p99 {p['p99']:.2f} / {e['p99']:.2f} ms  non-2xx {p['non_2xx']} of {p['requests']} / "
                f"{e['non_2xx']} of {e['requests']}")
            for name, s in summary.items():
                if not s["as_expected"]:
                    log(f"    {name}: NOT as expected: non-2xx {s['non_2xx']} of {s['requests']}"
                        f"{'; socket errors: ' + '; '.join(s['errors']) if s['errors'] else ''}")
    finally:
        for server in servers.values():
            PROCS.stop(server.proc)
    instructions = {}
    if shutil.which("valgrind"):
        log(f"  user-space instructions per request (callgrind, {CALLGRIND_REQUESTS} and "
            f"{2 * CALLGRIND_REQUESTS} requests):")
        for name, (scenario, env, _) in ERROR_BACKEND_REPLIES.items():
            try:
                once = callgrind_total(binary, assets, workdir, scenario, CALLGRIND_REQUESTS, lambda: env)
                twice = callgrind_total(binary, assets, workdir, scenario, 2 * CALLGRIND_REQUESTS,
                                        lambda: env)
            except (OSError, RuntimeError) as e:
                log(f"    {name} ({scenario}): not counted: {e}")
                continue
            instructions[name] = (twice - once) / CALLGRIND_REQUESTS
            log(f"    {name} ({scenario}): {instructions[name]:,.0f}")
    else:
        log("  instructions skipped: valgrind is not installed (bench/run installs it from Debian)")
    shutil.rmtree(assets, ignore_errors=True)
    return {"results": results, "instructions": instructions, "page_bytes": size}


# ---------------------------------------------------------------- uploads under load

def upload_request(page):
    boundary = "bench-upload-boundary"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"page.html\"\r\n"
            f"Content-Type: text/html\r\n\r\n").encode() + page + f"\r\n--{boundary}--\r\n".encode()
    head = (f"POST /shop.example/maintenance HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Authorization: Bearer {TOKEN}\r\n"
            f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    return head + body


class Uploader(threading.Thread):
    """Uploads a page `rate` times a second for `seconds`, each on a new
    connection, at fixed times (a late upload does not move the next one),
    and stops by itself a few seconds after the last is due."""

    def __init__(self, port, request, rate, seconds):
        super().__init__(daemon=True)
        self.port, self.request, self.rate, self.seconds = port, request, rate, seconds
        self.statuses, self.times_ms = [], []

    def run(self):
        start = time.monotonic()
        deadline = start + self.seconds + 5
        for n in range(self.rate * self.seconds):
            due = start + n / self.rate
            now = time.monotonic()
            if now >= deadline:
                break
            if due > now:
                time.sleep(due - now)
            begin = time.perf_counter()
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                    s.sendall(self.request)
                    status, _, _ = read_reply(s)
            except (OSError, RuntimeError):
                status = 0
            self.statuses.append(status)
            self.times_ms.append((time.perf_counter() - begin) * 1000)


def upload_small(binary, workdir):
    """host_lang readers on the update-mode server, rounds without and with
    pages uploaded alongside, alternating. nginx takes no uploads: this
    compares ours with ours."""
    assets = os.path.join(workdir, "assets-upload-small")
    make_assets(assets)
    page = page_text("uploaded maintenance", UPLOAD_SMALL_KIB * 1024).encode()
    request = upload_request(page)
    script = wrk_script(workdir, "host_lang", False)
    server = start_ours(binary, assets, workdir, ["-u", "-t", TOKEN])
    results = {}
    try:
        path, host, language, expected = SCENARIOS["host_lang"][0]
        if fetch(server.port, path, host, language)[0] != expected:
            raise RuntimeError("upload_small: the update-mode server does not serve host_lang")
        for connections in CONNECTIONS:
            if WARMUP:
                run_wrk(server.port, connections, WARMUP, script)
            rounds = {"without": [], "with": []}
            statuses, times = [], []
            for _ in range(ROUNDS):
                rounds["without"].append(measured_round(server, connections, DURATION, script))
                uploader = Uploader(server.port, request, UPLOAD_SMALL_RATE, DURATION)
                uploader.start()
                rounds["with"].append(measured_round(server, connections, DURATION, script))
                uploader.join(timeout=DURATION + 30)
                if uploader.is_alive():
                    raise RuntimeError("upload_small: the uploader did not finish")
                statuses += uploader.statuses
                times += uploader.times_ms
            times.sort()
            summary = {name: summarize(r) for name, r in rounds.items()}
            summary["uploads"] = {
                "sent": len(statuses), "ok": statuses.count(200),
                "planned": ROUNDS * DURATION * UPLOAD_SMALL_RATE,
                "p50_ms": statistics.median(times) if times else float("nan"),
                "p99_ms": times[min(len(times) - 1, int(len(times) * 0.99))] if times else float("nan"),
            }
            results[f"upload_small@{connections}"] = summary
            w, u, up = summary["without"], summary["with"], summary["uploads"]
            log(f"  readers c={connections:<4} req/s {w['rps']:>9.0f} without / {u['rps']:>9.0f} with uploads"
                f"  p99 {w['p99']:.2f} / {u['p99']:.2f} ms ({u['p99'] / w['p99']:.2f}x)"
                f"  cpu/req {w['cpu_us']:.1f} / {u['cpu_us']:.1f} us;"
                f" uploads {up['ok']}/{up['sent']} answered 200 (of {up['planned']} planned),"
                f" p50 {up['p50_ms']:.1f} ms, p99 {up['p99_ms']:.1f} ms")
    finally:
        PROCS.stop(server.proc)
    stored = os.path.join(assets, "shop.example", "maintenance.html")
    intact = os.path.exists(stored) and open(stored, "rb").read() == page
    for summary in results.values():
        summary["uploads"]["stored_ok"] = intact
    shutil.rmtree(assets, ignore_errors=True)
    return results


# ---------------------------------------------------------------- a large upload under load

def wrk_while(port, connections, script, work, bound):
    """Runs wrk's readers while work() runs: wrk first, so that all its
    connections are open before work() begins, then work(), then wrk is
    stopped with SIGINT, on which it prints its figures. wrk's own duration,
    `bound` seconds, stops it in any case. Returns wrk's figures, what work()
    returned and the seconds wrk ran."""
    args = wrk_args(port, connections, bound, script, timeout=READER_TIMEOUT_S)
    start = time.monotonic()
    proc = PROCS.start(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    out = ""
    try:
        time.sleep(0.2)  # wrk connects in a few milliseconds
        value = work()
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGINT)
        try:
            out, _ = proc.communicate(timeout=30)
        finally:
            PROCS.stop(proc)
    return parse_wrk(out), value, time.monotonic() - start


def summarize_readers(rounds):
    def med(key):
        return statistics.median(r[key] for r in rounds)
    return {"rps": med("rps"), "p50": med("p50"), "p99": med("p99"), "max": med("max"),
            "seconds": med("seconds"), "errors": sorted({r["errors"] for r in rounds if r["errors"]})}


def upload_large_readers(binary, workdir):
    """host_lang readers on the update-mode server on UPLOAD_LARGE_CONNECTIONS
    connections, in rounds with one UPLOAD_LARGE_MIB page uploaded (wrk runs
    from just before the upload starts until it is answered) and without it
    (wrk for as long). The server deals connections to its event loops in
    turn, so the loop that receives the upload serves readers too. The
    upload's file goes to a temporary folder of the run, on the assets' file
    system. nginx takes no uploads: this compares ours with ours."""
    assets = os.path.join(workdir, "assets-upload-large")
    make_assets(assets)
    temp = os.path.join(workdir, "upload-large-tmp")
    os.makedirs(temp)
    source = os.path.join(workdir, "upload-large.html")
    size = write_upload_page(source, UPLOAD_LARGE_MIB)
    script = wrk_script(workdir, "host_lang", False)
    connections = UPLOAD_LARGE_CONNECTIONS
    curl_seconds = 300
    server = start_ours(binary, assets, workdir, ["-u", "-t", TOKEN], env={"TMPDIR": temp})
    rounds = {"without": [], "with": []}
    statuses, times = [], []
    stored = os.path.join(assets, "shop.example", "maintenance.html")
    intact = True
    try:
        path, host, language, expected = SCENARIOS["host_lang"][0]
        if fetch(server.port, path, host, language)[0] != expected:
            raise RuntimeError("upload_large_readers: the update-mode server does not serve host_lang")
        if WARMUP:
            run_wrk(server.port, connections, WARMUP, script)

        def send():
            begin = time.monotonic()
            out = subprocess.run(
                ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(curl_seconds),
                 "-H", f"Authorization: Bearer {TOKEN}", "-H", "Expect:",
                 "-F", f"file=@{source};filename=page.html",
                 f"http://127.0.0.1:{server.port}/shop.example/maintenance"],
                capture_output=True, text=True, timeout=curl_seconds + 30)
            return int(out.stdout.strip() or 0), time.monotonic() - begin

        for _ in range(ROUNDS):
            # Each round starts with nothing left to write back from the last.
            os.sync()
            readers, (status, seconds), ran = wrk_while(server.port, connections, script, send,
                                                        curl_seconds + 30)
            rounds["with"].append(dict(readers, seconds=ran))
            statuses.append(status)
            times.append(seconds)
            intact = intact and os.path.exists(stored) and os.path.getsize(stored) == size
            os.sync()
            readers, _, ran = wrk_while(server.port, connections, script, lambda: time.sleep(seconds),
                                        curl_seconds + 30)
            rounds["without"].append(dict(readers, seconds=ran))
    finally:
        PROCS.stop(server.proc)
        os.remove(source)
        shutil.rmtree(assets, ignore_errors=True)
        shutil.rmtree(temp, ignore_errors=True)
    summary = {name: summarize_readers(r) for name, r in rounds.items()}
    summary.update({"mib": UPLOAD_LARGE_MIB, "bytes": size, "connections": connections,
                    "statuses": statuses, "upload_seconds": times, "stored_ok": intact})
    w, u = summary["without"], summary["with"]
    log(f"  readers c={connections}: p99 {w['p99']:.2f} ms without / {u['p99']:.2f} ms with the upload, "
        f"max {w['max']:.1f} / {u['max']:.1f} ms, req/s {w['rps']:.0f} / {u['rps']:.0f} "
        f"(over {u['seconds']:.1f} s);"
        f" upload status {', '.join(map(str, statuses))} in {', '.join(f'{t:.2f}' for t in times)} s,"
        f" stored {'intact' if intact else 'NOT intact'}")
    for name in ("without", "with"):
        if summary[name]["errors"]:
            log(f"    {name} the upload, socket errors: {'; '.join(summary[name]['errors'])}")
    return summary


# ---------------------------------------------------------------- uploads at once, memory

class HeldUpload(threading.Thread):
    """One upload that sends all but its last UPLOADS_HELD_BYTES, waits at
    `sent` for the others to do the same and for `release`, then sends the
    rest and reads the reply. Gives up by itself on a stalled socket."""

    def __init__(self, port, host, page, sent, release):
        super().__init__(daemon=True)
        self.port, self.host, self.page, self.sent, self.release = port, host, page, sent, release
        self.status, self.error = 0, ""

    def run(self):
        boundary = "bench-upload-boundary"
        part = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"page.html\"\r\n"
                f"Content-Type: text/html\r\n\r\n").encode()
        closing = f"\r\n--{boundary}--\r\n".encode()
        length = len(part) + len(self.page) + len(closing)
        head = (f"POST /{self.host}/maintenance HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                f"Authorization: Bearer {TOKEN}\r\n"
                f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
                f"Content-Length: {length}\r\nConnection: close\r\n\r\n").encode()
        page = memoryview(self.page)
        kept = UPLOADS_HELD_BYTES - len(closing)
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=60) as s:
                s.sendall(head + part)
                s.sendall(page[:-kept])
                self.sent.wait()
                if not self.release.wait(timeout=120):
                    raise RuntimeError("not released")
                s.sendall(bytes(page[-kept:]) + closing)
                self.status, _, _ = read_reply(s)
        except (OSError, RuntimeError, threading.BrokenBarrierError) as e:
            self.error = str(e) or type(e).__name__
            self.sent.abort()


def uploads_memory(binary, workdir):
    """The server's RSS while UPLOADS_AT_ONCE uploads of UPLOADS_AT_ONCE_MIB
    are received at once, against its RSS idle: every upload sends all but
    its last bytes, RSS is sampled for a second once all have, then they
    send the rest and each reply must be 200."""
    assets = os.path.join(workdir, "assets-uploads-memory")
    make_assets(assets)
    temp = os.path.join(workdir, "uploads-memory-tmp")
    os.makedirs(temp)
    page = (UPLOAD_HEAD + UPLOAD_CHUNK * UPLOADS_AT_ONCE_MIB + UPLOAD_TAIL).encode()
    hosts = [f"upload-{n:02d}.example" for n in range(UPLOADS_AT_ONCE)]
    server = start_ours(binary, assets, workdir, ["-u", "-t", TOKEN], env={"TMPDIR": temp})
    held_ok = False
    try:
        path, host, language, expected = SCENARIOS["host_lang"][0]
        if fetch(server.port, path, host, language)[0] != expected:
            raise RuntimeError("uploads_memory: the update-mode server does not serve host_lang")
        time.sleep(0.5)
        idle = server.status_kib("VmRSS")
        sent = threading.Barrier(UPLOADS_AT_ONCE + 1, timeout=120)
        release = threading.Event()
        uploads = [HeldUpload(server.port, name, page, sent, release) for name in hosts]
        for u in uploads:
            u.start()
        peak_held = idle
        try:
            sent.wait()
            held_ok = True
            end = time.monotonic() + 1.0
            while time.monotonic() < end:
                peak_held = max(peak_held, server.status_kib("VmRSS"))
                time.sleep(0.01)
        except threading.BrokenBarrierError:
            pass
        finally:
            release.set()
        for u in uploads:
            u.join(timeout=180)
            if u.is_alive():
                raise RuntimeError("uploads_memory: an upload did not finish")
        time.sleep(0.2)
        hwm = server.status_kib("VmHWM")
    finally:
        PROCS.stop(server.proc)
    stored = [os.path.join(assets, name, "maintenance.html") for name in hosts]
    intact = all(os.path.exists(p) and os.path.getsize(p) == len(page) for p in stored)
    shutil.rmtree(assets, ignore_errors=True)
    shutil.rmtree(temp, ignore_errors=True)
    statuses = [u.status for u in uploads]
    errors = sorted({u.error for u in uploads if u.error})
    result = {"uploads": UPLOADS_AT_ONCE, "bytes": len(page), "rss_idle_kib": idle,
              "rss_held_peak_kib": peak_held, "hwm_kib": hwm, "held_ok": held_ok,
              "ok": statuses.count(200), "statuses": statuses, "stored_ok": intact, "errors": errors}
    log(f"  RSS idle {idle / 1024:.1f} MiB, peak while held {peak_held / 1024:.1f} MiB, "
        f"VmHWM at the end {hwm / 1024:.1f} MiB ({(hwm - idle) / 1024:+.1f} MiB); "
        f"{result['ok']} of {UPLOADS_AT_ONCE} answered 200, stored {'intact' if intact else 'NOT intact'}"
        f"{'' if held_ok else '; NOT all held at once'}")
    for error in errors:
        log(f"    upload error: {error}")
    return result


# ---------------------------------------------------------------- report

def machine():
    model = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    nginx = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()
    wrk = subprocess.run(["wrk", "-v"], capture_output=True, text=True).stdout.splitlines()[0]
    return (f"{os.cpu_count()} CPUs ({model}), {mem_kib / 1048576:.0f} GiB memory, Linux "
            f"{platform.release()}; {nginx.replace('nginx version: ', '')}; {wrk.split(' [')[0]}")


def goal(ok):
    return "met" if ok else "**missed**"


# What the static_large strace counts must show: the file goes out by sendfile
# and is never read into the server's memory.
FILE_READS = ("read", "pread64", "readv", "preadv", "preadv2")


def sends_without_copy(counts):
    return counts.get("sendfile", 0) >= 1 and sum(counts.get(c, 0) for c in FILE_READS) < 0.01


def report(data):
    results, mem, up, calls = data["results"], data["memory"], data["upload"], data["syscalls"]
    instructions, uploading, run = data["instructions"], data["upload_small"], data["run"]
    large_readers, at_once = data.get("upload_large_readers"), data.get("uploads_memory")
    error_replies = data.get("error_backend")
    parts = run.get("parts", PARTS)
    lines = []
    lines.append(f"Run of {run['time']} on {data['machine']}. "
                 f"{run['rounds']} round(s) of {run['duration']} s per target and connection count, "
                 f"wrk -t2, medians over rounds (a CPU ratio with the lowest and highest of its rounds' own)"
                 f"{', QUICK mode' if run['quick'] else ''}"
                 f"{'' if list(parts) == list(PARTS) else '; only ' + ', '.join(parts)}.")
    lines.append("")
    if results:
        lines.append("| scenario | conns | req/s ours | nginx | ceiling | ours/nginx | ours/ceiling "
                     "| p50 ms ours / nginx | p99 ms ours / nginx | CPU µs/req ours / nginx / ceiling "
                     "| CPU ours/nginx |")
        lines.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for key, summary in results.items():
        label, connections = key.split("@")
        o, n, c = summary["ours"], summary["nginx"], summary.get("ceiling")
        ceiling_rps = f"{c['rps']:.0f}" if c else "–"
        versus = f"{o['rps'] / c['rps']:.2f}x" if c else "–"
        ceiling_cpu = f"{c['cpu_us']:.1f}" if c else "–"
        lines.append(f"| {label} | {connections} | {o['rps']:.0f} | {n['rps']:.0f} | {ceiling_rps} "
                     f"| {o['rps'] / n['rps']:.2f}x | {versus} "
                     f"| {o['p50']:.2f} / {n['p50']:.2f} | {o['p99']:.2f} / {n['p99']:.2f} "
                     f"| {o['cpu_us']:.1f} / {n['cpu_us']:.1f} / {ceiling_cpu} "
                     f"| {cpu_ratio(o, n)} |")
    if results:
        lines.append("")
        lines.append("`static_large` is a 512 KiB image; the ceiling answers from its configuration, which "
                     "holds text only, so it has no figure there. `visit` cycles through the page, its style "
                     "sheet and its icon, one request at a time on each keep-alive connection.")
        lines.append("")
    floored = {key: s for key, s in results.items() if "floor" in s}
    if floored:
        lines.append("The floor: a minimal C server (`bench/floor.c`) that does only the lookups of "
                     "host_lang (an `lstat` of the host folder, a `stat` of the page, the page's bytes "
                     "kept in memory), in the same rounds:")
        lines.append("")
        lines.append("| scenario | conns | req/s ours | floor | CPU µs/req ours / nginx / floor | CPU ours/floor |")
        lines.append("|---|---:|---:|---:|---:|---:|")
        for key, s in floored.items():
            label, connections = key.split("@")
            o, n, f = s["ours"], s["nginx"], s["floor"]
            lines.append(f"| {label} | {connections} | {o['rps']:.0f} | {f['rps']:.0f} "
                         f"| {o['cpu_us']:.1f} / {n['cpu_us']:.1f} / {f['cpu_us']:.1f} "
                         f"| {cpu_ratio(o, f)} |")
        lines.append("")
    if error_replies and error_replies["results"]:
        lines.append(f"The error backend against the page: the same build twice, in rounds that alternate "
                     f"between them. page: host_lang on the service in the normal mode, 200 with "
                     f"`shop.example/index.it.html`; error: the same request with `X-Code: 503` on the service "
                     f"started with `MAINTENANCE_ERROR_BACKEND=on`, 503 with `shop.example/maintenance.it.html`, "
                     f"the same {error_replies['page_bytes']:,} bytes, and Cache-Control and Retry-After. wrk "
                     f"counts replies of 400 and above as non-2xx; as expected means every error reply and no "
                     f"page reply is one, with no socket errors:")
        lines.append("")
        lines.append("| conns | CPU µs/req page / error | error/page | req/s page / error | p99 ms page / error "
                     "| non-2xx page / error | as expected |")
        lines.append("|---:|---:|---:|---:|---:|---:|---|")
        for connections, s in error_replies["results"].items():
            p, e = s["page"], s["error"]
            lines.append(f"| {connections} | {p['cpu_us']:.2f} / {e['cpu_us']:.2f} "
                         f"| {ratio_text(e['cpu_us'], p['cpu_us'])} | {p['rps']:.0f} / {e['rps']:.0f} "
                         f"| {p['p99']:.2f} / {e['p99']:.2f} "
                         f"| {p['non_2xx']:,} of {p['requests']:,} / {e['non_2xx']:,} of {e['requests']:,} "
                         f"| {'yes' if p['as_expected'] and e['as_expected'] else '**no**'} |")
        lines.append("")
        counted = error_replies["instructions"]
        if "page" in counted and "error" in counted:
            lines.append(f"User-space instructions per request (callgrind, as for the other scenarios): page "
                         f"(host_lang) {counted['page']:,.0f}, error (host_lang_error) {counted['error']:,.0f}, "
                         f"{ratio_text(counted['error'], counted['page'])}.")
            lines.append("")
    if uploading:
        lines.append(f"Readers of host_lang on ours in update mode, in rounds without and with "
                     f"{UPLOAD_SMALL_KIB} KiB pages uploaded {UPLOAD_SMALL_RATE} times a second, each on "
                     f"a new connection (nginx takes no uploads, so this compares ours with ours; "
                     f"CPU per reader request with uploads includes the uploads' CPU):")
        lines.append("")
        lines.append("| conns | req/s without / with | p50 ms without / with | p99 ms without / with "
                     "| p99 with/without | CPU µs/req without / with | uploads answered 200 | upload p50 / p99 ms |")
        lines.append("|---:|---:|---:|---:|---:|---:|---:|---:|")
        for key, s in uploading.items():
            w, u, sent = s["without"], s["with"], s["uploads"]
            lines.append(f"| {key.split('@')[1]} | {w['rps']:.0f} / {u['rps']:.0f} | {w['p50']:.2f} / {u['p50']:.2f} "
                         f"| {w['p99']:.2f} / {u['p99']:.2f} | {u['p99'] / w['p99']:.2f}x "
                         f"| {w['cpu_us']:.1f} / {u['cpu_us']:.1f} | {sent['ok']} of {sent['sent']} "
                         f"({sent['planned']} planned) | {sent['p50_ms']:.1f} / {sent['p99_ms']:.1f} |")
        lines.append("")
    if large_readers:
        r = large_readers
        w, u = r["without"], r["with"]
        lines.append(f"Readers of host_lang on ours in update mode at {r['connections']} connections, "
                     f"with one {r['mib']} MiB page uploaded by curl (wrk runs from just before the upload "
                     f"starts until it is answered) and without it for as long; the upload's temporary file "
                     f"is on the assets' file system (nginx takes no uploads, so this compares ours with ours):")
        lines.append("")
        lines.append("| readers | req/s | p50 ms | p99 ms | max ms | seconds |")
        lines.append("|---|---:|---:|---:|---:|---:|")
        for name, s in (("without the upload", w), ("with the upload", u)):
            lines.append(f"| {name} | {s['rps']:.0f} | {s['p50']:.2f} | {s['p99']:.2f} | {s['max']:.1f} "
                         f"| {s['seconds']:.1f} |")
        lines.append("")
        lines.append(f"Upload of {r['bytes'] / 1048576:.0f} MiB under readers: status "
                     f"{', '.join(map(str, r['statuses']))}, "
                     f"{', '.join(f'{t:.2f}' for t in r['upload_seconds'])} s, stored "
                     f"{'intact' if r['stored_ok'] else 'NOT intact'}.")
        lines.append("")
    if at_once:
        a = at_once
        lines.append(f"{a['uploads']} uploads of {a['bytes'] / 1048576:.0f} MiB received at once, each on its "
                     f"own connection, each holding back its last {UPLOADS_HELD_BYTES} bytes until all have "
                     f"sent the rest: RSS idle {a['rss_idle_kib'] / 1024:.1f} MiB, at most "
                     f"{a['rss_held_peak_kib'] / 1024:.1f} MiB while they were held (sampled for 1 s), "
                     f"peak (VmHWM) {a['hwm_kib'] / 1024:.1f} MiB, {(a['hwm_kib'] - a['rss_idle_kib']) / 1024:.1f} "
                     f"MiB above idle; {a['ok']} of {a['uploads']} answered 200, stored "
                     f"{'intact' if a['stored_ok'] else 'NOT intact'}"
                     f"{'' if a['held_ok'] else ', NOT all held at once'}.")
        lines.append("")
    if mem:
        lines.append("Memory (RSS from /proc; nginx's is the sum of its master and workers):")
        lines.append("")
        lines.append("| server | RSS idle | RSS holding 10,000 idle connections | per connection "
                     "| fresh request before (median / p99) | fresh request while holding |")
        lines.append("|---|---:|---:|---:|---:|---:|")
    for name, m in mem.items():
        per = (m["rss_holding_kib"] - m["rss_idle_kib"]) * 1024 / IDLE_CONNECTIONS
        lines.append(f"| {name} | {m['rss_idle_kib'] / 1024:.1f} MiB | {m['rss_holding_kib'] / 1024:.1f} MiB "
                     f"| {per:.0f} B | {m['fresh_before_ms'][0]:.3f} / {m['fresh_before_ms'][1]:.3f} ms "
                     f"| {m['fresh_during_ms'][0]:.3f} / {m['fresh_during_ms'][1]:.3f} ms |")
    if mem:
        lines.append("")
    if up:
        lines.append(f"Upload of {up['bytes'] / 1048576:.0f} MiB: status {up['status']}, stored "
                     f"{'intact' if up['stored_ok'] else 'NOT intact'}, {up['seconds']:.2f} s "
                     f"(cp: {up['cp_seconds']:.2f} s, {up['seconds'] / up['cp_seconds']:.2f}x), "
                     f"peak RSS {up['peak_rss_kib'] / 1024:.1f} MiB.")
        lines.append("")
    if calls:
        lines.append(f"System calls per request ({STRACE_REQUESTS} requests, one keep-alive connection, "
                     "`strace -c -f` on the server's processes):")
        lines.append("")
        lines.append("| scenario | server | per request | calls |")
        lines.append("|---|---|---:|---|")
    for scenario, per_server in calls.items():
        for name, counts in per_server.items():
            shown = ", ".join(f"{k} {v:.2f}" for k, v in sorted(counts.items(), key=lambda kv: -kv[1])
                              if v >= 0.01)
            lines.append(f"| {scenario} | {name} | {sum(counts.values()):.2f} | {shown} |")
    if calls:
        lines.append("")
    if instructions:
        lines.append(f"User-space instructions per request (callgrind on the release build, "
                     f"{CALLGRIND_REQUESTS:,} and {2 * CALLGRIND_REQUESTS:,} requests on one keep-alive "
                     f"connection, the difference of the totals divided by {CALLGRIND_REQUESTS:,}):")
        lines.append("")
        lines.append("| scenario | instructions per request |")
        lines.append("|---|---:|")
        for scenario, count in instructions.items():
            lines.append(f"| {scenario} | {count:,.0f} |")
        lines.append("")
    elif "instructions" in parts:
        lines.append("User-space instructions per request: not counted (valgrind is missing or failed; "
                     "the run's output says which).")
        lines.append("")

    lines.append("Goals:")
    lines.append("")
    lines.append("| goal | figure | |")
    lines.append("|---|---|---|")
    for scenario in ("host_lang", "standard", "static_css"):
        for connections in CONNECTIONS:
            s = results.get(f"{scenario}@{connections}")
            if not s:
                continue
            o, n = s["ours"], s["nginx"]
            lines.append(f"| req/s {scenario}@{connections} >= 1.3x nginx | {o['rps'] / n['rps']:.2f}x "
                         f"| {goal(o['rps'] >= 1.3 * n['rps'])} |")
            lines.append(f"| CPU/req {scenario}@{connections} <= {NGINX_CPU_GOAL}x nginx | "
                         f"{o['cpu_us'] / n['cpu_us']:.2f}x | {goal(o['cpu_us'] <= NGINX_CPU_GOAL * n['cpu_us'])} |")
    for scenario in sorted(FLOOR_SCENARIOS):
        keys = [f"{scenario}@{c}" for c in CONNECTIONS]
        if all("floor" in results.get(key, {}) for key in keys):
            ratios = [results[key]["ours"]["cpu_us"] / results[key]["floor"]["cpu_us"] for key in keys]
            at = " and ".join(f"@{c} <= {FLOOR_CPU_GOAL[c]}x" for c in CONNECTIONS)
            lines.append(f"| CPU/req {scenario}{at} the floor "
                         f"| {' / '.join(f'{r:.2f}x' for r in ratios)} "
                         f"| {goal(all(r <= FLOOR_CPU_GOAL[c] for r, c in zip(ratios, CONNECTIONS)))} |")
    if error_replies and all(str(c) in error_replies["results"] for c in CONNECTIONS):
        by = [error_replies["results"][str(c)] for c in CONNECTIONS]
        ratios = [s["error"]["cpu_us"] / s["page"]["cpu_us"] for s in by]
        ok = all(s["page"]["as_expected"] and s["error"]["as_expected"] for s in by)
        at = " and ".join(f"@{c}" for c in CONNECTIONS)
        lines.append(f"| CPU/req of the error backend's 503 {at} <= {ERROR_CPU_GOAL}x host_lang's page "
                     f"| {' / '.join(f'{r:.2f}x' for r in ratios)} "
                     f"| {goal(ok and all(r <= ERROR_CPU_GOAL for r in ratios))} |")
    for key, s in results.items():
        o, n = s["ours"], s["nginx"]
        lines.append(f"| p99 {key} <= nginx | {o['p99']:.2f} / {n['p99']:.2f} ms | {goal(o['p99'] <= n['p99'])} |")
    for label in ("static_large", "many_hosts"):
        for connections in CONNECTIONS:
            s = results.get(f"{label}@{connections}")
            if s:
                o, n = s["ours"], s["nginx"]
                lines.append(f"| CPU/req {label}@{connections} <= nginx | {o['cpu_us']:.1f} / {n['cpu_us']:.1f} µs "
                             f"| {goal(o['cpu_us'] <= n['cpu_us'])} |")
    large = calls.get("static_large")
    if large:
        figure = "; ".join(f"{name}: sendfile {counts.get('sendfile', 0):.2f}, reads "
                           f"{sum(counts.get(c, 0) for c in FILE_READS):.2f} per request"
                           for name, counts in large.items())
        lines.append(f"| static_large sent by sendfile, not read into memory (strace) | {figure} "
                     f"| {goal(sends_without_copy(large['ours']))} |")
    for key, s in uploading.items():
        w, u, sent = s["without"], s["with"], s["uploads"]
        all_ok = sent["ok"] == sent["sent"] == sent["planned"] and sent["stored_ok"]
        lines.append(f"| {key} readers' p99 with uploads <= 1.2x without, every upload 200 "
                     f"| {u['p99']:.2f} / {w['p99']:.2f} ms ({u['p99'] / w['p99']:.2f}x), "
                     f"{sent['ok']} of {sent['planned']} uploads 200 | {goal(u['p99'] <= 1.2 * w['p99'] and all_ok)} |")
    if "ours" in mem:
        m = mem["ours"]
        lines.append(f"| RSS idle <= 4.5 MiB | {m['rss_idle_kib'] / 1024:.1f} MiB "
                     f"| {goal(m['rss_idle_kib'] <= 4.5 * 1024)} |")
        lines.append(f"| RSS holding 10,000 idle connections <= 8.0 MiB | {m['rss_holding_kib'] / 1024:.1f} MiB "
                     f"| {goal(m['rss_holding_kib'] <= 8.0 * 1024)} |")
        b, d = m["fresh_before_ms"][0], m["fresh_during_ms"][0]
        lines.append(f"| fresh request while holding them: median within 25% of before "
                     f"| {d:.3f} / {b:.3f} ms | {goal(d <= 1.25 * b)} |")
    if large_readers:
        r = large_readers
        ok = r["statuses"] and all(status == 200 for status in r["statuses"]) and r["stored_ok"]
        lines.append(f"| p99 of GETs during a {r['mib']} MiB upload < {UPLOAD_LARGE_P99_GOAL_MS} ms "
                     f"| {r['with']['p99']:.2f} ms (without: {r['without']['p99']:.2f} ms), upload "
                     f"{', '.join(map(str, r['statuses']))} in {', '.join(f'{t:.2f}' for t in r['upload_seconds'])} s "
                     f"| {goal(r['with']['p99'] < UPLOAD_LARGE_P99_GOAL_MS and ok)} |")
    if at_once:
        a = at_once
        above = (a["hwm_kib"] - a["rss_idle_kib"]) / 1024
        ok = a["held_ok"] and a["ok"] == a["uploads"] and a["stored_ok"]
        lines.append(f"| {a['uploads']} concurrent {a['bytes'] / 1048576:.0f} MiB uploads: peak RSS within "
                     f"{UPLOADS_MEMORY_GOAL_MIB} MiB of idle | {above:+.1f} MiB ({a['hwm_kib'] / 1024:.1f} against "
                     f"{a['rss_idle_kib'] / 1024:.1f} MiB), {a['ok']} of {a['uploads']} 200 "
                     f"| {goal(above <= UPLOADS_MEMORY_GOAL_MIB and ok)} |")
    if up:
        lines.append(f"| upload of {up['bytes'] / 1048576:.0f} MiB: wall time <= 1.2x cp | {up['seconds'] / up['cp_seconds']:.2f}x "
                     f"| {goal(up['seconds'] <= 1.2 * up['cp_seconds'] and up['stored_ok'])} |")
        lines.append(f"| upload of {up['bytes'] / 1048576:.0f} MiB: peak RSS < 48 MiB | {up['peak_rss_kib'] / 1024:.1f} MiB "
                     f"| {goal(up['peak_rss_kib'] < 48 * 1024 and up['stored_ok'])} |")
    for scenario, ceiling in INSTRUCTIONS_GOAL.items():
        if scenario in instructions:
            lines.append(f"| user-space instructions per request, {scenario} < {ceiling:,} "
                         f"| {instructions[scenario]:,.0f} | {goal(instructions[scenario] < ceiling)} |")
    observe_cpu = data.get("observe_cpu") or {}
    if "off" in observe_cpu and "access_log" in observe_cpu:
        ratio = observe_cpu["access_log"] / observe_cpu["off"]
        lines.append(f"| CPU/req host_lang@{CONNECTIONS[0]} with the access log <= 1.25x without "
                     f"| {ratio:.2f}x ({observe_cpu['access_log']:.2f} / {observe_cpu['off']:.2f} µs) "
                     f"| {goal(ratio <= 1.25)} |")
    if "off" in observe_cpu and "metrics" in observe_cpu:
        ratio = observe_cpu["metrics"] / observe_cpu["off"]
        lines.append(f"| CPU/req host_lang@{CONNECTIONS[0]} with the metrics (for information) "
                     f"| {ratio:.2f}x ({observe_cpu['metrics']:.2f} / {observe_cpu['off']:.2f} µs) | |")
    for label, ceiling in (("host_lang+metrics", 1.03), ("host_lang+access_log", 1.25),
                           ("host_lang+json_log", 1.25)):
        if "host_lang" in instructions and label in instructions:
            ratio = instructions[label] / instructions["host_lang"]
            lines.append(f"| user-space instructions per request, {label} <= {ceiling}x host_lang "
                         f"| {ratio:.3f}x ({instructions[label]:,.0f}) | {goal(ratio <= ceiling)} |")
    lines.append("")
    return "\n".join(lines)


def plot(results, out):
    """The plot of the wrk rounds, or None when the run had none."""
    if not any(all(t in s for t in TARGETS) for s in results.values()):
        return None
    data = os.path.join(out, "plot.dat")
    with open(data, "w") as f:
        f.write("# label ours nginx ceiling ours_cpu nginx_cpu ceiling_cpu\n")
        for key, s in results.items():
            if any(t not in s for t in TARGETS):
                continue  # static_large: no ceiling, and ten times the scale of the others
            label = key.replace("@", "\\n")
            f.write(f'"{label}" ' + " ".join(f"{s[t]['rps']:.0f}" for t in TARGETS) + " "
                    + " ".join(f"{s[t]['cpu_us']:.2f}" for t in TARGETS) + "\n")
    png = os.path.join(out, "benchmarks.png")
    script = f"""
set terminal pngcairo size 1400,900 font ",10" noenhanced
set output "{png}"
set multiplot layout 2,1
set yrange [0:*]
set bmargin 4
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set key top right
set grid ytics
set boxwidth 0.9
set ylabel "requests per second"
set title "Throughput by scenario and keep-alive connections (higher is better)"
plot "{data}" using 2:xtic(1) title "ours" lc rgb "#1b9e77", '' using 3 title "nginx" lc rgb "#d95f02", '' using 4 title "ceiling (nginx, from memory)" lc rgb "#7570b3"
set ylabel "server CPU µs per request"
set title "Server CPU time per request, user + system (lower is better)"
plot "{data}" using 5:xtic(1) title "ours" lc rgb "#1b9e77", '' using 6 title "nginx" lc rgb "#d95f02", '' using 7 title "ceiling (nginx, from memory)" lc rgb "#7570b3"
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    return png


def update_docs(markdown, png):
    docs = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs")
    shutil.copy(png, os.path.join(docs, "benchmarks.png"))
    name = os.path.join(docs, "benchmarks.md")
    with open(name) as f:
        text = f.read()
    begin, end = "<!-- results:begin -->", "<!-- results:end -->"
    head, rest = text.split(begin, 1)
    _, tail = rest.split(end, 1)
    with open(name, "w") as f:
        f.write(head + begin + "\n" + markdown + end + tail)


# ---------------------------------------------------------------- two builds

# What a run with --baseline measures of each build; other parts are left out.
BUILD_PARTS = (*SCENARIOS, "instructions", "memory")


def compare_builds(builds, workdir):
    """Two builds of the service (by name: "ours", "baseline") on the same
    work: wrk rounds that alternate between them, instructions per request
    and memory of each."""
    assets = os.path.join(workdir, "assets")
    make_assets(assets)
    results, instructions, mem = {}, {}, {}
    names = [name for name in SCENARIOS if chosen(name)]
    if names:
        log(f"load (wrk rounds alternating {' / '.join(builds)}):")
        servers = {name: start_ours(binary, assets, workdir) for name, binary in builds.items()}
        for scenario in names:
            check_same_replies(servers, scenario, False)
            script = wrk_script(workdir, scenario, False)
            for connections in CONNECTIONS:
                rounds = alternate_rounds(servers, connections, script)
                summary = {name: dict(summarize(r), cpu_us_rounds=[x["cpu_us"] for x in r])
                           for name, r in rounds.items()}
                results[f"{scenario}@{connections}"] = summary
                o, b = summary["ours"], summary["baseline"]
                log(f"  {scenario:<12} c={connections:<4} cpu/req {o['cpu_us']:.2f} / {b['cpu_us']:.2f} us "
                    f"({o['cpu_us'] / b['cpu_us']:.3f}x)  req/s {o['rps']:.0f} / {b['rps']:.0f} "
                    f"({o['rps'] / b['rps']:.3f}x)  p99 {o['p99']:.2f} / {b['p99']:.2f} ms")
        for server in servers.values():
            PROCS.stop(server.proc)
    if chosen("instructions"):
        for name, binary in builds.items():
            log(f"user-space instructions per request, {name} (callgrind):")
            instructions[name] = instructions_per_request(binary, assets, workdir)
    if chosen("memory"):
        log("memory:")
        for name, binary in builds.items():
            server = start_ours(binary, assets, workdir)
            try:
                mem[name] = memory(server)
            finally:
                PROCS.stop(server.proc)
            log(f"  {name}: RSS idle {mem[name]['rss_idle_kib'] / 1024:.1f} MiB, holding "
                f"{IDLE_CONNECTIONS} {mem[name]['rss_holding_kib'] / 1024:.1f} MiB")
    return {"results": results, "instructions": instructions, "memory": mem}


def ratio_text(a, b):
    return f"{a / b:.3f}x" if b else "–"


def builds_report(data):
    """The figures of two builds side by side, with ours/baseline."""
    run = data["run"]
    lines = [f"Run of {run['time']} on {data['machine']}; ours: {run['ours']}, baseline: {run['baseline']}. "
             f"{run['rounds']} round(s) of {run['duration']} s per build and connection count, alternating, "
             f"wrk -t2, medians over rounds (a CPU ratio with the lowest and highest of its rounds' own)"
                 f"{', QUICK mode' if run['quick'] else ''}"
             f"{'; on CPUs ' + run['cpus'] if run.get('cpus') else ''}.", ""]
    if data["results"]:
        lines.append("| scenario | conns | CPU µs/req ours / baseline | ratio | req/s ours / baseline | ratio "
                     "| p99 ms ours / baseline | ratio |")
        lines.append("|---|---:|---:|---:|---:|---:|---:|---:|")
        for key, s in data["results"].items():
            label, connections = key.split("@")
            o, b = s["ours"], s["baseline"]
            lines.append(f"| {label} | {connections} | {o['cpu_us']:.2f} / {b['cpu_us']:.2f} "
                         f"| {cpu_ratio(o, b, 3)} | {o['rps']:.0f} / {b['rps']:.0f} "
                         f"| {ratio_text(o['rps'], b['rps'])} | {o['p99']:.2f} / {b['p99']:.2f} "
                         f"| {ratio_text(o['p99'], b['p99'])} |")
        lines.append("")
    ours, base = data["instructions"].get("ours", {}), data["instructions"].get("baseline", {})
    if ours or base:
        lines.append("User-space instructions per request (callgrind, as in a run without a baseline):")
        lines.append("")
        lines.append("| scenario | ours | baseline | ratio |")
        lines.append("|---|---:|---:|---:|")
        for scenario in dict.fromkeys([*ours, *base]):
            o, b = ours.get(scenario), base.get(scenario)
            lines.append(f"| {scenario} | {f'{o:,.0f}' if o else '–'} | {f'{b:,.0f}' if b else '–'} "
                         f"| {ratio_text(o, b) if o and b else '–'} |")
        lines.append("")
    if data["memory"]:
        lines.append(f"Memory (RSS from /proc; per connection: the RSS holding {IDLE_CONNECTIONS:,} idle "
                     f"connections less the RSS idle, divided by {IDLE_CONNECTIONS:,}):")
        lines.append("")
        lines.append(f"| build | RSS idle | RSS holding {IDLE_CONNECTIONS:,} | per connection |")
        lines.append("|---|---:|---:|---:|")
        for name, m in data["memory"].items():
            per = (m["rss_holding_kib"] - m["rss_idle_kib"]) / IDLE_CONNECTIONS
            lines.append(f"| {name} | {m['rss_idle_kib'] / 1024:.2f} MiB | {m['rss_holding_kib'] / 1024:.2f} MiB "
                         f"| {per:.3f} KiB |")
        lines.append("")
    return "\n".join(lines)


def publish_builds(data, out):
    """Writes compare.json, then compare.md; prints the report."""
    with open(os.path.join(out, "compare.json"), "w") as f:
        json.dump(data, f, indent=1)
    markdown = builds_report(data)
    with open(os.path.join(out, "compare.md"), "w") as f:
        f.write(markdown)
    log("")
    log(markdown)
    log(f"written: {out}/compare.md, {out}/compare.json")


# ---------------------------------------------------------------- main

def publish(data, out):
    """Writes results.json first, so that the figures outlive a fault in the
    report, then results.md and the plot; prints the report."""
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(data, f, indent=1)
    markdown = report(data)
    with open(os.path.join(out, "results.md"), "w") as f:
        f.write(markdown)
    png = plot(data["results"], out)
    log("")
    log(markdown)
    log(f"written: {out}/results.md, {out}/results.json{', ' + png if png else ''}")
    if os.environ.get("UPDATE_DOCS") == "1" and list(data["run"].get("parts", PARTS)) != list(PARTS):
        log("docs/benchmarks.md not updated: the run measured only some parts")
    elif os.environ.get("UPDATE_DOCS") == "1":
        update_docs(markdown, png)
        log("docs/benchmarks.md and docs/benchmarks.png updated")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary")
    parser.add_argument("--baseline", metavar="BINARY",
                        help="compare --binary with this other build of the service instead of with nginx")
    parser.add_argument("--out", required=True)
    parser.add_argument("--report-from", metavar="RESULTS_JSON",
                        help="only write the report, plot (and docs) again from a run's results.json")
    args = parser.parse_args()
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    if args.report_from:
        with open(args.report_from) as f:
            publish(json.load(f), out)
        return
    if not args.binary:
        parser.error("--binary is required for a run")
    unknown = [name for name in CHOSEN if name not in PARTS]
    if unknown:
        parser.error(f"SCENARIOS names {', '.join(unknown)}; the parts are {', '.join(PARTS)}")
    binary = os.path.abspath(args.binary)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
    if args.baseline and not os.access(args.baseline, os.X_OK):
        parser.error(f"--baseline {args.baseline}: not an executable file")
    if CPUS:
        os.sched_setaffinity(0, cpu_list(CPUS))
        log(f"on CPUs {CPUS}")
    if args.baseline:
        run_builds(binary, os.path.abspath(args.baseline), out)
        return

    began = time.monotonic()
    workdir = tempfile.mkdtemp(prefix="bench-")
    os.chmod(workdir, 0o755)  # nginx workers run as an unprivileged user
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    results, mem, calls, up, instructions, uploading = {}, {}, {}, None, {}, {}
    observe_cpu = {}
    large_readers, at_once, error_replies = None, None, None
    try:
        info = machine()
        log(f"machine: {info}")
        log(f"rounds: {ROUNDS} x {DURATION}s per target (ours / nginx / ceiling; the floor for "
            f"{', '.join(sorted(FLOOR_SCENARIOS))})")
        if CHOSEN != list(PARTS):
            log(f"only: {', '.join(CHOSEN)}")
        for many in (False, True):
            if many:
                names = ["host_lang"] if chosen("many_hosts") else []
            else:
                names = [name for name in SCENARIOS if chosen(name)]
            if not names and (many or not (chosen("syscalls") or chosen("instructions"))):
                continue
            assets = os.path.join(workdir, "assets-many" if many else "assets")
            make_assets(assets, MANY_HOSTS if many else 0)
            host_lang_body = open(f"{assets}/shop.example/index.it.html").read()
            standard_body = open(f"{assets}/standard/maintenance.html").read()
            port, ceiling_port = free_port(), free_port()
            conf = os.path.join(workdir, "nginx.conf")
            with open(conf, "w") as f:
                f.write(nginx_conf(workdir, assets, port, ceiling_port, host_lang_body, standard_body, CSS))
            ours = start_ours(binary, assets, workdir)
            nginx_proc, nginx_pids = start_nginx(conf, workdir, (port, ceiling_port))
            servers = {"ours": ours, "nginx": Server("nginx", nginx_proc, port, nginx_pids),
                       "ceiling": Server("ceiling", nginx_proc, ceiling_port, nginx_pids)}
            floor = None
            if not many and FLOOR_SCENARIOS & set(names):
                floor = start_floor(build_floor(os.path.dirname(binary)), assets, workdir)
                servers["floor"] = floor
            if names:
                log("many_hosts (10,000 host folders):" if many else "load (ours / nginx / ceiling):")
                results.update(load_scenarios(servers, workdir, many, names))
            if floor:
                PROCS.stop(floor.proc)
            if not many and chosen("syscalls"):
                log("system calls per request:")
                for scenario in SCENARIOS:
                    calls[scenario] = {
                        "ours": strace_counts(ours.pids, ours.port, scenario),
                        "nginx": strace_counts(nginx_pids[1:], port, scenario),
                    }
                    log(f"  {scenario}: ours {sum(calls[scenario]['ours'].values()):.1f}, "
                        f"nginx {sum(calls[scenario]['nginx'].values()):.1f}")
                    if scenario == "static_large":
                        for name, counts in calls[scenario].items():
                            log(f"    {name}: sendfile {counts.get('sendfile', 0):.2f} per request, reads "
                                f"{sum(counts.get(c, 0) for c in FILE_READS):.2f}")
            PROCS.stop(ours.proc)
            PROCS.stop(nginx_proc, signal.SIGQUIT)
            if not many and chosen("instructions"):
                log(f"user-space instructions per request (callgrind, {CALLGRIND_REQUESTS} and "
                    f"{2 * CALLGRIND_REQUESTS} requests):")
                instructions = instructions_per_request(binary, assets, workdir)
                log(f"CPU per request with the access log and the metrics (host_lang@{CONNECTIONS[0]}):")
                observe_cpu = observed_cpu(binary, assets, workdir, CONNECTIONS[0])

        if chosen("error_backend"):
            log("error_backend: the page of host_lang in the normal mode against the same request with "
                "X-Code 503 in the error backend mode (ours against ours, alternating rounds):")
            error_replies = error_backend(binary, workdir)

        if chosen("upload_small"):
            log(f"upload_small: host_lang readers on ours in update mode, without and with "
                f"{UPLOAD_SMALL_KIB} KiB uploads {UPLOAD_SMALL_RATE} times a second (ours against ours; "
                f"nginx takes no uploads):")
            uploading = upload_small(binary, workdir)

        if chosen("upload_large_readers"):
            log(f"upload_large_readers: host_lang readers on ours in update mode at "
                f"{UPLOAD_LARGE_CONNECTIONS} connections, with and without one {UPLOAD_LARGE_MIB} MiB "
                f"upload{' (QUICK: 500 MiB in a full run)' if QUICK else ''} (ours against ours):")
            large_readers = upload_large_readers(binary, workdir)

        if chosen("uploads_memory"):
            log(f"uploads_memory: {UPLOADS_AT_ONCE} uploads of {UPLOADS_AT_ONCE_MIB} MiB received at once "
                f"(ours only):")
            at_once = uploads_memory(binary, workdir)

        if chosen("memory"):
            log("memory:")
            assets = os.path.join(workdir, "assets")
            if not os.path.isdir(assets):
                make_assets(assets)
            ours = start_ours(binary, assets, workdir)
            mem["ours"] = memory(ours)
            PROCS.stop(ours.proc)
            port, ceiling_port = free_port(), free_port()
            conf = os.path.join(workdir, "nginx.conf")
            with open(conf, "w") as f:
                f.write(nginx_conf(workdir, assets, port, ceiling_port, "-", "-", "-"))
            nginx_proc, nginx_pids = start_nginx(conf, workdir, (port, ceiling_port))
            mem["nginx"] = memory(Server("nginx", nginx_proc, port, nginx_pids))
            PROCS.stop(nginx_proc, signal.SIGQUIT)
            for name, m in mem.items():
                log(f"  {name}: RSS idle {m['rss_idle_kib'] / 1024:.1f} MiB, holding {IDLE_CONNECTIONS} "
                    f"{m['rss_holding_kib'] / 1024:.1f} MiB; fresh request {m['fresh_before_ms'][0]:.3f} ms "
                    f"before, {m['fresh_during_ms'][0]:.3f} ms while holding")

        if chosen("upload"):
            log(f"upload of {UPLOAD_MIB} MiB:")
            up = upload(binary, workdir)
            log(f"  status {up['status']}, {up['seconds']:.2f} s (cp {up['cp_seconds']:.2f} s), "
                f"peak RSS {up['peak_rss_kib'] / 1024:.1f} MiB, stored {'intact' if up['stored_ok'] else 'NOT intact'}")

        data = {"results": results, "memory": mem, "upload": up, "syscalls": calls,
                "instructions": instructions, "observe_cpu": observe_cpu, "upload_small": uploading,
                "upload_large_readers": large_readers, "uploads_memory": at_once,
                "error_backend": error_replies, "machine": info,
                "run": {"time": time.strftime("%Y-%m-%d %H:%M %Z"), "rounds": ROUNDS, "duration": DURATION,
                        "quick": QUICK, "parts": CHOSEN}}
        publish(data, out)
        log(f"the run took {(time.monotonic() - began) / 60:.1f} minutes")
    finally:
        PROCS.stop_all()
        shutil.rmtree(workdir, ignore_errors=True)


def run_builds(binary, baseline, out):
    """A run with --baseline: this build against the other, no nginx."""
    began = time.monotonic()
    workdir = tempfile.mkdtemp(prefix="bench-")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        info = machine()
        log(f"machine: {info}")
        log(f"ours: {binary}; baseline: {baseline}; rounds: {ROUNDS} x {DURATION}s per build")
        left_out = [part for part in CHOSEN if part not in BUILD_PARTS]
        if left_out:
            log(f"not compared between builds: {', '.join(left_out)}")
        data = compare_builds({"ours": binary, "baseline": baseline}, workdir)
        data.update(machine=info, run={
            "time": time.strftime("%Y-%m-%d %H:%M %Z"), "rounds": ROUNDS, "duration": DURATION,
            "quick": QUICK, "parts": [part for part in CHOSEN if part in BUILD_PARTS], "cpus": CPUS,
            "ours": binary, "baseline": baseline})
        publish_builds(data, out)
        log(f"the run took {(time.monotonic() - began) / 60:.1f} minutes")
    finally:
        PROCS.stop_all()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
