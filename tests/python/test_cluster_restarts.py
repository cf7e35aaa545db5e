"""Node processes restarted while the cluster works: a write a node accepts before it knows any
peer reaches them soon after, a node catches up on what it missed while down, and after churn with
SIGKILL restarts every acknowledged write is in every node's history of its key."""
import asyncio

from cluster_procs import Cluster, NodeError


async def know_each_other(nodes, limit=30.0):
    deadline = asyncio.get_running_loop().time() + limit
    while not all([len(await n.peers()) == len(nodes) - 1 for n in nodes]):
        assert asyncio.get_running_loop().time() < deadline, "the nodes never learned of each other"
        await asyncio.sleep(0.05)


async def test_a_node_restarted_without_join_writes_at_once_and_both_sides_catch_up(tmp_path):
    async with Cluster(tmp_path, 2) as (a, b):
        await a.put("before", 1)
        await b.wait_for("before", 1)
        await b.kill()
        await a.put("while_down", 2)
        await b.restart()  # no join address: b knows no peer until a's next health check finds it
        await b.put("fresh", 3)
        # Well before the periodic anti-entropy pass (30 s): the two exchange what they hold at
        # first contact.
        assert await a.wait_for_all([("fresh", 3)], limit=15) == []
        assert await b.wait_for_all([("while_down", 2)], limit=15) == []


async def test_churn_with_restarts_leaves_every_acknowledged_write_in_every_history(tmp_path):
    async with Cluster(tmp_path, 3) as nodes:
        await know_each_other(nodes)
        shared = [f"shared{i}" for i in range(8)]
        acknowledged = {}  # key -> the values of the puts that returned
        stop = asyncio.Event()

        async def writer(index):
            n = 0
            while not stop.is_set():
                key = shared[n % len(shared)] if n % 2 == 0 else f"own{index}-{n % 5}"
                value = f"{index}-{n}"
                n += 1
                try:
                    await nodes[index].put(key, value)
                except (NodeError, ConnectionError):  # killed under the write (or down): not acknowledged
                    await asyncio.sleep(0.02)
                    continue
                acknowledged.setdefault(key, set()).add(value)

        writers = [asyncio.create_task(writer(i)) for i in range(3)]
        try:
            for victim in (2, 1, 2):
                await asyncio.sleep(0.7)
                await nodes[victim].kill()
                await asyncio.sleep(0.3)
                await nodes[victim].restart()  # no join address
            await asyncio.sleep(0.5)
        finally:
            stop.set()
            await asyncio.gather(*writers)

        async def missing():
            pairs = []
            for key, values in acknowledged.items():
                for i, node in enumerate(nodes):
                    held = {entry["value"] for entry in await node.history(key)}
                    pairs += [(key, value, i) for value in values - held]
            return pairs

        deadline = asyncio.get_running_loop().time() + 90
        while left := await missing():
            assert asyncio.get_running_loop().time() < deadline, f"{len(left)} (write, node) pairs missing: {left[:5]}"
            await asyncio.sleep(0.2)
        assert sum(len(v) for v in acknowledged.values()) > 100


async def test_a_peer_holds_the_writers_long_history_of_one_key_also_when_most_of_it_came_late(tmp_path):
    # b comes back holding a version of the key newer than the 2,000 a wrote while it was down, so
    # those reach b behind its current version: each is kept in the history, and b's history (ids,
    # values, times, order) must be a's, also once b has replayed its log.
    async with Cluster(tmp_path, 2) as (a, b):
        await know_each_other([a, b])
        await b.kill()
        n = 2000
        await a.put_batch([("k", {"i": i}) for i in range(n)])
        await b.restart()
        await b.put("k", "b's")

        async def histories_agree(limit=120.0):
            deadline = asyncio.get_running_loop().time() + limit
            while True:
                mine, theirs = await b.call("timed_history", key="k"), await a.call("timed_history", key="k")
                if len(mine) == len(theirs) == n + 1:
                    return mine, theirs
                assert asyncio.get_running_loop().time() < deadline, f"b holds {len(mine)}, a {len(theirs)}"
                await asyncio.sleep(0.2)

        mine, theirs = await histories_agree()
        assert mine == theirs
        assert mine[-1]["value"] == "b's"
        assert [h["value"] for h in mine[:-1]] == [{"i": i} for i in range(n)]
        await b.restart()
        assert await b.call("timed_history", key="k") == theirs
