"""What the log level costs a put: awaited in-memory puts one at a time with `logging` at WARNING
(nothing configured: no event of a put is forwarded), at WARNING while the program changes a level
every 100 puts (another logger's: `logging` tells Vessik of every change, and the first event after
one asks `logging` again), and at INFO (each put forwards its "Put operation completed" record to a
handler that counts it); and the bare cost of a method call (`Database.identities`, which does
nothing but make a small object after the level check).

Each measurement runs in a fresh process, so that one level's set-up never leaks into the next;
the processes are interleaved round by round and the table shows the medians. With `--against`,
the same runs are made with another build's `python/` directory on the path (an older checkout,
say) and the table adds the ratio of this build's time to that one's (above 1: this one is slower).

    python bench/python/bench_log_level.py [--puts 50000] [--calls 1000000] [--rounds 7] [--against DIR]
"""
import argparse
import asyncio
import json
import logging
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE_PYTHON = str(Path(__file__).resolve().parents[2] / "python")
LEVELS = ["WARNING", "WARNING+changes", "INFO"]
CHANGE_EVERY = 100


class Count(logging.Handler):
    def __init__(self):
        super().__init__()
        self.count = 0

    def emit(self, record):
        self.count += 1


async def child(level, puts, calls):
    import vessik

    counted = Count()
    if level == "INFO":
        logging.basicConfig(level=logging.INFO, handlers=[counted])
    db = await vessik.Database.create()
    for i in range(1000):  # warm up
        await db.put("bench", f"w{i}", i)
    counted.count = 0
    other = logging.getLogger("bench.other")
    changes = level.endswith("+changes")
    start = time.perf_counter()
    for i in range(puts):
        if changes and i % CHANGE_EVERY == 0:
            other.setLevel(logging.DEBUG if i % (2 * CHANGE_EVERY) else logging.ERROR)
        await db.put("bench", f"k{i}", i)
    put_ns = (time.perf_counter() - start) / puts * 1e9
    records = counted.count
    identities = db.identities
    start = time.perf_counter()
    for _ in range(calls):
        identities()
    call_ns = (time.perf_counter() - start) / calls * 1e9
    print(json.dumps({"put_ns": put_ns, "call_ns": call_ns, "records": records}))


def run_child(python_dir, level, args):
    env = dict(os.environ, PYTHONPATH=python_dir)
    out = subprocess.run([sys.executable, __file__, "--child", level, "--puts", str(args.puts), "--calls",
                          str(args.calls)], env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--puts", type=int, default=50_000)
    parser.add_argument("--calls", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--against", help="the python/ directory of another build")
    parser.add_argument("--child", choices=LEVELS, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        asyncio.run(child(args.child, args.puts, args.calls))
        return

    builds = [("this", HERE_PYTHON)] + ([("other", args.against)] if args.against else [])
    runs = {(b, level): [] for b, _ in builds for level in LEVELS}
    for r in range(args.rounds):
        order = builds if r % 2 == 0 else builds[::-1]
        for level in LEVELS:
            for name, path in order:
                runs[(name, level)].append(run_child(path, level, args))

    def median(name, level, field):
        return statistics.median(run[field] for run in runs[(name, level)])

    print(f"load: {os.getloadavg()[0]:.1f}  puts: {args.puts}  calls: {args.calls}  rounds: {args.rounds}")
    header = f"{'level':16} {'build':6} {'put ns':>9} {'call ns':>9} {'records':>8}"
    if args.against:
        header += f" {'put this/other':>15} {'call this/other':>16}"
    print(header)
    for level in LEVELS:
        for name, _ in builds:
            line = (f"{level:16} {name:6} {median(name, level, 'put_ns'):9.0f} {median(name, level, 'call_ns'):9.1f} "
                    f"{median(name, level, 'records'):8.0f}")
            if args.against and name == "this":
                line += (f" {median('this', level, 'put_ns') / median('other', level, 'put_ns'):15.3f}"
                         f" {median('this', level, 'call_ns') / median('other', level, 'call_ns'):16.3f}")
            print(line)


if __name__ == "__main__":
    main()
