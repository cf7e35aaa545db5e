"""Frames written by hand, as a stranger on a node's port would send them: the raw length-prefixed
JSON form, for tests and benchmarks that need what no node would send."""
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
