"""Two nodes that each wrote a key's long history while the other was down, against as many distinct
keys: node processes on loopback, each with its own directory on this disk (tests/python/cluster_procs.py,
`ClusterNode.start_with_db`, every write logged and synced), each build's module given as a directory
holding `vessik/`.

For each size N and each shape (N versions of one key, or N distinct keys): a and b start (b joins a)
and wait until both keep the other in their peer files; b is killed and a writes N (small values,
`put_batch` of 10,000); a is killed, b restarted without a join address writes N of its own; then a
is restarted without a join address and the two find each other from their peer files. Reported
(medians of the rounds): the seconds from a's restart until both hold all 2N versions, the peak
resident memory of each node over that time (and at its start), and each node's CPU seconds. The
builds and shapes alternate within each round, so that both builds see the same machine.

The shape "large last" (--large-last, alone unless --shapes names others) writes one key apart in
the same way, but with a few large versions: a and b each write --small small versions and two of
--mid-mb MB; then the node named by --large-last (a, b, or each in turn) writes one last version of
--last-mb MB, while the other is still down. Both are then restarted without a join address, so
that neither was running when the other wrote, and find each other from their peer files. Reported
per build and per side that wrote the large version: the seconds from the restarts until both hold
every version, the peak resident memory of each node over that time (and of the two together, as
sampled at once), each node's CPU seconds until then, and whether both end with the same current
value (the large last one) and the same history.

Builds other than --after and --before are named with --build NAME=DIR (repeatable); --after is
python/ unless given or a --build is. The builds' order turns each round.

    python3 bench/python/bench_cluster_written_apart.py --before /work/main/python --after python
        [--sizes 100000 200000] [--rounds 1] [--shapes "distinct keys" "one key"]
    python3 bench/python/bench_cluster_written_apart.py --large-last a b [--rounds 3]
        --after python --build main=/work/ref-aeda0d8/python --build previous=/work/ref-131a01c/python
        [--small 300] [--mid-mb 3] [--last-mb 15.5]
"""
import argparse
import asyncio
import hashlib
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))
from bench_cluster_long_history import BATCH, SHAPES, items, median, start, use_build  # noqa: E402  (beside this file)
from cluster_procs import cpu_seconds, rss_mb  # noqa: E402

SAMPLE = 0.5
POLL = 1.0
LARGE_LAST = "large last"
SIDES = ("a", "b")
MB = 2**20
async def write(node, shape, n, writer):
    for base in range(0, n, BATCH):
        await node.put_batch(items(shape, base, min(BATCH, n - base), writer))


async def know_each_other(a, b, limit=60.0):
    deadline = time.monotonic() + limit
    while not all([len(await n.peers()) == 1 for n in (a, b)]):
        assert time.monotonic() < deadline, "the nodes never learned of each other"
        await asyncio.sleep(0.1)
    await asyncio.sleep(6)  # a health pass at least: each directory keeps its peer


async def written_apart(lib, root, nodes, write_on):
    """a and b learn of each other, then each writes with `write_on(node, name)` while the other is down;
    b is left running."""
    a = await start(lib, Path(root) / "a")
    nodes.append(a)
    b = await start(lib, Path(root) / "b", join=a.addr)
    nodes.append(b)
    await know_each_other(a, b)
    await b.kill()
    await write_on(a, "a")
    await a.kill()
    use_build(lib)
    await b.restart()  # no join address
    await write_on(b, "b")
    return a, b


async def until_both_hold(a, b, total, limit):
    """Samples both nodes' resident memory until both hold `total` versions or `limit` s have passed."""
    begin = time.monotonic()
    pids = {"a": a.proc.pid, "b": b.proc.pid}
    first = {name: rss_mb(pid) for name, pid in pids.items()}
    peak = dict(first)
    both = first["a"] + first["b"]
    reached, held, next_poll = None, (0, 0), 0.0
    while (now := time.monotonic() - begin) < limit:
        rss = {name: rss_mb(pid) for name, pid in pids.items()}
        peak = {name: max(peak[name], rss[name]) for name in pids}
        both = max(both, rss["a"] + rss["b"])
        if now >= next_poll:
            next_poll = now + POLL
            held = tuple([(await node.stats())["total_versions"] for node in (a, b)])
            if min(held) >= total:
                reached = time.monotonic() - begin
                break
        await asyncio.sleep(SAMPLE)
    return {"reached": reached, "held": held, "run": time.monotonic() - begin,
            "rss_start_a": first["a"], "rss_start_b": first["b"], "peak_a": peak["a"], "peak_b": peak["b"],
            "peak_both": both, "cpu_a": cpu_seconds(pids["a"]), "cpu_b": cpu_seconds(pids["b"])}


