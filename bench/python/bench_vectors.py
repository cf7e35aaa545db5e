"""Vector search, content embedding and expiry cleanup through the Python API.

`similar` over N stored vectors of 128 dimensions (top 10, every namespace) beside a NumPy brute
force in the same run: the stored matrix already normalised in memory, one matrix-vector product
with the normalised query and `argpartition` for the best 10 (sorted). Then the `put_similar` rate
for 1 KiB JSON documents (awaited one at a time, and gathered) and the time of one
`cleanup_expired` pass over N expired records. NumPy is needed for the first table only.

    python bench/python/bench_vectors.py [--n 100000] [--queries 50]
"""
import argparse
import asyncio
import json
import os
import random
import statistics
import time

import vessik

DIMS = 128
TOP_K = 10
GATHER = 1000


def doc(i):
    body = {"id": i, "title": f"document {i}", "tags": ["alpha", "beta", "gamma"][: 1 + i % 3], "text": ""}
    body["text"] = "x" * (1024 - len(json.dumps(body, separators=(",", ":"))))
    assert len(json.dumps(body, separators=(",", ":"))) == 1024
    return body


async def gathered(calls):
    for start in range(0, len(calls), GATHER):
        await asyncio.gather(*(c() for c in calls[start:start + GATHER]))


def numpy_best(matrix, q):
    """Row numbers of the TOP_K best rows of a row-normalised float32 matrix for q, best first."""
    import numpy as np

    v = np.asarray(q, dtype=np.float32)
    scores = matrix @ (v / np.linalg.norm(v))
    best = np.argpartition(-scores, TOP_K)[:TOP_K]
    return best[np.argsort(-scores[best])]


async def bench_similar(n, queries, rng):
    db = await vessik.Database.create()
    rows = [[rng.gauss(0, 1) for _ in range(DIMS)] for _ in range(n)]
    start = time.perf_counter()
    await gathered([lambda i=i: db.embed("vec", f"k{i}", rows[i], "bench") for i in range(n)])
    load = time.perf_counter() - start
    qs = [[rng.gauss(0, 1) for _ in range(DIMS)] for _ in range(queries)]
    await db.similar(None, qs[0], top_k=TOP_K)  # warm-up
    times = []
    for q in qs:
        t = time.perf_counter()
        hits = await db.similar(None, q, top_k=TOP_K)
        times.append(time.perf_counter() - t)
        assert len(hits) == TOP_K
    out = {"load_s": load, "vessik_ms": statistics.median(times) * 1e3, "vessik_hits": hits}

    try:
        import numpy as np
    except ImportError:
        return out
    matrix = np.asarray(rows, dtype=np.float32)
    matrix /= np.linalg.norm(matrix, axis=1, keepdims=True)
    np_times = []
    for q in qs:
        t = time.perf_counter()
        best = numpy_best(matrix, q)
        np_times.append(time.perf_counter() - t)
    out["numpy_ms"] = statistics.median(np_times) * 1e3
    out["same_top"] = [f"k{i}" for i in best] == [h["key"] for h in hits]
    try:
        from threadpoolctl import threadpool_info
        out["blas"] = [(i.get("internal_api"), i.get("num_threads"), i.get("architecture")) for i in threadpool_info()]
    except ImportError:
        out["blas"] = "threadpoolctl not installed"
    return out


async def bench_put_similar(n):
    db = await vessik.Database.create()
    docs = [doc(i) for i in range(n)]
    start = time.perf_counter()
    for i in range(n):
        await db.put_similar("docs", f"a{i}", docs[i])
    one = n / (time.perf_counter() - start)
    start = time.perf_counter()
    await gathered([lambda i=i: db.put_similar("docs", f"g{i}", docs[i]) for i in range(n)])
    return one, n / (time.perf_counter() - start)


async def bench_cleanup(n):
    db = await vessik.Database.create()
    await gathered([lambda i=i: db.put_with_ttl("s", f"k{i}", {"i": i}, 0) for i in range(n)])
    start = time.perf_counter()
    removed = await db.cleanup_expired()
    seconds = time.perf_counter() - start
    assert removed == n, removed
    return seconds


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--queries", type=int, default=50)
    parser.add_argument("--docs", type=int, default=10_000)
    args = parser.parse_args()
    rng = random.Random(1)
    print(f"cpus {os.cpu_count()}, load average {os.getloadavg()[0]:.1f}")
    s = await bench_similar(args.n, args.queries, rng)
    print(f"similar: {args.n} vectors x {DIMS}, top {TOP_K} (loaded through embed in {s['load_s']:.1f} s)")
    print(f"  vessik similar   median {s['vessik_ms']:8.2f} ms")
    if "numpy_ms" in s:
        print(f"  numpy brute force median {s['numpy_ms']:7.2f} ms   ratio {s['vessik_ms'] / s['numpy_ms']:.2f}x"
              f"   same top {TOP_K}: {s['same_top']}   blas {s['blas']}")
    one, many = await bench_put_similar(args.docs)
    print(f"put_similar, 1 KiB JSON documents: {one:,.0f}/s awaited one at a time, {many:,.0f}/s gathered {GATHER}")
    seconds = await bench_cleanup(args.n)
    print(f"cleanup_expired over {args.n} expired records: {seconds:.2f} s ({args.n / seconds:,.0f} items/s)")


if __name__ == "__main__":
    asyncio.run(main())
