"""A cluster healing by itself after a two-way network cut, with node processes at the default settings
(60 s stale limit, 5 s health checks; tests/python/cluster_procs.py).

Three nodes a, b, c, each in a network namespace of its own (10.77.0.1-3), joined by a bridge in a
namespace of the bench's own; the driver speaks to them over their standard input and output. Once
they know each other, c's bridge port is disabled for `--cut` s: every frame to or from c is dropped,
both ways, no process stopped and no link of a node's own going down (as a switch or firewall between
them would do). During the cut a and b take `--writes` puts each, c takes `--writes` puts; then the
port forwards again and a and c take one more put each. Reported: seconds from the heal until every
write is on every node ("never": not within `--limit` s), and what each node's peer list says at the
end of the cut and at the end of the run. Needs root (ip netns, from iproute2); every namespace is
deleted on exit, also on failure or interruption. Several builds can be compared in one run, each in
namespaces of its own at the same time: `--build NAME=PYTHONPATH` (default: this checkout).

    sudo python3 bench/python/bench_cluster_cut.py --build after=python --build before=../before/python
"""
import argparse
import asyncio
import contextlib
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "python"))
from cluster_procs import Node  # noqa: E402

NAMES = ("a", "b", "c")

# Run in a node's namespace: exit status 0 when a connection to HOST:PORT opens within a second.
PROBE = "import socket, sys; socket.create_connection((sys.argv[1], int(sys.argv[2])), 1.0).close()"


def run(*args):
    subprocess.run(args, check=True, capture_output=True)


