"""Key-value throughput of vessik against aiosqlite and the standard sqlite3 module, measured in
one run on the same machine: awaited puts one at a time, puts gathered 1,000 at a time, gets one
at a time and one batch, each in memory and on disk. Every write is durable when it returns on
disk (sqlite commits each put; vessik returns once its log line is synced).

    python bench/python/bench_kv.py [--n 10000]
"""
import argparse
import asyncio
import json
import sqlite3
import tempfile
import time
from pathlib import Path

import aiosqlite

import vessik

VALUE = {"user": "alice", "email": "alice@example.com", "age": 31, "tags": ["a", "b"], "bio": "x" * 21}
assert len(json.dumps(VALUE, separators=(",", ":"))) == 100
TEXT = json.dumps(VALUE)
GATHER = 1000
SCHEMA = "CREATE TABLE kv (ns TEXT, k TEXT, v TEXT, PRIMARY KEY (ns, k))"
UPSERT = "INSERT OR REPLACE INTO kv VALUES (?, ?, ?)"
SELECT = "SELECT v FROM kv WHERE ns = ? AND k = ?"


def rate(n, seconds):
    return n / seconds if seconds > 0 else float("inf")


STALL_SECONDS = 120


async def timed(coro_fn, n):
    """Operations per second, or None when the phase did not finish within STALL_SECONDS."""
    start = time.perf_counter()
    try:
        await asyncio.wait_for(coro_fn(), STALL_SECONDS)
    except asyncio.TimeoutError:
        return None
    return rate(n, time.perf_counter() - start)


async def bench_vessik(path, n):
    db = await (vessik.Database.create_with_path(path) if path else vessik.Database.create())
    out = {}

    async def puts():
        for i in range(n):
            await db.put("bench", f"k{i}", VALUE)

    async def gathered():
        for start in range(0, n, GATHER):
            await asyncio.gather(*(db.put("bench", f"g{i}", VALUE) for i in range(start, min(n, start + GATHER))))

    async def gets():
        for i in range(n):
            await db.get("bench", f"k{i}")

    async def batch():
        await db.put_batch([("bench", f"b{i}", VALUE) for i in range(n)])

    for name, fn in [("put", puts), ("gather put", gathered), ("get", gets), ("batch", batch)]:
        out[name] = await timed(fn, n)
        if out[name] is None:  # a stalled store serves nothing more
            break
    return out


async def bench_aiosqlite(path, n):
    out = {}
    async with aiosqlite.connect(path or ":memory:") as db:
        await db.execute(SCHEMA)
        await db.commit()

        async def put(key):
            await db.execute(UPSERT, ("bench", key, json.dumps(VALUE)))
            await db.commit()

        async def puts():
            for i in range(n):
                await put(f"k{i}")

        async def gathered():
            for start in range(0, n, GATHER):
                await asyncio.gather(*(put(f"g{i}") for i in range(start, min(n, start + GATHER))))

        async def gets():
            for i in range(n):
                async with db.execute(SELECT, ("bench", f"k{i}")) as cursor:
                    json.loads((await cursor.fetchone())[0])

        async def batch():
            await db.executemany(UPSERT, [("bench", f"b{i}", json.dumps(VALUE)) for i in range(n)])
            await db.commit()

        for name, fn in [("put", puts), ("gather put", gathered), ("get", gets), ("batch", batch)]:
            out[name] = await timed(fn, n)
    return out


def bench_sqlite3(path, n):
    db = sqlite3.connect(path or ":memory:")
    db.execute(SCHEMA)
    db.commit()
    out = {}

    def clock(fn):
        start = time.perf_counter()
        fn()
        return rate(n, time.perf_counter() - start)

    def puts(prefix):
        for i in range(n):
            db.execute(UPSERT, ("bench", f"{prefix}{i}", json.dumps(VALUE)))
            db.commit()

    def gets():
        for i in range(n):
            json.loads(db.execute(SELECT, ("bench", f"k{i}")).fetchone()[0])

    def batch():
        db.executemany(UPSERT, [("bench", f"b{i}", json.dumps(VALUE)) for i in range(n)])
        db.commit()

    out["put"] = clock(lambda: puts("k"))
    out["gather put"] = None  # a blocking module has nothing to gather
    out["get"] = clock(gets)
    out["batch"] = clock(batch)
    db.close()
    return out


def cell(v):
    return f"{v:>12,.0f}" if v is not None else f"{'-':>12}"


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=10_000)
    n = parser.parse_args().n
    ops = ["put", "gather put", "get", "batch"]
    targets = {"put": 2, "gather put": 5, "get": 2}
    print(f"operations per second, n={n}, value {len(json.dumps(VALUE, separators=(',', ':')))} bytes of JSON")
    print(f"{'store':<8} {'op':<11} {'vessik':>12} {'aiosqlite':>12} {'sqlite3':>12} {'vs aiosqlite':>13}")
    for store in ["memory", "disk"]:
        with tempfile.TemporaryDirectory() as tmp:
            paths = (str(Path(tmp) / "vessik"), str(Path(tmp) / "a.db"), str(Path(tmp) / "s.db")) \
                if store == "disk" else (None, None, None)
            v = await bench_vessik(paths[0], n)
            a = await bench_aiosqlite(paths[1], n)
            s = bench_sqlite3(paths[2], n)
        for op in ops:
            ratio = f"{v[op] / a[op]:>12.2f}x" if v.get(op) and a.get(op) else f"{'stalled' if op in v else '-':>13}"
            goal = targets.get(op)
            if store == "disk" and op == "gather put":
                goal = 10
            mark = f" (goal {goal}x)" if goal else ""
            print(f"{store:<8} {op:<11} {cell(v.get(op))} {cell(a.get(op))} {cell(s.get(op))} {ratio}{mark}", flush=True)


if __name__ == "__main__":
    asyncio.run(main())
