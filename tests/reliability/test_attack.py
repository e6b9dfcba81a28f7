"""Faults found by attacking the parallel call: each test fails until the
fault is fixed (strict xfail keeps the suite green meanwhile)."""

import multiprocessing
import os
import pickle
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


@pytest.mark.xfail(strict=True, reason="a writer that sends a byte every few milliseconds keeps "
                   "join() reading its record past the time limit: the reader returns only "
                   "on a quarter second without bytes, and the limit is checked only then")
def test_time_limit_ends_a_record_that_trickles(bounded, reap):
    call = Pcall(trickle, iargs=[(0.01,)], timeout=1)
    reap(call)
    call.start()
    with pytest.raises(TimeoutError):
        # The limit, one poll and the second of clean-up, with room to spare.
        bounded(call.join, call, limit=8)
    assert call.livings == ()
