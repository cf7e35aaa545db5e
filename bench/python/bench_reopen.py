"""What reopening a directory of 100,000 versions costs: the wall seconds of
`await Database.create_with_path(path)` (its replay of the log into memory), the process's CPU
seconds over that opening (every thread's, from getrusage) and its peak resident memory once open
(ru_maxrss), with what `stats()` then counts, so that a build dropping or doubling versions on
replay shows.

Shapes (--versions 100,000 by default, small values, `put_batch` of 10,000):

- "distinct keys": as many keys, one version each;
- "one key": as many versions of one key.

Each shape's directory is written once, by the build named with --writer ("before" when there is
one, else the first build), and released cleanly (the lock file reads "CLEAN"), so that every build
reopens the very same files; each opening works on a fresh copy of it, so that nothing an opening
writes (a clean release, a recovery) reaches the next one. Every writing and opening runs in a process
of its own with PYTHONPATH set to its build's directory (one holding `vessik/`). The builds' order
turns each round; printed are one line per opening, then a table of medians over --rounds with, per
round, the ratio of each build's figures to the first build's, and the load average at the start and
the end.

    python3 bench/python/bench_reopen.py --build before=/work/base/python --build after=/work/main/python
        [--rounds 5] [--versions 100000] [--shapes "distinct keys" "one key"]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_cluster_stop_while_taking import build_list  # noqa: E402  (beside this file)

SHAPES = ("distinct keys", "one key")
BATCH = 10_000
NS = "bench"
CLEAN_WAIT = 30.0


def items(shape, base, count):
    value = lambda i: {"i": i, "pad": "x" * 32}  # noqa: E731
    if shape == "one key":
        return [(NS, "hot", value(i)) for i in range(base, base + count)]
    return [(NS, f"k{i}", value(i)) for i in range(base, base + count)]


def released_cleanly(path):
    """Waits until the lock file says the last owner let go: an unclean one sends the next opening
    through recovery, which is not what is measured."""
    lock = Path(path) / ".lock"
    deadline = time.monotonic() + CLEAN_WAIT
    while time.monotonic() < deadline:
        try:
            if lock.read_text().strip() == "CLEAN":
                return True
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    return False


def child_write(path, shape, versions):
    import asyncio
    import gc

    import vessik

    async def run():
        db = await vessik.Database.create_with_path(path)
        for base in range(0, versions, BATCH):
            await db.put_batch(items(shape, base, min(BATCH, versions - base)))
        stats = await db.stats()
        del db
        gc.collect()
        return stats

    stats = asyncio.run(run())
    print(json.dumps({"stats": stats, "clean": released_cleanly(path)}))


def child_open(path):
    import asyncio
    import gc
    import resource

    import vessik

    def cpu():
        use = resource.getrusage(resource.RUSAGE_SELF)
        return use.ru_utime + use.ru_stime

    async def run():
        rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        cpu_before = cpu()
        start = time.perf_counter()
        db = await vessik.Database.create_with_path(path)
        wall = time.perf_counter() - start
        spent = cpu() - cpu_before
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        stats = await db.stats()
        del db
        gc.collect()
        return {"open_s": wall, "cpu_s": spent, "peak_mb": peak, "rss_before_mb": rss_before, "stats": stats}

    got = asyncio.run(run())
    got["clean"] = released_cleanly(path)
    print(json.dumps(got))


def in_build(lib, *args):
    env = dict(os.environ, PYTHONPATH=str(Path(lib).resolve()))
    done = subprocess.run([sys.executable, __file__, *args], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"child {args} with {lib} failed ({done.returncode}):\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def stats_text(stats):
    return f"{stats['total_versions']:,} versions / {stats['key_count']:,} keys"


def dir_size_mb(path):
    return sum(f.stat().st_size for f in Path(path).rglob("*") if f.is_file()) / 2**20


def main(args):
    builds = build_list(args.build)
    libs = dict(builds)
    writer = args.writer or ("before" if "before" in libs else builds[0][0])
    if writer not in libs:
        raise SystemExit(f"--writer {writer!r} names no build")
    first = builds[0][0]
    print(f"reopening {args.versions:,} versions; written by {writer}; rounds {args.rounds}; "
          f"load {' '.join(f'{x:.1f}' for x in os.getloadavg())}", flush=True)
    runs = {}
    with tempfile.TemporaryDirectory(prefix="bench_reopen_", dir=os.environ.get("BENCH_DIR")) as root:
        for shape in args.shapes:
            master = Path(root) / shape.replace(" ", "_")
            start = time.perf_counter()
            written = in_build(libs[writer], "--child-write", str(master), "--child-shape", shape,
                               "--versions", str(args.versions))
            print(f"  {shape}: written in {time.perf_counter() - start:.1f} s, {stats_text(written['stats'])}, "
                  f"{dir_size_mb(master):.1f} MB on disk, released cleanly: {written['clean']}", flush=True)
            for r in range(args.rounds):
                order = builds if r % 2 == 0 else builds[::-1]
                for label, lib in order:
                    copy = Path(root) / "open"
                    shutil.rmtree(copy, ignore_errors=True)
                    shutil.copytree(master, copy)
                    got = in_build(lib, "--child-open", str(copy))
                    got["round"] = r
                    runs.setdefault((shape, label), []).append(got)
                    print(f"    round {r + 1} {label}: open {got['open_s']:.3f} s, CPU {got['cpu_s']:.2f} s, "
                          f"peak RSS {got['peak_mb']:.0f} MB (before opening {got['rss_before_mb']:.0f}), "
                          f"{stats_text(got['stats'])}, released cleanly: {got['clean']} "
                          f"(load {os.getloadavg()[0]:.1f})", flush=True)
            shutil.rmtree(master)
    print()
    print(f"| shape | build | open s (median, min-max) | CPU s | peak RSS MB | stats "
          f"| per round vs {first}: open / CPU / RSS |")
    print("|---|---|---:|---:|---:|---|---|")
    for shape in args.shapes:
        for label, _ in builds:
            got = runs[(shape, label)]
            opens = [g["open_s"] for g in got]
            counts = sorted({stats_text(g["stats"]) for g in got})
            ratios = "-"
            if label != first:
                ref = runs[(shape, first)]
                ratios = ", ".join(f"{g['open_s'] / f['open_s']:.2f} / {g['cpu_s'] / f['cpu_s']:.2f} / "
                                   f"{g['peak_mb'] / f['peak_mb']:.2f}" for g, f in zip(got, ref))
            print(f"| {shape} | {label} | {statistics.median(opens):.3f} ({min(opens):.3f}-{max(opens):.3f}) "
                  f"| {statistics.median(g['cpu_s'] for g in got):.2f} "
                  f"| {statistics.median(g['peak_mb'] for g in got):.0f} | {'; '.join(counts)} | {ratios} |")
    print(f"(load after: {' '.join(f'{x:.1f}' for x in os.getloadavg())})")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", action="append", default=[], metavar="NAME=DIR",
                        help="a build to reopen with, its directory holding vessik/ (repeatable; the first is "
                             "the one the others' ratios are taken against)")
    parser.add_argument("--writer", help="the build that writes the directories (default: before, else the first)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--versions", type=int, default=100_000)
    parser.add_argument("--shapes", nargs="+", choices=SHAPES, default=list(SHAPES))
    parser.add_argument("--child-write", help=argparse.SUPPRESS)
    parser.add_argument("--child-shape", choices=SHAPES, help=argparse.SUPPRESS)
    parser.add_argument("--child-open", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child_write:
        child_write(args.child_write, args.child_shape, args.versions)
    elif args.child_open:
        child_open(args.child_open)
    else:
        main(args)
