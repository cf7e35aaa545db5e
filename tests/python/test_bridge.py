"""The asyncio bridge: futures made on the caller's loop, completed from the runtime's threads."""
import asyncio
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

import _probe

HERE = str(Path(__file__).parent)


async def test_result_arrives_as_plain_python_objects():
    future = _probe.call_value({"b": [1, 2.5, None], "a": 2**64 - 1})
    assert isinstance(future, asyncio.Future)
    assert await future == {"a": 2**64 - 1, "b": [1, 2.5, None]}


async def test_core_error_is_raised_at_await():
    future = _probe.call_error("missing")
    with pytest.raises(_probe.exception_class("KeyNotFoundError"), match="^Key 'missing' not found in namespace 'ns'$"):
        await future


async def test_fault_in_a_body_is_an_ordinary_exception():
    with pytest.raises(Exception, match="body broke"):
        await _probe.call_fault()


def test_no_running_loop_raises_and_starts_nothing():
    before = _probe.events()
    with pytest.raises(RuntimeError, match="no running event loop"):
        _probe.call_note()
    assert _probe.events() == before


async def test_unawaited_call_still_runs():
    before = _probe.events()
    _probe.call_note()
    await asyncio.to_thread(_probe.wait_events, before + 1)


async def test_cancel_stops_the_body_at_its_wait():
    before = _probe.events()
    future = _probe.call_wait()
    await asyncio.sleep(0)
    future.cancel()
    with pytest.raises(asyncio.CancelledError):
        await future
    # The loop keeps running meanwhile: the done-callback that signals the cancellation runs on it.
    await asyncio.to_thread(_probe.wait_events, before + 1)  # the body saw it and ended


async def test_wait_for_timeout_cancels():
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(_probe.call_wait(), 0.01)


async def test_many_concurrent_calls():
    values = list(range(2000))
    assert await asyncio.gather(*(_probe.call_value(v) for v in values)) == values


def test_calls_from_several_loops_in_several_threads():
    results = {}

    def worker(n):
        async def main():
            return await asyncio.gather(*(_probe.call_value([n, i]) for i in range(300)))
        results[n] = asyncio.run(main())

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {n: [[n, i] for i in range(300)] for n in range(6)}


def test_exit_with_calls_in_flight():
    script = textwrap.dedent(f"""
        import asyncio, sys
        sys.path.insert(0, {HERE!r})
        import _probe
        async def main():
            pending = [_probe.call_wait() for _ in range(50)]
            pending += [_probe.call_value(i) for i in range(5000)]
            await pending[-1]
            print("exiting")
        asyncio.run(main())
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "exiting\n"


def test_closed_loop_leaves_the_future_pending(monkeypatch):
    reported = []
    seen = threading.Event()

    def hook(info):
        reported.append(info.exc_value)
        seen.set()

    monkeypatch.setattr(sys, "unraisablehook", hook)
    loop = asyncio.new_event_loop()

    async def start():
        return _probe.call_gated()

    future = loop.run_until_complete(start())
    loop.close()
    _probe.open_gate()
    assert seen.wait(60)
    assert [str(e) for e in reported] == ["Event loop is closed"]
    assert not future.done()
