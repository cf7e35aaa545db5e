"""A cluster healing by itself, with node processes on 127.0.0.1 at the default settings (60 s stale
limit, 5 s health checks; tests/python/cluster_procs.py). Three scenarios, run at the same time,
each in clusters of its own:

- order: the unlucky restart order. Four nodes; n3 killed and down `--down` s (its peers drop it),
  writes on the others; all four killed; n3 restarted alone for `--alone` s (it finds none of the
  peers its file names), writes on n3; the other three restarted without a join address, writes on
  them. Reported: seconds from that last restart until every write is on every node.
- pause: a node stopped with SIGSTOP for `--pause` s (a suspended machine) while its two peers take
  writes; resumed, it takes writes of its own. Reported: seconds from the resume until every write
  is on every node, and the peers it dropped on resuming (from its log).
- dead: a node whose peer file names its two live peers and 60 retired ones (ports where the bench
  accepts each connection, reads what comes and closes it, as a peer gone for good would refuse).
  Over `--seconds` s: checks per minute that reached the retired ports, bytes they received, and
  the CPU seconds of that node beside one of its live peers (same cluster, no dead entries).

A two-way network cut, nodes in network namespaces of their own with the frames between them dropped,
is bench_cluster_cut.py beside this one (it needs root). "never": not within `--limit` s.
Several builds can be compared in one run: `--build NAME=PYTHONPATH` (default: this checkout).

    python3 bench/python/bench_cluster_heal.py --build after=python --build before=../main/python
"""
import argparse
import asyncio
import json
import os
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "python"))
from cluster_procs import Node, cpu_seconds  # noqa: E402


async def seconds_until_everywhere(nodes, expect, since, limit):
    missing = await asyncio.gather(*(n.wait_for_all(expect, limit=limit) for n in nodes))
    return None if any(missing) else time.monotonic() - since


async def know_each_other(nodes, limit=60.0):
    deadline = time.monotonic() + limit
    while not all([len(await n.peers()) == len(nodes) - 1 for n in nodes]):
        assert time.monotonic() < deadline, "the nodes never learned of each other"
        await asyncio.sleep(0.1)


def writes(prefix, n):
    return [(f"{prefix}{i}", i) for i in range(n)]


async def unlucky_order(root, args):
    seed = await Node.start(os.path.join(root, "n0"), prefix=args.prefix)
    nodes = [seed] + [await Node.start(os.path.join(root, f"n{i}"), join=seed.addr, prefix=args.prefix)
                      for i in (1, 2, 3)]
    try:
        await know_each_other(nodes)
        await asyncio.sleep(6)  # a health pass at least: every directory keeps its peers
        n3 = nodes[3]
        await n3.kill()
        expect = writes("n3down", args.writes)
        await nodes[0].put_many(expect)
        await asyncio.sleep(args.down)
        for n in nodes[:3]:
            await n.kill()
        await n3.restart()
        alone = writes("alone", args.writes)
        await n3.put_many(alone)
        await asyncio.sleep(args.alone)
        for n in nodes[:3]:
            await n.restart()
        restarted = time.monotonic()
        after = writes("after", args.writes)
        await nodes[1].put_many(after)
        return await seconds_until_everywhere(nodes, expect + alone + after, restarted, args.limit)
    finally:
        for n in nodes:
            await n.kill()


async def long_pause(root, args):
    seed = await Node.start(os.path.join(root, "a"), prefix=args.prefix)
    nodes = [seed] + [await Node.start(os.path.join(root, x), join=seed.addr, prefix=args.prefix)
                      for x in ("b", "c")]
    try:
        await know_each_other(nodes)
        c = nodes[2]
        c.proc.send_signal(signal.SIGSTOP)
        stopped = time.monotonic()
        during = writes("paused", args.writes)
        await seed.put_many(during)
        await asyncio.sleep(max(0.0, args.pause - (time.monotonic() - stopped)))
        c.proc.send_signal(signal.SIGCONT)
        resumed = time.monotonic()
        own = writes("resumed", args.writes)
        await c.put_many(own)
        took = await seconds_until_everywhere(nodes, during + own, resumed, args.limit)
        dropped = sum("Dropped peer" in r[2] for r in await c.logs() if r[0] == "WARNING")
        return took, dropped
    finally:
        for n in nodes:
            await n.kill()


