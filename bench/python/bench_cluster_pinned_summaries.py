"""What connections that ask for anti-entropy digests once and then only ping cost a node: node
processes on loopback (tests/python/cluster_procs.py), each build's module given as a directory
holding `vessik/`, the two builds run one after the other in each round, each on a copy of one
prepared store.

The node holds --keys keys. --passes fake peers announce themselves one after the other; each makes
the node run one pass of its own (the peer answers that no range differs, as a peer in sync does),
which builds a summary of the store. With N connections, after each of the first N passes one
connection asks for the digests of the 256 top ranges once (it is served that pass's summary) and
then sends only a Ping every 2 s until the end (a connection that sends nothing is closed by the
node's 5 s read limit).
Reported: the node's RSS before the passes, its peak, and its RSS at the end, --settle seconds after
the last ask (past the 30 s a connection may keep a summary); N = 0 is the same passes alone. The
summaries the node keeps are what differs: about 125 bytes a key each.

    python3 bench/python/bench_cluster_pinned_summaries.py --before DIR --after python [--rounds 2]
"""
import asyncio
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_cluster_shared_summary import (before_after_parser, each_round, in_sync, node_on_copy,  # noqa: E402
                                          print_medians)
from cluster_procs import rss_mb  # noqa: E402
from hostile_frames import FakePeer, frame, read_frame  # noqa: E402

PING_EVERY = 2.0


async def pinned(port, peer_id, stop):
    """Asks for the top digests once, then pings every PING_EVERY s until `stop`; whether it was served."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 26)
    try:
        writer.write(frame({"SyncDigests": {"node_id": peer_id, "ranges": [[p, 8, 0, 0, 0] for p in range(256)]}}))
        await writer.drain()
        if await asyncio.wait_for(read_frame(reader), 120) is None:
            return False
        while not stop.is_set():
            try:
                await asyncio.wait_for(stop.wait(), PING_EVERY)
            except asyncio.TimeoutError:
                pass
            if not stop.is_set():
                writer.write(frame({"Ping": {"node_id": peer_id}}))
                await writer.drain()
                if await asyncio.wait_for(read_frame(reader), 60) is None:
                    return False
        return True
    except (ConnectionError, OSError, asyncio.TimeoutError):
        return False
    finally:
        writer.close()


async def pass_with(node, peer, limit=120.0):
    """The node's pass with a newly announced peer, to its end (the peer has answered its digests)."""
    await peer.announce_to(node)
    deadline = time.monotonic() + limit
    while peer.frames == 0 and time.monotonic() < deadline:
        await asyncio.sleep(0.02)
    await asyncio.sleep(0.2)  # the node takes the reply and the pass ends


async def scenario(lib, root, prepared, passes, connections, settle):
    node = await node_on_copy(lib, root, prepared)
    peers, tasks = [], []
    stop = asyncio.Event()
    try:
        pid = node.proc.pid
        await asyncio.sleep(1.0)
        rss0 = peak = rss_mb(pid)
        for i in range(passes):
            peer = await FakePeer(in_sync).__aenter__()
            peers.append(peer)
            await pass_with(node, peer)
            if i < connections:
                tasks.append(asyncio.create_task(pinned(node.port, peer.id, stop)))
                await asyncio.sleep(0.3)  # served before the next pass builds another summary
            peak = max(peak, rss_mb(pid))
        begin = time.monotonic()
        while time.monotonic() - begin < settle:
            peak = max(peak, rss_mb(pid))
            await asyncio.sleep(0.2)
        end = rss_mb(pid)
        stop.set()
        served = sum(await asyncio.gather(*tasks))
        return {"rss0": rss0, "peak": peak, "end": end, "served": served}
    finally:
        stop.set()
        for peer in peers:
            await peer.__aexit__(None, None, None)
        await node.kill()


async def main(args):
    counts = [int(n) for n in args.connections.split(",")]

    async def run(lib, root, prepared, n):
        return await scenario(lib, root, prepared, args.passes, n, args.settle)

    # Few distinct values: each scenario's copy of the store stays quick, and a summary's size follows
    # the keys only.
    results = await each_round(args, counts, run, value=lambda i: i % 64)
    print(f"load: {os.getloadavg()[0]:.2f} (1 min), {args.rounds} round(s), medians, {args.keys:,} keys, "
          f"{args.passes} passes, settled {args.settle:.0f} s\n")
    print_medians(results, counts, "pinned connections",
                  [(label, field, "{:.0f}") for label, field in (("RSS at start MB", "rss0"), ("peak RSS MB", "peak"),
                                                                  ("RSS at the end MB", "end"),
                                                                  ("connections served", "served"))])


if __name__ == "__main__":
    parser = before_after_parser()
    parser.add_argument("--passes", type=int, default=30)
    parser.add_argument("--connections", default="0,30")
    parser.add_argument("--settle", type=float, default=40.0)
    asyncio.run(main(parser.parse_args()))
