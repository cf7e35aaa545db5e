"""How soon a node stopped while it takes a large version lets go of its directory: the seconds its
`stop()` takes, then how long after its node and database are dropped the directory opens again,
how many openings are refused meanwhile ("Database is already running (lock file exists)"), and
what the reopened directory holds of the large value. Each build's module is given as a directory
holding `vessik/`; every measurement runs in a process of its own, so that one build's lingering
threads never touch another's run.

The shape built in each run (nodes in one Python process, `ClusterNode.start_with_db`, each with a
directory of its own under one temporary directory on this disk and a port taken free on
127.0.0.1):

- "one copy": a starts; b starts joining a; once each lists the other as a peer, b is stopped and
  dropped (node and database, `del` and `gc.collect()`), and its directory is opened and dropped
  again to see it released (the "idle reopen" figures: a stop with nothing being taken). a then
  writes one key whose value is a JSON string of --mb MB ("x" repeated) while b is down. b is
  started again on its directory and port without a join address: it finds a from its peer file,
  and that first contact starts anti-entropy both ways, which brings b the version a holds alone.
- "3 copies": as "one copy", with a third node c that joined a too and holds the value (it takes
  a's write as a peer) before b starts again; b, restarted knowing a and c from its peer file,
  meets both at once, so that copies of the same version arrive from a's pass, c's pass and b's
  own passes to each.

--after-restart seconds (1 s) after b's `start_with_db` returned, `await b_node.stop()` (timed);
then b's node and database are dropped and the directory is opened with
`Database.create_with_path` every 50 ms until it opens or --deadline seconds (120 s) pass (the
seconds from the drop to the opening include the successful opening's own, its replay of the log,
also shown apart). The
reopened database's value for the key is "whole" (equal to what a wrote), "none" (KeyNotFoundError)
or "other" (anything else, a fault). The process's open descriptors are counted just before b's
restart and after the reopened database is dropped, with the other nodes still running both times.
A run that does not finish within --run-limit seconds is killed and reported as hung.

Printed: one line per run, then a table per build and shape (medians of the rounds, with min-max of
drop-to-open), and the load average at the start and the end. The builds' order turns each round.

    python3 bench/python/bench_cluster_stop_while_taking.py --build before=/work/base/python \\
        --build after=/work/main/python [--rounds 2] [--shapes "one copy" "3 copies"] [--mb 15.5]
"""
import argparse
import asyncio
import gc
import json
import logging
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from build_runs import build_list, until

SHAPES = ("one copy", "3 copies")
MB = 2**20
RETRY = 0.05
HELD = "Database is already running (lock file exists)"
NS, KEY = "ns", "big"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def open_fds():
    return len(os.listdir("/proc/self/fd"))


