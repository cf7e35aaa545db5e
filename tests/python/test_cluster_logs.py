"""What node processes tell an operator: a WARNING for what needs acting on (a peer that went down,
and once it is back, how many writes it missed; a peer that refuses writes, once a spell on each
side), never one per write nor one per write still queued for a peer's old address, and ordinary
conflict resolution only at DEBUG."""
import asyncio
import logging

import pytest

from cluster_procs import Node, free_port
from hostile_frames import frame, read_frame, write_event
from small_disk import mounted_tmpfs


async def until(condition, limit=30.0):
    deadline = asyncio.get_running_loop().time() + limit
    while not await condition():
        assert asyncio.get_running_loop().time() < deadline, "condition not met in time"
        await asyncio.sleep(0.05)


async def test_a_peer_down_and_back_is_one_warning_each(tmp_path):
    a = await Node.start(tmp_path / "a", trace_acks=True, log_level=logging.DEBUG)
    b = await Node.start(tmp_path / "b", join=a.addr)
    try:
        await a.put("before", 1)

        async def acknowledged():  # else that write could be the 21st that b missed
            return any(peer == b.node_id for peer, _ in await a.acked())
        await until(acknowledged)
        await b.kill()
        writes = 20
        for i in range(writes):
            await a.put(f"k{i}", i)

        async def given_up():
            lines = [m for _, _, m in await a.logs() if m.startswith(f"Failed to broadcast write to {b.node_id}")]
            return len(lines) == writes
        await until(given_up)
        await b.restart(join=a.addr)

        async def back():
            return any(m.startswith(f"Peer {b.node_id} is reachable again") for _, _, m in await a.logs())
        await until(back)
        logs = await a.logs()
        about_b = [m for level, name, m in logs if level == "WARNING" and b.node_id in m]
        # One line when it went down, one when it came back: alternating (a health check that timed
        # out on a busy machine before the kill would add one such pair, never a line per write).
        assert len(about_b) % 2 == 0 and len(about_b) < writes, about_b
        for down, up in zip(about_b[::2], about_b[1::2]):
            assert down.startswith(f"Peer {b.node_id} is unreachable: "), about_b
            assert up.startswith(f"Peer {b.node_id} is reachable again; it missed "), about_b
        assert about_b[-1] == (f"Peer {b.node_id} is reachable again; it missed {writes} writes from this node "
                               "while unreachable"), about_b
        assert not [m for level, _, m in logs if level == "WARNING" and m.startswith("Failed to broadcast")]
    finally:
        await a.kill()
        await b.kill()


async def test_a_peer_restarted_on_another_port_is_one_warning_pair(tmp_path):
    a = await Node.start(tmp_path / "a")
    b = await Node.start(tmp_path / "b", join=a.addr)
    written = 0
    stop = asyncio.Event()

    async def writer():  # a steady stream, so that writes are queued for b when it moves
        nonlocal written
        while not stop.is_set():
            await a.put(f"k{written}", written)
            written += 1
            await asyncio.sleep(0.002)

    async def warned(text):
        return any(m.startswith(f"Peer {b.node_id} {text}") for _, _, m in await a.logs())

    task = asyncio.create_task(writer())
    try:
        await b.wait_for("k20", 20)
        await b.kill()
        await until(lambda: warned("is unreachable"))
        await b.restart(join=a.addr, port=free_port())
        await until(lambda: warned("is reachable again"))
        # Writes queued before the move and written after it all reach b at its new address.
        mark = written + 50
        await until(lambda: asyncio.sleep(0, written > mark))
        stop.set()
        await task
        assert await b.wait_for_all([(f"k{i}", i) for i in range(written)], limit=30) == []
        about_b = [m for level, _, m in await a.logs() if level == "WARNING" and b.node_id in m]
        # One line when it went, one when it came back (a health check timed out on a busy machine
        # before the kill would add one such pair, never one per write queued for the old port).
        assert len(about_b) in (2, 4), about_b
        for down, up in zip(about_b[::2], about_b[1::2]):
            assert down.startswith(f"Peer {b.node_id} is unreachable: "), about_b
            assert up.startswith(f"Peer {b.node_id} is reachable again; it missed "), about_b
    finally:
        stop.set()
        await asyncio.gather(task, return_exceptions=True)
        await a.kill()
        await b.kill()


