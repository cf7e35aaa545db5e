"""A node whose disk filled, beside a writer that keeps offering it what it refuses: the CPU each
node spends while the full node refuses every write (it does until it is reopened), and, once the
space is given back and the node reopened, how long it takes to catch up and what that costs. Node
processes on 127.0.0.1 (tests/python/cluster_procs.py, `ClusterNode.start_with_db`): the writer's
directory on this disk, the full node's on a tmpfs of its own (mounting one needs root). Each
build's module is given as a directory holding `vessik/`; every measurement runs in a process of
its own, which starts the nodes.

The shape of each run: b starts alone on a tmpfs of --tmpfs-mb MiB; a (on this disk) joins it and
writes --values values of --mb MiB (a JSON string each, distinct keys), one after the other. b's
disk fills at the first that does not fit: it logs the failed append, refuses every later write,
and says so once ("Refusing writes from ID"). From the moment a's puts have returned and b has said
so, the CPU seconds (user and system, /proc/PID/stat) of both processes are read over --window
seconds, with how many of the keys b holds then. Then the tmpfs is made large again, b is killed and
started again on its directory and port (no join address: it finds a from its peer file), and the
seconds until b holds every value whole are measured (polled every 50 ms), with the CPU both spent
meanwhile.

Printed: one line per run, a table per build of medians (min-max) with per-round ratios against the
first build, and the load average at the start and the end. The builds' order turns each round.

    python3 bench/python/bench_cluster_disk_full.py --build before=/work/base/python \\
        --build after=/work/main/python [--rounds 3] [--window 60] [--values 20 --mb 4]
"""
import asyncio
import json
import logging
import os
import subprocess
import sys
import time
from pathlib import Path

from build_runs import (bench_parser, build_list, interleaved, load_text, ratios, run_alone, run_bench, spread,
                        until)

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))
from cluster_procs import Node, cpu_seconds  # noqa: E402



def value(i, mb):
    return f"{i}-" + "x" * int(mb * 2**20)



def mount(point, mb, remount=False):
    options = f"{'remount,' if remount else ''}size={mb}m"
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(point)], check=True, capture_output=True)


async def child(args):
    """One run, in this process: prints its result as one JSON line."""
    root = Path(args.child_root)
    point = root / "tmpfs"
    point.mkdir()
    mount(point, args.tmpfs_mb)
    run = {"load": os.getloadavg()[0]}
    a = b = None
    try:
        b = await Node.start(point / "b", log_level=logging.WARNING)
        a = await Node.start(root / "a", join=b.addr)

        async def known():
            return len(await a.peers()) == 1 and len(await b.peers()) == 1
        await until(known, 60, "a and b never learned of each other")
        keys = [f"k{i}" for i in range(args.values)]
        begin = time.monotonic()
        for i, key in enumerate(keys):
            await a.put(key, value(i, args.mb))
        run["puts_s"] = time.monotonic() - begin

        async def refusing():
            return any(m.startswith("Refusing writes from ") for _, _, m in await b.logs())
        await until(refusing, args.limit, "b never refused")
        cpu = {n: cpu_seconds(node.proc.pid) for n, node in (("a", a), ("b", b))}
        await asyncio.sleep(args.window)
        for n, node in (("a", a), ("b", b)):
            run[f"cpu_{n}"] = cpu_seconds(node.proc.pid) - cpu[n]
        run["held_full"] = len(set(await b.call("keys")) & set(keys))
        run["b_warnings"] = [m[:120] for level, _, m in await b.logs() if level == "WARNING"][:6]

        # Room again, and b reopened on it.
        mount(point, args.reopen_mb, remount=True)
        await b.kill()
        cpu_a = cpu_seconds(a.proc.pid)
        begin = time.monotonic()
        await b.restart()

        async def caught_up():  # a version is stored whole or not at all: its key shows it
            return set(keys) <= set(await b.call("keys"))
        await until(caught_up, args.limit, "b never caught up")
        run["catch_up_s"] = time.monotonic() - begin
        run["catch_up_cpu_b"] = cpu_seconds(b.proc.pid)
        run["catch_up_cpu_a"] = cpu_seconds(a.proc.pid) - cpu_a
        missing = await b.call("wait", expect=[[k, value(i, args.mb)] for i, k in enumerate(keys)], limit=0)
        run["values_whole"] = not missing
        print(json.dumps(run), flush=True)
    finally:
        for node in (a, b):
            if node is not None:
                await node.kill()
        subprocess.run(["umount", "-l", str(point)], capture_output=True)


def measure(label, lib, args):
    child_args = ["--child", "--values", str(args.values), "--mb", str(args.mb), "--tmpfs-mb", str(args.tmpfs_mb),
                  "--reopen-mb", str(args.reopen_mb), "--window", str(args.window), "--limit", str(args.limit)]
    return run_alone(__file__, lib, child_args, args.window + 3 * args.limit, "bench_disk_full_")


def print_table(builds, runs, args):
    first = builds[0][0]
    fields = ("cpu_b", "cpu_a", "catch_up_s", "catch_up_cpu_b", "catch_up_cpu_a")
    print(f"| build | CPU of b over {args.window:g} s, s | CPU of a, s | b holds while full (of {args.values}) "
          f"| catch-up after reopening, s | CPU of b / a in it, s | per round vs {first}: CPU b; CPU a; catch-up "
          f"| load at the runs |")
    print("|---|---:|---:|---|---:|---|---|---|")
    for label, _ in builds:
        got = runs[label]
        ok = [r for r in got if "failed" not in r]
        loads = ", ".join(f"{r['load']:.1f}" for r in got)
        if not ok:
            print(f"| {label} | failed ({len(got)}: {got[0].get('failed')}) | | | | | | {loads} |")
            continue
        per_round = [ratios(got, runs[first], field) for field in ("cpu_b", "cpu_a", "catch_up_s")]
        s = {f: spread([r[f] for r in ok]) for f in fields}
        held = ", ".join(str(r["held_full"]) for r in ok)
        note = f" ({len(got) - len(ok)} failed)" if len(ok) < len(got) else ""
        print(f"| {label}{note} | {s['cpu_b']} | {s['cpu_a']} | {held} | {s['catch_up_s']} "
              f"| {s['catch_up_cpu_b']} / {s['catch_up_cpu_a']} | {'; '.join(per_round)} | {loads} |")


def main(args):
    builds = build_list(args.build)
    print(f"b on a {args.tmpfs_mb} MiB tmpfs; a writes {args.values} values of {args.mb:g} MiB; CPU over "
          f"{args.window:g} s while b refuses; load at the start {load_text()}", flush=True)
    runs = interleaved(builds, args.rounds, lambda label, lib: measure(label, lib, args))
    print_table(builds, runs, args)
    print(f"load at the end: {load_text()}")


if __name__ == "__main__":
    parser = bench_parser()
    parser.add_argument("--values", type=int, default=20)
    parser.add_argument("--mb", type=float, default=4.0, help="each value a JSON string of this many MiB")
    parser.add_argument("--tmpfs-mb", type=int, default=4, help="b's file system while full")
    parser.add_argument("--reopen-mb", type=int, default=512, help="b's file system once reopened")
    parser.add_argument("--window", type=float, default=60.0, help="seconds over which the CPU is read")
    parser.add_argument("--limit", type=float, default=120.0, help="seconds for each wait of a run")
    run_bench(parser, child, main)
