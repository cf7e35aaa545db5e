"""Type information for the native module `vessik._internal`."""
from typing import Any, Final, NoReturn, final
import asyncio

# A JSON-shaped value: None, bool, int, float, str, and lists and str-keyed dicts of them.
_JsonValue = Any

__all__ = [
    "Database",
    "IdentityManager",
    "Workspace",
    "ClusterConfig",
    "ClusterNode",
    "VessikError",
    "KeyNotFoundError",
    "InvalidDataError",
    "StorageError",
    "SerializationError",
    "EngineError",
    "TimeError",
    "__version__",
]
__version__: Final[str]

@final
class Database:
    """Python wrapper for Vessik database"""
    def __new__(cls) -> NoReturn: ...
    @staticmethod
    def create() -> asyncio.Future[Database]:
        """Create and initialize a database (async factory)"""
    @staticmethod
    def create_with_path(path: str) -> asyncio.Future[Database]:
        """Create a database with persistence at the given path"""
    def put(self, namespace: str, key: str, value: _JsonValue) -> asyncio.Future[None]:
        """Store a value"""
    def put_batch(self, items: list[tuple[str, str, _JsonValue]]) -> asyncio.Future[int]:
        """Store multiple values as a batch"""
    def put_batch_in_ns(self, namespace: str, items: list[tuple[str, _JsonValue]]) -> asyncio.Future[int]:
        """Store multiple values in a single namespace (simplified API)"""
    def get(self, namespace: str, key: str) -> asyncio.Future[_JsonValue]:
        """Retrieve a value"""
    def get_at(self, namespace: str, key: str, timestamp: str) -> asyncio.Future[_JsonValue]:
        """Get value at specific timestamp (time travel)"""
    def history(self, namespace: str, key: str) -> asyncio.Future[list[dict[str, Any]]]:
        """Get history for a key"""
    def list_keys(self, namespace: str) -> asyncio.Future[list[str]]:
        """List all keys in a namespace"""
    def list_namespaces(self) -> asyncio.Future[list[str]]:
        """List all namespaces"""
    def contains(self, namespace: str, key: str) -> asyncio.Future[bool]:
        """Check if key exists"""
    def delete(self, namespace: str, key: str) -> asyncio.Future[None]:
        """Delete a key (stores null as tombstone)"""
    def stats(self) -> asyncio.Future[dict[str, int]]:
        """Get database statistics"""
    def workspace(self, name: str) -> Workspace:
        """Get a workspace handle"""

@final
class IdentityManager:
    """Identity management for Python"""

@final
class Workspace:
    """Workspace handle for Python"""
    def put(self, key: str, value: _JsonValue) -> asyncio.Future[None]:
        """Store a value in the workspace"""
    def get(self, key: str) -> asyncio.Future[_JsonValue]:
        """Retrieve a value from the workspace"""
    def list_keys(self) -> asyncio.Future[list[str]]:
        """List all keys in the workspace"""

@final
class ClusterConfig:
    """Python wrapper for Cluster Configuration"""
    def __new__(cls, bind_addr: str | None = None, join_addr: str | None = None) -> ClusterConfig: ...

@final
class ClusterNode:
    """Python wrapper for Cluster Node"""

class VessikError(Exception): ...
class KeyNotFoundError(VessikError): ...
class InvalidDataError(VessikError): ...
class StorageError(VessikError): ...
class SerializationError(VessikError): ...
class EngineError(VessikError): ...
class TimeError(VessikError): ...