async def dead_peers(root, args):
    counts = {"connections": 0, "bytes": 0}

    async def retired(reader, writer):
        counts["connections"] += 1
        try:
            data = await asyncio.wait_for(reader.read(1 << 16), 1.0)
            counts["bytes"] += len(data)
        except asyncio.TimeoutError:
            pass
        writer.close()

    servers = [await asyncio.start_server(retired, "127.0.0.1", 0) for _ in range(60)]
    a = await Node.start(os.path.join(root, "a"), prefix=args.prefix)
    b = await Node.start(os.path.join(root, "b"), join=a.addr, prefix=args.prefix)
    c = None
    try:
        await know_each_other([a, b])
        c_dir = os.path.join(root, "c")
        os.makedirs(c_dir)
        # c is started once to take its id, then given the file of a cluster after many retirements.
        c = await Node.start(c_dir, join=a.addr, prefix=args.prefix)
        await know_each_other([a, b, c])
        await c.kill()
        peers = [{"node_id": full_id(n), "address": n.addr} for n in (a, b)]
        for i, s in enumerate(servers):
            port = s.sockets[0].getsockname()[1]
            peers.append({"node_id": f"00000000-0000-4000-8000-{i:012d}", "address": f"127.0.0.1:{port}"})
        with open(os.path.join(c_dir, "peer_addrs"), "w") as f:
            f.write(json.dumps({"peers": peers}) + "\n")
        await c.restart()
        started = time.monotonic()
        counts["connections"] = counts["bytes"] = 0
        cpu_c, cpu_a = cpu_seconds(c.proc.pid), cpu_seconds(a.proc.pid)
        await asyncio.sleep(args.seconds)
        minutes = (time.monotonic() - started) / 60
        tables = [len(await n.peers()) for n in (a, b, c)]
        return (counts["connections"] / minutes, counts["bytes"], cpu_seconds(c.proc.pid) - cpu_c,
                cpu_seconds(a.proc.pid) - cpu_a, tables)
    finally:
        for n in (a, b, c):
            if n:
                await n.kill()
        for s in servers:
            s.close()


def full_id(node):
    with open(os.path.join(node.path, "node_id")) as f:
        return f.read().split()[0]


def text(seconds):
    return "never" if seconds is None else f"{seconds:.1f} s"


def load():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


async def main(args):
    builds = [b.split("=", 1) for b in args.build] or [["this", os.environ.get("PYTHONPATH", "python")]]
    print(f"load before: {load()}")
    with tempfile.TemporaryDirectory() as tmp:
        jobs = []
        for name, path in builds:
            # Each node's command line names its build: the scenarios start (and restart) their nodes
            # only once all builds are set up, so a setting of this process would reach them too late.
            build = argparse.Namespace(**vars(args), prefix=["env", f"PYTHONPATH={os.path.abspath(path)}"])
            base = os.path.join(tmp, name)
            for part in ("order", "pause", "dead"):
                os.makedirs(os.path.join(base, part))
            jobs.append(asyncio.gather(unlucky_order(os.path.join(base, "order"), build),
                                       long_pause(os.path.join(base, "pause"), build),
                                       dead_peers(os.path.join(base, "dead"), build)))
        results = await asyncio.gather(*jobs)
    print(f"load after: {load()}")
    print(f"| build | order: last restart to every write everywhere | {args.pause:.0f} s pause: resume to every write"
          " everywhere | peers dropped on resume | 60 retired peers: checks/min | bytes | CPU s (node / live peer)"
          " | peer table sizes |")
    print("|---|---|---|---|---|---|---|---|")
    for (name, _), (order, (pause, dropped), (per_min, sent, cpu_c, cpu_a, tables)) in zip(builds, results):
        print(f"| {name} | {text(order)} | {text(pause)} | {dropped} | {per_min:.1f} | {sent} | "
              f"{cpu_c:.2f} / {cpu_a:.2f} | {tables} |")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", action="append", default=[])
    parser.add_argument("--down", type=float, default=75.0)
    parser.add_argument("--alone", type=float, default=70.0)
    parser.add_argument("--pause", type=float, default=80.0)
    parser.add_argument("--seconds", type=float, default=180.0)
    parser.add_argument("--writes", type=int, default=150)
    parser.add_argument("--limit", type=float, default=180.0)
    asyncio.run(main(parser.parse_args()))
