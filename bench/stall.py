#!/usr/bin/env python3
"""Looks for requests that go unanswered for long: many short-lived
connections, some keep-alive, some large uploads, all well-formed and to the
service's real routes, against a build of the service (the sanitizer build
is the slow one that showed stalls). Prints the latency distribution, every
request slower than --slow seconds with what it was, and the service's
watchdog lines.

  bench/stall.py --stowly build-asan/stowly --requests 12685 --concurrency 64
"""

from __future__ import annotations

import argparse
import asyncio
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BOUNDARY = "----stowlystall5e1c"


def netstat() -> dict:
    """TCP counters of this network namespace: a full accept queue shows as
    ListenOverflows/ListenDrops (each a SYN dropped, retried after 1, 3, 7,
    15 s), lost segments as retransmissions."""
    out = {}
    try:
        lines = Path("/proc/net/netstat").read_text().splitlines() + Path("/proc/net/snmp").read_text().splitlines()
    except OSError:
        return out
    for names, values in zip(lines[::2], lines[1::2]):
        kind = names.split(":")[0]
        for k, v in zip(names.split()[1:], values.split()[1:]):
            out[f"{kind}.{k}"] = int(v)
    return out


WATCHED = ("TcpExt.ListenOverflows", "TcpExt.ListenDrops", "Tcp.RetransSegs", "TcpExt.TCPTimeouts",
           "TcpExt.TCPSynRetrans", "Tcp.AttemptFails")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Stats:
    def __init__(self) -> None:
        self.lat: list[float] = []
        self.slow: list[tuple[float, str, float]] = []  # (seconds, what, start offset)
        self.failed: dict[str, int] = {}
        self.statuses: dict[int, int] = {}
        self.t0 = time.monotonic()


async def read_response(r: asyncio.StreamReader) -> tuple[int, bytes, bool]:
    head = await r.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    body = await r.readexactly(int(m.group(1))) if m else b""
    close = re.search(rb"(?im)^connection:\s*close", head) is not None
    return status, body, close


def form(fields: dict) -> bytes:
    from urllib.parse import urlencode
    return urlencode(fields).encode()


def multipart(size: int) -> tuple[bytes, bytes]:
    pre = (f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="expire_value"\r\n\r\n1\r\n'
           f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="expire_style"\r\n\r\nday\r\n'
           f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="file"; filename="stall.bin"\r\n'
           "Content-Type: application/octet-stream\r\n\r\n").encode()
    return pre, f"\r\n--{BOUNDARY}--\r\n".encode()


