"""What many connections asking for anti-entropy digests cost a node: node processes on loopback
(tests/python/cluster_procs.py), each build's module given as a directory holding `vessik/`, the two
builds run one after the other in each round, each on a copy of one prepared store.

The node holds --keys keys. A fake peer announces itself once (the node runs one honest pass with it:
the peer answers that no range differs, as a peer in sync does); then N connections from several
source addresses, all naming that peer's id, ask for the digests of the 256 top ranges every 3 s for
--window seconds, as a pass begins, and so keep a summary of the store held. Meanwhile the node's
own puts and gets run one at a time. Reported: the node's CPU seconds over the window, its peak RSS,
and p50/p99 of its puts and gets; N = 0 is the honest pass alone. Then --joiners connections that
ask for the streamed join snapshot and never read: the node's RSS growth per joiner.

    python3 bench/python/bench_cluster_shared_summary.py --before DIR --after python [--rounds 2]
"""
import argparse
import asyncio
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))
from cluster_procs import Node, rss_mb  # noqa: E402
from cluster_procs import cpu_seconds as cpu_s  # noqa: E402
from hostile_frames import FakePeer, frame, read_frame  # noqa: E402

SOURCES = 4  # 127.0.0.2 .. 127.0.0.5


def in_sync(peer_id, kind, body):
    if kind == "SyncDigests":
        return {"SyncDigests": {"node_id": peer_id, "ranges": []}}
    if kind in ("SyncKeys", "SyncDelta"):
        return {"SyncDelta": {"node_id": peer_id, "updates": [], "tombstones": [], "wanted": []}}
    return None


async def asker(port, source, peer_id, stop):
    """Asks for the top digests every 3 s until `stop`; the replies it got."""
    got = 0
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0), limit=1 << 26)
    except OSError:
        return 0
    request = frame({"SyncDigests": {"node_id": peer_id, "ranges": [[p, 8, 0, 0, 0] for p in range(256)]}})
    try:
        while not stop.is_set():
            writer.write(request)
            await writer.drain()
            try:
                if await asyncio.wait_for(read_frame(reader), 60) is None:
                    break
            except asyncio.TimeoutError:
                break
            got += 1
            try:
                await asyncio.wait_for(stop.wait(), 3.0)
            except asyncio.TimeoutError:
                pass
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()
    return got


async def node_on_copy(lib, root, prepared):
    """A node of the build in `lib` on a copy of the prepared store, under an id of its own."""
    store = root / "node"
    shutil.copytree(prepared, store)
    (store / "node_id").unlink(missing_ok=True)
    os.environ["PYTHONPATH"] = str(Path(lib).resolve())
    return await Node.start(store)


async def scenario(lib, root, prepared, connections, window):
    node = await node_on_copy(lib, root, prepared)
    try:
        pid = node.proc.pid
        await asyncio.sleep(1.0)
        rss0, cpu0 = rss_mb(pid), cpu_s(pid)
        peak = rss0
        stop = asyncio.Event()
        puts, gets = [], []

        async def load():
            i = 0
            while not stop.is_set():
                t = time.perf_counter()
                await node.put(f"own{i}", i)
                puts.append(time.perf_counter() - t)
                t = time.perf_counter()
                await node.get(f"k{i * 7919 % 1000}")
                gets.append(time.perf_counter() - t)
                i += 1

        async with FakePeer(in_sync) as peer:
            await peer.announce_to(node)
            begin = time.monotonic()
            loader = asyncio.create_task(load())
            askers = [asyncio.create_task(asker(node.port, f"127.0.0.{2 + i % SOURCES}", peer.id, stop))
                      for i in range(connections)]
            while time.monotonic() - begin < window:
                peak = max(peak, rss_mb(pid))
                await asyncio.sleep(0.1)
            stop.set()
            replies = sum(await asyncio.gather(*askers))
            await loader
        q = lambda xs, p: sorted(xs)[min(len(xs) - 1, int(len(xs) * p))] * 1e3  # noqa: E731
        return {"rss0": rss0, "peak": peak, "cpu": cpu_s(pid) - cpu0, "replies": replies, "put50": q(puts, 0.5),
                "put99": q(puts, 0.99), "get50": q(gets, 0.5), "get99": q(gets, 0.99)}
    finally:
        await node.kill()


