"""What one anti-entropy reply carries and costs on the side that answers: node processes on loopback
(tests/python/cluster_procs.py), each build's module given as a directory holding `vessik/`, the two
builds run one after the other in each round.

- Catch-up: a node down while its peer takes one 17 MiB value, then 3,000 small keys; the time from
  its restart until it holds the 3,000 (or "never" within --limit seconds).
- Against a store of --keys keys, answered on one connection after its first frame: node CPU per MB
  of reply for an honest SyncKeys naming one 8-bit range, one naming the 256 top ranges (following
  the replies' resume keys), and a 92-byte SyncRequest.
- The same store while 16 connections (from a process of their own) repeat a 92-byte SyncRequest for
  --seconds: node CPU, the replies they got, peak RSS, and the node's own put and get (one at a time
  each) p50 and p99.

    python3 bench/python/bench_cluster_sync_replies.py --before DIR --after python [--rounds 2]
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
from hostile_frames import frame  # noqa: E402

async def start(lib, path, join=None):
    os.environ["PYTHONPATH"] = str(Path(lib).resolve())
    return await Node.start(path, join=join)


async def behind_a_big_value(lib, root, limit):
    a = await start(lib, root / "a")
    b = await start(lib, root / "b", join=a.addr)
    try:
        await b.kill()
        await a.put("big", "x" * (17 << 20))
        await a.put_many([(f"s{i}", i) for i in range(3000)], writers=8)
        await b.restart()
        begin = time.monotonic()
        missing = await b.wait_for_all([(f"s{i}", i) for i in range(3000)], limit=limit)
        return {"seconds": time.monotonic() - begin if not missing else None, "missing": len(missing)}
    finally:
        await a.kill()
        await b.kill()


RANGE_MESSAGES = {
    "one range": lambda me: {"SyncKeys": {"node_id": me, "ranges": [[7, 8, 0, 0, 0]], "keys": [], "tombstones": []}},
    "256 ranges": lambda me: {"SyncKeys": {"node_id": me, "ranges": [[p, 8, 0, 0, 0] for p in range(256)],
                                           "keys": [], "tombstones": []}},
    "SyncRequest": lambda me: {"SyncRequest": {"node_id": me, "keys": [], "tombstones": []}},
}


async def cost_per_mb(node, kind, frames):
    """Node CPU seconds per MB of reply over `frames` frames on one connection, after its first."""
    me = str(uuid.uuid4())
    message = RANGE_MESSAGES[kind](me)
    reader, writer = await asyncio.open_connection("127.0.0.1", node.port, limit=1 << 26)
    try:
        async def one(msg):
            writer.write(frame(msg))
            await writer.drain()
            prefix = await reader.readexactly(4)
            body = await reader.readexactly(int.from_bytes(prefix, "big"))
            return len(body) + 4, json.loads(body)

        await one(message)  # the connection's summary is built here
        cpu0 = cpu_s(node.proc.pid)
        replied = 0
        for _ in range(frames):
            size, reply = await one(message)
            replied += size
            body = reply.get("SyncDelta")
            if body is not None:  # resume where the reply stopped, from the start once at the end
                if body.get("next"):
                    message["SyncKeys"]["from"] = body["next"]
                else:
                    message["SyncKeys"].pop("from", None)
        return (cpu_s(node.proc.pid) - cpu0) * 1e3 / (replied / 1e6)
    finally:
        writer.close()


# The connections that repeat SyncRequest, in a process of their own that reads each reply without
# decoding it: sharing the measuring process, they would take its whole CPU and their queueing would
# show as the node's own put and get times.
ASKERS = r"""
import asyncio, json, struct, sys, uuid

async def main(port, connections):
    body = json.dumps({"SyncRequest": {"node_id": str(uuid.uuid4()), "keys": [], "tombstones": []}},
                      separators=(",", ":")).encode()
    message = struct.pack(">I", len(body)) + body
    stop = asyncio.Event()
    replies = 0

    async def asker():
        nonlocal replies
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        try:
            while not stop.is_set():
                writer.write(message)
                await writer.drain()
                await reader.readexactly(struct.unpack(">I", await reader.readexactly(4))[0])
                replies += 1
        except (EOFError, OSError):  # the node closed the connection
            pass
        finally:
            writer.close()

    tasks = [asyncio.create_task(asker()) for _ in range(connections)]
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)  # until the driver says stop
    stop.set()
    await asyncio.gather(*tasks)
    print(replies)

