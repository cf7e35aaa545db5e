"""Graph analytics and vector search through the Python API, each beside a reference in the same run.

`get_highly_connected` (k 10) on three graphs made by `put_with_causal_links`: a star of N parents
linked to one key, N keys without any link, and a random sparse graph (each key linked to one or
two earlier keys). The reference is a pure-Python search per node over the same edges held in
dicts: one breadth-first walk up and one down per key, then the stable sort by score. Then
`similar` over N vectors of 128 dimensions (top 10) beside NumPy with its default threads (the
matrix normalised once in memory, one matrix-vector product, `argpartition`). The two sides of a
row run interleaved, and each row reports medians and their ratio. NumPy is needed for the last
row only.

    python bench/python/bench_graph.py [--star 200000] [--isolated 1000000] [--sparse 20000]
                                       [--vectors 100000] [--runs 5]
"""
import argparse
import asyncio
import os
import random
import statistics
import time
from collections import deque

import vessik

from bench_vectors import DIMS, TOP_K, gathered, numpy_best

NS = "g"


def reference_highly_connected(nodes, parents, children, k):
    def walk(start, edges):
        seen, queue = set(), deque()
        for n in edges.get(start, ()):
            if n not in seen:
                seen.add(n)
                queue.append(n)
        found = []
        while queue:
            x = queue.popleft()
            found.append(x)
            for n in edges.get(x, ()):
                if n not in seen:
                    seen.add(n)
                    queue.append(n)
        return found

    entries = []
    for node in nodes:
        up, down = walk(node, parents), walk(node, children)
        related = len(up) + len(down)
        entries.append((related + related // 2, node, up, down))
    entries.sort(key=lambda e: -e[0])
    return entries[:k]


class Graph:
    """The links as the database holds them, and the same edges in dicts for the reference."""

    def __init__(self):
        self.links = []  # (key, parent keys), in put order
        self.parents, self.children, self.nodes = {}, {}, {}

    def link(self, key, parent_keys):
        self.links.append((key, parent_keys))
        node = f"{NS}:{key}"
        self.nodes[node] = None
        for p in parent_keys:
            parent = f"{NS}:{p}"
            self.nodes[parent] = None
            self.parents.setdefault(node, []).append(parent)
            self.children.setdefault(parent, []).append(node)

    async def load(self, db):
        await gathered([lambda key=key, ps=ps: db.put_with_causal_links(NS, key, 0, ps) for key, ps in self.links])


def star(n, rng):
    g = Graph()
    g.link("hub", [f"p{i}" for i in range(n)])
    return g


def isolated(n, rng):
    g = Graph()
    for i in range(n):
        g.link(f"k{i}", [])
    return g


def sparse(n, rng):
    g = Graph()
    g.link("k0", [])
    for i in range(1, n):
        g.link(f"k{i}", sorted({f"k{rng.randrange(i)}" for _ in range(1 + (rng.random() < 0.2))}))
    return g


async def graph_row(name, make, n, runs, rng):
    g = make(n, rng)
    db = await vessik.Database.create()
    await g.load(db)
    ours, ref = [], []
    for _ in range(runs):
        t = time.perf_counter()
        got = await db.get_highly_connected(NS, 10)
        ours.append(time.perf_counter() - t)
        t = time.perf_counter()
        want = reference_highly_connected(list(g.nodes), g.parents, g.children, 10)
        ref.append(time.perf_counter() - t)
    scores = [e["connection_score"] for e in got] == [e[0] for e in want]
    return name, n, statistics.median(ours), statistics.median(ref), scores


async def similar_row(n, runs, rng):
    import numpy as np

    db = await vessik.Database.create()
    rows = np.asarray([[rng.gauss(0, 1) for _ in range(DIMS)] for _ in range(n)], dtype=np.float32)
    await gathered([lambda i=i: db.embed("vec", f"k{i}", rows[i].tolist(), "bench") for i in range(n)])
    matrix = rows / np.linalg.norm(rows, axis=1, keepdims=True)
    queries = [[rng.gauss(0, 1) for _ in range(DIMS)] for _ in range(10 * runs)]
    await db.similar(None, queries[0], top_k=TOP_K)  # warm-up
    ours, ref, same = [], [], True
    for q in queries:
        t = time.perf_counter()
        hits = await db.similar(None, q, top_k=TOP_K)
        ours.append(time.perf_counter() - t)
        t = time.perf_counter()
        best = numpy_best(matrix, q)
        ref.append(time.perf_counter() - t)
        same = same and [f"k{i}" for i in best] == [h["key"] for h in hits]
    return statistics.median(ours), statistics.median(ref), same


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--star", type=int, default=200_000)
    parser.add_argument("--isolated", type=int, default=1_000_000)
    parser.add_argument("--sparse", type=int, default=20_000)
    parser.add_argument("--vectors", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    rng = random.Random(1)
    print(f"cpus {os.cpu_count()}, load average {os.getloadavg()[0]:.1f}\n")
    print("| workload | size | vessik | reference | vessik / reference | same result |")
    print("|---|---|---|---|---|---|")
    for name, make, n in (("get_highly_connected, star of parents", star, args.star),
                          ("get_highly_connected, isolated keys", isolated, args.isolated),
                          ("get_highly_connected, random sparse", sparse, args.sparse)):
        name, n, ours, ref, same = await graph_row(name, make, n, args.runs, rng)
        print(f"| {name} vs Python BFS per node | {n:,} | {ours * 1e3:.0f} ms | {ref * 1e3:.0f} ms "
              f"| {ours / ref:.2f} | {same} |")
    try:
        ours, ref, same = await similar_row(args.vectors, args.runs, rng)
        print(f"| similar top {TOP_K} vs NumPy mat-vec + argpartition | {args.vectors:,} x {DIMS} "
              f"| {ours * 1e3:.2f} ms | {ref * 1e3:.2f} ms | {ours / ref:.2f} | {same} |")
    except ImportError:
        print("| similar | - | - | NumPy not installed | - | - |")
    print(f"\nload average after {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    asyncio.run(main())
