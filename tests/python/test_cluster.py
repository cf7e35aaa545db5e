"""ClusterNode: start, join with snapshot, replication, stop, and a peer in another process that is
killed and restarted. Loopback only; every wait has a deadline."""
import asyncio
import json
import os
import re
import signal
import sys
import textwrap

import pytest

import vessik
from vessik import ClusterConfig, ClusterNode


def loopback(join=None):
    return ClusterConfig(bind_addr="127.0.0.1:0", join_addr=join)


async def value_or_missing(db, key):
    try:
        return await db.get("ns", key)
    except vessik.KeyNotFoundError:
        return "<missing>"


async def until(db, key, expected, limit=10.0):
    deadline = asyncio.get_running_loop().time() + limit
    while True:
        got = await value_or_missing(db, key)
        if got == expected:
            return
        assert asyncio.get_running_loop().time() < deadline, f"{key}: {got!r}, expected {expected!r}"
        await asyncio.sleep(0.01)


async def test_two_nodes_join_and_replicate(tmp_path):
    a, db_a = await ClusterNode.start_with_db(str(tmp_path / "a"), loopback())
    await db_a.put("ns", "early", {"v": 1})
    b, db_b = await ClusterNode.start_with_db(str(tmp_path / "b"), loopback(a.bind_addr()))
    try:
        assert await db_b.get("ns", "early") == {"v": 1}  # the snapshot
        assert b.peers() == [f"{a.node_id()}@{a.bind_addr()}"]
        assert [p.split("@")[0] for p in a.peers()] == [b.node_id()]

        await db_a.put("ns", "k", 1)
        await until(db_b, "k", 1)
        await db_a.put("ns", "k", 2)
        await until(db_b, "k", 2)
        await db_b.put("ns", "k", 3)
        await until(db_a, "k", 3)
        await db_a.delete("ns", "k")
        await until(db_b, "k", None)
        await db_a.put_batch([("ns", f"b{i}", i) for i in range(10)])
        for i in range(10):
            await until(db_b, f"b{i}", i)
    finally:
        assert await a.stop() is None
        assert await a.stop() is None
        await b.stop()
    # A stopped node still answers from its state.
    assert re.fullmatch(r"<ClusterNode [0-9a-f]{8} @ 127\.0\.0\.1:\d+>", repr(a))
    assert a.bind_addr() != "127.0.0.1:0"


async def test_start_errors(tmp_path):
    with pytest.raises(TypeError, match=r"^argument 'config': "):
        ClusterNode.start_with_db(str(tmp_path / "x"), object())
    assert not (tmp_path / "x").exists()
    with pytest.raises(TypeError, match="No constructor defined"):
        ClusterNode()
    a, _ = await ClusterNode.start_with_db(str(tmp_path / "a"), loopback())
    await a.stop()
    with pytest.raises(vessik.StorageError, match=r"^Storage error: Failed to connect to 127\.0\.0\.1:"):
        await ClusterNode.start_with_db(str(tmp_path / "b"), loopback(a.bind_addr()))
    busy = ClusterConfig(bind_addr=a.bind_addr())
    held, _ = await ClusterNode.start_with_db(str(tmp_path / "c"), busy)
    try:
        with pytest.raises(vessik.StorageError, match=r"^Storage error: Failed to bind to 127\.0\.0\.1:"):
            await ClusterNode.start_with_db(str(tmp_path / "d"), busy)
    finally:
        await held.stop()


async def test_default_bind_address_is_loopback(tmp_path):
    try:
        node, _ = await ClusterNode.start_with_db(str(tmp_path / "a"), ClusterConfig())
    except vessik.StorageError as e:
        pytest.skip(f"port 7878 in use: {e}")
    try:
        assert node.bind_addr() == "127.0.0.1:7878"
        assert node.peers() == []
    finally:
        await node.stop()


# A node in its own process: starts at `path` (removing a lock file that a killed predecessor left),
# joins `join`, writes `writes`, waits until it holds every `expect` value, then serves until killed.
PEER = textwrap.dedent("""
    import asyncio, json, os, sys
    import vessik

    async def main(path, join, writes, expect):
        lock = os.path.join(path, ".lock")
        if os.path.exists(lock):
            os.remove(lock)
        node, db = await vessik.ClusterNode.start_with_db(path, vessik.ClusterConfig("127.0.0.1:0", join))
        print("READY", node.bind_addr(), flush=True)
        for key, value in writes:
            await db.put("ns", key, value)
        loop = asyncio.get_running_loop()
        deadline = loop.time() + 20
        for key, value in expect:
            while True:
                try:
                    if await db.get("ns", key) == value:
                        break
                except vessik.KeyNotFoundError:
                    pass
                if loop.time() > deadline:
                    print("MISSING", key, flush=True)
                    return
                await asyncio.sleep(0.01)
        print("SEEN", flush=True)
        await asyncio.sleep(3600)

    asyncio.run(main(sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), json.loads(sys.argv[4])))
""")


async def start_peer(path, join, writes=(), expect=()):
    proc = await asyncio.create_subprocess_exec(
        sys.executable, "-c", PEER, str(path), join, json.dumps(list(writes)), json.dumps(list(expect)),
        stdout=asyncio.subprocess.PIPE)
    line = (await asyncio.wait_for(proc.stdout.readline(), 30)).decode()
    assert line.startswith("READY "), line
    return proc


async def expect_line(proc, text):
    line = (await asyncio.wait_for(proc.stdout.readline(), 30)).decode().strip()
    assert line == text


async def kill(proc):
    proc.send_signal(signal.SIGKILL)
    await asyncio.wait_for(proc.wait(), 30)


async def test_peer_in_another_process_killed_and_restarted_converges(tmp_path):
    a, db_a = await ClusterNode.start_with_db(str(tmp_path / "a"), loopback())
    peer_dir = tmp_path / "peer"
    try:
        await db_a.put("ns", "before", "join")
        peer = await start_peer(peer_dir, a.bind_addr(), writes=[["from_peer", 1]], expect=[["before", "join"]])
        await expect_line(peer, "SEEN")
        await until(db_a, "from_peer", 1)
        await db_a.put("ns", "live", "replicated")

        await kill(peer)
        await db_a.put("ns", "while_down", "missed")
        await db_a.delete("ns", "before")

        # The restarted peer replays its own log, joins again and takes the snapshot.
        peer = await start_peer(peer_dir, a.bind_addr(),
                                expect=[["while_down", "missed"], ["before", None], ["live", "replicated"]])
        await expect_line(peer, "SEEN")
        await kill(peer)
    finally:
        await a.stop()