asyncio.run(main(int(sys.argv[1]), int(sys.argv[2])))
"""


async def requests_under_load(node, seconds, connections=16):
    pid = node.proc.pid
    done = asyncio.Event()

    puts, gets = [], []

    async def own(op):
        i = 0
        while not done.is_set():
            t = time.perf_counter()
            if op == "put":
                await node.put(f"own{i}", i)
                puts.append(time.perf_counter() - t)
            else:
                await node.get(f"k{i}")
                gets.append(time.perf_counter() - t)
            i += 1

    cpu0, peak = cpu_s(pid), rss_mb(pid)
    askers = await asyncio.create_subprocess_exec(sys.executable, "-c", ASKERS, str(node.port), str(connections),
                                                  stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
    tasks = [asyncio.create_task(own("put")), asyncio.create_task(own("get"))]
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        peak = max(peak, rss_mb(pid))
        await asyncio.sleep(0.1)
    done.set()
    cpu = cpu_s(pid) - cpu0
    out, _ = await asyncio.wait_for(askers.communicate(b"stop\n"), 120)
    await asyncio.gather(*tasks, return_exceptions=True)
    q = lambda xs, p: sorted(xs)[min(len(xs) - 1, int(len(xs) * p))] * 1e3  # noqa: E731
    return {"cpu": cpu, "peak": peak, "replies": int(out or 0), "put50": q(puts, 0.5), "put99": q(puts, 0.99),
            "get50": q(gets, 0.5), "get99": q(gets, 0.99)}


async def big_store(lib, root, prepared, frames, seconds):
    shutil.copytree(prepared, root / "node")
    (root / "node" / "node_id").unlink(missing_ok=True)
    node = await start(lib, root / "node")
    try:
        out = {kind: await cost_per_mb(node, kind, frames) for kind in RANGE_MESSAGES}
        out["load"] = await requests_under_load(node, seconds)
        return out
    finally:
        await node.kill()


async def prepare(lib, root, keys):
    node = await start(lib, root / "prepared")
    try:
        for first in range(0, keys, 50_000):
            await node.put_many([(f"k{i}", {"i": i}) for i in range(first, min(keys, first + 50_000))], writers=64)
    finally:
        await node.close()
    return root / "prepared"


async def main(args):
    builds = {"before": args.before, "after": args.after}
    results = {name: {"catch": [], "store": []} for name in builds}
    with tempfile.TemporaryDirectory() as tmp:
        prepared = await prepare(args.after, Path(tmp), args.keys)
        for r in range(args.rounds):
            for name, lib in builds.items():
                for part, run in (("catch", lambda d: behind_a_big_value(lib, d, args.limit)),
                                  ("store", lambda d: big_store(lib, d, prepared, args.frames, args.seconds))):
                    with tempfile.TemporaryDirectory() as d:
                        try:
                            results[name][part].append(await run(Path(d)))
                        except Exception as e:  # a node that dies or stops answering fails this round only
                            results[name][part].append({"failed": f"{type(e).__name__}: {e}"[:300]})
                    print(f"round {r} {name} {part}: {json.dumps(results[name][part][-1])}", file=sys.stderr)
    med = lambda xs: statistics.median(xs) if xs else float("nan")  # noqa: E731
    for name in builds:
        for part in ("catch", "store"):
            failed = [x["failed"] for x in results[name][part] if "failed" in x]
            if failed:
                print(f"{name}, {part}: {len(failed)} of {args.rounds} round(s) failed: {failed}")
            results[name][part] = [x for x in results[name][part] if "failed" not in x]
    print(f"load: {os.getloadavg()[0]:.2f} (1 min), {args.rounds} round(s), medians\n")
    print("| measure | before | after |\n|---|---|---|")

    def caught(runs):
        done = [x["seconds"] for x in runs if x["seconds"] is not None]
        if not runs:
            return "failed"
        if len(done) < len(runs):
            return f"never within {args.limit:.0f} s ({med([x['missing'] for x in runs]):.0f} missing)"
        return f"{med(done):.1f}"

    print(f"| 3,000 small keys behind a 17 MiB value: catch-up (s) | {caught(results['before']['catch'])} | "
          f"{caught(results['after']['catch'])} |")
    for kind in RANGE_MESSAGES:
        b = med([x[kind] for x in results["before"]["store"]])
        a = med([x[kind] for x in results["after"]["store"]])
        print(f"| {args.keys:,} keys, {kind}: node CPU ms per MB of reply | {b:.1f} | {a:.1f} |")
    for field, label in (("cpu", "node CPU s"), ("replies", "replies"), ("peak", "peak RSS MB"),
                         ("put50", "own put p50 ms"), ("put99", "own put p99 ms"), ("get50", "own get p50 ms"),
                         ("get99", "own get p99 ms")):
        b = med([x["load"][field] for x in results["before"]["store"]])
        a = med([x["load"][field] for x in results["after"]["store"]])
        print(f"| 16 connections repeating SyncRequest for {args.seconds:.0f} s: {label} | {b:.1f} | {a:.1f} |")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", required=True, help="directory holding the reference build's vessik/")
    parser.add_argument("--after", required=True, help="directory holding the measured build's vessik/")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--keys", type=int, default=200_000)
    parser.add_argument("--frames", type=int, default=30)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--limit", type=float, default=120.0)
    asyncio.run(main(parser.parse_args()))
