"""Key-value throughput of vessik against aiosqlite and the standard sqlite3 module, measured in
one run on the same machine: awaited puts one at a time, puts gathered 1,000 at a time, gets one
at a time (of the keys just put, of a hot set of 1,000 keys and spread over 100,000 keys) and one
batch, each in memory and on disk; on disk also 64 writers putting new content (each awaiting each
put; SQLite: one connection per writer committing each insert). The "cores" column is vessik's process CPU time over wall time. Every write is durable when it returns on
disk (sqlite commits each put; vessik returns once its log line is synced).

    python bench/python/bench_kv.py [--n 10000]
"""
import argparse
import asyncio
import json
import sqlite3
import tempfile
import threading
import time
from pathlib import Path

import aiosqlite

import vessik

VALUE = {"user": "alice", "email": "alice@example.com", "age": 31, "tags": ["a", "b"], "bio": "x" * 21}
assert len(json.dumps(VALUE, separators=(",", ":"))) == 100
TEXT = json.dumps(VALUE)
GATHER = 1000
HOT_KEYS = 1000
WIDE_KEYS = 100_000
SCHEMA = "CREATE TABLE kv (ns TEXT, k TEXT, v TEXT, PRIMARY KEY (ns, k))"
UPSERT = "INSERT OR REPLACE INTO kv VALUES (?, ?, ?)"
SELECT = "SELECT v FROM kv WHERE ns = ? AND k = ?"


def rate(n, seconds):
    return n / seconds if seconds > 0 else float("inf")


STALL_SECONDS = 120


CORES = {}


async def timed(coro_fn, n, cores_key=None):
    """Operations per second, or None when the phase did not finish within STALL_SECONDS. With
    `cores_key`, the process's CPU time over the wall time is kept in CORES under it."""
    start = time.perf_counter()
    cpu = time.process_time()
    try:
        await asyncio.wait_for(coro_fn(), STALL_SECONDS)
    except asyncio.TimeoutError:
        return None
    wall = time.perf_counter() - start
    if cores_key is not None:
        CORES[cores_key] = (time.process_time() - cpu) / wall if wall > 0 else 0.0
    return rate(n, wall)


def spread(n, keys):
    """n key indexes walking `keys` keys in a fixed scattered order (a stride prime to the count)."""
    return [(i * 7919) % keys for i in range(n)]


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

    async def hot_gets():
        for i in spread(n, HOT_KEYS):
            await db.get("bench", f"k{i}")

    # Time-travel reads, one at a time, over the keys the puts wrote (one version each).
    async def histories():
        for i in spread(n, HOT_KEYS):
            await db.history("bench", f"k{i}")

    async def gets_at():
        for i in spread(n, HOT_KEYS):
            await db.get_at("bench", f"k{i}", "9999-12-31T23:59:59Z")

    async def wide_gets():
        for i in spread(n, WIDE_KEYS):
            await db.get("bench", f"w{i}")

    for name, fn in [("put", puts), ("gather put", gathered), ("get", gets), ("batch", batch),
                     ("get hot", hot_gets), ("history", histories), ("get_at", gets_at)]:
        out[name] = await timed(fn, n, (path is not None, name))
        if out[name] is None:  # a stalled store serves nothing more
            return out
    for start in range(0, WIDE_KEYS, 10_000):
        await db.put_batch([("bench", f"w{i}", VALUE) for i in range(start, start + 10_000)])
    out["get 100k"] = await timed(wide_gets, n, (path is not None, "get 100k"))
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

        async def get_each(prefix, indexes):
            for i in indexes:
                async with db.execute(SELECT, ("bench", f"{prefix}{i}")) as cursor:
                    json.loads((await cursor.fetchone())[0])

        for name, fn in [("put", puts), ("gather put", gathered), ("get", gets), ("batch", batch),
                         ("get hot", lambda: get_each("k", spread(n, HOT_KEYS)))]:
            out[name] = await timed(fn, n)
            if out[name] is None:  # a stalled phase leaves what the next ones read unwritten
                return out
        await db.executemany(UPSERT, [("bench", f"w{i}", json.dumps(VALUE)) for i in range(WIDE_KEYS)])
        await db.commit()
        out["get 100k"] = await timed(lambda: get_each("w", spread(n, WIDE_KEYS)), n)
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

    def get_each(prefix, indexes):
        for i in indexes:
            json.loads(db.execute(SELECT, ("bench", f"{prefix}{i}")).fetchone()[0])

    out["put"] = clock(lambda: puts("k"))
    out["gather put"] = None  # a blocking module has nothing to gather
    out["get"] = clock(gets)
    out["batch"] = clock(batch)
    out["get hot"] = clock(lambda: get_each("k", spread(n, HOT_KEYS)))
    db.executemany(UPSERT, [("bench", f"w{i}", json.dumps(VALUE)) for i in range(WIDE_KEYS)])
    db.commit()
    out["get 100k"] = clock(lambda: get_each("w", spread(n, WIDE_KEYS)))
    db.close()
    return out