class Load:
    def __init__(self, port: int, args, stats: Stats, code: str):
        self.port = port
        self.args = args
        self.stats = stats
        self.code = code
        self.left = args.requests
        self.ip = 0
        self.blob = os.urandom(8 << 20)
        self.hostile_done = 0

    def next_ip(self) -> str:
        self.ip += 1
        return f"10.{self.ip >> 16 & 255}.{self.ip >> 8 & 255}.{self.ip & 255}"

    def one(self, keep: bool) -> tuple[str, bytes, list]:
        """A random well-formed request: (description, head+small body, big body pieces)."""
        conn = "keep-alive" if keep else "close"
        k = random.random()
        ip = self.next_ip()
        if k < 0.30:
            return "GET /nothing", f"GET /nothing/{random.randrange(1000)} HTTP/1.1\r\nHost: x\r\nConnection: {conn}\r\n\r\n".encode(), []
        if k < 0.45:
            return "GET /", f"GET / HTTP/1.1\r\nHost: x\r\nConnection: {conn}\r\n\r\n".encode(), []
        if k < 0.55:
            return "POST /", f"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: {conn}\r\n\r\n".encode(), []
        if k < 0.70:
            b = form({"text": "stall probe " * random.randrange(1, 50), "expire_value": "1", "expire_style": "day"})
            return "POST /share/text/", (f"POST /share/text/ HTTP/1.1\r\nHost: x\r\nX-Real-IP: {ip}\r\n"
                                         f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(b)}\r\n"
                                         f"Connection: {conn}\r\n\r\n").encode() + b, []
        if k < 0.85:
            b = f'{{"code":"{self.code}"}}'.encode()
            return "POST /share/select/", (f"POST /share/select/ HTTP/1.1\r\nHost: x\r\nX-Real-IP: {ip}\r\n"
                                           f"Content-Type: application/json\r\nContent-Length: {len(b)}\r\n"
                                           f"Connection: {conn}\r\n\r\n").encode() + b, []
        if k < 1 - self.args.large_share:
            return "GET /robots.txt", f"GET /robots.txt HTTP/1.1\r\nHost: x\r\nConnection: {conn}\r\n\r\n".encode(), []
        size = random.choice([64 << 10, 1 << 20, 4 << 20, 8 << 20])
        pre, post = multipart(size)
        length = len(pre) + size + len(post)
        head = (f"POST /share/file/ HTTP/1.1\r\nHost: x\r\nX-Real-IP: {ip}\r\nContent-Type: multipart/form-data; "
                f"boundary={BOUNDARY}\r\nContent-Length: {length}\r\nConnection: {conn}\r\n\r\n").encode()
        return f"POST /share/file/ {size >> 10} KiB", head, [pre, memoryview(self.blob)[:size], post]

    async def session(self) -> None:
        keep = random.random() < self.args.keepalive_share
        count = random.randint(2, 8) if keep else 1
        start = time.monotonic()
        try:
            r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", self.port), self.args.timeout)
        except Exception as e:  # noqa: BLE001 - every failure is counted by kind
            self.record_fail("connect", type(e).__name__, time.monotonic() - start, start)
            self.left -= 1
            return
        try:
            for i in range(count):
                if self.left <= 0:
                    break
                self.left -= 1
                what, head, pieces = self.one(keep and i < count - 1)
                if i > 0:
                    start = time.monotonic()
                try:
                    w.write(head)
                    for p in pieces:
                        w.write(p)
                        await w.drain()
                    await w.drain()
                    status, _, close = await asyncio.wait_for(read_response(r), self.args.timeout)
                except Exception as e:  # noqa: BLE001
                    self.record_fail(what, type(e).__name__, time.monotonic() - start, start)
                    return
                took = time.monotonic() - start
                self.stats.lat.append(took)
                self.stats.statuses[status] = self.stats.statuses.get(status, 0) + 1
                if took >= self.args.slow:
                    self.stats.slow.append((took, what + (" (first on its connection)" if i == 0 else ""), start - self.stats.t0))
                if close:
                    return
        finally:
            w.close()

    def record_fail(self, what: str, why: str, took: float, start: float) -> None:
        key = f"{what}: {why}"
        self.stats.failed[key] = self.stats.failed.get(key, 0) + 1
        if took >= self.args.slow:
            self.stats.slow.append((took, f"{what} FAILED {why}", start - self.stats.t0))

    async def hostile(self) -> None:
        """What a fuzzer mixes in: connections dropped early, broken heads,
        bodies shorter than declared (then silence, or a close), garbage.
        Not counted as requests; they must not delay the others."""
        kind = random.randrange(5)
        try:
            r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", self.port), self.args.timeout)
        except Exception:  # noqa: BLE001 - the well-formed requests are what is measured
            return
        try:
            if kind == 0:
                pass  # connect and go
            elif kind == 1:
                w.write(b"POST /share/text/ HTTP/1.1\r\nHost: x\r\nContent-Le")
            elif kind == 2:
                w.write(os.urandom(random.randrange(1, 3000)))
            else:
                w.write(b"POST /share/text/ HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        b"Content-Length: 1000\r\n\r\ntext=short")
            await w.drain()
            if kind == 4:
                # A stalled body holds its request's thread until the body timeout.
                await asyncio.sleep(random.uniform(0, self.args.hold))
            elif kind == 2:
                await asyncio.wait_for(r.read(), 5)
        except Exception:  # noqa: BLE001
            pass
        finally:
            w.close()
        self.hostile_done += 1

    async def worker(self) -> None:
        while self.left > 0:
            if random.random() < self.args.hostile_share:
                await self.hostile()
            else:
                await self.session()

    async def run(self) -> None:
        await asyncio.gather(*(self.worker() for _ in range(self.args.concurrency)))


def sync_request(port: int, raw: bytes) -> bytes:
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(raw)
        out = b""
        while True:
            b = s.recv(65536)
            if not b:
                return out
            out += b


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--stowly", required=True)
    ap.add_argument("--requests", type=int, default=12685)
    ap.add_argument("--concurrency", type=int, default=64, help="connections at once, over all processes")
    ap.add_argument("--processes", type=int, default=1, help="client processes sharing the load")
    ap.add_argument("--keepalive-share", type=float, default=0.3)
    ap.add_argument("--large-share", type=float, default=0.03)
    ap.add_argument("--hostile-share", type=float, default=0.0,
                    help="share of sessions that send broken or stalled requests instead")
    ap.add_argument("--hold", type=float, default=20.0, help="longest silence of a stalled hostile body, seconds")
    ap.add_argument("--timeout", type=float, default=30.0, help="give a request up after this many seconds")
    ap.add_argument("--slow", type=float, default=5.0, help="list requests slower than this")
    ap.add_argument("--keep", action="store_true", help="keep the working directory")
    ap.add_argument("--fixed-port", action="store_true",
                    help="the build takes no --listen/--data (before the server rewrite): port 29344, data in its folder")
    ap.add_argument("--extra", nargs=argparse.REMAINDER, default=[], help="more service options")
    args = ap.parse_args()

    if args.fixed_port:
        sys.dont_write_bytecode = True  # keep bench/ free of __pycache__
        sys.path.insert(0, str(Path(__file__).resolve().parent))
        from harness import private_network
        # 29344 belongs to the end-to-end tests on a shared machine.
        if not private_network():
            print("--fixed-port needs root, for a network namespace of its own", file=sys.stderr)
            return 2
    work = Path(tempfile.mkdtemp(prefix="stowly-stall-"))
    # Builds from before the command line existed listen on 29344 in their
    # working directory.
    port = 29344 if args.fixed_port else free_port()
    flags = [] if args.fixed_port else ["--listen", f"127.0.0.1:{port}", "--data", str(work / "data")]
    err = open(work / "stderr.log", "wb")
    env = dict(os.environ, STOWLY_ADMIN_PASSWORD="stall-admin-password",
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "detect_leaks=0"))
    proc = subprocess.Popen([args.stowly] + flags + args.extra,
                            cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=env)
    err.close()
    stats = Stats()
    try:
        deadline = time.monotonic() + 120
        while "服务监听地址" not in (work / "stderr.log").read_text(errors="replace"):
            if proc.poll() is not None or time.monotonic() > deadline:
                print((work / "stderr.log").read_text(errors="replace"), file=sys.stderr)
                return 2
            time.sleep(0.1)
        b = form({"text": "picked up over and over", "expire_value": "1", "expire_style": "forever"})
        answer = sync_request(port, b"POST /share/text/ HTTP/1.1\r\nHost: x\r\nX-Real-IP: 192.0.2.9\r\nConnection: close\r\n"
                              b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                              + str(len(b)).encode() + b"\r\n\r\n" + b)
        code = re.search(rb'"code":"([^"]+)"', answer.split(b"\r\n\r\n", 1)[1]).group(1).decode()
        before = netstat()
        stats.t0 = time.monotonic()
        if args.processes == 1:
            asyncio.run(Load(port, args, stats, code).run())
        else:
            # One client process can only make so much load: several share
            # the requests and report back.
            import multiprocessing as mp
            q = mp.Queue()
            share = args.requests // args.processes

            def child(i: int) -> None:
                random.seed(i)
                a = argparse.Namespace(**vars(args))
                a.requests = share + (args.requests % args.processes if i == 0 else 0)
                a.concurrency = max(1, args.concurrency // args.processes)
                st = Stats()
                st.t0 = stats.t0
                load = Load(port, a, st, code)
                load.ip = i << 20
                asyncio.run(load.run())
                q.put((st.lat, st.slow, st.failed, st.statuses))

            procs = [mp.Process(target=child, args=(i,)) for i in range(args.processes)]
            for p in procs:
                p.start()
            for _ in procs:
                lat, slow, failed, statuses = q.get()
                stats.lat += lat
                stats.slow += slow
                for k, v in failed.items():
                    stats.failed[k] = stats.failed.get(k, 0) + v
                for k, v in statuses.items():
                    stats.statuses[k] = stats.statuses.get(k, 0) + v
            for p in procs:
                p.join()
        wall = time.monotonic() - stats.t0
        after = netstat()
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    log = (work / "stderr.log").read_text(errors="replace")
    lat = sorted(stats.lat)
    q = lambda p: lat[min(len(lat) - 1, int(p * len(lat)))] * 1000 if lat else float("nan")  # noqa: E731
    print(f"{len(lat)} answered in {wall:.1f} s ({len(lat) / wall:.0f}/s), concurrency {args.concurrency}; "
          f"p50 {q(0.5):.1f} ms, p99 {q(0.99):.1f} ms, p99.9 {q(0.999):.1f} ms, max {q(1.0):.1f} ms")
    print("statuses:", dict(sorted(stats.statuses.items())))
    print("failed:", stats.failed or "none")
    over = sum(1 for s in stats.slow if s[0] >= 15)
    print("TCP counters during the run (whole namespace):",
          ", ".join(f"{k.split('.')[1]} +{after.get(k, 0) - before.get(k, 0)}" for k in WATCHED))
    print(f"slower than {args.slow:g} s: {len(stats.slow)} (of which >= 15 s: {over})")
    # Stalls come in bursts: how many began in each second, and the worst.
    bursts: dict[int, list] = {}
    for took, what, at in stats.slow:
        bursts.setdefault(int(at), []).append(took)
    for sec, tooks in sorted(bursts.items()):
        print(f"  started at {sec:5d} s: {len(tooks):4d} slow, worst {max(tooks):6.2f} s")
    for took, what, at in sorted(stats.slow, reverse=True)[:15]:
        print(f"  {took:6.2f} s at {at:7.1f} s: {what}")
    watchdog = [l for l in log.splitlines() if "请求处理超过" in l or "停止等待超时" in l or "文件描述符不足" in l]
    print(f"watchdog / server lines: {len(watchdog)}")
    for l in watchdog[:20]:
        print("  " + l)
    print(f"service exit status {proc.returncode}")
    if args.keep:
        print(f"kept {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