async def scenario(lib, shape, n, limit):
    with tempfile.TemporaryDirectory(prefix="bench_written_apart_", dir=os.environ.get("BENCH_DIR")) as root:
        nodes = []
        try:
            a, b = await written_apart(lib, root, nodes, lambda node, name: write(node, shape, n, name))
            use_build(lib)
            await a.restart()  # no join address: it finds b from its peer file
            run = await until_both_hold(a, b, 2 * n, limit)
            run["same"] = None
            if run["reached"] is not None and shape == "one key":
                run["same"] = await a.get("hot") == await b.get("hot")
            return run
        finally:
            for node in nodes:
                await node.kill()


def large(mb, writer, tag):
    # A text of its own per version: a value already stored would skip its value file.
    return {"by": writer, "tag": tag, "text": f"{writer}-{tag}-" * 4 + "x" * int(mb * MB)}


def digest(value):
    return hashlib.sha256(json.dumps(value, sort_keys=True).encode()).hexdigest()


async def write_apart(node, writer, args):
    await node.put_batch(items("one key", 0, args.small, writer))
    for tag in ("mid1", "mid2"):
        await node.put("hot", large(args.mid_mb, writer, tag))


async def large_last_scenario(lib, side, args):
    """Both nodes down while the other writes; the large last version is written by `side`."""
    with tempfile.TemporaryDirectory(prefix="bench_written_apart_", dir=os.environ.get("BENCH_DIR")) as root:
        nodes = []
        try:
            a, b = await written_apart(lib, root, nodes, lambda node, name: write_apart(node, name, args))
            last = large(args.last_mb, side, "last")
            if side == "a":
                await b.kill()
                use_build(lib)
                await a.restart()  # b is down: the version is a's alone
            await (a if side == "a" else b).put("hot", last)
            for node in (a, b):
                await node.kill()
            total = 2 * (args.small + 2) + 1
            for node in (a, b):
                use_build(lib)
                await node.restart()  # no join address: each finds the other from its peer file
            run = await until_both_hold(a, b, total, args.limit)
            run["total"] = total
            run["peak_sum"] = run["peak_a"] + run["peak_b"]
            if run["reached"] is not None:
                # Read after the CPU seconds: fetching 15 MB values costs the nodes time of their own.
                current = [digest(await node.get("hot")) for node in (a, b)]
                history = [[(h["version_id"], h["timestamp"]) for h in await node.call("timed_history", key="hot")]
                           for node in (a, b)]
                run["same"] = current[0] == current[1] and history[0] == history[1]
                run["last"] = current[0] == digest(last)
            return run
        finally:
            for node in nodes:
                await node.kill()


def converged_text(runs, total, unit="{:.0f} s"):
    reached = [r["reached"] for r in runs]
    if all(t is not None for t in reached):
        return unit.format(statistics.median(reached))
    held = statistics.median(min(r["held"]) for r in runs)
    return f"not within {statistics.median(r['run'] for r in runs):.0f} s ({held:,.0f} of {total:,})"


def agreed_text(runs):
    if any(r["reached"] is None for r in runs):
        return "-"
    if all(r["same"] and r["last"] for r in runs):
        return "yes"
    return ", ".join(("same" if r["same"] else "differ") + ("" if r["last"] else ", not the last") for r in runs)


def print_large_last(builds, runs, sides):
    print("| build | large last on | converged after | peak RSS a / b, MB | peak a + b, MB (together) "
          "| RSS at the restarts a / b, MB | CPU a / b, s | same current value and history |")
    print("|---|---|---:|---:|---:|---:|---:|---|")
    for label, _ in builds:
        for side in sides:
            got = runs[(label, LARGE_LAST, side)]
            print(f"| {label} | {side} | {converged_text(got, got[0]['total'], '{:.1f} s')} "
                  f"| {median(got, 'peak_a'):,.0f} / {median(got, 'peak_b'):,.0f} "
                  f"| {median(got, 'peak_sum'):,.0f} ({median(got, 'peak_both'):,.0f}) "
                  f"| {median(got, 'rss_start_a'):,.0f} / {median(got, 'rss_start_b'):,.0f} "
                  f"| {median(got, 'cpu_a'):.1f} / {median(got, 'cpu_b'):.1f} | {agreed_text(got)} |")


