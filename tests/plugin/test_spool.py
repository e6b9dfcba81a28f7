"""The spool the children append their records to, read by the parent."""

import logging
import os
import sys
import threading

import pytest

from ombrel.async_ import pytest_plugin


class Keeper(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []

    def emit(self, record):
        self.records.append(record)


TOKEN = 10**12  # never one the plugin hands out in this run


@pytest.fixture
def keeper():
    handler = Keeper()
    pytest_plugin._tokens[TOKEN] = handler
    yield handler
    pytest_plugin._tokens.pop(TOKEN, None)


@pytest.fixture
def spool():
    made = pytest_plugin._Spool()
    yield made
    made.close()


def frame(message, token=TOKEN, **extra):
    record = logging.makeLogRecord({"msg": message, "levelno": logging.WARNING, **extra})
    return pytest_plugin._frame(token, record, logging.Handler())


def messages(keeper):
    return [r.getMessage() for r in keeper.records]


A, B, C = frame("a"), frame("b"), frame("c")


@pytest.mark.parametrize(
    "written, delivered",
    [
        ([A, B, C], ["a", "b", "c"]),
        # B's writer died half-way: the whole record after it shows it.
        ([A, B[: len(B) // 2], C], ["a", "c"]),
        ([A, B[:5], C], ["a", "c"]),
        ([A, B[:-3], C[:-3], frame("d")], ["a", "d"]),  # two writers died
        ([b"noise" * 10, A], ["a"]),
        ([A, B[:-1] + bytes([B[-1] ^ 1]), C], ["a", "c"]),  # checksum off
        ([A, frame("b", token=TOKEN + 1), C], ["a", "c"]),  # its handler is gone
    ],
    ids=[
        "whole",
        "cut-in-payload",
        "cut-in-header",
        "two-cut",
        "noise",
        "corrupt",
        "no-handler",
    ],
)
def test_what_is_delivered(spool, keeper, written, delivered):
    for data in written:
        os.write(spool.fd, data)
    spool.drain()
    assert messages(keeper) == delivered
    spool.drain()
    assert messages(keeper) == delivered  # once


def test_a_record_being_written_waits_for_its_end(spool, keeper):
    os.write(spool.fd, A + B[:10])
    spool.drain()
    assert messages(keeper) == ["a"]
    os.write(spool.fd, B[10:] + C)
    spool.drain()
    assert messages(keeper) == ["a", "b", "c"]


def test_only_the_opener_reads(spool, keeper, monkeypatch):
    os.write(spool.fd, A)
    monkeypatch.setattr(spool, "owner", os.getpid() + 1)
    spool.drain()
    assert keeper.records == []


class TestFrame:
    def test_arguments_are_formatted_and_extras_that_do_not_pickle_travel_as_repr(
        self, spool, keeper
    ):
        lock = threading.Lock()
        os.write(spool.fd, frame("holds %r", args=(lock,), device=lock, port=7))
        spool.drain()
        [record] = keeper.records
        assert record.getMessage() == f"holds {lock!r}"
        assert record.args is None
        assert record.device == repr(lock)
        assert record.port == 7

    def test_the_traceback_is_rendered(self, spool, keeper):
        try:
            raise ValueError("unit breaks")
        except ValueError:
            exc_info = sys.exc_info()
        os.write(spool.fd, frame("failed", exc_info=exc_info))
        spool.drain()
        [record] = keeper.records
        assert record.exc_info is None
        assert record.exc_text.startswith("Traceback (most recent call last):")
        assert record.exc_text.endswith("ValueError: unit breaks")
        assert "ValueError: unit breaks" in logging.Formatter().format(record)

    def test_a_descriptor_taken_over_is_not_written(self, spool, tmp_path):
        other = tmp_path / "other"
        with other.open("wb") as f:
            os.dup2(f.fileno(), spool.fd)
            spool.send(A)
        assert other.read_bytes() == b""
