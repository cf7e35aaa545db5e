"""Cluster nodes in processes of their own, for tests and benchmarks: each node is a Python process
with its own directory and a port held for it on 127.0.0.1 (reserved_port), so that no other node
takes the port while it is down. The driver sends the node commands as
JSON lines on its standard input and reads the answers from its standard output; a node can be
killed (SIGKILL), stopped and restarted on the same directory and port.

    node = await Node.start(tmp_path / "a")
    other = await Node.start(tmp_path / "b", join=node.addr)
    await node.put("k", 1)
    await other.wait_for("k", 1)
    await other.kill()
    await other.restart()          # same directory and port, no join unless given

Every wait has a deadline; nothing listens anywhere but 127.0.0.1 unless a node is given a `host`
(its own address, e.g. in a network namespace of its own) and a `prefix` (the command that runs the
node program there, e.g. ["ip", "netns", "exec", NAME]); standard input and output still carry the
commands, so the driver needs no route to the node.
"""
import asyncio
import itertools
import json
import logging
import os
import signal
import socket
import sys
import weakref

START_LIMIT = 30.0
CALL_LIMIT = 60.0

# The node program. Commands: {"id": n, "op": ..., args}; answers: {"id": n, "ok": bool,
# "result"|"error": ...}. Commands run concurrently, each as a task of its own.
NODE_PROGRAM = r"""
import asyncio, json, logging, re, sys, time
import vessik

ACKED = []
LOGS = []

class KeepLogs(logging.Handler):
    # Every record of the vessik loggers at or above the node's capture level: [level, logger, text].
    def emit(self, record):
        LOGS.append([record.levelname, record.name, record.getMessage()])

class AckLog(logging.Handler):
    # "Received ACK from <peer> for <write id>": the writes a peer acknowledged to this node.
    PATTERN = re.compile(r"^Received ACK from (\S+) for (\S+)$")
    def emit(self, record):
        m = self.PATTERN.match(record.getMessage())
        if m:
            ACKED.append([m.group(1), m.group(2), record.created])

async def value_or_missing(db, ns, key):
    try:
        return {"found": True, "value": await db.get(ns, key)}
    except vessik.KeyNotFoundError:
        return {"found": False}

async def run(db, node, cmd):
    op = cmd["op"]
    ns = cmd.get("ns", "ns")
    if op == "put":
        await db.put(ns, cmd["key"], cmd["value"])
        return None
    if op == "delete":
        await db.delete(ns, cmd["key"])
        return None
    if op == "get":
        return await value_or_missing(db, ns, cmd["key"])
    if op == "history":
        return [{"value": h["value"], "version_id": h["version_id"]} for h in await db.history(ns, cmd["key"])]
    if op == "timed_history":
        return [{"value": h["value"], "version_id": h["version_id"], "timestamp": h["timestamp"]}
                for h in await db.history(ns, cmd["key"])]
    if op == "values_at":
        # get_at at each time: [found, value] each
        found = []
        for at in cmd["times"]:
            try:
                found.append([True, await db.get_at(ns, cmd["key"], at)])
            except vessik.KeyNotFoundError:
                found.append([False, None])
        return found
    if op == "keys":
        return await db.list_keys(ns)
    if op == "stats":
        return await db.stats()
    if op == "put_many":
        # items written by `writers` concurrent tasks; returns the seconds it took.
        items = cmd["items"]
        queue = iter(items)
        async def writer():
            for key, value in queue:
                await db.put(ns, key, value)
        start = time.perf_counter()
        await asyncio.gather(*(writer() for _ in range(cmd.get("writers", 1))))
        return time.perf_counter() - start
    if op == "put_batch":
        # one batch of the database: many keys at the cost of a few puts
        return await db.put_batch_in_ns(ns, [(key, value) for key, value in cmd["items"]])
    if op == "wait":
        # until every (key, value) is current, or the deadline: the keys still missing.
        deadline = time.monotonic() + cmd.get("limit", 20.0)
        missing = [list(kv) for kv in cmd["expect"]]
        while True:  # checked at least once, also with a limit of 0
            left = []
            for key, value in missing:
                got = await value_or_missing(db, ns, key)
                if not (got["found"] and got["value"] == value):
                    left.append([key, value])
            missing = left
            if not missing or time.monotonic() >= deadline:
                return missing
            await asyncio.sleep(0.01)
    if op == "peers":
        return node.peers()
    if op == "acked":
        return list(ACKED)
    if op == "logs":
        return list(LOGS)
    if op == "stop":
        await node.stop()
        return None
    raise ValueError("unknown op " + op)

async def main(path, port, join, trace_acks, log_level, host):
    if trace_acks:
        logger = logging.getLogger("vessik.cluster")
        logger.setLevel(5)
        logger.addHandler(AckLog())
    root = logging.getLogger("vessik")
    root.setLevel(log_level)
    root.addHandler(KeepLogs(log_level))
    config = vessik.ClusterConfig(host + ":" + port, join or None)
    node, db = await vessik.ClusterNode.start_with_db(path, config)
    out = sys.stdout
    out.write(json.dumps({"ready": True, "node_id": node.node_id(), "addr": node.bind_addr()}) + "\n")
    out.flush()
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 30)  # a command may carry many items
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    tasks = set()

    async def answer(cmd):
        try:
            reply = {"id": cmd["id"], "ok": True, "result": await run(db, node, cmd)}
        except Exception as e:  # the driver decides what an error means
            reply = {"id": cmd["id"], "ok": False, "error": type(e).__name__ + ": " + str(e)}
        out.write(json.dumps(reply) + "\n")
        out.flush()

    while True:
        line = await reader.readline()
        if not line:
            return  # the driver is gone
        task = asyncio.create_task(answer(json.loads(line)))
        tasks.add(task)
        task.add_done_callback(tasks.discard)

asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1", int(sys.argv[5]),
                 sys.argv[6] if len(sys.argv) > 6 else "127.0.0.1"))
"""


