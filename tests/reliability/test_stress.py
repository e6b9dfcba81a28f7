"""Many threads and forked children at once on one locked object, and parallel
calls made from several threads: counts stay exact, each call keeps its own
results, and nothing deadlocks (every join is bounded)."""

import multiprocessing
import os
import threading
import time

import pytest
from counters import COUNTERS, LOCKED, LOCKED_ON_FIRST_CALL, new, prepared
from joins import after, join_together
from limits import LIMIT

from ombrel.async_ import fanout, synchronize
from ombrel.async_.fanout import Pcall
from ombrel.async_.synchronize import Lockable
from ombrel.log import managed_handlers

pytestmark = [
    pytest.mark.usefixtures("hang_guard"),
    pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning"),
]

FORK = multiprocessing.get_context("fork")
SPAN = 1.0  # how long the workers hammer, in seconds
THREADS = 4  # per process
PROCESSES = 3


class CountingLogger:
    """Stands in for the module's logger: counts the waits of every process."""

    def __init__(self):
        self.waits = FORK.Value("q", 0)

    def warning(self, message):
        with self.waits.get_lock():
            self.waits.value += 1


@pytest.fixture
def waits(monkeypatch):
    logger = CountingLogger()
    monkeypatch.setattr(synchronize, "logger", logger)
    return logger.waits


def hammer(counter, deadline, counts, slot):
    """Plain, re-entrant and (for a Lockable) hand-taken calls until the
    deadline; the slot gets how much this worker added."""
    added = 0
    turn = 0
    while time.monotonic() < deadline:
        turn += 1
        if turn % 3 == 0:
            counter.twice()
            added += 2
        elif turn % 5 == 0 and isinstance(counter, Lockable):
            if counter.acquire(timeout=0.01):
                try:
                    counter.increment()
                    added += 1
                finally:
                    counter.release()
        else:
            counter.increment()
            added += 1
    counts[slot] = added


