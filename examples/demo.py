"""A tour of ombrel.async_: parallel calls in forked children, and locked objects."""

import logging
import multiprocessing
import os
import sys
import time
import warnings

from ombrel.async_.fanout import Pcall
from ombrel.async_.synchronize import Lockable, LockableMeta, locked

# Line buffering: nothing half-written is copied into the forked children.
sys.stdout.reconfigure(line_buffering=True)
logging.basicConfig(
    level=logging.ERROR, stream=sys.stdout, format="  [log %(levelname)s %(name)s] %(message)s"
)
fork = multiprocessing.get_context("fork")


def greet(greeting, name, punctuation="."):
    return f"{greeting}, {name}{punctuation}"


def show_units():
    print("== How a parallel call turns its arguments into units of work")
    # The inputs differ in length on purpose here: the warning that says so
    # is caught and shown, not left to the warnings filter.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", RuntimeWarning)
        call = Pcall(
            greet,
            cargs=("Hello",),
            iargs=[("Ada",), ("Grace",), ("Linus",)],
            punctuation=["!", "?"],
        )
    for unit in call._build_arguments():
        print(f"  {unit['target'].__name__}{unit['args']} {unit['kwargs']}")
    print(f"  -> {len(call._processes)} children (the shortest per-instance input decides)")
    for warning in caught:
        print(f"  warned: {warning.message}")


def nap_then_square(x):
    time.sleep(0.1 * (4 - x))  # the last child finishes first
    return os.getpid(), x * x


def show_results_in_order():
    print("== Results come back in creation order, whoever finishes first")
    for pid, square in Pcall.pcall(nap_then_square, iargs=[(1,), (2,), (3,)]):
        print(f"  child {pid}: {square}")


def parse(text):
    return int(text)


def show_child_failure():
    print("== A child's failure is raised in the parent, with the child's traceback")
    try:
        Pcall.pcall(parse, iargs=[("1",), ("two",), ("three",)])
    except ValueError as error:
        print(f"  caught {error!r} (the lowest failing index wins)")
        print("  child traceback, as the cause:")
        for line in str(error.__cause__).rstrip().splitlines():
            print(f"    | {line}")
        print("  its notes name the failed unit, then every other failure:")
        for note in error.__notes__:
            for line in note.splitlines():
                print(f"    | {line}")


def show_time_limit():
    print("== A time limit")
    try:
        Pcall.pcall(time.sleep, iargs=[(0.1,), (30,)], timeout=0.5)
    except TimeoutError as error:
        print(f"  caught {error!r}; the slow child was stopped and collected")
        for line in error.__notes__[0].splitlines():
            print(f"    | {line}")


class Counter(Lockable):
    """Shared by forked children: the count lives in shared memory."""

    def __init__(self):
        super().__init__()  # the lock is made here, before any fork
        self.value = fork.RawValue("i", 0)

    @Lockable.locked
    def add(self, n):
        current = self.value.value
        time.sleep(0.001)  # a race window the lock must close
        self.value.value = current + n


def bump(counter, times):
    for _ in range(times):
        counter.add(1)


def show_lock_shared_with_children():
    print("== One lock shared by forked children")
    counter = Counter()
    Pcall.pcall(bump, cargs=(counter, 25), iargs=[(), (), (), ()])
    print(f"  4 children x 25 increments = {counter.value.value}")


class Inventory(metaclass=LockableMeta):
    """Every public method holds the instance's lock."""

    def __init__(self):
        self.items = []

    def add(self, item):
        self.items.append(item)

    @LockableMeta.ignore
    def peek(self):  # callable without waiting for the lock
        return list(self.items)


class Account:
    @locked
    def deposit(self, amount):
        self.balance = getattr(self, "balance", 0) + amount


def show_lock_styles():
    print("== Three ways to lock an object")
    account = Account()
    account.deposit(5)
    print(f"  locked:       balance={account.balance}, lock={account.__lock__}")
    inventory = Inventory()
    inventory.add("bolt")
    print(f"  LockableMeta: items={inventory.peek()}")
    counter = Counter()
    counter.add(2)
    print(f"  Lockable:     value={counter.value.value}, acquire(False)={counter.acquire(False)}")
    counter.release()


if __name__ == "__main__":
    show_units()
    show_results_in_order()
    show_child_failure()
    show_time_limit()
    show_lock_shared_with_children()
    show_lock_styles()
