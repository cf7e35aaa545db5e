"""Causal links and graph analytics: linked puts, connection tests and paths, hubs, random walks
and similar-but-unconnected pairs, checked against connectivity computed here on small graphs."""
import asyncio
import itertools
import math

import pytest

import vessik

# A small hand-built graph: (key, parents). Two connected parts, a cycle, a self-edge and a key
# whose only link to another is a common child.
GRAPH = [
    ("root", []),
    ("left", ["root"]),
    ("right", ["root"]),
    ("leaf", ["left", "right"]),
    ("far", ["leaf"]),
    ("c1", []),
    ("c2", ["c1"]),
    ("c1", ["c2"]),      # closes the cycle c1 -> c2 -> c1
    ("self", ["self"]),
    ("p", []),
    ("q", []),
    ("child", ["p", "q"]),
    ("alone", []),
]
KEYS = sorted({k for k, _ in GRAPH})


async def build(db, ns="g"):
    for key, parents in GRAPH:
        await db.put_with_causal_links(ns, key, {"k": key}, parents)


def reference():
    """Parent lists as the graph holds them, the transitive closures and the undirected parts."""
    parents = {k: [] for k in KEYS}
    for key, ps in GRAPH:
        parents[key].extend(ps)
    children = {k: [c for c in KEYS for p in parents[c] if p == k] for k in KEYS}

    def reach(start, edges):
        seen, todo = set(), list(edges[start])
        while todo:
            x = todo.pop()
            if x not in seen:
                seen.add(x)
                todo.extend(edges[x])
        return seen

    ancestors = {k: reach(k, parents) for k in KEYS}
    descendants = {k: reach(k, children) for k in KEYS}
    part = {}
    for k in KEYS:
        if k not in part:
            todo = [k]
            while todo:
                x = todo.pop()
                if x not in part:
                    part[x] = k
                    todo.extend(parents[x] + children[x])
    return ancestors, descendants, part


def steps_between(a, b, ancestors, descendants):
    """Fewest steps from a to b when each step goes to an ancestor or a descendant."""
    dist, frontier = {a: 0}, [a]
    while frontier:
        nxt = []
        for x in frontier:
            for y in ancestors[x] | descendants[x]:
                if y not in dist:
                    dist[y] = dist[x] + 1
                    nxt.append(y)
        frontier = nxt
    return dist.get(b)


async def test_connections_match_the_reference_on_a_hand_built_graph(db):
    await build(db)
    ancestors, descendants, part = reference()
    for a, b in itertools.product(KEYS, KEYS):
        connected = await db.are_connected("g", a, b)
        path = await db.get_connection_path("g", a, b)
        expected = a == b or part[a] == part[b]
        assert connected is expected, (a, b)
        if not expected:
            assert path is None, (a, b)
            continue
        assert path[0] == a and path[-1] == b
        assert len(path) - 1 == (0 if a == b else steps_between(a, b, ancestors, descendants)), (a, b, path)
        for x, y in zip(path, path[1:]):
            assert y in ancestors[x] | descendants[x], (a, b, path)


@pytest.mark.parametrize("a, b, expected", [
    ("x", "x", True),          # equal keys, never stored
    ("root", "nothing", False),
    ("root", "plain", False),  # stored by put only: no key node
])
async def test_connection_edge_cases(db, a, b, expected):
    await build(db)
    await db.put("g", "plain", 1)
    assert await db.are_connected("g", a, b) is expected
    assert await db.get_connection_path("g", a, b) == ([a] if expected else None)


async def test_paths_skip_to_distant_relatives_and_keep_colons(db):
    await db.put_with_causal_links("ns", "a", 1)
    await db.put_with_causal_links("ns", "b", 2, ["a"])
    await db.put_with_causal_links("ns", "c", 3, ["b"])
    assert await db.get_connection_path("ns", "a", "c") == ["a", "c"]
    await db.put_with_causal_links("app:v1", "p", 0)
    await db.put_with_causal_links("app:v1", "x:1", 1, ["p"])
    await db.put_with_causal_links("app:v1", "y", 2, ("p",))
    assert await db.get_connection_path("app:v1", "x:1", "y") == ["x:1", "p", "y"]


async def test_highly_connected_ranks_hubs(db):
    await db.put_with_causal_links("ns", "a", 0)
    await db.put_with_causal_links("ns", "b", 1, ["a"])
    await db.put_with_causal_links("ns", "c", 2, ["a"])
    await db.put_with_causal_links("ns", "x:y", 3, ["c"])
    top = await db.get_highly_connected("ns")
    assert list(top[0]) == ["namespace", "key", "connection_score", "parents", "children"]
    assert top[0] == {"namespace": "ns", "key": "a", "connection_score": 4, "parents": [],
                      "children": ["ns:b", "ns:c", "ns:x:y"]}
    by_key = {e["key"]: e for e in top}
    assert by_key["x:y"]["namespace"] == "ns" and by_key["x:y"]["parents"] == ["ns:c", "ns:a"]
    assert by_key["b"]["connection_score"] == 1
    assert [e["connection_score"] for e in top] == sorted((e["connection_score"] for e in top), reverse=True)
    assert len(await db.get_highly_connected(k=2)) == 2
    assert await db.get_highly_connected("other") == []
    assert await db.get_highly_connected(None, 0) == []


async def test_analytics_see_nothing_after_plain_puts(db):
    await db.put("ns", "a", 1)
    await db.put("ns", "a", 2)
    assert await db.get_highly_connected() == []
    assert await db.random_walk_combinations(50, 3) == []
    assert await db.find_similar_unconnected_pairs() == []


