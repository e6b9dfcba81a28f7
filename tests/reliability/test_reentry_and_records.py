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
from internals import write_lock, write_raw, writer_fd
from limits import LIMIT

from ombrel.async_.fanout import Pcall

pytestmark = pytest.mark.usefixtures("hang_guard")

FORK = multiprocessing.get_context("fork")
F_SETPIPE_SZ = 1031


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


def write_in_two_parts(queue, record, split, halfway, go):
    payload = pickle.dumps(record)
    sent = struct.pack("!i", len(payload)) + payload
    split = len(sent) // 2 if split is None else split
    with write_lock(queue):
        write_raw(queue, sent[:split])
        halfway.set()
        go.wait(30)
        write_raw(queue, sent[split:])


# The first part: half the record, or its length header only.
@pytest.mark.parametrize("split", [None, 4], ids=["half", "header"])
def test_bytes_read_when_a_handler_raises_are_kept(split):
    # A writer that is no child of the call sends child 0's record in two
    # parts. The pipe's write end asks for SIGIO, which the kernel sends at
    # each read(2) of the pipe, so its handler runs at the check that follows
    # that read; it raises once the pipe is empty, that is, right after the
    # reader took the first part.
    call = Pcall(nap, iargs=[(30,)])
    fd = call._queue._reader.fileno()
    fcntl.fcntl(fd, F_SETPIPE_SZ, 1 << 20)  # the first part fits without a reader
    value = os.urandom(1200 * 1024)
    halfway, go = FORK.Event(), FORK.Event()
    writer = FORK.Process(
        target=write_in_two_parts, args=(call._queue, (0, True, value), split, halfway, go)
    )
    writer.start()
    write_end = writer_fd(call._queue)
    flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
    armed = True

    def handler(signum, frame):
        nonlocal armed
        if armed and bytes_waiting(fd) == 0:
            armed = False
            raise Watchdog()

    previous = signal.signal(signal.SIGIO, handler)
    try:
        fcntl.fcntl(write_end, fcntl.F_SETOWN, os.getpid())
        fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_ASYNC)
        call.start()
        assert halfway.wait(30)
        with pytest.raises(Watchdog):
            call.join()
        go.set()
        call.timeout = 10
        call.join()
        assert call.results == (value,)
    finally:
        fcntl.fcntl(write_end, fcntl.F_SETFL, flags)
        signal.signal(signal.SIGIO, previous)
        writer.kill()
        writer.join()


def test_a_join_made_while_deciding_ends():
    # In a fresh interpreter, bounded: a join() that waits for the decision
    # it is made from never ends. It prints what the inner join() raised,
    # then what the outer one raised.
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
                except Exception as inner:
                    print(type(inner).__name__, inner, sep=": ")
                super().add_note(note)

        call = Pcall(vanish, iargs=[(0,)], timeout=2)
        call._queue.put((0, False, Reentrant("first")))
        call.start()
        try:
            call.join()
        except Exception as outer:
            print(type(outer).__name__, outer.args, sep=": ")
        """
    )
    try:
        done = subprocess.run(
            [sys.executable, "-c", script], timeout=15, capture_output=True, check=False, text=True
        )
    except subprocess.TimeoutExpired:
        pytest.fail("join() still running after 15 s")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        (
            "RuntimeError: Pcall.join() called while this thread's join() of the same call "
            "checks its records"
        ),
        "Reentrant: ('first',)",
    ]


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
    "method, message",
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
