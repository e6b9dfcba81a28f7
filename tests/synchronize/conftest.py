import logging
import multiprocessing
import threading

import pytest

from ombrel.async_ import synchronize

FORK = multiprocessing.get_context("fork")
LOGGER_NAME = "ombrel.async_.synchronize"
# Safety limit for every wait in these tests; never reached when they pass.
LIMIT = 30


class FakeLock:
    """A lock that records its calls and answers as told."""

    def __init__(self, free=True, acquired=True, released=None, fail_release=None):
        self.free = free  # what acquire(block=False) returns
        self.acquired = acquired  # what any other acquire returns
        self.released = released
        self.fail_release = fail_release
        self.calls = []

    def acquire(self, *args, **kwargs):
        self.calls.append(("acquire", args, kwargs))
        if kwargs == {"block": False} and not args:
            return self.free
        return self.acquired

    def release(self, *args, **kwargs):
        self.calls.append(("release", args, kwargs))
        if self.fail_release is not None:
            raise self.fail_release
        return self.released

    def names(self):
        return [call[0] for call in self.calls]


class Records(logging.Handler):
    """Collects the records of the module's logger; lets a test wait for them."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []
        self.changed = threading.Condition()
        self.on_record = None

    def emit(self, record):
        with self.changed:
            self.records.append(record)
            self.changed.notify_all()
        if self.on_record is not None:
            self.on_record(record)

    def wait_for(self, count):
        with self.changed:
            assert self.changed.wait_for(lambda: len(self.records) >= count, LIMIT)

    def messages(self):
        return [(r.levelno, r.getMessage()) for r in self.records]


class Threads:
    """Threads started by a test; joined at the end, their errors re-raised."""

    def __init__(self):
        self.threads = []
        self.errors = []

    def start(self, target, *args):
        def run():
            try:
                target(*args)
            except BaseException as exc:
                self.errors.append(exc)

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        self.threads.append(thread)
        return thread

    def join(self):
        for thread in self.threads:
            thread.join(LIMIT)
        assert not any(t.is_alive() for t in self.threads), "thread did not finish"
        errors, self.errors = self.errors, []
        if errors:
            raise errors[0]


class Children:
    """Forked children started by a test; every one is joined or ended."""

    def __init__(self):
        self.processes = []

    def start(self, target, *args):
        process = FORK.Process(target=target, args=args, daemon=True)
        process.start()
        self.processes.append(process)
        return process

    def join(self):
        for process in self.processes:
            process.join(LIMIT)
        codes = [p.exitcode for p in self.processes]
        assert codes == [0] * len(codes), f"child exit codes {codes}"

    def end(self):
        for process in self.processes:
            if process.is_alive():
                process.terminate()
            process.join(5)
            if process.is_alive():
                process.kill()
                process.join()


@pytest.fixture
def fake_lock():
    return FakeLock


@pytest.fixture
def records():
    handler = Records()
    logger = logging.getLogger(LOGGER_NAME)
    logger.addHandler(handler)
    try:
        yield handler
    finally:
        logger.removeHandler(handler)


@pytest.fixture
def threads():
    started = Threads()
    try:
        yield started
    finally:
        started.join()


@pytest.fixture
def children():
    started = Children()
    try:
        yield started
    finally:
        started.end()


@pytest.fixture
def raw_names(monkeypatch):
    """Makes functools.wraps a no-op, so a wrapper keeps its own names."""

    class Functools:
        @staticmethod
        def wraps(method):
            return lambda wrapper: wrapper

    monkeypatch.setattr(synchronize, "functools", Functools)
