"""What a hostile peer costs a node's anti-entropy, and what the bounds cost an honest catch-up: node
processes on loopback (tests/python/cluster_procs.py), each build's module given as a directory
holding `vessik/`, the two builds run one after the other in each round.

- As requester, against a fake peer (tests/python/hostile_frames.py) that answers that every range
  differs, or whose resume key grows at every reply: the node's peak RSS, its CPU seconds, the
  frames the peer received, and whether the pass ended (with its warning) within --window seconds.
- As responder, to one SyncKeys frame that names one range 70,000 times (0.84 MB) against a store of
  30,000 keys: the node's RSS growth, CPU seconds and the time to its reply.
- Puts and gets on a node (one at a time each) while it catches up 300,000 keys from a peer: p50 and
  p99 of both, and the time until it holds every key.

    python3 bench/python/bench_cluster_sync_bounds.py --before DIR --after python [--rounds 2]
"""
import argparse
import asyncio
import json
import os
import shutil
import socket
import statistics
import sys
import tempfile
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))
from cluster_procs import Node, rss_mb  # noqa: E402
from cluster_procs import cpu_seconds as cpu_s  # noqa: E402
from hostile_frames import FakePeer, every_range_differs, frame, read_frame, resume_key_grows  # noqa: E402

async def start(lib, path, join=None):
    os.environ["PYTHONPATH"] = str(Path(lib).resolve())
    return await Node.start(path, join=join)


async def warned(node, text):
    return any(level == "WARNING" and text in m for level, _, m in await node.logs())


async def hostile_requester(lib, root, answer, window):
    node = await start(lib, root / "node")
    try:
        await node.put_many([(f"k{i}", i) for i in range(1000)], writers=8)
        pid = node.proc.pid
        rss0, cpu0 = rss_mb(pid), cpu_s(pid)
        peak = rss0
        async with FakePeer(answer) as peer:
            begin = time.monotonic()
            await peer.announce_to(node)
            ended = False
            while time.monotonic() - begin < window and peak < 3000:
                peak = max(peak, rss_mb(pid))
                if await warned(node, f"Anti-entropy failed with {peer.short}"):
                    ended = True
                    break
                await asyncio.sleep(0.1)
            return {"rss0": rss0, "peak": peak, "cpu": cpu_s(pid) - cpu0, "frames": peer.frames,
                    "seconds": time.monotonic() - begin, "ended": ended}
    finally:
        await node.kill()


async def repeated_ranges(lib, root):
    node = await start(lib, root / "node")
    try:
        await node.put_many([(f"k{i}", i) for i in range(30_000)], writers=16)
        pid = node.proc.pid
        request = {"SyncKeys": {"node_id": str(uuid.uuid4()), "ranges": [[3, 8, 0, 0, 0]] * 70_000,
                                "keys": [], "tombstones": []}}
        body = frame(request)
        rss0, cpu0 = rss_mb(pid), cpu_s(pid)
        peak = rss0
        reader, writer = await asyncio.open_connection("127.0.0.1", node.port, limit=1 << 26)
        begin = time.monotonic()
        writer.write(body)
        await writer.drain()
        reply = asyncio.ensure_future(read_frame(reader))
        while not reply.done():
            peak = max(peak, rss_mb(pid))
            await asyncio.wait([reply], timeout=0.05)
        seconds = time.monotonic() - begin
        writer.close()
        return {"frame_mb": len(body) / 1e6, "growth": peak - rss0, "cpu": cpu_s(pid) - cpu0, "seconds": seconds,
                "answered": reply.result() is not None}
    finally:
        await node.kill()


async def catch_up(lib, root, prepared, keys):
    full_dir = root / "full"
    shutil.copytree(prepared, full_dir)
    (full_dir / "node_id").unlink(missing_ok=True)
    behind = await start(lib, root / "behind")
    full = None
    try:
        full = await start(lib, full_dir, join=behind.addr)  # the empty node hears of it, and catches up
        begin = time.monotonic()
        puts, gets = [], []
        done = asyncio.Event()

        async def load(op):
            i = 0
            while not done.is_set():
                t = time.perf_counter()
                if op == "put":
                    await behind.put(f"own{i}", i)
                    puts.append(time.perf_counter() - t)
                else:
                    await behind.get(f"k{i % keys}")
                    gets.append(time.perf_counter() - t)
                i += 1

        tasks = [asyncio.create_task(load("put")), asyncio.create_task(load("get"))]
        while len(await behind.call("keys", deadline=120)) < keys + len(puts):
            assert time.monotonic() - begin < 600, "never caught up"
            await asyncio.sleep(0.5)
        seconds = time.monotonic() - begin
        done.set()
        await asyncio.gather(*tasks)
        q = lambda xs, p: sorted(xs)[min(len(xs) - 1, int(len(xs) * p))] * 1e3  # noqa: E731
        return {"seconds": seconds, "put50": q(puts, 0.5), "put99": q(puts, 0.99), "get50": q(gets, 0.5),
                "get99": q(gets, 0.99), "ops": len(puts) + len(gets)}
    finally:
        await behind.kill()
        if full:
            await full.kill()


