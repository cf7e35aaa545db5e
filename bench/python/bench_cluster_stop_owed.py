"""A writer stopped while a peer is owed writes: what `stop()` returns, how long it takes, and how
many of the writes the peer holds once it has returned. Node processes on 127.0.0.1, each with a
directory of its own on this disk (`ClusterNode.start_with_db`; the driver of
tests/python/cluster_procs.py with a node program of this file's own, which sets the writer's queue
bound and hands back what `stop()` returned). Each build's module is given as a directory holding
`vessik/`; every measurement runs in a process of its own.

The shape of each run: a starts with a queue bound of --max-queued writes per peer (0: the build's
default, 100,000 writes or 64 MiB; a build whose `ClusterConfig` takes no `max_queued_writes` runs
with its default, said in the table); b joins a. Once each lists the other, b's process is stopped
(SIGSTOP), so that it takes nothing, and a makes --puts puts, one after the other, of distinct keys:
small values, or with --mb a JSON string of that many MiB each. The first writes fill a's queue for
b, the rest are owed to b. b is resumed (SIGCONT) and at once `await a_node.stop()` runs in a's
process, timed there.

Reported per build: what `stop()` returned (a build whose `stop()` returns nothing shows None), the
count of its WARNING "Stopped with N writes not delivered to peers", the seconds the stop took, and
how many of the --puts keys b holds with their value: read once right after the stop returned (no
wait of any kind before that read), and again --later seconds after. Also: the writes queued when
a fell behind (from its WARNING "Peer ID is N writes ... behind"), and the seconds b was stopped.
Printed: one line per run, a table of medians (min-max) and per-round ratios of the stop's seconds
against the first build, and the load average at the start and the end. The builds' order turns
each round.

    python3 bench/python/bench_cluster_stop_owed.py --build before=/work/base/python \\
        --build after=/work/main/python [--rounds 3] [--puts 40] [--max-queued 5]
    python3 bench/python/bench_cluster_stop_owed.py --build ... --mb 1 --puts 72 --max-queued 0

With --colon-id, a's log holds a version no node takes before a starts: key "zz" under the write id
"ns:zz", as a log holds one where an earlier build took it from a peer (planted as a put's line
given that id and its checksum again). b refuses it at every pass; the table's "refusal WARNINGs"
counts a's "Peer ID refuses writes from this node" lines.
"""
import argparse
import asyncio
import json
import os
import re
import signal
import subprocess
import sys
import time
import zlib
from pathlib import Path

from build_runs import build_list, run_alone, spread, until, interleaved, load_text

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))
from cluster_procs import START_LIMIT, Node, NodeError  # noqa: E402

# The node program: the commands of cluster_procs' (one JSON line each way), a few of them.
NODE_PROGRAM = r"""
import asyncio, json, logging, re, sys, time
import vessik

WARNINGS = []

class KeepWarnings(logging.Handler):
    def emit(self, record):
        WARNINGS.append(record.getMessage())

def value(i, mb):
    # A value of its own per key: one already stored would skip its value file.
    return {"i": i, "pad": "x" * 32} if mb == 0 else f"{i}-" + "x" * int(mb * 2**20)

async def run(db, node, cmd):
    op = cmd["op"]
    if op == "put_values":
        begin = time.monotonic()
        for i in range(cmd["n"]):
            await db.put("ns", f"k{i}", value(i, cmd["mb"]))
        return time.monotonic() - begin
    if op == "held":
        held = 0
        for i in range(cmd["n"]):
            try:
                held += await db.get("ns", f"k{i}") == value(i, cmd["mb"])
            except vessik.KeyNotFoundError:
                pass
        return held
    if op == "peers":
        return node.peers()
    if op == "warnings":
        return list(WARNINGS)
    if op == "stop":
        begin = time.monotonic()
        returned = await node.stop()
        return {"returned": returned if returned is None or isinstance(returned, int) else repr(returned),
                "seconds": time.monotonic() - begin}
    raise ValueError("unknown op " + op)

async def main(path, port, join, max_queued):
    logging.getLogger("vessik").addHandler(KeepWarnings(logging.WARNING))
    bound = "default"
    try:
        config = (vessik.ClusterConfig("127.0.0.1:" + port, join or None, max_queued_writes=max_queued)
                  if max_queued else vessik.ClusterConfig("127.0.0.1:" + port, join or None))
        bound = str(max_queued) if max_queued else bound
    except TypeError:
        config = vessik.ClusterConfig("127.0.0.1:" + port, join or None)
        bound = "default (no max_queued_writes)"
    node, db = await vessik.ClusterNode.start_with_db(path, config)
    out = sys.stdout
    out.write(json.dumps({"ready": True, "node_id": node.node_id(), "addr": node.bind_addr(), "bound": bound}) + "\n")
    out.flush()
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    tasks = set()

    async def answer(cmd):
        try:
            reply = {"id": cmd["id"], "ok": True, "result": await run(db, node, cmd)}
        except Exception as e:
            reply = {"id": cmd["id"], "ok": False, "error": type(e).__name__ + ": " + str(e)}
        out.write(json.dumps(reply) + "\n")
        out.flush()

    while True:
        line = await reader.readline()
        if not line:
            return
        task = asyncio.create_task(answer(json.loads(line)))
        tasks.add(task)
        task.add_done_callback(tasks.discard)

asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])))
"""

