"""The lock at work: threads and forked children sharing one object."""

import logging
import multiprocessing
import threading
import time

import pytest
from counters import COUNTERS, LOCKED, LOCKED_ON_FIRST_CALL, new, prepared
from limits import LIMIT

from ombrel.async_.synchronize import Lockable

FORK = multiprocessing.get_context("fork")
WORKERS = 4
ROUNDS = 20
# Long enough between read and write that unlocked increments collide.
PAUSE = 0.001


def hold(cell, held, go):
    held.set()
    assert go.wait(LIMIT)
    cell.value += 100


def work(counter, start):
    assert start.wait(LIMIT)
    for _ in range(ROUNDS):
        counter.increment()


class TestCounter:
    @pytest.mark.parametrize("cls, exact", COUNTERS)
    @pytest.mark.parametrize(
        "kind, event",
        [("thread", threading.Event), ("process", FORK.Event)],
        ids=["threads", "forked-children"],
    )
    def test_workers_count_together(self, workers, kind, event, cls, exact):
        counter = prepared(cls, PAUSE)
        start = event()
        for _ in range(WORKERS):
            getattr(workers, kind)(work, counter, start)
        start.set()
        workers.join()
        total = counter.read()
        assert total == WORKERS * ROUNDS if exact else total < WORKERS * ROUNDS


class TestForkedHolder:
    @pytest.mark.parametrize("cls", LOCKED)
    def test_call_waits_for_child(self, records, workers, cls):
        counter = prepared(cls)
        held, go = FORK.Event(), FORK.Event()
        records.on_record = lambda record: go.set()  # let go once the call waits
        workers.process(counter.run_locked, hold, counter.cell, held, go)
        assert held.wait(LIMIT)
        assert counter.read() == 100
        workers.join()
        assert records.messages() == [(logging.WARNING, "Waiting for lock on counter")]

    @pytest.mark.parametrize("cls", LOCKED_ON_FIRST_CALL)
    def test_lock_made_in_child_is_its_own(self, records, workers, cls):
        counter = new(cls)  # no lock before the fork
        held, go = FORK.Event(), FORK.Event()
        workers.process(counter.run_locked, hold, counter.cell, held, go)
        assert held.wait(LIMIT)
        try:
            assert counter.read() == 0
        finally:
            go.set()
        workers.join()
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
    def test_held_by_parent(self, workers):
        owned = Lockable()
        report = FORK.RawArray("d", 4)
        assert owned.acquire()
        try:
            workers.process(try_take, owned, report)
            workers.join()
        finally:
            owned.release()
        got, took, got_waiting, waited = report
        assert got == 0
        assert took < 5
        assert got_waiting == 0
        assert 0.15 <= waited < 10

    def test_free(self, workers):
        owned = Lockable()
        report = FORK.RawArray("d", 4)
        workers.process(try_take, owned, report)
        workers.join()
        assert (report[0], report[2]) == (1, 1)
        assert owned.acquire(False) is True
        owned.release()
