"""ClusterConfig construction: argument handling and address parsing."""
import pytest

from vessik import ClusterConfig


@pytest.mark.parametrize("kwargs", [
    {},
    {"bind_addr": "127.0.0.1:9000"},
    {"bind_addr": "127.0.0.1:0", "join_addr": "[::1]:7878"},
    {"bind_addr": None, "join_addr": None},
])
def test_accepted(kwargs):
    assert type(ClusterConfig(**kwargs)) is ClusterConfig


@pytest.mark.parametrize("args, kwargs, exc, message", [
    (("localhost:7878",), {}, ValueError, "Invalid bind address: invalid socket address syntax: 'localhost:7878'"),
    (("127.0.0.1",), {}, ValueError, "Invalid bind address: invalid socket address syntax: '127.0.0.1'"),
    ((" 127.0.0.1:80",), {}, ValueError, "Invalid bind address: invalid socket address syntax: ' 127.0.0.1:80'"),
    (("127.0.0.1:65536",), {}, ValueError, "Invalid bind address: invalid socket address syntax: '127.0.0.1:65536'"),
    (("::1:80",), {}, ValueError, "Invalid bind address: invalid socket address syntax: '::1:80'"),
    # The refused text comes back bounded, its control characters escaped.
    (("127.0.0.1:80\n\x1b[2J",), {}, ValueError,
     "Invalid bind address: invalid socket address syntax: '127.0.0.1:80\\x0a\\x1b[2J'"),
    (("9" * 1000,), {}, ValueError, "Invalid bind address: invalid socket address syntax: '" + "9" * 256 + "...[1000 bytes]'"),
    ((None, "1.2.3.4"), {}, ValueError, "Invalid join address: invalid socket address syntax: '1.2.3.4'"),
    (("bad", "bad"), {}, ValueError, "Invalid bind address: invalid socket address syntax: 'bad'"),
    ((), {"join_addr": 7878}, TypeError, "argument 'join_addr': 'int' object cannot be converted to 'str'"),
    ((1, "bad"), {}, TypeError, "argument 'bind_addr': 'int' object cannot be converted to 'str'"),
    (("a", "b", "c"), {}, TypeError,
     "ClusterConfig.__new__() takes from 0 to 2 positional arguments but 3 were given"),
    (("1.2.3.4:1",), {"bind_addr": "1.2.3.4:1"}, TypeError,
     "ClusterConfig.__new__() got multiple values for argument 'bind_addr'"),
])
def test_refused(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        ClusterConfig(*args, **kwargs)
    assert str(info.value) == message
