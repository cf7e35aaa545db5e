"""Embeddings, similarity search, content embedding and expiring values from Python."""
import math
import random
import struct

import pytest

import vessik


def f32(x):
    """Rounds to the nearest 32-bit float. Sums, products, quotients and roots of 32-bit floats
    computed in doubles and rounded once give the correctly rounded 32-bit result."""
    return struct.unpack("f", struct.pack("f", x))[0]


def cosine32(q, s):
    dot = qq = ss = -0.0
    for a, b in zip(q, s):
        dot = f32(dot + f32(a * b))
    for a in q:
        qq = f32(qq + f32(a * a))
    for b in s:
        ss = f32(ss + f32(b * b))
    qn, sn = f32(math.sqrt(qq)), f32(math.sqrt(ss))
    if qn == 0 or sn == 0:
        return 0.0
    return f32(dot / f32(qn * sn))


async def embed_all(db, items, model="m"):
    for ns, key, data in items:
        await db.embed(ns, key, data, model)


# ---- embed and similar

@pytest.mark.parametrize("query, kwargs, expected", [
    ([1.0, 0.0], {}, [("ns", "k", 1.0)]),
    ([0.0, 1.0], {}, [("ns", "k", 0.0)]),
    ([-1.0, 0.0], {}, []),
    ([-1.0, 0.0], {"threshold": -1.0}, [("ns", "k", -1.0)]),
    ([1.0, 0.0], {"model_filter": "other"}, []),
    ([1.0, 0.0], {"model_filter": "m"}, [("ns", "k", 1.0)]),
    ([1.0, 0.0, 0.0], {}, []),
    ([1.0, 0.0], {"top_k": 0}, []),
    ([1.0, 0.0], {"top_k": 2**64 - 1}, [("ns", "k", 1.0)]),
    ([0.0, 0.0], {}, [("ns", "k", 0.0)]),
])
async def test_similar_scores_filters_and_cuts(db, query, kwargs, expected):
    await db.embed("ns", "k", [1.0, 0.0], "m")
    hits = await db.similar("ns", query, **kwargs)
    assert [(h["namespace"], h["key"], h["score"]) for h in hits] == expected
    for h in hits:
        assert list(h) == ["namespace", "key", "score"]


async def test_similar_matches_a_brute_force_reference(db):
    rng = random.Random(5)
    stored = []
    for i in range(300):
        ns = "a" if i % 3 else "b"
        dims = 16 if i % 40 else 15
        data = [f32(rng.uniform(-1, 1) * 2 ** rng.randint(-8, 8)) for _ in range(dims)]
        stored.append((ns, f"k{i}", data))
    await embed_all(db, stored)
    query = [f32(rng.uniform(-1, 1)) for _ in range(16)]
    for ns in (None, "a"):
        hits = await db.similar(ns, query, top_k=25, threshold=0.05)
        expected = sorted(
            ((cosine32(query, data), n, k) for n, k, data in stored
             if len(data) == 16 and (ns is None or n == ns)),
            key=lambda t: -t[0])
        expected = [t for t in expected if t[0] >= f32(0.05)][:25]
        assert [h["score"] for h in hits] == [t[0] for t in expected]
        assert {(h["namespace"], h["key"]) for h in hits} == {(n, k) for _, n, k in expected}


async def test_namespace_is_chosen_before_the_cut(db):
    await embed_all(db, [("A", "a1", [1.0, 0.5]), ("A", "a2", [1.0, 0.6])])
    await embed_all(db, [("B", f"b{i}", [1.0, 0.01 * i]) for i in range(3)])
    assert [h["key"] for h in await db.similar("A", [1.0, 0.0], top_k=3)] == ["a1", "a2"]
    assert [h["key"] for h in await db.similar(None, [1.0, 0.0], top_k=3)] == ["b0", "b1", "b2"]


async def test_embed_stores_the_description(db):
    await db.embed("ns", "k", [0.1, 2], "m1", {"tag": [1]})
    assert await db.get("ns", "k") == {
        "dimensions": 2, "metadata": {"tag": [1]}, "model": "m1", "vector": [f32(0.1), 2.0]}
    await db.embed("ns", "plain", (1, 2, 3), "m1")
    assert set(await db.get("ns", "plain")) == {"dimensions", "model", "vector"}


