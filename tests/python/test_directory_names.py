"""What may stand under each of a database directory's own names (a link to a file outside, a
dangling link, a FIFO, an empty or a full directory, a huge sparse file), left by a crash, a tool or
a hostile user, against opening, a put, reopening and a cluster start: nothing is written through a
link, nothing hangs, nothing is read without a bound, and nothing blocks writes for good."""
import asyncio
import gc
import json
import os

import pytest

import vessik
from vessik import ClusterConfig, ClusterNode
from value_files import value_file_of

VALUE = {"planted": [1, 2, 3]}
HUGE = 2 << 30  # sparse: nothing is written
LIMIT = 60.0  # a hang fails the case instead of stalling the suite

OUTSIDE_TEXT = b"outside, not the database's"


def plant(at, kind, outside):
    at.parent.mkdir(parents=True, exist_ok=True)
    if kind == "link":
        outside.write_bytes(OUTSIDE_TEXT)
        at.symlink_to(outside)
    elif kind == "dangling link":
        at.symlink_to(outside)
    elif kind == "fifo":
        os.mkfifo(at)
    elif kind == "empty directory":
        at.mkdir()
    elif kind == "full directory":
        at.mkdir()
        (at / "kept").write_bytes(b"someone's")
    elif kind == "huge file":
        with open(at, "wb") as f:
            f.truncate(HUGE)



KINDS = ["link", "dangling link", "fifo", "empty directory", "full directory", "huge file"]

# What stands there, as the warnings word it.
KIND_WORD = {"link": "a symbolic link", "dangling link": "a symbolic link", "fifo": "a FIFO",
             "empty directory": "a directory", "full directory": "a directory"}
LOCK_CLEARED = "Something other than a lock file stood under the lock file's name; it was cleared"

NAMES = [".lock", "wal/metadata.json", "wal/metadata.tmp", "wal/000001.wal", "node_id", "node_id.tmp",
         "VALUE", "VALUE.tmp"]
# Temporaries are cleared; the others hold a regular file once written.
TEMPORARY = {"wal/metadata.tmp", "node_id.tmp", "VALUE.tmp"}


# Why a start finds `node_id` unreadable, as its warning says before it takes a new id.
NODE_ID_CAUSE = {
    "link": "is a symbolic link, which is never followed",
    "dangling link": "is a symbolic link, which is never followed",
    "fifo": "is not a regular file",
    "empty directory": "Is a directory",
    "full directory": "Is a directory",
    "huge file": "holds 2147483648 bytes, more than the 256",
}


async def released():
    gc.collect()
    await asyncio.sleep(0)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", NAMES)
