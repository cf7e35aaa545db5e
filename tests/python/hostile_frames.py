"""Frames written by hand, as a stranger on a node's port would send them: the raw length-prefixed
JSON form, for tests and benchmarks that need what no node would send; and a fake peer that answers
a node's frames with such replies."""
import asyncio
import datetime
import json
import struct
import uuid


def frame(message):
    body = json.dumps(message, separators=(",", ":")).encode()
    return struct.pack(">I", len(body)) + body


def write_event(key, value, clock_entries, ns="ns"):
    """A WriteEvent whose vector clock names `clock_entries` made-up nodes (about 45 bytes each)."""
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    clocks = {str(uuid.UUID(int=i + 1)): i + 1 for i in range(clock_entries)}
    version = {"value": value, "timestamp": now, "write_id": f"w-{uuid.uuid4()}", "distinction_id": "d",
               "previous_version": None, "vector_clock": {"clocks": clocks}}
    return {"WriteEvent": {"node_id": str(uuid.uuid4()), "key": {"namespace": ns, "key": key}, "value": version}}


async def read_frame(reader):
    """The next frame's decoded message, or None when the connection closed first."""
    try:
        prefix = await reader.readexactly(4)
        return json.loads(await reader.readexactly(struct.unpack(">I", prefix)[0]))
    except (EOFError, OSError):  # closed (asyncio.IncompleteReadError is an EOFError)
        return None


async def exchange(port, message):
    """Sends one frame to a node on 127.0.0.1; the reply, or None when the node closed the connection
    instead."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(frame(message))
        await writer.drain()
        return await asyncio.wait_for(read_frame(reader), 30)
    finally:
        writer.close()


class FakePeer:
    """Listens on 127.0.0.1 and answers every frame with answer(own id, kind, body) (None: no reply); a Ping
    is answered with a Pong, so the node keeps it healthy. `frames` counts the frames received."""

    def __init__(self, answer):
        self.id = str(uuid.uuid4())
        self.short = self.id[:8]
        self.answer = answer
        self.frames = 0
        self.server = None

    async def __aenter__(self):
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.addr = "127.0.0.1:%d" % self.server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        self.server.close()

    async def _serve(self, reader, writer):
        try:
            while (message := await read_frame(reader)) is not None:
                self.frames += 1
                (kind, body), = message.items()
                reply = {"Pong": {"node_id": self.id}} if kind == "Ping" else self.answer(self.id, kind, body)
                if reply is not None:
                    writer.write(frame(reply))
                    await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    async def announce_to(self, node):
        """An Announce: the node takes this peer as healthy and starts a pass with it at once."""
        _, writer = await asyncio.open_connection("127.0.0.1", node.port)
        writer.write(frame({"Announce": {"node_id": self.id, "address": self.addr, "peers": []}}))
        await writer.drain()
        writer.close()


# Replies of a hostile peer to a node's anti-entropy: answer(peer_id, kind, body) for FakePeer.

TOP = (1 << 64) - 1


def delta(peer_id, updates=(), next_key=None):
    body = {"node_id": peer_id, "updates": list(updates), "tombstones": [], "wanted": []}
    if next_key is not None:
        body["next"] = {"namespace": "ns", "key": next_key}
    return {"SyncDelta": body}


def differing(peer_id, body, count):
    """Every asked range, said to differ, holding `count` keys."""
    return {"SyncDigests": {"node_id": peer_id,
                            "ranges": [[p, b, count, a ^ 1, d] for p, b, _, a, d in body["ranges"]]}}


def every_range_differs(peer_id, kind, body):
    if kind == "SyncDigests":
        return differing(peer_id, body, 1 << 40)
    return delta(peer_id) if kind == "SyncKeys" else None


def resume_key_grows(peer_id, kind, body):
    if kind == "SyncDigests":
        return differing(peer_id, body, 1)
    if kind != "SyncKeys":
        return None
    return delta(peer_id, next_key=(body["from"]["key"] if "from" in body else "k") + "~")


def clock_at_the_top(peer_id, kind, body):
    if kind == "SyncDigests":
        return differing(peer_id, body, 1)
    if kind != "SyncKeys":
        return None
    if "from" in body:
        return delta(peer_id)
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    version = {"value": "peer's", "timestamp": now, "write_id": "w-top", "distinction_id": "d",
               "previous_version": None, "vector_clock": {"clocks": {"someone": TOP}}}
    return delta(peer_id, updates=[[{"namespace": "ns", "key": "top"}, [version]]])
