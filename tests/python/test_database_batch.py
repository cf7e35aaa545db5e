"""Batch writes: the item walk at call time, the stored items, and what survives a reopen."""
import pytest

import vessik

FULL = ("Each item must be a tuple of (namespace, key, value)",
        "Each tuple must have exactly 3 elements: (namespace, key, value)")
IN_NS = ("Each item must be a tuple of (key, value)", "Each tuple must have exactly 2 elements: (key, value)")


async def test_put_batch_stores_items_in_order(any_db):
    items = [("a", "x", 1), ("b", "y", {"k": [1]}), ("a", "x", 2)]
    assert await any_db.put_batch(items) == 3
    assert await any_db.get("a", "x") == 2
    assert await any_db.get("b", "y") == {"k": [1]}
    assert [h["value"] for h in await any_db.history("a", "x")] == [1, 2]


async def test_put_batch_in_ns_stores_items(any_db):
    assert await any_db.put_batch_in_ns("ns", [("x", 1), ("y", None)]) == 2
    assert await any_db.list_keys("ns") == ["x", "y"]
    assert await any_db.get("ns", "x") == 1


async def test_put_batch_in_ns_replaces_a_cached_value(db):
    await db.put("ns", "x", "old")
    assert await db.get("ns", "x") == "old"
    await db.put_batch_in_ns("ns", [("x", "new")])
    assert await db.get("ns", "x") == "new"


@pytest.mark.parametrize("method", ["put_batch", "put_batch_in_ns"])
async def test_empty_batch(db, method):
    args = ([],) if method == "put_batch" else ("ns", [])
    assert await getattr(db, method)(*args) == 0
    assert await db.stats() == {"key_count": 0, "total_versions": 0, "namespace_count": 0}


@pytest.mark.parametrize("items, error, text", [
    ([["a", "b", 1]], ValueError, FULL[0]),
    ([("a", "b")], ValueError, FULL[1]),
    ([("a", "b", 1, 2)], ValueError, FULL[1]),
    ([("a", "b", 1), (1, "b", 1)], TypeError, "argument 'items': item 1, namespace: 'int' object cannot be converted to 'str'"),
    ([("a", 1, 1)], TypeError, "argument 'items': item 0, key: 'int' object cannot be converted to 'str'"),
    ([("a", "b", 1)] * 5 + [("a", "b", (1,))], TypeError,
     "argument 'items': item 5, value: Unsupported type: cannot convert tuple to JSON"),
    ((("a", "b", 1),), TypeError, "argument 'items': 'tuple' object cannot be converted to 'list'"),
])
async def test_put_batch_refuses_bad_items_and_stores_nothing(db, items, error, text):
    with pytest.raises(error) as info:
        db.put_batch(items)
    assert str(info.value) == text
    assert await db.stats() == {"key_count": 0, "total_versions": 0, "namespace_count": 0}


@pytest.mark.parametrize("items, error, text", [
    ([["k", 1]], ValueError, IN_NS[0]),
    ([("k",)], ValueError, IN_NS[1]),
    ([("k", 1, 2)], ValueError, IN_NS[1]),
    ([(1, 1)], TypeError, "argument 'items': item 0, key: 'int' object cannot be converted to 'str'"),
    ([("k", 1), ("k", {1: 2})], TypeError, "argument 'items': item 1, value: dict key of type 'int' cannot be converted to a string"),
])
async def test_put_batch_in_ns_refuses_bad_items(db, items, error, text):
    with pytest.raises(error) as info:
        db.put_batch_in_ns("ns", items)
    assert str(info.value) == text
    assert await db.list_namespaces() == []


async def test_items_appended_during_the_walk_are_not_visited(db):
    items = []

    class Grow:
        def __index__(self):
            items.append(("ns", "late", 0))
            return 7

    items.extend([("ns", "a", Grow()), ("ns", "b", 2)])
    assert await db.put_batch(items) == 2
    assert await db.list_keys("ns") == ["a", "b"]
    assert await db.get("ns", "a") == 7


async def test_items_removed_during_the_walk_end_it(db):
    items = []

    class Shrink:
        def __index__(self):
            del items[1:]
            return 1

    items.extend([("ns", "a", Shrink()), ("ns", "b", 2), ("ns", "c", 3)])
    assert await db.put_batch(items) == 1
    assert await db.list_keys("ns") == ["a"]


async def test_both_batches_survive_a_reopen(tmp_path):
    path = str(tmp_path / "db")
    db = await vessik.Database.create_with_path(path)
    await db.put_batch([("a", "x", 1), ("a", "x", 2), ("b", "y", [3])])
    await db.put_batch_in_ns("c", [("k", {"v": 4})])
    del db
    again = await vessik.Database.create_with_path(path)
    assert await again.get("a", "x") == 2
    assert [h["value"] for h in await again.history("a", "x")] == [1, 2]
    assert await again.get("b", "y") == [3]
    assert await again.get("c", "k") == {"v": 4}


async def test_a_big_batch_failing_late_in_its_conversion_stores_nothing(db):
    # Chunks of the items before the bad one are already folding when the conversion fails.
    items = [("ns", f"k{i}", {"v": i % 7}) for i in range(5000)]
    items[4000] = ("ns", "bad", {"v": {1, 2}})
    with pytest.raises(TypeError):
        db.put_batch(items)
    assert await db.stats() == {"key_count": 0, "total_versions": 0, "namespace_count": 0}
    items[4000] = ("ns", "k4000", {"v": 0})
    assert await db.put_batch(items) == 5000
    assert (await db.stats())["key_count"] == 5000


async def test_a_big_batch_of_repeated_contents_stores_the_ids_of_single_puts(db):
    await db.put_batch_in_ns("batch", [(f"k{i}", {"v": i % 5}) for i in range(3000)])
    for v in range(5):
        await db.put("single", f"s{v}", {"v": v})
    single = {r["value"]["v"]: r["version_id"] for r in (await db.query("single"))["records"]}
    rows = (await db.query("batch"))["records"]
    assert len(rows) == 3000
    assert all(r["version_id"] == single[r["value"]["v"]] for r in rows)
