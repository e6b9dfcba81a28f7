# Typed use of ombrel.async_, checked by mypy against the installed package
# (scripts/check-package does), never run:
#
#     python -m mypy --strict --follow-imports=silent tests/typing/usage.py
#
# (silent: the sibling modules beside the stubs are not annotated.)
# Each "type: ignore[...]" marks a call the checker must reject: --strict
# reports an ignore that is not needed.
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
    Pcall.pcall(scale, timeout="soon")  # type: ignore[call-overload]
    Pcall([1, 2])  # type: ignore[arg-type]

    call = Pcall([scale, scale], timeout=5, cargs=(1,), ckwargs={"factor": 3})
    assert_type(call, Pcall[int])
    assert_type(call.results, tuple[int, ...] | None)
    call.start()
    call.join()
    assert_type(call.results, tuple[int, ...] | None)
    widened: Pcall[object] = call
    assert_type(call.pids, tuple[int | None, ...])
    assert_type(call.livings, tuple[ChildLabor, ...])
    call.pids = ()  # type: ignore[misc]
    for unit in call._build_arguments():
        assert_type(unit["args"], tuple[Any, ...])
    work = call._processes[0]._work
    assert_type(work, ChildWork)
    assert_type(work.target, str)


def mixed_targets() -> None:
    # A list literal is inferred by joining its items, so different return
    # types meet in object, whether the signatures agree or not.
    assert_type(Pcall([scale, label]), Pcall[object])
    assert_type(Pcall([label, tally]), Pcall[object])
    assert_type(Pcall.pcall([label, tally], iargs=[(1,), ()]), tuple[object, ...])
    # Annotated, the list keeps the union.
    targets: list[Callable[..., int | str]] = [scale, label]
    assert_type(Pcall(targets), Pcall[int | str])
    assert_type(Pcall(targets).results, tuple[int | str, ...] | None)
    assert_type(Pcall.pcall(targets, cargs=(1,)), tuple[int | str, ...])


def subclassed_calls() -> None:
    assert_type(Timed.pcall(label, iargs=[(1,), (2,)]), tuple[str, ...])
    assert_type(Timed([scale, scale]), Timed[int])
    assert_type(Squares.pcall(scale, cargs=(1,)), tuple[int, ...])
    Squares.pcall(label, cargs=(1,))  # type: ignore[arg-type]
    Squares(label)  # type: ignore[arg-type]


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
    account.deposit("five")  # type: ignore[arg-type]
    deposit: Callable[[Account, int], int] = Account.deposit
    misread: Callable[[Account, str], int] = Account.deposit  # type: ignore[assignment]
    assert_type(account.acquire(timeout=0.5), bool)
    account.release()
    Lockable(lock=threading.RLock)  # type: ignore[arg-type]
    Lockable(multiprocessing.get_context("fork").RLock)  # type: ignore[call-arg]

    counter = Counter()
    assert_type(counter.bump(by=2), int)
    assert_type(counter.peek(), int)
    assert isinstance(Counter, LockableMeta)

    journal = Journal()
    assert_type(journal.record("opened", urgent=True), list[str])
    journal.record("opened", True)  # type: ignore[call-arg]
