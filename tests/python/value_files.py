"""Where a database directory keeps a value's file, found by writing the value in a scratch database."""
import gc
import json
from pathlib import Path

import vessik


async def value_file_of(tmp_path: Path, value) -> Path:
    """Where VALUE's file lies, relative to a database directory."""
    scratch = tmp_path / "scratch"
    db = await vessik.Database.create_with_path(str(scratch))
    await db.put("ns", "k", value)
    del db
    gc.collect()
    text = json.dumps(value, separators=(",", ":")).encode()
    return next(p for p in (scratch / "values").rglob("*") if p.is_file() and p.read_bytes() == text) \
        .relative_to(scratch)
