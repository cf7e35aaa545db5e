"""Query and view costs, measured in one run beside their peers.

1. One equality filter and one sort over 100,000 rows of 100-byte JSON objects in one namespace,
   about 10% matching, through the Python API; beside it SQLite's json_extract through sqlite3
   (rows fetched and decoded into dicts) and pure Python over the same dicts (a list
   comprehension and sorted(), and a small generic engine with the same field-path and ordering
   rules as the database's). The engines take turns run by run, so a change of machine load
   falls on all of them alike; each time is the median, results released outside the timing.
2. Selective, half-kept and sorted pages over the same rows, each beside SQLite's json_extract
   (rows decoded into dicts on both sides): a filter keeping 1.4 % of the rows, sorted; a filter
   keeping half, sorted by another field with limit 10; a sort with limit 10 and no filter; and that
   last beside a filter that matches nothing (the cost of reading every row once).
3. The cost of one awaited put while 10 views exist against a put with no views.

    python bench/python/bench_query.py [--rows 100000] [--runs 11] [--puts 3000]
"""
import argparse
import asyncio
import json
import os
import sqlite3
import statistics
import time

import vessik

NS = "bench"


def make_value(i):
    v = {"user": f"user{i:07}", "status": "active" if i % 10 == 3 else "idle", "age": (i * 7919) % 90,
         "city": ["Oslo", "Lima", "Pune", "Kyiv"][i % 4], "bio": ""}
    v["bio"] = "x" * (100 - len(json.dumps(v, separators=(",", ":"))))
    return v


FILTERS = [{"field": "status", "op": "eq", "value": "active"}]
SORT = [{"field": "age", "order": "desc"}]


# The generic pure-Python engine: dotted paths, a missing field sorts last, unordered pairs equal.
def get_path(value, path):
    for seg in path.split("."):
        if isinstance(value, dict):
            if seg not in value:
                return None, False
            value = value[seg]
        elif isinstance(value, list) and seg.lstrip("+").isdigit() and int(seg) < len(value):
            value = value[int(seg)]
        else:
            return None, False
    return value, True


def generic_query(rows, filters, sort):
    def keep(value):
        for f in filters:
            v, found = get_path(value, f["field"])
            if not found or type(v) is not type(f["value"]) or v != f["value"]:
                return False
        return True

    kept = [(k, v) for k, v in rows if keep(v)]
    for s in reversed(sort):
        def key(row, field=s["field"]):
            v, found = get_path(row[1], field)
            return (not found, v if found else 0)
        kept.sort(key=key, reverse=s.get("order") == "desc")
    return {"total_count": len(kept), "records": [{"key": k, "value": v} for k, v in kept]}


async def load_rows(n):
    values = [make_value(i) for i in range(n)]
    assert all(len(json.dumps(v, separators=(",", ":"))) == 100 for v in values[:100])
    db = await vessik.Database.create()
    for start in range(0, n, 10_000):
        await db.put_batch_in_ns(NS, [(f"k{i:07}", values[i]) for i in range(start, min(n, start + 10_000))])
    sql = sqlite3.connect(":memory:")
    sql.execute("CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT)")
    sql.executemany("INSERT INTO kv VALUES (?, ?)", [(f"k{i:07}", json.dumps(values[i])) for i in range(n)])
    sql.commit()
    return values, db, sql


async def round_robin(engines, runs, check):
    """Median seconds per engine, the engines taking turns run by run so that a change of machine
    load falls on every engine alike; each result is checked, then released outside the timing."""
    times = {name: [] for name in engines}
    for _ in range(runs):
        for name, fn in engines.items():
            start = time.perf_counter()
            result = fn()
            if asyncio.iscoroutine(result):
                result = await result
            times[name].append(time.perf_counter() - start)
            check(name, result)
            del result
    return {name: statistics.median(t) for name, t in times.items()}


async def bench_query(n, runs, loaded):
    values, db, sql = loaded
    expected = (await db.query(NS, FILTERS, SORT))["total_count"]
    select = ("SELECT k, v FROM kv WHERE json_extract(v, '$.status') = 'active' "
              "ORDER BY json_extract(v, '$.age') DESC")

    def sqlite_run():
        return [{"key": k, "value": json.loads(v)} for k, v in sql.execute(select).fetchall()]

    rows = [(f"k{i:07}", values[i]) for i in range(n)]

    def comprehension():
        return sorted((r for r in rows if r[1].get("status") == "active"), key=lambda r: r[1]["age"], reverse=True)

    async def vessik_run():
        return (await db.query(NS, FILTERS, SORT))["records"]

    def generic():
        return generic_query(rows, FILTERS, SORT)["records"]

    engines = {"vessik": vessik_run, "sqlite": sqlite_run, "comprehension": comprehension, "generic": generic}

    def check(name, result):
        assert len(result) == expected, name
    medians = await round_robin(engines, runs, check)
    return expected, *(medians[name] for name in engines)


