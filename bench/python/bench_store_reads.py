"""What the store-wide reads hold the interpreter for on a big store: `stats()`, `list_namespaces()`,
`list_keys` of a 10-key namespace and `list_keys` of the big namespace itself, on an in-memory
Database of N keys in one namespace (1,000,000 by default) beside the small one, while a second
Python thread ticks every 0.5 ms. For each read: the time of the call itself (until it returns its
future, the interpreter lock held), of the whole read (until the awaited future is done), and the
ticking thread's longest gap without a tick in that span.

    python bench/python/bench_store_reads.py [--keys 1000000] [--rounds 5] [--against DIR]

With --against, every round runs this build and the build whose `vessik` package is in DIR (for
example another checkout's python/ folder) in turn, each in a fresh process, and the table gives
both with the ratio of this build's median to the other's. Medians over the rounds; within a round,
the median of several reads of each kind.
"""
import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import time

from bench_large_put import Ticker, interleaved_rounds  # beside this file

SMALL_KEYS = 10
REPS = 5
BATCH = 50_000


async def one_round(keys):
    """{read: [call s, whole s, longest gap s]}, each the median of REPS reads."""
    import vessik
    db = await vessik.Database.create()
    for first in range(0, keys, BATCH):
        await db.put_batch([("big", f"{i:07d}", i) for i in range(first, min(keys, first + BATCH))])
    await db.put_batch([("small", f"s{i}", i) for i in range(SMALL_KEYS)])
    reads = {
        "stats()": db.stats,
        "list_namespaces()": db.list_namespaces,
        "list_keys(10 keys)": lambda: db.list_keys("small"),
        "list_keys(all keys)": lambda: db.list_keys("big"),
    }
    ticker = Ticker(interval=0.0005)
    ticker.thread.start()
    while not ticker.times:
        time.sleep(0.001)
    out = {}
    for name, read in reads.items():
        rows = []
        for _ in range(REPS):
            start = time.perf_counter()
            future = read()
            returned = time.perf_counter()
            await future
            done = time.perf_counter()
            rows.append([returned - start, done - start, ticker.between(start, done)[1]])
            del future  # its result is freed here, not inside the next read's call
            await asyncio.sleep(0.005)  # the ticker's turn between reads
        out[name] = [statistics.median(r[i] for r in rows) for i in range(3)]
    ticker.stop.set()
    ticker.thread.join()
    return out


def run_child(pythonpath, keys):
    env = dict(os.environ, PYTHONPATH=pythonpath)
    done = subprocess.run([sys.executable, __file__, "--child", "--keys", str(keys)], env=env, capture_output=True,
                          text=True, check=True)
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keys", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--against", help="a python/ folder holding another build's vessik package")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(asyncio.run(one_round(args.keys))))
        return

    builds, rounds = interleaved_rounds(args.against, args.rounds, lambda path: run_child(path, args.keys))

    with open("/proc/loadavg") as f:
        print(f"{args.keys:,} keys, {args.rounds} rounds, load {f.read().split()[0]}; times in ms (median)")
    cols = ["call", "whole", "gap"]
    head = f"{'read':<22}" + "".join(f"{c + ' ' + b:>14}" for c in cols for b in builds)
    if args.against:
        head += f"{'whole ratio':>13}{'gap ratio':>11}"
    print(head)
    for read in rounds["this"][0]:
        med = {b: [statistics.median(r[read][i] for r in rounds[b]) * 1e3 for i in range(3)] for b in builds}
        line = f"{read:<22}" + "".join(f"{med[b][i]:>14.3f}" for i in range(3) for b in builds)
        if args.against:
            line += f"{med['this'][1] / med['other'][1]:>13.3f}{med['this'][2] / med['other'][2]:>11.3f}"
        print(line)


if __name__ == "__main__":
    main()