# Writes key "zz" in a database of its own at the path, then exits (which closes it).
PLANT = r"""
import asyncio, sys, vessik
async def main(path):
    db = await vessik.Database.create_with_path(path)
    await db.put("ns", "zz", "old")
asyncio.run(main(sys.argv[1]))
"""


def plant_colon_version(path):
    """The database at `path` holds key "zz" under the write id "ns:zz": its put's log line, given
    that id (after `seq`, where a writer puts it) and the checksum of the whole entry again."""
    subprocess.run([sys.executable, "-c", PLANT, str(path)], check=True, env=dict(os.environ))
    wal = sorted((Path(path) / "wal").glob("*.wal"))[-1]
    lines = wal.read_bytes().splitlines()
    entry = json.loads(lines[-1])
    assert entry["key"] == "zz", entry
    del entry["checksum"]
    entry["write_id"] = "ns:zz"
    summed = dict(entry, prev_hash=entry.get("prev_hash"), value=entry.get("value"))
    canonical = json.dumps(summed, sort_keys=True, separators=(",", ":")).encode()
    entry["checksum"] = f"crc32:{zlib.crc32(canonical):08x}"
    lines[-1] = json.dumps(entry, separators=(",", ":")).encode()
    wal.write_bytes(b"\n".join(lines) + b"\n")


UNDELIVERED = re.compile(r"Stopped with (\d+) writes? not delivered to peers")
BEHIND = re.compile(r"Peer \S+ is (\d+) writes \((\d+) bytes\) behind")


class OwedNode(Node):
    """A node of cluster_procs' driver running this file's program, with a queue bound of its own."""

    max_queued = 0
    bound = None

    async def _spawn(self, join):
        self.proc = await asyncio.create_subprocess_exec(
            sys.executable, "-c", NODE_PROGRAM, self.path, str(self.port), join or "", str(self.max_queued),
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, env=dict(os.environ))
        line = await asyncio.wait_for(self.proc.stdout.readline(), START_LIMIT)
        if not line:
            await self.proc.wait()
            raise NodeError(f"node at {self.path} did not start (exit {self.proc.returncode})")
        ready = json.loads(line)
        self.node_id, self.bound = ready["node_id"], ready["bound"]
        self._reader = asyncio.create_task(self._read_answers(self.proc))

    @classmethod
    async def begin(cls, path, max_queued=0, join=None):
        node = cls(path)
        node.max_queued = max_queued
        await node._spawn(join)
        return node



async def child(args):
    """One run, in this process: prints its result as one JSON line."""
    root = Path(args.child_root)
    run = {"load": os.getloadavg()[0]}
    if args.colon_id:
        plant_colon_version(root / "a")
    a = await OwedNode.begin(root / "a", args.max_queued)
    b = None
    try:
        b = await OwedNode.begin(root / "b", join=a.addr)
        run["bound"] = a.bound

        async def known():
            return all([len(await n.call("peers")) == 1 for n in (a, b)])
        await until(known, 60, "a and b never learned of each other")

        b.proc.send_signal(signal.SIGSTOP)
        stopped = time.monotonic()
        try:
            run["puts_s"] = await a.call("put_values", n=args.puts, mb=args.mb, deadline=args.run_limit)
        finally:
            b.proc.send_signal(signal.SIGCONT)
        run["b_stopped_s"] = time.monotonic() - stopped
        stop = await a.call("stop", deadline=args.run_limit)  # at once: b has just been resumed
        run["returned"], run["stop_s"] = stop["returned"], stop["seconds"]
        run["held_now"] = await b.call("held", n=args.puts, mb=args.mb, deadline=args.run_limit)
        await asyncio.sleep(args.later)
        run["held_later"] = await b.call("held", n=args.puts, mb=args.mb, deadline=args.run_limit)

        warnings = await a.call("warnings")
        undelivered = [int(m.group(1)) for w in warnings if (m := UNDELIVERED.search(w))]
        run["warned_undelivered"] = undelivered[-1] if undelivered else 0
        behind = [int(m.group(1)) for w in warnings if (m := BEHIND.search(w))]
        run["queued_when_behind"] = behind[0] if behind else None
        run["refusal_warnings"] = sum("refuses writes from this node" in w for w in warnings)
        run["other_warnings"] = [w[:160] for w in warnings if not UNDELIVERED.search(w) and not BEHIND.search(w)][:4]
        print(json.dumps(run), flush=True)
    finally:
        for node in (a, b):
            if node is not None:
                if node.proc.returncode is None:
                    node.proc.send_signal(signal.SIGCONT)
                await node.kill()