class Warnings(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.lines = []

    def emit(self, record):
        self.lines.append(f"{record.name}: {record.getMessage()[:200]}")



async def open_when_released(vessik, path, begin, deadline):
    """Opens `path` as soon as no database holds it, counting from `begin`: (database or None, refusals,
    seconds, seconds the successful opening itself took, other errors, longest refused attempt)."""
    refusals, others, longest = 0, [], 0.0
    while True:
        attempt = time.monotonic()
        try:
            db = await vessik.Database.create_with_path(str(path))
            now = time.monotonic()
            return db, refusals, now - begin, now - attempt, others, longest
        except vessik.StorageError as e:
            longest = max(longest, time.monotonic() - attempt)
            if HELD in str(e):
                refusals += 1
            else:
                others.append(str(e)[:200])
        if time.monotonic() - begin > deadline:
            return None, refusals, None, None, others, longest
        await asyncio.sleep(RETRY)


async def start(vessik, path, port, join=None):
    config = vessik.ClusterConfig(bind_addr=f"127.0.0.1:{port}", join_addr=join)
    return await vessik.ClusterNode.start_with_db(str(path), config)


async def holds(vessik, db, value):
    try:
        got = await db.get(NS, KEY)
    except vessik.KeyNotFoundError:
        return "none"
    if got == value:
        return "whole"
    return f"other ({type(got).__name__}, {len(got) if isinstance(got, str) else '-'})"


async def child(args):
    """One run, in this process: prints its result as one JSON line."""
    import vessik

    warnings = Warnings()
    logging.getLogger("vessik").addHandler(warnings)
    root = Path(args.child_root)
    value = "x" * int(args.mb * MB)
    three = args.child == "3 copies"
    names = ("a", "b", "c") if three else ("a", "b")
    ports = {name: free_port() for name in names}
    run = {"load": os.getloadavg()[0], "fds_start": open_fds()}

    nodes = {"a": await start(vessik, root / "a", ports["a"])}
    a_addr = nodes["a"][0].bind_addr()
    for name in names[1:]:
        nodes[name] = await start(vessik, root / name, ports[name], join=a_addr)

    async def all_known():
        return all(len(node.peers()) == len(names) - 1 for node, _ in nodes.values())
    await until(all_known, 60, "the nodes never learned of each other")
    ids = {name: node.node_id() for name, (node, _) in nodes.items()}

    b_node, b_db = nodes.pop("b")
    await b_node.stop()
    dropped = time.monotonic()
    del b_node, b_db
    gc.collect()
    db, refusals, seconds, _, _, _ = await open_when_released(vessik, root / "b", dropped, args.deadline)
    run["idle_refusals"], run["idle_open_s"] = refusals, seconds
    if db is None:
        raise RuntimeError("b's directory was never released after an idle stop")
    del db
    gc.collect()
    known = (root / "b" / "peer_addrs").read_text()
    missing = [name for name in names if name != "b" and ids[name] not in known]
    if missing:
        raise RuntimeError(f"b's peer file does not name {missing}")

    await nodes["a"][1].put(NS, KEY, value)
    if three:
        c_db = nodes["c"][1]

        async def c_holds():
            return await holds(vessik, c_db, value) == "whole"
        await until(c_holds, 120, "c never held the value")
        del c_db

    run["fds_before"] = open_fds()
    b_node, b_db = await start(vessik, root / "b", ports["b"])  # no join address: its peer file names them
    await asyncio.sleep(args.after_restart)  # the moment of the stop is the shape, not a wait for anything
    run["held_at_stop"] = await holds(vessik, b_db, value)
    begin = time.monotonic()
    await b_node.stop()
    dropped = time.monotonic()
    run["stop_s"] = dropped - begin
    del b_node, b_db
    gc.collect()
    (db, run["refusals"], run["open_s"], run["opening_s"], run["other_errors"],
     run["longest_refusal_s"]) = await open_when_released(vessik, root / "b", dropped, args.deadline)
    run["holds"] = "not reopened" if db is None else await holds(vessik, db, value)
    del db
    gc.collect()
    run["fds_after"] = open_fds()
    run["warnings"] = len(warnings.lines)
    run["first_warnings"] = list(dict.fromkeys(warnings.lines))[:4]
    print(json.dumps(run), flush=True)
    for node, _ in nodes.values():
        await node.stop()


def measure(label, lib, shape, args):
    """Runs one measurement in a process of its own with the build in `lib`."""
    root = tempfile.mkdtemp(prefix="bench_stop_while_taking_", dir=os.environ.get("BENCH_DIR"))
    env = dict(os.environ, PYTHONPATH=str(Path(lib).resolve()))
    command = [sys.executable, str(Path(__file__).resolve()), "--child", shape, "--child-root", root,
               "--mb", str(args.mb), "--after-restart", str(args.after_restart), "--deadline", str(args.deadline)]
    load = os.getloadavg()[0]
    begin = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=args.run_limit)
        ended = f"exit {proc.returncode}"
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        ended = f"killed after {args.run_limit:.0f} s"
    finally:
        shutil.rmtree(root, ignore_errors=True)
    lines = [line for line in out.splitlines() if line.startswith("{")]
    run = json.loads(lines[-1]) if lines else {"failed": err.strip().splitlines()[-3:] or ended}
    run.setdefault("load", load)
    run["ended"] = ended
    run["wall_s"] = time.monotonic() - begin
    return run


