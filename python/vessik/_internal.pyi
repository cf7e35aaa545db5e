"""Type information for the native module `vessik._internal`."""
from collections.abc import Sequence
from typing import Any, Final, NoReturn, final
from collections.abc import Sequence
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
    def identities(self) -> IdentityManager: ...
    def embed(self, namespace: str, key: str, embedding: Sequence[float], model: str,
              metadata: _JsonValue = None) -> asyncio.Future[None]: ...
    def similar(self, namespace: str | None, query: Sequence[float], top_k: int = 10, threshold: float = 0.0,
                model_filter: str | None = None) -> asyncio.Future[list[dict[str, Any]]]: ...
    def put_similar(self, namespace: str, key: str, content: _JsonValue,
                    metadata: _JsonValue = None) -> asyncio.Future[None]: ...
    def find_similar(self, namespace: str | None, query: _JsonValue,
                     top_k: int = 10) -> asyncio.Future[list[dict[str, Any]]]: ...
    def put_with_ttl(self, namespace: str, key: str, value: _JsonValue, ttl_seconds: int) -> asyncio.Future[None]: ...
    def put_similar_with_ttl(self, namespace: str, key: str, content: _JsonValue, ttl_seconds: int,
                             metadata: _JsonValue = None) -> asyncio.Future[None]: ...
    def cleanup_expired(self) -> asyncio.Future[int]: ...
    def get_ttl_remaining(self, namespace: str, key: str) -> asyncio.Future[int | None]: ...
    def list_expiring_soon(self, within_seconds: int) -> asyncio.Future[list[tuple[str, str, int]]]: ...
    # Causal links and graph analytics
    def put_with_causal_links(
        self, namespace: str, key: str, value: _JsonValue, parent_keys: Sequence[str] = ...
    ) -> asyncio.Future[None]: ...
    def are_connected(self, namespace: str, key_a: str, key_b: str) -> asyncio.Future[bool]: ...
    def get_connection_path(self, namespace: str, key_a: str, key_b: str) -> asyncio.Future[list[str] | None]: ...
    def get_highly_connected(self, namespace: str | None = None, k: int = 10) -> asyncio.Future[list[dict[str, Any]]]: ...
    def random_walk_combinations(self, n: int = 5, steps: int = 10) -> asyncio.Future[list[dict[str, Any]]]: ...
    def find_similar_unconnected_pairs(
        self, namespace: str | None = None, k: int = 10, threshold: float = 0.7
    ) -> asyncio.Future[list[dict[str, Any]]]: ...
    # Query and materialized views. A filter is {"field": str, "op": "eq"|"ne"|"gt"|"gte"|"lt"|"lte",
    # "value": JSON}; a sort key is {"field": str, "order"?: "asc"|"desc"}. Results are
    # {"total_count": int, "records": [{"key", "value", "timestamp", "version_id"}]}.
    def query(self, namespace: str, filters: list[dict[str, Any]] | None = None,
              sort: list[dict[str, Any]] | None = None, limit: int | None = None,
              offset: int | None = None) -> asyncio.Future[dict[str, Any]]: ...
    # View filters are equality tests: {"field": str, "value": JSON, "op"?: "eq"}.
    def create_view(self, name: str, source_collection: str, filters: list[dict[str, Any]] | None = None,
                    description: str | None = None, auto_refresh: bool = False) -> asyncio.Future[None]: ...
    def refresh_view(self, name: str) -> asyncio.Future[None]: ...
    def query_view(self, name: str) -> asyncio.Future[dict[str, Any]]: ...
    def list_views(self) -> asyncio.Future[list[dict[str, Any]]]: ...
    def delete_view(self, name: str) -> asyncio.Future[None]: ...

@final
class IdentityManager:
    """Identity management for Python"""
    # {"id": base-58 public key, "secret_key": 32 ints (the seed, handed out once), "created_at": str}
    def create(self, display_name: str | None = None, bio: str | None = None) -> asyncio.Future[dict[str, Any]]: ...
    def verify(self, identity_id: str) -> asyncio.Future[bool]: ...
    # {"id": str, "created_at": str, "difficulty": int}, or None when no identity has that id
    def get(self, identity_id: str) -> asyncio.Future[dict[str, Any] | None]: ...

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
    def __new__(cls) -> NoReturn: ...
    @staticmethod
    def start_with_db(path: str, config: ClusterConfig) -> asyncio.Future[tuple[ClusterNode, Database]]: ...
    def node_id(self) -> str: ...
    def bind_addr(self) -> str: ...
    def peers(self) -> list[str]: ...
    def stop(self) -> asyncio.Future[None]: ...

class VessikError(Exception): ...
class KeyNotFoundError(VessikError): ...
class InvalidDataError(VessikError): ...
class StorageError(VessikError): ...
class SerializationError(VessikError): ...
class EngineError(VessikError): ...
class TimeError(VessikError): ...
