"""The road of a call: argument errors at call time, signatures and docstrings, the refused
constructor, un-awaited calls, cancellation, opening and reopening a directory, and exit with
calls in flight."""
import ast
import asyncio
import gc
import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import vessik
from vessik import Database, Workspace

# The stub (checked by stubtest in `make test` for names and signatures) documents every method for
# a user's editor; the module's own docstrings are the fixed short texts pinned here.
STUB = pathlib.Path(vessik.__file__).with_name("_internal.pyi")


def stub_methods():
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, ast.ClassDef) and not node.name.endswith("Error"):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not item.name.startswith("__"):
                    yield node.name, item.name, ast.get_docstring(item)


def test_every_method_of_the_stub_has_a_docstring():
    methods = list(stub_methods())
    assert len(methods) == 47  # the 52 methods less the two `__new__` and three `__repr__` slots
    assert [(cls, name) for cls, name, doc in methods if not doc] == []


@pytest.mark.parametrize("method, doc", [
    (Database.create, "Create and initialize a database (async factory)"),
    (Database.create_with_path, "Create a database with persistence at the given path"),
    (Database.put, "Store a value"),
    (Database.put_batch, "Store multiple values as a batch"),
    (Database.put_batch_in_ns, "Store multiple values in a single namespace (simplified API)"),
    (Database.get, "Retrieve a value"),
    (Database.get_at, "Get value at specific timestamp (time travel)"),
    (Database.history, "Get history for a key"),
    (Database.list_keys, "List all keys in a namespace"),
    (Database.list_namespaces, "List all namespaces"),
    (Database.contains, "Check if key exists"),
    (Database.delete, "Delete a key (stores null as tombstone)"),
    (Database.stats, "Get database statistics"),
    (Database.workspace, "Get a workspace handle"),
    (Workspace.put, "Store a value in the workspace"),
    (Workspace.get, "Retrieve a value from the workspace"),
    (Workspace.list_keys, "List all keys in the workspace"),
])
def test_module_docstrings(method, doc):
    assert method.__doc__ == doc


def test_constructor_and_repr_rules():
    with pytest.raises(RuntimeError, match=r"^Use Database\.create\(\) to initialize$"):
        Database()
    with pytest.raises(TypeError, match="No constructor defined"):
        Workspace()


async def test_repr(db):
    assert repr(db) == "<Database instance>"


ARG_ERRORS = [
    (lambda db: db.get("ns"), TypeError, "Database.get() missing 1 required positional argument: 'key'"),
    (lambda db: db.put(), TypeError,
     "Database.put() missing 3 required positional arguments: 'namespace', 'key', and 'value'"),
    (lambda db: db.get_at("ns"), TypeError,
     "Database.get_at() missing 2 required positional arguments: 'key' and 'timestamp'"),
    (lambda db: db.get("ns", "k", "x"), TypeError, "Database.get() takes 2 positional arguments but 3 were given"),
    (lambda db: db.list_keys("a", "b"), TypeError, "Database.list_keys() takes 1 positional arguments but 2 were given"),
    (lambda db: db.get("ns", key="k", colour=1), TypeError, "Database.get() got an unexpected keyword argument 'colour'"),
    (lambda db: db.get("ns", "k", key="k"), TypeError, "Database.get() got multiple values for argument 'key'"),
    (lambda db: db.put("ns", 1, 2), TypeError, "argument 'key': 'int' object cannot be converted to 'str'"),
    (lambda db: db.put(None, "k", 2), TypeError, "argument 'namespace': 'NoneType' object cannot be converted to 'str'"),
    (lambda db: db.put("ns", "k", (1, 2)), TypeError, "Unsupported type: cannot convert tuple to JSON"),
    (lambda db: db.put("ns", "k", float("nan")), ValueError, "Cannot convert NaN to JSON: JSON numbers must be finite"),
    (lambda db: db.get_at("ns", "k", 5), TypeError, "argument 'timestamp': 'int' object cannot be converted to 'str'"),
    (lambda db: db.put_batch_in_ns(1, []), TypeError, "argument 'namespace': 'int' object cannot be converted to 'str'"),
    (lambda db: Database.create_with_path(b"/tmp"), TypeError, "argument 'path': 'bytes' object cannot be converted to 'str'"),
    (lambda db: db.workspace(7), TypeError, "argument 'name': 'int' object cannot be converted to 'str'"),
    (lambda db: db.workspace("w").get(1), TypeError, "argument 'key': 'int' object cannot be converted to 'str'"),
    (lambda db: db.workspace("w").put(), TypeError, "Workspace.put() missing 2 required positional arguments: 'key' and 'value'"),
    (lambda db: Database.put(object(), "ns", "k", 1), TypeError,
     "descriptor 'put' for 'Database' objects doesn't apply to a 'object' object"),
]


