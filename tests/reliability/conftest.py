"""Safety nets for tests that provoke faults: a call that hangs fails its test
instead of stopping the run, and every thread and child a test starts ends
(the last resort, `hang_guard`, is in tests/conftest.py)."""

import contextlib
import os
import signal
import threading
import time

import pytest
from internals import writer_fd
from limits import LIMIT


def stop_children(call):
    for p in call._processes:
        if p.pid is not None and p.exitcode is None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(p.pid, signal.SIGKILL)


def unblock_reader(call, thread):
    """Completes a record stuck half-written in the call's queue, so that a
    parent blocked reading it gets garbage and raises."""
    writer = writer_fd(call._queue)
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