# (label, filters, sort, limit, the same in SQL).
PAGES = [
    ("selective: 1.4 % kept, sorted", [{"field": "user", "op": "lt", "value": "user0001400"}], SORT, None,
     "WHERE json_extract(v, '$.user') < 'user0001400' ORDER BY json_extract(v, '$.age') DESC"),
    ("half kept, sorted by another field, limit 10", [{"field": "age", "op": "lt", "value": 45}],
     [{"field": "user", "order": "desc"}], 10,
     "WHERE json_extract(v, '$.age') < 45 ORDER BY json_extract(v, '$.user') DESC LIMIT 10"),
    ("no filter, sorted, limit 10", [], SORT, 10, "ORDER BY json_extract(v, '$.age') DESC LIMIT 10"),
    ("a filter that matches nothing", [{"field": "status", "op": "eq", "value": "none"}], [], None,
     "WHERE json_extract(v, '$.status') = 'none'"),
]


async def bench_pages(runs, loaded):
    _, db, sql = loaded
    rows = []
    for label, filters, sort, limit, where in PAGES:
        select = f"SELECT k, v FROM kv {where}"
        count = (await db.query(NS, filters, sort, limit))["records"]

        async def vessik_run(filters=filters, sort=sort, limit=limit):
            return (await db.query(NS, filters, sort, limit))["records"]

        def sqlite_run(select=select):
            return [{"key": k, "value": json.loads(v)} for k, v in sql.execute(select).fetchall()]

        def check(name, result, count=len(count)):
            assert len(result) == count, name
        medians = await round_robin({"vessik": vessik_run, "sqlite": sqlite_run}, runs, check)
        rows.append((label, len(count), medians["vessik"], medians["sqlite"]))
    return rows


async def bench_puts(puts, views, rows_per_view):
    async def run(with_views):
        db = await vessik.Database.create()
        await db.put_batch_in_ns("src", [(f"s{i}", make_value(i)) for i in range(rows_per_view)])
        if with_views:
            for v in range(views):
                await db.create_view(f"v{v}", "src", [{"field": "city", "value": ["Oslo", "Lima", "Pune", "Kyiv"][v % 4]}])
        value = make_value(1)
        start = time.perf_counter()
        for i in range(puts):
            await db.put("src", f"p{i % 500}", value)
        return (time.perf_counter() - start) / puts
    # Alternate to spread machine noise over both sides.
    without, with_ = [], []
    for _ in range(3):
        without.append(await run(False))
        with_.append(await run(True))
    return statistics.median(without), statistics.median(with_)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--puts", type=int, default=3000)
    parser.add_argument("--view-rows", type=int, default=1000)
    args = parser.parse_args()
    load = os.getloadavg()
    print(f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} cores")

    loaded = await load_rows(args.rows)
    matched, v, s, c, g = await bench_query(args.rows, args.runs, loaded)
    print(f"\nquery: {args.rows:,} rows of 100-byte JSON, one equality filter + one sort, {matched:,} matching; "
          f"median of {args.runs} runs")
    print(f"{'engine':<42} {'ms':>9} {'vessik speed-up':>16}")
    for name, t in [("vessik query (Python API)", v), ("sqlite3 json_extract, rows decoded to dicts", s),
                    ("pure Python: comprehension + sorted()", c), ("pure Python: generic engine, same rules", g)]:
        print(f"{name:<42} {t * 1000:>9.2f} {t / v:>15.2f}x")
    print("targets: vessik at least as fast as sqlite3 (>= 1x) and at least 5x pure Python")

    pages = await bench_pages(args.runs, loaded)
    print(f"\npages over the same {args.rows:,} rows, results decoded to dicts on both sides; median of {args.runs} runs")
    print("| query | records | vessik ms | sqlite3 json_extract ms | vessik speed-up |")
    print("|---|---:|---:|---:|---:|")
    for label, records, vt, st in pages:
        print(f"| {label} | {records:,} | {vt * 1000:.2f} | {st * 1000:.2f} | {st / vt:.2f}x |")
    print(f"no filter, sorted, limit 10 over a filter that matches nothing: {pages[2][2] / pages[3][2]:.2f}x (target <= 2x)")
    print("targets: vessik at least as fast as sqlite3 on the selective and the half-kept query")
    del loaded

    without, with_ = await bench_puts(args.puts, 10, args.view_rows)
    print(f"\nawaited put, in memory, {args.puts:,} puts into a {args.view_rows:,}-row source namespace; median of 3")
    print(f"no views: {without * 1e6:.1f} us/put   10 views: {with_ * 1e6:.1f} us/put   "
          f"ratio {with_ / without:.2f}x (target <= 1.5x)")


if __name__ == "__main__":
    asyncio.run(main())
