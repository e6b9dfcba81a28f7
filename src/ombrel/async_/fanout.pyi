import functools as functools
import inspect as inspect
import itertools as itertools
import logging as logging
import os as os
import signal as signal
import time as time
from collections import namedtuple as namedtuple
from collections.abc import Callable, Collection, Iterable, MutableMapping
from multiprocessing.context import ForkContext, ForkProcess
from multiprocessing.queues import SimpleQueue
from types import GenericAlias
from typing import (
    Any,
    Generic,
    Literal,
    NamedTuple,
    Protocol,
    TypeAlias,
    TypedDict,
    TypeVar,
    overload,
    type_check_only,
)

from _typeshed import SupportsKeysAndGetItem

from ombrel.log import managed_handlers as managed_handlers

from .exceptions import ExceptionWithTraceback as ExceptionWithTraceback

_R_co = TypeVar("_R_co", covariant=True)
_R = TypeVar("_R")

_Target: TypeAlias = Callable[..., Any]
# (index, success, value): success is True, False, or 2 for the step-terminating signal.
_Record: TypeAlias = tuple[int, Literal[True, False, 2], Any]
_KeywordLayer: TypeAlias = SupportsKeysAndGetItem[str, Any] | Iterable[tuple[str, Any]]

@type_check_only
class _CommonKeywords(Protocol):
    def copy(self) -> MutableMapping[str, Any]: ...

# Matches only the Unknown that pyright puts in an unparameterised Pcall.
@type_check_only
class _Unparameterised: ...

@type_check_only
class _Unit(TypedDict):
    target: _Target
    args: tuple[Any, ...]
    kwargs: dict[str, Any]

multiprocessing: ForkContext
__pcall_infra__: bool
logger: logging.Logger

class ChildWork(NamedTuple):
    target: str
    args: str
    kwargs: str

class ChildLabor(ForkProcess):
    _index: int
    _queue: SimpleQueue[_Record]
    _work: ChildWork
    def __init__(
        self, index: int, queue: SimpleQueue[_Record], *args: Any, **kwargs: Any
    ) -> None: ...
    # The latest open step of the test case's step tree, or None outside one.
    def _get_steps(self) -> Any | None: ...
    def run(self) -> None: ...

