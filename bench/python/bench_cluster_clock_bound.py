"""What a write of a key at the vector-clock bound costs its writer (node processes on loopback):

nodes A and B hold `--keys` keys and key k, whose version was taken from a peer whose clock names
1,024 nodes; a new node W joins A, writes k once and then stays idle for `--idle` seconds while
anti-entropy runs (every 30 s). Printed: whether W's write of k was taken, the warnings W logged
about its peers, and the RSS of W, A and B after the join and at the end of the idle time.

Run against the build to measure: PYTHONPATH=python python3 bench/python/bench_cluster_clock_bound.py
(`--writer-pythonpath DIR` runs W on another build, for instance one from before the bound was kept
where a version is made, against peers of this one).
"""
import argparse
import asyncio
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "python"))
from cluster_procs import Node, NodeError, rss_mb  # noqa: E402
from hostile_frames import exchange, write_event  # noqa: E402

MAX_CLOCK_ENTRIES = 1024


def peer_lines(logs):
    """W's warnings about its peers, counted by kind."""
    kinds = {"unreachable": 0, "reachable again": 0, "refuses writes": 0, "anti-entropy failed": 0, "other": 0}
    for level, _, message in logs:
        if level != "WARNING":
            continue
        text = message.lower()
        kind = next((k for k in kinds if k in text), "other")
        kinds[kind] += 1
    return kinds


async def main(keys, idle, chunk, writer_pythonpath):
    with tempfile.TemporaryDirectory() as root:
        a = await Node.start(os.path.join(root, "a"))
        nodes = [a]
        try:
            for first in range(0, keys, chunk):
                await a.put_batch([[f"key-{i}", {"n": i, "pad": "x" * 64}] for i in range(first, min(keys, first + chunk))])
            reply = await exchange(a.port, write_event("k", "wide", MAX_CLOCK_ENTRIES))
            assert reply and "WriteAck" in reply, reply
            b = await Node.start(os.path.join(root, "b"), join=a.addr)
            prefix = ["env", "PYTHONPATH=" + writer_pythonpath] if writer_pythonpath else ()
            w = await Node.start(os.path.join(root, "w"), join=a.addr, prefix=prefix)
            nodes += [b, w]
            assert await w.get("k") == "wide"
            try:
                await w.put("k", "from the writer")
                taken = "acknowledged"
            except NodeError as e:
                taken = "refused: " + str(e)[:90]
            await asyncio.sleep(5)
            start = {n: rss_mb(n.proc.pid) for n in nodes}
            await asyncio.sleep(idle)
            end = {n: rss_mb(n.proc.pid) for n in nodes}
            lines = peer_lines(await w.logs())
            current = [await n.get("k") for n in nodes]
        finally:
            for n in nodes:
                await n.kill()
    print(f"load: {os.getloadavg()[0]:.1f} (1-min average); {keys} keys, {idle} s idle\n")
    print(f"W's write of k: {taken}")
    print(f"current value of k on A, B, W: {current}")
    print(f"W's warnings about peers: {lines}\n")
    print("| node | RSS after join (MB) | RSS after idle (MB) |")
    print("|---|---:|---:|")
    for name, n in zip("ABW", nodes):
        print(f"| {name} | {start[n]:.0f} | {end[n]:.0f} |")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keys", type=int, default=50_000)
    parser.add_argument("--idle", type=int, default=240)
    parser.add_argument("--chunk", type=int, default=5_000)
    parser.add_argument("--writer-pythonpath", default="")
    args = parser.parse_args()
    asyncio.run(main(args.keys, args.idle, args.chunk, args.writer_pythonpath))
