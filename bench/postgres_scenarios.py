"""PostgreSQL: pickup and share-text throughput of one and of two instances
sharing a throwaway cluster (Debian's postgresql-15), against one instance on
its SQLite file, measured in turns in the same run."""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
import threading
from pathlib import Path

from harness import (
    ADMIN_PASSWORD, SERVICE_PORT, BenchError, Context, Measurement, Row, Skip, form_request, json_request, log,
    run_wrk, spawn, stop_process, wait_port,
)
from scenarios import pickup_lua, scenario, spread_lua

PG_BIN = Path("/usr/lib/postgresql/15/bin")
INSTANCE_PORTS = (29390, 29391)


class PgCluster:
    """initdb into a folder of its own, served on a Unix socket only; as root
    the server runs as the postgres user, which needs a folder it owns."""

    def __init__(self) -> None:
        if not (PG_BIN / "initdb").exists():
            raise Skip("PostgreSQL 15 is not installed (apt install postgresql-15)")
        self.dir = Path(tempfile.mkdtemp(prefix="stowly-bench-pg-", dir="/tmp"))
        if os.geteuid() == 0:
            shutil.chown(self.dir, "postgres", "postgres")
        self.data = self.dir / "data"

    def _run(self, argv: list) -> None:
        if os.geteuid() == 0:
            argv = ["runuser", "-u", "postgres", "--"] + argv
        p = subprocess.run(argv, capture_output=True, text=True, timeout=120)
        if p.returncode != 0:
            raise BenchError(f"{' '.join(argv)}: {p.stdout}{p.stderr}")

    def start(self) -> "PgCluster":
        self._run([str(PG_BIN / "initdb"), "-D", str(self.data), "-A", "trust", "-U", "postgres", "-E", "UTF8",
                   "--locale=C"])
        self._run([str(PG_BIN / "pg_ctl"), "-D", str(self.data), "-l", str(self.dir / "server.log"), "-w", "-o",
                   # Commits wait for no disk flush, as SQLite's WAL with
                   # synchronous=NORMAL (the service's setting) does not.
                   f"-k {self.dir} -c listen_addresses='' -c max_connections=100 -c synchronous_commit=off",
                   "start"])
        return self

    def create(self, name: str) -> str:
        self._run([str(PG_BIN / "psql"), "-h", str(self.dir), "-U", "postgres", "-d", "postgres", "-c",
                   f"CREATE DATABASE {name}"])
        return f"postgresql:///{name}?host={self.dir}&user=postgres"

    def stop(self) -> None:
        try:
            self._run([str(PG_BIN / "pg_ctl"), "-D", str(self.data), "-m", "fast", "-w", "stop"])
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


class PgInstance:
    """The service on a port of its own with its records in PostgreSQL."""

    def __init__(self, ctx: Context, name: str, port: int, url: str) -> None:
        self.port = port
        self.workdir = ctx.tmpdir(f"svc-{name}")
        env = dict(os.environ, STOWLY_ADMIN_PASSWORD=ADMIN_PASSWORD)
        env.setdefault("TZ", "Asia/Shanghai")
        with open(self.workdir / "access.log", "wb") as out, open(self.workdir / "service.log", "wb") as err:
            self.proc = spawn([str(ctx.stowly), "--listen", f"127.0.0.1:{port}", "--database-url", url],
                              cwd=self.workdir, env=env, stdout=out, stderr=err)
        try:
            wait_port(port, self.proc, f"the service on PostgreSQL ({name})")
        except BenchError as e:
            raise BenchError(f"{e}\n{(self.workdir / 'service.log').read_text(errors='replace')[-2000:]}")

    def stop(self) -> None:
        stop_process(self.proc)


# Every request has an address of its own, so that the upload limiter (10 a
# minute per address) never refuses: the first octet differs per run, the
# second per wrk thread, the last two count.
def share_text_lua(run: int) -> str:
    return spread_lua("POST", "/share/text/", "text=hello+from+the+benchmark&expire_value=1&expire_style=forever",
                      "application/x-www-form-urlencoded", first_octet=run)


def permanent_share(port: int) -> str:
    status, body = form_request("/share/text/", {"text": "a text that is picked up over and over",
                                                 "expire_value": "1", "expire_style": "forever"},
                                {"X-Real-IP": "192.0.2.1"}, port=port)
    if status != 200:
        raise BenchError(f"POST /share/text/ on port {port} answered {status}: {body}")
    code = body["detail"]["code"]
    status, body = json_request("POST", "/share/select/", {"code": code}, port=port)
    if status != 200:
        raise BenchError(f"pickup on port {port} answered {status}: {body}")
    return code


def measure(path: str, ctx: Context, ports: tuple, script: Path) -> Measurement:
    """wrk's 64 connections split evenly over the ports, run at once; the
    request rates add up, the worst p99 counts."""
    results: list = [None] * len(ports)

    def one(i: int) -> None:
        results[i] = run_wrk(path, ctx.duration, threads=max(1, 2 // len(ports)), conns=64 // len(ports),
                             port=ports[i], script=script)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(ports))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if any(r is None for r in results):
        raise BenchError(f"wrk failed on one of the ports {ports}")
    return Measurement(sum(r.rps for r in results), max(r.p99_ms for r in results),
                       {"non2xx": sum(r.non2xx for r in results)})


@scenario("postgres")
def postgres(ctx: Context) -> None:
    cluster = PgCluster().start()
    instances: list = []
    try:
        url = cluster.create("stowly")
        instances = [PgInstance(ctx, f"pg-{i}", port, url) for i, port in enumerate(INSTANCE_PORTS)]
        with ctx.service("postgres-sqlite") as _:
            pickup_scripts = {}
            for name, port in (("sqlite", SERVICE_PORT), ("pg", INSTANCE_PORTS[0])):
                code = permanent_share(port)
                pickup_scripts[name] = ctx.lua(f"pickup-{name}", pickup_lua(code))
            sides = {
                "sqlite": (SERVICE_PORT,),
                "pg1": (INSTANCE_PORTS[0],),
                "pg2": INSTANCE_PORTS,
            }
            for label, path, lua in (("pickup", "/share/select/", pickup_scripts), ("share text", "/share/text/", None)):
                got: dict = {k: [] for k in sides}
                order = list(sides)
                for run in range(ctx.runs):
                    # A different side first in each run, so that drift of the machine hits all alike.
                    for side in order[run % 3:] + order[:run % 3]:
                        script = (lua["sqlite" if side == "sqlite" else "pg"] if lua else
                                  ctx.lua(f"share-text-{side}-{run}", share_text_lua(11 + run * 3 + len(got[side]))))
                        got[side].append(measure(path, ctx, sides[side], script))
                for side, text in (("pg1", "one instance"), ("pg2", "two instances (32 connections each)")):
                    bad = sum(m.extra["non2xx"] for m in got[side] + got["sqlite"])
                    ctx.add(Row("postgres", f"{label}: PostgreSQL, {text}", "req/s", got[side], got["sqlite"],
                                "SQLite, one instance", note=f"{bad} answers were not 2xx" if bad else ""))
    finally:
        for inst in instances:
            inst.stop()
        cluster.stop()
        log("  (PostgreSQL cluster stopped)")
