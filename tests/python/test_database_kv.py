"""Single-key reads and writes, listings, history, time travel, statistics and workspaces."""
import asyncio
import re

import pytest

import vessik

# Every test here runs over both read paths.
pytestmark = pytest.mark.usefixtures("read_path")

TS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")


@pytest.mark.parametrize("value, expected", [
    (None, None),
    (True, True),
    (-5, -5),
    (2**64 - 1, 2**64 - 1),
    (1.5, 1.5),
    ("tekst ü", "tekst ü"),
    ([1, [2, None]], [1, [2, None]]),
    ({"b": 1, "a": {"c": []}}, {"a": {"c": []}, "b": 1}),
])
async def test_put_then_get_returns_the_value(any_db, value, expected):
    assert await any_db.put("ns", "k", value) is None
    got = await any_db.get("ns", "k")
    assert got == expected and type(got) is type(expected)
    if isinstance(got, dict):
        assert list(got) == sorted(got)


async def test_get_of_a_missing_key_raises_at_await(db):
    future = db.get("ns", "never")
    with pytest.raises(vessik.KeyNotFoundError, match=r"^Key 'never' not found in namespace 'ns'$"):
        await future


async def test_errors_about_huge_names_carry_a_cut_name(db):
    key, ns = "\u20ac" * (10 << 20), "n" * 300  # a 30 MB key: three bytes a character
    with pytest.raises(vessik.KeyNotFoundError) as info:
        await db.get(ns, key)
    assert str(info.value) == ("Key '" + "\u20ac" * 85 + "...[31457280 bytes]' not found in namespace '" +
                               "n" * 256 + "...[300 bytes]'")
    with pytest.raises(vessik.StorageError, match=r"^Storage error: View 'vvv+\.\.\.\[1000000 bytes\]' not found$"):
        await db.query_view("v" * 10**6)


async def test_delete_stores_null_and_keeps_the_key(any_db):
    await any_db.put("ns", "k", {"a": 1})
    assert await any_db.contains("ns", "k") is True
    assert await any_db.delete("ns", "k") is None
    assert await any_db.get("ns", "k") is None
    assert await any_db.contains("ns", "k") is False
    assert await any_db.list_keys("ns") == ["k"]
    assert [h["value"] for h in await any_db.history("ns", "k")] == [{"a": 1}, None]


async def test_contains(db):
    await db.put("ns", "k", 0)
    await db.put("ns", "n", None)
    assert [await db.contains("ns", k) for k in ("k", "n", "never")] == [True, False, False]


async def test_listings_are_in_byte_order(db):
    for ns, key in [("b", "a"), ("b", "B"), ("a", "x"), ("b", "é")]:
        await db.put(ns, key, 1)
    assert await db.list_keys("b") == ["B", "a", "é"]
    assert await db.list_keys("empty") == []
    assert await db.list_namespaces() == ["a", "b"]


async def test_history_entries(db):
    await db.put("ns", "k", {"v": 1})
    await db.put("ns", "k", {"v": 2})
    await db.put("ns", "k", {"v": 1})
    history = await db.history("ns", "k")
    assert [list(h) for h in history] == [["value", "timestamp", "version_id"]] * 3
    assert [h["value"] for h in history] == [{"v": 1}, {"v": 2}, {"v": 1}]
    assert all(TS.match(h["timestamp"]) for h in history)
    assert history[0]["version_id"] == history[2]["version_id"] != history[1]["version_id"]
    assert history[0]["timestamp"] < history[1]["timestamp"] < history[2]["timestamp"]
    with pytest.raises(vessik.KeyNotFoundError):
        await db.history("ns", "never")


