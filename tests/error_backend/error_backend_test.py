"""Runs the service as the error backend of Debian's nginx, configured the
way an ingress controller configures custom HTTP errors, in front of a
stand-in application that fails every request with the status it is told,
and checks what a visitor gets, for each status the controller hands over:

  - the status itself, with the host's page for it in the visitor's
    language (the port the client typed in Host taken off);
  - the page's /src/ style sheet and icon with 200 and their types, though
    the application failed them too;
  - for an application/json client, the JSON reply;
  - for a POST with a body, the page with the status (no upload);
  - on 503, Retry-After;

and that the application's own 200s pass untouched.

  error_backend_test.py --binary <maintenance> --work <folder> [--serve]
                        [--error-backend VALUE]

--error-backend sets MAINTENANCE_ERROR_BACKEND for the service ("on"; "off"
shows what the checks catch when the service is not in the mode). --serve
starts everything with the application failing with 503, prints one JSON
line {"port": ..., "host": ...} and runs until its standard input closes
(or SIGTERM): the browser test drives it so.

Every process started here is a child stopped by its id when the run ends,
however it ends; the whole run has a deadline. Exits 0 when every check
passes, 1 when one fails.
"""

import argparse
import http
import http.server
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import threading
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
# The source tree gets no compiled copy of the shared module.
sys.dont_write_bytecode = True
import system_driver  # noqa: E402
from system_driver import Child, Failure, Stop, request, start_on_free_ports  # noqa: E402

NGINX = "/usr/sbin/nginx"
SITE_HOST = "shop.example"
# A host without a folder of its own: the standard pages and files.
OTHER_HOST = "other.example"
GERMAN = {"Accept-Language": "de-DE,de;q=0.9,en;q=0.5"}
# The statuses the controller hands to its error backend here, and the page
# the service answers each with.
CODES = {404: "404", 500: "500", 502: "502", 503: "maintenance", 504: "502"}
RETRY_AFTER = "300"
# The whole run, and the serve mode, stop by themselves.
RUN_SECONDS = 120
SERVE_SECONDS = 240

# The browser test expects these colours from the host's style sheet.
HOST_CSS = ("body { background-color: rgb(255, 248, 220); }\n"
            "h1 { color: rgb(128, 0, 64); }\n"
            "img { width: 16px; height: 16px; }\n")
STANDARD_CSS = "body { background-color: rgb(240, 240, 240); }\n"
APP_CSS = b"body { color: black; } /* the application's own */\n"

# nginx as the controller writes a server with custom HTTP errors, with only
# what it needs here: the files in the work folder, the controller's
# variables ($namespace, $service_name, ...) as literals, $request_id for
# its $req_id, and $http_host for its $best_http_host (the Host as the
# client sent it).
NGINX_CONF = """\
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log {work}/access.log;
    client_body_temp_path {work}/client_body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    proxy_http_version 1.1;

    server {{
        listen 127.0.0.1:{port};

        location / {{
            proxy_set_header Host $http_host;
            proxy_pass http://127.0.0.1:{application};
            # The application's errors are not sent: each goes to its named
            # location, and with "=" the error backend's status is the one
            # the visitor gets.
            proxy_intercept_errors on;
{error_pages}
        }}

        # One named location per status. It keeps the method (and sends the
        # body again), sets the path to / (nginx appends the query), and
        # tells the error backend what happened. Its proxy_set_header lines
        # replace the inherited ones; the client's other headers, such as
        # Accept-Language, pass as they came.
{named_locations}
    }}
}}
"""

ERROR_PAGE = "            error_page {code} = @custom_{code};"

NAMED_LOCATION = """\
        location @custom_{code} {{
            proxy_intercept_errors off;
            proxy_set_header X-Code           {code};
            proxy_set_header X-Format         $http_accept;
            proxy_set_header X-Original-URI   $request_uri;
            proxy_set_header X-Namespace      shop;
            proxy_set_header X-Ingress-Name   shop;
            proxy_set_header X-Service-Name   shop;
            proxy_set_header X-Service-Port   80;
            proxy_set_header X-Request-ID     $request_id;
            proxy_set_header X-Forwarded-For  $remote_addr;
            proxy_set_header Host             $http_host;
            rewrite (.*) / break;
            proxy_pass http://127.0.0.1:{service};
        }}
"""


def on_deadline(signum, frame):
    raise Failure("the run did not finish in time")


# The stand-in application: every path answers its current status, as a
# failed application does (its style sheet and icon too); with 200 it
# answers its own page and style sheet.

class ApplicationHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        status = self.server.status
        if status != 200:
            self.reply(status, "text/plain", f"the application's own {status}\n".encode())
        elif self.path.startswith("/src/style.css"):
            self.reply(200, "text/css", APP_CSS)
        else:
            self.reply(200, "text/plain", f"the application's page {self.path}\n".encode(),
                       {"Cache-Control": "max-age=60"})

    def do_HEAD(self):
        self.do_GET()

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.do_GET()

    def reply(self, status, content_type, body, extra=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Application", "yes")
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def log_message(self, *args):
        pass


class Application(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), ApplicationHandler)
        self.status = 200
        self.port = self.server_address[1]
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def handle_error(self, request, client_address):
        pass

    def close(self):
        self.shutdown()
        self.server_close()
        self.thread.join()


# The assets: the standard pages, and a folder for SITE_HOST with every
# error page in English and German that links the folder's style sheet and
# icon. Each page says which file it is.

def png(width, height, rgb):
    """A PNG image of one colour."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data)))
    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def page_html(folder, name, lang):
    return (f'<!doctype html>\n<html lang="{lang}">\n<head>\n<meta charset="utf-8">\n'
            f'<title>{folder} {name}</title>\n<link rel="stylesheet" href="/src/style.css">\n'
            f'</head>\n<body>\n<h1>{folder} {name} ({lang})</h1>\n'
            f'<p><img src="/src/icon.png" alt="icon"></p>\n</body>\n</html>\n')


class Assets:
    def __init__(self, folder):
        self.folder = folder
        shutil.rmtree(folder, ignore_errors=True)
        pages = {"standard": ["index", "404", "500", "502", "maintenance"],
                 SITE_HOST: ["index", "404", "500", "502", "maintenance"]}
        for host, names in pages.items():
            os.makedirs(os.path.join(folder, host, "src"))
            for name in names:
                self.write(f"{host}/{name}.html", page_html(host, name, "en"))
                if host == SITE_HOST:
                    self.write(f"{host}/{name}.de.html", page_html(host, name, "de"))
        self.write(f"{SITE_HOST}/src/style.css", HOST_CSS)
        self.write(f"{SITE_HOST}/src/icon.png", png(2, 2, (200, 30, 60)))
        self.write("standard/src/style.css", STANDARD_CSS)

    def write(self, relative, content):
        data = content.encode() if isinstance(content, str) else content
        with open(os.path.join(self.folder, relative), "wb") as f:
            f.write(data)

    def read(self, relative):
        with open(os.path.join(self.folder, relative), "rb") as f:
            return f.read()


class Stack:
    """The application, the service in the mode on the assets, and nginx."""

    def __init__(self, work):
        self.work = work
        self.application = None
        self.service = None
        self.nginx = None

    def start(self, args):
        """Starts each part; close() stops those that started, also when
        this fails part way."""
        self.assets = Assets(os.path.join(args.work, "assets"))
        self.application = Application()
        env = {k: v for k, v in os.environ.items() if not k.startswith("MAINTENANCE_")}
        env["MAINTENANCE_ERROR_BACKEND"] = args.error_backend
        # Its access log shows what reached it, when a check fails.
        env.update(MAINTENANCE_ACCESS_LOG="on", NO_COLOR="1")
        self.service, (self.service_port,) = start_on_free_ports(
            "maintenance", 1,
            lambda ports: [args.binary, "-l", f"127.0.0.1:{ports[0]}", "-f", self.assets.folder],
            os.path.join(args.work, "maintenance.log"), env)
        nginx_work = os.path.join(args.work, "nginx")
        os.makedirs(nginx_work, exist_ok=True)
        conf = os.path.join(nginx_work, "nginx.conf")

        def nginx_args(ports):
            with open(conf, "w") as f:
                f.write(NGINX_CONF.format(
                    work=nginx_work, port=ports[0], application=self.application.port,
                    error_pages="\n".join(ERROR_PAGE.format(code=c) for c in CODES),
                    named_locations="\n".join(NAMED_LOCATION.format(code=c, service=self.service_port)
                                              for c in CODES)))
            return [NGINX, "-p", nginx_work, "-c", conf, "-e", os.path.join(nginx_work, "error.log")]

        self.nginx, (self.port,) = start_on_free_ports("nginx", 1, nginx_args,
                                                       os.path.join(nginx_work, "nginx.out"))

    def logs(self):
        text = ""
        for name in ("maintenance.log", "nginx/nginx.out", "nginx/error.log"):
            try:
                with open(os.path.join(self.work, name), errors="replace") as f:
                    lines = f.read().splitlines()[-20:]
            except FileNotFoundError:
                continue
            text += f"--- {name}, last lines ---\n" + "\n".join(lines) + "\n"
        return text

    def close(self):
        Child.stop_all()
        if self.application:
            self.application.close()


# Checks.

class Checks(system_driver.Checks):
    # A body in a failed check's line: its first 100 bytes.
    excerpt = 100


def run_checks(stack, checks):
    port, assets = stack.port, stack.assets
    # As a browser sends it for this port: the service takes the port off.
    host = f"{SITE_HOST}:{port}"
    css = assets.read(f"{SITE_HOST}/src/style.css")
    icon = assets.read(f"{SITE_HOST}/src/icon.png")

    for code, name in CODES.items():
        stack.application.status = code
        error = {"Cache-Control": "no-store"}
        if code == 503:
            error["Retry-After"] = RETRY_AFTER
        no_retry = [] if code == 503 else ["Retry-After"]
        page = assets.read(f"{SITE_HOST}/{name}.html")
        checks.expect(f"{code}: the host's page", request(port, "/", host), code, body=page,
                      media_type="text/html", headers=error, absent=no_retry)
        checks.expect(f"{code}: in German, on any path",
                      request(port, "/shop/cart?step=2", host, headers=GERMAN), code,
                      body=assets.read(f"{SITE_HOST}/{name}.de.html"), media_type="text/html",
                      headers=error, absent=no_retry)
        checks.expect(f"{code}: its style sheet", request(port, "/src/style.css", host), 200,
                      body=css, media_type="text/css")
        checks.expect(f"{code}: its icon", request(port, "/src/icon.png", host), 200,
                      body=icon, media_type="image/png")
        message = http.HTTPStatus(code).phrase
        checks.expect(f"{code}: JSON for an application/json client",
                      request(port, "/api/orders", host, headers={"Accept": "application/json"}),
                      code, body=json.dumps({"code": code, "message": message},
                                            separators=(",", ":")).encode(),
                      media_type="application/json", headers=error, absent=no_retry)
        checks.expect(f"{code}: a POST with a body gets the page",
                      request(port, "/", host, "POST",
                              {"Content-Type": "application/x-www-form-urlencoded"},
                              b"item=42&count=1"),
                      code, body=page, media_type="text/html", headers=error)

    # More of 503, the maintenance of a whole site.
    stack.application.status = 503
    checks.expect("503: the exact JSON body",
                  request(port, "/", host, headers={"Accept": "application/json"}), 503,
                  body=b'{"code":503,"message":"Service Unavailable"}')
    checks.expect("503: JSON weaker than HTML gets the page",
                  request(port, "/", host, headers={"Accept": "application/json;q=0.5, text/html"}),
                  503, body=assets.read(f"{SITE_HOST}/maintenance.html"), media_type="text/html")
    checks.expect("503: HEAD, no body", request(port, "/", host, "HEAD"), 503, body=b"",
                  headers={"Retry-After": RETRY_AFTER})
    checks.expect("503: a style sheet asked with a query",
                  request(port, "/src/style.css?v=7", host), 200, body=css, media_type="text/css")
    checks.expect("503: a host without a folder, the standard page",
                  request(port, "/", OTHER_HOST), 503,
                  body=assets.read("standard/maintenance.html"), media_type="text/html")
    checks.expect("503: a host without a folder, the standard sheet",
                  request(port, "/src/style.css", OTHER_HOST), 200,
                  body=assets.read("standard/src/style.css"), media_type="text/css")

    # The application's own 200s pass untouched.
    stack.application.status = 200
    checks.expect("200: the application's page", request(port, "/shop?x=1", host), 200,
                  body=b"the application's page /shop?x=1\n", media_type="text/plain",
                  headers={"Cache-Control": "max-age=60", "X-Application": "yes"},
                  absent=["Retry-After"])
    checks.expect("200: the application's style sheet", request(port, "/src/style.css", host),
                  200, body=APP_CSS, headers={"X-Application": "yes"})


def serve(stack):
    """Runs until standard input closes: the browser test's stack."""
    stack.application.status = 503
    try:
        print(json.dumps({"port": stack.port, "host": SITE_HOST}), flush=True)
    except BrokenPipeError:
        # The reader has gone already: nothing is to be served.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    sys.stdin.read()
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--serve", action="store_true")
    parser.add_argument("--error-backend", default="on")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    args.work = os.path.abspath(args.work)
    os.makedirs(args.work, exist_ok=True)
    signal.signal(signal.SIGTERM, Stop.on_signal)
    signal.signal(signal.SIGALRM, on_deadline)
    signal.alarm(SERVE_SECONDS if args.serve else RUN_SECONDS)

    checks = Checks()
    stack = Stack(args.work)
    try:
        stack.start(args)
        if args.serve:
            return serve(stack)
        print(subprocess.run([NGINX, "-v"], capture_output=True, text=True).stderr.strip(),
              flush=True)
        run_checks(stack, checks)
    except Failure as e:
        print(f"FAIL: {e}", flush=True)
        checks.failed += 1
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if checks.failed:
            print(stack.logs(), end="", flush=True)
        stack.close()
    if not args.serve or checks.failed:
        print(f"{checks.passed} passed, {checks.failed} failed", flush=True)
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
