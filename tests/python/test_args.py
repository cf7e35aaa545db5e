"""The argument parser: count, keyword and missing-argument messages, and extraction kinds."""
import pytest

import _probe

GET = ("Database.get", ["namespace", "key"], 2)
QUERY = ("Database.query", ["namespace", "filters", "sort", "limit", "offset"], 1)
PUT3 = ("Database.put", ["namespace", "key", "value"], 3)
CONFIG = ("ClusterConfig.__new__", ["bind_addr", "join_addr"], 0)


@pytest.mark.parametrize("sig, args, kwargs, bound", [
    (GET, ("ns", "k"), {}, {"namespace": "ns", "key": "k"}),
    (GET, (), {"key": "k", "namespace": "ns"}, {"namespace": "ns", "key": "k"}),
    (GET, ("ns",), {"key": "k"}, {"namespace": "ns", "key": "k"}),
    (QUERY, ("ns",), {"limit": None}, {"namespace": "ns", "limit": None}),
    (CONFIG, (), {}, {}),
])
def test_binds(sig, args, kwargs, bound):
    assert _probe.bind(*sig, *args, **kwargs) == bound


@pytest.mark.parametrize("sig, args, kwargs, message", [
    (GET, ("ns", "k", "x"), {}, "Database.get() takes 2 positional arguments but 3 were given"),
    (CONFIG, ("a",) * 3, {}, "ClusterConfig.__new__() takes from 0 to 2 positional arguments but 3 were given"),
    (QUERY, ("a",) * 6, {}, "Database.query() takes from 1 to 5 positional arguments but 6 were given"),
    (("Database.__new__", [], 0), (1,), {}, "Database.__new__() takes 0 positional arguments but 1 was given"),
    (GET, ("ns",), {}, "Database.get() missing 1 required positional argument: 'key'"),
    (GET, (), {}, "Database.get() missing 2 required positional arguments: 'namespace' and 'key'"),
    (PUT3, (), {}, "Database.put() missing 3 required positional arguments: 'namespace', 'key', and 'value'"),
    (PUT3, (), {"key": "k"}, "Database.put() missing 2 required positional arguments: 'namespace' and 'value'"),
    (GET, ("ns", "k"), {"other": 1}, "Database.get() got an unexpected keyword argument 'other'"),
    (GET, ("ns",), {"namespace": "x"}, "Database.get() got multiple values for argument 'namespace'"),
    # The count is checked before the keywords, the keywords before the missing ones.
    (GET, ("a", "b", "c"), {"other": 1}, "Database.get() takes 2 positional arguments but 3 were given"),
    (GET, (), {"other": 1}, "Database.get() got an unexpected keyword argument 'other'"),
])
def test_binding_errors(sig, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        _probe.bind(*sig, *args, **kwargs)
    assert str(info.value) == message


class Index:
    def __index__(self):
        return 4


@pytest.mark.parametrize("kind, value, result", [
    ("text", "é", "é"),
    ("text", type("S", (str,), {})("sub"), "sub"),
    ("optional_text", None, None),
    ("optional_text", "x", "x"),
    ("u64", 0, 0),
    ("u64", 2**64 - 1, 2**64 - 1),
    ("u64", True, 1),
    ("u64", Index(), 4),
    ("f32", 1, 1.0),
    ("f32", 0.1, 0.10000000149011612),
    ("f32", 1e300, float("inf")),
    ("flag", True, True),
    ("flag", False, False),
    ("list", [], True),
    ("f32_sequence", (1, 2.5), [1.0, 2.5]),
    ("f32_sequence", range(2), [0.0, 1.0]),
    ("text_list", ("a", "b"), ["a", "b"]),
    ("text_list", [], []),
])
def test_extraction_accepts(kind, value, result):
    assert _probe.extract(kind, "p", value) == result


@pytest.mark.parametrize("kind, value, exc, message", [
    ("text", 1, TypeError, "argument 'p': 'int' object cannot be converted to 'str'"),
    ("text", b"x", TypeError, "argument 'p': 'bytes' object cannot be converted to 'str'"),
    ("text", None, TypeError, "argument 'p': 'NoneType' object cannot be converted to 'str'"),
    ("text", "\ud800", UnicodeEncodeError, None),
    ("optional_text", 3.5, TypeError, "argument 'p': 'float' object cannot be converted to 'str'"),
    ("u64", -1, OverflowError, "argument 'p': can't convert negative int to unsigned"),
    ("u64", 2**64, OverflowError, "argument 'p': int too big to convert"),
    ("u64", 1.5, TypeError, "argument 'p': 'float' object cannot be interpreted as an integer"),
    ("u64", None, TypeError, "argument 'p': 'NoneType' object cannot be interpreted as an integer"),
    ("f32", "1", TypeError, "argument 'p': must be real number, not str"),
    ("flag", 1, TypeError, "argument 'p': 'int' object cannot be converted to 'bool'"),
    ("flag", None, TypeError, "argument 'p': 'NoneType' object cannot be converted to 'bool'"),
    ("list", (), TypeError, "argument 'p': 'tuple' object cannot be converted to 'list'"),
    ("f32_sequence", "abc", TypeError, "argument 'p': a str is not taken as a sequence of items"),
    ("f32_sequence", 5, TypeError, "argument 'p': 'int' object cannot be converted to 'Sequence'"),
    ("f32_sequence", [1, "x"], TypeError, "argument 'p': must be real number, not str"),
    ("text_list", None, TypeError, "argument 'p': 'NoneType' object cannot be converted to 'Sequence'"),
    ("text_list", ["a", 2], TypeError, "argument 'p': 'int' object cannot be converted to 'str'"),
])
def test_extraction_refuses(kind, value, exc, message):
    with pytest.raises(exc) as info:
        _probe.extract(kind, "p", value)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
        # The original error is kept as the cause.
        assert type(info.value.__cause__) is exc
        assert str(info.value) == "argument 'p': " + str(info.value.__cause__)
