"""What a stranger's vector clocks cost a node process (its own directory, on loopback):

- hostile frames: WriteEvents whose clocks name 100,000 nodes (about 4.5 MB each), which the node
  refuses; the node's RSS growth per frame against the frame's size;
- frames at the bound: WriteEvents whose clocks name 1,024 nodes (about 46 KB each), each to a
  key of its own, which the node takes and logs; RSS growth per frame against the frame's size.

Each phase runs in `--rounds` fresh node processes, interleaved; the table gives the median.
Prints a markdown table. Run: PYTHONPATH=python python3 bench/python/bench_cluster_clocks.py
"""
import argparse
import asyncio
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "python"))
from cluster_procs import Node  # noqa: E402
from hostile_frames import frame, read_frame, write_event  # noqa: E402

MIB = 1 << 20


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


async def send_frames(port, frames):
    """Sends each frame on its own connection and waits for its reply or the close."""
    replies = 0
    for body in frames:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(body)
        await writer.drain()
        replies += await read_frame(reader) is not None
        writer.close()
    return replies


async def phase(root, tag, frames, expect_replies):
    node = await Node.start(os.path.join(root, tag))
    try:
        await node.put("warm", 1)
        before = rss(node.proc.pid)
        replies = await send_frames(node.port, frames)
        await node.put("settled", 1)  # a round trip after the last frame
        grown = rss(node.proc.pid) - before
    finally:
        await node.kill()
    assert replies == expect_replies, (tag, replies)
    size = sum(len(f) for f in frames)
    return grown / len(frames), grown / size, size / len(frames)


async def main(rounds, hostile, at_bound):
    hostile_frames = [frame(write_event("h", "x", 100_000)) for _ in range(hostile)]
    bound_frames = [frame(write_event(f"b{i}", i, 1024)) for i in range(at_bound)]
    results = {"hostile": [], "bound": []}
    with tempfile.TemporaryDirectory() as root:
        for r in range(rounds):  # interleaved: one of each per round
            results["hostile"].append(await phase(root, f"h{r}", hostile_frames, 0))
            results["bound"].append(await phase(root, f"b{r}", bound_frames, at_bound))
    print(f"load: {os.getloadavg()[0]:.1f} (1-min average); {rounds} rounds, medians\n")
    print("| frames | count | bytes per frame | RSS growth per frame | RSS growth / bytes received |")
    print("|---|---:|---:|---:|---:|")
    names = {"hostile": "clock of 100,000 entries (refused)", "bound": "clock of 1,024 entries (taken)"}
    counts = {"hostile": hostile, "bound": at_bound}
    for tag, rows in results.items():
        per_frame = statistics.median(r[0] for r in rows)
        ratio = statistics.median(r[1] for r in rows)
        size = rows[0][2]
        print(f"| {names[tag]} | {counts[tag]} | {size / 1024:.0f} KiB | {per_frame / MIB:.2f} MiB | {ratio:.2f} |")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--hostile", type=int, default=5)
    parser.add_argument("--at-bound", type=int, default=200)
    args = parser.parse_args()
    asyncio.run(main(args.rounds, args.hostile, args.at_bound))
