"""Reads that grow with the store, through the Python API, beside their peers measured in the same run.

Time travel: one key holding 10 .. 100,000 versions of a 100-byte value; `get_at` at timestamps
spread over the history and `history` of the whole key, against sqlite3 ":memory:" with an index on
(namespace, key, timestamp): `get_at` is the newest row at or before a time (ORDER BY ts DESC LIMIT
1, value decoded with json.loads) and `history` every row ORDER BY ts, each value decoded. Rounds
of the two alternate; each figure is the median of its rounds. Targets: `get_at` at 2,000 versions
at least as fast as sqlite3 and within 3x of `get_at` at 20; `history` of 2,000 at least as fast
as sqlite3.

Scale: awaited single `put`s of new keys into a store of 10k, 100k and 1M keys (the rate over the
last 10,000 puts of the fill), and awaited `get`s spread over all its keys, each as a ratio to its
rate at 10k; a dict shows what a hash table keeps on this machine. Target: at least 0.6.

    python bench/python/bench_history.py [--versions 10 64 ...] [--keys 10000 ...] [--rounds 5]
"""
import argparse
import asyncio
import gc
import json
import sqlite3
import statistics
import time

import vessik

VALUE = {"user": "alice", "email": "alice@example.com", "age": 31, "tags": ["a", "b"], "bio": "x" * 21}
assert len(json.dumps(VALUE, separators=(",", ":"))) == 100
VERSIONS = [10, 20, 64, 65, 100, 1000, 2000, 10_000, 100_000]
KEYS = [10_000, 100_000, 1_000_000]
LAST_PUTS = 10_000
GETS = 100_000


def value(i):
    """VALUE with content of its own: the bio's 21 characters carry the version number."""
    return {**VALUE, "bio": f"{i:x>21}"}


def spread(n, count):
    """n indexes walking `count` items in a fixed scattered order (a stride prime to the count)."""
    return [(i * 7919) % count for i in range(n)]


def reads_for(versions):
    """Enough reads for a stable per-call figure without spending minutes on big histories."""
    return max(20, min(2000, 200_000 // versions))


async def vessik_key(versions):
    db = await vessik.Database.create()
    for i in range(versions):
        await db.put("bench", "k", value(i))
    stamps = [entry["timestamp"] for entry in await db.history("bench", "k")]
    return db, stamps


def sqlite_key(versions):
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE v (ns TEXT, k TEXT, ts INTEGER, vid TEXT, v TEXT)")
    db.execute("CREATE INDEX v_at ON v (ns, k, ts)")
    db.executemany("INSERT INTO v VALUES (?, ?, ?, ?, ?)",
                   [("bench", "k", i, f"{i:064x}", json.dumps(value(i))) for i in range(versions)])
    db.commit()
    return db


async def time_vessik(db, stamps, reads, histories):
    picks = [stamps[i] for i in spread(reads, len(stamps))]
    start = time.perf_counter()
    for at in picks:
        await db.get_at("bench", "k", at)
    at_us = (time.perf_counter() - start) / reads * 1e6
    start = time.perf_counter()
    for _ in range(histories):
        await db.history("bench", "k")
    return at_us, (time.perf_counter() - start) / histories * 1e3


def time_sqlite(db, versions, reads, histories):
    at_sql = "SELECT v FROM v WHERE ns = ? AND k = ? AND ts <= ? ORDER BY ts DESC LIMIT 1"
    history_sql = "SELECT v, ts, vid FROM v WHERE ns = ? AND k = ? ORDER BY ts"
    start = time.perf_counter()
    for ts in spread(reads, versions):
        json.loads(db.execute(at_sql, ("bench", "k", ts)).fetchone()[0])
    at_us = (time.perf_counter() - start) / reads * 1e6
    start = time.perf_counter()
    for _ in range(histories):
        [{"value": json.loads(v), "timestamp": ts, "version_id": vid}
         for v, ts, vid in db.execute(history_sql, ("bench", "k"))]
    return at_us, (time.perf_counter() - start) / histories * 1e3


async def time_travel(version_counts, rounds):
    print("| versions | get_at us | sqlite3 us | ratio | history ms | sqlite3 ms | ratio |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    baseline_at = None
    for versions in version_counts:
        db, stamps = await vessik_key(versions)
        lite = sqlite_key(versions)
        reads = reads_for(versions)
        histories = max(3, min(200, 200_000 // versions))
        ours, theirs = [], []
        for _ in range(rounds):
            ours.append(await time_vessik(db, stamps, reads, histories))
            theirs.append(time_sqlite(lite, versions, reads, histories))
        at, history = (statistics.median(x) for x in zip(*ours))
        lite_at, lite_history = (statistics.median(x) for x in zip(*theirs))
        if versions == 20:
            baseline_at = at
        print(f"| {versions:,} | {at:.1f} | {lite_at:.1f} | {lite_at / at:.2f} | {history:.3f} | "
              f"{lite_history:.3f} | {lite_history / history:.2f} |", flush=True)
        del db, lite
        gc.collect()
    if baseline_at:
        print(f"\n(ratio = sqlite3 time / vessik time, above 1 is faster; get_at at 20 versions: {baseline_at:.1f} us)")


async def vessik_scale(keys):
    """Rates (ops/s) of the last LAST_PUTS single puts filling `keys` keys, and of gets over all."""
    db = await vessik.Database.create()
    fill = keys - LAST_PUTS
    for base in range(0, fill, 10_000):
        await db.put_batch([("bench", f"k{i}", VALUE) for i in range(base, min(fill, base + 10_000))])
    start = time.perf_counter()
    for i in range(fill, keys):
        await db.put("bench", f"k{i}", VALUE)
    put_rate = LAST_PUTS / (time.perf_counter() - start)
    names = [f"k{i}" for i in spread(GETS, keys)]
    start = time.perf_counter()
    for name in names:
        await db.get("bench", name)
    return put_rate, GETS / (time.perf_counter() - start)


def dict_scale(keys):
    table = {}
    for i in range(keys - LAST_PUTS):
        table[("bench", f"k{i}")] = VALUE
    start = time.perf_counter()
    for i in range(keys - LAST_PUTS, keys):
        table[("bench", f"k{i}")] = VALUE
    put_rate = LAST_PUTS / (time.perf_counter() - start)
    names = [("bench", f"k{i}") for i in spread(GETS, keys)]
    start = time.perf_counter()
    for name in names:
        table[name]
    return put_rate, GETS / (time.perf_counter() - start)


async def scale(key_counts, rounds):
    rows = {}
    for _ in range(rounds):
        for keys in key_counts:
            ours = await vessik_scale(keys)
            gc.collect()
            theirs = dict_scale(keys)
            gc.collect()
            rows.setdefault(keys, []).append(ours + theirs)
    medians = {keys: [statistics.median(x) for x in zip(*runs)] for keys, runs in rows.items()}
    first = medians[key_counts[0]]
    print("| keys | put/s | put ratio | get/s | get ratio | dict put ratio | dict get ratio |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for keys, (put, get, dput, dget) in medians.items():
        print(f"| {keys:,} | {put:,.0f} | {put / first[0]:.2f} | {get:,.0f} | {get / first[1]:.2f} | "
              f"{dput / first[2]:.2f} | {dget / first[3]:.2f} |", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--versions", type=int, nargs="*", default=VERSIONS)
    parser.add_argument("--keys", type=int, nargs="*", default=KEYS)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    if args.versions:
        asyncio.run(time_travel(args.versions, args.rounds))
        print()
    if args.keys:
        asyncio.run(scale(args.keys, max(1, args.rounds // 2)))


if __name__ == "__main__":
    main()