async def test_a_deleted_key_is_never_a_hit(db):
    await embed_all(db, [("ns", "gone", [1.0, 0.0]), ("ns", "kept", [1.0, 0.1])])
    await db.delete("ns", "gone")
    assert [h["key"] for h in await db.similar("ns", [1.0, 0.0])] == ["kept"]
    assert [h["key"] for h in await db.similar(None, [1.0, 0.0])] == ["kept"]


async def test_a_reopened_database_finds_its_vectors(tmp_path):
    path = str(tmp_path / "db")
    db = await vessik.Database.create_with_path(path)
    await db.embed("ns", "v", [0.5, float("inf"), -1.0], "m")
    await db.embed("ns", "w", [0.5, 1.0, -1.0], "m")
    await db.put_similar("docs", "d", {"title": "hello"})
    await db.embed("ns", "overwritten", [0.5, 1.0, -1.0], "m")
    await db.put("ns", "overwritten", {"not": "a vector"})
    before = await db.similar(None, [0.5, 1.0, -1.0], threshold=-1.0)
    del db
    again = await vessik.Database.create_with_path(path)
    after = await again.similar(None, [0.5, 1.0, -1.0], threshold=-1.0)
    # A plain put over an embedded key keeps its vector only until the reopen.
    assert {h["key"] for h in before} == {"w", "overwritten"}
    assert [h["key"] for h in after] == ["w"]
    assert after[0]["score"] == before[0]["score"]
    # A stored non-finite component keeps its vector from scoring, before and after.
    assert [h["key"] for h in await again.similar("ns", [1.0, 0.0, 0.0], threshold=-1.0)] == ["w"]
    # A zero query scores 0 against every vector of its length, that one included.
    assert {h["key"] for h in await again.similar("ns", [0.0, 0.0, 0.0])} == {"v", "w"}
    found = await again.find_similar("docs", {"title": "hello"})
    assert [h["key"] for h in found] == ["d"]


@pytest.mark.parametrize("call, error, text", [
    (lambda db: db.embed("ns", "k", [], "m"), ValueError, r"^Vector data cannot be empty$"),
    (lambda db: db.similar("ns", []), ValueError, r"^Vector data cannot be empty$"),
    (lambda db: db.embed("ns", "k", "12", "m"), TypeError, r"^argument 'embedding': "),
    (lambda db: db.similar("ns", "12"), TypeError, r"^argument 'query': "),
    (lambda db: db.similar("ns", [1, "x"]), TypeError, r"^argument 'query': "),
    (lambda db: db.similar("ns", [1.0], top_k=None), TypeError, r"^argument 'top_k': "),
    (lambda db: db.similar("ns", [1.0], top_k=-1), OverflowError, r"^argument 'top_k': "),
    (lambda db: db.similar("ns", [1.0], threshold=None), TypeError, r"^argument 'threshold': "),
    (lambda db: db.similar([1.0]), TypeError, r"missing 1 required positional argument: 'query'"),
    (lambda db: db.embed("ns", "k", [1.0], "m", {1, 2}), TypeError, r"^Unsupported type: cannot convert set"),
    (lambda db: db.put_similar("ns", "k", {"a": 1}, (1, 2)), TypeError, r"^Unsupported type: cannot convert tuple"),
    (lambda db: db.put_similar("ns", "k", (1, 2)), TypeError, r"^Unsupported type: cannot convert tuple"),
    (lambda db: db.put_similar_with_ttl("ns", "k", 1, 5, {2}), TypeError, r"^Unsupported type"),
    (lambda db: db.find_similar("ns", (1,)), TypeError, r"^Unsupported type: cannot convert tuple"),
    (lambda db: db.find_similar("ns", {}, top_k=1.5), TypeError, r"^argument 'top_k': "),
    (lambda db: db.put_with_ttl("ns", "k", 1, -1), OverflowError, r"^argument 'ttl_seconds': "),
    (lambda db: db.put_with_ttl("ns", "k", (1,), -1), OverflowError, r"^argument 'ttl_seconds': "),
    (lambda db: db.put_with_ttl("ns", "k", 1, 1.5), TypeError, r"^argument 'ttl_seconds': "),
    (lambda db: db.list_expiring_soon(-1), OverflowError, r"^argument 'within_seconds': "),
    (lambda db: db.list_expiring_soon(None), TypeError, r"^argument 'within_seconds': "),
])
async def test_argument_errors_raise_at_call_time_and_store_nothing(db, call, error, text):
    with pytest.raises(error, match=text):
        call(db)
    assert await db.list_namespaces() == []


