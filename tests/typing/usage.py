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
from typing import Any, assert_type

from ombrel.async_.fanout import ChildLabor, ChildWork, Pcall
from ombrel.async_.synchronize import Lockable, LockableMeta, locked


def scale(x: int, factor: int = 2) -> int:
    return x * factor


def parallel_calls() -> None:
    results = Pcall.pcall(scale, iargs=[(1,), (2,), (3,)], factor=[2, 3, 4])
    assert_type(results, tuple[Any, ...])
    Pcall.pcall(scale, timeout="soon")  # type: ignore[arg-type]

    call = Pcall([scale, scale], timeout=5, cargs=(1,), ckwargs={"factor": 3})
    call.start()
    call.join()
    assert_type(call.results, tuple[Any, ...] | None)
    assert_type(call.pids, tuple[int | None, ...])
    assert_type(call.livings, tuple[ChildLabor, ...])
    call.pids = ()  # type: ignore[misc]
    for unit in call._build_arguments():
        assert_type(unit["args"], tuple[Any, ...])
    work = call._processes[0]._work
    assert_type(work, ChildWork)
    assert_type(work.target, str)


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