async def test_what_stands_under_a_name_is_never_written_through_nor_waited_on(tmp_path, caplog, name, kind):
    value_name = (await value_file_of(tmp_path, VALUE)).as_posix()
    relative = name.replace("VALUE", value_name)
    path = tmp_path / "db"
    at = path / relative
    outside = tmp_path / "outside"
    plant(at, kind, outside)

    async def opening():
        return await asyncio.wait_for(vessik.Database.create_with_path(str(path)), LIMIT)

    async def starting():
        return await asyncio.wait_for(
            ClusterNode.start_with_db(str(path), ClusterConfig(bind_addr="127.0.0.1:0")), LIMIT)
    def warnings():
        return [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]

    # A segment's name holding anything but a file holds no log: every replay passes over it with
    # one warning, and the log goes on in the next segment.
    passed_over = None
    if name == "wal/000001.wal" and kind in KIND_WORD:
        passed_over = (f"Segment skipped: {KIND_WORD[kind]} stands under its name, not a regular file "
                       f"file={at}")

    caplog.clear()
    db = await opening()
    if name == ".lock" and kind in KIND_WORD:
        # Nobody's lock: cleared with one warning, and the lock file made as on a first opening.
        [said] = [m for m in warnings() if m.startswith(LOCK_CLEARED)]
        assert f"path={at}" in said and f"found={KIND_WORD[kind]}" in said, said
    if passed_over is not None:
        assert warnings().count(passed_over) == 1, warnings()
    await asyncio.wait_for(db.put("ns", "k", VALUE), LIMIT)
    await asyncio.wait_for(db.put("ns", "other", "second"), LIMIT)
    del db
    await released()
    db = await opening()
    assert await db.get("ns", "k") == VALUE
    await asyncio.wait_for(db.put("ns", "k", "third"), LIMIT)
    del db
    await released()
    caplog.clear()
    node, db = await starting()
    said = warnings()
    if name == "node_id":
        [cause] = [m for m in said if m.startswith("Node id file is unreadable (")]
        assert NODE_ID_CAUSE[kind] in cause and "this node takes the new id" in cause, cause
    if kind == "full directory" and name in ("node_id", "node_id.tmp"):
        assert [m for m in said if m.startswith("A directory stood under a name")], said
    if passed_over is not None:
        assert said.count(passed_over) == 1, said
    try:
        assert await db.get("ns", "k") == "third"
        assert await db.get("ns", "other") == "second"
    finally:
        await node.stop()
    del db, node
    await released()
    if name in TEMPORARY:
        assert not os.path.lexists(at)
    elif passed_over is not None:
        # Left as it stood; the next segment received every write, in order.
        assert os.path.islink(at) == kind.endswith("link")
        assert at.is_fifo() == (kind == "fifo") and at.is_dir() == kind.endswith("directory")
        if kind == "full directory":
            assert (at / "kept").read_bytes() == b"someone's"
            assert not os.path.lexists(path / "wal" / "000001.wal.aside-1")
        lines = (path / "wal" / "000002.wal").read_text().splitlines()
        assert [json.loads(line)["seq"] for line in lines] == [1, 2, 3]
        assert json.loads((path / "wal" / "metadata.json").read_text())["current_segment"] == 2
    elif name == "wal/000001.wal":
        # The huge segment's content is one damaged line; the log went on in the next segment.
        assert (path / "wal" / "000002.wal").is_file()
    else:
        assert at.is_file() and not at.is_symlink(), relative
        assert at.stat().st_size < HUGE
    if kind == "full directory" and passed_over is None:
        # Moved aside whole, never walked.
        assert (path / (relative + ".aside-1") / "kept").read_bytes() == b"someone's"

    # Nothing outside was written or created.
    if kind == "link":
        assert outside.read_bytes() == OUTSIDE_TEXT
    elif kind == "dangling link":
        assert not os.path.lexists(outside)


# What stands where the log's folder, the values' folder, a value's folder or the file of a value
# the log names belongs: the opening goes on and the writes too. `wal` and `values` may be links an
# operator made (followed, never cleared); a value's folder and file are the database's own: a
# link there is never followed, and nothing outside is written through one.
FOLDER_NAMES = ["wal", "values", "values/D2", "VALUE"]
FOLDER_KINDS = ["file", "fifo", "dangling link", "link inside", "link outside", "empty directory",
                "full directory"]
FOLDER_CLEARED = "Something other than a directory stood under the name of a folder of the database; it was cleared"
WORD = dict(KIND_WORD, **{"file": "a regular file", "link inside": "a symbolic link",
                          "link outside": "a symbolic link"})