class EndlessFloats:
    """A lazy sequence that claims a huge length; reading too many items fails the test instead of
    eating the machine's memory."""

    def __init__(self, length):
        self.length, self.read = length, 0

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        self.read += 1
        assert self.read <= 1 << 20, "the whole sequence is being converted"
        return 0.5


@pytest.mark.parametrize("call", [
    lambda db, seq: db.embed("ns", "k", seq, "m"),
    lambda db, seq: db.similar(None, seq),
])
async def test_an_enormous_lazy_vector_is_refused_before_it_is_read(db, call):
    for seq in (EndlessFloats(10**12), EndlessFloats((1 << 20) + 1)):
        with pytest.raises(ValueError, match=r" items; a vector holds at most 1048576 components$"):
            call(db, seq)
        assert seq.read == 0
    with pytest.raises(ValueError, match=r"^embedding has 1000000000000 items|^query has 1000000000000 items"):
        call(db, range(10**12))
    assert await db.list_namespaces() == []


# ---- content embedding

async def test_put_similar_stores_the_embedding_not_the_content(db):
    await db.put_similar("docs", "a", {"a": 1})
    stored = await db.get("docs", "a")
    assert set(stored) == {"dimensions", "model", "vector"}
    assert stored["dimensions"] == 128 and len(stored["vector"]) == 128
    assert stored["model"] == "distinction-synthesis-v1"
    assert math.isclose(sum(x * x for x in stored["vector"]), 1.0, rel_tol=1e-5)
    await db.put_similar("docs", "b", {"a": 1}, {"source": "x"})
    assert (await db.get("docs", "b"))["metadata"] == {"source": "x"}


async def test_find_similar_ranks_equal_content_first(db):
    await db.put_similar("docs", "same", {"title": "rain today", "n": 1})
    await db.put_similar("docs", "other", [1, 2, 3, None, "x" * 80])
    await db.put_similar("elsewhere", "same2", {"n": 1, "title": "rain today"})
    await db.embed("docs", "short", [1.0, 2.0], "m")
    hits = await db.find_similar("docs", {"n": 1, "title": "rain today"})
    assert [h["key"] for h in hits] == ["same", "other"]
    assert hits[0]["score"] == pytest.approx(1.0, abs=1e-6)
    everywhere = await db.find_similar(None, {"title": "rain today", "n": 1}, top_k=2)
    assert {h["key"] for h in everywhere} == {"same", "same2"}
    assert await db.find_similar("docs", {"a": 1}, top_k=0) == []


# ---- expiry

async def test_expired_values_are_removed_by_cleanup(db):
    await db.put_with_ttl("s", "k", {"user": "alice"}, 0)
    await db.put_with_ttl("s", "later", 1, 1000)
    assert await db.list_expiring_soon(0) == [("s", "k", 0)]
    assert await db.cleanup_expired() == 1
    assert await db.get("s", "k") is None
    assert await db.get("s", "later") == 1
    assert await db.cleanup_expired() == 0
    assert await db.list_expiring_soon(0) == []


async def test_huge_ttl_saturates_instead_of_wrapping(db):
    await db.put("x", "y", 1)
    await db.put_with_ttl("s", "k", "v", 2**64 - 1)
    assert await db.cleanup_expired() == 0
    assert await db.get("s", "k") == "v"
    count = (await db.stats())["key_count"]
    assert await db.get_ttl_remaining("s", "k") == 2**64 - 1 - count
    assert await db.list_expiring_soon(2**64 - 1) == [("s", "k", 2**64 - 1 - count)]
    assert await db.list_expiring_soon(10) == []


