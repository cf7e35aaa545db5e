"""A node down longer than its peers' stale limit (60 s), restarted on its directory and port without
a join address, with nodes in processes of their own on 127.0.0.1 (tests/python/cluster_procs.py).
For each outage a cluster of three of its own: the victim is killed (SIGKILL), the seed takes
--writes writes while it is down, the victim is restarted after the outage and takes --writes
writes of its own at once. Reported per outage: seconds from the restart until the victim holds
every write it missed, and until both peers hold every one of its new writes ("never": not within
--limit seconds of waiting). The outages run at the same time, each in its own cluster.

    python bench/python/bench_cluster_long_outage.py [--outages 120 300 600] [--writes 200]
"""
import argparse
import asyncio
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))
from cluster_procs import Cluster  # noqa: E402


async def seconds_until_held(node, expect, limit, since):
    missing = await node.wait_for_all(expect, limit=limit)
    return None if missing else time.monotonic() - since


async def one_outage(root, outage, writes, limit):
    async with Cluster(root, 3) as (seed, other, victim):
        deadline = time.monotonic() + 30
        while not all([len(await n.peers()) == 2 for n in (seed, other, victim)]):
            assert time.monotonic() < deadline, "the nodes never learned of each other"
            await asyncio.sleep(0.05)
        await asyncio.sleep(6)  # a health pass at least: the victim's directory keeps its peers
        await victim.kill()
        killed = time.monotonic()
        missed = [(f"missed{i}", i) for i in range(writes)]
        await seed.put_many(missed)
        await asyncio.sleep(max(0.0, outage - (time.monotonic() - killed)))
        await victim.restart()  # no join address
        restarted = time.monotonic()
        fresh = [(f"fresh{i}", i) for i in range(writes)]
        await victim.put_many(fresh)
        got_missed, seed_fresh, other_fresh = await asyncio.gather(
            seconds_until_held(victim, missed, limit, restarted),
            seconds_until_held(seed, fresh, limit, restarted),
            seconds_until_held(other, fresh, limit, restarted),
        )
        peers_fresh = None if seed_fresh is None or other_fresh is None else max(seed_fresh, other_fresh)
        warnings = [r for r in await seed.logs() if r[0] == "WARNING" and "Dropped peer" in r[2]]
        return outage, got_missed, peers_fresh, len(warnings)


def text(seconds):
    return "never" if seconds is None else f"{seconds:.2f} s"


async def main(outages, writes, limit):
    print(f"load: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f}")
    with tempfile.TemporaryDirectory() as tmp:
        roots = []
        for i, _ in enumerate(outages):
            root = Path(tmp) / f"c{i}"
            root.mkdir()
            roots.append(root)
        results = await asyncio.gather(*(one_outage(r, o, writes, limit) for r, o in zip(roots, outages)))
    print(f"{'outage':>8} {'victim holds missed':>20} {'peers hold new':>16} {'drop warnings on seed':>22}")
    for outage, got_missed, peers_fresh, dropped in results:
        print(f"{outage:>6} s {text(got_missed):>20} {text(peers_fresh):>16} {dropped:>22}")
    print(f"load: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--outages", type=float, nargs="+", default=[120, 300, 600])
    parser.add_argument("--writes", type=int, default=200)
    parser.add_argument("--limit", type=float, default=60.0)
    args = parser.parse_args()
    asyncio.run(main(args.outages, args.writes, args.limit))