@pytest.mark.parametrize("kind", FOLDER_KINDS)
@pytest.mark.parametrize("name", FOLDER_NAMES)
async def test_what_stands_at_a_folder_or_a_logged_value_never_stops_the_opening_nor_the_writes(
        tmp_path, caplog, name, kind):
    path, outside = tmp_path / "db", tmp_path / "outside"
    db = await vessik.Database.create_with_path(str(path))
    await db.put("ns", "k", VALUE)
    del db
    await released()
    [value_file] = [p for p in (path / "values").rglob("*") if p.is_file()]
    value_text = value_file.read_bytes()
    digest = value_file.parent.name + value_file.name
    at = {"wal": path / "wal", "values": path / "values", "values/D2": value_file.parent, "VALUE": value_file}[name]
    operators = name in ("wal", "values")
    # What stood there goes: kept elsewhere by the operator's link, or gone.
    if name == "VALUE":
        at.unlink()
        if kind == "link inside":
            (path / "copy").write_bytes(value_text)
            at.symlink_to(path / "copy")
    elif kind == "link inside":
        at.rename(path / "elsewhere")
        at.symlink_to(path / "elsewhere")
    elif kind == "link outside" and operators:
        at.rename(outside)
        at.symlink_to(outside)
    else:
        at.rename(tmp_path / "gone")
    if kind == "link outside" and not operators:
        # Someone's file under the value's name, outside.
        if name == "VALUE":
            outside.write_bytes(OUTSIDE_TEXT)
        else:
            outside.mkdir()
            (outside / value_file.name).write_bytes(OUTSIDE_TEXT)
        at.symlink_to(outside)
    elif kind == "file":
        at.write_bytes(b"not a folder")
    elif kind != "link inside":
        plant(at, kind, outside)
    outside_before = ({p.name: p.read_bytes() for p in outside.iterdir()}
                      if outside.is_dir() and not operators else None)

    def warnings():
        return [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]

    async def opening():
        return await asyncio.wait_for(vessik.Database.create_with_path(str(path)), LIMIT)

    caplog.clear()
    if name == "wal" and kind == "dangling link":
        # Perhaps the operator's disk, not there yet: the opening says so rather than start empty.
        with pytest.raises(vessik.StorageError, match="Failed to read WAL dir: No such file or directory"):
            await opening()
        assert os.path.islink(at) and not os.path.lexists(outside)
        return
    db = await opening()
    followed = operators and kind.startswith("link ")
    if followed:
        assert await db.get("ns", "k") == VALUE
    else:
        with pytest.raises(vessik.KeyNotFoundError):
            await db.get("ns", "k")
        if name == "wal":
            expected = (f"Log folder skipped: {WORD[kind]} stands under its name, not a directory file={at}"
                        if kind in ("file", "fifo") else None)
        elif name == "VALUE":
            expected = f"Value file {at} is damaged: " + (
                "" if kind == "file" else f"{WORD[kind]} stands under its name, not a regular file; entry seq=1")
        elif name == "values/D2" and "link" in kind:
            expected = (f"Value file {value_file} is out of reach: its folder {at} is a symbolic link, which is "
                        "never followed; entry seq=1 skipped")
        else:
            expected = f"Value not found for hash {digest}"
        said = [m for m in warnings() if expected is not None and m.startswith(expected)]
        assert len(said) == (expected is not None), (expected, warnings())

    caplog.clear()
    if name == "values" and kind == "dangling link":
        # The operator's link, never cleared: the writes say where it leads, and wait for it.
        with pytest.raises(vessik.StorageError, match=f"{at} is a symbolic link that leads to no directory"):
            await asyncio.wait_for(db.put("ns", "k", VALUE), LIMIT)
        assert os.path.islink(at) and not os.path.lexists(outside)
        return
    await asyncio.wait_for(db.put("ns", "k", VALUE), LIMIT)
    await asyncio.wait_for(db.put("ns", "other", "second"), LIMIT)
    cleared = [m for m in warnings() if m.startswith(FOLDER_CLEARED)]
    if name != "VALUE" and (kind in ("file", "fifo") or (name == "values/D2" and "link" in kind)):
        assert cleared == [f"{FOLDER_CLEARED} path={at} found={WORD[kind]}"]
    else:
        assert cleared == []
    del db
    await released()
    db = await opening()
    assert await db.get("ns", "k") == VALUE and await db.get("ns", "other") == "second"
    del db
    await released()

    if followed:
        assert os.path.islink(at) and at.is_dir()
    elif name == "VALUE":
        assert at.is_file() and not at.is_symlink() and at.read_bytes() == value_text
    else:
        assert at.is_dir() and not at.is_symlink()
    if kind == "full directory":
        # Moved aside whole when it stood under a file's name; a folder is kept with what it held.
        kept = path / (str(at.relative_to(path)) + ".aside-1") if name == "VALUE" else at
        assert (kept / "kept").read_bytes() == b"someone's"
    if kind == "link inside" and name == "VALUE":
        assert (path / "copy").read_bytes() == value_text
    elif kind == "link inside" and not followed:
        assert list((path / "elsewhere").iterdir()) == [path / "elsewhere" / value_file.name]
    if not followed:
        # Nothing outside was written or created.
        if kind == "link outside" and name == "VALUE":
            assert outside.read_bytes() == OUTSIDE_TEXT
        elif outside_before is not None:
            assert {p.name: p.read_bytes() for p in outside.iterdir()} == outside_before
        else:
            assert not os.path.lexists(outside)
