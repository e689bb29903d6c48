"""Machinery shared by the benchmark scenarios: processes (the service, nginx,
other references), load generation (wrk, our own upload client), statistics
and reporting. Python standard library only."""

from __future__ import annotations

import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

BENCH_DIR = Path(__file__).resolve().parent
REPO_DIR = BENCH_DIR.parent

SERVICE_PORT = 29344  # fixed in the service
NGINX_PORT = 29380
NGINX_UPSTREAM_PORT = 29381
TUS_PORT = 29382
ADMIN_PASSWORD = "bench-admin-password"
MiB = 1024 * 1024
GiB = 1024 * MiB


class Skip(Exception):
    """A scenario cannot run here (endpoint missing, tool missing): reported, not fatal."""


class BenchError(Exception):
    pass


# ---------------------------------------------------------------- utilities


def log(msg: str) -> None:
    print(msg, flush=True)


def require_tools(*names: str) -> None:
    missing = [n for n in names if not shutil.which(n) and not Path(f"/usr/sbin/{n}").exists()]
    if missing:
        raise BenchError(
            "missing tool(s): " + ", ".join(missing) + " (on Debian: apt-get install " + " ".join(missing) + ")"
        )


def tool(name: str) -> str:
    found = shutil.which(name)
    if found:
        return found
    if Path(f"/usr/sbin/{name}").exists():
        return f"/usr/sbin/{name}"
    raise BenchError(f"missing tool: {name}")


FD_LIMIT = 65536


def raise_fd_limit(want: int = FD_LIMIT) -> int:
    """Raises the descriptor limit of this process and of everything it starts
    (the service, wrk, nginx). As root the hard limit can be raised too, which
    the 10,000 held connections need on both ends. Returns the limit in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
            return want
        except (ValueError, OSError):
            pass  # not root: the hard limit stays
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def private_network() -> bool:
    """Moves this process, and everything it starts from now on, into a network
    namespace of its own with only loopback up: the fixed ports (the service's
    29344, nginx's, tus's) then never meet the end-to-end tests or another
    service on the same machine. Root only, and before any thread starts;
    False when it cannot be done (the run then shares the machine's network)."""
    import ctypes
    import fcntl
    import struct

    if os.geteuid() != 0:
        return False
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    clone_newnet = 0x40000000
    if libc.unshare(clone_newnet) != 0:
        return False
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, siocgifflags, struct.pack("16sH22x", b"lo", 0)))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sH22x", b"lo", flags | iff_up))
    finally:
        s.close()
    return True


def port_open(port: int) -> bool:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def wait_port(port: int, proc: Optional[subprocess.Popen], what: str, timeout: float = 30.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if port_open(port):
            return
        if proc is not None and proc.poll() is not None:
            raise BenchError(f"{what} exited with status {proc.returncode} before listening on {port}")
        time.sleep(0.05)
    raise BenchError(f"{what} did not listen on port {port} within {timeout:.0f}s")


def ensure_port_free(port: int, what: str) -> None:
    if port_open(port):
        raise BenchError(f"port {port} is already in use; {what} cannot start (another instance running?)")


def stop_process(proc: subprocess.Popen, sig: int = signal.SIGTERM, timeout: float = 10.0) -> None:
    if proc.poll() is not None:
        return
    try:
        proc.send_signal(sig)
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def _die_with_parent() -> None:
    """Runs in the child before exec: a harness killed outright takes its servers with it."""
    import ctypes

    PR_SET_PDEATHSIG = 1
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def spawn(cmd: list, **kw) -> subprocess.Popen:
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, preexec_fn=_die_with_parent, **kw)


def read_status_kib(pid: int, key: str) -> Optional[int]:
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def make_random_file(path: Path, size: int) -> Path:
    """Incompressible bytes, written in 8 MiB blocks."""
    block = 8 * MiB
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(block, left)
            f.write(os.urandom(n))
            left -= n
    return path


def fmt_bytes_rate(v: float) -> str:
    return f"{v / MiB:.1f} MiB/s"


# ------------------------------------------------------------- HTTP clients


