"""Churn with restarts, with nodes in processes of their own on 127.0.0.1 (the test harness
tests/python/cluster_procs.py): three nodes, one writer each, 20 keys written by all three plus
each writer's own keys, and one node killed (SIGKILL) and restarted without a join address every
--period seconds (12 to 15 s by default, as a user restarting nodes would) for --seconds. Once the
writers stop, the run counts the (acknowledged write, node) pairs missing from the node's history
of the key when the writing ends, after 10 s, and then every second until none is missing (or
--settle seconds have passed).

    python bench/python/bench_cluster_churn.py [--seconds 60] [--period 12]
"""
import argparse
import asyncio
import random
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))
from cluster_procs import Cluster, NodeError  # noqa: E402


async def main(seconds, period, settle):
    with tempfile.TemporaryDirectory() as tmp:
        async with Cluster(Path(tmp), 3) as nodes:
            deadline = time.monotonic() + 30
            while not all([len(await n.peers()) == 2 for n in nodes]):
                assert time.monotonic() < deadline, "the nodes never learned of each other"
                await asyncio.sleep(0.05)
            shared = [f"shared{i}" for i in range(20)]
            acknowledged = {}
            stop = asyncio.Event()

            async def writer(index):
                n = 0
                while not stop.is_set():
                    key = shared[n % len(shared)] if n % 2 == 0 else f"own{index}-{n % 50}"
                    value = f"{index}-{n}"
                    n += 1
                    try:
                        await nodes[index].put(key, value)
                    except (NodeError, ConnectionError):
                        await asyncio.sleep(0.05)
                        continue
                    acknowledged.setdefault(key, set()).add(value)
                    await asyncio.sleep(0.01)

            writers = [asyncio.create_task(writer(i)) for i in range(3)]
            restarts = 0
            end = time.monotonic() + seconds
            rng = random.Random(27)
            while time.monotonic() < end:
                await asyncio.sleep(min(period + rng.random() * 3, max(0.0, end - time.monotonic())))
                if time.monotonic() >= end:
                    break
                victim = nodes[rng.randrange(3)]
                await victim.kill()
                await victim.restart()
                restarts += 1
            stop.set()
            await asyncio.gather(*writers)
            writes = sum(len(v) for v in acknowledged.values())
            shared_writes = sum(len(acknowledged.get(k, ())) for k in shared)

            async def missing():
                count = 0
                for key, values in acknowledged.items():
                    for node in nodes:
                        held = {entry["value"] for entry in await node.history(key)}
                        count += len(values - held)
                return count

            stopped = time.monotonic()
            at_stop = await missing()
            await asyncio.sleep(max(0.0, stopped + 10 - time.monotonic()))
            after_10 = await missing()
            left = after_10
            while left and time.monotonic() < stopped + settle:
                await asyncio.sleep(1.0)
                left = await missing()
            print(f"writes acknowledged: {writes} ({shared_writes} to shared keys), restarts: {restarts}")
            print(f"missing (write, node) pairs: at stop {at_stop}, after 10 s {after_10}, "
                  f"at the end {left} ({time.monotonic() - stopped:.1f} s after the writers stopped)")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--period", type=float, default=12.0)
    parser.add_argument("--settle", type=float, default=90.0)
    args = parser.parse_args()
    asyncio.run(main(args.seconds, args.period, args.settle))
