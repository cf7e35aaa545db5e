"""A random `get` over 100,000 keys (and of one hot key) against sqlite3's indexed lookup +
`json.loads`, in one process, interleaved: each round times vessik's gets and sqlite3's lookups
of the same keys back to back (the order of the two alternating per round), and the table shows
the medians of the rounds and the ratio sqlite3 time / vessik time (above 1: vessik is faster).

Both stores hold the same 100,000 keys with 100-byte JSON values (bench_kv.py's VALUE); sqlite3 is
a `:memory:` table with a primary key on (ns, k). A random get reads a key drawn uniformly from
all of them, so nearly every one misses vessik's hot tier (1,000 keys) and takes its tier steps.

    python bench/python/bench_get.py [--keys 100000] [--gets 20000] [--rounds 7]
"""
import argparse
import asyncio
import json
import os
import random
import sqlite3
import statistics
import time

import vessik

VALUE = {"user": "alice", "email": "alice@example.com", "age": 31, "tags": ["a", "b"], "bio": "x" * 21}
assert len(json.dumps(VALUE, separators=(",", ":"))) == 100
SCHEMA = "CREATE TABLE kv (ns TEXT, k TEXT, v TEXT, PRIMARY KEY (ns, k))"
SELECT = "SELECT v FROM kv WHERE ns = ? AND k = ?"
BATCH = 10_000


async def fill_vessik(keys):
    db = await vessik.Database.create()
    for start in range(0, keys, BATCH):
        await db.put_batch([("bench", f"k{i}", VALUE) for i in range(start, min(keys, start + BATCH))])
    return db


def fill_sqlite(keys):
    db = sqlite3.connect(":memory:")
    db.execute(SCHEMA)
    text = json.dumps(VALUE)
    db.executemany("INSERT INTO kv VALUES (?, ?, ?)", (("bench", f"k{i}", text) for i in range(keys)))
    db.commit()
    return db


async def vessik_gets(db, names):
    start = time.perf_counter()
    for name in names:
        value = await db.get("bench", name)
    elapsed = time.perf_counter() - start
    assert value == VALUE
    return elapsed / len(names)


def sqlite_gets(db, names):
    start = time.perf_counter()
    for name in names:
        value = json.loads(db.execute(SELECT, ("bench", name)).fetchone()[0])
    elapsed = time.perf_counter() - start
    assert value == VALUE
    return elapsed / len(names)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keys", type=int, default=100_000)
    parser.add_argument("--gets", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    vdb = await fill_vessik(args.keys)
    sdb = fill_sqlite(args.keys)
    rng = random.Random(30)
    rows = {"random": ([], []), "hot key": ([], [])}
    for r in range(args.rounds):
        spread = [f"k{rng.randrange(args.keys)}" for _ in range(args.gets)]
        hot = ["k7"] * args.gets
        for label, names in (("random", spread), ("hot key", hot)):
            v, s = rows[label]
            if r % 2 == 0:
                v.append(await vessik_gets(vdb, names))
                s.append(sqlite_gets(sdb, names))
            else:
                s.append(sqlite_gets(sdb, names))
                v.append(await vessik_gets(vdb, names))

    print(f"load {os.getloadavg()[0]:.1f}; {args.keys:,} keys, {args.gets:,} gets a round, {args.rounds} rounds")
    print("| get | vessik us | sqlite3 + json.loads us | ratio (sqlite3 / vessik) | ratio range |")
    print("|---|---:|---:|---:|---|")
    for label, (v, s) in rows.items():
        ratios = sorted(b / a for a, b in zip(v, s))
        print(
            f"| {label} | {statistics.median(v) * 1e6:.2f} | {statistics.median(s) * 1e6:.2f} "
            f"| {statistics.median(ratios):.2f}x | {ratios[0]:.2f}-{ratios[-1]:.2f}x |"
        )


if __name__ == "__main__":
    asyncio.run(main())
