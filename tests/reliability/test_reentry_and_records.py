"""The reader kept whole by a handler raising after a read, a join() made
from inside a join(), a Ctrl-C while a note is made, list records, a
second start(), and a call used by its own children."""

import array
import fcntl
import multiprocessing
import os
import pickle
import signal
import struct
import subprocess
import sys
import termios
import textwrap
import time

import pytest
from internals import write_lock, write_raw

from ombrel.async_.fanout import Pcall

pytestmark = pytest.mark.usefixtures("hang_guard")

FORK = multiprocessing.get_context("fork")
F_SETPIPE_SZ = 1031
LIMIT = 30  # safety limit; never reached when a test passes


class Watchdog(Exception):
    pass


def nap(seconds):
    time.sleep(seconds)


def vanish(_):
    # Ends without reporting: the records a test puts on the queue are the
    # only ones.
    os._exit(0)


def bytes_waiting(fd):
    count = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, count)
    return count[0]


def write_in_two_parts(queue, record, halfway, go):
    payload = pickle.dumps(record)
    sent = struct.pack("!i", len(payload)) + payload
    with write_lock(queue):
        write_raw(queue, sent[: len(sent) // 2])
        halfway.set()
        go.wait(30)
        write_raw(queue, sent[len(sent) // 2 :])


def test_bytes_read_when_a_handler_raises_are_kept():
    # A writer that is no child of the call sends child 0's record in two
    # parts. A timer signal fires every 100 us; its handler raises once the
    # pipe is empty, that is, at the first check after the reader took the
    # first part, which is the check that follows read(2).
    call = Pcall(nap, iargs=[(30,)])
    fd = call._queue._reader.fileno()
    fcntl.fcntl(fd, F_SETPIPE_SZ, 1 << 20)  # the first part fits without a reader
    value = os.urandom(1200 * 1024)
    halfway, go = FORK.Event(), FORK.Event()
    writer = FORK.Process(
        target=write_in_two_parts, args=(call._queue, (0, True, value), halfway, go)
    )
    writer.start()
    previous = signal.getsignal(signal.SIGALRM)
    armed = True

    def handler(signum, frame):
        nonlocal armed
        if armed and bytes_waiting(fd) == 0:
            armed = False
            signal.setitimer(signal.ITIMER_REAL, 0)
            raise Watchdog()

    try:
        call.start()
        assert halfway.wait(30)
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.0001, 0.0001)
        with pytest.raises(Watchdog):
            call.join()
        signal.setitimer(signal.ITIMER_REAL, 0)
        go.set()
        call.timeout = 10
        call.join()
        assert call.results == (value,)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        writer.kill()
        writer.join()


def test_a_join_made_while_deciding_ends():
    script = textwrap.dedent(
        """
        import os
        from ombrel.async_.fanout import Pcall

        def vanish(_):
            os._exit(0)

        class Reentrant(Exception):
            def add_note(self, note):
                try:
                    call.join()
                except Exception:
                    pass
                super().add_note(note)

        call = Pcall(vanish, iargs=[(0,)], timeout=2)
        call._queue.put((0, False, Reentrant("first")))
        call.start()
        try:
            call.join()
        except Reentrant:
            pass
        """
    )
    try:
        done = subprocess.run(
            [sys.executable, "-c", script], timeout=15, capture_output=True, check=False
        )
    except subprocess.TimeoutExpired:
        pytest.fail("join() still running after 15 s")
    assert done.returncode == 0, done.stderr


class Interrupting(Exception):
    # What a Ctrl-C does when it comes while the notes are being made.
    def __str__(self):
        signal.raise_signal(signal.SIGINT)
        return "interrupted"


def test_ctrl_c_while_making_a_note_is_not_lost():
    # Python's own handler, also where SIGINT came ignored (a background job).
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        interrupted_while_making_a_note()
    finally:
        signal.signal(signal.SIGINT, previous)


def interrupted_while_making_a_note():
    call = Pcall(vanish, iargs=[(0,), (1,)])
    call._queue.put((0, False, ValueError("first")))
    call._queue.put((1, False, Interrupting()))
    call.start()
    with pytest.raises(KeyboardInterrupt):
        call.join()


def test_two_records_of_one_child_are_refused():
    call = Pcall(vanish, iargs=[(0,)])
    call._queue.put([0, True, "first"])
    call._queue.put([0, True, "second"])
    call.start()
    with pytest.raises(RuntimeError, match=r"process-0 reported more than one result"):
        call.join()


def test_a_second_start_leaves_the_first_ones_children():
    call = Pcall(nap, iargs=[(0.5,), (0.5,)])
    call.start()
    with pytest.raises(AssertionError, match=r"^cannot start a process twice$"):
        call.start()
    # Reporting the stopped children as failures would do too; returning
    # short of them as a success does not.
    try:
        call.join()
    except RuntimeError:
        return
    assert call.results == (None, None)


# The call whose children use it, in their copy of this module.
OWN = {}
CONTENT = b"the target's own file"


def still_reads(fd):
    try:
        return os.pread(fd, 64, 0) == CONTENT
    except OSError:
        return False


def use_own_call(path, method):
    # Its files take the lowest free numbers, the call's pipe descriptors
    # that the at-fork handler closed among them.
    fds = [os.open(path, os.O_RDONLY) for _ in range(8)]
    call = OWN["call"]
    try:
        member = getattr(call, method)
        if callable(member):
            member()
        message = None
    except AssertionError as exc:
        message = str(exc)
    return message, [still_reads(fd) for fd in fds]


@pytest.mark.parametrize(
    ("method", "message"),
    [
        ("join", "can only test a child process"),
        ("livings", "can only test a child process"),
        ("terminate", "can only terminate a child process"),
        ("kill", "can only kill a child process"),
        ("start", None),  # the process object's own refusal
    ],
)
def test_a_child_using_its_own_call_raises_and_keeps_its_files(method, message, tmp_path):
    # Child 0 too, whose own process object calls itself alive: its join()
    # would wait for itself.
    path = tmp_path / "own"
    path.write_bytes(CONTENT)
    call = Pcall(use_own_call, iargs=[(str(path), method)] * 2, timeout=LIMIT)
    OWN["call"] = call
    try:
        call.start()
        call.join()
    finally:
        OWN.clear()
    for raised, intact in call.results:
        assert raised is not None
        if message is not None:
            assert raised == message
        assert intact == [True] * 8
