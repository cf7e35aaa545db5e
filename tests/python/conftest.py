"""Fixtures shared by the database tests: one in-memory database, one at a fresh directory."""
import pytest

import vessik


@pytest.fixture
async def db():
    return await vessik.Database.create()


@pytest.fixture
async def disk_db(tmp_path):
    return await vessik.Database.create_with_path(str(tmp_path / "db"))


@pytest.fixture(params=["memory", "disk"])
async def any_db(request, tmp_path):
    if request.param == "memory":
        return await vessik.Database.create()
    return await vessik.Database.create_with_path(str(tmp_path / "db"))


@pytest.fixture(params=["at once", "asynchronous"])
def read_path(request):
    """Runs a test over both paths of the reads memory can answer and of the put: done futures made
    (or puts begun) on the calling thread, and the asynchronous bodies on the runtime."""
    from vessik import _internal
    previous = _internal._set_answers_now(request.param == "at once")
    yield request.param
    _internal._set_answers_now(previous)