async def test_get_at_travels_in_time(db):
    await db.put("ns", "k", "first")
    await asyncio.sleep(0.002)
    await db.put("ns", "k", "second")
    first, second = await db.history("ns", "k")
    assert await db.get_at("ns", "k", first["timestamp"]) == "first"
    assert await db.get_at("ns", "k", second["timestamp"]) == "second"
    assert await db.get_at("ns", "k", "9999-12-31T23:59:59Z") == "second"
    # The same instant written with another offset.
    utc = first["timestamp"].replace("+00:00", "")
    hour = int(utc[11:13])
    shifted = f"{utc[:11]}{(hour + 2) % 24:02d}{utc[13:]}+02:00"
    if hour < 22:
        assert await db.get_at("ns", "k", shifted) == "first"
    with pytest.raises(vessik.KeyNotFoundError,
                       match=r"^No value for key 'k' in namespace 'ns' at timestamp 946684800$"):
        await db.get_at("ns", "k", "2000-01-01T00:00:00Z")
    with pytest.raises(vessik.KeyNotFoundError, match=r"^Key 'never' not found in namespace 'ns'$"):
        await db.get_at("ns", "never", "2000-01-01T00:00:00Z")


async def test_time_travel_answers_the_same_after_a_reopen(tmp_path):
    """A long history read from the time-ordered index, with deletes among its versions, reads
    the same at every version's time once the log has been replayed, and goes on from there."""
    path = str(tmp_path / "db")
    db = await vessik.Database.create_with_path(path)
    for i in range(70):
        await (db.delete("ns", "k") if i % 10 == 9 else db.put("ns", "k", {"v": i}))
    before = await db.history("ns", "k")
    at = [await db.get_at("ns", "k", h["timestamp"]) for h in before]
    assert at == [h["value"] for h in before] and at[9] is None
    del db
    again = await vessik.Database.create_with_path(path)
    assert await again.history("ns", "k") == before
    assert [await again.get_at("ns", "k", h["timestamp"]) for h in before] == at
    await again.put("ns", "k", "after")
    assert [h["value"] for h in await again.history("ns", "k")] == at + ["after"]
    assert await again.get_at("ns", "k", "9999-12-31T23:59:59Z") == "after"


@pytest.mark.parametrize("text, reason", [
    ("2024-01-01", "premature end of input"),
    ("yesterday", "input contains invalid characters"),
    ("2024-01-01T00:00:00Zjunk", "trailing input"),
    ("2024-13-01T00:00:00Z", "input is out of range"),
])
async def test_get_at_refuses_bad_timestamps_at_call_time(db, text, reason):
    with pytest.raises(ValueError, match=f"^Invalid timestamp: {reason}$"):
        db.get_at("ns", "k", text)


async def test_stats_counts_keys_versions_and_namespaces(db):
    assert await db.stats() == {"key_count": 0, "total_versions": 0, "namespace_count": 0}
    for ns, key in [("a", "x"), ("a", "y"), ("a", "x"), ("b", "z")]:
        await db.put(ns, key, key)
    stats = await db.stats()
    assert list(stats) == ["key_count", "total_versions", "namespace_count"]
    assert stats == {"key_count": 3, "total_versions": 4, "namespace_count": 2}
    await db.delete("b", "z")
    assert await db.stats() == {"key_count": 3, "total_versions": 5, "namespace_count": 2}


async def test_workspace_is_a_namespace(db):
    notes = db.workspace("notes")
    other = db.workspace("other")
    assert repr(notes) == "<Workspace 'notes'>"
    assert db.workspace("notes") is not notes
    await notes.put("k", {"x": 1})
    await other.put("k", 2)
    assert await notes.get("k") == {"x": 1}
    assert await other.get("k") == 2
    assert await db.get("notes", "k") == {"x": 1}
    assert await notes.list_keys() == await db.list_keys("notes") == ["k"]
    with pytest.raises(vessik.KeyNotFoundError, match=r"^Key 'never' not found in namespace 'notes'$"):
        await notes.get("never")
    with pytest.raises(TypeError, match="^Unsupported type: cannot convert tuple to JSON$"):
        notes.put("k", (1,))


async def test_workspace_keeps_the_database_alive(db):
    ws = db.workspace("w")
    del db
    await ws.put("k", 1)
    assert await ws.get("k") == 1


async def test_databases_are_independent(db):
    other = db.create()
    await db.put("ns", "k", 1)
    other = await other
    assert await other.contains("ns", "k") is False
