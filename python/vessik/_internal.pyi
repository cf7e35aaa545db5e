"""Type information for the native module `vessik._internal`.

Every method that returns an `asyncio.Future` must be called while an event loop runs in the
calling thread; the work starts at the call, whether or not the future is awaited. Argument errors
raise at the call; errors of the work itself raise at `await`.
"""
import asyncio
from collections.abc import Sequence
from typing import Any, Final, final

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
    """Python wrapper for Vessik database

    Made only by `Database.create`, `Database.create_with_path` and `ClusterNode.start_with_db`;
    calling the class raises RuntimeError. There is no close: a directory is released when the
    last reference to its database (this object, a workspace, an identity manager or a running
    call) goes away.
    """
    # Calling the class itself raises RuntimeError("Use Database.create() to initialize").
    def __new__(cls) -> Database: ...
    @staticmethod
    def create() -> asyncio.Future[Database]:
        """Create and initialize an in-memory database (async factory)."""
    @staticmethod
    def create_with_path(path: str) -> asyncio.Future[Database]:
        """Open (or create) a database kept in the directory `path`.

        The log is replayed into memory. Raises StorageError at await when another open database
        holds the directory's lock.
        """
    def put(self, namespace: str, key: str, value: _JsonValue) -> asyncio.Future[None]:
        """Store `value` as a new version of the key; with a path, on disk when the future is done."""
    def put_batch(self, items: list[tuple[str, str, _JsonValue]]) -> asyncio.Future[int]:
        """Store (namespace, key, value) items in list order; the result is the number of items.

        Every item is converted before anything is stored: a malformed item (ValueError) or value
        (TypeError) refuses the whole call. Once running, a batch is all or nothing: either every
        item is stored (and, with a path, logged) or StorageError is raised and none is kept. It is
        not isolated: a concurrent reader may see some items of a running batch before others.
        """
    def put_batch_in_ns(self, namespace: str, items: list[tuple[str, _JsonValue]]) -> asyncio.Future[int]:
        """Store (key, value) items in one namespace, as `put_batch` does."""
    def get(self, namespace: str, key: str) -> asyncio.Future[_JsonValue]:
        """The current value (None after a delete). KeyNotFoundError when the key was never written."""
    def get_at(self, namespace: str, key: str, timestamp: str) -> asyncio.Future[_JsonValue]:
        """The value as it stood at the RFC 3339 `timestamp` (time travel).

        ValueError at the call for a malformed timestamp; KeyNotFoundError when the key had no
        version yet at that time.
        """
    def history(self, namespace: str, key: str) -> asyncio.Future[list[dict[str, Any]]]:
        """Every version of the key, oldest first: {"value", "timestamp", "version_id"}."""
    def list_keys(self, namespace: str) -> asyncio.Future[list[str]]:
        """The keys of a namespace in byte order (deleted keys included: they hold None)."""
    def list_namespaces(self) -> asyncio.Future[list[str]]:
        """Every namespace in byte order, reserved ones (leading underscores) included."""
    def contains(self, namespace: str, key: str) -> asyncio.Future[bool]:
        """True when the key's current value is not None (so False after a delete)."""
    def delete(self, namespace: str, key: str) -> asyncio.Future[None]:
        """Store None as the key's new version; its history is kept."""
    def stats(self) -> asyncio.Future[dict[str, int]]:
        """{"key_count", "total_versions", "namespace_count"} over the whole store."""
    def workspace(self, name: str) -> Workspace:
        """A handle on the namespace `name` used as a plain key-value map."""
    def identities(self) -> IdentityManager:
        """The identity manager of this database."""
    # Vectors and content embedding
    def embed(self, namespace: str, key: str, embedding: Sequence[float], model: str,
              metadata: _JsonValue = None) -> asyncio.Future[None]:
        """Store {"vector", "model", "dimensions", "metadata"?} as the key's value and index the vector.

        ValueError at the call for an empty vector or one of more than 1,048,576 components.
        """
    def similar(self, namespace: str | None, query: Sequence[float], top_k: int = 10, threshold: float = 0.0,
                model_filter: str | None = None) -> asyncio.Future[list[dict[str, Any]]]:
        """Indexed vectors of the query's length, best cosine score first: {"namespace", "key", "score"}.

        `namespace` None searches every namespace; scores below `threshold` are dropped; at most
        `top_k` hits.
        """
    def put_similar(self, namespace: str, key: str, content: _JsonValue,
                    metadata: _JsonValue = None) -> asyncio.Future[None]:
        """Store an embedding synthesized from `content` (not the content itself) and index it."""
    def find_similar(self, namespace: str | None, query: _JsonValue,
                     top_k: int = 10) -> asyncio.Future[list[dict[str, Any]]]:
        """`similar` with the embedding synthesized from `query`, as `put_similar` makes it."""
    # Expiry. Expiry is counted in ticks of the store's key count (keys of every namespace,
    # reserved ones included), not in seconds, whatever the parameter names say: a value expires
    # once that many new keys have been written. Nothing expires by itself.
    def put_with_ttl(self, namespace: str, key: str, value: _JsonValue, ttl_seconds: int) -> asyncio.Future[None]:
        """Store a value that expires `ttl_seconds` ticks of the key count from now."""
    def put_similar_with_ttl(self, namespace: str, key: str, content: _JsonValue, ttl_seconds: int,
                             metadata: _JsonValue = None) -> asyncio.Future[None]:
        """`put_similar`, then the key expires `ttl_seconds` ticks of the key count from now."""
    def cleanup_expired(self) -> asyncio.Future[int]:
        """Delete (store None over) every expired key; the result is the number removed."""
    def get_ttl_remaining(self, namespace: str, key: str) -> asyncio.Future[int | None]:
        """Ticks of the key count left before the key expires (0 once expired), or None."""
    def list_expiring_soon(self, within_seconds: int) -> asyncio.Future[list[tuple[str, str, int]]]:
        """(namespace, key, ticks remaining) of keys expiring within `within_seconds` ticks."""
    # Causal links and graph analytics (links live in memory only).
    def put_with_causal_links(
        self, namespace: str, key: str, value: _JsonValue, parent_keys: Sequence[str] = ...
    ) -> asyncio.Future[None]:
        """Store a value and link it to its parents, keys of the same namespace."""
    def are_connected(self, namespace: str, key_a: str, key_b: str) -> asyncio.Future[bool]:
        """True when a chain of causal links joins the two keys, in either direction."""
    def get_connection_path(self, namespace: str, key_a: str, key_b: str) -> asyncio.Future[list[str] | None]:
        """The keys of a shortest chain of links from `key_a` to `key_b`, or None."""
    def get_highly_connected(self, namespace: str | None = None, k: int = 10) -> asyncio.Future[list[dict[str, Any]]]:
        """The `k` most linked keys: {"namespace", "key", "connection_score", "parents", "children"}."""
    def random_walk_combinations(self, n: int = 5, steps: int = 10) -> asyncio.Future[list[dict[str, Any]]]:
        """`n` random walks of up to `steps` steps over the links, scored for novelty."""
    def find_similar_unconnected_pairs(
        self, namespace: str | None = None, k: int = 10, threshold: float = 0.7
    ) -> asyncio.Future[list[dict[str, Any]]]:
        """Pairs of linked keys whose indexed vectors score at least `threshold` but share no ancestry."""
    # Query and materialized views. A filter is {"field": str, "op": "eq"|"ne"|"gt"|"gte"|"lt"|"lte",
    # "value": JSON}; a sort key is {"field": str, "order"?: "asc"|"desc"}. Results are
    # {"total_count": int, "records": [{"key", "value", "timestamp", "version_id"}]}.
    def query(self, namespace: str, filters: list[dict[str, Any]] | None = None,
              sort: list[dict[str, Any]] | None = None, limit: int | None = None,
              offset: int | None = None) -> asyncio.Future[dict[str, Any]]:
        """Filter, sort and page the current values of a namespace.

        A malformed filter or sort key raises TypeError or ValueError at the call.
        """
    # View filters are equality tests: {"field": str, "value": JSON, "op"?: "eq"}.
    def create_view(self, name: str, source_collection: str, filters: list[dict[str, Any]] | None = None,
                    description: str | None = None, auto_refresh: bool = False) -> asyncio.Future[None]:
        """Create a materialized view of `source_collection` and run it once."""
    def refresh_view(self, name: str) -> asyncio.Future[None]:
        """Run the view's query again now."""
    def query_view(self, name: str) -> asyncio.Future[dict[str, Any]]:
        """The rows of the view's last run, as `query` returns them."""
    def list_views(self) -> asyncio.Future[list[dict[str, Any]]]:
        """{"name", "source_collection", "created_at", "description", "auto_refresh"} of every view."""
    def delete_view(self, name: str) -> asyncio.Future[None]:
        """Delete a view; StorageError at await when there is none of that name."""