def seconds_text(values, deadline):
    done = [v for v in values if v is not None]
    if not done:
        return f"not within {deadline:.0f} s"
    text = f"{statistics.median(done):.2f} ({min(done):.2f}-{max(done):.2f})"
    if len(done) < len(values):
        text += f"; {len(values) - len(done)} not within {deadline:.0f} s"
    return text


def opening_text(runs):
    done = [r["opening_s"] for r in runs if r["opening_s"] is not None]
    return f"{statistics.median(done):.2f}" if done else "-"


def tally(values):
    return ", ".join(f"{v} {values.count(v)}" for v in dict.fromkeys(values))


def print_table(builds, shapes, runs, deadline):
    print("| build | shape | stop took, s | refusals | drop-to-open, s: median (min-max) "
          "| of which the successful opening, s | b at the stop held | b after reopening holds | fds before / after | load at the runs |")
    print("|---|---|---:|---:|---:|---:|---|---|---:|---|")
    for label, _ in builds:
        for shape in shapes:
            got = runs[(label, shape)]
            ok = [r for r in got if "failed" not in r]
            failed = len(got) - len(ok)
            loads = ", ".join(f"{r['load']:.1f}" for r in got)
            if not ok:
                print(f"| {label} | {shape} | failed ({failed}) | | | | | | | {loads} |")
                continue
            note = f" ({failed} failed)" if failed else ""
            print(f"| {label} | {shape}{note} | {statistics.median(r['stop_s'] for r in ok):.2f} "
                  f"| {statistics.median(r['refusals'] for r in ok):.0f} "
                  f"| {seconds_text([r['open_s'] for r in ok], deadline)} "
                  f"| {opening_text(ok)} "
                  f"| {tally([r['held_at_stop'] for r in ok])} | {tally([r['holds'] for r in ok])} "
                  f"| {statistics.median(r['fds_before'] for r in ok):.0f} / "
                  f"{statistics.median(r['fds_after'] for r in ok):.0f} | {loads} |")


def main(args):
    builds = build_list(args.build)
    load = os.getloadavg()
    print(f"b stopped {args.after_restart:g} s after its restart while it takes a {args.mb:g} MB value; "
          f"reopening tried every {RETRY * 1000:.0f} ms for {args.deadline:.0f} s; load at the start "
          f"{load[0]:.2f} {load[1]:.2f} {load[2]:.2f} (1, 5, 15 min)", flush=True)
    runs = {}
    for r in range(args.rounds):
        # The builds' order turns each round: first, second, then second, first.
        for label, lib in builds if r % 2 == 0 else builds[::-1]:
            for shape in args.shapes:
                run = measure(label, lib, shape, args)
                print(f"  {label} {shape}: {json.dumps(run)}", flush=True)
                runs.setdefault((label, shape), []).append(run)
    print_table(builds, args.shapes, runs, args.deadline)
    load = os.getloadavg()
    print(f"load at the end: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} (1, 5, 15 min)")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", action="append", default=[], metavar="NAME=DIR",
                        help="a build to measure, its directory holding vessik/ (repeatable)")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--shapes", nargs="+", choices=SHAPES, default=list(SHAPES))
    parser.add_argument("--mb", type=float, default=15.5, help="size of the value's JSON string, MiB")
    parser.add_argument("--after-restart", type=float, default=1.0, help="seconds from b's restart to its stop")
    parser.add_argument("--deadline", type=float, default=120.0, help="seconds reopening b's directory is tried")
    parser.add_argument("--run-limit", type=float, default=300.0, help="seconds before a run is killed as hung")
    parser.add_argument("--child", choices=SHAPES, help=argparse.SUPPRESS)
    parser.add_argument("--child-root", help=argparse.SUPPRESS)
    parsed = parser.parse_args()
    if parsed.child:
        asyncio.run(child(parsed))
    else:
        main(parsed)