def rss_mb(pid):
    """The resident memory of a process, in MB."""
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def cpu_seconds(pid):
    """The CPU seconds, user and system, a process has used."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def held_port(host="0.0.0.0"):
    """A socket holding a port where nothing answers, for peers that are not there: bound (on every
    IPv4 address unless `host` is given), never listening and without address reuse, so that no other
    socket on the machine listens on the port while it is open; a connection to it on a loopback
    address (127/8) is refused at once. The caller closes it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((host, 0))
    return s


def reserved_port():
    """A socket holding a port for a node this driver starts there and may start there again: bound
    on every IPv4 address with address reuse and never listening, so that the node (whose listener
    reuses addresses) binds the port beside it, while no socket that asks for any free port, and no
    connection, is given it: a node killed or stopped there leaves the port to no one else. The
    caller closes it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 0))
    return s


def free_port():
    """A port that nothing on 127.0.0.1 listens on at the moment of the call."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class NodeError(Exception):
    pass


class Node:
    """One node process. `addr` is "HOST:PORT" (HOST 127.0.0.1 unless given); `node_id` is the short id
    the node's directory keeps across restarts (a copy of the directory gets another). The node keeps
    the records of its vessik loggers at `log_level` and above (`logs`). `prefix` is put before the
    node's command line (the port is then chosen on this side, which a fresh namespace has free too).
    Unless a port is given, the node's port is held for it (reserved_port) while this object lives or
    until it restarts on another port."""

    def __init__(self, path, port=None, trace_acks=False, log_level=logging.WARNING, host=None, prefix=()):
        self.path = str(path)
        self._held = None
        if not port:
            self._held = reserved_port()
            weakref.finalize(self, self._held.close)
            port = self._held.getsockname()[1]
        self.port = port
        self.host = host
        self.addr = f"{host or '127.0.0.1'}:{self.port}"
        self.prefix = list(prefix)
        self.trace_acks = trace_acks
        self.log_level = log_level
        self.node_id = None
        self.proc = None
        self._ids = itertools.count()
        self._waiting = {}
        self._reader = None

    @classmethod
    async def start(cls, path, join=None, port=None, trace_acks=False, log_level=logging.WARNING, host=None,
                    prefix=()):
        node = cls(path, port, trace_acks, log_level, host, prefix)
        await node._spawn(join)
        return node

    async def _spawn(self, join):
        self.proc = await asyncio.create_subprocess_exec(
            *self.prefix, sys.executable, "-c", NODE_PROGRAM, self.path, str(self.port), join or "",
            "1" if self.trace_acks else "0", str(self.log_level), *([self.host] if self.host else []),
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, env=dict(os.environ), limit=1 << 30)
        line = await asyncio.wait_for(self.proc.stdout.readline(), START_LIMIT)
        if not line:
            await self.proc.wait()
            raise NodeError(f"node at {self.path} did not start (exit {self.proc.returncode})")
        ready = json.loads(line)
        self.node_id = ready["node_id"]
        assert ready["addr"] == self.addr, ready
        self._reader = asyncio.create_task(self._read_answers(self.proc))

    async def _read_answers(self, proc):
        while True:
            line = await proc.stdout.readline()
            if not line:
                break
            reply = json.loads(line)
            future = self._waiting.pop(reply["id"], None)
            if future and not future.done():
                future.set_result(reply)
        for future in self._waiting.values():
            if not future.done():
                future.set_exception(NodeError(f"node at {self.path} exited"))
        self._waiting.clear()

    async def call(self, op, deadline=CALL_LIMIT, **args):
        """Runs one command on the node; its result, or NodeError with the node's error text."""
        if self.proc is None or self.proc.returncode is not None:
            raise NodeError(f"node at {self.path} is not running")
        cmd_id = next(self._ids)
        future = asyncio.get_running_loop().create_future()
        self._waiting[cmd_id] = future
        self.proc.stdin.write((json.dumps({"id": cmd_id, "op": op, **args}) + "\n").encode())
        await self.proc.stdin.drain()
        reply = await asyncio.wait_for(future, deadline)
        if not reply["ok"]:
            raise NodeError(reply["error"])
        return reply["result"]

    async def put(self, key, value, ns="ns"):
        await self.call("put", key=key, value=value, ns=ns)

    async def delete(self, key, ns="ns"):
        await self.call("delete", key=key, ns=ns)

    async def get(self, key, ns="ns", default=None):
        got = await self.call("get", key=key, ns=ns)
        return got["value"] if got["found"] else default

    async def history(self, key, ns="ns"):
        return await self.call("history", key=key, ns=ns)

    async def put_many(self, items, writers=1, ns="ns"):
        """Seconds taken to put every (key, value) with `writers` concurrent writers."""
        return await self.call("put_many", items=[list(i) for i in items], writers=writers, ns=ns)

    async def put_batch(self, items, ns="ns"):
        """Every (key, value) in one batch of the database."""
        return await self.call("put_batch", items=[list(i) for i in items], ns=ns)

    async def wait_for_all(self, expect, ns="ns", limit=20.0):
        """Waits until every (key, value) of `expect` is current; the pairs still missing."""
        return await self.call("wait", deadline=limit + CALL_LIMIT, expect=[list(kv) for kv in expect], ns=ns,
                               limit=limit)

    async def wait_for(self, key, value, ns="ns", limit=20.0):
        missing = await self.wait_for_all([(key, value)], ns, limit)
        assert not missing, f"{self.addr}: {key} never became {value!r} (now {await self.get(key, ns)!r})"

    async def stats(self):
        """The database's counts: key_count, total_versions, namespace_count."""
        return await self.call("stats")

    async def peers(self):
        return await self.call("peers")

    async def acked(self):
        """(peer short id, write id) of every acknowledgement this node received."""
        return [(peer, write_id) for peer, write_id, _ in await self.call("acked")]

    async def acked_at(self):
        """(peer short id, write id, time.time() when the acknowledgement was logged)."""
        return [tuple(a) for a in await self.call("acked")]

    async def logs(self):
        """(level name, logger name, message) of every record kept since this process started."""
        return [tuple(r) for r in await self.call("logs")]

    async def kill(self):
        """SIGKILL: no chance to flush or release anything."""
        if self.proc and self.proc.returncode is None:
            self.proc.send_signal(signal.SIGKILL)
            await asyncio.wait_for(self.proc.wait(), START_LIMIT)
        await self._reap()

    async def close(self):
        """Ends the process by closing its input (the node program then returns)."""
        if self.proc and self.proc.returncode is None:
            self.proc.stdin.close()
            try:
                await asyncio.wait_for(self.proc.wait(), START_LIMIT)
            except asyncio.TimeoutError:
                self.proc.send_signal(signal.SIGKILL)
                await self.proc.wait()
        await self._reap()

    async def _reap(self):
        if self._reader:
            await asyncio.wait_for(self._reader, START_LIMIT)
            self._reader = None

    async def restart(self, join=None, port=None):
        """A new process on the same directory (after kill or close), on the same port unless given
        another."""
        await self.kill()
        if port is not None and port != self.port:
            if self._held:
                self._held.close()
                self._held = None
            self.port = port
            self.addr = f"{self.host or '127.0.0.1'}:{port}"
        await self._spawn(join)


class Cluster:
    """`n` nodes, the first a seed the others join; closes (kills) them all on exit."""

    def __init__(self, root, n, trace_acks=False):
        self.root = root
        self.n = n
        self.trace_acks = trace_acks
        self.nodes = []

    async def __aenter__(self):
        seed = await Node.start(os.path.join(str(self.root), "n0"), trace_acks=self.trace_acks)
        self.nodes.append(seed)
        for i in range(1, self.n):
            self.nodes.append(await Node.start(os.path.join(str(self.root), f"n{i}"), join=seed.addr,
                                               trace_acks=self.trace_acks))
        return self.nodes

    async def __aexit__(self, *exc):
        for node in self.nodes:
            await node.kill()
