"""Counters in shared memory, one class per way of locking, for tests in which
threads and forked children count on one object.

Importable as `counters`: pytest puts this directory on sys.path.
"""

import multiprocessing
import time

import pytest

from ombrel.async_.synchronize import Lockable, LockableMeta, locked

FORK = multiprocessing.get_context("fork")


def bump(counter):
    # Read, let the others run, write back: without a lock, updates get lost.
    value = counter.cell.value
    time.sleep(counter.pause)
    counter.cell.value = value + 1


class GenericCounter:
    def __init__(self, cell, pause=0.0):
        self.cell = cell
        self.pause = pause

    def __str__(self):
        return "counter"

    @locked
    def increment(self):
        bump(self)

    @locked
    def twice(self):
        self.increment()
        self.increment()

    @locked
    def run_locked(self, body, *args):
        return body(*args)

    @locked
    def read(self):
        return self.cell.value


class LockableCounter(Lockable):
    def __init__(self, cell, pause=0.0):
        super().__init__()
        self.cell = cell
        self.pause = pause

    def __str__(self):
        return "counter"

    @Lockable.locked
    def increment(self):
        bump(self)

    @Lockable.locked
    def twice(self):
        self.increment()
        self.increment()

    @Lockable.locked
    def run_locked(self, body, *args):
        return body(*args)

    @Lockable.locked
    def read(self):
        return self.cell.value


class MetaCounter(metaclass=LockableMeta):
    def __init__(self, cell, pause=0.0):
        self.cell = cell
        self.pause = pause

    def __str__(self):
        return "counter"

    def increment(self):
        bump(self)

    def twice(self):
        self.increment()
        self.increment()

    def run_locked(self, body, *args):
        return body(*args)

    def read(self):
        return self.cell.value


class BareCounter:
    """No lock at all: concurrent increments lose updates."""

    def __init__(self, cell, pause=0.0):
        self.cell = cell
        self.pause = pause

    def increment(self):
        bump(self)

    def twice(self):
        self.increment()
        self.increment()

    def read(self):
        return self.cell.value


# Parameters for `cls`: every locked counter, and those whose lock is made by
# their first locked call.
LOCKED = [
    pytest.param(GenericCounter, id="locked"),
    pytest.param(LockableCounter, id="Lockable.locked"),
    pytest.param(MetaCounter, id="LockableMeta"),
]
LOCKED_ON_FIRST_CALL = [
    pytest.param(GenericCounter, id="locked"),
    pytest.param(MetaCounter, id="LockableMeta"),
]
# Parameters for `cls, exact`: whether the count must come out exact.
COUNTERS = [pytest.param(*p.values, True, id=p.id) for p in LOCKED] + [
    pytest.param(BareCounter, False, id="unlocked"),
]


def new(cls, pause=0.0):
    """A counter at 0 without a lock yet (unless its constructor makes one)."""
    return cls(FORK.RawValue("q", 0), pause)


def prepared(cls, pause=0.0):
    """A counter whose lock exists before any thread or fork."""
    counter = new(cls, pause)
    assert counter.read() == 0
    return counter
