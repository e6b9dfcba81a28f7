"""Writers of the result queue that do not keep to its rules: one that sends
a record a byte at a time, one that writes without taking the write lock,
one that is no child of the call and dies holding that lock."""

import multiprocessing
import os
import pickle
import re
import signal
import struct
import time

import pytest
from internals import write_lock, write_raw
from processes import fork_orphan
from sources import NATIVE, native_lines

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


@pytest.mark.alone  # a bound in seconds: the limit, one poll and the clean-up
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
    if fork_orphan():
        return "child"
    try:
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


SECOND = (0, True, b"x" * 100_000)


def write_part(cut):
    # The first `cut` bytes of a record for unit 0, as put() writes them,
    # under the write lock, which stays taken.
    queue = multiprocessing.current_process()._queue
    payload = pickle.dumps(SECOND)
    write_lock(queue).acquire()
    write_raw(queue, (struct.pack("!i", len(payload)) + payload)[:cut])


def fork_writes_a_second_record(cut, written):
    # The target's fork returns too: once its parent (child 0) has reported
    # and ended, it begins a second record for unit 0 and dies half-way.
    if fork_orphan():
        return "first"
    try:
        write_part(cut)
        written.set()
    finally:
        os._exit(0)


def report_once_written(written):
    # Its put() waits for the write lock that the dead fork holds.
    assert written.wait(30)
    return "second"


def stop_half_way(cut, written):
    write_part(cut)
    written.set()
    time.sleep(60)


LEAD = "Children still running may be waiting for the queue's write lock: "


@pytest.mark.parametrize(
    "cut, line",
    [
        (
            4 + 104,
            (
                "a record for process-0 was cut off after 104 of {size} bytes by a writer that "
                "is no running child of this call."
            ),
        ),
        (4, "a record was cut off after 0 of {size} bytes by a writer that its bytes do not name."),
        (
            2,
            (
                "a record was cut off after 2 bytes of its header by a writer that its bytes do "
                "not name."
            ),
        ),
    ],
    ids=["named", "header", "part-of-the-header"],
)
def test_time_limit_names_a_record_cut_off_by_no_running_child(bounded, cut, line):
    written = multiprocessing.get_context("fork").Event()
    call = Pcall(
        [fork_writes_a_second_record, report_once_written],
        iargs=[(cut, written), (written,)],
        timeout=2,
    )
    call.start()
    # Every byte the fork writes is waiting before join() begins, so the
    # first read (before the first look at the clock) takes them all.
    assert written.wait(30)
    with pytest.raises(TimeoutError) as info:
        bounded(call.join, call)
    [note] = info.value.__notes__
    running, child, last = note.split("\n")
    assert running == "Children still running at the time limit:"
    assert child.startswith(f"  process-1 PID-{call.pids[1]}: target=report_once_written, ")
    assert last == LEAD + line.format(size=len(pickle.dumps(SECOND)))
    assert call.livings == ()


def test_record_cut_off_by_a_running_child_is_not_named(bounded):
    # The child stops half-way through a record of its own: it is the writer,
    # and it is stopped at the time limit with the others.
    written = multiprocessing.get_context("fork").Event()
    call = Pcall(stop_half_way, iargs=[(4 + 104, written)], timeout=2)
    call.start()
    assert written.wait(30)
    with pytest.raises(TimeoutError) as info:
        bounded(call.join, call)
    [note] = info.value.__notes__
    assert note.startswith("Children still running at the time limit:\n  process-0 PID-")
    assert "\n" not in note.split("\n", 1)[1]


# Every read(2) of native/, and why a writer cannot hold it: a writer may
# stop or die at any byte. A new read is one of these kinds, or this table
# says why it cannot wait either.
READS = {
    # After poll() said bytes are waiting, under the queue's reader lock.
    "fanout/queue_reader.cpp": 1,
    # The children's pid reports: a pipe opened O_NONBLOCK.
    "fanout/fork_watch.cpp": 2,
    # /proc/<pid>/stat, which no process writes.
    "fanout/descendants.cpp": 1,
}


@pytest.mark.skipif(not NATIVE.is_dir(), reason="needs the source tree")
def test_no_read_waits_for_a_writer():
    reads = [line.split(":")[0] for line in native_lines(re.compile(r"(?<!\w)::read\s*\("))]
    assert {name: reads.count(name) for name in reads} == READS
    assert native_lines(re.compile(r"::pipe2\(.*O_NONBLOCK")) != [], "the report pipe blocks"