@pytest.mark.parametrize("call, error, text", ARG_ERRORS)
@pytest.mark.usefixtures("read_path")
async def test_argument_errors_are_raised_at_call_time(db, call, error, text):
    with pytest.raises(error) as info:
        call(db)
    assert str(info.value) == text
    assert await db.stats() == {"key_count": 0, "total_versions": 0, "namespace_count": 0}


@pytest.mark.usefixtures("read_path")
async def test_keyword_arguments(db):
    await db.put(value=[1], key="k", namespace="ns")
    assert await db.get(key="k", namespace="ns") == [1]
    assert await db.workspace(name="ns").get(key="k") == [1]


def test_no_running_loop_raises_and_stores_nothing():
    async def create():
        return await Database.create()

    async def keys(db):
        return await db.list_keys("ns")

    db = asyncio.run(create())
    with pytest.raises(RuntimeError, match="no running event loop"):
        db.put("ns", "k", 1)
    assert asyncio.run(keys(db)) == []


def nest(levels):
    value = 0
    for _ in range(levels):
        value = [value]
    return value


async def test_value_nested_beyond_the_cap_is_refused(db):
    await db.put("ns", "deep", nest(100))
    assert await db.get("ns", "deep") == nest(100)
    with pytest.raises(RecursionError):
        db.put("ns", "deeper", nest(101))
    with pytest.raises(RecursionError):
        db.put_batch([("ns", "deeper", nest(101))])
    assert await db.list_keys("ns") == ["deep"]


async def test_unawaited_calls_still_run(db):
    for i in range(50):
        db.put("ns", f"k{i}", i)
    late = db.put("ns", "last", 1)
    await asyncio.sleep(0)
    assert await late is None
    # Every put was started before the last one; each completes on its own.
    deadline = time.monotonic() + 60
    while (stats := await db.stats()) != {"key_count": 51, "total_versions": 51, "namespace_count": 1}:
        assert time.monotonic() < deadline, stats
        await asyncio.sleep(0.001)


async def test_cancelled_call_raises_cancelled_error(disk_db):
    futures = [disk_db.put_batch([("ns", f"k{i}", i) for i in range(200)]) for _ in range(20)]
    for f in futures:
        f.cancel()
    for f in futures:
        with pytest.raises(asyncio.CancelledError):
            await f
    # Still usable, and what was stored stays stored.
    await disk_db.put("ns", "after", 1)
    assert await disk_db.get("ns", "after") == 1


async def test_timeout_cancels_an_awaited_call(disk_db):
    try:
        await asyncio.wait_for(disk_db.put_batch([("ns", str(i), i) for i in range(5000)]), 0.0001)
    except asyncio.TimeoutError:
        pass
    await disk_db.put("ns", "after", 1)
    assert await disk_db.contains("ns", "after")


class Ticker:
    """A thread that notes the time about every millisecond, whenever it gets the interpreter lock."""

    def __init__(self):
        self.times = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.times.append(time.perf_counter())
            time.sleep(0.001)

    def __enter__(self):
        self._thread.start()
        deadline = time.monotonic() + 60
        while not self.times:
            assert time.monotonic() < deadline, "the ticking thread never ran"
            time.sleep(0.001)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def longest_gap(self, start, end):
        """The longest time in [start, end] without a tick."""
        points = [start, *(t for t in self.times if start < t < end), end]
        return max(b - a for a, b in zip(points, points[1:]))


# A value whose fold takes a good part of a second: (kinds of database, name, call). The other
# single-value puts (put_with_ttl, the workspace's) take the road of a put on a memory database.
LARGE_VALUE = {"text": "x" * 1_000_000}
LARGE_PUTS = [
    (("memory", "disk"), "put", lambda db: db.put("ns", "big", LARGE_VALUE)),
    (("disk",), "put_batch", lambda db: db.put_batch([("ns", "big", LARGE_VALUE)])),
]


@pytest.mark.parametrize("kind, call", [
    pytest.param(kind, call, id=f"{kind}-{name}") for kinds, name, call in LARGE_PUTS for kind in kinds])
