"""Node identity and vector clocks with node processes (each its own directory, on 127.0.0.1): a
directory keeps its node's id across restarts so a key's clock does not grow per restart, a copy of
the directory is another node, and a stranger's oversized clock is refused."""
import asyncio
import datetime
import glob
import json
import os
import shutil
import uuid

from cluster_procs import Cluster, Node, NodeError
from hostile_frames import exchange, frame, read_frame, write_event

MAX_CLOCK_ENTRIES = 1024
LEAD_LIMIT = 300  # seconds a peer's version may be stamped ahead of a node's clock


async def settled_clocks(nodes, key, top, limit=30.0):
    """Each node's logged clocks of the key once every node has logged a clock counting up to `top`
    (a replica's value can be read before its log line is written), or as they stand at the deadline."""
    deadline = asyncio.get_running_loop().time() + limit
    while True:
        clocks = [logged_clocks(node.path, key) for node in nodes]
        if all(c and max(max(x.values(), default=0) for x in c) >= top for c in clocks):
            return clocks
        if asyncio.get_running_loop().time() > deadline:
            return clocks
        await asyncio.sleep(0.05)


def logged_clocks(path, key, ns="ns"):
    """The vector clock of every log line of (ns, key) in the node's directory, in log order."""
    clocks = []
    for segment in sorted(glob.glob(os.path.join(str(path), "wal", "*.wal"))):
        with open(segment, encoding="utf-8") as f:
            for line in f:
                if not line.endswith("\n"):
                    break  # a line still being written
                entry = json.loads(line)
                if entry["ns"] == ns and entry["key"] == key:
                    clocks.append(entry.get("clock", {"clocks": {}})["clocks"])
    return clocks


async def test_a_key_written_after_every_restart_keeps_a_small_clock(tmp_path):
    async with Cluster(tmp_path, 3) as nodes:
        seed, restarted, other = nodes
        node_id = restarted.node_id
        for i in range(10):
            await restarted.restart(join=seed.addr)
            assert restarted.node_id == node_id
            await restarted.put("k", ["restarted", i])
            await other.wait_for("k", ["restarted", i])
            await other.put("k", ["other", i])
            for node in (seed, restarted):
                await node.wait_for("k", ["other", i])
        for node, clocks in zip(nodes, await settled_clocks(nodes, "k", 10)):
            assert clocks, node.path
            assert max(len(c) for c in clocks) <= 3, (node.path, clocks[-1])
            # Both writers went on counting up in one entry each, whatever the order of the lines.
            assert len(set().union(*clocks)) == 2, (node.path, clocks[-1])
            assert max(max(c.values()) for c in clocks) == 10, (node.path, clocks[-1])


async def test_a_directory_keeps_its_id_and_a_copy_takes_another(tmp_path):
    original = await Node.start(tmp_path / "a")
    node_id = original.node_id
    await original.put("k", 1)
    await original.close()
    shutil.copytree(tmp_path / "a", tmp_path / "copy")
    os.rename(tmp_path / "a", tmp_path / "moved")
    moved = await Node.start(tmp_path / "moved", port=original.port)
    copy = await Node.start(tmp_path / "copy", join=moved.addr)
    try:
        assert moved.node_id == node_id  # a move keeps the node
        assert copy.node_id != node_id  # a copy is another node...
        copy_id = copy.node_id
        await copy.restart(join=moved.addr)
        assert copy.node_id == copy_id  # ...which keeps its own id from then on
        # Both run side by side as two peers.
        await copy.put("from-copy", 1)
        await moved.wait_for("from-copy", 1)
        assert await moved.peers() == [f"{copy_id}@{copy.addr}"]
        # A file that does not read is no id: the node says so and takes a new one.
        await copy.kill()
        (tmp_path / "copy" / "node_id").write_text("not an id\n")
        await copy.restart(join=moved.addr)
        assert copy.node_id not in (node_id, copy_id)
        assert [m for level, _, m in await copy.logs() if level == "WARNING" and m.startswith("Node id file")]
    finally:
        await moved.kill()
        await copy.kill()


