"""What ordinary anti-entropy passes between two nodes in sync cost in memory: node processes on
loopback (tests/python/cluster_procs.py), each build's module given as a directory holding
`vessik/`, the two builds run one after the other in each round.

Node a takes --keys keys of ~100-byte values (`put_batch` of 10,000), node b joins it and takes them
all; once both have settled, each node's resident memory is sampled every 50 ms for --window seconds
(a pass runs every 30 s on each side, so each node summarises its store for its own pass and for the
peer's). Reported per node: its resident memory before the window (per key: what a node holds per
version, with its interpreter and runtime), and how far its peak rose above that in the window (per
key: what a pass holds).

    python3 bench/python/bench_cluster_pass_memory.py --before DIR --after python [--rounds 2]
"""
import asyncio
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))
import cluster_procs  # noqa: E402
from bench_cluster_shared_summary import before_after_parser  # noqa: E402
from cluster_procs import Node, rss_mb  # noqa: E402

BATCH = 10_000
SETTLE = 5.0
JOIN_LIMIT = 600.0  # b is ready once it has taken a's snapshot, which takes a while on a busy machine


def value(i):
    """bench_memory.py's value: 100 bytes of compact JSON with content of its own."""
    return {"user": "alice", "email": "alice@example.com", "age": 31, "tags": ["a", "b"], "bio": f"{i:x>21}"}


async def start(lib, path, join=None):
    os.environ["PYTHONPATH"] = str(Path(lib).resolve())
    return await Node.start(path, join=join)


async def scenario(lib, keys, window):
    with tempfile.TemporaryDirectory(prefix="bench_pass_memory_") as root:
        a = await start(lib, Path(root) / "a")
        b = None
        try:
            for base in range(0, keys, BATCH):
                await a.put_batch([(f"k{i}", value(i)) for i in range(base, min(keys, base + BATCH))])
            cluster_procs.START_LIMIT = JOIN_LIMIT
            b = await start(lib, Path(root) / "b", join=a.addr)
            await b.wait_for(f"k{keys - 1}", value(keys - 1), limit=600.0)
            await asyncio.sleep(SETTLE)
            pids = {"a": a.proc.pid, "b": b.proc.pid}
            base_mb = {name: rss_mb(pid) for name, pid in pids.items()}
            peak_mb = dict(base_mb)
            end = time.monotonic() + window
            while time.monotonic() < end:
                for name, pid in pids.items():
                    peak_mb[name] = max(peak_mb[name], rss_mb(pid))
                await asyncio.sleep(0.05)
            return {name: {"base": base_mb[name], "rise": peak_mb[name] - base_mb[name]} for name in pids}
        finally:
            for node in (b, a):
                if node:
                    await node.close()


async def main(args):
    runs = {"before": [], "after": []}
    print(f"two nodes in sync, {args.keys:,} keys; {args.window:.0f} s of passes; load {os.getloadavg()[0]:.1f}",
          flush=True)
    for _ in range(args.rounds):
        for label, lib in (("before", args.before), ("after", args.after)):
            runs[label].append(await scenario(lib, args.keys, args.window))
    print("| node | measure | before | after |\n|---|---|---:|---:|")
    mib = 2**20
    for name in ("a", "b"):
        base = {label: statistics.median(r[name]["base"] for r in rs) for label, rs in runs.items()}
        rise = {label: statistics.median(r[name]["rise"] for r in rs) for label, rs in runs.items()}
        print(f"| {name} | resident before the window, MB | {base['before']:.0f} | {base['after']:.0f} |")
        print(f"| {name} | the same per key, B | {base['before'] * mib / args.keys:.0f} | "
              f"{base['after'] * mib / args.keys:.0f} |")
        print(f"| {name} | peak rise over the window, MB | {rise['before']:.1f} | {rise['after']:.1f} |")
        print(f"| {name} | the same per key, B | {rise['before'] * mib / args.keys:.0f} | "
              f"{rise['after'] * mib / args.keys:.0f} |")
    print(f"(load after: {os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    parser = before_after_parser()
    parser.add_argument("--window", type=float, default=40.0)
    asyncio.run(main(parser.parse_args()))