class Network:
    """One namespace per node, each joined by a veth pair to a bridge in a namespace of its own. The
    namespaces carry `tag` in their names, so that runs side by side never meet; closing deletes
    every one that was made."""

    def __init__(self, tag, pythonpath):
        self.pythonpath = pythonpath
        self.bridge = f"{tag}-sw"
        self.ns = {n: f"{tag}-{n}" for n in NAMES}
        self.host = {n: f"10.77.0.{i + 1}" for i, n in enumerate(NAMES)}
        self.made = []

    def __enter__(self):
        try:
            self._make()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _add(self, name):
        run("ip", "netns", "add", name)
        self.made.append(name)

    def _make(self):
        self._add(self.bridge)
        run("ip", "-n", self.bridge, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", self.bridge, "link", "set", "br0", "up")
        for n in NAMES:
            ns = self.ns[n]
            self._add(ns)
            run("ip", "-n", self.bridge, "link", "add", f"p{n}", "type", "veth", "peer", "name", "eth0",
                "netns", ns)
            run("ip", "-n", self.bridge, "link", "set", f"p{n}", "master", "br0")
            run("ip", "-n", self.bridge, "link", "set", f"p{n}", "up")
            run("ip", "-n", ns, "addr", "add", f"{self.host[n]}/24", "dev", "eth0")
            run("ip", "-n", ns, "link", "set", "eth0", "up")
            run("ip", "-n", ns, "link", "set", "lo", "up")

    def close(self):
        for name in reversed(self.made):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        self.made.clear()

    def prefix(self, n):
        # The build goes with each command line: a node started later must not take another run's.
        return ["ip", "netns", "exec", self.ns[n], "env", f"PYTHONPATH={self.pythonpath}"]

    def _port_state(self, n, state):
        run("ip", "netns", "exec", self.bridge, "bridge", "link", "set", "dev", f"p{n}", "state", state)

    def cut(self, n):
        self._port_state(n, "0")  # disabled: the bridge drops what comes in or would go out there

    def heal(self, n):
        self._port_state(n, "3")  # forwarding

    async def reachable(self, src, addr):
        host, port = addr.rsplit(":", 1)
        proc = await asyncio.create_subprocess_exec(*self.prefix(src), sys.executable, "-c", PROBE, host, port,
                                                    stdout=asyncio.subprocess.DEVNULL,
                                                    stderr=asyncio.subprocess.DEVNULL)
        return await proc.wait() == 0


def writes(prefix, n):
    return [(f"{prefix}{i}", i) for i in range(n)]


async def know_each_other(nodes, limit=60.0):
    deadline = time.monotonic() + limit
    while not all([len(await n.peers()) == len(nodes) - 1 for n in nodes]):
        assert time.monotonic() < deadline, "the nodes never learned of each other"
        await asyncio.sleep(0.1)


async def peer_lists(nodes):
    """Each node's peers as the names of this bench ("?" for an address it does not know)."""
    names = {n.addr: name for name, n in nodes.items()}
    lists = {}
    for name, n in nodes.items():
        lists[name] = "".join(sorted(names.get(p.split("@", 1)[-1], "?") for p in await n.peers())) or "-"
    return " ".join(f"{k}:{v}" for k, v in lists.items())


async def cut_and_heal(net, root, args):
    nodes = {}
    try:
        for name in NAMES:
            join = nodes["a"].addr if nodes else None
            nodes[name] = await Node.start(os.path.join(root, name), join=join, host=net.host[name],
                                           prefix=net.prefix(name))
        a, b, c = nodes["a"], nodes["b"], nodes["c"]
        await know_each_other(list(nodes.values()))
        await asyncio.sleep(6)  # a health pass at least: every directory keeps its peers
        net.cut("c")
        cut = time.monotonic()
        assert not await net.reachable("a", c.addr) and not await net.reachable("c", a.addr), "the cut let through"
        on_a, on_b, on_c = writes("a", args.writes), writes("b", args.writes), writes("c", args.writes)
        puts_began = time.monotonic()
        await asyncio.gather(a.put_many(on_a), b.put_many(on_b), c.put_many(on_c))
        puts_took = time.monotonic() - puts_began
        await asyncio.sleep(max(0.0, args.cut - (time.monotonic() - cut)))
        at_heal = await peer_lists(nodes)
        net.heal("c")
        healed = time.monotonic()
        assert await net.reachable("a", c.addr) and await net.reachable("c", a.addr), "the heal did not let through"
        last = [("last-a", 1)], [("last-c", 1)]
        await a.put(*last[0][0])
        await c.put(*last[1][0])
        expect = on_a + on_b + on_c + last[0] + last[1]
        left = max(0.0, args.limit - (time.monotonic() - healed))
        missing = await asyncio.gather(*(n.wait_for_all(expect, limit=left) for n in nodes.values()))
        took = None if any(missing) else time.monotonic() - healed
        missing_counts = " ".join(f"{name}:{len(m)}" for name, m in zip(nodes, missing))
        return took, puts_took, at_heal, await peer_lists(nodes), missing_counts
    finally:
        for n in nodes.values():
            await n.kill()


def text(seconds):
    return "never" if seconds is None else f"{seconds:.1f} s"


def load():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


async def main(args):
    task = asyncio.current_task()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, task.cancel)  # still clean up
    builds = [b.split("=", 1) for b in args.build] or [["this", os.environ.get("PYTHONPATH", "python")]]
    print(f"load before: {load()}", flush=True)
    tag = f"vk{os.getpid()}"
    with tempfile.TemporaryDirectory() as tmp, contextlib.ExitStack() as nets:
        jobs = []
        for i, (name, path) in enumerate(builds):
            net = nets.enter_context(Network(f"{tag}{i}", os.path.abspath(path)))
            os.makedirs(os.path.join(tmp, name))
            jobs.append(cut_and_heal(net, os.path.join(tmp, name), args))
        results = await asyncio.gather(*jobs)
    print(f"load after: {load()}")
    print(f"| build | {args.cut:.0f} s cut: heal to every write everywhere | puts during the cut took | peers at the"
          " heal | peers at the end | writes missing at the end |")
    print("|---|---|---|---|---|---|")
    for (name, _), (took, puts_took, at_heal, at_end, missing) in zip(builds, results):
        print(f"| {name} | {text(took)} | {puts_took:.1f} s | {at_heal} | {at_end} | {missing} |")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", action="append", default=[])
    parser.add_argument("--cut", type=float, default=80.0)
    parser.add_argument("--writes", type=int, default=400)
    parser.add_argument("--limit", type=float, default=180.0)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench_cluster_cut: network namespaces need root")
    asyncio.run(main(args))
