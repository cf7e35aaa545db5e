"""A first look at Vessik: an in-memory database, then one kept in a temporary directory that is
released and opened again to show its data came back."""
import asyncio
import tempfile
from pathlib import Path

import vessik


async def tour(db: vessik.Database) -> None:
    await db.put("users", "alice", {"name": "Alice", "age": 30})
    print("get:", await db.get("users", "alice"))

    await asyncio.sleep(0.01)
    await db.put("users", "alice", {"name": "Alice", "age": 31})
    history = await db.history("users", "alice")
    for entry in history:
        print("history:", entry["timestamp"], entry["value"])

    # Time travel: the value as it stood at the first version's time.
    print("get_at first version:", await db.get_at("users", "alice", history[0]["timestamp"]))

    count = await db.put_batch([("users", "bob", {"name": "Bob"}), ("teams", "core", ["alice", "bob"])])
    print("batch stored", count, "items")

    await db.delete("users", "bob")
    print("after delete, contains bob:", await db.contains("users", "bob"), "| value:", await db.get("users", "bob"))

    notes = db.workspace("notes")
    await notes.put("todo", ["write docs"])
    print("workspace", notes, "keys:", await notes.list_keys())

    try:
        db.put("users", "big", 2**64)  # refused before anything is stored
    except OverflowError as e:
        print("refused:", e)

    print("namespaces:", await db.list_namespaces())
    print("stats:", await db.stats())


async def main() -> None:
    print(f"vessik {vessik.__version__}")
    print("\n== in memory ==")
    await tour(await vessik.Database.create())

    with tempfile.TemporaryDirectory() as tmp:
        path = str(Path(tmp) / "db")
        print(f"\n== at {path} ==")
        db = await vessik.Database.create_with_path(path)
        await tour(db)
        before = await db.stats()
        del db  # releasing the last handle closes the database and its lock file

        again = await vessik.Database.create_with_path(path)
        print("\n== reopened ==")
        print("get:", await again.get("users", "alice"))
        print("history length:", len(await again.history("users", "alice")))
        print("stats:", await again.stats(), "| same as before:", await again.stats() == before)


if __name__ == "__main__":
    asyncio.run(main())
