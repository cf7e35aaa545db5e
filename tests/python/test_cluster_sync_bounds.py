"""A node process against a fake peer that speaks the framing: whatever the peer answers to the
node's anti-entropy, the pass ends within its budget with one warning naming the peer and the
cause, a clock at the top of its range is refused, a stranger reusing the write id of a write a
node missed does not keep that write off it, many connections asking for digests share one summary
of the store, and a stream of SyncRequest frames costs per MB of reply what an honest pass does."""
import asyncio
import datetime
import json
import uuid

import pytest

from cluster_procs import Node, cpu_seconds, rss_mb
from hostile_frames import FakePeer, clock_at_the_top, every_range_differs, frame, read_frame, resume_key_grows

async def warnings_of(node, text, limit=120.0):
    """The node's warnings that contain `text`, once there is one (or the deadline)."""
    deadline = asyncio.get_running_loop().time() + limit
    while True:
        found = [m for level, _, m in await node.logs() if level == "WARNING" and text in m]
        if found or asyncio.get_running_loop().time() >= deadline:
            return found
        await asyncio.sleep(0.05)


# The most frames each takes: with the default budget at this store size (before it was bounded, a
# peer answering that every range differs drew millions of ranges in thousands of frames).
@pytest.mark.parametrize("answer, warning, cause, most_frames", [
    (every_range_differs, "Anti-entropy failed with {}: ", "ranges at one level", 200),
    (resume_key_grows, "Anti-entropy failed with {}: ", "keys of the ranges asked", 1000),
    (clock_at_the_top, "Refused 1 version(s) from {}: ", "carries a vector clock counter at the top of its range", 50),
])
async def test_a_hostile_peer_ends_the_pass_with_one_warning(tmp_path, answer, warning, cause, most_frames):
    node = await Node.start(tmp_path / "node")
    try:
        await node.put_many([(f"k{i}", i) for i in range(50)], writers=4)
        async with FakePeer(answer) as peer:
            await peer.announce_to(node)
            found = await warnings_of(node, warning.format(peer.short))
            assert len(found) == 1 and cause in found[0], found
            assert peer.frames <= most_frames
            assert await node.get("top") is None
            # The node still serves its own callers.
            await node.put("after", 1)
            assert await node.get("after") == 1
    finally:
        await node.kill()


def write_id_of(entry):
    """The write id of a local write: its version id and its time in nanoseconds."""
    stamp = entry["timestamp"]
    whole, _, rest = stamp.partition(".")
    digits = "".join(c for c in rest if c.isdigit()) if rest else ""
    seconds = int(datetime.datetime.fromisoformat(whole + "+00:00").timestamp())
    return f"{entry['version_id']}_{seconds * 10**9 + int((digits + '0' * 9)[:9])}"


async def test_a_reused_write_id_does_not_keep_the_write_off_a_node(tmp_path):
    a = await Node.start(tmp_path / "a")
    b = await Node.start(tmp_path / "b")
    try:
        await a.put("p", "honest")
        await a.put("control", "also")
        (written,) = await a.call("timed_history", key="p")
        write_id = write_id_of(written)
        # A stranger hands b a version of another key under the id of p's write, which b lacks.
        now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
        forged = {"value": "stranger's", "timestamp": now, "write_id": write_id, "distinction_id": "d",
                  "previous_version": None, "vector_clock": {"clocks": {"stranger": 1}}}
        reader, writer = await asyncio.open_connection("127.0.0.1", b.port)
        writer.write(frame({"WriteEvent": {"node_id": str(uuid.uuid4()), "key": {"namespace": "ns", "key": "q"},
                                           "value": forged}}))
        await writer.drain()
        reply = await read_frame(reader)  # refused: an Error saying why, not an acknowledgement
        writer.close()
        assert "has the write id of another value or time" in reply["Error"]["message"], reply
        assert await b.get("q") is None
        assert await warnings_of(b, "has the write id of another value or time", limit=10)
        # b meets a (a join here; anti-entropy takes the same road): p arrives with the control key.
        await b.restart(join=a.addr)
        await b.wait_for("control", "also")
        await b.wait_for("p", "honest")
    finally:
        await a.kill()
        await b.kill()


