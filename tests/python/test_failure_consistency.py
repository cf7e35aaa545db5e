"""Odd use and failures: values that cannot be stored exactly, empty paths, fork, leaving the program
through an exception with calls in flight, and long reads that must not hold up other calls."""
import asyncio
import gc
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

import vessik
from value_files import value_file_of
from small_disk import mounted_tmpfs

PYTHON_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "python")


def run_script(code, *args, timeout=60):
    """Runs `code` in a fresh interpreter; a hang fails the test instead of stalling the suite."""
    env = dict(os.environ, PYTHONPATH=os.path.abspath(PYTHON_DIR))
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], env=env, capture_output=True,
                              text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the script did not finish within {timeout} s; stderr so far: {e.stderr!r}")


@pytest.mark.parametrize("value, exc", [
    (2**64 + 1, OverflowError),
    (-2**63 - 1, OverflowError),
    ({"a": [10**400]}, OverflowError),
    ("x\ud800", UnicodeEncodeError),
])
async def test_a_value_that_cannot_be_stored_exactly_is_refused_at_call_time(disk_db, value, exc):
    with pytest.raises(exc):
        disk_db.put("ns", "k", value)
    with pytest.raises(exc):
        disk_db.put_batch([("ns", "k", value)])
    assert await disk_db.contains("ns", "k") is False
    assert await disk_db.list_keys("ns") == []


async def test_an_empty_path_is_refused_with_its_reason():
    with pytest.raises(vessik.StorageError, match=r"^Storage error: Invalid database path: it is empty$"):
        await vessik.Database.create_with_path("")


FORK_SCRIPT = """
    import asyncio, os, sys
    import vessik

    async def parent_db():
        db = await vessik.Database.create()
        await db.put("ns", "k", "parent")
        return db

    inherited = asyncio.run(parent_db())
    pid = os.fork()
    if pid == 0:
        async def child():
            db = await vessik.Database.create()
            await db.put("ns", "k", "child")
            assert await db.get("ns", "k") == "child"
            path_db = await vessik.Database.create_with_path(sys.argv[1])
            await path_db.put("ns", "k", 1)
            assert await path_db.get("ns", "k") == 1
            try:
                inherited.get("ns", "k")
            except RuntimeError as e:
                print("inherited:", e, flush=True)
        try:
            asyncio.run(child())
            code = 0
        except BaseException as e:
            print("child failed:", repr(e), flush=True)
            code = 1
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    async def parent_still_works():
        assert await inherited.get("ns", "k") == "parent"
    asyncio.run(parent_still_works())
    sys.exit(os.waitstatus_to_exitcode(status))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_gets_a_runtime_of_its_own_and_refuses_inherited_objects(tmp_path):
    done = run_script(FORK_SCRIPT, str(tmp_path / "child_db"))
    assert done.returncode == 0, done.stdout + done.stderr
    assert ("inherited: this Database was made before the process forked and belongs to the parent process; "
            "open the database again in the child") in done.stdout


LEAVE_SCRIPT = """
    import asyncio, sys
    import vessik

    held = {}

    async def main():
        db = await vessik.Database.create_with_path(sys.argv[1])
        held["db"] = db
        held["futures"] = [db.put("ns", f"k{i}", i) for i in range(200)]
        raise RuntimeError("leaving with puts in flight")

    try:
        asyncio.run(main())
    except RuntimeError:
        # A later put's log line is synced after every earlier one: once it returns, the puts
        # left behind have finished for their closed loop.
        async def settle():
            await held["db"].put("ns", "last", 0)
        asyncio.run(settle())
        raise
