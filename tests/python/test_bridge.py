"""The asyncio bridge: futures made on the caller's loop, completed from the runtime's threads."""
import asyncio
import gc
import subprocess
import sys
import textwrap
import threading
import time
import weakref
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


async def test_a_body_out_of_memory_is_memory_error():
    with pytest.raises(MemoryError):
        await _probe.call_out_of_memory()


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
    before, waits = _probe.events(), _probe.waits()
    future = _probe.call_wait()
    await asyncio.to_thread(_probe.wait_waits, waits + 1)  # the body started
    future.cancel()
    with pytest.raises(asyncio.CancelledError):
        await future
    # The loop keeps running meanwhile: the done-callback that signals the cancellation runs on it.
    await asyncio.to_thread(_probe.wait_events, before + 1)  # the body saw it and ended


async def test_a_cancel_at_any_moment_stops_the_body_or_keeps_it_from_starting():
    # Cancelled at once, after one pass of the loop or a moment later, so while the call waits for
    # its launch, is being started or has reached its wait: every call completes and every body
    # that started saw its cancellation.
    waits, events, unfinished = _probe.waits(), _probe.events(), _probe.unfinished()
    futures = []
    for delay in [None, 0, 0.0002, 0.001] * 25:
        future = _probe.call_wait()
        if delay is not None:
            await asyncio.sleep(delay)
        future.cancel()
        futures.append(future)
    results = await asyncio.gather(*futures, return_exceptions=True)
    assert all(isinstance(r, asyncio.CancelledError) for r in results)

    def settled():
        return _probe.unfinished() <= unfinished and _probe.events() - events == _probe.waits() - waits

    deadline = time.monotonic() + 60
    while not settled() and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    assert _probe.unfinished() <= unfinished
    assert _probe.events() - events == _probe.waits() - waits


async def test_wait_for_timeout_cancels():
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(_probe.call_wait(), 0.01)


async def test_many_concurrent_calls():
    values = list(range(2000))
    assert await asyncio.gather(*(_probe.call_value(v) for v in values)) == values


async def test_calls_finished_while_the_loop_polls_or_after_it_stopped_are_all_delivered():
    # Awaited one at a time, calls finish while the loop polls for them; a gated call finishes only
    # after the loop has stopped polling (nothing finished for a while) and must wake it instead.
    for _ in range(10):
        for v in range(20):
            assert await asyncio.wait_for(_probe.call_value(v), 10) == v
        gated = _probe.call_gated()
        await asyncio.sleep(0.005)
        _probe.open_gate()
        assert await asyncio.wait_for(gated, 10) == 1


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


def test_closed_loop_leaves_the_future_pending_and_is_released_quietly(monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: reported.append(info.exc_value))
    loop = asyncio.new_event_loop()

    async def start():
        return _probe.call_gated()

    future = loop.run_until_complete(start())
    loop.close()
    held = sys.getrefcount(future)
    _probe.open_gate()
    # The finished call drops its reference to the future without a report.
    deadline = time.monotonic() + 60
    while sys.getrefcount(future) >= held:
        assert time.monotonic() < deadline, "the call finished for a closed loop was never released"
        time.sleep(0.01)
    assert reported == []
    assert not future.done()


def test_loops_one_after_another_in_one_thread():
    # A new loop may reuse a closed one's address: it must get a wake-up of its own.
    async def main(n):
        return await asyncio.gather(*(_probe.call_value([n, i]) for i in range(100)))

    for n in range(5):
        assert asyncio.run(main(n)) == [[n, i] for i in range(100)]


def test_two_open_loops_in_one_thread_each_get_their_own_results():
    loops = [asyncio.new_event_loop() for _ in range(2)]

    async def main(n):
        return await asyncio.gather(*(_probe.call_value([n, i]) for i in range(200)))

    try:
        for n in [0, 1, 0, 1]:
            assert loops[n].run_until_complete(main(n)) == [[n, i] for i in range(200)]
    finally:
        for loop in loops:
            loop.close()


class LoopWithoutReaders(asyncio.SelectorEventLoop):
    def add_reader(self, *args):
        raise NotImplementedError


def test_loop_that_cannot_watch_descriptors_still_gets_results():
    loop = LoopWithoutReaders()

    async def main():
        single = await _probe.call_value("one")
        return single, await asyncio.gather(*(_probe.call_value(i) for i in range(500)))

    try:
        assert loop.run_until_complete(main()) == ("one", list(range(500)))

        async def failing():
            return await _probe.call_error("k")

        with pytest.raises(_probe.exception_class("KeyNotFoundError")):
            loop.run_until_complete(failing())
    finally:
        loop.close()


def test_closing_a_loop_releases_the_calls_finished_for_it(monkeypatch):
    monkeypatch.setattr(sys, "unraisablehook", lambda info: None)  # a late finisher is reported
    loop = asyncio.new_event_loop()

    async def start():
        return _probe.call_gated()

    future = loop.run_until_complete(start())
    _probe.open_gate()
    time.sleep(0.05)  # most likely finished by now, its result waiting for the stopped loop
    gone = weakref.ref(future)
    loop.close()
    assert not future.done()
    del future
    deadline = time.monotonic() + 60
    while gone() is not None:  # or released by the worker that finds the loop closed
        assert time.monotonic() < deadline, "the call finished for a closed loop was never released"
        time.sleep(0.01)
        gc.collect()
