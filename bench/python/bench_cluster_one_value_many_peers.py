"""One large value brought to a restarted node by five peers at once: the restarted node's peak
resident memory and the seconds until it holds the value whole. Node processes on 127.0.0.1, each
with a directory of its own on this disk (tests/python/cluster_procs.py, `ClusterNode.start_with_db`).
Each build's module is given as a directory holding `vessik/`; every measurement runs in a process of
its own, which starts the nodes.

The shape of each run: six nodes a..f, b..f joining a; once each lists the other five and b's peer
file names them, b is killed (SIGKILL). a writes one key whose value is a JSON string of --mb MiB
("x" repeated), which c..f take as peers. Once they all hold it, b is started again on its directory
and port without a join address: it finds the five from its peer file, and each first answer starts
anti-entropy both ways, so that copies of the one version arrive from up to five peers' passes and
b's own.

Measured from the moment b's restart begins (its process started anew): the seconds until the key is
among b's keys (a version is stored whole or not at all), polled every 50 ms for at most --limit
seconds; b's peak resident memory (VmHWM of /proc/PID/status) when it started, at that moment, and
--settle seconds later (copies still arriving after b holds the value count there); then b's value
is read and compared with what a wrote ("whole", "none" or "other", a fault), and b's WARNINGs
counted. Printed: one line per run, a table per build and size of medians (min-max) with per-round
ratios against the first build, and the load average at the start and the end. The builds' order
turns each round.

    python3 bench/python/bench_cluster_one_value_many_peers.py --build before=/work/base/python \\
        --build after=/work/main/python [--rounds 3] [--mb 12 15]

With --versions N, a writes N small versions of the one key instead (`put_batch` of 10,000), and b
holds it once its store counts all N versions (`stats`); b's CPU seconds until then are reported too.
"""
import argparse
import asyncio
import json
import os
import statistics
import sys
import time
from pathlib import Path

from build_runs import build_list, ratios, run_alone, spread, until, status_mb

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))
from cluster_procs import Node, cpu_seconds  # noqa: E402

NAMES = ("a", "b", "c", "d", "e", "f")
MB = 2**20
POLL = 0.05
KEY = "big"




async def holds_key(node, versions=0):
    if versions:
        return (await node.stats())["total_versions"] >= versions
    return KEY in await node.call("keys")


async def child(args):
    """One run, in this process: prints its result as one JSON line."""
    root = Path(args.child_root)
    value = "x" * int(args.mb[0] * MB) if not args.versions else {"i": args.versions - 1}
    run = {"load": os.getloadavg()[0]}
    nodes = {}
    try:
        nodes["a"] = await Node.start(root / "a")
        for name in NAMES[1:]:
            nodes[name] = await Node.start(root / name, join=nodes["a"].addr)

        async def all_known():
            return all([len(await n.peers()) == len(NAMES) - 1 for n in nodes.values()])
        await until(all_known, 60, "the nodes never learned of each other")
        b = nodes["b"]

        async def b_keeps_them():
            path = root / "b" / "peer_addrs"
            known = path.read_text() if path.exists() else ""
            return all(n.node_id in known for name, n in nodes.items() if name != "b")
        await until(b_keeps_them, 60, "b's peer file never named the other five")

        await b.kill()
        if args.versions:
            for start in range(0, args.versions, 10_000):
                stop = min(args.versions, start + 10_000)
                await nodes["a"].put_batch([(KEY, {"i": i}) for i in range(start, stop)])
        else:
            await nodes["a"].put(KEY, value)
        for name in NAMES[2:]:
            await until(lambda: holds_key(nodes[name], args.versions), args.limit, f"{name} never held the value")

        begin = time.monotonic()
        await b.restart()  # no join address: its peer file names the five
        run["started_s"] = time.monotonic() - begin
        pid = b.proc.pid
        run["hwm_start"] = status_mb(pid, "VmHWM")
        deadline = begin + args.limit
        while not await holds_key(b, args.versions):
            if time.monotonic() > deadline:
                break
            await asyncio.sleep(POLL)
        else:
            run["hold_s"] = time.monotonic() - begin
        run.setdefault("hold_s", None)
        run["cpu_hold"] = cpu_seconds(pid)
        run["hwm_hold"] = status_mb(pid, "VmHWM")
        run["rss_hold"] = status_mb(pid, "VmRSS")
        await asyncio.sleep(args.settle)
        run["hwm_settled"] = status_mb(pid, "VmHWM")
        run["rss_settled"] = status_mb(pid, "VmRSS")
        # Read after the memory figures: the read makes copies of the value of its own.
        got = await b.get(KEY)
        run["holds"] = "whole" if got == value else "none" if got is None else f"other ({len(str(got))} chars)"
        warnings = [r[2] for r in await b.logs() if r[0] == "WARNING"]
        run["b_warnings"] = len(warnings)
        run["first_warnings"] = [w[:160] for w in dict.fromkeys(warnings)][:3]
        print(json.dumps(run), flush=True)
    finally:
        for node in nodes.values():
            await node.kill()