class Conn:
    """A keep-alive HTTP/1.1 client connection whose request bodies may include
    byte ranges of files, sent with sendfile so that the client costs little."""

    def __init__(self, port: int = SERVICE_PORT):
        self.port = port
        self.sock: Optional[socket.socket] = None

    def _connect(self) -> socket.socket:
        if self.sock is None:
            self.sock = socket.create_connection(("127.0.0.1", self.port))
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return self.sock

    def close(self) -> None:
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def request(self, method: str, path: str, body=None, headers: Optional[dict] = None):
        """body: None, bytes, or a list of bytes and (file object, offset, count) items.
        Returns (status, headers, body bytes)."""
        parts = [] if body is None else ([body] if isinstance(body, (bytes, bytearray)) else list(body))
        length = sum(len(p) if isinstance(p, (bytes, bytearray)) else p[2] for p in parts)
        head = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{self.port}"]
        hdrs = dict(headers or {})
        if body is not None or method in ("POST", "PUT", "PATCH"):
            hdrs.setdefault("Content-Length", str(length))
        head += [f"{k}: {v}" for k, v in hdrs.items()]
        sock = self._connect()
        try:
            sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode())
            for p in parts:
                if isinstance(p, (bytes, bytearray)):
                    sock.sendall(p)
                else:
                    f, off, count = p
                    sock.sendfile(f, off, count)
            resp = http.client.HTTPResponse(sock, method=method)
            resp.begin()
            data = resp.read()
        except Exception:
            self.close()
            raise
        if resp.will_close:
            self.close()
        return resp.status, resp.headers, data


def request(method: str, path: str, body=None, headers=None, port: int = SERVICE_PORT):
    c = Conn(port)
    try:
        return c.request(method, path, body, headers)
    finally:
        c.close()


def json_request(method: str, path: str, obj, headers=None, port: int = SERVICE_PORT):
    h = {"Content-Type": "application/json"}
    h.update(headers or {})
    status, _, data = request(method, path, json.dumps(obj).encode(), h, port)
    try:
        return status, json.loads(data.decode() or "null")
    except ValueError:
        return status, data


def form_request(path: str, fields: dict, headers=None, port: int = SERVICE_PORT):
    from urllib.parse import urlencode

    h = {"Content-Type": "application/x-www-form-urlencoded"}
    h.update(headers or {})
    status, _, data = request("POST", path, urlencode(fields).encode(), h, port)
    try:
        return status, json.loads(data.decode() or "null")
    except ValueError:
        return status, data


BOUNDARY = "----stowlybench7d1f0c2a9b"


def multipart_body(fields: dict, part_name: str, filename: str, f, offset: int, count: int) -> list:
    pre = "".join(
        f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n' for k, v in fields.items()
    )
    pre += (
        f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="{part_name}"; filename="{filename}"\r\n'
        "Content-Type: application/octet-stream\r\n\r\n"
    )
    return [pre.encode(), (f, offset, count), f"\r\n--{BOUNDARY}--\r\n".encode()]


MULTIPART_TYPE = f"multipart/form-data; boundary={BOUNDARY}"


def probe(method: str, path: str, what: str, body=None, headers=None) -> int:
    """Skips the scenario when the route is not there yet (the router's plain 404)."""
    status, _, data = request(method, path, body, headers)
    if status == 404 and data.startswith(b"404 page not found"):
        raise Skip(f"{what}: {method} {path} answers 404 (endpoint not wired yet)")
    return status


class IdleConnections:
    """Keep-alive connections that each made one request and then stay silent."""

    def __init__(self, count: int, port: int = SERVICE_PORT, path: str = "/idle-probe"):
        self.socks: list[socket.socket] = []
        req = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(req)
            self.socks.append(s)
        # Drain each answer so the connection is idle, not mid-response.
        for s in self.socks:
            s.settimeout(5)
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
            head, _, rest = got.partition(b"\r\n\r\n")
            m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
            want = int(m.group(1)) if m else 0
            while len(rest) < want:
                chunk = s.recv(65536)
                if not chunk:
                    break
                rest += chunk
            s.setblocking(False)

    def alive(self) -> int:
        n = 0
        for s in self.socks:
            try:
                if s.recv(1, socket.MSG_PEEK) == b"":
                    continue
            except BlockingIOError:
                pass
            except OSError:
                continue
            n += 1
        return n

    def close(self) -> None:
        for s in self.socks:
            s.close()
        self.socks = []


