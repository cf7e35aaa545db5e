"""Clusters of node processes (each its own Python process, directory and loopback port): what a
node takes from its peers survives a restart or a SIGKILL, concurrent writes of one key end on one
value everywhere, and a node that missed writes catches up without joining again."""
import asyncio

from cluster_procs import Cluster, Node


async def until_acked(writer, peer, count, limit=20.0):
    """Until `peer` has acknowledged `count` writes to `writer`: then they are durable there."""
    deadline = asyncio.get_running_loop().time() + limit
    while len([a for a in await writer.acked() if a[0] == peer.node_id]) < count:
        assert asyncio.get_running_loop().time() < deadline, "acknowledgements missing"
        await asyncio.sleep(0.01)


async def test_restart_without_join_keeps_replicated_keys_and_deletes(tmp_path):
    seed = await Node.start(tmp_path / "seed", trace_acks=True)
    replica = None
    try:
        await seed.put("from_snapshot", "before the join")
        replica = await Node.start(tmp_path / "replica", join=seed.addr)
        expected = [(f"k{i}", {"i": i}) for i in range(10)]
        for key, value in expected:
            await seed.put(key, value)
        await seed.delete("k3")
        expected[3] = ("k3", None)
        expected.append(("from_snapshot", "before the join"))
        assert await replica.wait_for_all(expected) == []
        await until_acked(seed, replica, 11)
        history_before = await replica.history("k3")

        # The seed is gone for good: whatever the replica shows now comes from its own log.
        await seed.kill()
        await replica.restart()
        assert await replica.wait_for_all(expected, limit=0) == []
        assert await replica.history("k3") == history_before
    finally:
        await seed.kill()
        if replica:
            await replica.kill()


async def test_sigkill_during_replication_loses_nothing_acknowledged(tmp_path):
    async with Cluster(tmp_path, 2, trace_acks=True) as (writer, receiver):
        items = [(f"k{i}", f"value {i}") for i in range(400)]
        writing = asyncio.ensure_future(writer.put_many(items, writers=16))
        await until_acked(writer, receiver, 50)
        await receiver.kill()
        await writing
        acked = {write_id for peer, write_id in await writer.acked() if peer == receiver.node_id}
        assert acked

        # Each value is distinct, so a write id's distinction names its key.
        key_of = {}
        for key, _ in items:
            for entry in await writer.history(key):
                key_of[entry["version_id"]] = key
        await writer.kill()
        await receiver.restart()
        for write_id in acked:
            key = key_of[write_id.rsplit("_", 1)[0]]
            assert await receiver.get(key) == dict(items)[key], f"{key} acknowledged, then lost"


async def test_one_key_written_on_three_nodes_at_once_converges(tmp_path):
    async with Cluster(tmp_path, 3) as nodes:
        # Joiners learn of each other through gossip: until then a write does not reach the other
        # joiner and only the periodic anti-entropy pass (30 s) would bring it, which is not the
        # rule under test here.
        deadline = asyncio.get_running_loop().time() + 30
        while not all([len(await n.peers()) == 2 for n in nodes]):
            assert asyncio.get_running_loop().time() < deadline, "the nodes never learned of each other"
            await asyncio.sleep(0.05)
        for round_ in range(3):
            key = f"contested{round_}"
            written = sorted(f"{round_} from node {i}" for i in range(3))
            await asyncio.gather(*(n.put(key, f"{round_} from node {i}") for i, n in enumerate(nodes)))
            # Replication is asynchronous (a write may still be on a retry, and a node may take a
            # version into its history a moment before it settles its current value): wait until
            # every node holds all three versions and shows one current value, reading the values
            # after the histories so that both describe the same moment.
            deadline = asyncio.get_running_loop().time() + 30
            while True:
                histories = [await n.history(key) for n in nodes]
                values = [await n.get(key) for n in nodes]
                complete = all(sorted(h["value"] for h in history) == written for history in histories)
                if complete and len(set(values)) == 1:
                    break
                assert asyncio.get_running_loop().time() < deadline, f"never converged: {values} {histories}"
                await asyncio.sleep(0.02)
            assert values[0] in written
            assert histories[1] == histories[0] and histories[2] == histories[0], histories


async def test_node_down_during_writes_catches_up_without_rejoining(tmp_path):
    async with Cluster(tmp_path, 3) as (a, b, c):
        await a.put("old", 0)
        await c.wait_for("old", 0)
        await c.kill()
        missed = [(f"m{i}", i) for i in range(50)]
        await a.put_many(missed[:25], writers=4)
        await b.put_many(missed[25:], writers=4)
        await a.put("old", "overwritten")
        await b.delete("m0")
        missed[0] = ("m0", None)

        await c.restart()  # no join address: it learns its peers from their gossip
        assert await c.wait_for_all(missed + [("old", "overwritten")], limit=40) == []


async def test_a_stop_right_after_a_burst_leaves_no_write_behind_that_it_does_not_report(tmp_path):
    a = await Node.start(tmp_path / "a")
    b = await Node.start(tmp_path / "b", join=a.addr)
    try:
        items = [(f"k{i}", i) for i in range(3000)]
        await a.put_many(items, writers=32)
        await a.call("stop")
        logs = await a.logs()
        await a.close()  # the process ends: nothing more leaves it
        # What b lacks now, it lacks for as long as a stays down: the stop must have delivered it,
        # or counted it.
        reported = [m for _, _, m in logs if m.startswith("Stopped with ")]
        undelivered = int(reported[0].split()[2]) if reported else 0
        missing = await b.wait_for_all(items, limit=0)
        assert len(missing) <= undelivered, (missing[:5], reported)
    finally:
        await a.kill()
        await b.kill()
