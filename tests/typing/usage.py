# Typed use of ombrel.async_, checked against the installed package by
# mypy and by pyright (scripts/check-package does), never run:
#
#     python -m mypy --strict --follow-imports=silent tests/typing/usage.py tests/typing/usage_mypy.py
#     pyright -p tests/typing      (strict: tests/typing/pyrightconfig.json)
#
# (silent: the sibling modules beside the stubs are not annotated.)
# Each "type: ignore[...]" / "pyright: ignore[...]" pair marks a call both
# checkers must reject: each reports an ignore that is not needed. Where
# the two infer differently by design, the cases live in usage_mypy.py and
# usage_pyright.py.
import multiprocessing
import threading
from collections.abc import Callable
from typing import Any, TypeVar, assert_type

from ombrel.async_.fanout import ChildLabor, ChildWork, Pcall
from ombrel.async_.synchronize import Lockable, LockableMeta, locked

_R = TypeVar("_R")


def scale(x: int, factor: int = 2) -> int:
    return x * factor


def label(x: int) -> str:
    return f"#{x}"


def tally() -> int:
    return 0


class Timed(Pcall[_R]):
    def start(self) -> None:
        print("starting")
        super().start()


class Squares(Pcall[int]):
    pass


def parallel_calls() -> None:
    results = Pcall.pcall(scale, iargs=[(1,), (2,), (3,)], factor=[2, 3, 4])
    assert_type(results, tuple[int, ...])
    assert_type(Pcall.pcall([scale, scale], cargs=(1,)), tuple[int, ...])
    Pcall.pcall(scale, timeout="soon")  # type: ignore[call-overload]  # pyright: ignore[reportCallIssue, reportArgumentType]
    Pcall([1, 2])  # type: ignore[arg-type]  # pyright: ignore[reportCallIssue, reportArgumentType]

    call = Pcall([scale, scale], timeout=5, cargs=(1,), ckwargs={"factor": 3})
    assert_type(call, Pcall[int])
    assert_type(call.results, tuple[int, ...] | None)
    call.start()
    call.join()
    assert_type(call.results, tuple[int, ...] | None)
    _widened: Pcall[object] = call
    assert_type(call.pids, tuple[int | None, ...])
    assert_type(call.livings, tuple[ChildLabor, ...])
    call.pids = ()  # type: ignore[misc]  # pyright: ignore[reportAttributeAccessIssue]
    for unit in call._build_arguments():
        assert_type(unit["args"], tuple[Any, ...])
    work = call._processes[0]._work
    assert_type(work, ChildWork)
    assert_type(work.target, str)


def mixed_targets() -> None:
    # Annotated, the list keeps the union.
    targets: list[Callable[..., int | str]] = [scale, label]
    assert_type(Pcall(targets), Pcall[int | str])
    assert_type(Pcall(targets).results, tuple[int | str, ...] | None)
    assert_type(Pcall.pcall(targets, cargs=(1,)), tuple[int | str, ...])


def subclassed_calls() -> None:
    assert_type(Timed[str].pcall(label, iargs=[(1,), (2,)]), tuple[str, ...])
    Timed[int].pcall(label)  # type: ignore[arg-type]  # pyright: ignore[reportCallIssue, reportArgumentType]
    assert_type(Timed([scale, scale]), Timed[int])
    assert_type(Squares.pcall(scale, cargs=(1,)), tuple[int, ...])
    assert_type(Pcall[int].pcall(scale), tuple[int, ...])
    Pcall[int].pcall(label)  # type: ignore[arg-type]  # pyright: ignore[reportCallIssue, reportArgumentType]
    Squares.pcall(label, cargs=(1,))  # type: ignore[arg-type]  # pyright: ignore[reportCallIssue, reportArgumentType]
    Squares(label)  # type: ignore[arg-type]  # pyright: ignore[reportCallIssue, reportArgumentType]


class Account(Lockable):
    def __init__(self) -> None:
        super().__init__(lock=multiprocessing.get_context("fork").Lock)
        self.balance = 0

    @Lockable.locked
    def deposit(self, amount: int) -> int:
        self.balance += amount
        return self.balance


class Counter(metaclass=LockableMeta):
    def __init__(self) -> None:
        self.count = 0

    def bump(self, by: int = 1) -> int:
        self.count += by
        return self.count

    @LockableMeta.ignore
    def peek(self) -> int:
        return self.count


class Journal:
    def __init__(self) -> None:
        self.entries: list[str] = []

    @locked
    def record(self, entry: str, *, urgent: bool = False) -> list[str]:
        self.entries.append(entry.upper() if urgent else entry)
        return self.entries


def locked_objects() -> None:
    account = Account()
    assert_type(account.deposit(5), int)
    account.deposit("five")  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
    _deposit: Callable[[Account, int], int] = Account.deposit
    _misread: Callable[[Account, str], int] = Account.deposit  # type: ignore[assignment]  # pyright: ignore[reportAssignmentType]
    assert_type(account.acquire(timeout=0.5), bool)
    account.release()
    Lockable(lock=threading.RLock)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
    Lockable(multiprocessing.get_context("fork").RLock)  # type: ignore[call-arg]  # pyright: ignore[reportCallIssue]

    counter = Counter()
    assert_type(counter.bump(by=2), int)
    assert_type(counter.peek(), int)
    assert isinstance(Counter, LockableMeta)

    journal = Journal()
    assert_type(journal.record("opened", urgent=True), list[str])
    journal.record("opened", True)  # type: ignore[call-arg]  # pyright: ignore[reportCallIssue]
