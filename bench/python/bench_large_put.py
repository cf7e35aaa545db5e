"""What one `put` holds the interpreter for, by value size: the time of the call itself (until it
returns its future, the interpreter lock held) and of the whole put (until the awaited future is
done), at 100 B, 1 KB, 100 KB, 1 MB and 10 MB, in memory and on disk; and a second Python thread
ticking every millisecond during a 10 MB put (its ticks and its longest gap without one).

    python bench/python/bench_large_put.py [--rounds 5] [--against DIR]

With --against, every round runs this build and the build whose `vessik` package is in DIR (for
example another checkout's python/ folder) in turn, each in a fresh process, and the table gives
both with the ratio of this build's median to the other's. Medians over the rounds; within a round,
the median of several puts of each size.
"""
import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SIZES = [("100 B", 100, 40), ("1 KB", 1_000, 40), ("100 KB", 100_000, 10), ("1 MB", 1_000_000, 3),
         ("10 MB", 10_000_000, 1)]
KINDS = ("memory", "disk")


class Ticker:
    """A thread that notes the time about every `interval` seconds (a millisecond unless given),
    whenever it gets the interpreter lock."""

    def __init__(self, interval=0.001):
        self.times = []
        self.interval = interval
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            self.times.append(time.perf_counter())
            time.sleep(self.interval)

    def between(self, start, end):
        inside = [t for t in self.times if start < t < end]
        points = [start, *inside, end]
        return len(inside), max(b - a for a, b in zip(points, points[1:]))


async def one_put(db, key, value):
    start = time.perf_counter()
    future = db.put("bench", key, value)
    returned = time.perf_counter()
    await future
    return start, returned, time.perf_counter()


async def one_round(root):
    """{kind: {size label: [call s, whole s]}} and the ticker's view of a 10 MB put per kind."""
    import vessik
    out = {"puts": {}, "ticks": {}}
    for kind in KINDS:
        db = await (vessik.Database.create() if kind == "memory"
                    else vessik.Database.create_with_path(os.path.join(root, kind)))
        await db.put("bench", "warm", {"v": 0})
        rows = out["puts"][kind] = {}
        for label, size, reps in SIZES:
            calls, wholes = [], []
            for i in range(reps):
                # A distinct text each time: a value already stored would skip its value file.
                value = {"text": f"{i:08d}" + "x" * (size - 20)}
                start, returned, done = await one_put(db, f"{label}-{i}", value)
                calls.append(returned - start)
                wholes.append(done - start)
            rows[label] = [statistics.median(calls), statistics.median(wholes)]
        value = {"text": "t" * 10_000_000}
        ticker = Ticker()
        ticker.thread.start()
        while not ticker.times:
            time.sleep(0.001)
        start, returned, done = await one_put(db, "ticked", value)
        ticker.stop.set()
        ticker.thread.join()
        call_ticks, _ = ticker.between(start, returned)
        ticks, gap = ticker.between(start, done)
        out["ticks"][kind] = {"call": returned - start, "whole": done - start, "call_ticks": call_ticks,
                              "ticks": ticks, "longest_gap": gap}
        del db
    return out


def run_child(pythonpath):
    env = dict(os.environ, PYTHONPATH=pythonpath)
    done = subprocess.run([sys.executable, __file__, "--child"], env=env, capture_output=True, text=True,
                          check=True)
    return json.loads(done.stdout)


def median_of(rounds, pick):
    return statistics.median(pick(r) for r in rounds)


def interleaved_rounds(against, count, run):
    """The builds ({"this": python/ folder of the running vessik, "other": `against` when given})
    and {build: [run(its folder) for each round]}, the builds taking turns round by round."""
    import vessik
    here = os.path.dirname(os.path.dirname(vessik.__file__))
    builds = {"this": here} if not against else {"this": here, "other": against}
    rounds = {name: [] for name in builds}
    for i in range(count):
        # Each build goes first in every other round: a fresh process right after another runs slower.
        order = list(builds.items())
        for name, path in order if i % 2 == 0 else reversed(order):
            rounds[name].append(run(path))
    return builds, rounds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--against", help="a python/ folder holding another build's vessik package")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        with tempfile.TemporaryDirectory() as root:
            print(json.dumps(asyncio.run(one_round(root))))
        return

    builds, rounds = interleaved_rounds(args.against, args.rounds, run_child)

    load = os.getloadavg()[0]
    print(f"load average {load:.1f} on {os.cpu_count()} cores; medians of {args.rounds} rounds; times in ms")
    names = list(builds)
    head = " | ".join(f"call {n} | whole {n}" for n in names)
    ratio_head = " | call ratio | whole ratio" if len(names) == 2 else ""
    print(f"| size | kind | {head}{ratio_head} |")
    print("|" + "---|" * (2 + 2 * len(names) + (2 if len(names) == 2 else 0)))
    for label, _, _ in SIZES:
        for kind in KINDS:
            cells, medians = [], {}
            for n in names:
                call = median_of(rounds[n], lambda r: r["puts"][kind][label][0]) * 1e3
                whole = median_of(rounds[n], lambda r: r["puts"][kind][label][1]) * 1e3
                medians[n] = (call, whole)
                cells += [f"{call:.3f}", f"{whole:.3f}"]
            if len(names) == 2:
                (c1, w1), (c2, w2) = medians["this"], medians["other"]
                cells += [f"{c1 / c2:.3f}", f"{w1 / w2:.3f}"]
            print(f"| {label} | {kind} | " + " | ".join(cells) + " |")

    print()
    print("A thread ticking every millisecond during one 10 MB put")
    print("| build | kind | call ms | whole ms | ticks during the call | ticks during the put | longest gap ms |")
    print("|---|---|---|---|---|---|---|")
    for n in names:
        for kind in KINDS:
            t = {k: median_of(rounds[n], lambda r: r["ticks"][kind][k])
                 for k in ("call", "whole", "call_ticks", "ticks", "longest_gap")}
            print(f"| {n} | {kind} | {t['call'] * 1e3:.1f} | {t['whole'] * 1e3:.1f} | {t['call_ticks']:.0f} | "
                  f"{t['ticks']:.0f} | {t['longest_gap'] * 1e3:.1f} |")


if __name__ == "__main__":
    main()
