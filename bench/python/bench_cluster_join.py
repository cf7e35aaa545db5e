"""Cluster join and connection use, with nodes in processes of their own on 127.0.0.1 (the test
harness tests/python/cluster_procs.py): connections opened for every 1,000 replicated writes, and
the time a new node takes to join a store of 100 MiB (and, with --gib, of 1 GiB). The reference
for connections is the number of writes (one connection per write and peer is what a sender
without kept connections opens); the reference for a join is the time the seed took to take the
same store in by puts. Each row is the median of --runs runs; the 1 GiB join runs once.

    python bench/python/bench_cluster_join.py [--runs 3] [--gib]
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
import cluster_procs  # noqa: E402
from cluster_procs import Node  # noqa: E402

# A node's start includes its join: a big one takes longer than the harness's default wait.
cluster_procs.START_LIMIT = 3600.0

# One put is one command line to the node process, which reads lines up to 64 KiB.
VALUE = "x" * 60_000


def sockets_on(port):
    """Sockets of this host, in any state, with `port` at either end."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        if os.path.exists(table):
            with open(table) as f:
                for line in list(f)[1:]:
                    local, remote = line.split()[1:3]
                    count += int(local.split(":")[1], 16) == port or int(remote.split(":")[1], 16) == port
    return count


def peak_rss_mib(node):
    with open(f"/proc/{node.proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


async def connections_per_1000_writes(root, writes=1000, writers=16):
    a = await Node.start(root / "a")
    b = await Node.start(root / "b", join=a.addr)
    try:
        await a.put("warm", 0)
        await b.wait_for("warm", 0)
        before = sockets_on(b.port)
        await a.put_many([(f"k{i}", i) for i in range(writes)], writers=writers)
        assert await b.wait_for_all([(f"k{i}", i) for i in range(writes)], limit=60) == []
        return (sockets_on(b.port) - before) * 1000 / writes
    finally:
        await a.kill()
        await b.kill()


async def fill(node, n, writers=16):
    keys = iter(range(n))

    async def writer():
        for i in keys:
            await node.put(f"k{i}", f"{i}:{VALUE}")
    started = time.perf_counter()
    await asyncio.gather(*(writer() for _ in range(writers)))
    return time.perf_counter() - started


async def join(root, mib):
    seed = await Node.start(root / "seed")
    joiner = None
    try:
        n = mib * (1 << 20) // len(VALUE) + 1
        load = await fill(seed, n)
        started = time.perf_counter()
        joiner = await Node.start(root / "joiner", join=seed.addr)
        seconds = time.perf_counter() - started
        assert await joiner.get(f"k{n - 1}") == f"{n - 1}:{VALUE}"
        return seconds, load, peak_rss_mib(seed), peak_rss_mib(joiner)
    finally:
        await seed.kill()
        if joiner:
            await joiner.kill()


async def main(runs, gib):
    print(f"load: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f} (1, 5, 15 min)")
    conns, joins = [], []
    for i in range(runs):
        with tempfile.TemporaryDirectory() as d:
            conns.append(await connections_per_1000_writes(Path(d)))
        with tempfile.TemporaryDirectory() as d:
            joins.append(await join(Path(d), 100))
    big = None
    if gib:
        with tempfile.TemporaryDirectory() as d:
            big = await join(Path(d), 1024)

    print("| measure | value | reference | ratio |")
    print("|---|---|---|---|")
    c = statistics.median(conns)
    print(f"| sockets opened per 1,000 replicated writes (16 writers, 1 peer) | {c:.0f} | 1,000 (one per write) "
          f"| {c / 1000:.3f} |")

    def join_row(name, rows):
        seconds = statistics.median(r[0] for r in rows)
        load = statistics.median(r[1] for r in rows)
        seed_rss = statistics.median(r[2] for r in rows)
        joiner_rss = statistics.median(r[3] for r in rows)
        print(f"| join of a {name} store (60 kB values) | {seconds:.1f} s | {load:.1f} s to put it on the seed "
              f"| {seconds / load:.2f} |")
        print(f"| peak RSS after the {name} join: seed / joiner | {seed_rss:.0f} / {joiner_rss:.0f} MiB | - | - |")

    join_row("100 MiB", joins)
    if big:
        join_row("1 GiB", [big])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--gib", action="store_true", help="also join a 1 GiB store (once; takes minutes)")
    args = parser.parse_args()
    asyncio.run(main(args.runs, args.gib))