async def joiners(lib, root, prepared, count, settle=6.0):
    """`count` connections that ask for the streamed snapshot and never read: the node's RSS growth once
    each has its first frames in flight."""
    node = await node_on_copy(lib, root, prepared)
    writers = []
    try:
        pid = node.proc.pid
        await asyncio.sleep(1.0)
        rss0 = rss_mb(pid)
        peak = rss0
        for _ in range(count):
            _, writer = await asyncio.open_connection("127.0.0.1", node.port)
            writer.transport.pause_reading()
            writer.write(frame({"SnapshotRequest": {"node_id": str(uuid.uuid4()), "stream": True}}))
            writers.append(writer)
        begin = time.monotonic()
        while time.monotonic() - begin < settle:
            peak = max(peak, rss_mb(pid))
            await asyncio.sleep(0.1)
        return {"rss0": rss0, "peak": peak, "per_joiner": (peak - rss0) / max(count, 1)}
    finally:
        for writer in writers:
            writer.close()
        await node.kill()


async def prepare(lib, root, keys, value=lambda i: {"i": i}):
    os.environ["PYTHONPATH"] = str(Path(lib).resolve())
    node = await Node.start(root / "prepared")
    try:
        for first in range(0, keys, 50_000):
            await node.put_batch([(f"k{i}", value(i)) for i in range(first, min(keys, first + 50_000))])
    finally:
        await node.close()
    return root / "prepared"


async def each_round(args, counts, run, after_round=None, **store):
    """For each of --rounds rounds: run(lib, scratch dir, prepared store, n) for each count n, the two builds
    one after the other, then after_round(round, builds, prepared store, results) when given. The results by
    build and count. `store`: how prepare() fills the store."""
    builds = {"before": args.before, "after": args.after}
    results = {name: {n: [] for n in counts} for name in builds}
    with tempfile.TemporaryDirectory() as tmp:
        prepared = await prepare(args.after, Path(tmp), args.keys, **store)
        for r in range(args.rounds):
            for n in counts:
                for name, lib in builds.items():
                    with tempfile.TemporaryDirectory() as d:
                        results[name][n].append(await run(lib, Path(d), prepared, n))
                    print(f"round {r} {name} {n}: {json.dumps(results[name][n][-1])}", file=sys.stderr)
            if after_round:
                await after_round(r, builds, prepared, results)
    return results


async def main(args):
    counts = [int(n) for n in args.connections.split(",")]

    async def run(lib, root, prepared, n):
        return await scenario(lib, root, prepared, n, args.window)

    async def joiners_round(r, builds, prepared, results):
        for name, lib in builds.items():
            if args.joiners:
                with tempfile.TemporaryDirectory() as d:
                    results[name].setdefault("joiners", []).append(await joiners(lib, Path(d), prepared, args.joiners))
                print(f"round {r} {name} joiners: {json.dumps(results[name]['joiners'][-1])}", file=sys.stderr)

    results = await each_round(args, counts, run, joiners_round)
    print(f"load: {os.getloadavg()[0]:.2f} (1 min), {args.rounds} round(s), medians, {args.keys:,} keys, "
          f"{args.window:.0f} s\n")
    print_medians(results, counts, "connections",
                  [("node CPU s", "cpu", "{:.1f}"), ("peak RSS MB", "peak", "{:.0f}"), ("RSS at start MB", "rss0", "{:.0f}"),
                   ("put p50 ms", "put50", "{:.1f}"), ("put p99 ms", "put99", "{:.1f}"),
                   ("get p50 ms", "get50", "{:.1f}"), ("get p99 ms", "get99", "{:.1f}"), ("replies", "replies", "{:.0f}")])
    med = lambda runs, f: statistics.median(x[f] for x in runs)  # noqa: E731
    if args.joiners:
        b, a = results["before"]["joiners"], results["after"]["joiners"]
        for label, field in (("RSS at start MB", "rss0"), ("peak RSS MB", "peak"), ("MB per joiner", "per_joiner")):
            print(f"| {args.joiners} joiners that never read | {label} | {med(b, field):.1f} | {med(a, field):.1f} |")


def print_medians(results, counts, head, rows):
    """One table row per count and (label, field, format) row: the medians of both builds' rounds."""
    med = lambda runs, f: statistics.median(x[f] for x in runs)  # noqa: E731
    print(f"| {head} | measure | before | after |\n|---|---|---|---|")
    for n in counts:
        b, a = results["before"][n], results["after"][n]
        for label, field, fmt in rows:
            print(f"| {n} | {label} | {fmt.format(med(b, field))} | {fmt.format(med(a, field))} |")


def before_after_parser():
    """The arguments of a benchmark that runs two builds on one store of --keys keys."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", required=True, help="directory holding the reference build's vessik/")
    parser.add_argument("--after", required=True, help="directory holding the measured build's vessik/")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--keys", type=int, default=200_000)
    return parser


if __name__ == "__main__":
    parser = before_after_parser()
    parser.add_argument("--window", type=float, default=15.0)
    parser.add_argument("--connections", default="0,64,256")
    parser.add_argument("--joiners", type=int, default=63)
    asyncio.run(main(parser.parse_args()))
