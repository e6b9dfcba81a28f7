"""The lock at work: threads and forked children sharing one object."""

import logging
import multiprocessing
import threading
import time

import pytest

from ombrel.async_.synchronize import Lockable, LockableMeta, locked

FORK = multiprocessing.get_context("fork")
LIMIT = 30
WORKERS = 4
ROUNDS = 20


def bump(cell):
    # Read, let the others run, write back: without a lock, updates get lost.
    value = cell.value
    time.sleep(0.001)
    cell.value = value + 1


def hold(cell, held, go):
    held.set()
    assert go.wait(LIMIT)
    cell.value += 100


class GenericCounter:
    def __init__(self, cell):
        self.cell = cell

    def __str__(self):
        return "counter"

    @locked
    def increment(self):
        bump(self.cell)

    @locked
    def hold(self, held, go):
        hold(self.cell, held, go)

    @locked
    def read(self):
        return self.cell.value


class LockableCounter(Lockable):
    def __init__(self, cell):
        super().__init__()
        self.cell = cell

    def __str__(self):
        return "counter"

    @Lockable.locked
    def increment(self):
        bump(self.cell)

    @Lockable.locked
    def hold(self, held, go):
        hold(self.cell, held, go)

    @Lockable.locked
    def read(self):
        return self.cell.value


class MetaCounter(metaclass=LockableMeta):
    def __init__(self, cell):
        self.cell = cell

    def __str__(self):
        return "counter"

    def increment(self):
        bump(self.cell)

    def hold(self, held, go):
        hold(self.cell, held, go)

    def read(self):
        return self.cell.value


class BareCounter:
    def __init__(self, cell):
        self.cell = cell

    def increment(self):
        bump(self.cell)

    def read(self):
        return self.cell.value


LOCKED = [GenericCounter, LockableCounter, MetaCounter]
COUNTERS = [(cls, True) for cls in LOCKED] + [(BareCounter, False)]
COUNTER_IDS = ["locked", "Lockable.locked", "LockableMeta", "unlocked"]


def prepared(cls):
    """A counter in shared memory whose lock exists before any thread or fork."""
    counter = cls(FORK.RawValue("i", 0))
    assert counter.read() == 0
    return counter


def work(counter, start):
    assert start.wait(LIMIT)
    for _ in range(ROUNDS):
        counter.increment()


class TestCounter:
    @pytest.mark.parametrize("cls, exact", COUNTERS, ids=COUNTER_IDS)
    def test_threads(self, threads, cls, exact):
        counter = prepared(cls)
        start = threading.Event()
        for _ in range(WORKERS):
            threads.start(work, counter, start)
        start.set()
        threads.join()
        total = counter.read()
        assert total == WORKERS * ROUNDS if exact else total < WORKERS * ROUNDS

    @pytest.mark.parametrize("cls, exact", COUNTERS, ids=COUNTER_IDS)
    def test_forked_children(self, children, cls, exact):
        counter = prepared(cls)
        start = FORK.Event()
        for _ in range(WORKERS):
            children.start(work, counter, start)
        start.set()
        children.join()
        total = counter.read()
        assert total == WORKERS * ROUNDS if exact else total < WORKERS * ROUNDS


class TestForkedHolder:
    @pytest.mark.parametrize("cls", LOCKED, ids=COUNTER_IDS[:3])
    def test_call_waits_for_child(self, records, children, cls):
        counter = prepared(cls)
        held, go = FORK.Event(), FORK.Event()
        records.on_record = lambda record: go.set()  # let go once the call waits
        children.start(counter.hold, held, go)
        assert held.wait(LIMIT)
        assert counter.read() == 100
        children.join()
        assert records.messages() == [(logging.WARNING, "Waiting for lock on counter")]

    @pytest.mark.parametrize("cls", [GenericCounter, MetaCounter], ids=["locked", "LockableMeta"])
    def test_lock_made_in_child_is_its_own(self, records, children, cls):
        counter = cls(FORK.RawValue("i", 0))  # no lock before the fork
        held, go = FORK.Event(), FORK.Event()
        children.start(counter.hold, held, go)
        assert held.wait(LIMIT)
        try:
            assert counter.read() == 0
        finally:
            go.set()
        children.join()
        assert counter.read() == 100
        assert records.records == []


def try_take(owned, report):
    start = time.monotonic()
    report[0] = owned.acquire(False)
    report[1] = time.monotonic() - start
    if report[0]:
        owned.release()
    start = time.monotonic()
    report[2] = owned.acquire(timeout=0.2)
    report[3] = time.monotonic() - start
    if report[2]:
        owned.release()


class TestAcquireFromChild:
    def test_held_by_parent(self, children):
        owned = Lockable()
        report = FORK.RawArray("d", 4)
        assert owned.acquire()
        try:
            children.start(try_take, owned, report)
            children.join()
        finally:
            owned.release()
        got, took, got_waiting, waited = report
        assert got == 0 and took < 5
        assert got_waiting == 0 and 0.15 <= waited < 10

    def test_free(self, children):
        owned = Lockable()
        report = FORK.RawArray("d", 4)
        children.start(try_take, owned, report)
        children.join()
        assert (report[0], report[2]) == (1, 1)
        assert owned.acquire(False) is True
        owned.release()