def measure(label, lib, args):
    """Runs one measurement in a process of its own with the build in `lib`."""
    child_args = ["--child", "--puts", str(args.puts), "--mb", str(args.mb), "--max-queued", str(args.max_queued),
                  "--later", str(args.later), "--run-limit", str(args.run_limit)] + (["--colon-id"] if args.colon_id else [])
    return run_alone(__file__, lib, child_args, args.run_limit + 60, "bench_stop_owed_")


def tally(values):
    return ", ".join(f"{v} x{values.count(v)}" for v in dict.fromkeys(values))


def print_table(builds, runs, args):
    first = builds[0][0]
    print(f"| build | queue bound | stop returned | WARNING undelivered | stop took, s: median (min-max) "
          f"| stop vs {first}, per round | b holds right after the stop (of {args.puts}) "
          f"| b holds {args.later:g} s later | queued when behind | b stopped, s | refusal WARNINGs "
          f"| load at the runs |")
    print("|---|---|---|---|---:|---|---|---|---|---:|---|---|")
    for label, _ in builds:
        got = runs[label]
        ok = [r for r in got if r and "failed" not in r]
        loads = ", ".join(f"{r['load']:.1f}" for r in got)
        if not ok:
            print(f"| {label} | failed ({len(got)}) | | | | | | | | | | {loads} |")
            continue
        ratios = []
        for mine, theirs in zip(got, runs[first]):
            if mine and theirs and "failed" not in mine and "failed" not in theirs and theirs["stop_s"] > 0:
                ratios.append(f"{mine['stop_s'] / theirs['stop_s']:.2f}")
            else:
                ratios.append("-")
        note = f" ({len(got) - len(ok)} failed)" if len(ok) < len(got) else ""
        print(f"| {label}{note} | {tally([r['bound'] for r in ok])} | {tally([r['returned'] for r in ok])} "
              f"| {tally([r['warned_undelivered'] for r in ok])} | {spread([r['stop_s'] for r in ok])} "
              f"| {', '.join(ratios)} | {tally([r['held_now'] for r in ok])} | {tally([r['held_later'] for r in ok])} "
              f"| {tally([r['queued_when_behind'] for r in ok])} | {spread([r['b_stopped_s'] for r in ok])} "
              f"| {tally([r.get('refusal_warnings') for r in ok])} | {loads} |")


def main(args):
    builds = build_list(args.build)
    values = "small values" if args.mb == 0 else f"values of {args.mb:g} MiB"
    print(f"a makes {args.puts} puts ({values}) while b is stopped, queue bound "
          f"{args.max_queued or 'default'}; b resumed, a stopped at once; load at the start {load_text()}", flush=True)
    runs = interleaved(builds, args.rounds, lambda label, lib: measure(label, lib, args))
    print_table(builds, runs, args)
    print(f"load at the end: {load_text()}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", action="append", default=[], metavar="NAME=DIR",
                        help="a build to measure, its directory holding vessik/ (repeatable)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--puts", type=int, default=40, help="puts a makes while b is stopped")
    parser.add_argument("--mb", type=float, default=0, help="each value a JSON string of this many MiB (0: small)")
    parser.add_argument("--max-queued", type=int, default=5, help="a's queue bound, writes per peer (0: default)")
    parser.add_argument("--later", type=float, default=5.0, help="seconds after the stop of b's second read")
    parser.add_argument("--run-limit", type=float, default=120.0, help="seconds for each step of a run")
    parser.add_argument("--colon-id", action="store_true", help="a's log holds key zz under the write id ns:zz")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--child-root", help=argparse.SUPPRESS)
    parsed = parser.parse_args()
    if parsed.child:
        asyncio.run(child(parsed))
    else:
        main(parsed)
