"""Safety nets for tests that provoke faults: a call that hangs fails its test
instead of stopping the run, and every thread and child a test starts ends."""

import faulthandler
import multiprocessing
import os
import signal
import threading
import time

import pytest

FORK = multiprocessing.get_context("fork")
# Safety limit for one risky call or one join; never reached when a test passes.
LIMIT = 30
# Last resort for a whole test: dump every thread's stack and end the run.
GUARD = 150


@pytest.fixture
def hang_guard():
    faulthandler.dump_traceback_later(GUARD, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def stop_children(call):
    for p in call._processes:
        if p.pid is not None and p.exitcode is None:
            try:
                os.kill(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def unblock_reader(call, thread):
    """Completes a record stuck half-written in the call's queue, so that a
    parent blocked reading it gets garbage and raises."""
    writer = call._queue._writer.fileno()
    os.set_blocking(writer, False)
    chunk = b"\0" * 65536
    deadline = time.monotonic() + 10
    while thread.is_alive() and time.monotonic() < deadline:
        try:
            os.write(writer, chunk)
        except BlockingIOError:
            time.sleep(0.001)


@pytest.fixture
def bounded(reap):
    """bounded(fn, *calls, limit=LIMIT) runs fn() in a watchdog thread and
    gives back its value or raises its exception. Past the limit it kills the
    children of the given Pcalls, unblocks a read stuck on their queues, and
    fails the test."""

    def run(fn, *calls, limit=LIMIT):
        for call in calls:
            reap(call)
        outcome = {}

        def body():
            try:
                outcome["value"] = fn()
            except BaseException as exc:
                outcome["error"] = exc

        thread = threading.Thread(target=body, daemon=True)
        thread.start()
        thread.join(limit)
        if thread.is_alive():
            for call in calls:
                stop_children(call)
            for call in calls:
                unblock_reader(call, thread)
            thread.join(10)
            pytest.fail(f"{getattr(fn, '__qualname__', fn)} still running after {limit} s")
        if "error" in outcome:
            raise outcome.pop("error")
        return outcome.get("value")

    return run


class Workers:
    """Threads and forked children of one test. join() is bounded and fails
    the test on a deadlock; whatever is still running at the end is ended."""

    def __init__(self):
        self.threads = []
        self.errors = []
        self.processes = []

    def thread(self, target, *args):
        def run():
            try:
                target(*args)
            except BaseException as exc:
                self.errors.append(exc)

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        self.threads.append(thread)
        return thread

    def process(self, target, *args):
        process = FORK.Process(target=target, args=args, daemon=True)
        process.start()
        self.processes.append(process)
        return process

    def join(self, limit=LIMIT):
        deadline = time.monotonic() + limit
        for worker in self.threads + self.processes:
            worker.join(max(0.0, deadline - time.monotonic()))
        stuck = [w for w in self.threads + self.processes if w.is_alive()]
        assert not stuck, f"still running after {limit} s (deadlock?): {stuck}"
        codes = [p.exitcode for p in self.processes]
        assert codes == [0] * len(codes), f"child exit codes {codes}"
        errors, self.errors = self.errors, []
        if errors:
            raise errors[0]

    def end(self):
        for process in self.processes:
            if process.is_alive():
                process.kill()
            process.join(10)


@pytest.fixture
def workers():
    started = Workers()
    try:
        yield started
    finally:
        started.end()