"""


def test_calls_finished_for_a_closed_loop_are_released_quietly(tmp_path):
    done = run_script(LEAVE_SCRIPT, str(tmp_path / "db"))
    assert done.returncode == 1
    assert "RuntimeError: leaving with puts in flight" in done.stderr
    assert "Exception ignored" not in done.stderr, done.stderr
    assert "Event loop is closed" not in done.stderr, done.stderr


async def test_a_long_history_walk_holds_up_no_call_of_another_database():
    long = await vessik.Database.create()
    other = await vessik.Database.create()
    versions = 50_000
    await long.put_batch_in_ns("ns", [("k", i) for i in range(versions)])
    walking = asyncio.ensure_future(long.history("ns", "k"))
    putting = asyncio.ensure_future(other.put("ns", "k", 1))
    done, _ = await asyncio.wait({walking, putting}, return_when=asyncio.FIRST_COMPLETED)
    assert putting in done
    assert len(await walking) == versions


async def test_opening_again_right_after_dropping_the_database_is_never_refused(tmp_path):
    path = str(tmp_path / "db")
    refused = 0
    for _ in range(300):
        try:
            db = await vessik.Database.create_with_path(path)
        except vessik.StorageError:
            refused += 1
            continue
        del db
        gc.collect()
    assert refused == 0


@pytest.mark.parametrize("content", [b"\xff\xfe", b"RUNNING\xff"])
async def test_a_lock_file_that_is_not_text_counts_as_unclean(tmp_path, content):
    path = tmp_path / "db"
    db = await vessik.Database.create_with_path(str(path))
    await db.put("ns", "k", 1)
    del db
    gc.collect()
    (path / ".lock").write_bytes(content)
    db = await vessik.Database.create_with_path(str(path))
    assert await db.get("ns", "k") == 1


CRASH_CHILD = """
    import asyncio, itertools, sys
    import vessik

    async def main(path):
        db = await vessik.Database.create_with_path(path)
        counter = itertools.count()

        async def writer():
            while True:
                i = next(counter)
                await db.put("ns", "k", i)
                print(i, flush=True)

        await asyncio.gather(*(writer() for _ in range(50)))

    asyncio.run(main(sys.argv[1]))
