"""A first look at Vessik: an in-memory database, then one kept in a temporary directory that is
released and opened again to show its data came back. It prints the same text on every run: times,
identity keys, node ids and ports, which change from run to run, are shown only by their shape."""
import asyncio
import tempfile
from pathlib import Path

import vessik


async def tour(db: vessik.Database) -> None:
    await db.put("users", "alice", {"name": "Alice", "age": 30})
    print("get:", await db.get("users", "alice"))

    await db.put("users", "alice", {"name": "Alice", "age": 31})
    history = await db.history("users", "alice")
    for entry in history:
        print("history:", entry["value"], "| fields:", sorted(entry))

    # Time travel: the value as it stood at the first version's time.
    print("get_at first version:", await db.get_at("users", "alice", history[0]["timestamp"]))

    count = await db.put_batch([("users", "bob", {"name": "Bob"}), ("teams", "core", ["alice", "bob"])])
    print("batch stored", count, "items")

    await db.delete("users", "bob")
    print("after delete, contains bob:", await db.contains("users", "bob"), "| value:", await db.get("users", "bob"))

    # A query over one namespace, and a materialized view that caches one.
    adults = await db.query("users", filters=[{"field": "age", "op": "gte", "value": 18}],
                            sort=[{"field": "name", "order": "asc"}], limit=10)
    print("query:", adults["total_count"], "match, first:", adults["records"][0]["value"])
    await db.create_view("by_name", "users", filters=[{"field": "name", "value": "Alice"}],
                         description="Alice's record")
    print("view:", (await db.query_view("by_name"))["total_count"], "rows |",
          [(v["name"], v["description"]) for v in await db.list_views()])

    notes = db.workspace("notes")
    await notes.put("todo", ["write docs"])
    print("workspace", notes, "keys:", await notes.list_keys())

    await db.embed("vectors", "north", [0.0, 1.0], "compass")
    await db.embed("vectors", "east", [1.0, 0.0], "compass")
    print("similar to north-north-east:", await db.similar("vectors", [0.3, 1.0], top_k=1))
    await db.put_similar("docs", "rain", {"title": "rain today", "tags": ["weather"]})
    await db.put_similar("docs", "sales", {"title": "quarterly sales", "tags": ["finance"]})
    found = await db.find_similar("docs", {"title": "rain tomorrow", "tags": ["weather"]}, top_k=1)
    print("find_similar:", found)

    # Expiry counts ticks of the store's key count, and only a cleanup pass removes values.
    await db.put_with_ttl("sessions", "s1", {"user": "alice"}, 0)
    print("expiring soon:", await db.list_expiring_soon(0), "| removed:", await db.cleanup_expired())

    try:
        db.put("users", "big", 2**64)  # refused before anything is stored
    except OverflowError as e:
        print("refused:", e)

    print("namespaces:", await db.list_namespaces())
    print("stats:", await db.stats())


async def identities(db: vessik.Database) -> None:
    # Identity records live in memory only: a reopened database has none.
    ids = db.identities()
    me = await ids.create(display_name="Alice")
    info = await ids.get(me["id"])
    print("identity verifies:", await ids.verify(me["id"]), "| seed bytes:", len(me["secret_key"]),
          "| info fields:", sorted(info), "| difficulty:", info["difficulty"])


async def graph_tour(db: vessik.Database) -> None:
    # Causal links live in memory only: a reopened database keeps the values, not the links.
    await db.put_with_causal_links("concepts", "observation_sky", {"sky": "grey"})
    await db.put_with_causal_links("concepts", "observation_wind", {"wind": "west"})
    await db.put_with_causal_links("concepts", "inference_weather", {"conclusion": "rain"},
                                   ["observation_sky", "observation_wind"])
    await db.put_with_causal_links("concepts", "plan_umbrella", {"take": True}, ["inference_weather"])
    print("connected:", await db.are_connected("concepts", "observation_wind", "plan_umbrella"))
    print("path:", await db.get_connection_path("concepts", "observation_sky", "observation_wind"))
    for hub in await db.get_highly_connected("concepts", k=2):
        print("hub:", hub["key"], hub["connection_score"])
    walks = await db.random_walk_combinations(n=10, steps=2)
    print("walks stay in concepts:", all(w["start_namespace"] == w["end_namespace"] == "concepts" for w in walks))


async def main() -> None:
    print(f"vessik {vessik.__version__}")
    print("\n== in memory ==")
    memory_db = await vessik.Database.create()
    await tour(memory_db)
    await identities(memory_db)
    await graph_tour(memory_db)

    with tempfile.TemporaryDirectory() as tmp:
        path = str(Path(tmp) / "db")
        print("\n== in a temporary directory ==")
        db = await vessik.Database.create_with_path(path)
        await tour(db)
        before = await db.stats()
        del db  # releasing the last handle closes the database and its lock file

        again = await vessik.Database.create_with_path(path)
        print("\n== reopened ==")
        print("get:", await again.get("users", "alice"))
        print("history length:", len(await again.history("users", "alice")))
        # Expiry records are kept in memory only: the reopened store has no "__ttl_index".
        print("stats:", await again.stats(), "| before:", before)
        print("vectors found again:", await again.similar("vectors", [0.3, 1.0], top_k=1))
        print("views after reopening:", [v["name"] for v in await again.list_views()])

        print("\n== a two-node cluster on loopback ==")
        await cluster(Path(tmp))


async def cluster(tmp: Path) -> None:
    node_a, db_a = await vessik.ClusterNode.start_with_db(
        str(tmp / "node-a"), vessik.ClusterConfig(bind_addr="127.0.0.1:0"))
    await db_a.put("users", "alice", {"name": "Alice"})
    # The second node joins the first and takes its current values.
    node_b, db_b = await vessik.ClusterNode.start_with_db(
        str(tmp / "node-b"), vessik.ClusterConfig(bind_addr="127.0.0.1:0", join_addr=node_a.bind_addr()))
    print("node a knows", len(node_a.peers()), "peer")
    print("joined node reads alice:", await db_b.get("users", "alice"))

    # Later writes replicate to the peers.
    await db_a.put("users", "carol", {"name": "Carol"})
    for _ in range(500):
        if await db_b.contains("users", "carol"):
            break
        await asyncio.sleep(0.01)
    print("replicated carol:", await db_b.get("users", "carol"))
    await node_a.stop()
    await node_b.stop()


if __name__ == "__main__":
    asyncio.run(main())
