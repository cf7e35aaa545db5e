"""What a key with a long history costs its writer while the peers catch up, against as many distinct
keys: three node processes on loopback, each with its own directory on this disk
(tests/python/cluster_procs.py, `ClusterNode.start_with_db`, every write logged and synced), each
build's module given as a directory holding `vessik/` (another checkout's, e.g. /work/main/python, as
"before").

Node a writes --versions versions of one key, or as many distinct keys (small values, `put_batch` of
10,000); b and c joined it before. From the first write on, a's resident memory is sampled every
0.5 s and the versions b and c hold every 2 s, until both hold every version or --limit seconds have
passed. Reported per build and shape (medians of the rounds): a's resident memory before and right
after the writes, its peak, at the end and how fast it still rose over the last 60 s of the run, its
CPU seconds, and the time until both peers held every version (or what they held at the limit), with
one key's time and peak against distinct keys'. Builds and shapes alternate within each round (the
builds' order turns each round), so that both see the same machine.

    python3 bench/python/bench_cluster_long_history.py --before /work/main/python --after python [--rounds 2]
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
from cluster_procs import Node, cpu_seconds, rss_mb  # noqa: E402

BATCH = 10_000
SAMPLE = 0.5
POLL = 2.0
TAIL = 60.0  # the window the final rise rate is taken over


def use_build(lib):
    """Node processes started from now on import the build in `lib`."""
    os.environ["PYTHONPATH"] = str(Path(lib).resolve())


async def start(lib, path, join=None):
    use_build(lib)
    return await Node.start(path, join=join)


SHAPES = ("distinct keys", "one key")


def items(shape, base, count, writer):
    value = lambda i: {"i": i, "by": writer, "pad": "x" * 32}  # noqa: E731
    if shape == "one key":
        return [("hot", value(i)) for i in range(base, base + count)]
    return [(f"{writer}{i}", value(i)) for i in range(base, base + count)]


async def scenario(lib, shape, versions, limit):
    with tempfile.TemporaryDirectory(prefix="bench_long_history_", dir=os.environ.get("BENCH_DIR")) as root:
        nodes = []
        try:
            a = await start(lib, Path(root) / "a")
            nodes.append(a)
            for name in ("b", "c"):
                nodes.append(await start(lib, Path(root) / name, join=a.addr))
            b, c = nodes[1:]
            await asyncio.sleep(2.0)
            samples = [(0.0, rss_mb(a.proc.pid))]
            begin = time.monotonic()
            for base in range(0, versions, BATCH):
                await a.put_batch(items(shape, base, min(BATCH, versions - base), "a"))
            written = time.monotonic() - begin
            after_writes = rss_mb(a.proc.pid)
            reached = None
            held = (0, 0)
            next_poll = 0.0
            while (now := time.monotonic() - begin) < limit:
                samples.append((now, rss_mb(a.proc.pid)))
                if now >= next_poll:
                    next_poll = now + POLL
                    held = tuple([(await n.stats())["total_versions"] for n in (b, c)])
                    if min(held) >= versions:
                        reached = time.monotonic() - begin
                        break
                await asyncio.sleep(SAMPLE)
            end = samples[-1][0]
            tail = [(t, mb) for t, mb in samples if t >= end - TAIL]
            rate = (tail[-1][1] - tail[0][1]) / max(tail[-1][0] - tail[0][0], 1e-9)
            return {"base": samples[0][1], "after_writes": after_writes, "peak": max(mb for _, mb in samples),
                    "end": samples[-1][1], "rate": rate, "written": written, "reached": reached, "held": held,
                    "run": end, "cpu": cpu_seconds(a.proc.pid)}
        finally:
            for node in nodes:
                await node.kill()


def median(runs, field):
    return statistics.median(r[field] for r in runs)


def reach_text(runs, versions):
    reached = [r["reached"] for r in runs]
    if all(t is not None for t in reached):
        return f"{statistics.median(reached):.0f} s"
    held = [min(r["held"]) for r in runs]
    return f"not within {statistics.median(r['run'] for r in runs):.0f} s ({statistics.median(held):,.0f} of {versions:,})"


def ratio_text(one, distinct, field):
    if any(r[field] is None for r in one + distinct):
        return "-"
    return f"{median(one, field) / median(distinct, field):.2f}x"


async def main(args):
    builds = [("after", args.after)] + ([("before", args.before)] if args.before else [])
    runs = {}
    print(f"three nodes on a disk; a writes {args.versions:,} versions; limit {args.limit:.0f} s; "
          f"load {os.getloadavg()[0]:.1f}", flush=True)
    for r in range(args.rounds):
        for label, lib in builds if r % 2 == 0 else builds[::-1]:
            for shape in SHAPES:
                run = await scenario(lib, shape, args.versions, args.limit)
                print(f"  {label} {shape}: {run} (load {os.getloadavg()[0]:.1f})", flush=True)
                runs.setdefault((label, shape), []).append(run)
    columns = [(label, shape) for label, _ in builds for shape in SHAPES]
    print("| writer a | " + " | ".join(f"{label}: {shape}" for label, shape in columns) + " |")
    print("|---|" + "---:|" * len(columns))
    rows = [("RSS before the writes, MB", "base", "{:.0f}"), ("RSS right after the writes, MB", "after_writes", "{:.0f}"),
            ("peak RSS, MB", "peak", "{:.0f}"), ("RSS at the end, MB", "end", "{:.0f}"),
            (f"RSS rise over the last {TAIL:.0f} s, MB/s", "rate", "{:.2f}"), ("writing took, s", "written", "{:.1f}"),
            ("CPU over the run, s", "cpu", "{:.0f}")]
    for title, field, form in rows:
        print(f"| {title} | " + " | ".join(form.format(median(runs[c], field)) for c in columns) + " |")
    print("| both peers hold every version after | " +
          " | ".join(reach_text(runs[c], args.versions) for c in columns) + " |")
    for label, _ in builds:
        one, distinct = runs[(label, "one key")], runs[(label, "distinct keys")]
        print(f"{label}: one key against distinct keys: time {ratio_text(one, distinct, 'reached')}, "
              f"peak RSS {ratio_text(one, distinct, 'peak')}")
    print(f"(load after: {os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--after", default="python", help="directory holding the measured build's vessik/")
    parser.add_argument("--before", help="directory holding the reference build's vessik/ (e.g. /work/main/python)")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--versions", type=int, default=150_000)
    parser.add_argument("--limit", type=float, default=300.0)
    asyncio.run(main(parser.parse_args()))
