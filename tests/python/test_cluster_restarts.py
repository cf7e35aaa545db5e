"""Node processes restarted while the cluster works: a write a node accepts before it knows any
peer reaches them soon after, a node catches up on what it missed while down, after churn with
SIGKILL restarts every acknowledged write is in every node's history of its key, and a key's
history written apart on two nodes ends the same on both."""
import asyncio
import os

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


async def keeps_peer(node, peer, limit=30.0):
    """Until the node's directory keeps `peer` in its peer file (a restart without a join finds it)."""
    deadline = asyncio.get_running_loop().time() + limit
    path = os.path.join(node.path, "peer_addrs")
    while True:
        try:
            with open(path) as f:
                if peer.addr in f.read():
                    return
        except FileNotFoundError:
            pass
        assert asyncio.get_running_loop().time() < deadline, f"{node.path} never kept {peer.addr}"
        await asyncio.sleep(0.05)


async def test_a_key_written_apart_on_two_nodes_ends_the_same_on_both(tmp_path):
    # a writes the key's versions while b is down, then b its own while a is down; restarted without
    # a join address, each finds the other from its peer file. Both must end with the same history
    # (values, ids, times, order), current value and get_at at every version's time, also once each
    # has replayed its log.
    n = 1500
    async with Cluster(tmp_path, 2) as (a, b):
        await know_each_other([a, b])
        await keeps_peer(a, b)
        await keeps_peer(b, a)
        await b.kill()
        await a.put_batch([("k", {"by": "a", "i": i}) for i in range(n)])
        await a.kill()
        await b.restart()
        await b.put_batch([("k", {"by": "b", "i": i}) for i in range(n)])
        await a.restart()

        async def seen(node):
            history = await node.call("timed_history", key="k")
            times = ["2000-01-01T00:00:00Z"] + [h["timestamp"] for h in history]
            return history, await node.get("k"), await node.call("values_at", key="k", times=times)

        deadline = asyncio.get_running_loop().time() + 120
        while True:
            held = [len(await node.call("timed_history", key="k")) for node in (a, b)]
            if held == [2 * n, 2 * n]:
                break
            assert asyncio.get_running_loop().time() < deadline, f"a holds {held[0]}, b {held[1]} of {2 * n}"
            await asyncio.sleep(0.2)
        on_a = await seen(a)
        assert on_a == await seen(b)
        history, current, values_at = on_a
        for by in ("a", "b"):
            assert [h["value"]["i"] for h in history if h["value"]["by"] == by] == list(range(n))
        assert current == history[-1]["value"]
        assert values_at[0] == [False, None] and values_at[-1] == [True, current]
        for node in (a, b):
            await node.restart()
            assert await seen(node) == on_a