WRITERS = 64
WRITER_PUTS = 16  # per writer: SQLite's writers mostly wait on its write lock, so few suffice


def new_value(w, i):
    """A 100-byte value of its own for each writer and put."""
    tag = f"{w}.{i}"
    return dict(VALUE, bio=tag + "x" * (21 - len(tag)))


async def writers_vessik(path):
    db = await vessik.Database.create_with_path(path)

    async def writer(w):
        for i in range(WRITER_PUTS):
            await db.put("bench", f"w{w}", new_value(w, i))

    async def all_writers():
        await asyncio.gather(*(writer(w) for w in range(WRITERS)))

    return await timed(all_writers, WRITERS * WRITER_PUTS, (True, "64w new"))


async def writers_aiosqlite(path):
    async with aiosqlite.connect(path) as db:
        await db.execute("PRAGMA journal_mode=WAL")
        await db.execute(SCHEMA)
        await db.commit()
    conns = [await aiosqlite.connect(path, timeout=60) for _ in range(WRITERS)]
    try:
        for c in conns:
            await c.execute("PRAGMA synchronous=FULL")

        async def writer(w):
            for i in range(WRITER_PUTS):
                await conns[w].execute(UPSERT, ("bench", f"w{w}", json.dumps(new_value(w, i))))
                await conns[w].commit()

        async def all_writers():
            await asyncio.gather(*(writer(w) for w in range(WRITERS)))

        return await timed(all_writers, WRITERS * WRITER_PUTS)
    finally:
        for c in conns:
            await c.close()


def writers_sqlite3(path):
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute(SCHEMA)
    db.commit()
    db.close()

    def writer(w):
        conn = sqlite3.connect(path, timeout=60)
        conn.execute("PRAGMA synchronous=FULL")
        for i in range(WRITER_PUTS):
            conn.execute(UPSERT, ("bench", f"w{w}", json.dumps(new_value(w, i))))
            conn.commit()
        conn.close()

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(WRITERS)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return rate(WRITERS * WRITER_PUTS, time.perf_counter() - start)


def cell(v):
    return f"{v:>12,.0f}" if v is not None else f"{'-':>12}"


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=10_000)
    n = parser.parse_args().n
    ops = ["put", "gather put", "get", "batch", "get hot", "get 100k", "history", "get_at"]
    targets = {"put": 4, "gather put": 5, "get hot": 20, "batch": 1}
    print(f"operations per second, n={n}, value {len(json.dumps(VALUE, separators=(',', ':')))} bytes of JSON")
    print(f"{'store':<8} {'op':<11} {'vessik':>12} {'aiosqlite':>12} {'sqlite3':>12} {'vs aiosqlite':>13} {'cores':>6}")
    for store in ["memory", "disk"]:
        with tempfile.TemporaryDirectory() as tmp:
            paths = (str(Path(tmp) / "vessik"), str(Path(tmp) / "a.db"), str(Path(tmp) / "s.db")) \
                if store == "disk" else (None, None, None)
            v = await bench_vessik(paths[0], n)
            a = await bench_aiosqlite(paths[1], n)
            s = bench_sqlite3(paths[2], n)
        for op in ops:
            ratio = f"{v[op] / a[op]:>12.2f}x" if v.get(op) and a.get(op) else f"{'stalled' if op in v and op in a else '-':>13}"
            goal = targets.get(op)
            if store == "disk" and op == "gather put":
                goal = 10
            mark = f" (goal {goal}x)" if goal else ""
            cores = CORES.get((store == "disk", op))
            cores = f"{cores:>6.2f}" if cores is not None else f"{'-':>6}"
            print(f"{store:<8} {op:<11} {cell(v.get(op))} {cell(a.get(op))} {cell(s.get(op))} {ratio} {cores}{mark}",
                  flush=True)
        if store == "disk":
            # SQLite in WAL mode with synchronous=FULL, each writer committing each put; the goal is
            # set against the faster of its two forms (64 aiosqlite connections, 64 sqlite3 threads).
            with tempfile.TemporaryDirectory() as tmp:
                vw = await writers_vessik(str(Path(tmp) / "vessik"))
                aw = await writers_aiosqlite(str(Path(tmp) / "a.db"))
                sw = writers_sqlite3(str(Path(tmp) / "s.db"))
            best = max(x for x in (aw, sw) if x is not None) if (aw or sw) else None
            ratio = f"{vw / best:>12.2f}x" if vw and best else f"{'-':>13}"
            cores = CORES.get((True, "64w new"))
            cores = f"{cores:>6.2f}" if cores is not None else f"{'-':>6}"
            print(f"{store:<8} {'64w new':<11} {cell(vw)} {cell(aw)} {cell(sw)} {ratio} {cores} "
                  f"(vs the faster SQLite; goal 10x)", flush=True)
        if store == "memory" and v.get("get hot") and v.get("get 100k"):
            print(f"memory   get 100k / get hot: {v['get 100k'] / v['get hot']:.2f} (goal at least 0.67)", flush=True)


if __name__ == "__main__":
    asyncio.run(main())
