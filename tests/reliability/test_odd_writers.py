"""Writers of the result queue that do not keep to its rules: one that sends
a record a byte at a time, one that writes without taking the write lock."""

import multiprocessing
import os
import pickle
import signal
import struct
import time

import pytest

from ombrel.async_.fanout import Pcall

pytestmark = [
    pytest.mark.usefixtures("hang_guard"),
    pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning"),
]


def trickle(delay):
    # Writes a record under the write lock as put() would, but a byte at a
    # time: the reader always has a byte within its quarter second, and the
    # record is never whole.
    queue = multiprocessing.current_process()._queue
    payload = pickle.dumps((0, True, b"x" * (1 << 20)))
    queue._wlock.acquire()
    fd = queue._writer.fileno()
    os.write(fd, struct.pack("!i", len(payload)))
    for byte in payload:
        os.write(fd, bytes([byte]))
        time.sleep(delay)


def test_time_limit_ends_a_record_that_trickles(bounded, reap):
    call = Pcall(trickle, iargs=[(0.01,)], timeout=1)
    reap(call)
    call.start()
    with pytest.raises(TimeoutError):
        # The limit, one poll and the second of clean-up, with room to spare.
        bounded(call.join, call, limit=8)
    assert call.livings == ()


def grandchild_header(pid, written):
    # The grandchild writes a record's header without taking the write lock
    # once its parent has reported and ended, and stays.
    if os.fork():
        return "child"
    try:
        parent = os.getppid()
        while os.getppid() == parent:
            time.sleep(0.005)
        queue = multiprocessing.current_process()._queue
        os.write(queue._writer.fileno(), struct.pack("!i", 1000))
        pid.value = os.getpid()
        written.set()
        os.kill(os.getpid(), signal.SIGSTOP)
    finally:
        os._exit(0)


def test_unknown_writer_without_the_write_lock(bounded, reap):
    fork = multiprocessing.get_context("fork")
    pid, written = fork.Value("i", 0), fork.Event()
    call = Pcall(grandchild_header, iargs=[(pid, written)])
    reap(call)
    call.start()
    try:
        assert written.wait(30)
        bounded(call.join, call, limit=15)
        assert call.results == ("child",)
    finally:
        # The stopped grandchild is not the call's to end.
        if pid.value:
            os.kill(pid.value, signal.SIGKILL)