async def test_an_oversized_clock_is_refused_with_a_warning(tmp_path):
    node = await Node.start(tmp_path / "a")
    try:
        await node.put("k", "mine")
        # About 4.5 MB: far inside a frame, far past any real cluster's clock. The sender is told why.
        reply = await exchange(node.port, write_event("k", "theirs", 100_000))
        assert reply and f"vector clock holds more than {MAX_CLOCK_ENTRIES} entries" in reply["Error"]["message"], \
            reply
        refused = [m for level, _, m in await node.logs() if level == "WARNING" and m.startswith("Refused a message")]
        assert len(refused) == 1 and f"more than {MAX_CLOCK_ENTRIES} entries" in refused[0], refused
        assert await node.get("k") == "mine"
        # The node is unharmed, and a clock at the bound is still taken.
        reply = await exchange(node.port, write_event("at-bound", "taken", MAX_CLOCK_ENTRIES))
        assert reply and "WriteAck" in reply, reply
        assert await node.get("at-bound") == "taken"
        await node.put("after", 1)
        assert await node.get("after") == 1
    finally:
        await node.kill()


def stamped_ahead(event, writer_id, seconds):
    """The WriteEvent as `writer_id` sends it when its clock runs `seconds` ahead of the node's."""
    at = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds)
    event["WriteEvent"]["node_id"] = writer_id
    event["WriteEvent"]["value"]["timestamp"] = at.strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    return event


async def test_a_write_stamped_past_the_lead_limit_is_answered_with_the_refusal(tmp_path):
    node = await Node.start(tmp_path / "a")
    writer_id = str(uuid.uuid4())
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", node.port)
        try:
            # One connection throughout: a refusal is an answer, the connection stays open.
            for key, lead, answer in [("far", LEAD_LIMIT + 60, "Error"), ("farther", 3600, "Error"),
                                      ("near", 60, "WriteAck")]:
                writer.write(frame(stamped_ahead(write_event(key, "v", 1), writer_id, lead)))
                await writer.drain()
                reply = await asyncio.wait_for(read_frame(reader), 30)
                assert reply and answer in reply, (key, reply)
                if answer == "Error":
                    assert f"too far ahead of this node's clock (more than {LEAD_LIMIT} s)" in \
                        reply["Error"]["message"], reply
        finally:
            writer.close()
        assert [await node.get(k) for k in ("far", "farther", "near")] == [None, None, "v"]
        # Said once for the writer's spell of refusals, not once per write.
        refusing = [m for level, _, m in await node.logs()
                    if level == "WARNING" and m.startswith(f"Refusing writes from {writer_id[:8]}: ")]
        assert len(refusing) == 1 and "too far ahead" in refusing[0], refusing
    finally:
        await node.kill()


async def test_a_write_that_would_pass_the_clock_bound_fails_and_every_node_keeps_the_same_versions(tmp_path):
    async with Cluster(tmp_path, 2) as nodes:
        # Written by as many nodes as a clock may name: each node takes that version from a peer.
        event = write_event("k", "wide", MAX_CLOCK_ENTRIES)
        for node in nodes:
            reply = await exchange(node.port, event)
            assert reply and "WriteAck" in reply, reply
        before = [await node.history("k") for node in nodes]
        assert before[0] == before[1] and len(before[0]) == 1
        for node in nodes:
            # A node not in the clock would add the entry past the bound: refused, naming the key.
            for write in (node.put("k", "mine"), node.delete("k"),
                          node.put_batch([["other", 1], ["k", "mine"]])):
                try:
                    await write
                except NodeError as e:
                    assert str(e).startswith("InvalidDataError: Invalid data: Cannot write key 'k' in namespace "
                                             f"'ns': its vector clock would name {MAX_CLOCK_ENTRIES + 1} nodes, past "
                                             f"the bound of {MAX_CLOCK_ENTRIES}"), e
                else:
                    raise AssertionError("a write past the clock bound was taken")
        # Other keys still travel; by then anything sent before them has too.
        await nodes[0].put("after", 1)
        await nodes[1].put("after-1", 2)
        await nodes[1].wait_for("after", 1)
        await nodes[0].wait_for("after-1", 2)
        for node in nodes:
            assert await node.history("k") == before[0]
            assert await node.get("k") == "wide"
            assert await node.get("other") is None
            # Nothing of the refused writes was sent: no node refused anything.
            assert not [m for level, _, m in await node.logs() if level == "WARNING" and "efuse" in m]