"""


@pytest.mark.parametrize("kill_after", [150, 700, 1500])
async def test_every_acknowledged_version_is_in_history_and_get_at_after_sigkill(tmp_path, kill_after):
    path = str(tmp_path / "db")
    env = dict(os.environ, PYTHONPATH=os.path.abspath(PYTHON_DIR))
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(CRASH_CHILD), path], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    acknowledged = set()
    try:
        deadline = asyncio.get_running_loop().time() + 120
        while len(acknowledged) < kill_after:
            assert asyncio.get_running_loop().time() < deadline, "the writer did not acknowledge in time"
            line = child.stdout.readline()
            assert line, child.stderr.read()
            acknowledged.add(int(line))
    finally:
        child.kill()
    rest, _ = child.communicate(timeout=60)
    acknowledged.update(int(v) for v in rest.split())  # given before the kill

    db = await vessik.Database.create_with_path(path)
    history = await db.history("ns", "k")
    assert acknowledged <= {h["value"] for h in history}
    for entry in history:
        assert await db.get_at("ns", "k", entry["timestamp"]) == entry["value"]
    assert await db.get("ns", "k") == history[-1]["value"]


@pytest.fixture
def small_tmpfs(tmp_path):
    """A 2 MiB tmpfs, for filling the disk."""
    with mounted_tmpfs(tmp_path, "2m") as mount_point:
        yield mount_point


async def test_on_a_full_disk_no_failed_put_is_visible_and_every_acknowledged_one_stays(small_tmpfs):
    path = str(small_tmpfs / "db")
    db = await vessik.Database.create_with_path(path)
    acknowledged = {}  # key -> values in order
    failed = []
    n = 0
    while len(failed) < 40:
        batch = [(f"k{(n + i) % 7}", {"n": n + i, "pad": "x" * 1000}) for i in range(20)]
        n += len(batch)
        results = await asyncio.gather(*(db.put("ns", k, v) for k, v in batch), return_exceptions=True)
        for (k, v), r in zip(batch, results):
            if r is None:
                acknowledged.setdefault(k, []).append(v)
            else:
                assert isinstance(r, vessik.StorageError), r
                failed.append((k, v))
        assert n < 100_000, "the disk never filled up"

    async def check(db):
        failed_values = {v["n"] for _, v in failed}
        for k in {f"k{i}" for i in range(7)}:
            history = await db.history("ns", k) if await db.contains("ns", k) else []
            values = [h["value"] for h in history]
            assert not failed_values & {v["n"] for v in values}, k
            # Puts of one gather reach the store in any order: compare the sets of values.
            assert sorted(v["n"] for v in values) == sorted(v["n"] for v in acknowledged.get(k, [])), k
            if values:
                assert await db.get("ns", k) == values[-1]

    await check(db)
    with pytest.raises(vessik.StorageError, match="Writes are refused until the database is reopened"):
        await db.put("ns", "after", 1)
    del db
    gc.collect()
    await check(await vessik.Database.create_with_path(path))


async def test_a_large_batch_on_a_full_disk_fails_whole_and_leaves_no_temporary_file(small_tmpfs):
    """A batch of many new values is made durable by file-system syncs; on a full disk it fails as a
    whole, nothing of it stays visible or comes back, and the batch before it is kept."""
    path = small_tmpfs / "db"
    db = await vessik.Database.create_with_path(str(path))
    kept = [("ns", f"kept{i}", {"i": i}) for i in range(100)]
    assert await db.put_batch(kept) == len(kept)
    lost = [("ns", f"lost{i}", {"i": i}) for i in range(3000)]  # a page each: far more than is free
    with pytest.raises(vessik.StorageError, match="Failed to write value: No space left on device"):
        await db.put_batch(lost)
    assert not list(path.rglob("*.tmp"))

    async def check(db):
        keys = await db.list_keys("ns")
        assert sorted(keys) == sorted(k for _, k, _ in kept)
        assert await db.get("ns", "kept99") == {"i": 99}

    await check(db)
    del db
    gc.collect()
    await check(await vessik.Database.create_with_path(str(path)))


def value_files_and_names(path):
    """The value files of a closed directory, and the value hashes its log lines name."""
    files = {p.parent.name + p.name for p in (path / "values").glob("*/*")}
    named = set()
    for segment in (path / "wal").glob("*.wal"):
        for line in segment.read_text().splitlines():
            if line.strip():
                named.add(json.loads(line)["value_hash"])
    return files, named


@pytest.mark.parametrize("batch_size", [3000, 20])  # file-system syncs, a sync per file
async def test_a_failed_write_on_a_full_disk_leaves_no_value_file_the_log_does_not_name(small_tmpfs, batch_size):
    path = small_tmpfs / "db"
    db = await vessik.Database.create_with_path(str(path))
    assert await db.put_batch([("ns", f"kept{i}", {"i": i}) for i in range(50)]) == 50
    n = 0
    while True:  # batches of one-page values until one fails
        batch = [("ns", f"lost{n + i}", {"n": n + i, "pad": "x" * 1000}) for i in range(batch_size)]
        n += batch_size
        try:
            await db.put_batch(batch)
        except vessik.StorageError:
            break
        assert n < 100_000, "the disk never filled up"
    del db
    gc.collect()
    files, named = value_files_and_names(path)
    assert files == named
    if batch_size == 3000:  # the space the failed batch took is free again
        db = await vessik.Database.create_with_path(str(path))
        assert await db.put_batch([("ns", f"new{i}", {"new": i}) for i in range(50)]) == 50


@pytest.mark.parametrize("content", [b"", b"\x00garbage{", b'"forged"'])
async def test_a_damaged_or_edited_value_file_is_skipped_with_a_warning_naming_it(tmp_path, caplog, content):
    path = tmp_path / "db"
    db = await vessik.Database.create_with_path(str(path))
    await db.put("ns", "k", "first")
    await db.put("ns", "k", "second")
    await db.put("ns", "other", "untouched")
    del db
    gc.collect()
    damaged = next(p for p in (path / "values").rglob("*") if p.is_file() and p.read_bytes() == b'"second"')
    damaged.write_bytes(content)
    caplog.clear()

    db = await vessik.Database.create_with_path(str(path))
    [report] = [r for r in caplog.records if r.name == "vessik.storage"]
    assert report.levelname == "WARNING"
    assert report.getMessage().startswith(f"Value file {damaged} is damaged: ")
    assert report.getMessage().endswith(f"; entry seq=2 skipped file={path / 'wal' / '000001.wal'} line=2")
    assert await db.get("ns", "k") == "first"
    assert [h["value"] for h in await db.history("ns", "k")] == ["first"]
    assert await db.get("ns", "other") == "untouched"



NEAR_THE_DESCRIPTOR_LIMIT_SCRIPT = """
    import asyncio, os, resource, sys
    import vessik

    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    held = [os.open(os.devnull, os.O_RDONLY) for _ in range(760)]  # a server's sockets, say

    async def main():
        db = await vessik.Database.create_with_path(sys.argv[1])
        for b in range(3):
            await db.put_batch([("ns", f"{b}-{i}", {"b": b, "i": i}) for i in range(2000)])
        print(len(await db.list_keys("ns")))

    asyncio.run(main())
"""


@pytest.mark.skipif(resource.getrlimit(resource.RLIMIT_NOFILE)[1] < 1024, reason="needs a descriptor limit of 1,024")
def test_batches_of_new_values_are_stored_at_the_common_descriptor_limit_with_most_in_use(tmp_path):
    done = run_script(NEAR_THE_DESCRIPTOR_LIMIT_SCRIPT, str(tmp_path / "db"))
    assert (done.returncode, done.stdout.strip()) == (0, "6000"), done.stderr


UNREADABLE_VALUE_SCRIPT = """
    import asyncio, os, sys
    import vessik

    # Root reads whatever the permissions say: the opening runs as nobody.
    if os.geteuid() == 0:
        os.setgid(65534)
        os.setuid(65534)

    async def main():
        try:
            await vessik.Database.create_with_path(sys.argv[1])
        except vessik.StorageError as e:
            print(e)

    asyncio.run(main())
