"""Round-trip cost of one asynchronous call: the cheapest method (`contains` of a missing key, answered
by the store alone) awaited one at a time and gathered 1,000 at a time, beside `asyncio.to_thread`
of a function that does nothing (the standard hop to a thread and back), measured in one run.

    python bench/python/bench_bridge.py [--n 20000]
"""
import argparse
import asyncio
import time

import vessik

GATHER = 1000


async def per_call(fn, n):
    start = time.perf_counter()
    await fn(n)
    return (time.perf_counter() - start) / n * 1e6


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=20_000)
    n = parser.parse_args().n
    db = await vessik.Database.create()

    async def one(count):
        for _ in range(count):
            await db.contains("bench", "missing")

    async def gathered(count):
        for _ in range(0, count, GATHER):
            await asyncio.gather(*(db.contains("bench", "missing") for _ in range(GATHER)))

    async def thread_one(count):
        for _ in range(count):
            await asyncio.to_thread(int)

    async def thread_gathered(count):
        for _ in range(0, count, GATHER):
            await asyncio.gather(*(asyncio.to_thread(int) for _ in range(GATHER)))

    await one(1000)  # warm-up: runtime threads, the loop's wake-up descriptor
    print(f"microseconds per call, n={n}")
    print(f"{'mode':<14} {'vessik':>10} {'to_thread':>10} {'ratio':>8}")
    for mode, ours, theirs in [("one at a time", one, thread_one), ("gathered", gathered, thread_gathered)]:
        a = await per_call(ours, n)
        b = await per_call(theirs, n)
        print(f"{mode:<14} {a:>10.1f} {b:>10.1f} {b / a:>7.1f}x", flush=True)


if __name__ == "__main__":
    asyncio.run(main())
