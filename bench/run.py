#!/usr/bin/env python3
"""Runs the benchmark scenarios against a Release build of the service and
the references (nginx, SQLite floors, the tus server), and writes a summary
to bench/out/.

  bench/run.py                      every scenario, full length
  bench/run.py --quick              a short smoke run
  bench/run.py "router floor" pickup   only the named scenarios
  bench/run.py --list               the scenario names
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import sys
import time
import traceback
from pathlib import Path

sys.dont_write_bytecode = True  # keep bench/ free of __pycache__
sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import (  # noqa: E402
    BENCH_DIR, REPO_DIR, BenchError, Context, Skip, format_row, log, private_network, raise_fd_limit, require_tools,
)
from scenarios import ALIASES, SCENARIOS, install_tus  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("scenarios", nargs="*", help="scenario names (default: all)")
    ap.add_argument("--stowly", default=os.environ.get("STOWLY_BIN", str(REPO_DIR / "build" / "stowly")),
                    help="the service executable, built in Release (default: $STOWLY_BIN or build/stowly)")
    ap.add_argument("--quick", action="store_true", help="fewer runs, shorter runs, smaller files")
    ap.add_argument("--runs", type=int, help="measured runs per side (default 5, quick 1)")
    ap.add_argument("--duration", type=float, help="seconds per wrk run (default 6, quick 2)")
    ap.add_argument("--out", default=str(BENCH_DIR / "out"), help="where the summary goes")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory (logs, databases)")
    ap.add_argument("--list", action="store_true", help="list the scenarios and exit")
    ap.add_argument("--shared-network", action="store_true",
                    help="stay in the machine's network namespace (by default a root run takes one of its own)")
    ap.add_argument("--baseline", help="the service built at the commit before the server rewrite (default: built "
                    "once under /tmp by the before/after scenario)")
    args = ap.parse_args()

    if args.list:
        print("\n".join(list(SCENARIOS) + [f"{a} (part of {b!r})" for a, b in ALIASES.items()]))
        return 0
    unknown = [s for s in args.scenarios if s not in SCENARIOS and s not in ALIASES]
    if unknown:
        print(f"unknown scenario(s): {', '.join(unknown)}; known: {', '.join(SCENARIOS)}", file=sys.stderr)
        return 2
    stowly = Path(args.stowly).resolve()
    if not os.access(stowly, os.X_OK):
        print(f"service executable not found: {stowly} (build it in Release, or pass --stowly)", file=sys.stderr)
        return 2
    try:
        require_tools("wrk", "nginx", "g++", "openssl")
    except BenchError as e:
        print(str(e), file=sys.stderr)
        return 2
    raise_fd_limit()

    names = list(dict.fromkeys(ALIASES.get(s, s) for s in args.scenarios)) or list(SCENARIOS)
    if "chunked upload" in names:
        try:
            install_tus()  # npm needs the registry: before leaving the network
        except Skip:
            pass  # the scenario reports it
    own_network = not args.shared_network and private_network()
    runs = args.runs or (1 if args.quick else 5)
    duration = args.duration or (2 if args.quick else 6)
    ctx = Context(stowly, args.quick, runs, duration, args.keep)
    ctx.baseline = Path(args.baseline).resolve() if args.baseline else None
    log(f"stowly benchmarks: {stowly}, {runs} run(s) per side, {duration:g} s per wrk run"
        f"{' (quick)' if args.quick else ''}; temp {ctx.root}"
        f"; {'a network namespace of its own' if own_network else 'the shared network'}")
    outcome: dict[str, str] = {}
    started = time.monotonic()

    def on_term(signum, frame):
        raise SystemExit(128 + signum)

    # A terminated run still stops its processes, removes its files and keeps what it measured.
    signal.signal(signal.SIGTERM, on_term)
    try:
        for name in names:
            log(f"\n== {name}")
            t0 = time.monotonic()
            try:
                SCENARIOS[name](ctx)
                outcome[name] = "done"
            except Skip as e:
                outcome[name] = f"skipped: {e}"
                log(f"  SKIPPED: {e}")
            except (BenchError, OSError) as e:
                outcome[name] = f"failed: {e}"
                log(f"  FAILED: {e}")
            except Exception:  # a harness bug must not hide the other figures
                outcome[name] = "failed: " + traceback.format_exc(limit=3)
                log(f"  FAILED:\n{traceback.format_exc()}")
            log(f"  ({time.monotonic() - t0:.0f} s)")
    finally:
        write_summary(Path(args.out), ctx, names, outcome, started, stowly, args.quick, runs, duration)
        ctx.cleanup()
    failed = [n for n, o in outcome.items() if o.startswith("failed")]
    return 1 if failed else 0


def write_summary(out: Path, ctx, names, outcome, started, stowly, quick, runs, duration) -> None:
    summaries = [r.summary() for r in ctx.rows]
    out.mkdir(parents=True, exist_ok=True)
    stamp = time.strftime("%Y%m%d-%H%M%S")
    report = {"when": stamp, "stowly": str(stowly), "quick": quick, "runs": runs, "duration_s": duration,
              "total_seconds": round(time.monotonic() - started), "scenarios": outcome, "rows": summaries}
    (out / f"summary-{stamp}.json").write_text(json.dumps(report, indent=2, ensure_ascii=False))
    text = ["stowly benchmark summary " + stamp + (" (quick)" if quick else "")]
    for name in names:
        state = outcome.get(name, "not run")
        text.append(f"\n{name}:" if state == "done" else f"\n{name}: {state}")
        text += [format_row(s) for s in summaries if s["scenario"] == name]
    (out / "summary.txt").write_text("\n".join(text) + "\n")
    (out / "summary.json").write_text(json.dumps(report, indent=2, ensure_ascii=False))
    missed = [t["target"] for s in summaries for t in s["targets"] if t["ok"] is False]
    log(f"\nsummary written to {out}/summary.txt ({report['total_seconds']} s in all)"
        + (f"; {len(missed)} target(s) missed" if missed else ""))


if __name__ == "__main__":
    sys.exit(main())