async def test_a_large_put_leaves_the_interpreter_to_other_threads(tmp_path, kind, call):
    # Only converting the value needs the interpreter lock; folding it (the bulk of the put) does
    # not, so the call returns at once and another thread keeps running until the put is done.
    db = await (Database.create() if kind == "memory" else Database.create_with_path(str(tmp_path / "db")))
    with Ticker() as ticker:
        start = time.perf_counter()
        future = call(db)
        returned = time.perf_counter()
        await future
        done = time.perf_counter()
    assert returned - start < (done - start) / 4
    assert ticker.longest_gap(start, done) < (done - start) / 2
    assert await db.get("ns", "big") == LARGE_VALUE


async def timed(call):
    """(seconds from the call to its awaited result, the seconds of the call itself, the result)."""
    start = time.perf_counter()
    future = call()
    returned = time.perf_counter()
    result = await future
    return time.perf_counter() - start, returned - start, result


async def test_store_wide_reads_cost_their_answer_and_leave_the_interpreter_to_other_threads(db):
    # A namespace big enough that listing it takes tens of milliseconds, beside a small one. Listing
    # the big one happens off the interpreter, so the call returns at once and another thread keeps
    # running; the statistics, the namespaces and the small namespace's keys are known without a
    # walk over the store, so each costs a small part of that listing.
    big = [f"{i:06d}" for i in range(200_000)]
    assert await db.put_batch([("big", k, 0) for k in big]) == len(big)
    await db.put_batch([("small", k, 1) for k in "cab"])
    with Ticker() as ticker:
        start = time.perf_counter()
        whole, call, listed = await timed(lambda: db.list_keys("big"))
    assert listed == big
    assert call < whole / 4
    assert ticker.longest_gap(start, start + whole) < whole / 2
    small_reads = [
        (db.stats, {"key_count": len(big) + 3, "total_versions": len(big) + 3, "namespace_count": 2}),
        (db.list_namespaces, ["big", "small"]),
        (lambda: db.list_keys("small"), ["a", "b", "c"]),
    ]
    for read, expected in small_reads:
        runs = [await timed(read) for _ in range(5)]
        assert runs[0][2] == expected
        assert min(r[0] for r in runs) < whole / 10


async def test_results_from_many_loops_in_threads(db):
    def run(n):
        async def main():
            other = await Database.create()
            await asyncio.gather(*(other.put("ns", f"{n}-{i}", i) for i in range(200)))
            return await asyncio.gather(*(other.get("ns", f"{n}-{i}") for i in range(200)))
        return asyncio.run(main())

    results = await asyncio.gather(*(asyncio.to_thread(run, n) for n in range(4)))
    assert results == [list(range(200))] * 4


async def reopen(path):
    """Opens `path` once the previous owner's handle is gone (its last task may still hold it)."""
    gc.collect()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            return await Database.create_with_path(path)
        except vessik.StorageError:
            await asyncio.sleep(0.01)
    return await Database.create_with_path(path)


async def test_puts_racing_batches_of_the_same_keys_read_back_the_same_after_reopening(tmp_path, read_path):
    # A batch holds its keys' write-order stripes while it stores, so puts meeting one take their
    # waiting road; either way each key's log order must be its store order.
    path = str(tmp_path / "db")
    db = await Database.create_with_path(path)
    keys = [f"k{i}" for i in range(40)]

    async def batches():
        for r in range(4):
            await db.put_batch([("ns", k, {"batch": r, "i": i}) for i, k in enumerate(keys * 25)])

    async def puts(p):
        for r in range(120):
            await db.put("ns", keys[(r * 7 + p) % len(keys)], {"put": p, "r": r})

    await asyncio.gather(batches(), puts(0), puts(1), *(db.put("ns", k, "unawaited") for k in keys))
    current = [await db.get("ns", k) for k in keys]
    histories = [await db.history("ns", k) for k in keys]
    del db
    again = await reopen(path)
    assert [await again.get("ns", k) for k in keys] == current
    assert [await again.history("ns", k) for k in keys] == histories


async def test_a_put_cancelled_while_its_entry_is_written_still_stores_and_logs_it(tmp_path):
    path = str(tmp_path / "db")
    db = await Database.create_with_path(path)
    # One at a time: a put issued while another call is in flight goes to a worker instead. The
    # awaited put after each one ends after it (the log completes entries in order).
    for i in range(20):
        f = db.put("ns", f"k{i}", i)
        f.cancel()
        with pytest.raises(asyncio.CancelledError):
            await f
        await db.put("ns", "after", i)
    assert [await db.get("ns", f"k{i}") for i in range(20)] == list(range(20))
    del db
    again = await reopen(path)
    assert [await again.get("ns", f"k{i}") for i in range(20)] == list(range(20))


