import functools as functools
import inspect as inspect
import logging as logging
from collections.abc import Callable
from multiprocessing.context import ForkContext
from typing import Any, Protocol, TypeVar, type_check_only

_T = TypeVar("_T")
_F = TypeVar("_F", bound=Callable[..., Any])
_M = TypeVar("_M", bound=LockableMeta)

# What a lock kept in `__lock__` must offer.
@type_check_only
class _Lock(Protocol):
    def acquire(self, block: bool = ..., timeout: float | None = ...) -> bool: ...
    def release(self) -> Any: ...

multiprocessing: ForkContext
logger: logging.Logger

class Lockable:
    __lock__: _Lock
    def __init__(self, *, lock: Callable[[], _Lock] = ...) -> None: ...
    def acquire(self, block: bool = True, timeout: float | None = None) -> bool: ...
    # Whatever the lock's release returns (None for the default lock).
    def release(self) -> Any: ...
    @staticmethod
    def locked(method: _F) -> _F: ...

def locked(method: _F) -> _F: ...

class LockableMeta(type):
    @staticmethod
    def ignore(obj: _T) -> _T: ...
    def __new__(cls: type[_M], name: str, bases: tuple[type, ...], attrs: dict[str, Any]) -> _M: ...
