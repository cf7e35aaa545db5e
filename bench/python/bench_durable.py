"""Durable writes on disk against what the disk allows, measured in one run, interleaved, medians
of several rounds:

- a batch of 20,000 distinct values of about 100 bytes: `put_batch` against sqlite3 (WAL,
  synchronous=FULL, one transaction) and against the raw limit of the value-file format (20,000
  files written, made durable and renamed into place, by each method of bench_raw_files);
- the same 20,000 values in `put_batch` calls of 1,000 (and of 1,023), against the one batch;
- one awaited `put` of a value already on disk against one append + fdatasync of a log line, the two
  taken in turn (append, put, append, put, ...), so that both meet the same disk: another process's
  syncs can make every sync of the file system slower for minutes at a time;
- one awaited `put` of a new value against its raw chain (value file write + fdatasync, rename,
  directory fsync, log append + fdatasync).

    python bench/python/bench_durable.py [--rounds 5] [--batch 20000] [--puts 200]
        [--raw build/dev/bench/bench_raw_files] [--busy]

With --busy another process keeps the file system busy throughout (it rewrites a 256 MiB file
without syncing, so every sync of the whole file system has its dirty pages to write out too).

Prints a Markdown table; every ratio is vessik's time over its reference's, in the same round.
"""
import argparse
import asyncio
import gc
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import vessik

VALUE = {"user": "alice", "email": "alice@example.com", "age": 31, "tags": ["a", "b"], "bio": "x" * 21}
LINE = ('{"version":1,"op":"put","ns":"bench","key":"k","value_hash":"' + "a" * 64 +
        '","prev_hash":null,"timestamp":"2026-01-01T00:00:00.123456789Z","seq":1,"checksum":"crc32:00000000"}\n')


def value(i):
    return dict(VALUE, age=i)


async def vessik_batch(root, n, per_call=None):
    db = await vessik.Database.create_with_path(str(root / "db"))
    items = [("bench", f"b{i}", value(i)) for i in range(n)]
    per_call = per_call or n
    start = time.perf_counter()
    for at in range(0, n, per_call):
        await db.put_batch(items[at:at + per_call])
    return time.perf_counter() - start


BUSY_WRITER = """
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o644)
block = b"x" * (1 << 20)
while True:
    os.lseek(fd, 0, 0)
    for _ in range(256):
        os.write(fd, block)
"""


