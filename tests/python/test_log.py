"""Core log events forwarded to Python's logging, through the test probe's own sink, and the levels of
a program that configures logging after import and changes it while it runs or while calls are in
flight."""
import asyncio
import json
import logging
import subprocess
import sys
import textwrap
import threading

import pytest

import _probe
import vessik  # also adds the package's NullHandler

CORE, CLUSTER, STORAGE = 0, 1, 2
TRACE, DEBUG, INFO, WARN, ERROR, OFF = range(6)


@pytest.fixture
def levels():
    """Restores the three loggers' levels and the sink's cached level after a test."""
    names = ["vessik.core", "vessik.cluster", "vessik.storage"]
    saved = {n: logging.getLogger(n).level for n in names}
    yield
    logging.disable(logging.NOTSET)
    for n, level in saved.items():
        logging.getLogger(n).setLevel(level)
        logging.getLogger(n).disabled = False
    _probe.refresh_log_level()


class Keep(logging.Handler):
    def __init__(self):
        super().__init__()
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())

    def count(self, prefix):
        return sum(m.startswith(prefix) for m in self.messages)


@pytest.fixture
def core(levels):
    """The core logger at INFO with a handler that keeps what it sees."""
    logger = logging.getLogger("vessik.core")
    keep = Keep()
    logger.addHandler(keep)
    logger.setLevel(logging.INFO)
    yield logger, keep
    logger.removeHandler(keep)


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

    def replace_core_cache_then_lower():
        # As a program resetting logger state does: the cache object that held the answers so far
        # is dropped, and `logging` empties only the one that stands in its place.
        logging.getLogger("vessik.core")._cache = {}
        logging.getLogger("vessik.core").setLevel(logging.WARNING)

    STEPS = [
        ("root lowered to WARNING", lambda: logging.getLogger().setLevel(logging.WARNING)),
        ("vessik.core raised to INFO", lambda: logging.getLogger("vessik.core").setLevel(logging.INFO)),
        ("logging.disable(INFO)", lambda: logging.disable(logging.INFO)),
        ("logging.disable(NOTSET)", lambda: logging.disable(logging.NOTSET)),
        ("vessik.core disabled", lambda: disable_core(True)),
        ("vessik.core enabled again", lambda: disable_core(False)),
        ("vessik.core lowered to WARNING", lambda: logging.getLogger("vessik.core").setLevel(logging.WARNING)),
        ("vessik.core raised to INFO again", lambda: logging.getLogger("vessik.core").setLevel(logging.INFO)),
        ("vessik.core's cache replaced, then lowered to WARNING", replace_core_cache_then_lower),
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


def test_levels_set_after_import_and_changed_at_run_time_count_for_the_next_puts(tmp_path):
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
        ["vessik.core raised to INFO again", PUTS],
        ["vessik.core's cache replaced, then lowered to WARNING", 0],
    ]


def core_level(level):
    return lambda: logging.getLogger("vessik.core").setLevel(level)


def core_disabled(flag):
    def change():
        logging.getLogger("vessik.core").disabled = flag
    return change


def a_call():
    _probe.events()  # a call through the method wrapper, as every method of the module is


# (start, changes made while the events wait, whether logging takes them when they are made)
WHILE_EVENTS_WAIT = {
    "raised and lowered again, a call between": ([], [core_level(logging.WARNING), a_call, core_level(logging.INFO)], True),
    "lowered, no call after": ([core_level(logging.WARNING)], [core_level(logging.INFO)], True),
    "lowered, a call after": ([core_level(logging.WARNING)], [core_level(logging.INFO), a_call], True),
    "raised": ([], [core_level(logging.WARNING)], False),
    "raised, a call after": ([], [core_level(logging.WARNING), a_call], False),
    "logging.disable and back, a call between": (
        [], [lambda: logging.disable(logging.INFO), a_call, lambda: logging.disable(logging.NOTSET)], True),
    "disabled by hand, a call after": ([], [core_disabled(True), a_call], False),
    "enabled again by hand, a call after": ([core_disabled(True), a_call], [core_disabled(False), a_call], True),
}


@pytest.mark.parametrize("start, changes, taken", WHILE_EVENTS_WAIT.values(), ids=WHILE_EVENTS_WAIT.keys())
def test_an_event_is_emitted_when_logging_enables_it_as_it_is_made(core, start, changes, taken):
    logger, keep = core
    for change in start:
        change()
    _probe.log_later(CORE, INFO, "late", 20)
    for change in changes:
        change()
    _probe.release_logs()
    assert keep.count("late") == (20 if taken else 0)
    # Once logging refused one, the rest cost no interpreter lock: the facade drops them early.
    assert (_probe.min_levels()[CORE] <= INFO) == taken


def test_levels_flipped_from_threads_end_at_the_last_one(core):
    logger, keep = core
    _probe.log_now(CORE, INFO, "noise", 3000)

    def flip(n):
        for i in range(300):
            logger.setLevel(logging.WARNING if (i + n) % 2 else logging.INFO)

    flippers = [threading.Thread(target=flip, args=(n,)) for n in range(4)]
    for t in flippers:
        t.start()
    for t in flippers:
        t.join()
    logger.setLevel(logging.INFO)
    _probe.log_later(CORE, INFO, "last", 20)
    _probe.release_logs()
    assert keep.count("last") == 20
    logger.setLevel(logging.WARNING)
    _probe.log_later(CORE, INFO, "refused", 20)
    _probe.release_logs()
    assert keep.count("refused") == 0
    assert _probe.min_levels()[CORE] == WARN


async def test_records_of_puts_in_flight_survive_a_brief_level_change(core, tmp_path):
    logger, keep = core
    db = await vessik.Database.create_with_path(str(tmp_path / "db"))
    other = await vessik.Database.create()
    interval = sys.getswitchinterval()
    # The workers that make the records wait for this thread's interpreter lock until it awaits, so
    # the change below is over before any of them asks `logging`.
    sys.setswitchinterval(60)
    try:
        puts = [db.put("ns", f"k{i}", i) for i in range(20)]
        logger.setLevel(logging.WARNING)
        manager = other.identities()  # kept: dropping a handle lets the interpreter lock go
        logger.setLevel(logging.INFO)
    finally:
        sys.setswitchinterval(interval)
    del manager
    await asyncio.gather(*puts)
    assert keep.count("Put operation completed") == 20
