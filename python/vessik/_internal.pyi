"""Type information for the native module `vessik._internal`."""
from typing import Final, NoReturn, final

__all__: list[str]
__version__: Final[str]

@final
class Database:
    """Python wrapper for Vessik database"""
    def __new__(cls) -> NoReturn: ...

@final
class IdentityManager:
    """Identity management for Python"""

@final
class Workspace:
    """Workspace handle for Python"""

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
