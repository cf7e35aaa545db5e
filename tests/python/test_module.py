"""The module's import, its classes and exceptions, and the mapping of core errors."""
import importlib
import pydoc
import sys

import pytest

import _probe
import vessik
from vessik import _internal

CLASSES = ["Database", "IdentityManager", "Workspace", "ClusterConfig", "ClusterNode"]
EXCEPTIONS = ["VessikError", "KeyNotFoundError", "InvalidDataError", "StorageError",
              "SerializationError", "EngineError", "TimeError"]


def test_exports_in_registration_order():
    assert _internal.__all__ == CLASSES + EXCEPTIONS + ["__version__"]
    assert _internal.__version__ == vessik.__version__ == "3.0.0"
    assert _internal.__doc__ == "Module initialization"
    assert all(hasattr(vessik, name) for name in _internal.__all__)


def test_second_import_returns_the_same_module():
    first = sys.modules.pop("vessik._internal")
    try:
        again = importlib.import_module("vessik._internal")
        assert again is first
        assert again.__all__ == CLASSES + EXCEPTIONS + ["__version__"]
    finally:
        sys.modules["vessik._internal"] = first


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_final_and_name_their_module(name):
    cls = getattr(vessik, name)
    assert cls.__module__ == "vessik"
    assert cls.__bases__ == (object,)
    assert repr(cls) == f"<class 'vessik.{name}'>"
    assert f"class {name} in module vessik" in pydoc.render_doc(cls)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name, doc, signature", [
    ("Database", "Python wrapper for Vessik database", "()"),
    ("IdentityManager", "Identity management for Python", None),
    ("Workspace", "Workspace handle for Python", None),
    ("ClusterConfig", "Python wrapper for Cluster Configuration", "(bind_addr=None, join_addr=None)"),
    ("ClusterNode", "Python wrapper for Cluster Node", None),
])
def test_class_docs_and_signatures(name, doc, signature):
    cls = getattr(vessik, name)
    assert cls.__doc__ == doc
    assert cls.__text_signature__ == signature


def test_database_constructor_is_refused():
    with pytest.raises(RuntimeError, match=r"^Use Database\.create\(\) to initialize$"):
        vessik.Database()
    with pytest.raises(TypeError, match=r"^Database\.__new__\(\) takes 0 positional arguments but 1 was given$"):
        vessik.Database(1)
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'path'"):
        vessik.Database(path="x")


@pytest.mark.parametrize("name", ["Workspace", "ClusterNode", "IdentityManager"])
def test_handles_have_no_constructor(name):
    with pytest.raises(TypeError, match=r"^No constructor defined$"):
        getattr(vessik, name)()


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exception_hierarchy(name):
    exc = getattr(vessik, name)
    assert exc.__module__ == "vessik"
    assert exc.__qualname__ == name
    assert exc.__doc__ is None
    base = Exception if name == "VessikError" else vessik.VessikError
    assert exc.__bases__ == (base,)


@pytest.mark.parametrize("kind, a, b, ts, cls, message", [
    (0, "ns", "k", 0, "KeyNotFoundError", "Key 'k' not found in namespace 'ns'"),
    (1, "ns", "k", -5, "KeyNotFoundError", "No value for key 'k' in namespace 'ns' at timestamp -5"),
    (2, "bad text at line 1 column 2", "", 0, "SerializationError", "Serialization error: bad text at line 1 column 2"),
    (3, "x", "", 0, "InvalidDataError", "Invalid data: x"),
    (4, "x", "", 0, "EngineError", "Engine error: x"),
    (5, "disk full", "", 0, "StorageError", "Storage error: disk full"),
    (6, "x", "", 0, "TimeError", "Time error: x"),
])
def test_core_errors_map_to_their_class(kind, a, b, ts, cls, message):
    with pytest.raises(_probe.exception_class(cls)) as info:
        _probe.raise_error(kind, a, b, ts)
    assert type(info.value).__name__ == cls
    assert info.value.args == (message,)
    assert isinstance(info.value, _probe.exception_class("VessikError"))


def test_internal_fault_is_not_an_ordinary_exception():
    with pytest.raises(BaseException, match="broken invariant for the test") as info:
        _probe.fault()
    assert not isinstance(info.value, Exception)


def test_a_failed_allocation_at_a_call_is_memory_error_not_a_fault():
    with pytest.raises(MemoryError):
        _probe.out_of_memory()
