"""What a key with a long history costs its writer while the peers catch up: three node processes
on loopback (tests/python/cluster_procs.py), each build's module given as a directory holding
`vessik/`, the builds run one after the other in each round.

Node a writes --versions versions of one key (small values, `put_batch` of 10,000); b and c joined
it before. From the first write on, a's resident memory is sampled every 0.5 s and the versions b
and c hold every 2 s, until both hold every version or --limit seconds have passed. Reported per
build (medians of the rounds): a's resident memory before and right after the writes, its peak,
how fast it still rose over the last 60 s of the run, its CPU seconds, and the time until both peers held every
version (or what they held at the limit).

    python3 bench/python/bench_cluster_long_history.py --before DIR --after python [--rounds 2]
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


async def scenario(lib, versions, limit):
    with tempfile.TemporaryDirectory(prefix="bench_long_history_") as root:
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
                await a.put_batch([("hot", {"i": i, "pad": "x" * 32}) for i in range(base, min(versions, base + BATCH))])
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


async def main(args):
    runs = {"before": [], "after": []}
    print(f"three nodes; a writes {args.versions:,} versions of one key; limit {args.limit:.0f} s; "
          f"load {os.getloadavg()[0]:.1f}", flush=True)
    for _ in range(args.rounds):
        for label, lib in (("before", args.before), ("after", args.after)):
            run = await scenario(lib, args.versions, args.limit)
            print(f"  {label}: {run}", flush=True)
            runs[label].append(run)
    print("| measure | before | after |\n|---|---:|---:|")
    rows = [("a's RSS before the writes, MB", "base", "{:.0f}"), ("a's RSS right after the writes, MB", "after_writes", "{:.0f}"),
            ("a's peak RSS, MB", "peak", "{:.0f}"), ("a's RSS at the end, MB", "end", "{:.0f}"),
            (f"a's RSS rise over the last {TAIL:.0f} s, MB/s", "rate", "{:.2f}"), ("writing took, s", "written", "{:.1f}"),
            ("a's CPU over the run, s", "cpu", "{:.0f}")]
    for title, field, form in rows:
        print(f"| {title} | {form.format(median(runs['before'], field))} | {form.format(median(runs['after'], field))} |")
    print(f"| both peers hold every version after | {reach_text(runs['before'], args.versions)} | "
          f"{reach_text(runs['after'], args.versions)} |")
    print(f"(load after: {os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", required=True, help="directory holding the reference build's vessik/")
    parser.add_argument("--after", required=True, help="directory holding the measured build's vessik/")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--versions", type=int, default=150_000)
    parser.add_argument("--limit", type=float, default=300.0)
    asyncio.run(main(parser.parse_args()))