def sqlite_batch(root, n):
    con = sqlite3.connect(root / "kv.sqlite", isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    con.execute("CREATE TABLE kv (ns TEXT, k TEXT, v TEXT, PRIMARY KEY (ns, k))")
    rows = [("bench", f"b{i}", json.dumps(value(i), separators=(",", ":"))) for i in range(n)]
    start = time.perf_counter()
    con.execute("BEGIN")
    con.executemany("INSERT INTO kv VALUES (?, ?, ?)", rows)
    con.execute("COMMIT")
    seconds = time.perf_counter() - start
    con.close()
    return seconds


def raw_files(raw, root, n, method):
    out = subprocess.run([raw, str(root / "raw"), str(n), method], capture_output=True, text=True, check=True)
    return float(out.stdout.split()[2])


async def vessik_puts(root, n, new_values):
    db = await vessik.Database.create_with_path(str(root / "db"))
    await db.put("bench", "warm", VALUE)  # the repeated value's file exists from here on
    times = []
    for i in range(n):
        start = time.perf_counter()
        await db.put("bench", f"k{i}", value(1000 + i) if new_values else VALUE)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


async def vessik_puts_beside_appends(root, n):
    """Medians of the puts of a value already on disk and of the raw appends, taken in turn."""
    db = await vessik.Database.create_with_path(str(root / "db"))
    await db.put("bench", "warm", VALUE)  # the repeated value's file exists from here on
    fd = os.open(root / "000001.wal", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o666)
    line = LINE.encode()
    puts, appends = [], []
    for i in range(n):
        start = time.perf_counter()
        os.write(fd, line)
        os.fdatasync(fd)
        appends.append(time.perf_counter() - start)
        start = time.perf_counter()
        await db.put("bench", f"k{i}", VALUE)
        puts.append(time.perf_counter() - start)
    os.close(fd)
    return statistics.median(puts), statistics.median(appends)


def raw_new_value_chain(root, n):
    values = root / "values" / "ab"
    values.mkdir(parents=True)
    dir_fd = os.open(values, os.O_RDONLY | os.O_DIRECTORY)
    log = os.open(root / "000001.wal", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o666)
    line = LINE.encode()
    text = json.dumps(VALUE, separators=(",", ":")).encode()
    times = []
    for i in range(n):
        start = time.perf_counter()
        tmp, final = values / f"{i:062x}.tmp", values / f"{i:062x}"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
        os.write(fd, text)
        os.fdatasync(fd)
        os.close(fd)
        os.rename(tmp, final)
        os.fsync(dir_fd)
        os.write(log, line)
        os.fdatasync(log)
        times.append(time.perf_counter() - start)
    os.close(dir_fd)
    os.close(log)
    return statistics.median(times)


def fresh(parent):
    return Path(tempfile.mkdtemp(dir=parent))


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--batch", type=int, default=20_000)
    parser.add_argument("--puts", type=int, default=200)
    parser.add_argument("--raw", default=str(Path(__file__).resolve().parents[2] / "build/dev/bench/bench_raw_files"))
    parser.add_argument("--dir", default=None, help="where to write (default: the temporary directory)")
    parser.add_argument("--busy", action="store_true", help="another process keeps the file system busy")
    args = parser.parse_args()

    methods = ["per_file", "syncfs", "syncfs_dirs"]
    batches = {"batches of 1000": 1000, "batches of 1023": 1023}
    names = ["sqlite", "batch", *batches, *methods, "put", "new chain", "new put"]
    rows = {name: [] for name in [*names, "append"]}
    parent = tempfile.mkdtemp(prefix="vessik_bench_durable_", dir=args.dir)
    busy = None
    if args.busy:
        busy = subprocess.Popen([sys.executable, "-c", BUSY_WRITER, os.path.join(parent, "busy")])
    try:
        for _ in range(args.rounds):
            for name in names:
                d = fresh(parent)
                # What the previous step left dirty is written out first, so that no step pays for
                # another's. Nothing is removed before the end: on a file system mounted with
                # `discard` every removal waits for the device.
                os.sync()
                if name == "sqlite":
                    seconds = sqlite_batch(d, args.batch)
                elif name == "batch":
                    seconds = await vessik_batch(d, args.batch)
                elif name in batches:
                    seconds = await vessik_batch(d, args.batch, batches[name])
                elif name in methods:
                    seconds = raw_files(args.raw, d, args.batch, name)
                elif name == "put":
                    seconds, appended = await vessik_puts_beside_appends(d, args.puts)
                    rows["append"].append(appended)
                elif name == "new chain":
                    seconds = raw_new_value_chain(d, args.puts)
                else:
                    seconds = await vessik_puts(d, args.puts, name == "new put")
                rows[name].append(seconds)
                gc.collect()
    finally:
        if busy:
            busy.kill()
            busy.wait()
        shutil.rmtree(parent, ignore_errors=True)

    med = {k: statistics.median(v) for k, v in rows.items()}
    ratio = lambda a, b: statistics.median(x / y for x, y in zip(rows[a], rows[b]))
    fastest_raw = min(methods, key=lambda m: med[m])
    print(f"load: {os.getloadavg()[0]:.1f} (1-minute average at the end); rounds: {args.rounds}"
          f"{'; another process keeps the file system busy' if args.busy else ''}\n")
    print("| measurement | median | ratio (median of per-round ratios) |")
    print("|---|---|---|")
    print(f"| put_batch of {args.batch:,} new values | {med['batch']:.3f} s | "
          f"{ratio('batch', 'sqlite'):.2f}x sqlite3 one transaction, "
          f"{ratio('batch', fastest_raw):.2f}x raw {fastest_raw} |")
    for name, size in batches.items():
        print(f"| the same in put_batch calls of {size:,} | {med[name]:.3f} s | {ratio(name, 'batch'):.2f}x one batch |")
    print(f"| sqlite3 (WAL, synchronous=FULL), one transaction | {med['sqlite']:.3f} s | 1.00x |")
    for m in methods:
        print(f"| raw: {args.batch:,} files, {m} | {med[m]:.3f} s | {ratio(m, 'sqlite'):.2f}x sqlite3 |")
    print(f"| put of a value already on disk | {med['put'] * 1e3:.3f} ms | "
          f"{ratio('put', 'append'):.2f}x one append+fdatasync |")
    print(f"| raw: one append + fdatasync (taken in turn with the puts) | {med['append'] * 1e3:.3f} ms | 1.00x |")
    print(f"| put of a new value | {med['new put'] * 1e3:.3f} ms | {ratio('new put', 'new chain'):.2f}x its raw chain |")
    print(f"| raw chain: value write+fdatasync, rename, dir fsync, append+fdatasync | "
          f"{med['new chain'] * 1e3:.3f} ms | 1.00x |")


if __name__ == "__main__":
    asyncio.run(main())