@final
class IdentityManager:
    """Identity management for Python"""
    def create(self, display_name: str | None = None, bio: str | None = None) -> asyncio.Future[dict[str, Any]]:
        """Mine and store a new identity: {"id", "secret_key", "created_at"}.

        `id` is the base-58 public key; `secret_key` (32 ints, the key pair's seed) is handed out
        here only. ValueError at the call when `display_name` and `bio` hold more than 64 KiB.
        """
    def verify(self, identity_id: str) -> asyncio.Future[bool]:
        """True when the identity exists and its stored proof of work holds."""
    def get(self, identity_id: str) -> asyncio.Future[dict[str, Any] | None]:
        """{"id", "created_at", "difficulty"}, or None when no identity has that id."""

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
    """Python wrapper for Cluster Node

    Made only by `ClusterNode.start_with_db`; calling the class raises TypeError.
    """
    @staticmethod
    def start_with_db(path: str, config: ClusterConfig) -> asyncio.Future[tuple[ClusterNode, Database]]:
        """Open the database at `path` and start a node serving it: (node, database)."""
    def node_id(self) -> str:
        """The first 8 characters of the node's id."""
    def bind_addr(self) -> str:
        """The address the node listens on."""
    def peers(self) -> list[str]:
        """The known peers, as "short-id@address"."""
    def stop(self) -> asyncio.Future[None]:
        """Stop the node's background work."""

class VessikError(Exception): ...
class KeyNotFoundError(VessikError): ...
class InvalidDataError(VessikError): ...
class StorageError(VessikError): ...
class SerializationError(VessikError): ...
class EngineError(VessikError): ...
class TimeError(VessikError): ...