async def test_random_walks_on_a_chain(db):
    await db.put_with_causal_links("ns", "a", 1)
    await db.put_with_causal_links("ns", "b", 2, ["a"])
    walks = await db.random_walk_combinations(40, 1)
    assert walks, "some of 40 attempts start on a key node"
    for w in walks:
        assert list(w) == ["start_namespace", "start_key", "end_namespace", "end_key", "path", "novelty_score"]
        assert {w["start_key"], w["end_key"]} == {"a", "b"}
        assert w["path"] == ["ns:" + w["start_key"]]
        assert w["novelty_score"] == pytest.approx(1 / math.sqrt(2), rel=1e-6)
    assert await db.random_walk_combinations(40, 2) == []  # every walk returns to its start
    assert await db.random_walk_combinations(0, 5) == []
    assert await db.random_walk_combinations(5, 0) == []


async def test_random_walks_end_on_cycles_and_self_edges(db):
    await build(db)
    for w in await db.random_walk_combinations(200, 7):
        assert len(w["path"]) == 7
        assert 0.0 <= w["novelty_score"] <= 1.0


async def test_random_walk_work_is_bounded(db):
    await db.put_with_causal_links("ns", "a", 1)
    future = db.random_walk_combinations(2**63, 2**63)
    with pytest.raises(vessik.InvalidDataError, match="exceed the limit of 1000000 steps"):
        await future


@pytest.mark.parametrize("call, error, text", [
    (lambda db: db.put_with_causal_links("ns", "k", 1, "abc"), TypeError, r"^argument 'parent_keys': "),
    (lambda db: db.put_with_causal_links("ns", "k", 1, None), TypeError, r"^argument 'parent_keys': "),
    (lambda db: db.put_with_causal_links("ns", "k", 1, ["a", 2]), TypeError, r"^argument 'parent_keys': "),
    (lambda db: db.put_with_causal_links("ns", "k", (1,), "abc"), TypeError, r"^argument 'parent_keys': "),
    (lambda db: db.put_with_causal_links("ns", "k", (1,)), TypeError, r"^Unsupported type: cannot convert tuple"),
    (lambda db: db.put_with_causal_links(1, "k", 1), TypeError, r"^argument 'namespace': "),
    (lambda db: db.are_connected("ns", "a", 3), TypeError, r"^argument 'key_b': "),
    (lambda db: db.get_connection_path("ns", "a"), TypeError, r"missing 1 required positional argument: 'key_b'"),
    (lambda db: db.get_highly_connected(k=None), TypeError, r"^argument 'k': "),
    (lambda db: db.get_highly_connected(k=-1), OverflowError, r"^argument 'k': "),
    (lambda db: db.get_highly_connected(3), TypeError, r"^argument 'namespace': "),
    (lambda db: db.random_walk_combinations(1.5), TypeError, r"^argument 'n': "),
    (lambda db: db.random_walk_combinations(steps=-1), OverflowError, r"^argument 'steps': "),
    (lambda db: db.find_similar_unconnected_pairs(threshold=None), TypeError, r"^argument 'threshold': "),
    (lambda db: db.find_similar_unconnected_pairs(k=2**64), OverflowError, r"^argument 'k': "),
    (lambda db: db.find_similar_unconnected_pairs(None, 1, 0.5, 9), TypeError, r"takes from 0 to 3 positional"),
])
async def test_call_time_errors(db, call, error, text):
    with pytest.raises(error, match=text):
        call(db)
    assert await db.list_keys("ns") == []


async def test_accepted_argument_forms(db):
    assert await db.put_with_causal_links("ns", "k", 1) is None
    assert await db.put_with_causal_links(namespace="ns", key="j", value=2, parent_keys=("k",)) is None
    assert await db.get("ns", "j") == 2
    assert await db.get_connection_path("ns", "j", "k") == ["j", "k"]
    assert await db.find_similar_unconnected_pairs("ns", k=0) == []
    assert await db.find_similar_unconnected_pairs(threshold=1) == []


def test_text_signatures():
    sigs = {
        "put_with_causal_links": "($self, namespace, key, value, parent_keys=...)",
        "are_connected": "($self, namespace, key_a, key_b)",
        "get_connection_path": "($self, namespace, key_a, key_b)",
        "get_highly_connected": "($self, namespace=None, k=10)",
        "random_walk_combinations": "($self, n=5, steps=10)",
        "find_similar_unconnected_pairs": "($self, namespace=None, k=10, threshold=0.7)",
    }
    for name, sig in sigs.items():
        method = getattr(vessik.Database, name)
        assert method.__text_signature__ == sig
    assert vessik.Database.are_connected.__doc__.startswith("Check if two distinctions are causally connected")


async def test_links_and_analyses_run_concurrently(db):
    # Writers link a growing chain while readers test and rank it; every call completes.
    async def writer(w):
        for i in range(30):
            await db.put_with_causal_links("ns", f"w{w}_{i}", i, [f"w{w}_{i - 1}"] if i else ["hub"])

    async def reader():
        for _ in range(10):
            await db.are_connected("ns", "w0_0", "w1_0")
            await db.get_connection_path("ns", "w0_5", "w1_5")
            await db.get_highly_connected("ns", 3)
            await db.random_walk_combinations(5, 4)

    await db.put_with_causal_links("ns", "hub", 0)
    await asyncio.wait_for(asyncio.gather(*(writer(w) for w in range(3)), *(reader() for _ in range(3))), 60)
    assert await db.get_connection_path("ns", "w0_29", "w2_29") == ["w0_29", "hub", "w2_29"]
    assert (await db.get_highly_connected("ns", 1))[0]["key"] == "hub"
