"""The in-memory batch: put_batch of 10,000 values beside sqlite3's executemany into an in-memory
table (values serialised with json.dumps inside the timing, as the database converts its dicts
inside its own), and beside the fold limit: the time that folding the same values alone takes on
every core (bench_fold_limit, one thread per core, nothing else done), measured in the same run.
The contenders take turns run by run, so a change of machine load falls on all of them alike; each
figure is the median. Two batches: every value different, and one value repeated in every item.
The "cores" column is the process CPU time over the wall time of put_batch; the CPU columns show
the work done whatever the machine's load (the fold limit's includes reading its input).

    python bench/python/bench_batch.py [--n 10000] [--runs 9] [--fold-limit build/dev/bench/bench_fold_limit]
"""
import argparse
import asyncio
import json
import os
import resource
import sqlite3
import statistics
import subprocess
import time
from pathlib import Path

import vessik

ROOT = Path(__file__).resolve().parents[2]


def distinct_value(i):
    v = {"user": f"user{i:07}", "email": f"u{i}@example.com", "age": i % 90, "tags": ["a", "b"], "bio": ""}
    v["bio"] = "x" * (100 - len(json.dumps(v, separators=(",", ":"))))
    return v


REPEATED = distinct_value(0)


def child_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def fold_limit(binary, values):
    """Seconds of one fold of every value on every core, the threads used, and the CPU seconds of
    the whole child (reading and parsing its input included, so an upper bound of the fold's)."""
    text = "\n".join(json.dumps(v, separators=(",", ":")) for v in values) + "\n"
    cpu = child_cpu()
    out = subprocess.run([binary, "--runs", "1"], input=text, capture_output=True, text=True, check=True)
    result = json.loads(out.stdout)
    return result["seconds"], result["threads"], child_cpu() - cpu


async def bench(n, runs, binary, values):
    db = await vessik.Database.create()
    sql = sqlite3.connect(":memory:")
    sql.execute("CREATE TABLE kv (ns TEXT, k TEXT, v TEXT, PRIMARY KEY (ns, k))")
    times = {"vessik": [], "sqlite": [], "fold": []}
    cores, cpu_ms, fold_cpu_ms = [], [], []
    threads = 0
    for r in range(runs):
        items = [("bench", f"b{r}_{i}", values[i]) for i in range(n)]
        start, cpu = time.perf_counter(), time.process_time()
        assert await db.put_batch(items) == n
        wall = time.perf_counter() - start
        times["vessik"].append(wall)
        cores.append((time.process_time() - cpu) / wall)
        cpu_ms.append((time.process_time() - cpu) * 1000)
        del items

        start = time.perf_counter()
        sql.executemany("INSERT OR REPLACE INTO kv VALUES (?, ?, ?)",
                        [("bench", f"b{r}_{i}", json.dumps(values[i])) for i in range(n)])
        sql.commit()
        times["sqlite"].append(time.perf_counter() - start)

        seconds, threads, fold_cpu = fold_limit(binary, values[:n])
        times["fold"].append(seconds)
        fold_cpu_ms.append(fold_cpu * 1000)
    medians = {k: statistics.median(v) for k, v in times.items()}
    return medians, statistics.median(cores), threads, statistics.median(cpu_ms), statistics.median(fold_cpu_ms)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=10_000)
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--fold-limit", default=str(ROOT / "build/dev/bench/bench_fold_limit"))
    args = parser.parse_args()
    load = os.getloadavg()
    print(f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} cores")
    print(f"\nput_batch of {args.n:,} 100-byte values in memory; median of {args.runs} runs")
    print("| batch | vessik ms | cores | CPU ms | sqlite3 executemany ms | fold limit ms (threads) | its CPU ms "
          "| vs sqlite3 | vs fold limit |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for label, values in [("distinct values", [distinct_value(i) for i in range(args.n)]),
                          ("one value repeated", [REPEATED] * args.n)]:
        t, cores, threads, cpu, fold_cpu = await bench(args.n, args.runs, args.fold_limit, values)
        print(f"| {label} | {t['vessik'] * 1000:.2f} | {cores:.2f} | {cpu:.0f} | {t['sqlite'] * 1000:.2f} "
              f"| {t['fold'] * 1000:.2f} ({threads}) | {fold_cpu:.0f} | {t['sqlite'] / t['vessik']:.2f}x "
              f"| {t['fold'] / t['vessik']:.2f}x |")
    print("targets: vessik at least 1x sqlite3 executemany, and at least 0.7x the fold limit")


if __name__ == "__main__":
    asyncio.run(main())
