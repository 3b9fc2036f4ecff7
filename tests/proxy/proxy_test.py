"""Runs the front-proxy recipes in deploy/ against the built service and a
stand-in site, on loopback, and checks what a visitor gets from each.

  proxy_test.py --binary <maintenance> --deploy <deploy folder> --work <folder>

The proxies run the shipped files with only their addresses replaced (the
recipes' comments list them): nginx.conf inside a small http block, and
haproxy.cfg with its map file and Lua action, in front of two instances of
the service, which are restarted one after the other under load. Every
process started here is a child stopped by its id when the run ends. The
stand-in site lives in this process: two servers that answer pages, /src/,
their own errors, fail every request for one host, answer one status on
every path on request, and go down (the port refuses connections) and up
again on request. At the end the service is stopped, and each proxy must
answer with its own text. traefik.yml, for which no
Traefik is run, is read: what each status of the site leads to, and where
/src/ goes.

Exits 0 when every check passes, 1 when one fails, and 77 (skipped) when a
proxy program or PyYAML is missing, after running the rest.
"""

import argparse
import http.client
import http.server
import multiprocessing
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
# The source tree gets no compiled copy of the shared module.
sys.dont_write_bytecode = True
import system_driver  # noqa: E402
from system_driver import Child, Failure, reply_problems, start_on_free_ports  # noqa: E402

SKIP = 77
SITE_HOST = "shop.example"
# A host whose 500 page is too large for the reply HAProxy's Lua action
# builds from one buffer.
BIG_HOST = "big.example"
OTHER_HOST = "other.example"
# A host for which the site fails everything: its pages with 503, its /src/
# files with 404. The service has no folder for it: its standard pages.
FAILING_HOST = "failing.example"
SITE_CSS = b"body { color: black; } /* the site's own */\n"
SITE_500 = b"the site's own 500\n"
# The paths at which the site answers with an error of its own.
SITE_ERRORS = {"/boom": 500, "/bad-gateway": 502, "/unavailable": 503, "/gateway-timeout": 504}


def wait_for(what, predicate, seconds, interval=0.05):
    """Polls predicate until it returns a true value, or raises at the deadline."""
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure(f"{what}: not within {seconds} s")
        time.sleep(interval)


def children(pid):
    """The ids of the processes whose parent is pid."""
    found = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    # The field after the name, which is in parentheses.
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.add(int(entry))
    return found


# The stand-in site.