def hammer_process(counter, deadline, counts, first_slot):
    threads = [
        threading.Thread(target=hammer, args=(counter, deadline, counts, first_slot + k))
        for k in range(THREADS)
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(LIMIT)
    if any(thread.is_alive() for thread in threads):
        os._exit(3)


@pytest.mark.forks_amid_threads
class TestHammering:
    @pytest.mark.parametrize("cls, exact", COUNTERS)
    def test_threads_and_forked_children(self, cls, exact, workers, waits):
        counter = prepared(cls)
        counts = FORK.RawArray("q", [-1] * (THREADS * (PROCESSES + 1)))
        deadline = time.monotonic() + SPAN
        # The children are forked while the parent's threads already hammer,
        # so some forks happen while a parent thread holds the lock.
        for k in range(THREADS):
            workers.thread(hammer, counter, deadline, counts, k)
        for p in range(PROCESSES):
            workers.process(hammer_process, counter, deadline, counts, THREADS * (p + 1))
        workers.join()
        assert -1 not in counts[:], "a worker failed"
        total = sum(counts)
        if exact:
            assert counter.read() == total
            assert waits.value > 0
        else:
            assert counter.read() < total


def increment_in_child(counter, done):
    counter.increment()
    done.set()


@pytest.mark.forks_amid_threads
class TestForkWhileHeld:
    """The lock is a process-shared semaphore. A child forked while a thread of
    the parent holds it, even at two levels, does not own it in the child (the
    fork resets the lock's ownership count, and the holder thread does not
    exist there): its calls wait on the semaphore until the parent's holder
    releases it, and then proceed."""

    @pytest.mark.parametrize("cls", LOCKED)
    @pytest.mark.parametrize("holder", ["another thread", "the forking thread"])
    def test_child_waits_then_proceeds(self, cls, holder, workers, waits, wait_until):
        counter = prepared(cls)
        done = FORK.Event()
        held, go = threading.Event(), threading.Event()

        def fork_while_held():
            workers.process(increment_in_child, counter, done)
            wait_until(lambda: waits.value == 1)  # the child found the lock taken
            assert not done.wait(0.1)

        def hold_twice(body):
            counter.run_locked(lambda: counter.run_locked(body))

        if holder == "another thread":
            workers.thread(hold_twice, lambda: (held.set(), go.wait(LIMIT)))
            assert held.wait(LIMIT)
            fork_while_held()
            go.set()
        else:
            hold_twice(fork_while_held)
        assert done.wait(LIMIT)
        workers.join()
        assert counter.read() == 1


class TestFirstCalls:
    @pytest.mark.parametrize("cls", LOCKED_ON_FIRST_CALL)
    def test_racing_first_calls_share_one_lock(self, cls, workers):
        # No lock yet: the threads' first calls make it, all at once.
        counter = new(cls)
        count, rounds = 2 * THREADS, 100
        barrier = threading.Barrier(count)
        locks = []

        def first_calls():
            barrier.wait(LIMIT)
            for _ in range(rounds):
                counter.increment()
            locks.append(counter.__lock__)

        for _ in range(count):
            workers.thread(first_calls)
        workers.join()
        assert counter.read() == count * rounds
        assert len(locks) == count
        assert all(lock is locks[0] for lock in locks)


class Boom(Exception):
    pass


def tagged(thread, index):
    time.sleep(0.01 * (index % 3))
    return thread, index, os.getpid()


def fail_tagged(thread, index):
    raise Boom(f"thread {thread} child {index}")


def calls_until(deadline, thread, rounds, failing):
    done = 0
    while time.monotonic() < deadline or not done:
        targets = [tagged, fail_tagged if failing else tagged, tagged, tagged]
        call = Pcall(targets, cargs=(thread,), iargs=[(i,) for i in range(4)])
        call.start()
        if failing:
            with pytest.raises(Boom) as info:
                call.join()
            assert info.value.args == (f"thread {thread} child 1",)
        else:
            call.join()
            assert call.results == tuple((thread, i, pid) for i, pid in enumerate(call.pids))
        done += 1
    rounds[thread] = done


def bump_many(counter, times):
    for _ in range(times):
        counter.increment()
    return times


@pytest.fixture
def tasklog():
    """The log manager, found idle."""
    assert managed_handlers.tasklog.consolidating is False
    return managed_handlers.tasklog


@pytest.mark.forks_amid_threads
class TestConcurrentPcalls:
    def test_each_call_keeps_its_own_results(self, workers, tasklog):
        count = 6
        rounds = [0] * count
        deadline = time.monotonic() + SPAN
        for thread in range(count):
            workers.thread(calls_until, deadline, thread, rounds, thread % 3 == 2)
        workers.join()
        assert all(rounds)

    def test_calls_joined_by_several_threads(self, tasklog):
        # Three threads join each call, and join it again after the first
        # round: every join of a round ends with all the results, or the one
        # failure; every later join with ().
        deadline = time.monotonic() + SPAN
        done = 0
        while time.monotonic() < deadline or not done:
            failing = done % 2 == 1
            targets = [tagged] * 8
            if failing:
                targets[3] = fail_tagged
            go = FORK.Event()
            call = Pcall(after, cargs=(go,), iargs=[(t, done, i) for i, t in enumerate(targets)])
            call.start()
            outcomes = join_together(call, go)
            if failing:
                assert all(o is outcomes[0] for o in outcomes)
                assert len(outcomes) == 3
                assert len(outcomes[0].__notes__) == 1
            else:
                expected = tuple((done, i, pid) for i, pid in enumerate(call.pids))
                assert outcomes == [expected] * 3
            call.join()
            assert call.results == ()
            done += 1

    @pytest.mark.parametrize("cls", LOCKED)
    def test_children_of_every_call_share_one_lock(self, cls, workers, tasklog):
        counter = prepared(cls)
        results = []

        def calls():
            for _ in range(2):
                results.extend(Pcall.pcall(bump_many, iargs=[(counter, 50)] * 3))

        for _ in range(THREADS):
            workers.thread(calls)
        workers.join()
        assert results == [50] * (THREADS * 2 * 3)
        assert counter.read() == THREADS * 2 * 3 * 50

    def test_overlapping_starts_leave_the_log_context_as_found(self, monkeypatch, workers, tasklog):
        # Thread a enters the context, then b; a leaves while b is inside.
        a_inside, b_inside, a_done = threading.Event(), threading.Event(), threading.Event()
        hooks = {}

        class Paced(fanout.ChildLabor):
            def start(self):
                hooks[threading.get_ident()]()
                super().start()

        def run(hook, after_start):
            hooks[threading.get_ident()] = hook
            call = Pcall(tagged, cargs=("x",), iargs=[(0,)])
            call.start()
            after_start()
            call.join()
            assert call.results == (("x", 0, call.pids[0]),)

        def second():
            assert a_inside.wait(LIMIT)
            run(lambda: (b_inside.set(), a_done.wait(LIMIT)), lambda: None)

        monkeypatch.setattr(fanout, "ChildLabor", Paced)
        workers.thread(run, lambda: (a_inside.set(), b_inside.wait(LIMIT)), a_done.set)
        workers.thread(second)
        workers.join()
        assert tasklog.consolidating is False
