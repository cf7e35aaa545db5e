"""Two nodes that each wrote a key's long history while the other was down, against as many distinct
keys: node processes on loopback, each with its own directory on this disk (tests/python/cluster_procs.py,
`ClusterNode.start_with_db`, every write logged and synced), each build's module given as a directory
holding `vessik/`.

For each size N and each shape (N versions of one key, or N distinct keys): a and b start (b joins a)
and wait until both keep the other in their peer files; b is killed and a writes N (small values,
`put_batch` of 10,000); a is killed, b restarted without a join address writes N of its own; then a
is restarted without a join address and the two find each other from their peer files. Reported
(medians of the rounds): the seconds from a's restart until both hold all 2N versions, the peak
resident memory of each node over that time (and at its start), and each node's CPU seconds. The
builds and shapes alternate within each round, so that both builds see the same machine.

    python3 bench/python/bench_cluster_written_apart.py --before /work/main/python --after python
        [--sizes 100000 200000] [--rounds 1] [--shapes "distinct keys" "one key"]
"""
import argparse
import asyncio
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))
from bench_cluster_long_history import BATCH, SHAPES, items, median, start, use_build  # noqa: E402  (beside this file)
from cluster_procs import cpu_seconds, rss_mb  # noqa: E402

SAMPLE = 0.5
POLL = 1.0
async def write(node, shape, n, writer):
    for base in range(0, n, BATCH):
        await node.put_batch(items(shape, base, min(BATCH, n - base), writer))


async def know_each_other(a, b, limit=60.0):
    deadline = time.monotonic() + limit
    while not all([len(await n.peers()) == 1 for n in (a, b)]):
        assert time.monotonic() < deadline, "the nodes never learned of each other"
        await asyncio.sleep(0.1)
    await asyncio.sleep(6)  # a health pass at least: each directory keeps its peer


async def scenario(lib, shape, n, limit):
    with tempfile.TemporaryDirectory(prefix="bench_written_apart_", dir=os.environ.get("BENCH_DIR")) as root:
        nodes = []
        try:
            a = await start(lib, Path(root) / "a")
            nodes.append(a)
            b = await start(lib, Path(root) / "b", join=a.addr)
            nodes.append(b)
            await know_each_other(a, b)
            await b.kill()
            await write(a, shape, n, "a")
            await a.kill()
            use_build(lib)
            await b.restart()  # no join address
            await write(b, shape, n, "b")
            use_build(lib)
            await a.restart()  # no join address: it finds b from its peer file
            begin = time.monotonic()
            pids = {"a": a.proc.pid, "b": b.proc.pid}
            first = {name: rss_mb(pid) for name, pid in pids.items()}
            peak = dict(first)
            reached, held, next_poll = None, (0, 0), 0.0
            while (now := time.monotonic() - begin) < limit:
                for name, pid in pids.items():
                    peak[name] = max(peak[name], rss_mb(pid))
                if now >= next_poll:
                    next_poll = now + POLL
                    held = tuple([(await node.stats())["total_versions"] for node in (a, b)])
                    if min(held) >= 2 * n:
                        reached = time.monotonic() - begin
                        break
                await asyncio.sleep(SAMPLE)
            same = None
            if reached is not None and shape == "one key":
                same = await a.get("hot") == await b.get("hot")
            return {"reached": reached, "held": held, "run": time.monotonic() - begin, "same": same,
                    "rss_start_a": first["a"], "rss_start_b": first["b"], "peak_a": peak["a"], "peak_b": peak["b"],
                    "cpu_a": cpu_seconds(pids["a"]), "cpu_b": cpu_seconds(pids["b"])}
        finally:
            for node in nodes:
                await node.kill()


def converged_text(runs, n):
    reached = [r["reached"] for r in runs]
    if all(t is not None for t in reached):
        return f"{statistics.median(reached):.0f} s"
    held = statistics.median(min(r["held"]) for r in runs)
    return f"not within {statistics.median(r['run'] for r in runs):.0f} s ({held:,.0f} of {2 * n:,})"


async def main(args):
    builds = [("after", args.after)] + ([("before", args.before)] if args.before else [])
    runs = {}
    print(f"two nodes on a disk, each wrote N apart; sizes {args.sizes}; limit {args.limit:.0f} s; "
          f"load {os.getloadavg()[0]:.1f}", flush=True)
    for r in range(args.rounds):
        # The builds' order turns each round: new, old, then old, new.
        order = builds if r % 2 == 0 else builds[::-1]
        for n in args.sizes:
            for label, lib in order:
                for shape in args.shapes:
                    run = await scenario(lib, shape, n, args.limit)
                    print(f"  {label} N={n:,} {shape}: {run} (load {os.getloadavg()[0]:.1f})", flush=True)
                    runs.setdefault((label, n, shape), []).append(run)
    print("| build | each side, written apart | converged after | one key / distinct | peak RSS a / b, MB "
          "| RSS at a's restart a / b, MB | CPU a / b, s |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for label, _ in builds:
        for n in args.sizes:
            for shape in args.shapes:
                got = runs[(label, n, shape)]
                ratio = ""
                if shape == "one key" and (label, n, "distinct keys") in runs:
                    times = [r["reached"] for r in got + runs[(label, n, "distinct keys")]]
                    if all(t is not None for t in times):
                        ratio = f"{median(got, 'reached') / median(runs[(label, n, 'distinct keys')], 'reached'):.1f}x"
                print(f"| {label} | {n:,} {'versions of one key' if shape == 'one key' else 'distinct keys'} "
                      f"| {converged_text(got, n)} | {ratio} | {median(got, 'peak_a'):,.0f} / {median(got, 'peak_b'):,.0f} "
                      f"| {median(got, 'rss_start_a'):,.0f} / {median(got, 'rss_start_b'):,.0f} "
                      f"| {median(got, 'cpu_a'):.0f} / {median(got, 'cpu_b'):.0f} |")
    print(f"(load after: {os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--after", default="python", help="directory holding the measured build's vessik/")
    parser.add_argument("--before", help="directory holding the reference build's vessik/ (e.g. /work/main/python)")
    parser.add_argument("--sizes", type=int, nargs="+", default=[100_000, 200_000])
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--shapes", nargs="+", choices=SHAPES, default=list(SHAPES))
    parser.add_argument("--limit", type=float, default=900.0)
    asyncio.run(main(parser.parse_args()))
