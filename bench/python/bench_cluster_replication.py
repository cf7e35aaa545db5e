"""Replication across three node processes on loopback, each with its own directory:

- puts/s as the writer sees them returned, and as replicated to every node (until the last value
  is current on both peers), for 1 writer and for 64 concurrent writers;
- replication lag: from a write's own timestamp (in its write id) to the writer's receipt of the
  peer's acknowledgement, which the peer sends once the write is durable in its log;
- restart-to-caught-up: a node killed while 10,000 writes happen elsewhere, restarted on its
  directory without a join address, until it holds every one of them.

Prints a markdown table. Run: PYTHONPATH=python python3 bench/python/bench_cluster_replication.py
"""
import argparse
import asyncio
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "python"))
from cluster_procs import Cluster  # noqa: E402


async def throughput(nodes, n, writers, tag):
    a, b, c = nodes
    items = [(f"{tag}-{i}", {"i": i, "pad": "x" * 64}) for i in range(n)]
    start = time.perf_counter()
    returned = await a.put_many(items, writers=writers)
    missing_b, missing_c = await asyncio.gather(b.wait_for_all(items, limit=600), c.wait_for_all(items, limit=600))
    replicated = time.perf_counter() - start
    assert not missing_b and not missing_c, "replication incomplete"
    return n / returned, n / replicated


async def lag(nodes, n):
    a, b, _ = nodes
    before = len(await a.acked_at())
    for i in range(n):
        await a.put(f"lag-{i}", i)
        await asyncio.sleep(0.005)  # one write at a time, as a steady trickle
    await b.wait_for(f"lag-{n - 1}", n - 1)
    await asyncio.sleep(0.5)
    lags = []
    for peer, write_id, at in (await a.acked_at())[before:]:
        written_ns = int(write_id.rsplit("_", 1)[1])
        lags.append(at - written_ns / 1e9)
    lags.sort()
    return statistics.median(lags) * 1e3, lags[int(len(lags) * 0.99) - 1] * 1e3, len(lags)


async def catch_up(nodes, n):
    a, b, c = nodes
    await c.kill()
    items = [(f"missed-{i}", i) for i in range(n)]
    await a.put_many(items, writers=64)
    start = time.perf_counter()
    await c.restart()
    missing = await c.wait_for_all(items, limit=600)
    assert not missing, f"{len(missing)} writes never arrived"
    return time.perf_counter() - start


async def main(args):
    rows = []
    with tempfile.TemporaryDirectory() as root:
        async with Cluster(root, 3, trace_acks=True) as nodes:
            for writers in (1, 64):
                returned, replicated = [], []
                for run in range(args.runs):
                    r, p = await throughput(nodes, args.puts, writers, f"w{writers}-{run}")
                    returned.append(r)
                    replicated.append(p)
                rows.append((f"puts/s returned, {writers} writer(s)", f"{statistics.median(returned):,.0f}"))
                rows.append((f"puts/s replicated to every node, {writers} writer(s)",
                             f"{statistics.median(replicated):,.0f}"))
            median, p99, count = await lag(nodes, args.lag_writes)
            rows.append((f"replication lag median ({count} acks)", f"{median:.2f} ms"))
            rows.append(("replication lag p99", f"{p99:.2f} ms"))
            seconds = await catch_up(nodes, args.missed)
            rows.append((f"restart to caught up, {args.missed:,} missed writes", f"{seconds:.2f} s"))
    print(f"load: {os.getloadavg()[0]:.2f} (1 min)\n")
    print("| measure | value |\n|---|---|")
    for name, value in rows:
        print(f"| {name} | {value} |")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--puts", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--lag-writes", type=int, default=300)
    parser.add_argument("--missed", type=int, default=10_000)
    asyncio.run(main(parser.parse_args()))