async def hold_a_summary(port, node_id):
    """A connection that asks for the digests of every top range, as a pass begins: the node then holds
    a summary of its store for it. Returns the connection, still open."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(frame({"SyncDigests": {"node_id": node_id, "ranges": [[p, 8, 0, 0, 0] for p in range(256)]}}))
    await writer.drain()
    reply = await asyncio.wait_for(read_frame(reader), 60)
    assert reply is not None and "SyncDigests" in reply, reply
    return writer


async def test_many_connections_holding_a_summary_cost_what_one_does(tmp_path):
    # 20,000 keys: a summary of about 2.5 MB, so one per connection would add over 150 MB for 63 more.
    node = await Node.start(tmp_path / "node")
    held = []
    try:
        await node.put_batch([(f"key-{i}", i) for i in range(20_000)])
        asker = str(uuid.uuid4())
        before = rss_mb(node.proc.pid)
        held.append(await hold_a_summary(node.port, asker))
        one = rss_mb(node.proc.pid)
        # 63 more from the same address (64 is what one address may hold at once).
        held += await asyncio.gather(*(hold_a_summary(node.port, asker) for _ in range(63)))
        many = rss_mb(node.proc.pid)
        assert many - one < 30, f"RSS {before:.0f} -> {one:.0f} MB with one connection, {many:.0f} MB with 64"
        # All of them still served, and the node's own callers too.
        for writer in held:
            assert not writer.is_closing()
        await node.put("after", 1)
        assert await node.get("after") == 1
    finally:
        for writer in held:
            writer.close()
        await node.kill()


async def pulled(node, message, frames=None):
    """Node CPU seconds, reply bytes, the largest reply and the node's RSS growth for the frames of one
    connection after its first (which builds the summary): `frames` repeats of `message`, or (None)
    SyncKeys following each reply's resume key until the store has been walked once."""
    reader, writer = await asyncio.open_connection("127.0.0.1", node.port)
    try:
        async def ask():
            writer.write(frame(message))
            await writer.drain()
            prefix = await reader.readexactly(4)
            body = await reader.readexactly(int.from_bytes(prefix, "big"))
            return len(body), json.loads(body)

        await ask()
        message.get("SyncKeys", {}).pop("from", None)
        pid = node.proc.pid
        cpu, rss = cpu_seconds(pid), rss_mb(pid)
        sizes = []
        while frames is None or len(sizes) < frames:
            size, reply = await ask()
            sizes.append(size)
            if frames is None:
                resume = reply["SyncDelta"].get("next")
                if resume is None:
                    break
                message["SyncKeys"]["from"] = resume
        return cpu_seconds(pid) - cpu, sum(sizes), max(sizes), rss_mb(pid) - rss
    finally:
        writer.close()


async def test_a_stream_of_sync_requests_costs_what_an_honest_pass_does(tmp_path):
    # 30,000 keys of about 8 MB: a 92-byte SyncRequest that walked and copied the whole store was
    # answered with all of it, in one frame of many MB, as often as it was asked.
    node = await Node.start(tmp_path / "node")
    try:
        await node.put_batch([(f"key-{i:05}", "v" * 200) for i in range(30_000)])
        me = str(uuid.uuid4())
        ranges = [[p, 8, 0, 0, 0] for p in range(256)]
        honest = await pulled(node, {"SyncKeys": {"node_id": me, "ranges": ranges, "keys": [], "tombstones": []}})
        stream = await pulled(node, {"SyncRequest": {"node_id": me, "keys": [], "tombstones": []}}, frames=40)
        per_mb = [cpu / (size / 2**20) for cpu, size, _, _ in (honest, stream)]
        assert stream[2] < 2 * 2**20, f"a reply of {stream[2]} bytes"
        # Within a small factor per MB of reply (and a few clock ticks of slack).
        assert per_mb[1] < 3 * per_mb[0] + 0.02, f"CPU per MB: honest {per_mb[0]:.3f} s, SyncRequest {per_mb[1]:.3f} s"
        assert stream[3] < honest[3] + 50, f"RSS grew {honest[3]:.0f} MB for the honest pass, {stream[3]:.0f} MB"
        await node.put("after", 1)
        assert await node.get("after") == 1
    finally:
        await node.kill()
