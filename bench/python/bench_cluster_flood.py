"""Resident memory of a writer and its peers during a flood of gathered puts, with one slow peer:
three node processes on loopback (writer, a peer that keeps up, and a peer made slow by being
stopped with SIGSTOP for most of each period), each with its own directory. The writer issues
chunks of gathered puts for `--seconds`; every second the resident memory of the three processes
is read from /proc. Afterwards the slow peer runs freely, and the time until it holds every write
(checked on a sample) is measured; once both peers hold them, the three are read again ("level").

Several builds can be compared in one run (interleaved, `--runs` each): `--build NAME=PYTHONPATH`.
Prints a markdown table. Run:
  python3 bench/python/bench_cluster_flood.py --build after=python --build before=../base/python
"""
import argparse
import asyncio
import os
import random
import signal
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "python"))
from cluster_procs import Node  # noqa: E402


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


async def slow_down(node, stop, period, running):
    """Keeps `node` stopped except for `running` seconds of every `period`."""
    while not stop.is_set():
        node.proc.send_signal(signal.SIGSTOP)
        await asyncio.sleep(period - running)
        node.proc.send_signal(signal.SIGCONT)
        await asyncio.sleep(running)
    node.proc.send_signal(signal.SIGCONT)


async def one_run(root, args):
    a = await Node.start(os.path.join(root, "writer"))
    b = await Node.start(os.path.join(root, "peer"), join=a.addr)
    c = await Node.start(os.path.join(root, "slow"), join=a.addr)
    nodes = (a, b, c)
    try:
        await a.put("warm", 0)
        await asyncio.gather(b.wait_for("warm", 0), c.wait_for("warm", 0))
        stop = asyncio.Event()
        slowing = asyncio.create_task(slow_down(c, stop, args.period, args.running))
        peak = [0.0, 0.0, 0.0]
        samples = []

        async def sample():
            while not stop.is_set():
                now = [rss_mib(n.proc.pid) for n in nodes]
                peak[:] = [max(p, x) for p, x in zip(peak, now)]
                samples.append(now)
                await asyncio.sleep(1.0)
        sampling = asyncio.create_task(sample())
        written = 0
        start = time.perf_counter()
        while time.perf_counter() - start < args.seconds:
            # Few distinct values: the flood measures versions and replication, not value files.
            items = [(f"f{written + i}", (written + i) % 97) for i in range(args.chunk)]
            await a.put_many(items, writers=args.writers)
            written += args.chunk
        flood = time.perf_counter() - start
        end_rss = [rss_mib(n.proc.pid) for n in nodes]
        stop.set()
        await asyncio.gather(slowing, sampling)
        # Until the slow peer holds every write: a sample of them, and the last chunk.
        check = random.Random(1).sample(range(written), min(written, 2000)) + list(range(written - args.chunk, written))
        expect = [(f"f{i}", i % 97) for i in check]
        level_start = time.perf_counter()
        missing = await c.wait_for_all(expect, limit=args.level_limit)
        level = time.perf_counter() - level_start if not missing else float("nan")
        # Once both peers hold what the writer holds, the three processes compare like for like.
        missing += await b.wait_for_all(expect, limit=args.level_limit)
        await asyncio.sleep(2.0)
        level_rss = [rss_mib(n.proc.pid) for n in nodes] if not missing else [float("nan")] * 3
        warnings = [m for level_name, _, m in await a.logs() if level_name == "WARNING"]
        for m in warnings[:4]:
            print("  writer WARNING:", m[:160], file=sys.stderr)
        return {"writes/s": written / flood, "writer peak": peak[0], "writer end": end_rss[0],
                "peer peak": peak[1], "slow peer peak": peak[2], "slow level s": level,
                "writer level": level_rss[0], "peer level": level_rss[1], "slow peer level": level_rss[2],
                "writer warnings": len(warnings), "written": written}
    finally:
        for n in nodes:
            if n.proc and n.proc.returncode is None:
                n.proc.send_signal(signal.SIGCONT)
            await n.kill()


async def main(args):
    builds = [b.split("=", 1) for b in args.build]
    results = {name: [] for name, _ in builds}
    for run in range(args.runs):
        for name, path in builds:
            os.environ["PYTHONPATH"] = os.path.abspath(path)
            with tempfile.TemporaryDirectory(dir=args.tmp) as root:
                r = await one_run(root, args)
            print(f"run {run} {name}: {r}", file=sys.stderr, flush=True)
            results[name].append(r)
    keys = ["writes/s", "written", "writer peak", "writer end", "peer peak", "slow peer peak", "slow level s",
            "writer level", "peer level", "slow peer level", "writer warnings"]
    print(f"{args.seconds:.0f} s flood, {args.writers} gathered writers, slow peer running "
          f"{args.running:.2f} s of every {args.period:.2f} s; median of {args.runs} run(s); RSS in MiB; "
          f"load: {os.getloadavg()[0]:.1f}")
    print("| | " + " | ".join(name for name, _ in builds) + " |")
    print("|---|" + "---|" * len(builds))
    for k in keys:
        cells = [f"{statistics.median(r[k] for r in results[name]):,.1f}" for name, _ in builds]
        print(f"| {k} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", action="append", required=True, help="NAME=PYTHONPATH of a build to measure")
    parser.add_argument("--seconds", type=float, default=120.0)
    parser.add_argument("--chunk", type=int, default=5000)
    parser.add_argument("--writers", type=int, default=64)
    parser.add_argument("--period", type=float, default=0.5)
    parser.add_argument("--running", type=float, default=0.05)
    parser.add_argument("--level-limit", type=float, default=600.0)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--tmp", default=None)
    asyncio.run(main(parser.parse_args()))
