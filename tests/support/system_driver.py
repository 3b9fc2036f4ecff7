"""What the Python drivers of the system tests share: loopback ports, the
programs they start as children, and the requests they make and check.

Ports are taken the way the end-to-end harness takes them (bind to port 0
and release); the program started on them must then be found owning every
listening socket of each port, or it is not the one answering.

Standard library only. A driver imports it with this folder on sys.path.
"""

import http.client
import os
import signal
import socket
import subprocess
import time


class Failure(Exception):
    pass


class Stop:
    """For a driver whose SIGTERM ends the run (it installs on_signal), so
    that its finally blocks stop every child: while a child is being
    started, the signal waits until it is on Child.STARTED. Without the
    handler, hold() and release() change nothing."""

    held = False
    pending = False

    @classmethod
    def on_signal(cls, signum, frame):
        if cls.held:
            cls.pending = True
        else:
            raise SystemExit(1)

    @classmethod
    def hold(cls):
        cls.held = True

    @classmethod
    def release(cls):
        cls.held = False
        if cls.pending:
            raise SystemExit(1)


# Processes and ports.

def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening_inodes(port):
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, state, inode = fields[1], fields[3], fields[9]
                    if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                        inodes.add(inode)
        except FileNotFoundError:
            pass
    return inodes


def socket_inodes(pid):
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[len("socket:["):-1])
    except OSError:
        pass
    return inodes


def owns_ports(pid, ports):
    """Whether pid alone listens on each of ports."""
    mine = socket_inodes(pid)
    for port in ports:
        listening = listening_inodes(port)
        if not listening or not listening <= mine:
            return False
    return True


class Child:
    """A program run in a process group of its own, its output to a file.
    Each is in STARTED from the moment it runs until it is stopped, so that
    a run stopped at any point can stop it (stop_all)."""

    STARTED = []

    def __init__(self, name, args, log_path, env=None):
        self.name = name
        self.log_path = log_path
        self.log = open(log_path, "wb")
        # A SIGTERM meanwhile waits until the child is on the list (a
        # blocked signal would stay blocked in the child).
        Stop.hold()
        try:
            self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log,
                                            stderr=subprocess.STDOUT, env=env,
                                            start_new_session=True)
            Child.STARTED.append(self)
        finally:
            Stop.release()

    @classmethod
    def stop_all(cls):
        while cls.STARTED:
            cls.STARTED.pop().stop()

    @property
    def pid(self):
        return self.process.pid

    def alive(self):
        return self.process.poll() is None

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_listening(self, ports, seconds=10):
        """True once this process alone listens on every port; False when it
        ends first or another process took a port."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self.alive():
            if owns_ports(self.pid, ports):
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        """SIGTERM, and SIGKILL to its group after 5 s. Stopping it again
        does nothing."""
        if self.log.closed:
            return
        if self.alive():
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                # The group holds this child and the workers it started.
                os.killpg(self.pid, signal.SIGKILL)
                self.process.wait()
        self.log.close()
        if self in Child.STARTED:
            Child.STARTED.remove(self)


def start_on_free_ports(name, count, make_args, log_path, env=None):
    """Starts make_args(ports) on `count` fresh ports, trying again when a
    port turned out to be taken; returns (child, ports)."""
    for _ in range(3):
        ports = [free_port() for _ in range(count)]
        child = Child(name, make_args(ports), log_path, env)
        if child.wait_listening(ports):
            return child, ports
        child.stop()
    raise Failure(f"{name} did not start listening; its output:\n{child.output()}")


# Requests and checks.

class Reply:
    def __init__(self, status, headers, body, seconds):
        self.status = status
        self.headers = headers
        self.body = body
        self.seconds = seconds

    def header(self, name):
        return self.headers.get(name.lower())


def request(port, path, host, method="GET", headers=None, body=None, timeout=10):
    """One request on a connection of its own to 127.0.0.1:port; a reply
    not had is a Failure."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    fields = {"Host": host}
    fields.update(headers or {})
    start = time.monotonic()
    try:
        connection.request(method, path, body=body, headers=fields)
        response = connection.getresponse()
        data = response.read()
    except (OSError, http.client.HTTPException) as e:
        raise Failure(f"{method} {path} (Host {host}): {e!r}")
    finally:
        connection.close()
    seconds = time.monotonic() - start
    return Reply(response.status, {k.lower(): v for k, v in response.getheaders()}, data, seconds)


def reply_problems(reply, status, body=None, body_prefix=None, media_type=None, headers=None,
                   absent=(), max_seconds=None, excerpt=120):
    """What in reply differs from the expected, as a list of texts.
    media_type: the Content-Type without its parameters; excerpt: how much
    of a body a text shows."""
    problems = []
    if reply.status != status:
        problems.append(f"status {reply.status}, expected {status}")
    if body is not None and reply.body != body:
        problems.append(f"body {reply.body[:excerpt]!r}, expected {body[:excerpt]!r}")
    if body_prefix is not None and not reply.body.startswith(body_prefix):
        problems.append(f"body {reply.body[:excerpt]!r}, expected it to start {body_prefix!r}")
    if media_type is not None:
        seen = (reply.header("Content-Type") or "").split(";")[0].strip()
        if seen != media_type:
            problems.append(f"Content-Type {reply.header('Content-Type')!r}, "
                            f"expected {media_type}")
    for field, value in (headers or {}).items():
        if reply.header(field) != value:
            problems.append(f"{field}: {reply.header(field)!r}, expected {value!r}")
    for field in absent:
        if reply.header(field) is not None:
            problems.append(f"{field}: {reply.header(field)!r}, expected none")
    if max_seconds is not None and reply.seconds > max_seconds:
        problems.append(f"took {reply.seconds:.2f} s, more than {max_seconds} s")
    return problems


class Checks:
    """Counts the checks that pass and fail, and prints one line for each:
    line() says what that line shows."""

    excerpt = 120

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def expect(self, name, reply, status, body=None, body_prefix=None, media_type=None,
               headers=None, absent=(), max_seconds=None):
        problems = reply_problems(reply, status, body=body, body_prefix=body_prefix,
                                  media_type=media_type, headers=headers, absent=absent,
                                  max_seconds=max_seconds, excerpt=self.excerpt)
        verdict = "ok" if not problems else "FAIL: " + "; ".join(problems)
        print(self.line(name, reply, verdict), flush=True)
        if problems:
            self.failed += 1
        else:
            self.passed += 1

    def line(self, name, reply, verdict):
        return f"{name:52} {reply.status} {verdict}"
