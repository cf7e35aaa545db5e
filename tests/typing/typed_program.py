"""A small typed program that `make test` checks against the package's stub with `mypy --strict`
and with basedpyright (pyrightconfig.json beside it), as a program using the installed package.

It is never run. Each annotation below must hold for the stub to be right; the ignored lines must
be errors, which both checkers (they report unused ignores) turn into a check that they really looked.
"""
import asyncio
from typing import Any

import vessik


async def store(db: vessik.Database) -> int:
    await db.put("users", "alice", {"name": "Alice", "age": 30})
    value: Any = await db.get("users", "alice")
    history: list[dict[str, Any]] = await db.history("users", "alice")
    await db.get_at("users", "alice", history[0]["timestamp"])
    stored: int = await db.put_batch([("users", "bob", {"name": "Bob"}), ("teams", "core", [1, 2])])
    stored += await db.put_batch_in_ns("users", [("carol", None)])
    keys: list[str] = await db.list_keys("users")
    present: bool = await db.contains("users", "bob")
    await db.delete("users", "bob")
    stats: dict[str, int] = await db.stats()
    print(value, keys, present, stats)
    return stored


async def search(db: vessik.Database) -> None:
    await db.embed("v", "north", [0.0, 1.0], "compass", metadata={"label": "N"})
    hits: list[dict[str, Any]] = await db.similar(None, (0.3, 1.0), top_k=1, threshold=0.5)
    await db.put_similar("docs", "rain", {"title": "rain today"})
    hits += await db.find_similar("docs", {"title": "rain"})
    page: dict[str, Any] = await db.query("users", filters=[{"field": "age", "op": "gte", "value": 18}],
                                          sort=[{"field": "name", "order": "desc"}], limit=10, offset=0)
    await db.create_view("adults", "users", [{"field": "adult", "value": True}], "grown-ups", auto_refresh=True)
    await db.refresh_view("adults")
    views: list[dict[str, Any]] = await db.list_views()
    print(hits, page, views, await db.query_view("adults"))
    await db.delete_view("adults")


async def expiry_and_graph(db: vessik.Database) -> None:
    await db.put_with_ttl("sessions", "s1", {"user": "alice"}, 5)
    remaining: int | None = await db.get_ttl_remaining("sessions", "s1")
    soon: list[tuple[str, str, int]] = await db.list_expiring_soon(10)
    removed: int = await db.cleanup_expired()
    await db.put_with_causal_links("c", "b", 1, ["a"])
    path: list[str] | None = await db.get_connection_path("c", "a", "b")
    linked: bool = await db.are_connected("c", "a", "b")
    hubs = await db.get_highly_connected(k=3)
    walks = await db.random_walk_combinations(n=2, steps=3)
    pairs = await db.find_similar_unconnected_pairs("c", threshold=0.5)
    print(remaining, soon, removed, path, linked, hubs, walks, pairs)


async def handles(db: vessik.Database) -> None:
    notes: vessik.Workspace = db.workspace("notes")
    await notes.put("todo", ["write docs"])
    todo: list[str] = await notes.list_keys()
    ids = db.identities()
    me: dict[str, Any] = await ids.create(display_name="Alice")
    ok: bool = await ids.verify(me["id"])
    info: dict[str, Any] | None = await ids.get(me["id"])
    print(todo, ok, info)


async def cluster(path: str) -> None:
    config = vessik.ClusterConfig(bind_addr="127.0.0.1:0")
    node, db = await vessik.ClusterNode.start_with_db(path, config)
    peers: list[str] = node.peers()
    print(node.node_id(), node.bind_addr(), peers, await db.stats())
    await node.stop()


async def main() -> None:
    db = await vessik.Database.create()
    disk: vessik.Database = await vessik.Database.create_with_path("/tmp/typed-program")
    try:
        await store(db)
    except vessik.KeyNotFoundError as e:
        error: vessik.VessikError = e
        print(error)
    await search(db)
    await expiry_and_graph(disk)
    await handles(db)
    await cluster("/tmp/typed-program-node")
    version: str = vessik.__version__
    print(version)
    wrong: str = await db.stats()  # type: ignore[assignment]
    db.put("ns", "k")  # type: ignore[call-arg]
    print(wrong)


asyncio.run(main())
