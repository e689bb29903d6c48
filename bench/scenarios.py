"""The benchmark scenarios. Each is a function registered with @scenario; it
measures, and hands its rows to ctx.add. Raise Skip when it cannot run."""

from __future__ import annotations

import hashlib
import json
import os
import re
import resource
import shutil
import sqlite3
import statistics
import subprocess
import threading
import time
from pathlib import Path
from typing import Callable

from harness import (
    ADMIN_PASSWORD, BENCH_DIR, REPO_DIR, SERVICE_PORT, GiB, MULTIPART_TYPE, MiB, NGINX_PORT, NGINX_UPSTREAM_PORT, TUS_PORT,
    Abusers, BenchError, Conn, Context, IdleConnections, Measurement, Row, Skip, SlowClients, Target, copy_db, form_request, json_request, log,
    multipart_body, paired, probe, raise_fd_limit, read_status_kib, request, run_wrk, spawn, stop_process, tool,
    wait_port,
)

SCENARIOS: dict[str, Callable[[Context], None]] = {}
# Names measured inside another scenario's run.
ALIASES = {"merge": "chunked upload"}


def scenario(name: str):
    def register(fn):
        SCENARIOS[name] = fn
        return fn
    return register


# The router's own 404, and an nginx answering the same with the same headers.
NOT_FOUND_PATH = "/bench/no-such-path"
CORS_HEADERS = """
    add_header Access-Control-Allow-Origin "*" always;
    add_header Access-Control-Allow-Methods "GET, POST, PUT, DELETE, PATCH, OPTIONS" always;
    add_header Access-Control-Allow-Headers "Origin, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization" always;
    add_header Access-Control-Allow-Credentials "true" always;
    add_header Access-Control-Max-Age "3600" always;"""
NGINX_404 = f"""
    location / {{
      default_type text/plain;{CORS_HEADERS}
      return 404 "404 page not found";
    }}"""


def wrk_measure(path: str, ctx: Context, port: int, **kw) -> Measurement:
    r = run_wrk(path, ctx.duration, port=port, **kw)
    return Measurement(r.rps, r.p99_ms, {"non2xx": r.non2xx, "socket_errors": r.socket_errors,
                                         "bytes_per_s": r.bytes_per_s})


def wrk_bytes(path: str, ctx: Context, port: int, **kw) -> Measurement:
    r = run_wrk(path, ctx.duration, port=port, **kw)
    return Measurement(r.bytes_per_s, r.p99_ms, {"rps": r.rps, "non2xx": r.non2xx})


def check_all_ok(row_name: str, ms: list) -> str:
    bad = sum(m.extra.get("non2xx", 0) for m in ms)
    return f"{bad} answers of {row_name} were not 2xx" if bad else ""


# ------------------------------------------------------------ HTTP platform


@scenario("router floor")
def router_floor(ctx: Context) -> None:
    with ctx.service("router") as svc, ctx.nginx("router", NGINX_404):
        ours, ref = paired(ctx.runs, lambda: wrk_measure(NOT_FOUND_PATH, ctx, 29344),
                           lambda: wrk_measure(NOT_FOUND_PATH, ctx, NGINX_PORT))
        ctx.add(Row("router floor", "404 through the pipeline, wrk -t2 -c64", "req/s", ours, ref, "nginx return 404",
                    rss_mib=svc.peak_rss_mib(),
                    targets=[Target("ratio", ">=", 0.9), Target("p99_ms", "<", 10)]))


@scenario("idle connections")
def idle_connections(ctx: Context) -> None:
    count = 10_000
    if raise_fd_limit() < 2 * count:
        raise Skip(f"idle connections: the descriptor limit is below {2 * count} and cannot be raised (not root?)")
    with ctx.service("idle") as svc:
        held_rss: list[float] = []

        def with_idle() -> Measurement:
            idle = IdleConnections(count)
            try:
                held_rss.append(svc.rss_mib())
                # A fresh set of 64 connections does the measured work.
                m = wrk_measure(NOT_FOUND_PATH, ctx, 29344)
                held_rss.append(svc.rss_mib())
                m.extra["idle_alive_after"] = idle.alive()
            finally:
                idle.close()
                # Let the service see the 10,000 closes before the next run starts.
                time.sleep(1.0)
            return m

        ours, ref = paired(ctx.runs, with_idle, lambda: wrk_measure(NOT_FOUND_PATH, ctx, 29344))
        alive = min(m.extra["idle_alive_after"] for m in ours)
        ctx.add(Row("idle connections", f"router floor with {count:,} idle keep-alive connections held", "req/s", ours,
                    ref, "same without them", rss_mib=max(held_rss),
                    targets=[Target("ratio", ">=", 0.8), Target("rss_mib", "<", 200)],
                    note=f"{alive:,} of {count:,} idle connections still open after each run; RSS while held "
                         f"{min(held_rss):.1f}..{max(held_rss):.1f} MiB, peak over the scenario "
                         f"{svc.peak_rss_mib():.1f} MiB"))


# Shorter limits than the defaults (30 s head, 60 s body) so that the slow
# clients are cut within the run; the same code paths act at any length.
SLOW_HEADER_TIMEOUT = 20
SLOW_BODY_TIMEOUT = 8
SLOW_INTERVAL = 10.0


@scenario("slow clients")
def slow_clients(ctx: Context) -> None:
    heads, uploads = 1000, 100
    raise_fd_limit()
    args = ["--header-timeout", str(SLOW_HEADER_TIMEOUT), "--body-timeout", str(SLOW_BODY_TIMEOUT)]
    with ctx.service("slow", args=args) as svc:
        reports: list[dict] = []

        def with_slow() -> Measurement:
            slow = SlowClients(heads, uploads, SLOW_INTERVAL)
            try:
                time.sleep(0.5)  # every head and upload has reached the service
                # Measured while every slow client is still there: the uploads
                # are cut SLOW_BODY_TIMEOUT s after their first body byte.
                m = wrk_measure(NOT_FOUND_PATH, ctx, 29344)
                m.extra["open_after_load"] = slow.open_count()
                slow.wait_all_cut(SLOW_HEADER_TIMEOUT + 2 * SLOW_INTERVAL)
                reports.append(slow.cut_report())
            finally:
                slow.close()
            return m

        ours, ref = paired(ctx.runs, with_slow, lambda: wrk_measure(NOT_FOUND_PATH, ctx, 29344))
        cut_heads = min(r["head"]["cut"] for r in reports)
        cut_uploads = min(r["upload"]["cut"] for r in reports)
        span = lambda k: (f"{min(r[k]['min_s'] or 0 for r in reports):.1f}..{max(r[k]['max_s'] or 0 for r in reports):.1f} s")  # noqa: E731
        ctx.add(Row("slow clients", f"router floor beside {heads:,} slow heads and {uploads} slow uploads "
                    f"(a byte every {SLOW_INTERVAL:g} s)", "req/s", ours, ref, "same without them",
                    rss_mib=svc.peak_rss_mib(), targets=[Target("p99_ms", "<", 100)],
                    note=f"service run with --header-timeout {SLOW_HEADER_TIMEOUT} --body-timeout {SLOW_BODY_TIMEOUT}; "
                         f"slow heads cut in every run: {cut_heads}/{heads} (after {span('head')} from connect); "
                         f"slow uploads cut: {cut_uploads}/{uploads} (after {span('upload')} from their last byte); "
                         f"slow clients still open when the load ended: "
                         f"{min(m.extra['open_after_load'] for m in ours)}..{max(m.extra['open_after_load'] for m in ours)}"))
        if cut_heads < heads or cut_uploads < uploads:
            raise BenchError(f"slow clients not all cut off: heads {cut_heads}/{heads}, uploads {cut_uploads}/{uploads}")


