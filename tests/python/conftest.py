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