def build_list(args):
    named = []
    for given in args.build:
        label, sep, lib = given.partition("=")
        if not sep or not label or not lib:
            raise SystemExit(f"--build takes NAME=DIR, not {given!r}")
        named.append((label, lib))
    after = args.after or (None if named else "python")
    builds = ([("after", after)] if after else []) + ([("before", args.before)] if args.before else []) + named
    labels = [label for label, _ in builds]
    if len(set(labels)) != len(labels):
        raise SystemExit(f"two builds share a name: {labels}")
    return builds


async def main(args):
    builds = build_list(args)
    if args.shapes is None:
        args.shapes = [LARGE_LAST] if args.large_last else list(SHAPES)
    elif args.large_last and LARGE_LAST not in args.shapes:
        args.shapes.append(LARGE_LAST)
    args.large_last = args.large_last or list(SIDES)
    shapes = [s for s in args.shapes if s != LARGE_LAST]
    runs = {}
    if shapes:
        print(f"two nodes on a disk, each wrote N apart; sizes {args.sizes}; limit {args.limit:.0f} s; "
              f"load {os.getloadavg()[0]:.1f}", flush=True)
    if LARGE_LAST in args.shapes:
        print(f"two nodes on a disk, each wrote one key apart: {args.small} small versions and two of "
              f"{args.mid_mb:g} MB, then one of {args.last_mb:g} MB on {' / '.join(args.large_last)}; "
              f"limit {args.limit:.0f} s; load {os.getloadavg()[0]:.1f}", flush=True)
    for r in range(args.rounds):
        # The builds' order turns each round: new, old, then old, new.
        order = builds if r % 2 == 0 else builds[::-1]
        for n in args.sizes if shapes else []:
            for label, lib in order:
                for shape in shapes:
                    run = await scenario(lib, shape, n, args.limit)
                    print(f"  {label} N={n:,} {shape}: {run} (load {os.getloadavg()[0]:.1f})", flush=True)
                    runs.setdefault((label, n, shape), []).append(run)
        if LARGE_LAST in args.shapes:
            for label, lib in order:
                for side in args.large_last:
                    run = await large_last_scenario(lib, side, args)
                    print(f"  {label} {LARGE_LAST} on {side}: {run} (load {os.getloadavg()[0]:.1f})", flush=True)
                    runs.setdefault((label, LARGE_LAST, side), []).append(run)
    if shapes:
        print("| build | each side, written apart | converged after | one key / distinct | peak RSS a / b, MB "
              "| RSS at a's restart a / b, MB | CPU a / b, s |")
        print("|---|---|---:|---:|---:|---:|---:|")
    for label, _ in builds:
        for n in args.sizes if shapes else []:
            for shape in shapes:
                got = runs[(label, n, shape)]
                ratio = ""
                if shape == "one key" and (label, n, "distinct keys") in runs:
                    times = [r["reached"] for r in got + runs[(label, n, "distinct keys")]]
                    if all(t is not None for t in times):
                        ratio = f"{median(got, 'reached') / median(runs[(label, n, 'distinct keys')], 'reached'):.1f}x"
                print(f"| {label} | {n:,} {'versions of one key' if shape == 'one key' else 'distinct keys'} "
                      f"| {converged_text(got, 2 * n)} | {ratio} "
                      f"| {median(got, 'peak_a'):,.0f} / {median(got, 'peak_b'):,.0f} "
                      f"| {median(got, 'rss_start_a'):,.0f} / {median(got, 'rss_start_b'):,.0f} "
                      f"| {median(got, 'cpu_a'):.0f} / {median(got, 'cpu_b'):.0f} |")
    if LARGE_LAST in args.shapes:
        print_large_last(builds, runs, args.large_last)
    print(f"(load after: {os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--after", help="directory holding the measured build's vessik/ (python/ unless --build is given)")
    parser.add_argument("--before", help="directory holding the reference build's vessik/ (e.g. /work/main/python)")
    parser.add_argument("--build", action="append", default=[], metavar="NAME=DIR",
                        help="another build to interleave, named NAME in the table (repeatable)")
    parser.add_argument("--sizes", type=int, nargs="+", default=[100_000, 200_000])
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--shapes", nargs="+", choices=SHAPES + (LARGE_LAST,),
                        help=f"default: {', '.join(SHAPES)}; {LARGE_LAST} alone when --large-last is given")
    parser.add_argument("--large-last", nargs="+", choices=SIDES,
                        help="the node that writes the large last version, each given in turn (default: a b)")
    parser.add_argument("--small", type=int, default=300, help="small versions each node writes, large last")
    parser.add_argument("--mid-mb", type=float, default=3.0, help="size of each node's two large versions")
    parser.add_argument("--last-mb", type=float, default=15.5, help="size of the large last version")
    parser.add_argument("--limit", type=float, default=900.0)
    asyncio.run(main(parser.parse_args()))