async def prepare(lib, root, keys):
    node = await start(lib, root / "prepared")
    try:
        for first in range(0, keys, 50_000):
            await node.put_many([(f"k{i}", {"i": i}) for i in range(first, min(keys, first + 50_000))], writers=64)
    finally:
        await node.close()
    return root / "prepared"


def median_of(runs, field):
    return statistics.median(r[field] for r in runs)


async def main(args):
    builds = {"before": args.before, "after": args.after}
    results = {name: {"differs": [], "grows": [], "ranges": [], "catch": []} for name in builds}
    with tempfile.TemporaryDirectory() as tmp:
        prepared = await prepare(args.after, Path(tmp), args.keys)
        for r in range(args.rounds):
            for name, lib in builds.items():
                for kind, answer in (("differs", every_range_differs), ("grows", resume_key_grows)):
                    with tempfile.TemporaryDirectory() as d:
                        results[name][kind].append(await hostile_requester(lib, Path(d), answer, args.window))
                with tempfile.TemporaryDirectory() as d:
                    results[name]["ranges"].append(await repeated_ranges(lib, Path(d)))
                with tempfile.TemporaryDirectory() as d:
                    results[name]["catch"].append(await catch_up(lib, Path(d), prepared, args.keys))
                print(f"round {r} {name}: {json.dumps(results[name], default=str)[:2000]}", file=sys.stderr)
    print(f"load: {os.getloadavg()[0]:.2f} (1 min), {args.rounds} round(s), medians\n")
    print("| measure | before | after |\n|---|---|---|")
    for kind, label in (("differs", "every range differs"), ("grows", "resume key grows")):
        b, a = results["before"][kind], results["after"][kind]
        print(f"| {label}: peak RSS (MB), start {median_of(a, 'rss0'):.0f} | {median_of(b, 'peak'):.0f} | "
              f"{median_of(a, 'peak'):.0f} |")
        print(f"| {label}: node CPU s | {median_of(b, 'cpu'):.1f} | {median_of(a, 'cpu'):.1f} |")
        print(f"| {label}: frames | {median_of(b, 'frames'):.0f} | {median_of(a, 'frames'):.0f} |")
        print(f"| {label}: pass ended within {args.window:.0f} s (s) | "
              f"{'yes' if all(x['ended'] for x in b) else 'no'} ({median_of(b, 'seconds'):.1f}) | "
              f"{'yes' if all(x['ended'] for x in a) else 'no'} ({median_of(a, 'seconds'):.1f}) |")
    b, a = results["before"]["ranges"], results["after"]["ranges"]
    print(f"| SyncKeys of one range x70,000 ({median_of(a, 'frame_mb'):.2f} MB), 30,000 keys: RSS growth (MB) | "
          f"{median_of(b, 'growth'):.0f} | {median_of(a, 'growth'):.0f} |")
    print(f"| same: node CPU s | {median_of(b, 'cpu'):.2f} | {median_of(a, 'cpu'):.2f} |")
    print(f"| same: time to the reply (s) | {median_of(b, 'seconds'):.2f} | {median_of(a, 'seconds'):.2f} |")
    b, a = results["before"]["catch"], results["after"]["catch"]
    for field, label in (("seconds", "catch-up of {} keys (s)"), ("put50", "put p50 during it (ms)"),
                         ("put99", "put p99 during it (ms)"), ("get50", "get p50 during it (ms)"),
                         ("get99", "get p99 during it (ms)")):
        print(f"| {label.format(f'{args.keys:,}')} | {median_of(b, field):.2f} | {median_of(a, field):.2f} |")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", required=True, help="directory holding the reference build's vessik/")
    parser.add_argument("--after", required=True, help="directory holding the measured build's vessik/")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--window", type=float, default=20.0)
    parser.add_argument("--keys", type=int, default=300_000)
    asyncio.run(main(parser.parse_args()))
