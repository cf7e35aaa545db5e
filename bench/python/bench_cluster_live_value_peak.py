"""One large value taken live by a peer: the peer's peak resident memory and the seconds until it
holds the value. Node processes on 127.0.0.1, each with a directory of its own on this disk
(tests/python/cluster_procs.py, `ClusterNode.start_with_db`). Each build's module is given as a
directory holding `vessik/`; every measurement runs in a process of its own, which starts the nodes.

The shape of each run: b joins a; once each lists the other, a writes one key whose value is an
array of --zeros zeros (many small members: what a walk over the value holds per member shows), or
with --mb a JSON string of that many MiB, and b takes it as a replicated write. Measured: b's peak
resident memory (VmHWM of /proc/PID/status) before the write and once b holds the key, and the
seconds from the put's return until the key is among b's keys (polled every 50 ms); then b's value
is compared with what a wrote. Printed: one line per run, a table per build of medians (min-max)
with per-round ratios of the peak against the first build, and the load average at the start and
the end. The builds' order turns each round.

    python3 bench/python/bench_cluster_live_value_peak.py --build before=/work/base/python \\
        --build after=/work/main/python [--rounds 3] [--zeros 5000000]
"""
import json
import os
import sys
import time
from pathlib import Path

from build_runs import (bench_parser, build_list, interleaved, load_text, ratios, run_alone, run_bench, spread,
                        status_mb, until)

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))
from cluster_procs import Node  # noqa: E402

KEY = "big"




async def child(args):
    """One run, in this process: prints its result as one JSON line."""
    root = Path(args.child_root)
    run = {"load": os.getloadavg()[0]}
    a = b = None
    try:
        a = await Node.start(root / "a")
        b = await Node.start(root / "b", join=a.addr)

        async def known():
            return len(await a.peers()) == 1 and len(await b.peers()) == 1
        await until(known, 60, "a and b never learned of each other")
        value = [0] * args.zeros if not args.mb else "x" * int(args.mb * 2**20)
        run["peak_before"] = status_mb(b.proc.pid, "VmHWM")
        await a.put(KEY, value)
        begin = time.monotonic()

        async def held():
            return KEY in await b.call("keys")
        await until(held, args.limit, "b never held the value")
        run["held_s"] = time.monotonic() - begin
        run["peak"] = status_mb(b.proc.pid, "VmHWM")
        run["whole"] = await b.get(KEY) == value
        print(json.dumps(run), flush=True)
    finally:
        for node in (a, b):
            if node is not None:
                await node.kill()


def measure(label, lib, args):
    child_args = ["--child", "--zeros", str(args.zeros), "--mb", str(args.mb), "--limit", str(args.limit)]
    return run_alone(__file__, lib, child_args, 3 * args.limit, "bench_live_peak_")


def print_table(builds, runs):
    first = builds[0][0]
    print(f"| build | peak before, MB | peak once held, MB: median (min-max) | per round vs {first} "
          f"| held after, s | value whole | load at the runs |")
    print("|---|---:|---:|---|---:|---|---|")
    for label, _ in builds:
        got = runs[label]
        ok = [r for r in got if "failed" not in r]
        loads = ", ".join(f"{r['load']:.1f}" for r in got)
        if not ok:
            print(f"| {label} | failed ({len(got)}: {got[0].get('failed')}) | | | | | {loads} |")
            continue
        whole = ", ".join(str(r["whole"]) for r in ok)
        print(f"| {label} | {spread([r['peak_before'] for r in ok], '{:.0f}')} | {spread([r['peak'] for r in ok], '{:.0f}')} "
              f"| {ratios(got, runs[first], 'peak')} | {spread([r['held_s'] for r in ok])} | {whole} | {loads} |")


def main(args):
    builds = build_list(args.build)
    shape = f"an array of {args.zeros} zeros" if not args.mb else f"a string of {args.mb:g} MiB"
    print(f"b takes {shape} live from a; load at the start {load_text()}", flush=True)
    runs = interleaved(builds, args.rounds, lambda label, lib: measure(label, lib, args))
    print_table(builds, runs)
    print(f"load at the end: {load_text()}")


if __name__ == "__main__":
    parser = bench_parser()
    parser.add_argument("--zeros", type=int, default=5_000_000, help="the value: an array of this many zeros")
    parser.add_argument("--mb", type=float, default=0, help="the value: a JSON string of this many MiB instead")
    parser.add_argument("--limit", type=float, default=120.0, help="seconds for each wait of a run")
    run_bench(parser, child, main)