async def test_ordinary_conflict_resolution_is_no_warning(tmp_path):
    node = await Node.start(tmp_path / "a", log_level=logging.DEBUG)
    try:
        await node.put("shared", "mine")
        # A peer's version written without knowing this one: concurrent clocks, which the rule
        # resolves like any other pair.
        reader, writer = await asyncio.open_connection("127.0.0.1", node.port)
        writer.write(frame(write_event("shared", "theirs", 1)))
        await writer.drain()
        reply = await asyncio.wait_for(read_frame(reader), 30)
        writer.close()
        assert reply and "WriteAck" in reply, reply
        logs = await node.logs()
        conflicts = [(level, name) for level, name, m in logs if m.startswith("Concurrent write conflict for ")]
        assert set(conflicts) == {("DEBUG", "vessik.cluster"), ("DEBUG", "vessik.storage")}, conflicts
        assert not [m for level, _, m in logs if level == "WARNING"], logs
    finally:
        await node.kill()


@pytest.fixture
def tiny_tmpfs(tmp_path):
    """A 1 MiB tmpfs, for filling the disk."""
    with mounted_tmpfs(tmp_path, "1m") as mount_point:
        yield mount_point


async def test_a_peer_whose_disk_filled_is_one_refusal_line_a_side_and_never_level(tmp_path, tiny_tmpfs):
    a = await Node.start(tmp_path / "a", log_level=logging.DEBUG)
    c = await Node.start(tiny_tmpfs / "c", join=a.addr)
    try:
        # c's disk fills part way; from then on it refuses every write until it is reopened.
        pad = "x" * 1500
        await a.put_many([(f"k{i}", {"n": i, "pad": pad}) for i in range(600)], writers=4)

        async def refused_by_a_pass():  # a pass offered c the writes again, after every write was made
            return any(m.startswith(f"Peer {c.node_id} refused writes: anti-entropy: ")
                       for _, _, m in await a.logs())
        await until(refused_by_a_pass)
        held = len(await c.call("keys"))
        assert held < 600, "the disk never filled"
        a_logs, c_logs = await a.logs(), await c.logs()
        refuses = [m for level, _, m in a_logs
                   if level == "WARNING" and m.startswith(f"Peer {c.node_id} refuses writes from this node: ")]
        assert len(refuses) == 1, refuses
        assert not [m for _, _, m in a_logs if m.startswith(f"Peer {c.node_id} is level again")]
        refusing = [m for level, _, m in c_logs
                    if level == "WARNING" and m.startswith(f"Refusing writes from {a.node_id}: ")]
        assert len(refusing) == 1, refusing
        assert not [m for level, _, m in c_logs if level == "WARNING" and m.startswith("Connection error")]
    finally:
        await a.kill()
        await c.kill()


async def test_a_node_whose_disk_filled_under_two_writers_refuses_each_in_one_spell(tmp_path, tiny_tmpfs):
    a = await Node.start(tmp_path / "a", log_level=logging.DEBUG)
    b = await Node.start(tmp_path / "b", join=a.addr, log_level=logging.DEBUG)
    c = await Node.start(tiny_tmpfs / "c", join=a.addr, log_level=logging.DEBUG)
    writers = (a, b)
    try:
        async def both_know_c():  # else one writer's writes would reach c by the other's passes only
            known = [await w.peers() for w in writers]
            return all(any(p.startswith(f"{c.node_id}@") for p in peers) for peers in known)
        await until(both_know_c)
        # Both write at once, live and (for what c did not take) by their passes; c's disk fills part
        # way, and from then on it refuses every write until it is reopened.
        pad = "x" * 1500
        await asyncio.gather(*(w.put_many([(f"{name}{i}", {"n": i, "pad": pad}) for i in range(500)], writers=4)
                               for name, w in zip("ab", writers)))

        async def refused_by_passes():  # each writer's pass offered c its writes again, after all were made
            seen = [await w.logs() for w in writers]
            return all(any(m.startswith(f"Peer {c.node_id} refused writes: anti-entropy: ") for _, _, m in logs)
                       for logs in seen)
        await until(refused_by_passes)
        assert len(await c.call("keys")) < 1000, "the disk never filled"
        c_logs = await c.logs()
        for w in writers:
            refusing = [m for level, _, m in c_logs
                        if level == "WARNING" and m.startswith(f"Refusing writes from {w.node_id}: ")]
            assert len(refusing) == 1, refusing
        assert not [m for _, _, m in c_logs if m.startswith("Taking writes from ")]
    finally:
        for node in (a, b, c):
            await node.kill()
