"""Reads that memory can answer at once come back as done futures, made on the calling thread;
everything they give or raise is what the asynchronous path gives or raises."""
import asyncio
import logging

import pytest

import vessik
from vessik import _internal

# (name, call) for every read that memory can answer at once.
READS = [
    ("get", lambda db: db.get("ns", "k")),
    ("get missing", lambda db: db.get("ns", "never")),
    ("contains", lambda db: db.contains("ns", "k")),
    ("history", lambda db: db.history("ns", "k")),
    ("history missing", lambda db: db.history("ns", "never")),
    ("get_at", lambda db: db.get_at("ns", "k", "9999-12-31T23:59:59Z")),
    ("get_at before", lambda db: db.get_at("ns", "k", "2000-01-01T00:00:00Z")),
    ("get_at missing", lambda db: db.get_at("ns", "never", "2000-01-01T00:00:00Z")),
    ("list_keys", lambda db: db.list_keys("ns")),
    ("list_namespaces", lambda db: db.list_namespaces()),
    ("stats", lambda db: db.stats()),
    ("workspace get", lambda db: db.workspace("ns").get("k")),
    ("workspace list_keys", lambda db: db.workspace("ns").list_keys()),
]


async def outcome(future):
    """The result, or the exception's type and text."""
    try:
        return await future
    except Exception as e:  # noqa: BLE001
        return (type(e), str(e))


@pytest.mark.parametrize("call", [c for _, c in READS], ids=[n for n, _ in READS])
async def test_memory_reads_come_back_done_with_the_asynchronous_outcome(db, read_path, call):
    await db.put("ns", "k", {"v": [1, 2]})
    await db.put("other", "x", None)
    future = call(db)
    # Only the loop completes a pending future, and it has not run since the call.
    assert future.done() is (read_path == "at once")
    assert isinstance(future, asyncio.Future)
    assert future.get_loop() is asyncio.get_running_loop()
    got = await outcome(future)
    previous = _internal._set_answers_now(False)
    try:
        assert got == await outcome(call(db))
    finally:
        _internal._set_answers_now(previous)


async def test_a_long_history_is_read_at_once_up_to_its_bound(db, read_path):
    """A key's versions are kept in time order: a read at a time is answered at once at any
    length, a history up to 4,096 versions; past that it is copied on the pool."""
    await db.put_batch_in_ns("ns", [("k", i) for i in range(4096)])
    history = lambda: db.history("ns", "k")  # noqa: E731
    latest = lambda: db.get_at("ns", "k", "9999-12-31T23:59:59Z")  # noqa: E731
    for call, at_once in ((history, True), (latest, True)):
        future = call()
        assert future.done() is (read_path == "at once" and at_once)
        await future
    await db.put("ns", "k", 4096)
    for call, at_once in ((history, False), (latest, True)):
        future = call()
        assert future.done() is (read_path == "at once" and at_once)
        await future
    assert [h["value"] for h in await history()] == list(range(4097))
    assert await latest() == 4096


def test_reads_without_a_running_loop_refuse_on_both_paths(read_path):
    async def create():
        db = await vessik.Database.create()
        await db.put("ns", "k", 1)
        return db

    db = asyncio.run(create())
    for _, call in READS:
        with pytest.raises(RuntimeError, match="no running event loop"):
            call(db)


async def test_a_read_at_once_logs_what_the_asynchronous_read_logs(read_path, caplog):
    core = logging.getLogger("vessik.core")
    saved = core.level
    core.setLevel(5)
    try:
        db = await vessik.Database.create()  # opening re-reads the loggers' levels
        await db.put("ns", "k", 1)
        await db.get("ns", "k")  # cached from here on
        with caplog.at_level(5, logger="vessik.core"):
            caplog.clear()
            assert await db.get("ns", "k") == 1
            hit = [r.getMessage() for r in caplog.records if r.name == "vessik.core"]
            caplog.clear()
            with pytest.raises(vessik.KeyNotFoundError):
                await db.get("ns", "never")
            miss = [r.getMessage() for r in caplog.records if r.name == "vessik.core"]
    finally:
        core.setLevel(saved)
        await vessik.Database.create()  # and back
    assert hit == ["Starting tiered memory lookup", "Hot memory hit"]
    assert miss == ["Starting tiered memory lookup", "Hot memory miss"]
