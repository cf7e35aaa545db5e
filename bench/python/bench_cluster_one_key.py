"""What a peer pays to take many versions of one key, against as many distinct keys: two node
processes on loopback (tests/python/cluster_procs.py), a fresh pair for every measure. Node a
writes N versions with one `put_batch`; the measure is b's CPU (user and system) from just before
the batch until b holds all N (the key's history lists N versions, or b lists N keys), and the wall
time. A peer that takes a version at the cost of a put makes one key cost about what distinct keys
cost, growing linearly with N.

Each build's module is given as a directory holding `vessik/`; with several builds, they run one
after the other in each round (interleaved), and the table gives the median of the rounds. A measure
that passes --limit seconds of wall time is cut there and shown as "> CPU so far".

    python3 bench/python/bench_cluster_one_key.py --build before=DIR --build after=python \
        [--sizes 4000 16000 64000] [--rounds 3] [--limit 300]
"""
import argparse
import asyncio
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))
from cluster_procs import Node, cpu_seconds  # noqa: E402

POLL = 0.05  # the cheap check (a get) between the costly ones (a history or a listing)
FULL_POLL = 1.0


async def start(lib, path, join=None):
    os.environ["PYTHONPATH"] = str(Path(lib).resolve())
    return await Node.start(path, join=join)


async def holds_all(b, shape, n, last_key, last_value):
    """Whether b holds all n versions (one key) or all n keys (distinct)."""
    if await b.get(last_key) != last_value:
        return False
    if shape == "one key":
        return len(await b.history(last_key)) >= n
    return len(await b.call("keys", ns="ns")) >= n


async def measure(lib, root, shape, n, limit):
    """(b's CPU seconds, wall seconds, done) for n versions written on a, taken by b."""
    a = await start(lib, root / "a")
    b = await start(lib, root / "b", join=a.addr)
    try:
        if shape == "one key":
            items = [("k", {"i": i}) for i in range(n)]
        else:
            items = [(f"k{i}", {"i": i}) for i in range(n)]
        last_key, last_value = items[-1]
        await asyncio.sleep(1.0)  # both nodes past their start-up
        cpu0 = cpu_seconds(b.proc.pid)
        begin = time.monotonic()
        await a.put_batch(items)
        done = False
        next_full = 0.0
        while time.monotonic() - begin < limit:
            if await b.get(last_key) == last_value and time.monotonic() >= next_full:
                if await holds_all(b, shape, n, last_key, last_value):
                    done = True
                    break
                next_full = time.monotonic() + FULL_POLL
            await asyncio.sleep(POLL)
        return cpu_seconds(b.proc.pid) - cpu0, time.monotonic() - begin, done
    finally:
        await a.kill()
        await b.kill()


def cell(samples):
    cpu = statistics.median(s[0] for s in samples)
    wall = statistics.median(s[1] for s in samples)
    if all(s[2] for s in samples):
        return f"{cpu:.2f} s ({wall:.1f} s wall)"
    return f"> {cpu:.2f} s (cut at {wall:.0f} s wall)"


async def main(args):
    builds = [b.split("=", 1) for b in args.build]
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        for round_ in range(args.rounds):
            for n in args.sizes:
                for shape in ("one key", "distinct keys"):
                    for name, lib in builds:
                        root = Path(tmp) / f"{name}-{n}-{shape.replace(' ', '_')}-{round_}"
                        root.mkdir()
                        got = await measure(lib, root, shape, n, args.limit)
                        results.setdefault((name, n, shape), []).append(got)
                        print(f"round {round_ + 1} {name} N={n} {shape}: b CPU {got[0]:.2f} s, wall {got[1]:.1f} s"
                              + ("" if got[2] else " (cut)"), file=sys.stderr, flush=True)
    print(f"load: {os.getloadavg()[0]:.2f} (1 min), {args.rounds} round(s), medians\n")
    header = "| N | " + " | ".join(f"{name}: one key | {name}: distinct keys" for name, _ in builds) + " |"
    print(header)
    print("|---:|" + "---:|" * (2 * len(builds)))
    for n in args.sizes:
        row = [f"{n:,}"]
        for name, _ in builds:
            row.append(cell(results[(name, n, "one key")]))
            row.append(cell(results[(name, n, "distinct keys")]))
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", action="append", default=[],
                        help="NAME=DIR, DIR holding the vessik package of one build (repeatable)")
    parser.add_argument("--sizes", type=int, nargs="+", default=[4000, 16000, 64000])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--limit", type=float, default=300.0, help="wall seconds a measure may take")
    args = parser.parse_args()
    if not args.build:
        args.build = ["this=" + str(Path(__file__).resolve().parents[2] / "python")]
    asyncio.run(main(args))