class SiteHandler(http.server.BaseHTTPRequestHandler):
    # HTTP/1.0: every connection closes after its reply, so a server that has
    # gone down keeps no connection open in a proxy's pool.
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        # Of /src/, only style.css is the site's own.
        failing = self.headers.get("Host", "").startswith(FAILING_HOST)
        every_path = self.server.site.every_path
        if every_path:
            # The whole site answers one status, to every host, the proxy's
            # health checks included.
            self.reply(every_path, "text/plain", f"the site's own {every_path}\n".encode())
        elif self.path == "/src/service.css" and not failing:
            self.reply(403, "text/plain", b"the site's own 403\n")
        elif self.path.startswith("/src/") and (failing or self.path != "/src/style.css"):
            self.reply(404, "text/plain", b"the site's own 404\n")
        elif failing:
            self.reply(503, "text/plain", b"the site's own 503\n")
        elif self.path in SITE_ERRORS:
            status = SITE_ERRORS[self.path]
            self.reply(status, "text/plain", f"the site's own {status}\n".encode())
        elif self.path == "/src/style.css":
            self.reply(200, "text/css", SITE_CSS)
        else:
            body = f"site {self.server.name} {self.path} host={self.headers.get('Host')}\n"
            self.reply(200, "text/plain", body.encode(), {"Cache-Control": "max-age=60"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        self.do_GET()

    def reply(self, status, content_type, body, extra=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Site", self.server.name)
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class SiteServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A proxy that replaces a reply closes the connection mid-way.
        pass


class Site:
    """One server of the stand-in site. Its port stays bound while it is
    down, so connections are refused and nothing else can take the port."""

    def __init__(self, name):
        self.name = name
        # A status that every request gets (None: the site's own pages).
        self.every_path = None
        self.held = self.bind(0)
        self.port = self.held.getsockname()[1]
        self.server = None
        self.thread = None
        self.up()

    @staticmethod
    def bind(port):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        return s

    def up(self):
        server = SiteServer(("127.0.0.1", self.port), SiteHandler, bind_and_activate=False)
        server.socket.close()
        server.socket = self.held
        server.server_activate()
        server.name = self.name
        server.site = self
        self.held = None
        self.server = server
        self.thread = threading.Thread(target=server.serve_forever, daemon=True)
        self.thread.start()

    def down(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()
        self.server = None
        self.held = self.bind(self.port)

    def close(self):
        if self.server:
            self.down()
        self.held.close()


# The assets folder: standard pages and two host folders, each file with a
# text of its own so that a reply shows which file it is. The service's files
# under /src/ that the site fails: a style sheet larger than HAProxy's buffer
# and a 2 MB file (for the load during restarts) for the standard pages, and
# one for SITE_HOST that the site refuses with 403.

PAGES = {
    "standard": ["index", "404", "500", "502", "maintenance"],
    SITE_HOST: ["index", "500", "500.de", "502", "502.de", "maintenance", "maintenance.de"],
    BIG_HOST: ["index"],
}


def make_assets(folder):
    for host, pages in PAGES.items():
        os.makedirs(os.path.join(folder, host, "src"), exist_ok=True)
        for page in pages:
            with open(os.path.join(folder, host, page + ".html"), "w") as f:
                f.write(f"<!doctype html><title>{host} {page}</title><p>page {host}/{page}\n")
        with open(os.path.join(folder, host, "src", "style.css"), "w") as f:
            f.write(f"body {{ color: navy; }} /* {host} */\n")
    with open(os.path.join(folder, BIG_HOST, "500.html"), "w") as f:
        f.write("<!doctype html><title>big</title>\n" + "<p>a long story</p>\n" * 2500)
    with open(os.path.join(folder, "standard", "src", "wide.css"), "w") as f:
        f.write("".join(f".rule{i} {{ margin: {i % 17}px; }}\n" for i in range(1600)))
    with open(os.path.join(folder, SITE_HOST, "src", "service.css"), "w") as f:
        f.write(f"p {{ color: teal; }} /* {SITE_HOST}, the service's only */\n")
    with open(os.path.join(folder, "standard", "src", "large.bin"), "wb") as f:
        f.write(bytes(range(256)) * (2 * 1024 * 1024 // 256))


def asset(folder, relative):
    with open(os.path.join(folder, relative), "rb") as f:
        return f.read()


# Requests and checks.

def request(port, path, host, method="GET", headers=None, body=None):
    """A request through a proxy, which gets 15 s for its reply."""
    return system_driver.request(port, path, host, method, headers, body, timeout=15)


class Checks(system_driver.Checks):
    """Each line names the proxy, and shows the reply's Cache-Control,
    Retry-After and site server, and how long it took."""

    def __init__(self, proxy):
        super().__init__()
        self.proxy = proxy

    def line(self, name, reply, verdict):
        shown = " ".join(f"{field}={reply.header(field) or '-'}"
                         for field in ("Cache-Control", "Retry-After", "X-Site"))
        return f"{self.proxy:8} {name:58} {reply.status} {shown} {reply.seconds:.2f}s {verdict}"


class Stack:
    """The service's instances, on one assets folder, and the two site
    servers one proxy runs in front of."""

    def __init__(self, args, work, instances):
        self.binary = args.binary
        self.work = work
        self.assets = os.path.join(work, "assets")
        make_assets(self.assets)
        self.services, self.service_ports, self.starts = [], [], 0
        for _ in range(instances):
            child, (port,) = start_on_free_ports("maintenance", 1, self.service_args,
                                                 self.service_log())
            self.services.append(child)
            self.service_ports.append(port)
        self.sites = [Site("shop1"), Site("shop2")]

    def service_args(self, ports):
        return [self.binary, "-l", f"127.0.0.1:{ports[0]}", "-f", self.assets]

    def service_log(self):
        self.starts += 1
        return os.path.join(self.work, f"maintenance-{self.starts}.log")

    def restart_service(self, i):
        """Stops instance i with SIGTERM, as a service manager does, and once
        it has exited starts it again on the same port."""
        old = self.services[i]
        old.process.send_signal(signal.SIGTERM)
        try:
            status = old.process.wait(timeout=35)
        except subprocess.TimeoutExpired:
            raise Failure(f"instance {i + 1} still runs 35 s after SIGTERM")
        old.stop()
        if status != 0:
            raise Failure(f"instance {i + 1} exited with {status} after SIGTERM:\n{old.output()}")
        new = Child("maintenance", self.service_args([self.service_ports[i]]), self.service_log())
        self.services[i] = new
        if not new.wait_listening([self.service_ports[i]]):
            raise Failure(f"instance {i + 1} did not start again on its port:\n{new.output()}")

    def page(self, host, name):
        return asset(self.assets, f"{host}/{name}.html")

    def src(self, host, name="style.css"):
        return asset(self.assets, f"{host}/src/{name}")

    def set_site(self, up):
        for site in self.sites:
            site.up() if up else site.down()

    def set_site_every_path(self, status):
        """Every request to the site gets status, or its own pages (None)."""
        for site in self.sites:
            site.every_path = status

    def stop_services(self):
        for service in self.services:
            service.stop()

    def close(self):
        for site in self.sites:
            site.close()
        self.stop_services()


def substitute(text, replacements):
    """Replaces every placeholder, each of which must be in the recipe's
    directives (not only in its comments): a recipe that drops one would
    otherwise be tested with the shipped address."""
    directives = "\n".join(line for line in text.splitlines() if not line.lstrip().startswith("#"))
    for old, new in replacements:
        if old not in directives:
            raise Failure(f"the recipe no longer holds {old!r}")
        text = text.replace(old, new)
    return text


def copy_recipe(source, target, replacements):
    with open(source) as f:
        text = substitute(f.read(), replacements)
    with open(target, "w") as f:
        f.write(text)
    return text


# nginx: deploy/nginx.conf inside an http block, as Debian's nginx.conf
# includes conf.d/*.conf there.

NGINX_WRAPPER = """error_log {work}/error.log;
events {{ worker_connections 128; }}
http {{
    access_log {work}/access.log;
    client_body_temp_path {work}/client_body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    include {work}/maintenance.conf;
}}
"""


class Nginx:
    name = "nginx"
    program = "/usr/sbin/nginx"
    instances = 1
    # nginx checks no server by itself, and takes a server's own 500 or 503
    # for no failure of it: a whole site's status is held this long.
    hold_seconds = 2.0
    see_seconds = 0.0

    def __init__(self, deploy, work, stack):
        self.work = work
        self.stack = stack
        self.recipe = os.path.join(deploy, "nginx.conf")
        self.conf = os.path.join(work, "maintenance.conf")
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(NGINX_WRAPPER.format(work=work))

        def args(ports):
            copy_recipe(self.recipe, self.conf, [
                ("listen 80;", f"listen 127.0.0.1:{ports[0]};"),
                ("10.0.0.11:8080", f"127.0.0.1:{stack.sites[0].port}"),
                ("10.0.0.12:8080", f"127.0.0.1:{stack.sites[1].port}"),
                ("127.0.0.1:8000", f"127.0.0.1:{stack.service_ports[0]}"),
            ])
            return [self.program, "-p", work, "-c", os.path.join(work, "nginx.conf"),
                    "-e", os.path.join(work, "error.log"),
                    "-g", f"daemon off; pid {work}/nginx.pid;"]

        self.child, (self.port,) = start_on_free_ports("nginx", 1, args,
                                                       os.path.join(work, "nginx.out"))

    def set_planned(self, on):
        # The recipe's way: the host's line in the map, then a reload.
        with open(self.conf) as f:
            text = f.read()
        off_line, on_line = f"    # {SITE_HOST} 1;", f"    {SITE_HOST} 1;"
        old, new = (off_line, on_line) if on else (on_line, off_line)
        if old not in text:
            raise Failure(f"the map of planned maintenance has no line {old.strip()!r}")
        with open(self.conf, "w") as f:
            f.write(text.replace(old, new))
        # Reloaded once the workers that read the old file have gone: until
        # then they still accept connections beside the new ones.
        old_workers = children(self.child.pid)
        os.kill(self.child.pid, signal.SIGHUP)
        wait_for("nginx reloaded", lambda: not old_workers & children(self.child.pid), 10)
        wanted = 503 if on else 200
        status = request(self.port, "/", SITE_HOST).status
        if status != wanted:
            raise Failure(f"after the reload, planned maintenance {'on' if on else 'off'} "
                          f"answers {status}")

    def checks_seen(self, status):
        return True

    def site_problems(self):
        return []

    def log(self):
        return self.child.output() + open(os.path.join(self.work, "error.log")).read()

    def stop(self):
        self.child.stop()


# HAProxy: deploy/haproxy.cfg with its map file and Lua action beside it.

def site_check_timing(text):
    """(inter in seconds, fall) of the health checks of the site's servers:
    the shop backend's default-server line, else HAProxy's defaults."""
    section = re.search(r"^backend shop\n(.*?)(?=^\S|\Z)", text, re.S | re.M)
    if not section:
        raise Failure("the recipe has no backend shop")
    line = re.search(r"^\s*default-server\s(.*)$", section.group(1), re.M)
    words = line.group(1).split() if line else []

    def value(keyword, default):
        return words[words.index(keyword) + 1] if keyword in words else default

    inter = re.fullmatch(r"(\d+)(ms|s)?", value("inter", "2s"))
    if not inter:
        raise Failure(f"inter {value('inter', '2s')!r} is not one this test reads")
    seconds = int(inter.group(1)) / (1000 if inter.group(2) in (None, "ms") else 1)
    return seconds, int(value("fall", "3"))


class HAProxy:
    name = "haproxy"
    program = "/usr/sbin/haproxy"
    instances = 2

    def __init__(self, deploy, work, stack):
        self.work = work
        self.map = os.path.join(work, "maintenance.map")
        self.admin = os.path.join(work, "admin.sock")
        shutil.copy(os.path.join(deploy, "haproxy-maintenance.map"), self.map)
        shutil.copy(os.path.join(deploy, "haproxy-maintenance.lua"),
                    os.path.join(work, "maintenance.lua"))
        cfg = os.path.join(work, "haproxy.cfg")

        def args(ports):
            text = copy_recipe(os.path.join(deploy, "haproxy.cfg"), cfg, [
                ("bind :80", f"bind 127.0.0.1:{ports[0]}"),
                ("10.0.0.11:8080", f"127.0.0.1:{stack.sites[0].port}"),
                ("10.0.0.12:8080", f"127.0.0.1:{stack.sites[1].port}"),
                ("127.0.0.1:8000", f"127.0.0.1:{stack.service_ports[0]}"),
                ("127.0.0.1:8010", f"127.0.0.1:{stack.service_ports[1]}"),
                ("127.0.0.1:8001", f"127.0.0.1:{ports[1]}"),
                ("127.0.0.1:8002", f"127.0.0.1:{ports[2]}"),
                ("/run/haproxy/admin.sock", self.admin),
                ("/etc/haproxy/", work + "/"),
            ])
            if os.geteuid() != 0:
                # Only root can change root and user.
                text = "\n".join(line for line in text.splitlines()
                                 if line.split()[:1] not in (["chroot"], ["user"], ["group"]))
                with open(cfg, "w") as f:
                    f.write(text + "\n")
            return [self.program, "-f", cfg, "-db"]

        self.child, (self.port, *_) = start_on_free_ports(
            "haproxy", 3, args, os.path.join(work, "haproxy.out"))
        with open(cfg) as f:
            inter, fall = site_check_timing(f.read())
        # A whole site's status is held until the last health check of every
        # site server has got it, then for `fall` checks more: one more than
        # would mark a server down.
        self.hold_seconds = fall * inter
        self.see_seconds = 3 * inter + 5
        # The health checks of the site's servers must have passed.
        wait_for("haproxy finding the site up",
                 lambda: request(self.port, "/", SITE_HOST).header("X-Site"), 10)

    def runtime_api(self, command):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(self.admin)
            s.sendall(command.encode() + b"\n")
            answer = b""
            while chunk := s.recv(4096):
                answer += chunk
        return answer.decode().strip()

    def server_stats(self, backend):
        """{server name: {column: value}} from the runtime API's statistics."""
        lines = self.runtime_api("show stat").splitlines()
        columns = lines[0].lstrip("# ").split(",")
        servers = {}
        for line in lines[1:]:
            row = dict(zip(columns, line.split(",")))
            if row.get("pxname") == backend and row.get("svname") not in ("FRONTEND", "BACKEND"):
                servers[row["svname"]] = row
        return servers

    def server_states(self, backend):
        """{server name: status} from the runtime API's statistics."""
        return {name: row["status"] for name, row in self.server_stats(backend).items()}

    def checks_seen(self, status):
        """Whether the last health check of every site server got status."""
        rows = self.server_stats("shop")
        return all(rows.get(server, {}).get("check_code") == str(status)
                   for server in ("shop1", "shop2"))

    def site_problems(self):
        states = self.server_states("shop")
        return [f"{server} is {states.get(server)!r}" for server in ("shop1", "shop2")
                if not (states.get(server) or "").startswith("UP")]

    def set_planned(self, on):
        # The recipe's way: the runtime API.
        if on:
            answer = self.runtime_api(f"add map {self.map} {SITE_HOST} 1")
        else:
            answer = self.runtime_api(f"del map {self.map} {SITE_HOST}")
        if answer:
            raise Failure(f"the runtime API answered {answer!r}")

    def log(self):
        return self.child.output()

    def stop(self):
        self.child.stop()


def check_proxy(kind, args):
    work = os.path.join(args.work, kind.name)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    checks = Checks(kind.name)
    stack = Stack(args, work, kind.instances)
    proxy = None
    try:
        proxy = kind(args.deploy, work, stack)
        run_checks(kind.name, proxy, stack, checks)
    except Failure as e:
        print(f"{kind.name:8} FAIL: {e}", flush=True)
        checks.failed += 1
    finally:
        if proxy:
            proxy.stop()
            if checks.failed:
                tail = "\n".join(proxy.log().splitlines()[-40:])
                print(f"--- {kind.name} output, last lines ---\n{tail}")
        stack.close()
    return checks.failed


def run_checks(name, proxy, stack, checks):
    port = proxy.port
    page = stack.page
    with_port = f"{SITE_HOST}:{port}"
    german = {"Accept-Language": "de-DE,de;q=0.9"}
    whole_page_asks = {"Range": "bytes=0-9", "If-Modified-Since": "Fri, 01 Jan 2100 00:00:00 GMT"}
    error_page = {"Cache-Control": "no-store", "Content-Type": "text/html; charset=utf-8"}

    # The site is up: its replies pass untouched.
    r = request(port, "/", SITE_HOST)
    checks.expect("site up: a page", r, 200, body_prefix=b"site shop",
                  headers={"Cache-Control": "max-age=60"}, absent=["Retry-After"])
    checks.expect("site up: /src/", request(port, "/src/style.css", SITE_HOST), 200, body=SITE_CSS)
    checks.expect("site up: a Host with a port", request(port, "/", with_port), 200,
                  body_prefix=b"site shop", headers={"Cache-Control": "max-age=60"})

    # Server errors the site sends itself.
    checks.expect("site's own 500", request(port, "/boom", SITE_HOST), 500,
                  body=page(SITE_HOST, "500"), headers=error_page, absent=["Retry-After"])
    checks.expect("site's own 500, German", request(port, "/boom", SITE_HOST, headers=german),
                  500, body=page(SITE_HOST, "500.de"), headers=error_page)
    checks.expect("site's own 500, a Host with a port", request(port, "/boom", with_port), 500,
                  body=page(SITE_HOST, "500"), headers=error_page)
    for path, status in (("/bad-gateway", 502), ("/gateway-timeout", 504)):
        checks.expect(f"site's own {status}", request(port, path, SITE_HOST), status,
                      body=page(SITE_HOST, "502"), headers=error_page, absent=["Retry-After"])
    checks.expect("site's own 503", request(port, "/unavailable", SITE_HOST), 503,
                  body=page(SITE_HOST, "maintenance"),
                  headers=dict(error_page, **{"Retry-After": "300"}))
    # The site fails its pages and its /src/ files: the service's page with
    # the service's files, whole, also those larger than a proxy's buffer.
    checks.expect("site fails all: the page", request(port, "/", FAILING_HOST), 503,
                  body=page("standard", "maintenance"),
                  headers=dict(error_page, **{"Retry-After": "300"}))
    checks.expect("site fails all: the service's 40 KB /src/ file",
                  request(port, "/src/wide.css", FAILING_HOST), 200,
                  body=stack.src("standard", "wide.css"), headers={"Cache-Control": "no-store"})
    checks.expect("site refuses a /src/ file (403): the service's, with port",
                  request(port, "/src/service.css", with_port), 200,
                  body=stack.src(SITE_HOST, "service.css"), headers={"Cache-Control": "no-store"})
    checks.expect("a /src/ file neither has: the service's 404",
                  request(port, "/src/none.css", FAILING_HOST), 404, max_seconds=1.0)
    big = request(port, "/boom", BIG_HOST)
    if name == "haproxy":
        # Larger than HAProxy's buffer: the site's own reply stays.
        checks.expect("site's own 500, a page too large for Lua", big, 500, body=SITE_500)
    else:
        checks.expect("site's own 500, a large page", big, 500, body=page(BIG_HOST, "500"),
                      headers=error_page)

    # Planned maintenance.
    proxy.set_planned(True)
    maintenance = dict(error_page, **{"Retry-After": "300"})
    checks.expect("planned", request(port, "/", SITE_HOST), 503,
                  body=page(SITE_HOST, "maintenance"), headers=maintenance)
    checks.expect("planned, German", request(port, "/any/path", SITE_HOST, headers=german), 503,
                  body=page(SITE_HOST, "maintenance.de"), headers=maintenance)
    checks.expect("planned, a Host with a port", request(port, "/", with_port), 503,
                  body=page(SITE_HOST, "maintenance"), headers=maintenance)
    checks.expect("planned: /src/ from the service", request(port, "/src/style.css", SITE_HOST),
                  200, body=stack.src(SITE_HOST), headers={"Cache-Control": "no-store"})
    checks.expect("planned: POST, Range, If-Modified-Since",
                  request(port, "/", SITE_HOST, "POST", whole_page_asks, b"a=1"), 503,
                  body=page(SITE_HOST, "maintenance"), headers=maintenance)
    checks.expect("planned: another host still reaches the site", request(port, "/", OTHER_HOST),
                  200, body_prefix=b"site shop")
    proxy.set_planned(False)
    checks.expect("planned maintenance over", request(port, "/", SITE_HOST), 200,
                  body_prefix=b"site shop")

    # A whole site in maintenance, then with a server error on every path.
    whole_site(name, proxy, stack, checks)

    # The site goes down, from answering 500 on every path; it comes back
    # with its own pages. The first request finds it out (before any health
    # check can have: HAProxy needs two failed checks two seconds apart).
    stack.set_site(False)
    stack.set_site_every_path(None)
    down = dict(error_page)
    checks.expect("site down: the first request", request(port, "/", SITE_HOST), 502,
                  body=page(SITE_HOST, "502"), headers=down, absent=["Retry-After"],
                  max_seconds=2.0)
    checks.expect("site down: the next request", request(port, "/x", SITE_HOST), 502,
                  body=page(SITE_HOST, "502"), headers=down, max_seconds=1.0)
    checks.expect("site down, German", request(port, "/", SITE_HOST, headers=german), 502,
                  body=page(SITE_HOST, "502.de"), headers=down)
    checks.expect("site down, a Host with a port", request(port, "/", with_port), 502,
                  body=page(SITE_HOST, "502"), headers=down)
    checks.expect("site down: /src/ from the service", request(port, "/src/style.css", SITE_HOST),
                  200, body=stack.src(SITE_HOST), headers={"Cache-Control": "no-store"})
    checks.expect("site down: POST, Range, If-Modified-Since",
                  request(port, "/", SITE_HOST, "POST", whole_page_asks, b"a=1"), 502,
                  body=page(SITE_HOST, "502"), headers=down)
    checks.expect("site down: another host, standard page", request(port, "/", OTHER_HOST), 502,
                  body=page("standard", "502"), headers=down)
    if name == "haproxy":
        # The requests took the servers out, not the health checks.
        log = proxy.log()
        for server in ("shop1", "shop2"):
            if f"Server shop/{server} is DOWN, reason: Health analyze" not in log:
                print(f"haproxy  FAIL: {server} was not taken out by a failed request", flush=True)
                checks.failed += 1

    # The site comes back (nginx tries a failed server again after 10 s).
    stack.set_site(True)
    r = wait_for("the site served again", lambda: (lambda r: r.header("X-Site") and r)(
        request(port, "/", SITE_HOST)), 20, interval=0.25)
    checks.expect("site up again", r, 200, body_prefix=b"site shop",
                  headers={"Cache-Control": "max-age=60"})

    if name == "haproxy":
        rolling_restart(proxy, stack, checks)
    service_down(name, proxy, stack, checks)


# The service itself down (every instance): the recipe's own line of plain
# text, with the status the page would have had.

FALLBACK = b"This site is not available at the moment. Please try again later.\n"


def service_down(name, proxy, stack, checks):
    port = proxy.port
    fallback = {"Cache-Control": "no-store", "Content-Type": "text/plain; charset=utf-8"}
    fallback_503 = dict(fallback, **{"Retry-After": "300"})
    proxy.set_planned(True)
    stack.stop_services()
    # Behind HAProxy, before its health checks have found the instances
    # gone: every try is refused.
    checks.expect("service down: planned, the fallback", request(port, "/", SITE_HOST), 503,
                  body=FALLBACK, headers=fallback_503)
    if name == "haproxy":
        wait_for("haproxy finding the service down", lambda: all(
            state.startswith("DOWN") for state in proxy.server_states("maintenance_page").values()),
            15, interval=0.25)
        checks.expect("service found down: planned, the fallback",
                      request(port, "/", SITE_HOST), 503, body=FALLBACK, headers=fallback_503,
                      max_seconds=1.0)
    proxy.set_planned(False)
    if name == "haproxy":
        # The site's own error stays as it is, at once: HAProxy's client
        # would try a refusing service for 3 s.
        checks.expect("service down: the site's own 500", request(port, "/boom", SITE_HOST), 500,
                      body=SITE_500, max_seconds=1.0)
    else:
        for path, status in (("/boom", 500), ("/bad-gateway", 502), ("/gateway-timeout", 502),
                             ("/unavailable", 503)):
            checks.expect(f"service down: the site's own {SITE_ERRORS[path]}, the fallback",
                          request(port, path, SITE_HOST), status, body=FALLBACK,
                          headers=fallback_503 if status == 503 else fallback,
                          absent=[] if status == 503 else ["Retry-After"])
    stack.set_site(False)
    checks.expect("service and site down: the fallback", request(port, "/", SITE_HOST), 502,
                  body=FALLBACK, headers=fallback, absent=["Retry-After"], max_seconds=2.0)
    checks.expect("service and site down: the fallback, next request",
                  request(port, "/x", SITE_HOST), 502, body=FALLBACK, headers=fallback,
                  absent=["Retry-After"], max_seconds=2.0)


# A whole site in maintenance: every path, / included and the health checks'
# requests, answers 503, for longer than the health checks need to mark a
# server down, then 500 in the same way. Polled twice a second, every reply
# must be the service's page with the site's status, and the site's servers
# must still be up in the proxy at the end: a site that answers is up, its
# errors are its own. (HAProxy checking / with its default expectation, 2xx
# or 3xx, takes both servers out after two checks, and the visitors get the
# 502 page.)

WHOLE_SITE_POLL = 0.5


def whole_site(name, proxy, stack, checks):
    port = proxy.port
    for status, page_name in ((503, "maintenance"), (500, "500")):
        stack.set_site_every_path(status)
        headers = {"Cache-Control": "no-store", "Content-Type": "text/html; charset=utf-8"}
        if status == 503:
            headers["Retry-After"] = "300"
        absent = [] if status == 503 else ["Retry-After"]
        start = time.monotonic()
        seen = None
        polls = 0
        failures = []
        while True:
            now = time.monotonic()
            if seen is None and proxy.checks_seen(status):
                seen = now
            if seen is not None and now - seen >= proxy.hold_seconds:
                break
            if seen is None and now - start > proxy.see_seconds:
                raise Failure(f"the health checks did not get the site's {status} "
                              f"within {proxy.see_seconds} s")
            path = ("/", "/a/page")[polls % 2]
            r = request(port, path, SITE_HOST)
            polls += 1
            problems = reply_problems(r, status, body=stack.page(SITE_HOST, page_name),
                                      headers=headers, absent=absent)
            if problems:
                failures.append(f"{now - start:.1f}s GET {path}: " + "; ".join(problems))
            time.sleep(WHOLE_SITE_POLL)
        problems = proxy.site_problems()
        if failures:
            problems.insert(0, f"{len(failures)} of {polls} polls wrong, the first at "
                               f"{failures[0].split()[0]}")
        verdict = "ok" if not problems else "FAIL: " + "; ".join(problems)
        held = (f"({time.monotonic() - seen:.1f}s after the checks got it)"
                if seen is not None and proxy.see_seconds else "")
        print(f"{name:8} {f'whole site answers {status}: {polls} polls':58} "
              f"{time.monotonic() - start:.1f}s {held} {verdict}", flush=True)
        for failure in failures[:6]:
            print(f"{'':8}   {failure}", flush=True)
        if problems:
            checks.failed += 1
        checks.expect(f"whole site answers {status}: /src/ from the service",
                      request(port, "/src/style.css", SITE_HOST), 200,
                      body=stack.src(SITE_HOST), headers={"Cache-Control": "no-store"})


# A rolling restart: under load on keep-alive connections, each instance of
# the service is stopped with SIGTERM and started again in turn, the next one
# only while HAProxy's health checks still find every instance up. The load is
# what HAProxy sends to the service through its backends (not the Lua
# action's pages): the maintenance page during planned maintenance, a small
# /src/ file, and a 2 MB one that the site fails. The clients are processes of
# their own, so that they load HAProxy at once and leave this one free to
# restart. No request may be lost.

ROLLING_CLIENTS = 6
ROLLING_SECONDS = 10


def rolling_client(port, wanted, first, start, stop, results):
    """One client's requests on keep-alive connections until stop is set;
    puts (requests, connections, failures) on results."""
    requests = connections = 0
    failures = []
    connection = None
    i = first
    while not stop.is_set():
        path, host, status, body = wanted[i % len(wanted)]
        i += 1
        if connection is None:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
            connections += 1
        problem = None
        try:
            connection.request("GET", path, headers={"Host": host})
            response = connection.getresponse()
            data = response.read()
            if response.status != status or data != body:
                problem = f"{response.status}, {len(data)} bytes"
            if response.will_close:
                connection.close()
                connection = None
        except (OSError, http.client.HTTPException) as e:
            problem = repr(e)
            connection.close()
            connection = None
        requests += 1
        if problem:
            failures.append((time.monotonic() - start, f"GET {path} (Host {host}): {problem}, "
                                                       f"expected {status}, {len(body)} bytes"))
    if connection:
        connection.close()
    results.put((requests, connections, failures))


def rolling_restart(proxy, stack, checks):
    wanted = [
        ("/", SITE_HOST, 503, stack.page(SITE_HOST, "maintenance")),
        ("/src/style.css", SITE_HOST, 200, stack.src(SITE_HOST)),
        ("/src/large.bin", FAILING_HOST, 200, stack.src("standard", "large.bin")),
    ]

    def all_up():
        # "UP 1/3" is still up: a health check failed while the port was closed.
        return all(state.startswith("UP") for backend in ("maintenance_page", "maintenance_src")
                   for state in proxy.server_states(backend).values())

    context = multiprocessing.get_context("spawn")
    stop, results = context.Event(), context.Queue()
    proxy.set_planned(True)
    start = time.monotonic()
    clients = [context.Process(target=rolling_client,
                               args=(proxy.port, wanted, n, start, stop, results))
               for n in range(ROLLING_CLIENTS)]
    for client in clients:
        client.start()
    restarts = 0
    outcome = []
    try:
        time.sleep(1)
        while time.monotonic() - start < ROLLING_SECONDS or restarts < 2 * len(stack.services):
            for i in range(len(stack.services)):
                stack.restart_service(i)
                restarts += 1
                wait_for("haproxy finding every instance up", all_up, 15)
                time.sleep(0.2)
    finally:
        stop.set()
        for client in clients:
            try:
                outcome.append(results.get(timeout=30))
            except queue.Empty:
                pass
        for client in clients:
            client.join(timeout=5)
            if client.is_alive():
                client.kill()
                client.join()
        proxy.set_planned(False)
    seconds = time.monotonic() - start
    requests = sum(o[0] for o in outcome)
    connections = sum(o[1] for o in outcome)
    failures = sorted(f for o in outcome for f in o[2])
    problems = []
    if len(outcome) != len(clients):
        problems.append(f"{len(clients) - len(outcome)} clients did not report")
    if failures:
        problems.append(f"{len(failures)} lost")
    verdict = "ok" if not problems else "FAIL: " + "; ".join(problems)
    print(f"{'haproxy':8} {'rolling restart of the two instances':58} {requests} requests "
          f"on {connections} connections, {restarts} restarts, {seconds:.1f}s {verdict}",
          flush=True)
    for when, failure in failures[:10]:
        print(f"{'':8}   {when:.2f}s {failure}", flush=True)
    if problems:
        checks.failed += 1


# Traefik: not in Debian, so deploy/traefik.yml is read, not run. Its routers
# are resolved as Traefik picks them (the matching rule with the highest
# priority, by default the rule's length), for what a visitor of the site
# gets: which page each status of the site leads to and with which headers,
# where /src/ goes, and, with the planned-maintenance routers uncommented as
# the recipe says, that they come first.

TRAEFIK_SITE = "shop.example"
TRAEFIK_INTERNAL = "maintenance-pages"
TRAEFIK_PAGES = {500: "/500", 502: "/502", 503: "/maintenance", 504: "/502"}
TRAEFIK_MATCHER = re.compile(r"(Host|Path|PathPrefix)\(`([^`]*)`\)")


def traefik_router(routers, entry_point, host, path):
    """The name of the router that takes the request, or None."""
    best = None
    for name, router in routers.items():
        if entry_point not in router.get("entryPoints", []):
            continue
        rule = router["rule"]
        matchers = [TRAEFIK_MATCHER.fullmatch(part.strip()) for part in rule.split("&&")]
        if not all(matchers):
            raise Failure(f"router {name}: rule {rule!r} is not one this check understands")
        if all({"Host": host == value, "Path": path == value,
                "PathPrefix": path.startswith(value)}[kind]
               for kind, value in (m.groups() for m in matchers)):
            priority = router.get("priority", len(rule))
            if best is None or priority > best[0]:
                best = (priority, name)
    return best and best[1]


def traefik_statuses(items):
    """The statuses an errors middleware takes: ["500", "502-504"] -> {500, 502, 503, 504}."""
    statuses = set()
    for item in items:
        low, _, high = str(item).partition("-")
        statuses.update(range(int(low), int(high or low) + 1))
    return statuses


def check_traefik(deploy):
    """Returns the number of failed checks, or None when PyYAML is missing."""
    try:
        import yaml
    except ImportError:
        return None
    with open(os.path.join(deploy, "traefik.yml")) as f:
        text = f.read()
    failed = 0

    def expect(name, problems):
        nonlocal failed
        verdict = "ok" if not problems else "FAIL: " + "; ".join(problems)
        print(f"{'traefik':8} {name:58} {verdict}", flush=True)
        failed += bool(problems)

    # The internal entry point's address, from the static part in the comments.
    internal = re.search(rf'#\s+{TRAEFIK_INTERNAL}:\s*\n#\s+address:\s*"([^"]+)"', text)

    def check(text, planned):
        http = yaml.safe_load(text)["http"]
        routers, middlewares, services = http["routers"], http["middlewares"], http["services"]
        problems = []
        for name, router in routers.items():
            if router.get("service") not in services:
                problems.append(f"router {name}: no service {router.get('service')!r}")
            problems += [f"router {name}: no middleware {m!r}"
                         for m in router.get("middlewares", []) if m not in middlewares]
        for name, middleware in middlewares.items():
            if "errors" in middleware and middleware["errors"].get("service") not in services:
                problems.append(f"middleware {name}: no service {middleware['errors'].get('service')!r}")
        for name, service in services.items():
            problems += [f"service {name}: no {key} {service['failover'].get(key)!r}"
                         for key in ("service", "fallback")
                         if "failover" in service and service["failover"].get(key) not in services]
        expect("planned: every name referred to is defined" if planned
               else "every name referred to is defined", problems)
        if problems:
            return

        def page_problems(router, status, page):
            """What the errors middlewares of router make of status: page, or
            none when page is None."""
            taken = [middlewares[m]["errors"] for m in routers[router].get("middlewares", [])
                     if "errors" in middlewares[m]
                     and status in traefik_statuses(middlewares[m]["errors"].get("status", []))]
            queries = [e.get("query") for e in taken]
            if page is None:
                return [f"replaced by {q}" for q in queries]
            if queries != [page]:
                return [f"pages {queries}, expected [{page!r}]"]
            # The page is asked for at the internal entry point, whose router
            # adds the headers that the service does not send.
            urls = [s.get("url") for s in
                    services[taken[0]["service"]].get("loadBalancer", {}).get("servers", [])]
            if not internal or urls != [f"http://{internal.group(1)}"]:
                return [f"{taken[0]['service']} is {urls}, not the {TRAEFIK_INTERNAL} entry point"]
            page_router = traefik_router(routers, TRAEFIK_INTERNAL, None, page)
            if page_router is None:
                return [f"no router for {page} on the {TRAEFIK_INTERNAL} entry point"]
            merged = {"customRequestHeaders": {}, "customResponseHeaders": {}}
            for m in routers[page_router].get("middlewares", []):
                for kind in merged:
                    merged[kind].update(middlewares[m].get("headers", {}).get(kind, {}))
            response, sent = merged["customResponseHeaders"], merged["customRequestHeaders"]
            problems = []
            if routers[page_router]["service"] != "maintenance":
                problems.append(f"{page} comes from {routers[page_router]['service']}")
            if response.get("Cache-Control") != "no-store":
                problems.append(f"Cache-Control {response.get('Cache-Control')!r}")
            retry_after = "300" if page == "/maintenance" else None
            if response.get("Retry-After") != retry_after:
                problems.append(f"Retry-After {response.get('Retry-After')!r}, expected {retry_after!r}")
            if any(sent.get(field) != "" for field in ("Range", "If-Range", "If-None-Match",
                                                         "If-Modified-Since")):
                problems.append("a range or condition is passed on")
            return problems

        site = traefik_router(routers, "web", TRAEFIK_SITE, "/")
        src = traefik_router(routers, "web", TRAEFIK_SITE, "/src/style.css")
        if planned:
            # The planned router's service has no server: Traefik answers 503.
            problems = page_problems(site, 503, "/maintenance")
            if services[routers[site]["service"]].get("loadBalancer", {}).get("servers") != []:
                problems.append(f"router {site} reaches a server")
            expect("planned: the maintenance page, before the site", problems)
            expect("planned: /src/ from the service", [] if routers[src]["service"] == "maintenance"
                   else [f"/src/ goes to {routers[src]['service']}"])
            return
        for status in sorted(TRAEFIK_PAGES) + [200, 404]:
            page = TRAEFIK_PAGES.get(status)
            expect(f"site's own {status}: " + (f"the page {page}" if page else "passes untouched"),
                   page_problems(site, status, page))
        failover = services[routers[src]["service"]].get("failover", {})
        expect("/src/ from the site, while it is unhealthy the service's",
               [] if (failover.get("service"), failover.get("fallback")) ==
               (routers[site]["service"], "maintenance")
               else [f"/src/ goes to {routers[src]['service']}"])

    try:
        check(text, planned=False)
        # Planned maintenance as the recipe says: the "#" before the
        # shop-planned routers removed.
        lines = text.splitlines()
        first = lines.index("    # shop-planned:")
        last = first
        while lines[last + 1].startswith("    #   ") or lines[last + 1].startswith("    # shop-"):
            last += 1
        lines[first:last + 1] = ["    " + line[len("    # "):] for line in lines[first:last + 1]]
        check("\n".join(lines), planned=True)
    except (Failure, KeyError, ValueError, TypeError, AttributeError, yaml.YAMLError) as e:
        expect("the recipe as read", [f"{type(e).__name__}: {e}"])
    return failed


def version(program):
    result = subprocess.run([program, "-v"], capture_output=True, text=True)
    return (result.stdout + result.stderr).splitlines()[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--deploy", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    args.deploy = os.path.abspath(args.deploy)
    args.work = os.path.abspath(args.work)
    os.makedirs(args.work, exist_ok=True)

    failed, skipped = 0, []
    traefik = check_traefik(args.deploy)
    if traefik is None:
        skipped.append("python3-yaml (to read traefik.yml)")
    else:
        failed += traefik
    for kind in (Nginx, HAProxy):
        if not os.access(kind.program, os.X_OK):
            skipped.append(kind.name)
            continue
        print(f"{kind.name:8} {version(kind.program)}", flush=True)
        failed += check_proxy(kind, args)
    if failed:
        print(f"FAIL: {failed} check(s) failed")
        return 1
    if skipped:
        print(f"SKIPPED: {', '.join(skipped)} not installed and could not be installed")
        return SKIP
    print("proxies: every check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
