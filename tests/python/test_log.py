"""Core log events forwarded to Python's logging, through the test probe's own sink, and the levels of
a program that configures logging after import and changes it while it runs."""
import json
import logging
import subprocess
import sys
import textwrap

import pytest

import _probe
import vessik  # noqa: F401  (adds the package's NullHandler)

CORE, CLUSTER, STORAGE = 0, 1, 2
TRACE, DEBUG, INFO, WARN, ERROR, OFF = range(6)


@pytest.fixture
def levels():
    """Restores the three loggers' levels and the sink's cached level after a test."""
    names = ["vessik.core", "vessik.cluster", "vessik.storage"]
    saved = {n: logging.getLogger(n).level for n in names}
    yield
    for n, level in saved.items():
        logging.getLogger(n).setLevel(level)
    _probe.refresh_log_level()


def test_package_adds_only_a_null_handler():
    handlers = logging.getLogger("vessik").handlers
    assert [type(h) for h in handlers] == [logging.NullHandler]


@pytest.mark.parametrize("target, name", [(CORE, "vessik.core"), (CLUSTER, "vessik.cluster"), (STORAGE, "vessik.storage")])
def test_events_from_a_native_thread_reach_their_logger(caplog, levels, target, name):
    caplog.set_level(logging.DEBUG, logger=name)
    _probe.refresh_log_level()
    assert _probe.min_level() == DEBUG
    _probe.log_from_thread(target, INFO, "opened", {"path": "/tmp/x", "keys": "3"})
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [(name, logging.INFO, "opened path=/tmp/x keys=3")]


def test_events_below_every_logger_level_are_dropped(caplog, levels):
    for n in ["vessik.core", "vessik.cluster", "vessik.storage"]:
        logging.getLogger(n).setLevel(logging.ERROR)
    _probe.refresh_log_level()
    assert _probe.min_level() == ERROR
    _probe.log_from_thread(CORE, WARN, "quiet", {})
    _probe.log_from_thread(CORE, ERROR, "loud", {})
    assert [r.getMessage() for r in caplog.records] == ["loud"]


def test_levels_map_to_logging_levels(caplog, levels):
    caplog.set_level(1, logger="vessik.storage")
    _probe.refresh_log_level()
    for level in (TRACE, DEBUG, INFO, WARN, ERROR):
        _probe.log_from_thread(STORAGE, level, "m", {})
    assert [r.levelno for r in caplog.records] == [5, 10, 20, 30, 40]


def test_disabled_logging_turns_events_off(levels):
    logging.disable(logging.CRITICAL)
    try:
        _probe.refresh_log_level()
        assert _probe.min_level() == OFF
    finally:
        logging.disable(logging.NOTSET)


def test_exit_with_a_native_thread_still_logging():
    script = textwrap.dedent("""
        import logging, sys, threading
        sys.path.insert(0, %r)
        import _probe
        seen = threading.Event()
        class Mark(logging.Handler):
            def emit(self, record):
                seen.set()
        logging.getLogger("vessik.core").addHandler(Mark())
        logging.getLogger("vessik.core").setLevel(logging.INFO)
        _probe.refresh_log_level()
        _probe.log_in_background(0, 2, "tick")
        seen.wait()
        print("exiting")
    """ % (str(__import__("pathlib").Path(__file__).parent),))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "exiting\n"


# A program that imports vessik first and configures logging afterwards, then changes levels while
# it runs. Each step changes `logging` and then makes PUTS puts; the records of each step and of
# the opening are printed as JSON, one line per step.
LEVELS_OVER_TIME = textwrap.dedent("""
    import asyncio, json, logging, sys
    import vessik

    class Keep(logging.Handler):
        def __init__(self):
            super().__init__()
            self.records = []
        def emit(self, record):
            self.records.append(record.getMessage())

    def disable_core(flag):
        logging.getLogger("vessik.core").disabled = flag

    STEPS = [
        ("root lowered to WARNING", lambda: logging.getLogger().setLevel(logging.WARNING)),
        ("vessik.core raised to INFO", lambda: logging.getLogger("vessik.core").setLevel(logging.INFO)),
        ("logging.disable(INFO)", lambda: logging.disable(logging.INFO)),
        ("logging.disable(NOTSET)", lambda: logging.disable(logging.NOTSET)),
        ("vessik.core disabled", lambda: disable_core(True)),
        ("vessik.core enabled again", lambda: disable_core(False)),
        ("vessik.core lowered to WARNING", lambda: logging.getLogger("vessik.core").setLevel(logging.WARNING)),
    ]

    async def main(path, puts):
        keep = Keep()
        logging.basicConfig(level=logging.INFO, handlers=[keep])
        db = await vessik.Database.create_with_path(path)
        print(json.dumps(["opening", keep.records]))
        for name, change in STEPS:
            keep.records.clear()
            change()
            for i in range(puts):
                await db.put("ns", "k", i)
            print(json.dumps([name, sum(r.startswith("Put operation completed") for r in keep.records)]))

    asyncio.run(main(sys.argv[1], int(sys.argv[2])))
""")
PUTS = 50


def test_levels_set_after_import_and_changed_at_run_time_count_from_the_next_call(tmp_path):
    path = str(tmp_path / "db")
    done = subprocess.run([sys.executable, "-c", LEVELS_OVER_TIME, path, str(PUTS)], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    name, opening = lines[0]
    assert name == "opening"
    assert opening[:1] == [f"Starting Vessik with persistence db_path={path}"]
    assert "Database loaded from WAL keys=0" in opening
    assert lines[1:] == [
        ["root lowered to WARNING", 0],
        ["vessik.core raised to INFO", PUTS],
        ["logging.disable(INFO)", 0],
        ["logging.disable(NOTSET)", PUTS],
        ["vessik.core disabled", 0],
        ["vessik.core enabled again", PUTS],
        ["vessik.core lowered to WARNING", 0],
    ]
