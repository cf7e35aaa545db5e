"""A cluster of node processes (each its own directory, on 127.0.0.1) under what used to break it:
a join of a store larger than one frame, a restart that left a ghost, a hostile peer list, a
flood of idle connections, and one connection per replicated write."""
import asyncio
import json
import os
import socket
import struct
import uuid

import pytest

from cluster_procs import Node, held_port


def frame(message):
    body = json.dumps(message, separators=(",", ":")).encode()
    return struct.pack(">I", len(body)) + body


# Values of 60,000 bytes: each put is one command line, which the harness reads up to 64 KiB.
VALUE = "x" * 60_000


async def fill(node, mib, writers=8):
    keys = iter(range(mib * (1 << 20) // len(VALUE) + 1))

    async def writer():
        for i in keys:
            await node.put(f"k{i}", f"{i}:{VALUE}")
    await asyncio.gather(*(writer() for _ in range(writers)))
    return mib * (1 << 20) // len(VALUE) + 1


async def join_big_store(tmp_path, mib):
    seed = await Node.start(tmp_path / "seed")
    joiner = None
    try:
        n = await fill(seed, mib)
        joiner = await Node.start(tmp_path / "joiner", join=seed.addr)
        assert sorted(await joiner.call("keys")) == sorted(f"k{i}" for i in range(n))
        assert await joiner.get(f"k{n - 1}") == f"{n - 1}:{VALUE}"
    finally:
        await seed.kill()
        if joiner:
            await joiner.kill()


async def test_a_join_takes_a_store_larger_than_a_frame(tmp_path, monkeypatch):
    import cluster_procs
    monkeypatch.setattr(cluster_procs, "START_LIMIT", 120.0)  # the start includes the join
    await join_big_store(tmp_path, 20)


@pytest.mark.skipif(not os.environ.get("VESSIK_BIG_JOIN"), reason="100 MiB join: a benchmark-sized run")
async def test_a_join_takes_a_100_mib_store(tmp_path, monkeypatch):
    import cluster_procs
    monkeypatch.setattr(cluster_procs, "START_LIMIT", 600.0)
    await join_big_store(tmp_path, 100)


async def test_a_restarted_node_replaces_its_ghost(tmp_path):
    a = await Node.start(tmp_path / "a")
    b = await Node.start(tmp_path / "b", join=a.addr)
    restarted = None
    try:
        old_id = b.node_id
        await b.kill()
        # The same address, a new id, and no join: a's health checks find the new owner.
        restarted = await Node.start(tmp_path / "b2", port=b.port)
        deadline = asyncio.get_running_loop().time() + 20
        while await a.peers() != [f"{restarted.node_id}@{restarted.addr}"]:
            assert asyncio.get_running_loop().time() < deadline, await a.peers()
            await asyncio.sleep(0.1)
        assert not any(p.startswith(old_id) for p in await a.peers())
        await a.put("after", "restart")
        await restarted.wait_for("after", "restart")
        assert all(not p.endswith("@" + restarted.addr) for p in await restarted.peers())
    finally:
        await a.kill()
        if restarted:
            await restarted.kill()


async def test_a_hostile_announce_is_bounded_and_harmless(tmp_path):
    a = await Node.start(tmp_path / "a")
    b = await Node.start(tmp_path / "b", join=a.addr)
    # Made-up peers on addresses of the loopback range where nothing answers: a port held here.
    nobody = held_port()
    port = nobody.getsockname()[1]
    try:
        peers = [{"node_id": str(uuid.uuid4()), "address": f"127.1.{i // 250}.{i % 250 + 1}:{port}",
                  "first_seen": "2099-01-01T00:00:00Z", "last_seen": "2099-01-01T00:00:00Z", "status": "Healthy"}
                 for i in range(2000)]
        announce = {"Announce": {"node_id": str(uuid.uuid4()), "address": f"127.0.0.1:{port}", "peers": peers}}
        _, writer = await asyncio.open_connection("127.0.0.1", a.port)
        writer.write(frame(announce))
        await writer.drain()
        writer.close()
        deadline = asyncio.get_running_loop().time() + 10
        while len(await a.peers()) < 3:
            assert asyncio.get_running_loop().time() < deadline
            await asyncio.sleep(0.05)
        assert len(await a.peers()) <= 64
        await a.put("still", "replicating")
        await b.wait_for("still", "replicating")
    finally:
        await a.kill()
        await b.kill()
        nobody.close()


async def test_idle_connections_do_not_starve_replication(tmp_path):
    a = await Node.start(tmp_path / "a")
    b = await Node.start(tmp_path / "b", join=a.addr)
    idle = []
    try:
        await b.put("warm", 0)
        await a.wait_for("warm", 0)
        for _ in range(500):
            s = socket.socket()
            s.connect(("127.0.0.1", a.port))
            idle.append(s)
        await b.put_many([(f"k{i}", i) for i in range(200)], writers=8)
        assert await a.wait_for_all([(f"k{i}", i) for i in range(200)], limit=30) == []
        # Every idle connection is closed by the node: over the cap at once, the rest when idle too long.
        loop = asyncio.get_running_loop()
        for s in idle:
            s.setblocking(False)
            assert await asyncio.wait_for(loop.sock_recv(s, 1), 15) == b""
    finally:
        for s in idle:
            s.close()
        await a.kill()
        await b.kill()


def connections_to(port):
    """Sockets on this host (any state) with `port` at either end."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        if not os.path.exists(table):
            continue
        with open(table) as f:
            for line in list(f)[1:]:
                local, remote = line.split()[1:3]
                if int(local.split(":")[1], 16) == port or int(remote.split(":")[1], 16) == port:
                    count += 1
    return count


async def test_writes_to_a_peer_share_kept_connections(tmp_path):
    a = await Node.start(tmp_path / "a")
    b = await Node.start(tmp_path / "b", join=a.addr)
    try:
        before = connections_to(b.port)
        await a.put_many([(f"k{i}", i) for i in range(1000)], writers=16)
        assert await b.wait_for_all([(f"k{i}", i) for i in range(1000)], limit=30) == []
        # One per write in flight at most (with its TIME_WAIT), not one per write.
        assert connections_to(b.port) - before < 100
    finally:
        await a.kill()
        await b.kill()


def full_id(node):
    with open(os.path.join(node.path, "node_id")) as f:
        return f.read().split()[0]


async def test_dead_entries_of_a_peer_file_fill_no_table_and_block_no_join(tmp_path):
    a = await Node.start(tmp_path / "a")
    b = await Node.start(tmp_path / "b", join=a.addr)
    c = await Node.start(tmp_path / "c", join=a.addr)
    d = None
    retired = []
    try:
        # c restarts with the file of a cluster after many retirements: 62 ports nobody listens on,
        # held here so that nothing else does either.
        await c.kill()
        peers = [{"node_id": full_id(n), "address": n.addr} for n in (a, b)]
        for _ in range(62):
            retired.append(held_port("127.0.0.1"))
            peers.append({"node_id": str(uuid.uuid4()), "address": f"127.0.0.1:{retired[-1].getsockname()[1]}"})
        with open(tmp_path / "c" / "peer_addrs", "w") as f:
            f.write(json.dumps({"peers": peers}) + "\n")
        await c.restart()
        d = await Node.start(tmp_path / "d", join=c.addr)  # the join is taken
        nodes = (a, b, c, d)
        deadline = asyncio.get_running_loop().time() + 30
        while [len(await n.peers()) for n in nodes] != [3, 3, 3, 3]:
            assert asyncio.get_running_loop().time() < deadline, [await n.peers() for n in nodes]
            await asyncio.sleep(0.1)
    finally:
        for n in (a, b, c, d):
            if n:
                await n.kill()
        for s in retired:
            s.close()
