"""Resident memory per stored version: 1,000,000 distinct 100-byte JSON values (bench_kv.py's VALUE
shape, distinct content) under distinct keys in an in-memory Database, beside sqlite3 ":memory:"
holding the same rows in bench_kv.py's table. Each store runs in a fresh interpreter, so one
store's freed memory cannot hide the other's; the figure is (RSS after - RSS before) / rows, with
the rows' Python objects built and dropped batch by batch inside the measured span.

    python bench/python/bench_memory.py [--n 1000000]
"""
import argparse
import asyncio
import gc
import json
import os
import subprocess
import sys
import time

BATCH = 10_000
TARGET = 700  # bytes of resident memory per version
SCHEMA = "CREATE TABLE kv (ns TEXT, k TEXT, v TEXT, PRIMARY KEY (ns, k))"
UPSERT = "INSERT OR REPLACE INTO kv VALUES (?, ?, ?)"


def value(i):
    """bench_kv.py's VALUE with content of its own: the bio's 21 characters carry the row number."""
    return {"user": "alice", "email": "alice@example.com", "age": 31, "tags": ["a", "b"], "bio": f"{i:x>21}"}


assert len(json.dumps(value(0), separators=(",", ":"))) == 100


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


async def fill_vessik(n):
    import vessik

    db = await vessik.Database.create()
    await db.put("warm", "up", value(0))  # runtime threads and first allocations outside the span
    gc.collect()
    before = rss_bytes()
    start = time.perf_counter()
    for base in range(0, n, BATCH):
        await db.put_batch([("bench", f"k{i}", value(i)) for i in range(base, min(n, base + BATCH))])
    seconds = time.perf_counter() - start
    gc.collect()
    after = rss_bytes()
    assert (await db.get("bench", f"k{n - 1}")) is not None
    return after - before, seconds


def fill_sqlite(n):
    import sqlite3

    db = sqlite3.connect(":memory:")
    db.execute(SCHEMA)
    db.commit()
    gc.collect()
    before = rss_bytes()
    start = time.perf_counter()
    for base in range(0, n, BATCH):
        rows = [("bench", f"k{i}", json.dumps(value(i))) for i in range(base, min(n, base + BATCH))]
        db.executemany(UPSERT, rows)
        db.commit()
    seconds = time.perf_counter() - start
    gc.collect()
    after = rss_bytes()
    assert db.execute("SELECT count(*) FROM kv").fetchone()[0] == n
    return after - before, seconds


def child(store, n):
    grown, seconds = asyncio.run(fill_vessik(n)) if store == "vessik" else fill_sqlite(n)
    print(json.dumps({"grown": grown, "seconds": seconds}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--child", choices=["vessik", "sqlite"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.n)
        return
    print(f"resident memory per version, {args.n:,} distinct 100-byte values under distinct keys, in memory")
    print(f"{'store':<16} {'bytes/version':>14} {'RSS growth MB':>14} {'rows/s':>10}")
    for store, label in [("vessik", "vessik"), ("sqlite", "sqlite3 :memory:")]:
        out = subprocess.run([sys.executable, __file__, "--child", store, "--n", str(args.n)],
                             check=True, capture_output=True, text=True).stdout
        r = json.loads(out.strip().splitlines()[-1])
        per = r["grown"] / args.n
        goal = f"  (goal at most {TARGET})" if store == "vessik" else ""
        print(f"{label:<16} {per:>14,.0f} {r['grown'] / 1e6:>14,.1f} {args.n / r['seconds']:>10,.0f}{goal}",
              flush=True)


if __name__ == "__main__":
    main()
