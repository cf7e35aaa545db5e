"""A namespace's query (one filter, one sort, limit 10) through the Python API, as a user runs it: a
database kept in a directory on disk, or in memory (`--memory`), over namespaces of 2,000, 12,000 and
50,000 keys, alone in the store and beside 200,000 keys of another namespace. Rows are 100-byte JSON
objects; a quarter pass the filter.

Each round runs every build once, in a process of its own with a new store (the order alternates from
one round to the next, so a change of machine load falls on every build alike). A process reports,
per case, the median wall time and process CPU (every thread's) of `--queries` queries after two
unmeasured ones. Reported per build and case: the median over rounds and its ratio to the last build
named, and the median of the per-round ratios. Several builds: `--build NAME=PYTHONPATH` (default:
this checkout).

    python3 bench/python/bench_query_sizes.py --build after=python --build before=../before/python
"""
import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

FILTERS = [{"field": "city", "op": "eq", "value": "Oslo"}]
SORT = [{"field": "age", "order": "desc"}]
BATCH = 10_000


def make_value(i):
    v = {"user": f"user{i:07}", "status": "active" if i % 10 == 3 else "idle", "age": (i * 7919) % 90,
         "city": ["Oslo", "Lima", "Pune", "Kyiv"][i % 4], "bio": ""}
    v["bio"] = "x" * (100 - len(json.dumps(v, separators=(",", ":"))))
    return v


async def fill(db, ns, n):
    for start in range(0, n, BATCH):
        await db.put_batch_in_ns(ns, [(f"k{i}", make_value(i)) for i in range(start, min(n, start + BATCH))])


async def one_case(vessik, size, others, queries, directory):
    db = await (vessik.Database.create_with_path(directory) if directory else vessik.Database.create())
    await fill(db, "rest", others)
    await fill(db, "part", size)
    wall, cpu = [], []
    for r in range(queries + 2):
        c0, t0 = time.process_time(), time.perf_counter()
        result = await db.query("part", FILTERS, SORT, 10)
        t1, c1 = time.perf_counter(), time.process_time()
        if result["total_count"] != (size + 3) // 4 or len(result["records"]) != 10:
            raise SystemExit(f"wrong result at {size} beside {others}")
        if r >= 2:
            wall.append((t1 - t0) * 1e3)
            cpu.append((c1 - c0) * 1e3)
    del db  # ends the store before its directory goes
    return statistics.median(wall), statistics.median(cpu)


async def child(args):
    import vessik

    out = {}
    for size in args.sizes:
        for others in (0, args.others):
            with tempfile.TemporaryDirectory(dir=args.dir) as d:
                out[f"{size} {others}"] = await one_case(vessik, size, others, args.queries, None if args.memory else d)
    print(json.dumps(out))


def main(args):
    builds = [b.split("=", 1) for b in args.build] or [["this", os.environ.get("PYTHONPATH", "python")]]
    results = {name: {} for name, _ in builds}
    loads = []
    for r in range(args.rounds):
        for name, path in builds if r % 2 == 0 else builds[::-1]:
            cmd = [sys.executable, __file__, "--child"] + sys.argv[1:]
            env = dict(os.environ, PYTHONPATH=os.path.abspath(path))
            got = json.loads(subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout)
            for case, sample in got.items():
                results[name].setdefault(case, []).append(sample)
        loads.append(f"{os.getloadavg()[0]:.1f}")
    ref = builds[-1][0]
    where = "in memory" if args.memory else "in a directory"
    print(f"{args.rounds} rounds, {where}; load (1 min) after each: {' '.join(loads)}")
    print(f"| namespace | beside | build | wall ms | CPU ms | wall / {ref} | per-round wall / {ref} | CPU / {ref} |")
    print("|---:|---:|---|---:|---:|---:|---:|---:|")
    for case in results[ref]:
        size, others = case.split()
        base = results[ref][case]
        w0, c0 = (statistics.median(s[i] for s in base) for i in (0, 1))
        for name, _ in builds:
            got = results[name][case]
            w, c = (statistics.median(s[i] for s in got) for i in (0, 1))
            paired = statistics.median(a[0] / b[0] for a, b in zip(got, base))
            print(f"| {int(size):,} | {int(others):,} | {name} | {w:.2f} | {c:.2f} | {w / w0:.2f} | {paired:.2f} "
                  f"| {c / c0:.2f} |")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", action="append", default=[])
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--queries", type=int, default=15)
    parser.add_argument("--others", type=int, default=200_000)
    parser.add_argument("--sizes", type=int, nargs="+", default=[2_000, 12_000, 50_000])
    parser.add_argument("--memory", action="store_true", help="keep each store in memory, not in a directory")
    parser.add_argument("--dir", default=None, help="where the stores' directories go (default: the system's)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        asyncio.run(child(args))
    else:
        main(args)
