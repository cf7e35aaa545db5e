"""Resident memory per stored version in a Database, beside sqlite3 ":memory:" holding
the same versions as rows of (namespace, key, timestamp, value) with an index on (namespace, key,
timestamp), the table a versioned store needs to answer a read at a time. Two shapes: N distinct
100-byte JSON values (bench_kv.py's VALUE shape, distinct content) under N distinct keys, and N
distinct values written as N versions of one key. Each store fills in a fresh interpreter, so one
store's freed memory cannot hide the other's; the figure is (RSS after - RSS before) / N, with the
rows' Python objects built and dropped batch by batch inside the measured span. Rounds alternate
the two stores; each figure is the median of its rounds. Beside the resident figure, the bytes the
C allocator has handed out and not taken back (mallinfo2), which leaves out what the allocator
keeps after a batch's temporary allocations are freed.

Three kinds of Database fill the same way: in memory (`Database.create`), with a path
(`Database.create_with_path`: a log and value files) and a cluster node's with no peer
(`ClusterNode.start_with_db` on loopback). Each is measured in its own interpreter beside its own
sqlite3 run; `--lib DIR` runs the Vessik children with DIR (a directory holding `vessik/`) first on
the path, so a build before a change can be measured in the same run.

    python bench/python/bench_memory.py [--kinds memory path node] [--keys 300000 1000000]
        [--versions 100000 1000000] [--rounds 3] [--lib DIR]
"""
import argparse
import asyncio
import ctypes
import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

BATCH = 10_000
TARGET_RATIO = 2.5  # at most this many times sqlite3's bytes per version
SCHEMA = "CREATE TABLE v (ns TEXT, k TEXT, ts INTEGER, v TEXT)"
INDEX = "CREATE INDEX v_at ON v (ns, k, ts)"
INSERT = "INSERT INTO v VALUES (?, ?, ?, ?)"
KINDS = ("memory", "path", "node")


def value(i):
    """bench_kv.py's VALUE with content of its own: the bio's 21 characters carry the row number."""
    return {"user": "alice", "email": "alice@example.com", "age": 31, "tags": ["a", "b"], "bio": f"{i:x>21}"}


assert len(json.dumps(value(0), separators=(",", ":"))) == 100


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]


def heap_bytes():
    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = _MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def key_of(shape, i):
    return "k" if shape == "one-key" else f"k{i}"


async def open_vessik(kind, scratch):
    import vessik

    if kind == "memory":
        return await vessik.Database.create()
    if kind == "path":
        return await vessik.Database.create_with_path(os.path.join(scratch, "db"))
    _, db = await vessik.ClusterNode.start_with_db(os.path.join(scratch, "db"), vessik.ClusterConfig("127.0.0.1:0"))
    return db


async def fill_vessik(kind, shape, n):
    with tempfile.TemporaryDirectory(prefix="bench_memory_") as scratch:
        return await fill_vessik_in(kind, shape, n, scratch)


async def fill_vessik_in(kind, shape, n, scratch):
    db = await open_vessik(kind, scratch)
    await db.put("warm", "up", value(0))  # runtime threads and first allocations outside the span
    gc.collect()
    before, heap_before = rss_bytes(), heap_bytes()
    start = time.perf_counter()
    for base in range(0, n, BATCH):
        await db.put_batch([("bench", key_of(shape, i), value(i)) for i in range(base, min(n, base + BATCH))])
    seconds = time.perf_counter() - start
    gc.collect()
    after, heap_after = rss_bytes(), heap_bytes()
    assert (await db.get("bench", key_of(shape, n - 1))) == value(n - 1)
    return after - before, heap_after - heap_before, seconds


def fill_sqlite(shape, n):
    import sqlite3

    db = sqlite3.connect(":memory:")
    db.execute(SCHEMA)
    db.execute(INDEX)
    db.commit()
    gc.collect()
    before, heap_before = rss_bytes(), heap_bytes()
    start = time.perf_counter()
    for base in range(0, n, BATCH):
        rows = [("bench", key_of(shape, i), 1_700_000_000_000_000_000 + i, json.dumps(value(i)))
                for i in range(base, min(n, base + BATCH))]
        db.executemany(INSERT, rows)
        db.commit()
    seconds = time.perf_counter() - start
    gc.collect()
    after, heap_after = rss_bytes(), heap_bytes()
    assert db.execute("SELECT count(*) FROM v").fetchone()[0] == n
    return after - before, heap_after - heap_before, seconds


def child(store, kind, shape, n):
    grown, heap, seconds = asyncio.run(fill_vessik(kind, shape, n)) if store == "vessik" else fill_sqlite(shape, n)
    print(json.dumps({"grown": grown, "heap": heap, "seconds": seconds}))


def measure(store, kind, shape, n, lib):
    env = dict(os.environ)
    if lib and store == "vessik":
        env["PYTHONPATH"] = os.pathsep.join([os.path.abspath(lib)] + [p for p in [env.get("PYTHONPATH")] if p])
    out = subprocess.run([sys.executable, __file__, "--child", store, "--kind", kind, "--shape", shape, "--n", str(n)],
                         check=True, capture_output=True, text=True, env=env).stdout
    r = json.loads(out.strip().splitlines()[-1])
    return r["grown"] / n, r["heap"] / n


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keys", type=int, nargs="*", default=[300_000, 1_000_000])
    parser.add_argument("--versions", type=int, nargs="*", default=[100_000, 1_000_000])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--kinds", nargs="*", choices=KINDS, default=list(KINDS))
    parser.add_argument("--lib", help="a directory holding vessik/ to measure instead of the installed one")
    parser.add_argument("--child", choices=["vessik", "sqlite"], help=argparse.SUPPRESS)
    parser.add_argument("--kind", choices=KINDS, help=argparse.SUPPRESS)
    parser.add_argument("--shape", choices=["distinct-keys", "one-key"], help=argparse.SUPPRESS)
    parser.add_argument("--n", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.kind, args.shape, args.n)
        return
    print(f"resident memory per version, 100-byte distinct values; medians of {args.rounds} rounds; "
          f"load {os.getloadavg()[0]:.1f}")
    print("| kind | shape | versions | vessik B | sqlite3 B | ratio | goal | vessik heap B | sqlite3 heap B "
          "| heap ratio |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    cases = [("distinct-keys", n) for n in args.keys] + [("one-key", n) for n in args.versions]
    for shape, n in cases:
        for kind in args.kinds:
            ours, theirs = [], []
            for _ in range(args.rounds):
                ours.append(measure("vessik", kind, shape, n, args.lib))
                theirs.append(measure("sqlite", kind, shape, n, None))
            mine, lite = (statistics.median(r[0] for r in runs) for runs in (ours, theirs))
            mine_heap, lite_heap = (statistics.median(r[1] for r in runs) for runs in (ours, theirs))
            print(f"| {kind} | {shape} | {n:,} | {mine:,.0f} | {lite:,.0f} | {mine / lite:.2f}x | <= {TARGET_RATIO}x | "
                  f"{mine_heap:,.0f} | {lite_heap:,.0f} | {mine_heap / lite_heap:.2f}x |", flush=True)
    print(f"(load after: {os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    main()