class _Connections:
    """A crowd of connections kept going by a background thread: how many are
    still open, waiting for the service to end them all, and closing what is
    left."""

    conns: list
    lock: threading.Lock
    sel: object
    stop_flag: threading.Event
    thread: threading.Thread

    def open_count(self, kind: Optional[str] = None) -> int:
        with self.lock:
            return sum(1 for c in self.conns if c["closed"] is None and (kind is None or c["kind"] == kind))

    def wait_all_cut(self, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        while self.open_count() and time.monotonic() < deadline:
            time.sleep(0.1)
        return self.open_count() == 0

    def close(self) -> None:
        self.stop_flag.set()
        self.thread.join()
        for c in self.conns:
            if c["closed"] is None:
                try:
                    self.sel.unregister(c["sock"])
                except (KeyError, ValueError):
                    pass
                c["sock"].close()
        self.sel.close()


class SlowClients(_Connections):
    """Connections that trickle one byte every `interval` seconds: `heads` never
    finish their request head; `uploads` send a whole head declaring a body, then
    the body a byte at a time. A background thread keeps them going and notes
    when the service cuts each one off."""

    HEAD = "GET /slow-head HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + "a" * 400 + "\r\n\r\n"

    def __init__(self, heads: int, uploads: int, interval: float, port: int = SERVICE_PORT):
        import selectors

        self.interval = interval
        self.sel = selectors.DefaultSelector()
        self.conns: list[dict] = []
        self.lock = threading.Lock()
        self.stop_flag = threading.Event()
        now = time.monotonic()
        boundary = "slowuploadboundary"
        body = (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="slow.bin"\r\n'
                "Content-Type: application/octet-stream\r\n\r\n").encode() + b"s" * MiB
        for i in range(heads + uploads):
            s = socket.create_connection(("127.0.0.1", port))
            if i < heads:
                kind, head, payload = "head", b"", self.HEAD.encode()
            else:
                kind = "upload"
                head = (f"POST /share/file/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Real-IP: 198.51.{i // 256 % 256}.{i % 256}\r\n"
                        f"Content-Type: multipart/form-data; boundary={boundary}\r\nContent-Length: {len(body)}\r\n\r\n").encode()
                payload = body
            s.sendall(head + payload[:1])
            s.setblocking(False)
            c = {"sock": s, "kind": kind, "payload": payload, "sent": 1, "opened": now, "last": time.monotonic(),
                 "closed": None}
            self.conns.append(c)
            self.sel.register(s, selectors.EVENT_READ, c)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        next_send = time.monotonic() + self.interval
        while not self.stop_flag.is_set():
            with self.lock:
                if all(c["closed"] is not None for c in self.conns):
                    return
            timeout = max(0.0, min(0.5, next_send - time.monotonic()))
            for key, _ in self.sel.select(timeout):
                c = key.data
                try:
                    data = c["sock"].recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    with self.lock:
                        c["closed"] = time.monotonic()
                    self.sel.unregister(c["sock"])
                    c["sock"].close()
            if time.monotonic() >= next_send:
                next_send += self.interval
                with self.lock:
                    for c in self.conns:
                        if c["closed"] is not None:
                            continue
                        try:
                            c["sock"].send(c["payload"][c["sent"]:c["sent"] + 1])
                            c["sent"] += 1
                            c["last"] = time.monotonic()
                        except OSError:
                            pass  # the close shows up as a read of nothing


    def cut_report(self) -> dict:
        """Per kind: how many were cut, and after how long (heads: since the
        connection opened; uploads: since their last byte)."""
        out = {}
        with self.lock:
            for kind in ("head", "upload"):
                cs = [c for c in self.conns if c["kind"] == kind]
                cut = [c["closed"] - (c["opened"] if kind == "head" else c["last"]) for c in cs if c["closed"]]
                out[kind] = {"count": len(cs), "cut": len(cut), "min_s": min(cut) if cut else None,
                             "max_s": max(cut) if cut else None}
        return out



# Linux TCP states (tcp_states.h) as TCP_INFO reports them.
TCP_ESTABLISHED = 1
TCP_CLOSE = 7


class Abusers(_Connections):
    """What a hostile client does to an open instance, at once: `uploads`
    file uploads that declare `upload_size` bytes and send one byte every
    `interval` seconds, and `downloads` downloads of `download_path` by clients
    that never read (a tiny receive window, nothing taken). Both come from
    `addresses` client addresses in turn (named by X-Real-IP, which the
    service believes from loopback). A background thread keeps the trickles
    going and notes when each connection ends and what it was answered."""

    def __init__(self, uploads: int, downloads: int, addresses: int, interval: float, download_path: str,
                 upload_size: int = MiB, port: int = SERVICE_PORT):
        import selectors

        self.interval = interval
        self.sel = selectors.DefaultSelector()
        self.conns: list[dict] = []
        self.lock = threading.Lock()
        self.stop_flag = threading.Event()
        boundary = "abuseboundary"
        part = (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="slow.bin"\r\n'
                "Content-Type: application/octet-stream\r\n\r\n").encode()
        body_size = len(part) + upload_size
        for i in range(uploads + downloads):
            ip = f"203.0.{113 + i % addresses // 256}.{i % addresses % 256}"
            if i < uploads:
                kind = "upload"
                s = socket.create_connection(("127.0.0.1", port))
                head = (f"POST /share/file/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Real-IP: {ip}\r\n"
                        f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
                        f"Content-Length: {body_size}\r\n\r\n").encode()
                s.sendall(head + part[:1])
                payload = part + b"s" * upload_size
            else:
                kind = "download"
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(("127.0.0.1", port))
                s.sendall(f"GET {download_path} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Real-IP: {ip}\r\n\r\n".encode())
                payload = b""
            s.setblocking(False)
            now = time.monotonic()
            c = {"sock": s, "kind": kind, "payload": payload, "sent": 1, "opened": now, "closed": None,
                 "status": None}
            self.conns.append(c)
            if kind == "upload":
                self.sel.register(s, selectors.EVENT_READ, c)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        next_send = time.monotonic() + self.interval
        while not self.stop_flag.is_set():
            timeout = max(0.0, min(0.25, next_send - time.monotonic()))
            for key, _ in self.sel.select(timeout):
                c = key.data
                try:
                    data = c["sock"].recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                with self.lock:
                    if data and c["status"] is None and data.startswith(b"HTTP/1.1 "):
                        c["status"] = int(data[9:12])
                    if not data:
                        c["closed"] = time.monotonic()
                        self.sel.unregister(c["sock"])
                        c["sock"].close()
            # A download never reads, so its end cannot be read either: the
            # kernel's state of its socket says when the service let go.
            with self.lock:
                for c in self.conns:
                    if c["kind"] != "download" or c["closed"] is not None:
                        continue
                    if c["status"] is None:
                        try:
                            head = c["sock"].recv(12, socket.MSG_PEEK)
                            if head.startswith(b"HTTP/1.1 "):
                                c["status"] = int(head[9:12])
                        except OSError:
                            pass
                    try:
                        state = c["sock"].getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
                    except OSError:
                        state = TCP_CLOSE
                    if state != TCP_ESTABLISHED:
                        c["closed"] = time.monotonic()
            if time.monotonic() >= next_send:
                next_send += self.interval
                with self.lock:
                    for c in self.conns:
                        if c["kind"] != "upload" or c["closed"] is not None:
                            continue
                        try:
                            c["sock"].send(c["payload"][c["sent"]:c["sent"] + 1])
                            c["sent"] += 1
                        except OSError:
                            pass  # the close shows up as a read of nothing


    def report(self) -> dict:
        """Per kind: how many, how many ended, after how long since they
        opened, and the answers the uploads got."""
        out = {}
        with self.lock:
            for kind in ("upload", "download"):
                cs = [c for c in self.conns if c["kind"] == kind]
                ended = [c["closed"] - c["opened"] for c in cs if c["closed"]]
                statuses: dict = {}
                for c in cs:
                    statuses[c["status"]] = statuses.get(c["status"], 0) + 1
                out[kind] = {"count": len(cs), "cut": len(ended), "min_s": min(ended) if ended else None,
                             "max_s": max(ended) if ended else None, "statuses": statuses}
        return out



# -------------------------------------------------------------------- wrk


@dataclass
class WrkResult:
    rps: float
    bytes_per_s: float
    p50_ms: float
    p99_ms: float
    requests: int
    non2xx: int
    socket_errors: int
    raw: str


_UNITS_T = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}
_UNITS_B = {"B": 1, "KB": 1024, "MB": MiB, "GB": GiB, "TB": 1024 * GiB}