def measure(label, lib, mb, args):
    """Runs one measurement in a process of its own with the build in `lib`."""
    child_args = ["--child", "--mb", str(mb), "--settle", str(args.settle), "--limit", str(args.limit),
                  "--versions", str(args.versions)]
    return run_alone(__file__, lib, child_args, args.run_limit, "bench_one_value_")


def tally(values):
    return ", ".join(f"{v} x{values.count(v)}" for v in dict.fromkeys(values))


def print_table(builds, sizes, runs, args):
    first = builds[0][0]
    print(f"| build | MiB | b holds it after its restart, s: median (min-max) | vs {first}, per round "
          f"| b's peak RSS at the hold, MB | vs {first}, per round | peak {args.settle:g} s later, MB "
          f"| peak at b's start, MB | b ends holding | b's WARNINGs | b's CPU to the hold, s | load at the runs |")
    print("|---|---:|---:|---|---:|---|---:|---:|---|---:|---:|---|")
    for label, _ in builds:
        for mb in sizes:
            got = runs[(label, mb)]
            ok = [r for r in got if "failed" not in r]
            loads = ", ".join(f"{r['load']:.1f}" for r in got)
            if not ok:
                print(f"| {label} | {mb:g} | failed ({len(got)}) | | | | | | | | | {loads} |")
                continue
            note = f" ({len(got) - len(ok)} failed)" if len(ok) < len(got) else ""
            base = runs[(first, mb)]
            print(f"| {label}{note} | {mb:g} | {spread([r['hold_s'] for r in ok], '{:.2f}')} "
                  f"| {ratios(got, base, 'hold_s')} | {spread([r['hwm_hold'] for r in ok], '{:.0f}')} "
                  f"| {ratios(got, base, 'hwm_hold')} | {spread([r['hwm_settled'] for r in ok], '{:.0f}')} "
                  f"| {spread([r['hwm_start'] for r in ok], '{:.0f}')} | {tally([r['holds'] for r in ok])} "
                  f"| {statistics.median(r['b_warnings'] for r in ok):.0f} "
                  f"| {spread([r.get('cpu_hold') for r in ok], '{:.1f}')} | {loads} |")


def main(args):
    builds = build_list(args.build)
    load = os.getloadavg()
    print(f"b restarted while a..f hold one value of {' / '.join(f'{mb:g}' for mb in args.mb)} MiB that it "
          f"lacks; held polled every {POLL * 1000:.0f} ms for {args.limit:.0f} s; load at the start "
          f"{load[0]:.2f} {load[1]:.2f} {load[2]:.2f} (1, 5, 15 min)", flush=True)
    runs = {}
    for r in range(args.rounds):
        # The builds' order turns each round: first, second, then second, first.
        for label, lib in builds if r % 2 == 0 else builds[::-1]:
            for mb in args.mb:
                run = measure(label, lib, mb, args)
                print(f"  round {r + 1} {label} {mb:g} MiB: {json.dumps(run)}", flush=True)
                runs.setdefault((label, mb), []).append(run)
    print_table(builds, args.mb, runs, args)
    load = os.getloadavg()
    print(f"load at the end: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} (1, 5, 15 min)")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", action="append", default=[], metavar="NAME=DIR",
                        help="a build to measure, its directory holding vessik/ (repeatable)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--mb", type=float, nargs="+", default=[12.0], help="sizes of the value's JSON string, MiB")
    parser.add_argument("--versions", type=int, default=0, help="N small versions of the key instead of one value")
    parser.add_argument("--settle", type=float, default=5.0, help="seconds after the hold of the second reading")
    parser.add_argument("--limit", type=float, default=120.0, help="seconds b is given to hold the value")
    parser.add_argument("--run-limit", type=float, default=400.0, help="seconds before a run is killed as hung")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--child-root", help=argparse.SUPPRESS)
    parsed = parser.parse_args()
    if parsed.child:
        asyncio.run(child(parsed))
    else:
        main(parsed)