# Pcall[R]: the targets return R. mypy types a list literal by joining its
# items, never as a union, so targets of different return types give
# Pcall[object]. Items whose signatures differ join to the non-callable
# `function`; the last overloads take such a literal, through the literal's
# context. They take a list, not a Collection: being invariant, an annotated
# list[Callable[..., int | str]] matches only the second overload and keeps
# its union, where matching both would make mypy call the result Any.
# pcall repeats the constructor's parameters because a ParamSpec bound to
# cls cannot carry the constructor's overloads. On the unparameterised class
# pyright fills _R_co with Unknown before it looks at the targets, so the
# first two pcall overloads, which only that class matches (nothing else is
# a Pcall[_Unparameterised]), take the type from the targets alone; a
# parameterised class or a subclass such as Pcall[int] falls through to the
# class's own type. (A method-scoped type variable on every overload would
# let Pcall[int].pcall take any target; cls: type[Pcall[_R]] alone gives
# pyright the Unknown again.) pyright still makes the call on a generic
# subclass left unparameterised (Timed.pcall for class Timed(Pcall[_R]))
# Unknown, as both kinds of overload match it; Timed[str].pcall is typed.
class Pcall(Generic[_R_co]):
    def __class_getitem__(cls, item: Any, /) -> GenericAlias: ...
    targets: Callable[..., _R_co] | Collection[Callable[..., _R_co]]
    timeout: float | None
    cargs: Iterable[Any]
    iargs: list[Iterable[Any]]
    ckwargs: _CommonKeywords
    ikwargs: list[_KeywordLayer]
    varkwargs: dict[str, list[Any]]
    results: tuple[_R_co, ...] | None
    starttime: float
    stoptime: float
    _queue: SimpleQueue[_Record]
    _processes: list[ChildLabor]
    @overload
    @classmethod
    def pcall(
        cls: type[Pcall[_Unparameterised]],
        targets: Callable[..., _R],
        timeout: float | None = None,
        cargs: Iterable[Any] = (),
        iargs: Iterable[Iterable[Any]] = (),
        ckwargs: _CommonKeywords = ...,
        ikwargs: Iterable[_KeywordLayer] = (),
        **varkwargs: Iterable[Any],
    ) -> tuple[_R, ...]: ...
    @overload
    @classmethod
    def pcall(
        cls: type[Pcall[_Unparameterised]],
        targets: Collection[Callable[..., _R]],
        timeout: float | None = None,
        cargs: Iterable[Any] = (),
        iargs: Iterable[Iterable[Any]] = (),
        ckwargs: _CommonKeywords = ...,
        ikwargs: Iterable[_KeywordLayer] = (),
        **varkwargs: Iterable[Any],
    ) -> tuple[_R, ...]: ...
    @overload
    @classmethod
    def pcall(
        cls,
        targets: Callable[..., _R_co],
        timeout: float | None = None,
        cargs: Iterable[Any] = (),
        iargs: Iterable[Iterable[Any]] = (),
        ckwargs: _CommonKeywords = ...,
        ikwargs: Iterable[_KeywordLayer] = (),
        **varkwargs: Iterable[Any],
    ) -> tuple[_R_co, ...]: ...
    @overload
    @classmethod
    def pcall(
        cls,
        targets: Collection[Callable[..., _R_co]],
        timeout: float | None = None,
        cargs: Iterable[Any] = (),
        iargs: Iterable[Iterable[Any]] = (),
        ckwargs: _CommonKeywords = ...,
        ikwargs: Iterable[_KeywordLayer] = (),
        **varkwargs: Iterable[Any],
    ) -> tuple[_R_co, ...]: ...
    @overload
    @classmethod
    def pcall(
        cls,
        targets: list[Callable[..., object]],
        timeout: float | None = None,
        cargs: Iterable[Any] = (),
        iargs: Iterable[Iterable[Any]] = (),
        ckwargs: _CommonKeywords = ...,
        ikwargs: Iterable[_KeywordLayer] = (),
        **varkwargs: Iterable[Any],
    ) -> tuple[object, ...]: ...
    @overload
    def __init__(
        self,
        targets: Callable[..., _R_co],
        timeout: float | None = None,
        cargs: Iterable[Any] = (),
        iargs: Iterable[Iterable[Any]] = (),
        ckwargs: _CommonKeywords = ...,
        ikwargs: Iterable[_KeywordLayer] = (),
        **varkwargs: Iterable[Any],
    ) -> None: ...
    @overload
    def __init__(
        self,
        targets: Collection[Callable[..., _R_co]],
        timeout: float | None = None,
        cargs: Iterable[Any] = (),
        iargs: Iterable[Iterable[Any]] = (),
        ckwargs: _CommonKeywords = ...,
        ikwargs: Iterable[_KeywordLayer] = (),
        **varkwargs: Iterable[Any],
    ) -> None: ...
    @overload
    def __init__(
        self: Pcall[object],
        targets: list[Callable[..., object]],
        timeout: float | None = None,
        cargs: Iterable[Any] = (),
        iargs: Iterable[Iterable[Any]] = (),
        ckwargs: _CommonKeywords = ...,
        ikwargs: Iterable[_KeywordLayer] = (),
        **varkwargs: Iterable[Any],
    ) -> None: ...
    @property
    def pids(self) -> tuple[int | None, ...]: ...
    def start(self) -> None: ...
    def join(self) -> None: ...
    def terminate(self) -> None: ...
    def kill(self) -> None: ...
    @property
    def livings(self) -> tuple[ChildLabor, ...]: ...
    def _build_arguments(self) -> list[_Unit]: ...

# Bound by the pytest plugin (ombrel.async_.pytest_plugin) while it forwards
# the children's log records; join() and the clean-up call it with the call.
_child_log_hook: Callable[[Pcall[Any]], object] | None
