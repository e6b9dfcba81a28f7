"""What the synchronize tests share: a lock that records its calls and
answers as told (`fake_lock`), a handler that keeps the module logger's
records (`records`), functools.wraps made a no-op (`raw_names`), and the hang
guard on every test."""

import logging
import threading

import pytest
from limits import LIMIT

from ombrel.async_ import synchronize

LOGGER_NAME = "ombrel.async_.synchronize"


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


@pytest.fixture(autouse=True)
def _guarded(hang_guard):
    """Every test here runs under the hang guard: a lock that is never given
    back ends the run with every thread's stack instead of hanging it."""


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
def raw_names(monkeypatch):
    """Makes functools.wraps a no-op, so a wrapper keeps its own names."""

    class Functools:
        @staticmethod
        def wraps(method):
            return lambda wrapper: wrapper

    monkeypatch.setattr(synchronize, "functools", Functools)
