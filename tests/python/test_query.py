"""Database.query and the materialized views from Python: results and their dicts, the call-time
refusals of malformed filters and sort keys, view errors, the racing create, the refresh after
writes (a burst of them included) and views that survive a reopen."""
import asyncio
import re
import time

import pytest

import vessik
from vessik import Database

TS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")


@pytest.mark.parametrize("name, signature, doc", [
    ("query", "($self, namespace, filters=None, sort=None, limit=None, offset=None)", "Query data with filters"),
    ("create_view", "($self, name, source_collection, filters=None, description=None, auto_refresh=False)",
     "Create a materialized view"),
    ("refresh_view", "($self, name)", "Refresh a materialized view"),
    ("query_view", "($self, name)", "Query a materialized view"),
    ("list_views", "($self)", "List all views"),
    ("delete_view", "($self, name)", "Delete a view"),
])
def test_signatures_and_docstrings(name, signature, doc):
    method = getattr(Database, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


async def test_argument_binding(db):
    with pytest.raises(TypeError, match=r"^Database\.query\(\) missing 1 required positional argument: 'namespace'$"):
        db.query()
    with pytest.raises(TypeError, match=r"Database\.create_view\(\)"):
        db.create_view("v")
    with pytest.raises(TypeError):
        Database.query_view(object(), "v")


async def fill(db, n=20):
    await db.put_batch([("users", f"u{i:02}", {"n": i, "team": "a" if i % 2 else "b", "age": 20 + i % 5})
                        for i in range(n)])


async def eventually(check, what, seconds=60):
    """Polls `check` until it holds, failing with `what` after the deadline."""
    deadline = time.monotonic() + seconds
    while not await check():
        assert time.monotonic() < deadline, f"{what} did not happen within {seconds} s"
        await asyncio.sleep(0.005)


async def test_query_filters_sorts_and_pages(db):
    await fill(db)
    result = await db.query("users", filters=[{"field": "team", "op": "eq", "value": "a"},
                                              {"field": "n", "op": "gte", "value": 5}],
                            sort=[{"field": "age", "order": "desc"}, {"field": "n"}], limit=3, offset=1)
    assert list(result) == ["total_count", "records"]
    assert result["total_count"] == 8
    assert [r["key"] for r in result["records"]] == ["u19", "u13", "u07"]
    record = result["records"][0]
    assert list(record) == ["key", "value", "timestamp", "version_id"]
    assert record["value"] == {"age": 24, "n": 19, "team": "a"}
    assert TS.match(record["timestamp"])
    assert await db.query("nothing") == {"total_count": 0, "records": []}


async def test_equal_values_share_a_version_id_and_deleted_keys_are_null_rows(db):
    await db.put("ns", "a", {"x": 1})
    await db.put("ns", "b", {"x": 1})
    await db.put("ns", "c", 5)
    await db.delete("ns", "c")
    rows = {r["key"]: r for r in (await db.query("ns"))["records"]}
    assert rows["a"]["version_id"] == rows["b"]["version_id"]
    assert rows["c"]["value"] is None
    ne = await db.query("ns", filters=[{"field": "x", "op": "ne", "value": 1}])
    assert [r["key"] for r in ne["records"]] == ["c"]


@pytest.mark.parametrize("op, value, keys", [
    ("eq", 1, ["i"]), ("eq", 1.0, ["f"]), ("gte", 1, ["f", "i"]), ("lt", 1, []), ("ne", 1, ["f", "s"]),
    ("gt", "0", ["s"]),
])
async def test_operators_follow_the_value_order(db, op, value, keys):
    await db.put_batch([("ns", "i", {"v": 1}), ("ns", "f", {"v": 1.0}), ("ns", "s", {"v": "1"})])
    result = await db.query("ns", filters=[{"field": "v", "op": op, "value": value}], sort=[{"field": "v"}])
    assert sorted(r["key"] for r in result["records"]) == keys


@pytest.mark.parametrize("kwargs, error, text", [
    ({"filters": ({"field": "a", "op": "eq", "value": 1},)}, TypeError, "argument 'filters'"),
    ({"filters": {"field": "a", "op": "eq", "value": 1}}, TypeError, "argument 'filters'"),
    ({"filters": [1]}, TypeError, "item 0 must be a dict"),
    ({"filters": [{"field": "a", "value": 1}]}, ValueError, "has no 'op'"),
    ({"filters": [{"op": "eq", "value": 1}]}, ValueError, "has no 'field'"),
    ({"filters": [{"field": "a", "op": "eq"}]}, ValueError, "has no 'value'"),
    ({"filters": [{"field": 1, "op": "eq", "value": 1}]}, TypeError, "'field' must be a str"),
    ({"filters": [{"field": "a", "op": 1, "value": 1}]}, TypeError, "'op' must be a str"),
    ({"filters": [{"field": "a", "op": "GT", "value": 1}]}, ValueError, "unknown op 'GT'"),
    ({"filters": [{"field": "a", "op": "", "value": 1}]}, ValueError, "unknown op ''"),
    ({"filters": [{"field": "a", "op": "eq", "value": (1, 2)}]}, TypeError,
     "^Unsupported type: cannot convert tuple to JSON$"),
    ({"sort": "a"}, TypeError, "argument 'sort'"),
    ({"sort": [("a", "asc")]}, TypeError, "item 0 must be a dict"),
    ({"sort": [{"order": "asc"}]}, ValueError, "has no 'field'"),
    ({"sort": [{"field": 1}]}, TypeError, "'field' must be a str"),
    ({"sort": [{"field": "a", "order": "DESC"}]}, ValueError, "'order' must be 'asc' or 'desc'"),
    ({"sort": [{"field": "a", "order": None}]}, TypeError, "'order' must be a str, not NoneType"),
    ({"limit": -1}, OverflowError, "argument 'limit'"),
    ({"offset": 2**64}, OverflowError, "argument 'offset'"),
    ({"limit": 1.5}, TypeError, "argument 'limit'"),
])
async def test_malformed_query_arguments_refuse_the_call(db, kwargs, error, text):
    with pytest.raises(error, match=text):
        db.query("ns", **kwargs)


@pytest.mark.parametrize("method", ["query", "create_view"])
async def test_a_filters_list_that_shrinks_while_it_is_read_is_refused(db, method):
    filters = []

    class Shrink:
        def __index__(self):
            del filters[1:]  # would silently drop the second filter
            return 1

    filters.extend([{"field": "a", "value": Shrink(), "op": "eq"}, {"field": "b", "value": 2, "op": "eq"}])
    args = ("ns", filters) if method == "query" else ("view", "ns", filters)
    with pytest.raises(RuntimeError, match="^argument 'filters': list changed size during iteration$"):
        getattr(db, method)(*args)
    assert await db.list_views() == []


async def test_query_argument_order_and_accepted_forms(db):
    with pytest.raises(TypeError, match="argument 'namespace'"):
        db.query(1, limit=-1)
    await db.put("ns", "k", {"a": 2})
    for order in ("asc", "Asc", "desc", "Desc"):
        assert (await db.query("ns", sort=[{"field": "a", "order": order}]))["total_count"] == 1
    assert (await db.query("ns", None, None, None, None))["total_count"] == 1
    assert (await db.query("ns", limit=0))["records"] == []


async def test_views_create_list_query_refresh_delete(any_db):
    db = any_db
    await fill(db)
    before = time.time()
    assert await db.create_view("as", "users", [{"field": "team", "value": "a"}], "team a", True) is None
    await db.create_view("bs", "users", filters=[{"field": "team", "op": "eq", "value": "b"}])
    views = sorted(await db.list_views(), key=lambda v: v["name"])
    assert [list(v) for v in views] == [["name", "source_collection", "created_at", "description", "auto_refresh"]] * 2
    assert [(v["name"], v["description"], v["auto_refresh"]) for v in views] == [("as", "team a", True), ("bs", "", False)]
    assert TS.match(views[0]["created_at"])
    assert (await db.query_view("as"))["total_count"] == 10
    assert await db.refresh_view("as") is None
    with pytest.raises(vessik.StorageError, match=r"^Storage error: View 'as' already exists$"):
        await db.create_view("as", "users")
    assert await db.delete_view("as") is None
    for call in (db.query_view, db.refresh_view, db.delete_view):
        with pytest.raises(vessik.StorageError, match=r"^Storage error: View 'as' not found$"):
            await call("as")
    await db.create_view("as", "users")
    assert (await db.query_view("as"))["total_count"] == 20
    assert before <= time.time()


@pytest.mark.parametrize("args, kwargs, error, text", [
    (("v", "users", [{"field": "team", "op": "gt", "value": "a"}]), {}, ValueError, "equality only"),
    (("v", "users", [{"field": "team", "op": 1, "value": "a"}]), {}, TypeError, "'op' must be a str"),
    (("v", "users", [{"field": "team"}]), {}, ValueError, "has no 'value'"),
    (("v", "users", [{"value": 1}]), {}, ValueError, "has no 'field'"),
    (("v", "users", [("team", "a")]), {}, TypeError, "item 0 must be a dict"),
    (("v", "users", ({"field": "team", "value": "a"},)), {}, TypeError, "argument 'filters'"),
    (("v", "users", [{"field": "team", "value": {1, 2}}]), {}, TypeError, "cannot convert set to JSON"),
    (("v", "users"), {"auto_refresh": 1}, TypeError, "argument 'auto_refresh'"),
    (("v", "users"), {"auto_refresh": None}, TypeError, "argument 'auto_refresh'"),
    (("v", "users"), {"description": 5}, TypeError, "argument 'description'"),
])
async def test_malformed_view_arguments_refuse_the_call_and_store_nothing(db, args, kwargs, error, text):
    with pytest.raises(error, match=text):
        db.create_view(*args, **kwargs)
    await asyncio.sleep(0)
    assert await db.list_views() == []
    assert await db.list_keys("__views") == []


async def test_of_many_racing_creates_exactly_one_succeeds(any_db):
    await fill(any_db, 200)
    results = await asyncio.gather(*(any_db.create_view("race", "users", [{"field": "team", "value": t}])
                                     for t in ["a", "b"] * 25), return_exceptions=True)
    assert sum(r is None for r in results) == 1
    assert all(str(r) == "Storage error: View 'race' already exists" for r in results if r is not None)
    assert [v["name"] for v in await any_db.list_views()] == ["race"]


async def test_views_follow_writes_and_a_burst_settles_fresh(db):
    await fill(db)
    await db.create_view("as", "users", [{"field": "team", "value": "a"}])
    await db.put("users", "new", {"team": "a"})

    async def caught_up():
        return (await db.query_view("as"))["total_count"] == 11
    await eventually(caught_up, "the refresh after a put")

    for start in range(0, 10_000, 1000):
        await asyncio.gather(*(db.put("users", f"burst{i % 300}", {"team": "ab"[i % 2], "i": i})
                               for i in range(start, start + 1000)))

    async def fresh():
        view = await db.query_view("as")
        run = await db.query("users", filters=[{"field": "team", "op": "eq", "value": "a"}])
        key = lambda r: r["key"]  # noqa: E731
        return view["total_count"] == run["total_count"] and sorted(view["records"], key=key) == sorted(run["records"], key=key)
    await eventually(fresh, "the view catching up with the burst")


async def test_views_survive_a_reopen(tmp_path):
    path = str(tmp_path / "db")
    db = await Database.create_with_path(path)
    await fill(db)
    await db.create_view("kept", "users", [{"field": "team", "value": "b"}], description="d")
    await db.create_view("dropped", "users")
    await db.delete_view("dropped")
    assert len(await db.history("__views", "kept")) == 2
    await db.refresh_view("kept")
    assert len(await db.history("__views", "kept")) == 2, "a refresh stores nothing"
    assert [h["value"] for h in await db.history("__views", "dropped")][2:] == [None, None]
    del db
    deadline = time.monotonic() + 30
    while True:
        try:
            again = await Database.create_with_path(path)
            break
        except vessik.StorageError:
            assert time.monotonic() < deadline, "the database was not released"
            await asyncio.sleep(0.01)
    views = await again.list_views()
    assert [(v["name"], v["description"]) for v in views] == [("kept", "d")]
    assert (await again.query_view("kept"))["total_count"] == 10
    await again.create_view("dropped", "users")


@pytest.mark.parametrize("change", ["create", "delete"])
async def test_a_view_change_whose_log_write_fails_is_taken_back(tmp_path, change):
    path = tmp_path / "db"
    db = await Database.create_with_path(str(path))
    await fill(db)
    if change == "delete":
        await db.create_view("v", "users", [{"field": "team", "value": "a"}])
    before = await db.list_views()
    # A link that leads nowhere where the value files' directory belongs (never cleared: it may be
    # an operator's disk not there yet) fails the log write of a new value.
    (path / "values").rename(path / "values.saved")
    (path / "values").symlink_to(path / "nowhere")
    with pytest.raises(vessik.StorageError):
        await (db.create_view("v", "users") if change == "create" else db.delete_view("v"))
    assert await db.list_views() == before
    if change == "create":
        assert not await db.contains("__views", "v")
        with pytest.raises(vessik.StorageError, match="Writes are refused"):
            await db.create_view("v", "users")
    else:
        assert (await db.query_view("v"))["total_count"] == 10
        assert (await db.get("__views", "v"))["name"] == "v"


FILTERS = [
    [{"field": "team", "op": "eq", "value": "a"}],
    [{"field": "n", "op": "gte", "value": 250}, {"field": "team", "op": "eq", "value": "c"}],
    [{"field": "n", "op": "lt", "value": 40}],
    [],
]
PREDICATES = [
    lambda v: v.get("team") == "a",
    lambda v: v.get("n", -1) >= 250 and v.get("team") == "c",
    lambda v: v.get("n", 10**9) < 40,
    lambda v: True,
]


@pytest.mark.parametrize("case", range(len(FILTERS)))
async def test_a_query_gives_the_rows_the_same_filter_keeps_in_python_beside_other_namespaces(db, case):
    # One namespace holding most of the store, mid-sized and tiny ones, and names that prefix others.
    sizes = {"big": 2500, "mid": 300, "bi": 12, "": 5, "tiny": 3}
    await db.put_batch([(ns, f"k{i}", {"n": i, "team": "abc"[i % 3], "tie": i % 7})
                        for ns, n in sizes.items() for i in range(n)])
    for i in range(0, 300, 11):
        await db.delete("mid", f"k{i}")
    filters, keep = FILTERS[case], PREDICATES[case]
    for ns in [*sizes, "none"]:
        stored = {k: await db.get(ns, k) for k in await db.list_keys(ns)}
        # A deleted key reads back as a null row, which only a query without filters keeps.
        want = {k for k, v in stored.items() if (keep(v) if isinstance(v, dict) else not filters)}
        rows = (await db.query(ns, filters=filters))["records"]
        assert len(rows) == len(want) and {r["key"] for r in rows} == want, ns
        assert all(r["value"] == stored[r["key"]] for r in rows), ns
        # A sort keeps the order of the rows it ties, and a view holds the query's rows in its order.
        tied = (await db.query(ns, filters=filters, sort=[{"field": "tie"}]))["records"]
        valued = [r for r in rows if r["value"] is not None]
        assert ([r["key"] for r in tied if r["value"] is not None]
                == [r["key"] for r in sorted(valued, key=lambda r: r["value"]["tie"])]), ns
        if all(f["op"] == "eq" for f in filters):
            await db.create_view(f"v{ns}", ns, [{"field": f["field"], "value": f["value"]} for f in filters])
            assert [r["key"] for r in (await db.query_view(f"v{ns}"))["records"]] == [r["key"] for r in rows], ns