"""


@pytest.mark.parametrize("denied, mode, named", [
    ("file", 0, "file"),
    ("folder", 0, "folder"),
    ("folder", 0o444, "file"),  # listed but not searched: whether the file is there is unknown
])
async def test_a_value_that_cannot_be_read_fails_the_opening_naming_its_path(denied, mode, named):
    # Somewhere nobody can reach (a test's own directory sits in one only root may enter).
    top = tempfile.mkdtemp()
    try:
        os.chmod(top, 0o755)
        path = os.path.join(top, "db")
        db = await vessik.Database.create_with_path(path)
        await db.put("ns", "k", "unreadable")
        del db
        gc.collect()
        file = os.path.join(path, await value_file_of(Path(top), "unreadable"))
        if os.geteuid() == 0:
            for at, dirs, files in os.walk(path):
                for name in [at, *(os.path.join(at, n) for n in dirs + files)]:
                    os.chown(name, 65534, 65534)
        os.chmod(file if denied == "file" else os.path.dirname(file), mode)
        shown = file if named == "file" else os.path.dirname(file)
        done = run_script(UNREADABLE_VALUE_SCRIPT, path)
        assert done.stdout.strip() == f"Storage error: Failed to read value: {shown}: Permission denied (os error 13)", \
            done.stderr
    finally:
        shutil.rmtree(top)


def plant_link(at, outside, content):
    if content is not None:
        outside.write_bytes(content)
    at.symlink_to(outside)


# Under the value's name or its temporary name ("<name>.tmp"), before the first put of the value.
@pytest.mark.parametrize("suffix, plant", [
    ("", lambda at, outside: at.write_bytes(b'{"a":')),  # cut short
    ("", lambda at, outside: at.write_bytes(b"")),
    ("", lambda at, outside: plant_link(at, outside, b'{"a":[1,2,3]}')),
    (".tmp", lambda at, outside: plant_link(at, outside, b"outside")),
    (".tmp", lambda at, outside: plant_link(at, outside, None)),  # dangling
], ids=["truncated", "empty", "link", "link at temporary", "dangling link at temporary"])
async def test_a_put_over_a_planted_value_file_survives_reopening_and_writes_nothing_outside(tmp_path, suffix, plant):
    value = {"a": [1, 2, 3]}
    relative = await value_file_of(tmp_path, value)
    path = tmp_path / "db"
    at = path / relative.parent / (relative.name + suffix)
    at.parent.mkdir(parents=True)
    outside = tmp_path / "outside"
    plant(at, outside)
    before = outside.read_bytes() if outside.exists() else None

    db = await vessik.Database.create_with_path(str(path))
    await db.put("ns", "k", value)
    del db
    gc.collect()
    db = await vessik.Database.create_with_path(str(path))
    assert await db.get("ns", "k") == value
    assert not (path / relative).is_symlink()
    assert (outside.read_bytes() if outside.exists() else None) == before


OPEN_SCRIPT = """
    import asyncio, logging, sys
    import vessik
    if sys.argv[2] == "configured":
        logging.basicConfig(stream=sys.stdout, format="%(name)s %(levelname)s %(message)s")
    async def main():
        await vessik.Database.create_with_path(sys.argv[1])
    asyncio.run(main())
"""


@pytest.mark.parametrize("logging_set_up", ["configured", "not configured"])
async def test_a_damage_report_reaches_the_programs_handler_or_else_standard_error(tmp_path, logging_set_up):
    path = tmp_path / "db"
    db = await vessik.Database.create_with_path(str(path))
    await db.put("ns", "k", 1)
    del db
    gc.collect()
    segment = path / "wal" / "000001.wal"
    with open(segment, "a") as f:
        f.write("not an entry\n")
    done = run_script(OPEN_SCRIPT, str(path), logging_set_up)
    assert done.returncode == 0, done.stderr
    report = "Failed to parse WAL entry: "
    where = f" file={segment} line=2"
    if logging_set_up == "configured":
        assert done.stdout.startswith("vessik.storage WARNING " + report) and where in done.stdout, done.stdout
        assert "Warning:" not in done.stderr
    else:
        assert done.stderr.startswith("Warning: " + report) and where in done.stderr, done.stderr
        assert done.stdout == ""