async def test_a_directory_reopens_with_its_data(tmp_path):
    path = str(tmp_path / "db")
    db = await Database.create_with_path(path)
    await db.put("ns", "k", {"v": 1})
    await db.put("ns", "k", {"v": 2})
    await db.delete("ns", "gone")
    await db.workspace("w").put("x", "y")
    await db.put("ns", "deep", {"d": nest(99)})
    before = await db.stats()
    del db
    again = await reopen(path)
    assert await again.get("ns", "k") == {"v": 2}
    assert [h["value"] for h in await again.history("ns", "k")] == [{"v": 1}, {"v": 2}]
    assert await again.get("ns", "gone") is None
    assert await again.workspace("w").get("x") == "y"
    assert await again.get("ns", "deep") == {"d": nest(99)}
    assert await again.stats() == before


HOLD_IN_ANOTHER_PROCESS = """
import asyncio, sys, vessik
async def main():
    db = await vessik.Database.create_with_path(sys.argv[1])
    print("open", flush=True)
    sys.stdin.read()
asyncio.run(main())
"""


@pytest.mark.parametrize("holder", ["this process", "another process"])
async def test_a_directory_in_use_is_refused(tmp_path, holder):
    path = str(tmp_path / "db")
    if holder == "this process":
        db = await Database.create_with_path(path)
    else:
        other = subprocess.Popen([sys.executable, "-c", HOLD_IN_ANOTHER_PROCESS, path],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert other.stdout.readline() == "open\n"
    with pytest.raises(vessik.StorageError,
                       match=r"^Storage error: Database is already running \(lock file exists\)\. "
                             r"If this is incorrect, remove the lock file manually\.$"):
        await Database.create_with_path(path)
    if holder == "this process":
        assert await db.contains("ns", "k") is False
    else:
        other.stdin.close()
        assert other.wait(timeout=60) == 0


def test_exit_with_calls_in_flight(tmp_path):
    script = textwrap.dedent(f"""
        import asyncio, vessik
        async def main():
            db = await vessik.Database.create_with_path({str(tmp_path / "db")!r})
            mem = await vessik.Database.create()
            pending = [db.put_batch([("ns", str(i), i) for i in range(100)]) for _ in range(20)]
            pending += [mem.put("ns", str(i), i) for i in range(3000)]
            await pending[-1]
            print("exiting")
        asyncio.run(main())
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "exiting\n"


def test_exit_while_disk_databases_close_on_workers(tmp_path):
    """The last reference to each disk database is left to its calls still in flight at exit, so
    the databases (and their lock files) are released on runtime threads while the process exits."""
    script = textwrap.dedent("""
        import asyncio, os, sys, vessik
        async def main(root):
            dbs = [await vessik.Database.create_with_path(os.path.join(root, str(n))) for n in range(8)]
            pending = [db.put_batch([("ns", str(i), i) for i in range(50)]) for db in dbs for _ in range(5)]
            del dbs
            await pending[0]
            print("exiting")
        asyncio.run(main(sys.argv[1]))
    """)
    for run in range(6):
        root = tmp_path / str(run)
        done = subprocess.run([sys.executable, "-c", script, str(root)], capture_output=True, text=True, timeout=120)
        assert (done.returncode, done.stdout) == (0, "exiting\n"), done.stderr


def test_type_stub_lists_every_method():
    import ast
    from pathlib import Path

    stub = ast.parse((Path(vessik.__file__).parent / "_internal.pyi").read_text())
    declared = {node.name: {f.name for f in node.body if isinstance(f, ast.FunctionDef)}
                for node in stub.body if isinstance(node, ast.ClassDef)}
    for cls in (Database, Workspace):
        public = {name for name in vars(cls) if not name.startswith("_")}
        assert public == declared[cls.__name__] - {"__new__"}


def test_many_concurrent_puts_on_disk(tmp_path):
    """More logged writes in flight than the blocking pool has threads all complete."""
    script = textwrap.dedent(f"""
        import asyncio, vessik
        async def main():
            db = await vessik.Database.create_with_path({str(tmp_path / "db")!r})
            await asyncio.gather(*(db.put("ns", str(i), i) for i in range(1000)))
            print((await db.stats())["key_count"])
        asyncio.run(main())
    """)
    try:
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("1,000 concurrent puts on disk never completed")
    assert done.stdout == "1000\n", done.stderr