def _ms(text: str) -> float:
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    if not m:
        raise BenchError(f"cannot read wrk duration {text!r}")
    return float(m.group(1)) * _UNITS_T[m.group(2)]


def run_wrk(
    path: str,
    duration: float,
    threads: int = 2,
    conns: int = 64,
    port: int = SERVICE_PORT,
    script: Optional[Path] = None,
    headers: Optional[list] = None,
    timeout_s: int = 10,
) -> WrkResult:
    cmd = [tool("wrk"), f"-t{threads}", f"-c{conns}", f"-d{max(1, round(duration))}s", "--latency", f"--timeout={timeout_s}s"]
    for h in headers or []:
        cmd += ["-H", h]
    if script is not None:
        cmd += ["-s", str(script)]
    cmd.append(f"http://127.0.0.1:{port}{path}")
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + timeout_s + 30)
    out = p.stdout
    if p.returncode != 0:
        raise BenchError(f"wrk failed ({p.returncode}): {p.stderr.strip() or out.strip()}")
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    tr = re.search(r"Transfer/sec:\s+([\d.]+)(B|KB|MB|GB|TB)", out)
    p50 = re.search(r"^\s+50%\s+(\S+)", out, re.M)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    total = re.search(r"(\d+) requests in", out)
    non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errs = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if not (rps and tr and total):
        raise BenchError(f"cannot read wrk output:\n{out}\n{p.stderr}")
    return WrkResult(
        rps=float(rps.group(1)),
        bytes_per_s=float(tr.group(1)) * _UNITS_B[tr.group(2)],
        p50_ms=_ms(p50.group(1)) if p50 else float("nan"),
        p99_ms=_ms(p99.group(1)) if p99 else float("nan"),
        requests=int(total.group(1)),
        non2xx=int(non2xx.group(1)) if non2xx else 0,
        socket_errors=sum(int(x) for x in errs.groups()) if errs else 0,
        raw=out,
    )