# What the abuse limits must hold against, at their defaults: trickling
# uploads are cut by the minimum rate once their grace time is over (30 s),
# the client's share of bodies (8) refuses the rest at once, and downloads
# nobody reads wait on the event loop until the send timeout (60 s).
ABUSE_UPLOADS = 600
ABUSE_DOWNLOADS = 600
ABUSE_ADDRESSES = 50
ABUSE_INTERVAL = 50.0  # seconds between the bytes of a trickle


@scenario("abuse")
def abuse(ctx: Context) -> None:
    raise_fd_limit()
    with ctx.service("abuse") as svc:
        code = share_text("picked up under attack")
        status, body = json_request("POST", "/share/select/", {"code": code})
        if status != 200:
            raise BenchError(f"pickup answered {status}: {body}")
        # A file share whose download nobody reads: 8 MiB stalls a client
        # with a 4 KiB window after a few hundred KiB.
        src = ctx.random_file(8 * MiB)
        status, data = upload_file(Conn(), src, 8 * MiB, style="forever")
        if status != 200:
            raise BenchError(f"upload of the download file answered {status}: {data[:300]!r}")
        status, body = json_request("POST", "/share/select/", {"code": json.loads(data)["detail"]["code"]},
                                    {"X-Real-IP": "192.0.2.77"})
        link = body["detail"]["text"]
        script = ctx.lua("abuse-pickup", pickup_lua(code))
        one_mib = ctx.random_file(MiB)
        reports: list[dict] = []

        def attacked() -> Measurement:
            abusers = Abusers(ABUSE_UPLOADS, ABUSE_DOWNLOADS, ABUSE_ADDRESSES, ABUSE_INTERVAL, link)
            try:
                time.sleep(1.0)  # every upload and download has reached the service
                upload_seconds: list = []

                def normal_upload():
                    t0 = time.monotonic()
                    st, _ = upload_file(Conn(), one_mib, MiB)
                    upload_seconds.append(time.monotonic() - t0 if st == 200 else None)

                uploader = threading.Thread(target=normal_upload)
                uploader.start()
                # The service's threads while the abusers hold their bodies and
                # downloads: neither should hold a worker.
                threads_during = read_status_kib(svc.proc.pid, "Threads")
                m = wrk_measure("/share/select/", ctx, 29344, script=script)
                uploader.join()
                m.extra["open_during_load"] = abusers.open_count()
                m.extra["threads"] = threads_during
                m.extra["upload_1mib_s"] = upload_seconds[0] if upload_seconds else None
                # Trickles end at the grace time (30 s), stalled downloads at
                # the send timeout (60 s), both from when they opened.
                abusers.wait_all_cut(60 + 2 * ABUSE_INTERVAL)
                reports.append(abusers.report())
            finally:
                abusers.close()
            return m

        ours, ref = paired(ctx.runs, attacked, lambda: wrk_measure("/share/select/", ctx, 29344, script=script))
        ups = [r["upload"] for r in reports]
        downs = [r["download"] for r in reports]
        span = lambda rs: f"{min(r['min_s'] or 0 for r in rs):.1f}..{max(r['max_s'] or 0 for r in rs):.1f} s"  # noqa: E731
        uploads_done = [m.extra["upload_1mib_s"] for m in ours]
        statuses = ", ".join(f"{k or 'none'}: {v}" for k, v in sorted(ups[-1]["statuses"].items(), key=str))
        ctx.add(Row("abuse", f"pickups beside {ABUSE_UPLOADS} trickling uploads (a byte every {ABUSE_INTERVAL:g} s) "
                    f"and {ABUSE_DOWNLOADS} stalled downloads from {ABUSE_ADDRESSES} addresses, wrk -t2 -c64", "req/s",
                    ours, ref, "same without them", rss_mib=svc.peak_rss_mib(), targets=[Target("p99_ms", "<", 100)],
                    note=f"uploads cut {min(u['cut'] for u in ups)}/{ABUSE_UPLOADS} after {span(ups)} "
                         f"(answers of the last run: {statuses}); downloads cut "
                         f"{min(d['cut'] for d in downs)}/{ABUSE_DOWNLOADS} after {span(downs)}; a normal 1 MiB "
                         f"upload meanwhile took {', '.join('failed' if u is None else f'{u:.2f} s' for u in uploads_done)}; "
                         f"service threads while attacked: {', '.join(str(m.extra['threads']) for m in ours)}; "
                         f"{check_all_ok('abuse', ours)}"))
        if any(u is None for u in uploads_done):
            raise BenchError("the normal 1 MiB upload failed during the attack")
        if min(u["cut"] for u in ups) < ABUSE_UPLOADS or min(d["cut"] for d in downs) < ABUSE_DOWNLOADS:
            raise BenchError(f"abusers not all cut: {reports[-1]}")


# 200 addresses, each in a network of its own, guess codes as fast as the
# service lets them, at the default limits; the count of failed look-ups it
# answered (each one a guess) over GUESS_SECONDS is what it gives them in an
# hour too, once every network is locked for its 60 minutes.
GUESS_ADDRESSES = 200
GUESS_SECONDS = 150


