"""A node stopped and started again on its directory and port in one process, while its peer writes
every 10 ms (two nodes on 127.0.0.1): how long the stop takes, how far the new node lags behind the
writer after 8 s of writing, how long it then takes to hold every write, the warnings logged, what
the writer's stop reports as not delivered, the process's CPU time over the run and its open
descriptors once both nodes are stopped; and, for a seed that two nodes join, the time until its
`peer_addrs` names both. Each figure is the median of --runs runs.

    python bench/python/bench_cluster_stop_start.py [--runs 3] [--seconds 8]
"""
import argparse
import asyncio
import gc
import logging
import os
import re
import resource
import socket
import statistics
import tempfile
import time
from pathlib import Path

import vessik


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Warnings(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


async def start(path, port, join=None):
    config = vessik.ClusterConfig(bind_addr=f"127.0.0.1:{port}", join_addr=join)
    deadline = time.monotonic() + 60
    while True:  # the stopped node's lock file goes with its database
        try:
            return await vessik.ClusterNode.start_with_db(str(path), config)
        except Exception:
            if time.monotonic() > deadline:
                raise
            await asyncio.sleep(0.01)


async def missing(db, written):
    lacking = 0
    for i in range(written):
        try:
            await db.get("ns", f"w{i}")
        except vessik.KeyNotFoundError:
            lacking += 1
    return lacking


async def stop_start(root, seconds):
    warnings = Warnings()
    logging.getLogger("vessik").addHandler(warnings)
    pa, pc = free_port(), free_port()
    node_a, db_a = await start(root / "a", pa)
    node_c, db_c = await start(root / "c", pc, join=f"127.0.0.1:{pa}")
    written = 0
    done = asyncio.Event()

    async def writer():
        nonlocal written
        while not done.is_set():
            await db_a.put("ns", f"w{written}", written)
            written += 1
            await asyncio.sleep(0.01)

    task = asyncio.create_task(writer())
    await asyncio.sleep(2)
    cpu0 = cpu_seconds()
    t0 = time.monotonic()
    await node_c.stop()
    stop_s = time.monotonic() - t0
    del node_c, db_c
    gc.collect()
    node_c, db_c = await start(root / "c", pc)
    await asyncio.sleep(seconds)
    done.set()
    await task
    lag = await missing(db_c, written)
    t1 = time.monotonic()
    while await missing(db_c, written) and time.monotonic() - t1 < 120:
        await asyncio.sleep(0.1)
    caught_up = time.monotonic() - t1
    cpu = cpu_seconds() - cpu0
    await node_a.stop()
    await node_c.stop()
    undelivered = sum(int(m.group(1)) for line in warnings.lines
                      if (m := re.match(r"Stopped with (\d+) writes? not delivered", line)))
    del node_a, db_a, node_c, db_c
    gc.collect()
    await asyncio.sleep(0.5)
    fds = len(os.listdir("/proc/self/fd"))
    logging.getLogger("vessik").removeHandler(warnings)
    return {"stop": stop_s, "lag": lag, "caught_up": caught_up, "warnings": len(warnings.lines),
            "undelivered": undelivered, "cpu": cpu, "fds": fds}


async def seed_file(root):
    ps = free_port()
    seed, seed_db = await start(root / "seed", ps)
    t0 = time.monotonic()
    joiners = [await start(root / name, free_port(), join=f"127.0.0.1:{ps}") for name in ("x", "y")]
    ids = {node.node_id() for node, _ in joiners}
    elapsed = float("nan")
    while time.monotonic() - t0 < 30:
        try:
            text = (root / "seed" / "peer_addrs").read_text()
        except FileNotFoundError:
            text = ""
        if all(i in text for i in ids):
            elapsed = time.monotonic() - t0
            break
        await asyncio.sleep(0.005)
    for node, _ in joiners:
        await node.stop()
    await seed.stop()
    return elapsed


async def main(runs, seconds):
    load = os.getloadavg()
    print(f"load: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} (1, 5, 15 min)")
    rows, seeds = [], []
    for _ in range(runs):
        with tempfile.TemporaryDirectory() as d:
            rows.append(await stop_start(Path(d), seconds))
        with tempfile.TemporaryDirectory() as d:
            seeds.append(await seed_file(Path(d)))
    med = {k: statistics.median(r[k] for r in rows) for k in rows[0]}
    print("| measure | median |")
    print("|---|---|")
    print(f"| the peer's stop | {med['stop'] * 1000:.0f} ms |")
    print(f"| writes the new node lacks after {seconds} s of writing | {med['lag']:.0f} |")
    print(f"| then until it holds every write | {med['caught_up']:.1f} s |")
    print(f"| warnings logged | {med['warnings']:.0f} |")
    print(f"| writes the writer's stop reports not delivered | {med['undelivered']:.0f} |")
    print(f"| CPU time from the stop to the end | {med['cpu']:.2f} s |")
    print(f"| open descriptors once both nodes are stopped | {med['fds']:.0f} |")
    print(f"| until the seed's peer_addrs names both joiners | {statistics.median(seeds) * 1000:.0f} ms |")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=8.0)
    args = parser.parse_args()
    asyncio.run(main(args.runs, args.seconds))
