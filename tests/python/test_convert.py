"""Conversion between Python objects and JSON values, through the test probe."""
import collections
import decimal
import enum
import fractions
import math
import sys

import pytest

import _probe


class Color(enum.IntEnum):
    RED = 3


class Text(str):
    pass


class Indexable:
    def __index__(self):
        return 7


class Floaty:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize("value, text, back", [
    (None, "null", None),
    (True, "true", True),
    (False, "false", False),
    (1, "1", 1),
    (-1, "-1", -1),
    (1.0, "1.0", 1.0),
    (-0.0, "-0.0", -0.0),
    (2**63 - 1, "9223372036854775807", 2**63 - 1),
    (-2**63, "-9223372036854775808", -2**63),
    (2**63, "9223372036854775808", 2**63),
    (2**64 - 1, "18446744073709551615", 2**64 - 1),
    (Color.RED, "3", 3),
    (Indexable(), "7", 7),
    (Floaty(), "2.5", 2.5),
    (decimal.Decimal("1.5"), "1.5", 1.5),
    (fractions.Fraction(1, 4), "0.25", 0.25),
    ("héllo", '"héllo"', "héllo"),
    (Text("sub"), '"sub"', "sub"),
    ([], "[]", []),
    ({}, "{}", {}),
    ([1, [2.0, None], {"a": True}], '[1,[2.0,null],{"a":true}]', [1, [2.0, None], {"a": True}]),
    (collections.OrderedDict([("b", 1), ("a", 2)]), '{"a":2,"b":1}', {"a": 2, "b": 1}),
])
def test_round_trip(value, text, back):
    assert _probe.dump(value) == text
    result = _probe.roundtrip(value)
    assert result == back
    assert type(result) is type(back)
    if isinstance(back, float):
        assert math.copysign(1, result) == math.copysign(1, back)


def test_objects_come_back_with_sorted_keys_and_plain_types():
    result = _probe.roundtrip({"b": 1, "a": {"z": 0, "é": 1, "Z": 2}})
    assert list(result) == ["a", "b"]
    assert list(result["a"]) == ["Z", "z", "é"]  # byte order of the UTF-8 keys
    assert type(_probe.roundtrip(Text("x"))) is str


def test_later_duplicate_key_wins():
    class Same(str):
        pass
    assert _probe.roundtrip({"k": 1, Same("k"): 2}) == {"k": 2}


@pytest.mark.parametrize("value, exc, message", [
    ((1, 2), TypeError, "Unsupported type: cannot convert tuple to JSON"),
    ([1, (2,)], TypeError, "Unsupported type: cannot convert tuple to JSON"),
    ({"a": {"b": {1, 2}}}, TypeError, "Unsupported type: cannot convert set to JSON"),
    (b"x", TypeError, "Unsupported type: cannot convert bytes to JSON"),
    # Integers outside 64 bits are refused, never stored as a float that differs from them.
    (2**64, OverflowError, "Cannot convert int to JSON: integers must lie between -2**63 and 2**64-1"),
    (2**64 + 1, OverflowError, "Cannot convert int to JSON: integers must lie between -2**63 and 2**64-1"),
    (-2**63 - 1, OverflowError, "Cannot convert int to JSON: integers must lie between -2**63 and 2**64-1"),
    ([10**400], OverflowError, "Cannot convert int to JSON: integers must lie between -2**63 and 2**64-1"),
    ("\ud800", UnicodeEncodeError, None),
    ({"a": Text("x\udfff")}, UnicodeEncodeError, None),
    ({1: "a"}, TypeError, "dict key of type 'int' cannot be converted to a string"),
    (float("nan"), ValueError, "Cannot convert NaN to JSON: JSON numbers must be finite"),
    (float("inf"), ValueError, "Cannot convert infinity to JSON: JSON numbers must be finite"),
    ([float("-inf")], ValueError, "Cannot convert -infinity to JSON: JSON numbers must be finite"),
    (decimal.Decimal("NaN"), ValueError, "Cannot convert NaN to JSON: JSON numbers must be finite"),
])
def test_refused(value, exc, message):
    with pytest.raises(exc) as info:
        _probe.roundtrip(value)
    if message is not None:
        assert str(info.value) == message


def test_errors_of_conversion_hooks_are_swallowed():
    class Broken:
        def __index__(self):
            raise ValueError("no index")

        def __float__(self):
            raise RuntimeError("no float")

    with pytest.raises(TypeError, match="cannot convert test_errors_of_conversion_hooks_are_swallowed.<locals>.Broken"):
        _probe.roundtrip(Broken())


@pytest.mark.parametrize("make", [
    lambda n: [n],
    lambda n: {"k": n},
])
def test_deep_nesting_raises_recursion_error(make):
    value = None
    for _ in range(100_000):
        value = make(value)
    with pytest.raises(RecursionError):
        _probe.roundtrip(value)


def test_self_containing_list_raises_recursion_error():
    value = []
    value.append(value)
    with pytest.raises(RecursionError):
        _probe.roundtrip(value)


def test_moderate_nesting_converts():
    value = 0
    for _ in range(100):
        value = [value]
    assert _probe.roundtrip(value) == value


def test_hard_depth_cap_holds_under_a_raised_recursion_limit():
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    try:
        value = None
        for _ in range(50_000):
            value = [value]
        with pytest.raises(RecursionError):
            _probe.roundtrip(value)
    finally:
        sys.setrecursionlimit(old)


def test_list_mutated_during_conversion():
    victim = []

    class Shrinker:
        def __index__(self):
            victim.clear()
            return 1

    victim.extend([Shrinker(), "gone", "gone"])
    assert _probe.roundtrip(victim) == [1]

    grower = []

    class Grower:
        def __index__(self):
            grower.append(Grower())
            return 2

    grower.append(Grower())
    assert _probe.roundtrip(grower) == [2]


def test_list_item_survives_removal_during_its_own_conversion():
    holder = []

    class Dropper:
        def __index__(self):
            holder.clear()  # drops the list's reference to this very object
            return 5

        def __float__(self):
            return 0.0

    holder.append(Dropper())
    assert _probe.roundtrip(holder) == [5]


@pytest.mark.parametrize("mutate, message", [
    (lambda d: d.__setitem__("new", 1), "dictionary changed size during iteration"),
    (lambda d: (d.pop("a"), d.__setitem__("c", 1)), "dictionary keys changed during iteration"),
])
def test_dict_mutated_during_conversion(mutate, message):
    target = {}

    class Mutator:
        def __index__(self):
            mutate(target)
            return 1

    target.update(a=Mutator(), b=2)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        _probe.roundtrip(target)


@pytest.mark.parametrize("text, back", [
    ("18446744073709551615", 2**64 - 1),
    ("-9223372036854775808", -2**63),
    ("1e+16", 1e16),
    ('{"b":[1,2.5],"a":"x"}', {"a": "x", "b": [1, 2.5]}),
])
def test_stored_values_read_back_exactly(text, back):
    result = _probe.load(text)
    assert result == back
    assert type(result) is type(back)