@scenario("guessing")
def guessing(ctx: Context) -> None:
    import random
    import urllib.request

    with ctx.service("guessing"):
        results: list = []
        lock = threading.Lock()
        start = time.monotonic()
        stop = start + GUESS_SECONDS

        def attacker(n: int) -> None:
            ip = f"10.{n // 256}.{n % 256}.7"
            while time.monotonic() < stop:
                code = str(random.randint(10000, 99999))
                req = urllib.request.Request(f"http://127.0.0.1:{SERVICE_PORT}/share/select/?code={code}",
                                             headers={"X-Real-IP": ip})
                try:
                    with urllib.request.urlopen(req, timeout=10) as r:
                        status = r.status
                except urllib.error.HTTPError as e:
                    status = e.code
                except OSError:
                    status = 0
                with lock:
                    results.append((time.monotonic() - start, n, status))
                time.sleep(1.0)

        threads = [threading.Thread(target=attacker, args=(n,)) for n in range(GUESS_ADDRESSES)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        guesses = sorted(t for t, _, st in results if st == 404)
        locked_at_end = len({n for t, n, st in results if st == 423 and t > GUESS_SECONDS - 5})
        # Guesses needed for a first hit among 1,000 live five-digit codes.
        needed = 90_000 // 1000
        first_hit = guesses[needed - 1] if len(guesses) >= needed else None
        per_hour = len(guesses)
        m = Measurement(float(per_hour), None, {"first_hit_s": first_hit, "locked_at_end": locked_at_end})
        ctx.add(Row("guessing", f"failed look-ups the site accepted from {GUESS_ADDRESSES} addresses in "
                    f"{GUESS_SECONDS} s, defaults", "guesses", [m],
                    note=f"{locked_at_end}/{GUESS_ADDRESSES} networks locked at the end, so this is the hour's count "
                         f"too; with 1,000 live five-digit codes a hit takes {needed} guesses on average, reached after "
                         f"{'%.1f s' % first_hit if first_hit is not None else 'never'}; expected hits an hour "
                         f"{per_hour / needed:.1f}"))


# ------------------------------------------------------------------ sharing


def share_text(text: str, style: str = "forever", ip: str = "192.0.2.1") -> str:
    status, body = form_request("/share/text/", {"text": text, "expire_value": "1", "expire_style": style},
                                {"X-Real-IP": ip})
    if status != 200:
        raise BenchError(f"POST /share/text/ answered {status}: {body}")
    return body["detail"]["code"]


def spread_lua(method: str, path: str, body: str = "", content_type: str = "", first_octet: int = 10) -> str:
    """wrk script whose every request comes from an address of its own
    (X-Real-IP, believed from loopback), as a crowd of clients would send
    them: the limiters count per address (a look-up while it is in flight,
    so many at once from one address would be refused past its failure
    limit, as a guessing client's are), and no address comes twice within
    4 Mi requests of a wrk thread (the second octet is the thread's, the
    other two count)."""
    header = f'["Content-Type"] = "{content_type}",\n    ' if content_type else ""
    quoted = body.replace("\\", "\\\\").replace("'", "\\'")
    # id is a global: a local would be the chunk's own, never the one
    # setup() gives each thread, and every thread would send the same
    # addresses.
    return f"""
local counter = 0
id = 0
function setup(thread)
  thread:set("id", id)
  id = id + 1
end
function request()
  counter = counter + 1
  return wrk.format("{method}", "{path}", {{
    {header}["X-Real-IP"] = "{first_octet}." .. (id * 64 + math.floor(counter / 65536) % 64) .. "." ..
                    (math.floor(counter / 256) % 256) .. "." .. (counter % 256),
  }}{f", '{quoted}'" if body else ""})
end
"""


def pickup_lua(code: str) -> str:
    return spread_lua("POST", "/share/select/", f'{{"code":"{code}"}}', "application/json")


def floor_measure(ctx: Context, args: list) -> Measurement:
    binary = ctx.compile(BENCH_DIR / "floors" / "sqlite_floor.cpp", ["-lsqlite3"])
    p = subprocess.run([str(binary)] + args + [str(ctx.duration)], capture_output=True, text=True,
                       timeout=ctx.duration + 60)
    m = re.search(r"rate ([\d.]+)", p.stdout)
    if p.returncode != 0 or not m:
        raise BenchError(f"sqlite floor failed: {p.stderr.strip()}")
    return Measurement(float(m.group(1)))


@scenario("pickup")
def pickup(ctx: Context) -> None:
    with ctx.service("pickup") as svc:
        # The failed look-up counts against the error limiter: key it to an address nobody else uses.
        probe("POST", "/share/select/", "pickup", b"{}", {"Content-Type": "application/json", "X-Real-IP": "192.0.2.250"})
        code = share_text("a text that is picked up over and over")
        status, body = json_request("POST", "/share/select/", {"code": code})
        if status != 200:
            raise BenchError(f"pickup of a fresh share answered {status}: {body}")
        script = ctx.lua("pickup", pickup_lua(code))
        floor_db = copy_db(svc.db_path, ctx.tmpdir("pickup-floor") / "floor.db")
        ours, ref = paired(ctx.runs, lambda: wrk_measure("/share/select/", ctx, 29344, script=script),
                           lambda: floor_measure(ctx, ["pickup", str(floor_db), code]))
        ctx.add(Row("pickup", "POST /share/select/, wrk -t2 -c64", "req/s", ours, ref, "pickup floor (SQLite C API loop)",
                    rss_mib=svc.peak_rss_mib(), targets=[Target("ratio", ">=", 0.8), Target("p99_ms", "<", 10)],
                    note=check_all_ok("pickup", ours)))


# Every request carries its own X-Real-IP (a valid address: an invalid one
# falls back to the peer's, which the upload limiter, 10 a minute per
# address, soon refuses).
SHARE_TEXT_LUA = spread_lua("POST", "/share/text/", "text=hello+from+the+benchmark&expire_value=1&expire_style=forever",
                            "application/x-www-form-urlencoded")


@scenario("share text")
def share_text_scenario(ctx: Context) -> None:
    with ctx.service("share-text") as svc:
        probe("POST", "/share/text/", "share text", b"", {"Content-Type": "application/x-www-form-urlencoded",
                                                          "X-Real-IP": "192.0.2.200"})
        script = ctx.lua("share-text", SHARE_TEXT_LUA)
        floor_db = copy_db(svc.db_path, ctx.tmpdir("insert-floor") / "floor.db")
        ours, ref = paired(ctx.runs, lambda: wrk_measure("/share/text/", ctx, 29344, script=script),
                           lambda: floor_measure(ctx, ["insert", str(floor_db)]))
        ctx.add(Row("share text", "POST /share/text/, wrk -t2 -c64", "req/s", ours, ref,
                    "insert floor (count + insert loop)", rss_mib=svc.peak_rss_mib(),
                    targets=[Target("ratio", ">=", 0.8)], note=check_all_ok("share text", ours)))


_ip_counter = [0]


def next_ip() -> str:
    _ip_counter[0] += 1
    n = _ip_counter[0]
    return f"198.18.{n // 256 % 256}.{n % 256}"


def upload_file(conn: Conn, path: Path, size: int, name: str = "bench.bin", style: str = "day"):
    with open(path, "rb") as f:
        body = multipart_body({"expire_value": "1", "expire_style": style}, "file", name, f, 0, size)
        status, _, data = conn.request("POST", "/share/file/", body,
                                       {"Content-Type": MULTIPART_TYPE, "X-Real-IP": next_ip()})
    return status, data


BIG_UPLOAD_SETTINGS = {"uploadSize": 4 * GiB}


@scenario("download")
def download(ctx: Context) -> None:
    size = (64 if ctx.quick else 256) * MiB
    src = ctx.random_file(size)
    with ctx.service("download", settings=BIG_UPLOAD_SETTINGS) as svc:
        probe("POST", "/share/file/", "download", b"", {"Content-Type": MULTIPART_TYPE, "X-Real-IP": "192.0.2.201"})
        status, data = upload_file(Conn(), src, size)
        if status != 200:
            raise BenchError(f"upload of the download file answered {status}: {data[:300]!r}")
        code = json.loads(data)["detail"]["code"]
        status, body = json_request("POST", "/share/select/", {"code": code})
        if status != 200:
            raise BenchError(f"pickup answered {status}: {body}")
        link = body["detail"]["text"]
        probe("GET", link, "download")
        webroot = ctx.tmpdir("download-web")
        os.link(src, webroot / "file.bin") if os.stat(src).st_dev == os.stat(webroot).st_dev else shutil.copy(src, webroot / "file.bin")
        conf = f"""
    location /file.bin {{ root {webroot}; sendfile on; }}"""
        with ctx.nginx("download", conf):
            ours, ref = paired(ctx.runs, lambda: wrk_bytes(link, ctx, 29344, conns=4, timeout_s=30),
                               lambda: wrk_bytes("/file.bin", ctx, NGINX_PORT, conns=4, timeout_s=30))
        ctx.add(Row("download", f"GET of a {size // MiB} MiB share, wrk -t2 -c4", "B/s", ours, ref,
                    "nginx sendfile", rss_mib=svc.peak_rss_mib(), targets=[Target("ratio", ">=", 0.8)],
                    note=check_all_ok("download", ours)))


def parallel_uploads(port: int, path: str, src: Path, size: int, conns: int, per_conn: int,
                     make_body: Callable, check: Callable, method: str = "POST") -> Measurement:
    """conns connections each send per_conn uploads back to back; throughput over the wall time."""
    import threading

    errors: list = []

    def worker():
        c = Conn(port)
        try:
            with open(src, "rb") as f:
                for _ in range(per_conn):
                    body, headers = make_body(f)
                    status, _, data = c.request(method, path, body, headers)
                    if not check(status):
                        errors.append(f"{status} {data[:200]!r}")
                        return
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(repr(e))
        finally:
            c.close()

    threads = [threading.Thread(target=worker) for _ in range(conns)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - t0
    if errors:
        raise BenchError(f"upload to port {port} failed: {errors[0]}")
    return Measurement(size * conns * per_conn / elapsed, None, {"seconds": elapsed})


@scenario("upload")
def upload(ctx: Context) -> None:
    cases = [(10 * MiB, 3, 3 if ctx.quick else 8, ctx.runs)]
    if ctx.quick:
        log("  (quick mode: the 1 GiB upload is left out)")
    else:
        cases.append((1 * GiB, 2, 1, ctx.runs))
    nginx_conf = f"""
    location /share/file/ {{
      client_body_in_file_only clean;
      client_body_buffer_size 1m;
      client_max_body_size 0;
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
      proxy_pass http://127.0.0.1:{NGINX_UPSTREAM_PORT};
    }}"""
    with ctx.service("upload", settings=BIG_UPLOAD_SETTINGS) as svc, ctx.nginx("upload", nginx_conf):
        probe("POST", "/share/file/", "upload", b"", {"Content-Type": MULTIPART_TYPE, "X-Real-IP": "192.0.2.202"})
        stored = svc.workdir / "data" / "share"
        for size, conns, per_conn, runs in cases:
            src = ctx.random_file(size)

            def body(f, size=size):
                return (multipart_body({"expire_value": "1", "expire_style": "day"}, "file", "bench.bin", f, 0, size),
                        {"Content-Type": MULTIPART_TYPE, "X-Real-IP": next_ip()})

            def ours(size=size, conns=conns, per_conn=per_conn, src=src):
                m = parallel_uploads(29344, "/share/file/", src, size, conns, per_conn, body, lambda s: s == 200)
                shutil.rmtree(stored, ignore_errors=True)  # keep the disk from filling up
                return m

            def ref(size=size, conns=conns, per_conn=per_conn, src=src):
                return parallel_uploads(NGINX_PORT, "/share/file/", src, size, conns, per_conn, body,
                                        lambda s: s == 200)

            a, b = paired(runs, ours, ref)
            label = f"POST /share/file/ of {size // MiB} MiB, {conns} connections x {per_conn}"
            ctx.add(Row("upload", label, "B/s", a, b, "nginx client_body_in_file_only",
                        rss_mib=svc.peak_rss_mib(),
                        targets=[Target("ratio", ">=", 0.7), Target("rss_mib", "<", 64)]))

        # curl -T: the raw body against the multipart form of the same size.
        size = 64 * MiB if ctx.quick else 1 * GiB
        src = ctx.random_file(size)

        def put(f, size=size):
            return [(f, 0, size)], {"Content-Type": "application/octet-stream", "X-Real-IP": next_ip()}

        def form(f, size=size):
            return (multipart_body({"expire_value": "1", "expire_style": "day"}, "file", "bench.bin", f, 0, size),
                    {"Content-Type": MULTIPART_TYPE, "X-Real-IP": next_ip()})

        def run(make, method, path, size=size, src=src):
            m = parallel_uploads(29344, path, src, size, 1, 1, make, lambda s: s in (200, 201), method)
            shutil.rmtree(stored, ignore_errors=True)
            return m

        a, b = paired(ctx.runs, lambda: run(put, "PUT", "/bench.bin"),
                      lambda: run(form, "POST", "/share/file/"))
        ctx.add(Row("upload", f"PUT /bench.bin of {size // MiB} MiB (curl -T)", "B/s", a, b,
                    "POST /share/file/ multipart, same size", rss_mib=svc.peak_rss_mib(),
                    targets=[Target("ratio", ">=", 0.9), Target("rss_mib", "<", 64)]))


# ------------------------------------------------------------ chunked upload

CHUNK = 5 * MiB


def cpu_seconds(pid: int | None = None) -> float:
    """User + system CPU of a process (all its threads), or of this one."""
    if pid is None:
        r = resource.getrusage(resource.RUSAGE_SELF)
        return r.ru_utime + r.ru_stime
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_note(ms: list, server: str) -> str:
    """Median CPU seconds of the server and of this client over the runs."""
    def med(key):
        return statistics.median(m.extra[key] for m in ms)
    return f"{server} {med('server_cpu'):.2f} s CPU + client {med('client_cpu'):.2f} s per run"


def chunked_upload(src: Path, size: int, file_hash: str, at_once: int = 1, pid: int | None = None) -> Measurement:
    """Announce, send every chunk, complete. at_once connections each take the
    next chunk not yet sent (the web client sends three at once). The
    completion is timed on its own as well (the merge). With the service's
    pid, its CPU time and this client's are kept too: on two shared cores
    they tell where the run's time went better than the wall clock alone."""
    import threading

    total = (size + CHUNK - 1) // CHUNK
    cpu0 = (cpu_seconds(pid), cpu_seconds()) if pid else None
    t0 = time.monotonic()
    status, body = json_request("POST", "/chunk/upload/init/", {"file_name": "bench-chunked.bin", "chunk_size": CHUNK,
                                                                 "file_size": size, "file_hash": file_hash})
    if status != 200:
        raise BenchError(f"chunk init answered {status}: {body}")
    upload_id = body["detail"]["upload_id"]
    next_index = iter(range(total))
    lock = threading.Lock()
    errors: list = []

    def sender():
        c = Conn()
        try:
            with open(src, "rb") as f:
                while not errors:
                    with lock:
                        i = next(next_index, None)
                    if i is None:
                        return
                    off = i * CHUNK
                    part = multipart_body({}, "chunk", "blob", f, off, min(CHUNK, size - off))
                    status, _, data = c.request("POST", f"/chunk/upload/chunk/{upload_id}/{i}", part,
                                                {"Content-Type": MULTIPART_TYPE})
                    if status != 200:
                        errors.append(f"chunk {i} answered {status}: {data[:200]!r}")
        except Exception as e:  # noqa: BLE001 (reported below)
            errors.append(repr(e))
        finally:
            c.close()

    if at_once == 1:
        sender()
    else:
        threads = [threading.Thread(target=sender) for _ in range(at_once)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    if errors:
        raise BenchError(errors[0])
    t1 = time.monotonic()
    c = Conn()
    status, _, data = c.request("POST", f"/chunk/upload/complete/{upload_id}",
                                json.dumps({"expire_value": 1, "expire_style": "day"}).encode(),
                                {"Content-Type": "application/json", "X-Real-IP": next_ip()})
    t2 = time.monotonic()
    c.close()
    if status != 200:
        raise BenchError(f"completion answered {status}: {data[:200]!r}")
    extra = {"merge_seconds": t2 - t1, "total_seconds": t2 - t0}
    if cpu0:
        extra.update(server_cpu=cpu_seconds(pid) - cpu0[0], client_cpu=cpu_seconds() - cpu0[1])
    return Measurement(size / (t2 - t0), None, extra)


def tus_upload(src: Path, size: int, pid: int | None = None) -> Measurement:
    c = Conn(TUS_PORT)
    cpu0 = (cpu_seconds(pid), cpu_seconds()) if pid else None
    t0 = time.monotonic()
    status, headers, data = c.request("POST", "/files", b"", {"Tus-Resumable": "1.0.0", "Upload-Length": str(size)})
    if status != 201:
        raise BenchError(f"tus creation answered {status}: {data[:200]!r}")
    loc = headers["Location"]
    path = loc[loc.index("/files"):]
    with open(src, "rb") as f:
        for off in range(0, size, CHUNK):
            status, _, data = c.request("PATCH", path, [(f, off, min(CHUNK, size - off))],
                                        {"Tus-Resumable": "1.0.0", "Upload-Offset": str(off),
                                         "Content-Type": "application/offset+octet-stream"})
            if status != 204:
                raise BenchError(f"tus PATCH at {off} answered {status}: {data[:200]!r}")
    elapsed = time.monotonic() - t0
    c.close()
    extra = {"total_seconds": elapsed}
    if cpu0:
        extra.update(server_cpu=cpu_seconds(pid) - cpu0[0], client_cpu=cpu_seconds() - cpu0[1])
    return Measurement(size / elapsed, None, extra)


def install_tus() -> None:
    """The tus reference's packages, installed on first use (run.py calls this
    before the run leaves the machine's network)."""
    pkg = BENCH_DIR / "tus"
    if not shutil.which("node"):
        raise Skip("tus reference: node is missing (apt-get install nodejs npm)")
    if not (pkg / "node_modules" / "@tus" / "server").exists():
        if not shutil.which("npm"):
            raise Skip("tus reference: npm is missing")
        log("  (installing the tus reference server with npm ci)")
        p = subprocess.run([tool("npm"), "ci", "--no-audit", "--no-fund"], cwd=pkg, capture_output=True, text=True)
        if p.returncode != 0:
            raise Skip(f"tus reference: npm ci failed: {p.stderr.strip()[-500:]}")


class TusServer:
    def __init__(self, ctx: Context):
        self.ctx = ctx
        self.dir = ctx.tmpdir("tus-store")
        self.proc = None

    def __enter__(self):
        pkg = BENCH_DIR / "tus"
        install_tus()
        self.log = open(self.dir.parent / "tus.log", "wb")
        self.proc = spawn([tool("node"), str(pkg / "server.js"), str(TUS_PORT), str(self.dir)], cwd=pkg,
                          stdout=self.log, stderr=self.log)
        wait_port(TUS_PORT, self.proc, "the tus server", timeout=60)
        return self

    def clear(self):
        for p in self.dir.iterdir():
            p.unlink()

    def __exit__(self, *exc):
        stop_process(self.proc)
        self.log.close()


def sha256_hex(path: Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(8 * MiB)
            if not b:
                return h.hexdigest()
            h.update(b)


def merge_reference(chunk_dir: Path, total: int, out: Path) -> float:
    """cat of the chunk files into one file, then openssl's SHA-256 of it."""
    files = [str(chunk_dir / f"{i}.part") for i in range(total)]
    t0 = time.monotonic()
    with open(out, "wb") as o:
        subprocess.run(["cat"] + files, stdout=o, check=True)
    subprocess.run([tool("openssl"), "dgst", "-sha256", str(out)], check=True, capture_output=True)
    elapsed = time.monotonic() - t0
    out.unlink()
    return elapsed


@scenario("chunked upload")
def chunked(ctx: Context) -> None:
    """Also yields "merge": the completion alone against cat + openssl dgst of
    copies of the same chunk files, in the same run."""
    size = (256 * MiB) if ctx.quick else GiB
    runs = ctx.runs
    src = ctx.random_file(size)
    total = (size + CHUNK - 1) // CHUNK
    # The reference's own copy of the chunk files, cut the same way.
    ref_chunks = ctx.tmpdir("merge-ref-chunks")
    with open(src, "rb") as f:
        for i in range(total):
            (ref_chunks / f"{i}.part").write_bytes(f.read(CHUNK))
    # A GiB of fresh dirty pages would be written back during the first runs.
    os.sync()
    with ctx.service("chunked", settings=BIG_UPLOAD_SETTINGS) as svc, TusServer(ctx) as tus:
        probe("GET", "/chunk/upload/status/no-such-upload", "chunked upload")
        merge_ref: list = []

        def ours(at_once=1):
            # A fresh declared digest per run: a matching unfinished session would be resumed.
            m = chunked_upload(src, size, os.urandom(32).hex(), at_once, svc.proc.pid)
            if at_once == 1:
                merge_ref.append(Measurement(merge_reference(ref_chunks, total, ctx.root / "merge-ref.out")))
            shutil.rmtree(svc.workdir / "data" / "share", ignore_errors=True)
            return m

        def ref():
            m = tus_upload(src, size, tus.proc.pid)
            tus.clear()
            return m

        # Sequential, the reference and three at once in turns, the order
        # rotating so that drift of the machine hits all alike.
        a, b, par = [], [], []
        sides = [(a, ours), (b, ref), (par, lambda: ours(3))]
        for i in range(runs):
            for j in range(3):
                out, run = sides[(i + j) % 3]
                out.append(run())
        rss = svc.peak_rss_mib()
        targets = [Target("ratio", ">=", 2), Target("rss_mib", "<", 64)]
        ref_cpu = cpu_note(b, "tus")
        ctx.add(Row("chunked upload", f"{size // MiB} MiB in 5 MiB chunks, sequential, incl. completion", "B/s", a, b,
                    "@tus/server file store, same 5 MiB requests", rss_mib=rss, targets=targets,
                    note=f"{cpu_note(a, 'service')}; {ref_cpu}"))
        ctx.add(Row("chunked upload", f"{size // MiB} MiB in 5 MiB chunks, three at once, incl. completion", "B/s",
                    par, b, "@tus/server file store, same 5 MiB requests (sequential)", rss_mib=rss,
                    targets=targets, note=f"{cpu_note(par, 'service')}; {ref_cpu}"))
        merges = [Measurement(m.extra["merge_seconds"]) for m in a]
        ctx.add(Row("merge", f"completion of a {size // MiB} MiB session", "s", merges, merge_ref,
                    "cat of the chunk files + openssl dgst -sha256", lower_is_better=True, rss_mib=rss,
                    targets=[Target("ratio", "<=", 1.3)]))


# -------------------------------------------------------------- administrator


def fill_shares(db_path: Path, n: int, expired: bool, files_root: Path | None = None, keyword_every: int = 100):
    """Inserts n share rows directly; with files_root, each gets a small stored file."""
    con = sqlite3.connect(db_path)
    rows = []
    for i in range(n):
        name = f"report_{i}" if i % keyword_every == 0 else f"document_{i}"
        folder = f"share/data/2024/01/01/{i:032x}"
        uuid_name = f"{name}.txt"
        if files_root is not None:
            d = files_root / folder
            d.mkdir(parents=True)
            (d / uuid_name).write_bytes(b"x" * 64)
        rows.append((f"B{i:07d}", name, ".txt", uuid_name, folder, 64, "",
                     "2024-01-02 00:00:00+08:00" if expired else None, -1, 0, "2024-01-01 00:00:00+08:00", "", 0, ""))
    con.executemany(
        "INSERT INTO filecodes (code, prefix, suffix, uuid_file_name, file_path, size, text, expired_at, "
        "expired_count, used_count, created_at, file_hash, is_chunked, upload_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)
    con.commit()
    con.close()


@scenario("admin list")
def admin_list(ctx: Context) -> None:
    n = 20_000 if ctx.quick else 100_000
    with ctx.service("admin-list", prepare=lambda wd, db: fill_shares(db, n, expired=False)) as svc:
        probe("POST", "/admin/login", "admin list", b"{}", {"Content-Type": "application/json"})
        status, body = json_request("POST", "/admin/login", {"password": ADMIN_PASSWORD})
        if status != 200:
            raise BenchError(f"login answered {status}: {body}")
        auth = f"Authorization: Bearer {body['detail']['token']}"
        path = "/admin/file/list?page=1&size=10&keyword=report"
        status, _, data = request("GET", path, headers={"Authorization": auth.split(": ", 1)[1]})
        if status != 200:
            raise BenchError(f"list answered {status}: {data[:200]!r}")
        ms = [wrk_measure(path, ctx, 29344, conns=4, headers=[auth]) for _ in range(max(1, ctx.runs // 2))]
        ctx.add(Row("admin list", f"GET /admin/file/list?keyword=report on {n:,} shares, wrk -t2 -c4", "req/s", ms,
                    rss_mib=svc.peak_rss_mib(), targets=[Target("p99_ms", "<", 5)],
                    note=check_all_ok("admin list", ms)))


def admin_token() -> str:
    probe("POST", "/admin/login", "admin login", b"{}", {"Content-Type": "application/json"})
    status, body = json_request("POST", "/admin/login", {"password": ADMIN_PASSWORD})
    if status != 200:
        raise BenchError(f"login answered {status}: {body}")
    return body["detail"]["token"]


@scenario("growth")
def growth(ctx: Context) -> None:
    """Pickups and the keyword list as the table grows. The keyword matches
    1,000 shares at every size, so that what grows is only what an index
    should hide; each size is compared with the smallest, measured in the
    same run (not interleaved: each size is a service of its own)."""
    sizes = (10_000, 100_000) if ctx.quick else (10_000, 100_000, 1_000_000)
    found: dict[int, tuple] = {}
    for n in sizes:
        fill = lambda wd, db, n=n: fill_shares(db, n, expired=False, keyword_every=max(1, n // 1000))
        log(f"  ({n:,} shares)")
        with ctx.service(f"growth-{n}", prepare=fill) as svc:
            auth = f"Authorization: Bearer {admin_token()}"
            path = "/admin/file/list?page=1&size=10&keyword=report"
            probe("POST", "/share/select/", "pickup", b"{}",
                  {"Content-Type": "application/json", "X-Real-IP": "192.0.2.250"})
            code = share_text("a text that is picked up over and over")
            script = ctx.lua(f"growth-{n}", pickup_lua(code))
            pick, lst = paired(ctx.runs, lambda: wrk_measure("/share/select/", ctx, 29344, script=script),
                               lambda: wrk_measure(path, ctx, 29344, conns=4, headers=[auth]))
            found[n] = (pick, lst, svc.peak_rss_mib())
    base = sizes[0]
    for n in sizes:
        pick, lst, rss = found[n]
        flat = [Target("ratio", ">=", 0.8)] if n != base else []
        ctx.add(Row("growth", f"pickup, {n:,} shares, wrk -t2 -c64", "req/s", pick, found[base][0],
                    f"{base:,} shares", rss_mib=rss, targets=flat, note=check_all_ok("pickup", pick)))
        ctx.add(Row("growth", f"admin list keyword (1,000 matches), {n:,} shares, wrk -t2 -c4", "req/s", lst,
                    found[base][1], f"{base:,} shares", rss_mib=rss, targets=flat + [Target("p99_ms", "<", 5)],
                    note=check_all_ok("admin list", lst)))


@scenario("expiry sweep")
def expiry_sweep(ctx: Context) -> None:
    n = 10_000 if ctx.quick else 100_000

    def prepare(workdir: Path, db: Path):
        log(f"  (writing {n:,} expired shares and their files)")
        fill_shares(db, n, expired=True, files_root=workdir / "data")

    svc = ctx.service("expiry", prepare=prepare)
    svc.start(wait=False)
    try:
        first = svc.wait_log("开始清理过期文件", 30)
        if first is None:
            raise Skip("expiry sweep: the service never logged 开始清理过期文件 (job not wired yet)")
        # Four times the target is enough to tell; past it the run is cut short.
        cap = 120.0
        done = svc.wait_log("过期文件清理完成", cap)
        unfinished = done is None
        if unfinished:
            if svc.proc.poll() is not None:
                raise BenchError(f"the service ended during the sweep:\n{svc.log_text()[-1500:]}")
            done = time.monotonic() - svc.started_at
        rss = svc.peak_rss_mib()
    finally:
        svc.stop()
    # Counted once the service has stopped: its sweep removes folders while it runs.
    left = sum(1 for _, _, files in os.walk(svc.workdir / "data" / "share") for f in files if f.endswith(".txt"))
    ctx.add(Row("expiry sweep", f"one expired-share job over {n:,} shares with files (from process start)", "s",
                [Measurement(done, None, {"job_seconds": done - first})], lower_is_better=True, rss_mib=rss,
                targets=[Target("value", "<", 30), Target("rss_mib", "<", 64)],
                note=(f"UNFINISHED after {cap:.0f} s; " if unfinished else "")
                + f"job alone {done - first:.2f} s; {left} stored .txt files left afterwards"))


# ------------------------------------------------------------- the S3 store


class SwiftForBench:
    """The Swift S3 store of the tests, started by stowly_s3_bench --serve (built
    beside the service) and stopped when its stdin closes."""

    def __init__(self, stowly: Path):
        helper = stowly.parent / "stowly_s3_bench"
        if not helper.exists():
            raise Skip(f"s3 store: {helper} is missing (build the stowly_s3_bench target)")
        self.proc = subprocess.Popen([str(helper), "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise BenchError(f"the Swift store did not start: {self.proc.stderr.read()[-1500:]}")
        self.info = json.loads(line)

    def stop(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def aws(ctx: Context, store: dict, *args: str) -> float:
    """Runs one awscli command against the store; answers its wall time."""
    cfg = ctx.root / "aws-config"
    cfg.write_text("[default]\nregion = us-east-1\ns3 =\n  addressing_style = path\n")
    env = dict(os.environ, AWS_ACCESS_KEY_ID=store["access_key"], AWS_SECRET_ACCESS_KEY=store["secret_key"],
               AWS_CONFIG_FILE=str(cfg), AWS_SHARED_CREDENTIALS_FILE="/dev/null", AWS_PAGER="")
    t0 = time.monotonic()
    p = subprocess.run(["aws", "--endpoint-url", store["endpoint"], "s3", *args], env=env, capture_output=True,
                       text=True, timeout=600)
    if p.returncode != 0:
        raise BenchError(f"aws s3 {' '.join(args)} failed: {p.stderr[-800:]}")
    return time.monotonic() - t0


@scenario("s3 store")
def s3_store(ctx: Context) -> None:
    if not shutil.which("aws"):
        raise Skip("s3 store: awscli is missing (apt-get install awscli)")
    size = (64 if ctx.quick else 256) * MiB
    src = ctx.random_file(size)
    store = SwiftForBench(ctx.stowly)
    try:
        settings = dict(BIG_UPLOAD_SETTINGS, file_storage="s3", s3_endpoint_url=store.info["endpoint"],
                        s3_bucket_name=store.info["bucket"], s3_access_key_id=store.info["access_key"],
                        s3_secret_access_key=store.info["secret_key"], s3_signature_version="s3v4",
                        s3_region_name="auto", s3_proxy=1)
        bucket = store.info["bucket"]
        with ctx.service("s3", settings=settings) as svc:
            links = []

            def ours_up() -> Measurement:
                t0 = time.monotonic()
                status, data = upload_file(Conn(), src, size)
                elapsed = time.monotonic() - t0
                if status != 200:
                    raise BenchError(f"upload to the S3 store answered {status}: {data[:300]!r}")
                code = json.loads(data)["detail"]["code"]
                status, body = json_request("POST", "/share/select/", {"code": code})
                if status != 200:
                    raise BenchError(f"pickup answered {status}: {body}")
                links.append(body["detail"]["text"])
                return Measurement(size / elapsed, None, {})

            def ref_up() -> Measurement:
                return Measurement(size / aws(ctx, store.info, "cp", "--quiet", str(src), f"s3://{bucket}/ref.bin"),
                                   None, {})

            up, up_ref = paired(ctx.runs, ours_up, ref_up)
            ctx.add(Row("s3 store", f"upload of {size // MiB} MiB through the service to Swift", "B/s", up, up_ref,
                        "aws s3 cp to the same store", rss_mib=svc.peak_rss_mib(),
                        targets=[Target("ratio", ">=", 0.9), Target("rss_mib", "<", 64)]))

            def ours_down() -> Measurement:
                c = Conn()
                t0 = time.monotonic()
                status, _, data = c.request("GET", links[0])
                elapsed = time.monotonic() - t0
                c.close()
                if status != 200 or len(data) != size:
                    raise BenchError(f"download from the S3 store answered {status} with {len(data)} bytes")
                return Measurement(size / elapsed, None, {})

            def ref_down() -> Measurement:
                return Measurement(size / aws(ctx, store.info, "cp", "--quiet", f"s3://{bucket}/ref.bin", "/dev/null"),
                                   None, {})

            down, down_ref = paired(ctx.runs, ours_down, ref_down)
            ctx.add(Row("s3 store", f"download of {size // MiB} MiB streamed through the service (s3_proxy 1)", "B/s",
                        down, down_ref, "aws s3 cp from the same store", rss_mib=svc.peak_rss_mib(),
                        targets=[Target("ratio", ">=", 0.9), Target("rss_mib", "<", 64)]))

            big = (256 if ctx.quick else 1024) * MiB
            big_src = ctx.random_file(big)
            digest = hashlib.sha256()
            with open(big_src, "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    digest.update(block)
            m = chunked_upload(big_src, big, digest.hexdigest())
            ctx.add(Row("s3 store", f"chunked upload of {big // MiB} MiB in 5 MiB chunks to Swift", "B/s", [m], [], "",
                        rss_mib=svc.peak_rss_mib(), targets=[Target("rss_mib", "<", 64)],
                        note=f"completion {m.extra['merge_seconds']:.2f} s"))
    finally:
        store.stop()


# ---------------------------------------------------------------- site page


@scenario("site page")
def site_page(ctx: Context) -> None:
    with ctx.service("site") as svc:
        status, _, page = request("GET", "/")
        if status == 404:
            raise Skip("site page: GET / answers 404 (page not wired yet)")
        if status != 200:
            raise BenchError(f"GET / answered {status}: {page[:200].decode(errors='replace')}")
        m = re.search(rb'"/?(assets/[^"]+\.js)"', page)
        if not m:
            raise Skip("site page: no entry script under assets/ in the page")
        asset = "/" + m.group(1).decode()
        status, _, script = request("GET", asset)
        if status != 200:
            raise Skip(f"site page: GET {asset} answered {status}")
        web = ctx.tmpdir("site-web")
        (web / "index.html").write_bytes(page)
        (web / asset.lstrip("/")).parent.mkdir(parents=True, exist_ok=True)
        (web / asset.lstrip("/")).write_bytes(script)
        # The gzip copies the service has, for nginx's gzip_static.
        for path, name in (("/", "index.html"), (asset, asset.lstrip("/"))):
            status, headers, gz = request("GET", path, headers={"Accept-Encoding": "gzip"})
            if status == 200 and headers.get("Content-Encoding") == "gzip":
                (web / (name + ".gz")).write_bytes(gz)
        conf = f"""
    root {web};
    gzip_static on;
    location = / {{ default_type "text/html; charset=utf-8"; add_header Cache-Control no-cache; try_files /index.html =404; }}
    location /assets/ {{ }}"""
        compressed = ["Accept-Encoding: gzip, br"]
        with ctx.nginx("site", conf):
            for path, target, what, headers in (("/", 0.5, "page", None), (asset, 0.7, "entry script", None),
                                                ("/", 1.0, "page, gzip and br accepted", compressed),
                                                (asset, 1.0, "entry script, gzip and br accepted", compressed)):
                ours, ref = paired(ctx.runs, lambda p=path, h=headers: wrk_measure(p, ctx, 29344, headers=h),
                                   lambda p=path, h=headers: wrk_measure(p, ctx, NGINX_PORT, headers=h))
                ref_name = "nginx gzip_static (same .gz files)" if headers else "nginx static file"
                ctx.add(Row("site page", f"GET {path} ({what}), wrk -t2 -c64", "req/s", ours, ref,
                            ref_name, rss_mib=svc.peak_rss_mib(),
                            targets=[Target("ratio", ">=", target)], note=check_all_ok(path, ours)))


# ------------------------------------------------------ before/after rewrite

# The last commit before the HTTP server was rewritten.
BASELINE_COMMIT = "748cc5b"


def baseline_binary(ctx: Context) -> Path:
    """The service as of BASELINE_COMMIT, built in Release outside the repository
    (kept under /tmp between runs); --baseline names a ready one instead."""
    if ctx.baseline is not None:
        return ctx.baseline
    home = Path(f"/tmp/stowly-baseline-{BASELINE_COMMIT}")
    binary = home / "build" / "stowly"
    if binary.exists():
        return binary
    src = home / "src"
    if not (src / "CMakeLists.txt").exists():
        src.mkdir(parents=True, exist_ok=True)
        archive = subprocess.run(["git", "-C", str(REPO_DIR), "archive", BASELINE_COMMIT], capture_output=True)
        if archive.returncode != 0:
            raise Skip(f"before/after: commit {BASELINE_COMMIT} is not in this clone: {archive.stderr.decode().strip()}")
        subprocess.run(["tar", "-x", "-C", str(src)], input=archive.stdout, check=True)
    log(f"  (building {BASELINE_COMMIT} in Release under {home}; a few minutes, once)")
    with open(home / "build.log", "wb") as out:
        for cmd in (["cmake", "-S", str(src), "-B", str(home / "build"), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                     "-DSTOWLY_TESTS=OFF"],
                    ["cmake", "--build", str(home / "build"), "--target", "stowly", "-j", "2"]):
            if subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT).returncode != 0:
                raise BenchError(f"building {BASELINE_COMMIT} failed; see {home / 'build.log'}")
    return binary


@scenario("before/after")
def before_after(ctx: Context) -> None:
    old = baseline_binary(ctx)

    def router(binary: Path, tag: str) -> Measurement:
        with ctx.service(f"ba-router-{tag}", binary=binary):
            return wrk_measure(NOT_FOUND_PATH, ctx, 29344)

    def pickup_run(binary: Path, tag: str) -> Measurement:
        with ctx.service(f"ba-pickup-{tag}", binary=binary):
            code = share_text("a text that is picked up over and over")
            script = ctx.lua(f"ba-pickup-{tag}-{code}", pickup_lua(code))
            return wrk_measure("/share/select/", ctx, 29344, script=script)

    # Each run starts its own process (both listen on the same port),
    # alternating which side goes first.
    for label, fn in (("404 through the pipeline (router floor), wrk -t2 -c64", router),
                      ("POST /share/select/ (pickup), wrk -t2 -c64", pickup_run)):
        ours, ref = paired(ctx.runs, lambda fn=fn: fn(ctx.stowly, "new"), lambda fn=fn: fn(old, "old"))
        ctx.add(Row("before/after", label, "req/s", ours, ref, f"before the server rewrite ({BASELINE_COMMIT})",
                    targets=[Target("ratio", ">=", 0.95)], note=check_all_ok(label, ours) if "pickup" in label else ""))


# ------------------------------------------------------------ shared limiters

# A failed look-up per request, each from an address of its own, so that the
# error limiter checks and counts every one and never refuses.
FAILED_LOOKUP_LUA = spread_lua("GET", "/share/select/?code=ZZZZZ")


class RedisServer:
    """A throwaway redis-server on a Unix socket, nothing saved."""

    def __init__(self, ctx: Context):
        self.dir = ctx.tmpdir("redis")
        self.sock = self.dir / "redis.sock"
        self.proc = None

    def cli(self, *args: str) -> str:
        p = subprocess.run([tool("redis-cli"), "-s", str(self.sock)] + list(args), capture_output=True, text=True,
                           timeout=10)
        return p.stdout.strip()

    def __enter__(self):
        self.proc = spawn([tool("redis-server"), "--port", "0", "--unixsocket", str(self.sock), "--save", "",
                           "--appendonly", "no", "--dir", str(self.dir)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while self.cli("PING") != "PONG":
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise BenchError("redis-server did not start")
            time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        stop_process(self.proc)


@scenario("limiter redis")
def limiter_redis(ctx: Context) -> None:
    script = ctx.lua("failed-lookup", FAILED_LOOKUP_LUA)
    with RedisServer(ctx) as redis:
        def run(args: list, tag: str) -> Measurement:
            redis.cli("FLUSHALL")
            with ctx.service(f"limiter-{tag}", args=args, settings={"errorSiteCount": 0}) as svc:
                m = wrk_measure("/share/select/?code=ZZZZZ", ctx, 29344, script=script)
                m.extra["rss_mib"] = svc.peak_rss_mib()
            if args and int(redis.cli("DBSIZE") or 0) == 0:
                raise BenchError("the service counted nothing in Redis:\n" + svc.log_text()[-2000:])
            return m

        ours, ref = paired(ctx.runs, lambda: run(["--redis-url", f"unix://{redis.sock}"], "redis"),
                           lambda: run([], "memory"))
    # What the round trip to Redis (one script checks and counts) costs each
    # failed look-up. The site-wide budget is off: from ever new addresses it
    # would lock their networks and the rest would be refusals.
    ctx.add(Row("limiter redis", "failed look-ups, a new address each, wrk -t2 -c64", "req/s", ours, ref,
                "in-process limiter"))


# Scenarios kept in files of their own register themselves when imported.
import postgres_scenarios  # noqa: E402,F401