# ------------------------------------------------------------- processes


class Service:
    """One stowly process in a fresh working directory.

    prepare(workdir, db_path) runs with the service stopped, after a first start
    has created the database and its settings row; settings overrides are
    written into that row first. Both make the service restart once."""

    def __init__(self, ctx: "Context", name: str, settings: Optional[dict] = None,
                 prepare: Optional[Callable[[Path, Path], None]] = None, args: Optional[list] = None,
                 binary: Optional[Path] = None):
        self.ctx = ctx
        self.args = list(args or [])
        self.binary = binary or ctx.stowly
        self.name = name
        self.workdir = ctx.tmpdir(f"svc-{name}")
        self.db_path = self.workdir / "data" / "stowly.db"
        self.settings = settings or {}
        self.prepare = prepare
        self.proc: Optional[subprocess.Popen] = None
        self.started_at = 0.0
        self._sampler: Optional[threading.Thread] = None
        self._stop_sampling = threading.Event()
        self.peak_rss_kib = 0
        self.restarts = 0

    @property
    def stderr_path(self) -> Path:
        return self.workdir / f"service-{self.restarts}.log"

    def _spawn(self, wait: bool = True) -> None:
        ensure_port_free(SERVICE_PORT, "the service")
        env = dict(os.environ)
        env["STOWLY_ADMIN_PASSWORD"] = ADMIN_PASSWORD
        env.setdefault("TZ", "Asia/Shanghai")
        out = open(self.workdir / f"access-{self.restarts}.log", "wb")
        err = open(self.stderr_path, "wb")
        self.started_at = time.monotonic()
        self.proc = spawn([str(self.binary)] + self.args, cwd=self.workdir, env=env, stdout=out, stderr=err)
        out.close()
        err.close()
        self.peak_rss_kib = 0
        self._stop_sampling.clear()
        self._sampler = threading.Thread(target=self._sample, daemon=True)
        self._sampler.start()
        if wait:
            self.wait_ready()

    def wait_ready(self) -> None:
        try:
            wait_port(SERVICE_PORT, self.proc, "the service")
        except BenchError as e:
            raise BenchError(f"{e}\n--- service log ---\n{self.log_text()[-2000:]}")

    def _sample(self) -> None:
        pid = self.proc.pid
        while not self._stop_sampling.is_set():
            v = read_status_kib(pid, "VmRSS")
            if v is None:
                return
            self.peak_rss_kib = max(self.peak_rss_kib, v)
            self._stop_sampling.wait(0.05)

    def rss_mib(self) -> float:
        """Resident memory now."""
        return (read_status_kib(self.proc.pid, "VmRSS") or 0) / 1024 if self.proc else 0.0

    def peak_rss_mib(self) -> float:
        hwm = read_status_kib(self.proc.pid, "VmHWM") if self.proc and self.proc.poll() is None else None
        return max(self.peak_rss_kib, hwm or 0) / 1024

    def log_text(self) -> str:
        try:
            return self.stderr_path.read_text(errors="replace")
        except OSError:
            return ""

    def wait_log(self, needle: str, timeout: float) -> Optional[float]:
        """Seconds since spawn at which needle appeared in the service log, or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if needle in self.log_text():
                return time.monotonic() - self.started_at
            if self.proc.poll() is not None:
                return None
            time.sleep(0.01)
        return None

    def start(self, wait: bool = True) -> "Service":
        if self.settings or self.prepare:
            self._spawn()
            self._halt()
            if self.settings:
                patch_settings(self.db_path, self.settings)
            if self.prepare:
                self.prepare(self.workdir, self.db_path)
            self.restarts += 1
        self._spawn(wait)
        return self

    def _halt(self) -> None:
        if self.proc is None:
            return
        self.peak_rss_kib = int(self.peak_rss_mib() * 1024)
        self._stop_sampling.set()
        stop_process(self.proc)
        # The port must be free for the next start.
        deadline = time.monotonic() + 10
        while port_open(SERVICE_PORT) and time.monotonic() < deadline:
            time.sleep(0.05)

    def stop(self) -> None:
        self._halt()

    def __enter__(self) -> "Service":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


def patch_settings(db_path: Path, overrides: dict) -> None:
    """Merges overrides into the stored settings row (the service must be stopped)."""
    con = sqlite3.connect(db_path)
    try:
        row = con.execute("SELECT value FROM keyvalue WHERE key = 'settings'").fetchone()
        if row is None:
            raise BenchError("no settings row after the first start")
        stored = json.loads(row[0] or "{}")
        stored.update(overrides)
        con.execute("UPDATE keyvalue SET value = ? WHERE key = 'settings'", (json.dumps(stored, ensure_ascii=False),))
        con.commit()
    finally:
        con.close()


NGINX_CONF = """{user}
worker_processes 2;
worker_rlimit_nofile 16384;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 8192; }}
http {{
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log {dir}/access.log;
  client_body_temp_path {dir}/client_body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 300s;
  keepalive_requests 100000000;
  server {{
    listen 127.0.0.1:{port};
    server_name localhost;
{body}
  }}
  # A do-nothing upstream for locations that need a content handler after
  # nginx has read the request body.
  server {{
    listen 127.0.0.1:{upstream};
    access_log off;
    location / {{ return 200 "ok"; }}
  }}
}}
"""


class Nginx:
    """Stock Debian nginx on loopback with a throw-away configuration."""

    def __init__(self, ctx: "Context", name: str, server_body: str):
        self.dir = ctx.tmpdir(f"nginx-{name}")
        self.server_body = server_body
        self.proc: Optional[subprocess.Popen] = None

    def start(self) -> "Nginx":
        ensure_port_free(NGINX_PORT, "nginx")
        ensure_port_free(NGINX_UPSTREAM_PORT, "nginx")
        user = "user root root;" if os.geteuid() == 0 else ""
        conf = NGINX_CONF.format(user=user, dir=self.dir, port=NGINX_PORT, upstream=NGINX_UPSTREAM_PORT,
                                 body=self.server_body)
        (self.dir / "nginx.conf").write_text(conf)
        err = open(self.dir / "stderr.log", "wb")
        self.proc = spawn([tool("nginx"), "-p", str(self.dir), "-e", str(self.dir / "error.log"),
                           "-c", str(self.dir / "nginx.conf")], stdout=err, stderr=err)
        err.close()
        try:
            wait_port(NGINX_PORT, self.proc, "nginx")
        except BenchError as e:
            raise BenchError(f"{e}\n{(self.dir / 'stderr.log').read_text(errors='replace')}"
                             f"{(self.dir / 'error.log').read_text(errors='replace') if (self.dir / 'error.log').exists() else ''}")
        return self

    def stop(self) -> None:
        if self.proc is not None:
            stop_process(self.proc, signal.SIGTERM)
            deadline = time.monotonic() + 10
            while port_open(NGINX_PORT) and time.monotonic() < deadline:
                time.sleep(0.05)

    def __enter__(self) -> "Nginx":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


# -------------------------------------------------------------- statistics


@dataclass
class Measurement:
    value: float  # the compared figure (requests/s, bytes/s or seconds)
    p99_ms: Optional[float] = None
    extra: dict = field(default_factory=dict)


@dataclass
class Target:
    """what: 'ratio', 'p99_ms', 'rss_mib' or 'value'; op: '>=' or '<=' or '<'."""
    what: str
    op: str
    limit: float

    def check(self, actual: Optional[float]) -> Optional[bool]:
        if actual is None or actual != actual:
            return None
        return {">=": actual >= self.limit, "<=": actual <= self.limit, "<": actual < self.limit,
                ">": actual > self.limit}[self.op]

    def text(self) -> str:
        names = {"ratio": "ratio", "p99_ms": "p99 ms", "rss_mib": "peak RSS MiB", "value": "value"}
        return f"{names.get(self.what, self.what)} {self.op} {self.limit:g}"


@dataclass
class Row:
    scenario: str
    label: str
    unit: str
    ours: list
    ref: list = field(default_factory=list)
    ref_name: str = ""
    lower_is_better: bool = False
    rss_mib: Optional[float] = None
    targets: list = field(default_factory=list)
    note: str = ""

    def _median(self, ms: list) -> Optional[float]:
        return statistics.median(m.value for m in ms) if ms else None

    def summary(self) -> dict:
        ours = self._median(self.ours)
        ref = self._median(self.ref)
        p99s = [m.p99_ms for m in self.ours if m.p99_ms is not None]
        ref_p99s = [m.p99_ms for m in self.ref if m.p99_ms is not None]
        ratio = pair_ratio = None
        if ours is not None and ref:
            ratio = ours / ref if ref else None
            pairs = [a.value / b.value for a, b in zip(self.ours, self.ref) if b.value]
            pair_ratio = statistics.median(pairs) if pairs else None
        p99 = statistics.median(p99s) if p99s else None
        spread = (min(m.value for m in self.ours), max(m.value for m in self.ours)) if self.ours else None
        ref_spread = (min(m.value for m in self.ref), max(m.value for m in self.ref)) if self.ref else None
        actual = {"ratio": ratio, "p99_ms": p99, "rss_mib": self.rss_mib, "value": ours}
        checks = [{"target": t.text(), "actual": actual.get(t.what), "ok": t.check(actual.get(t.what))}
                  for t in self.targets]
        return {
            "scenario": self.scenario, "label": self.label, "unit": self.unit,
            "runs": [m.value for m in self.ours], "ref_runs": [m.value for m in self.ref],
            "median": ours, "ref_name": self.ref_name, "ref_median": ref,
            "spread": spread, "ref_spread": ref_spread,
            "ratio": ratio, "pair_ratio_median": pair_ratio,
            "p99_ms": p99, "ref_p99_ms": statistics.median(ref_p99s) if ref_p99s else None,
            "peak_rss_mib": self.rss_mib, "targets": checks, "note": self.note,
            "extra": [m.extra for m in self.ours if m.extra],
        }


def paired(runs: int, ours: Callable[[], Measurement], ref: Callable[[], Measurement]):
    """Runs ours and the reference alternately, swapping who goes first each
    pair so that drift of the machine hits both alike."""
    a, b = [], []
    for i in range(runs):
        if i % 2 == 0:
            a.append(ours())
            b.append(ref())
        else:
            b.append(ref())
            a.append(ours())
    return a, b


def fmt_value(v: Optional[float], unit: str) -> str:
    if v is None:
        return "-"
    if unit == "B/s":
        return fmt_bytes_rate(v)
    if unit == "s":
        return f"{v:.3f} s"
    return f"{v:,.0f} {unit}"


def fmt_spread(sp, unit: str) -> str:
    if not sp or sp[0] == sp[1]:
        return ""
    return f" (runs {fmt_value(sp[0], unit)} .. {fmt_value(sp[1], unit)})"


def format_row(s: dict) -> str:
    lines = [f"  {s['label']}: median {fmt_value(s['median'], s['unit'])}"
             + (f" over {len(s['runs'])} run(s)" if s["runs"] else "") + fmt_spread(s.get("spread"), s["unit"])]
    if s["ref_name"]:
        lines.append(f"    {s['ref_name']}: median {fmt_value(s['ref_median'], s['unit'])}"
                     + fmt_spread(s.get("ref_spread"), s["unit"]))
        if s["ratio"] is not None:
            lines.append(f"    ratio of medians {s['ratio']:.2f}x (median of paired ratios {s['pair_ratio_median']:.2f}x)")
    if s["p99_ms"] is not None:
        lines.append(f"    p99 {s['p99_ms']:.2f} ms" + (f" (reference {s['ref_p99_ms']:.2f} ms)" if s["ref_p99_ms"] else ""))
    if s["peak_rss_mib"] is not None:
        lines.append(f"    service peak RSS {s['peak_rss_mib']:.1f} MiB")
    for t in s["targets"]:
        verdict = {True: "ok", False: "MISSED", None: "n/a"}[t["ok"]]
        act = "-" if t["actual"] is None else f"{t['actual']:.2f}"
        lines.append(f"    target {t['target']}: {act} -> {verdict}")
    if s["note"]:
        lines.append(f"    note: {s['note']}")
    return "\n".join(lines)


# ----------------------------------------------------------------- context


class Context:
    """What a scenario gets: options, a temp area, helpers that start things."""

    def __init__(self, stowly: Path, quick: bool, runs: int, duration: float, keep: bool):
        self.stowly = stowly
        self.quick = quick
        self.runs = runs
        self.duration = duration
        self.keep = keep
        self.root = Path(tempfile.mkdtemp(prefix="stowly-bench-", dir="/tmp"))
        self.rows: list[Row] = []
        self.baseline: Optional[Path] = None  # the build before the server rewrite, when given
        self._files: dict[int, Path] = {}
        self._bins: dict[str, Path] = {}

    def tmpdir(self, name: str) -> Path:
        base = self.root / name
        p = base
        i = 1
        while p.exists():
            i += 1
            p = Path(f"{base}-{i}")
        p.mkdir(parents=True)
        return p

    def service(self, name: str, **kw) -> Service:
        return Service(self, name, **kw)

    def nginx(self, name: str, server_body: str) -> Nginx:
        return Nginx(self, name, server_body)

    def random_file(self, size: int) -> Path:
        """One shared file of each size for the whole run."""
        if size not in self._files:
            d = self.root / "files"
            d.mkdir(exist_ok=True)
            log(f"  (making a {size / MiB:.0f} MiB test file)")
            self._files[size] = make_random_file(d / f"random-{size}.bin", size)
            # Written back now, not in the middle of the first measured runs.
            os.sync()
        return self._files[size]

    def compile(self, source: Path, libs: list) -> Path:
        key = str(source)
        if key not in self._bins:
            out = self.root / "bin" / source.stem
            out.parent.mkdir(exist_ok=True)
            cmd = [tool("g++"), "-O2", "-std=c++20", "-o", str(out), str(source)] + libs
            p = subprocess.run(cmd, capture_output=True, text=True)
            if p.returncode != 0:
                raise BenchError(f"cannot compile {source.name}:\n{p.stderr}")
            self._bins[key] = out
        return self._bins[key]

    def lua(self, name: str, text: str) -> Path:
        p = self.root / "lua" / f"{name}.lua"
        p.parent.mkdir(exist_ok=True)
        p.write_text(text)
        return p

    def add(self, row: Row) -> None:
        self.rows.append(row)
        log(format_row(row.summary()))

    def cleanup(self) -> None:
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)


def copy_db(src: Path, dst: Path) -> Path:
    """A consistent copy of a live WAL database."""
    a = sqlite3.connect(src)
    b = sqlite3.connect(dst)
    try:
        a.backup(b)
    finally:
        a.close()
        b.close()
    return dst