async def test_ttl_remaining_reads_the_value_then_the_record(db):
    await db.put("ns", "a", 1)
    await db.put("ns", "b", 2)
    await db.put("ns", "c", 3)
    await db.put("ns", "meta", {"__metadata": {"__ttl": {"expires_at_ticks": 10}}})
    assert await db.get_ttl_remaining("ns", "meta") == 6
    await db.put("ns", "meta", {"__metadata": {"__ttl": {"expires_at_ticks": 3}}})
    assert await db.get_ttl_remaining("ns", "meta") == 0
    for bad in (10.0, -1, "10"):
        await db.put("ns", "meta", {"__metadata": {"__ttl": {"expires_at_ticks": bad}}})
        assert await db.get_ttl_remaining("ns", "meta") is None
    assert await db.get_ttl_remaining("ns", "never") is None
    await db.put_with_ttl("ns", "t", "v", 7)
    # Four keys and "t" when the clock was read, then the record itself: 5 + 7 - 6.
    assert await db.get_ttl_remaining("ns", "t") == 6
    # An expiring "a:b" + "c" gives "a" + "b:c", stored plainly, no expiry.
    await db.put_with_ttl("a:b", "c", 1, 5)
    await db.put("a", "b:c", 2)
    assert await db.get_ttl_remaining("a", "b:c") is None


@pytest.mark.parametrize("first, second", [
    (("a:b", "c"), ("a", "b:c")),
    (("a", ":b"), ("a:", "b")),
    (("a\\", ":c"), ("a:", "c")),  # alike once ':' alone is escaped
])
async def test_expiry_records_of_two_items_never_collide(db, first, second):
    await db.put_with_ttl(*first, "one", 100)
    await db.put_with_ttl(*second, "two", 200)
    assert await db.get_ttl_remaining(*first) is not None
    assert await db.get_ttl_remaining(*second) is not None
    assert sorted(item[:2] for item in await db.list_expiring_soon(1000)) == sorted([first, second])
    await db.put_with_ttl(*first, "one", 0)
    await db.put_with_ttl(*second, "two", 0)
    assert await db.cleanup_expired() == 2
    assert await db.get(*first) is None and await db.get(*second) is None


async def test_cleanup_blanks_malformed_records_and_skips_floats(db):
    await db.put("__ttl_index", "no_item", {"expires_at": 0})
    await db.put("__ttl_index", "float", {"expires_at": 0.0, "namespace": "n", "key": "k"})
    await db.put("n", "k", "stays")
    assert await db.cleanup_expired() == 0
    assert await db.get("__ttl_index", "no_item") is None
    assert await db.get("__ttl_index", "float") == {"expires_at": 0.0, "namespace": "n", "key": "k"}
    assert await db.get("n", "k") == "stays"
    assert await db.list_expiring_soon(100) == []


async def test_put_similar_with_ttl_indexes_then_expires(db):
    await db.put_similar_with_ttl("docs", "d", {"title": "x"}, 0, {"m": 1})
    assert await db.get("docs", "d") == {"title": "x"}
    history = [h["value"] for h in await db.history("docs", "d")]
    assert history[0]["metadata"] == {"m": 1} and history[1] == {"title": "x"}
    assert [h["key"] for h in await db.find_similar("docs", {"title": "x"})] == ["d"]
    assert await db.cleanup_expired() == 1
    assert await db.find_similar("docs", {"title": "x"}) == []


async def test_expiry_records_do_not_survive_a_reopen(tmp_path):
    path = str(tmp_path / "db")
    db = await vessik.Database.create_with_path(path)
    await db.put_with_ttl("s", "k", "v", 0)
    del db
    again = await vessik.Database.create_with_path(path)
    assert await again.get("s", "k") == "v"
    assert await again.cleanup_expired() == 0
    assert await again.list_expiring_soon(100) == []
