"""Collecting results under interruption: exceptions from signal handlers
leave at once and unchanged, no child outlives a call that gave up, each
record is read once and matched to its child, and a failure says which
unit of work failed."""

import gc
import multiprocessing
import os
import pickle
import signal
import struct
import threading
import time
import traceback
import types
import weakref

import pytest
from internals import record_waiting, write_lock, write_raw, writer_fd
from joins import after, join_together

from ombrel.async_ import fanout
from ombrel.async_.fanout import Pcall
from ombrel.trelmo.signals import TerminateStepSignal, TrelmoStepFailedSignal

pytestmark = pytest.mark.filterwarnings(
    "ignore:This process .* is multi-threaded:DeprecationWarning"
)

FORK = multiprocessing.get_context("fork")
HUGE = 768 * 1024 * 1024
# What the reader makes of the pipe's buffer (the default limit for users).
PIPE = 1024 * 1024


class Watchdog(Exception):
    pass


def big(size):
    return b"x" * size


def nap(seconds):
    time.sleep(seconds)
    return seconds


def fork_and_return(value):
    # The fork returns from the target too, and reports a second record.
    os.fork()
    return value


def stream_a_record(progress):
    # Writes a record of HUGE bytes as put() would, under the write lock, a
    # chunk at a time; `progress` counts the bytes written so far.
    queue = multiprocessing.current_process()._queue
    chunk = bytes(64 * 1024)
    with write_lock(queue):
        write_raw(queue, struct.pack("!iQ", -1, HUGE))
        while progress.value < HUGE:
            progress.value += os.write(writer_fd(queue), chunk[: HUGE - progress.value])


def write_in_two_parts(queue, record, halfway, go, done):
    # What put() writes, under the queue's write lock, stopping half-way.
    payload = pickle.dumps(record)
    sent = struct.pack("!i", len(payload)) + payload
    with write_lock(queue):
        write_raw(queue, sent[: len(sent) // 2])
        halfway.set()
        go.wait(30)
        write_raw(queue, sent[len(sent) // 2 :])
    done.set()


def reported(call):
    return record_waiting(call._queue)


def assert_all_reaped(call):
    for p in call._processes:
        if p.pid is not None:
            assert p.exitcode is not None, p
            with pytest.raises(ChildProcessError, match="No child processes"):
                os.waitpid(p.pid, os.WNOHANG)


@pytest.fixture
def alarm():
    """alarm(seconds, exc) raises `exc` from a SIGALRM handler after `seconds`."""
    previous = signal.getsignal(signal.SIGALRM)

    def arm(seconds, exc):
        def handler(signum, frame):
            raise exc

        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, seconds)

    yield arm
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


@pytest.fixture(params=["handler", "sigint"])
def interruption(request):
    """A signal that interrupts the main thread, and what it raises there:
    SIGALRM, whose handler raises `raised`, or SIGINT with Python's own
    handler (installed here too, for where SIGINT came ignored)."""
    raised = Watchdog("test took too long")

    def handler(signum, frame):
        raise raised

    if request.param == "handler":
        signum, installed, kind = signal.SIGALRM, handler, Watchdog
    else:
        signum, installed, kind, raised = (
            signal.SIGINT,
            signal.default_int_handler,
            KeyboardInterrupt,
            None,
        )
    previous = signal.signal(signum, installed)
    yield types.SimpleNamespace(signum=signum, kind=kind, raised=raised)
    signal.signal(signum, previous)


def interrupt_when(condition, interruption):
    """Starts a thread that sends the interruption to the main thread once
    `condition()` holds; gives back a function that waits for the thread
    and tells whether the condition held."""
    main = threading.get_ident()
    held = []

    def watch():
        deadline = time.monotonic() + 30
        while not condition():
            if time.monotonic() > deadline:
                return
            time.sleep(0.001)
        held.append(True)
        signal.pthread_kill(main, interruption.signum)

    watcher = threading.Thread(target=watch)
    watcher.start()

    def finished():
        watcher.join(60)
        return bool(held)

    return finished


class TestInterruptedWhileReading:
    def test_exception_leaves_join_at_once_and_unchanged(self, interruption):
        progress = FORK.Value("q", 0, lock=False)
        call = Pcall(stream_a_record, iargs=[(progress,)])
        call.start()
        # Past four pipes' worth written, the reader has taken three: it is
        # inside the record, reading.
        finished = interrupt_when(lambda: progress.value > 4 * PIPE, interruption)
        try:
            with pytest.raises(interruption.kind) as info:
                call.join()
        finally:
            assert finished()
        if interruption.raised is not None:
            assert info.value is interruption.raised
        # join() left inside the record: its writer never came to the end.
        assert progress.value < HUGE
        assert call.livings == ()
        assert_all_reaped(call)

    def test_a_later_join_keeps_its_place(self, alarm):
        # A writer that is no child of the call (the clean-up of the first
        # join would kill a child) sends child 0's record in two parts; the
        # first join is interrupted between them, inside the record. The next
        # join must not take payload bytes for a record length.
        call = Pcall(nap, iargs=[(30,)])
        value = bytes(range(256)) * 128
        halfway, go, done = (FORK.Event() for _ in range(3))
        writer = FORK.Process(
            target=write_in_two_parts, args=(call._queue, (0, True, value), halfway, go, done)
        )
        writer.start()
        try:
            call.start()
            halfway.wait(30)
            # Interrupted once the reader has taken every byte sent so far.
            main = threading.get_ident()

            def interrupt():
                while reported(call):
                    time.sleep(0.005)
                signal.pthread_kill(main, signal.SIGALRM)

            alarm(30, Watchdog())
            watcher = threading.Thread(target=interrupt)
            watcher.start()
            with pytest.raises(Watchdog):
                call.join()
            watcher.join()
            go.set()
            done.wait(30)
            call.join()
            assert call.results == (value,)
        finally:
            writer.kill()
            writer.join()


class TestNothingLeftBehind:
    @pytest.mark.parametrize("entry", ["join", "pcall"])
    def test_interrupted_call(self, entry, interruption, monkeypatch):
        made = []

        class Recorded(Pcall):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                made.append(self)

        polling = threading.Event()

        def sleep(seconds):
            polling.set()  # join() polls: every child has started
            time.sleep(seconds)

        monkeypatch.setattr(fanout, "time", types.SimpleNamespace(time=time.time, sleep=sleep))
        finished = interrupt_when(polling.is_set, interruption)
        try:
            with pytest.raises(interruption.kind):  # noqa: PT012 - one call either way
                if entry == "pcall":
                    Recorded.pcall(nap, iargs=[(30,), (30,), (0,)])
                else:
                    call = Recorded(nap, iargs=[(30,), (30,), (0,)])
                    call.start()
                    call.join()
        finally:
            assert finished()
        [call] = made
        assert call.livings == ()
        assert_all_reaped(call)

    def test_start_failing_at_the_third_child(self, monkeypatch):
        class FailingThird(fanout.ChildLabor):
            def start(self):
                if self._index == 2:
                    raise OSError("no more processes")
                super().start()

        monkeypatch.setattr(fanout, "ChildLabor", FailingThird)
        call = Pcall(nap, iargs=[(30,)] * 4)
        with pytest.raises(OSError, match=r"^no more processes$"):
            call.start()
        assert [p.exitcode for p in call._processes[:2]] == [-signal.SIGTERM] * 2
        assert_all_reaped(call)
        call.terminate()  # the unstarted children are skipped

    @pytest.mark.alone  # a bound in seconds on the grace
    def test_grace_ignores_a_frozen_module_clock(self, monkeypatch):
        class Frozen:
            def time(self):
                return 100.0

            def sleep(self, seconds):
                raise Watchdog()

        monkeypatch.setattr(fanout, "time", Frozen())

        ready = multiprocessing.get_context("fork").Event()

        def stubborn():
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            ready.set()
            time.sleep(30)

        call = Pcall(stubborn)
        call.start()
        assert ready.wait(30)
        began = time.monotonic()
        with pytest.raises(Watchdog):
            call.join()
        assert time.monotonic() - began < 10
        assert call._processes[0].exitcode == -signal.SIGKILL


class TestRecordsAndChildren:
    @pytest.mark.parametrize("failing", [None, 5])
    def test_three_threads_joining_one_call(self, failing):
        # Each thread reads some of the records; all of them end with every
        # record.
        sizes = [n * 1024 * 1024 for n in range(1, 9)]
        go = FORK.Event()
        call = Pcall(
            after,
            cargs=(go,),
            iargs=[(fail if i == failing else big, size) for i, size in enumerate(sizes)],
        )
        call.start()
        outcomes = join_together(call, go)
        if failing is None:
            assert [[len(v) for v in o] for o in outcomes] == [sizes] * 3
        else:
            first = outcomes[0]
            assert isinstance(first, ValueError)
            assert all(o is first for o in outcomes)
            assert len(first.__notes__) == 1
            assert "process-5" in first.__notes__[0]
            assert call.results is None
        call.join()
        assert call.results == ()

    def test_an_exception_in_one_join_ends_every_join_of_the_call(self):
        # The clean-up after it stops the children the others wait for: they
        # raise the same exception rather than return results short of them.
        go = FORK.Event()
        call = Pcall(after, cargs=(go, time.sleep), iargs=[(30,)] * 4)
        call.start()
        interrupt = KeyboardInterrupt("from a handler")
        outcomes = join_together(call, go, interrupt=interrupt)
        assert all(o is interrupt for o in outcomes)
        assert call.results is None
        assert call.livings == ()

    def test_records_read_before_an_interruption_are_kept(self, interruption, monkeypatch):
        # A lone join keeps the whole records it read for the next one.
        go = FORK.Event()
        call = Pcall([abs, abs, after], iargs=[(0,), (-1,), (go, abs, 2)])
        call.start()
        for p in call._processes[:2]:
            p.join(30)

        def sleep(seconds):
            # After the first drain, which read the records of children 0 and 1.
            signal.raise_signal(interruption.signum)

        monkeypatch.setattr(fanout, "time", types.SimpleNamespace(time=time.time, sleep=sleep))
        with pytest.raises(interruption.kind):
            call.join()
        monkeypatch.undo()
        call.join()
        assert call.results == (0, 1)

    def test_a_failure_after_a_finished_round_is_let_go(self, monkeypatch):
        # Nothing of the first round's join keeps the second's exception.
        call = Pcall(abs, iargs=[(-1,)])
        call.start()
        call.join()
        assert call.results == (1,)

        def stopped_clock():
            raise Watchdog("no clock")

        monkeypatch.setattr(
            fanout, "time", types.SimpleNamespace(time=stopped_clock, sleep=time.sleep)
        )
        with pytest.raises(Watchdog, match=r"^no clock$") as info:
            call.join()
        gone = weakref.ref(info.value)
        del info
        gc.collect()
        assert gone() is None

    def test_target_that_forks_without_exiting(self, wait_until):
        call = Pcall(fork_and_return, iargs=[("once",), ("twice",)])
        call.start()
        with pytest.raises(RuntimeError, match=r"^Child process-\d reported more than one result"):
            call.join()
        assert call.results is None

    def test_stray_record_for_no_child(self):
        call = Pcall(abs, iargs=[(-1,)])
        call._queue.put((7, True, "stray"))
        call.start()
        with pytest.raises(RuntimeError, match=r"^A result record for index 7 belongs to no child"):
            call.join()
        assert call.results is None


def echo(*args, **kwargs):
    return args, kwargs


def fail(*args, **kwargs):
    raise ValueError("bad input")


def terminate_step(*args, **kwargs):
    raise TerminateStepSignal("stop here")


class NoNotes(Exception):
    def add_note(self, note):
        raise RuntimeError("no notes here")


def fail_without_notes():
    raise NoNotes("refuses notes")


class TestFailureNotes:
    @pytest.mark.parametrize(
        "target, raised", [(fail, ValueError), (terminate_step, TrelmoStepFailedSignal)]
    )
    def test_failing_unit_named(self, target, raised):
        with pytest.raises(raised) as info:
            Pcall.pcall([echo, target], iargs=[(-1,), (1, "two")], ckwargs={"x": 3})
        error = info.value
        assert error.__notes__ == [
            "Raised in child process-1:\n  target = "
            + target.__name__
            + "\n  args = (1, 'two')\n  kwargs = {'x': 3}"
        ]
        if raised is ValueError:
            assert str(error) == "bad input"
            assert error.args == ("bad input",)
        assert "Raised in child process-1:" in "".join(traceback.format_exception(error))

    def test_note_refused_leaves_the_exception_as_it_is(self):
        with pytest.raises(NoNotes) as info:
            Pcall.pcall(fail_without_notes)
        assert info.value.args == ("refuses notes",)
        assert not hasattr(info.value, "__notes__")

    @pytest.mark.parametrize(
        "keyword, value, note",
        [
            (
                "timout",
                5,
                (
                    "Pcall() keyword argument 'timout' is a per-instance input: one value per "
                    "child; did you mean 'timeout'?"
                ),
            ),
            ("iarg", 1, "did you mean 'iargs'?"),
            (
                "color",
                1,
                "Pcall() keyword argument 'color' is a per-instance input: one value per child",
            ),
        ],
    )
    def test_misspelt_keyword(self, keyword, value, note):
        with pytest.raises(TypeError) as info:
            Pcall(abs, **{keyword: value})
        assert str(info.value) == "'int' object is not iterable"
        [text] = info.value.__notes__
        assert text.endswith(note)
        if "did you mean" not in note:
            assert "did you mean" not in text

    @pytest.mark.parametrize("name", ["iargs", "ikwargs"])
    def test_per_instance_argument_not_iterable(self, name):
        with pytest.raises(TypeError) as info:
            Pcall(abs, **{name: 3})
        assert str(info.value) == "'int' object is not iterable"
        [text] = info.value.__notes__
        assert f"'{name}'" in text

    def test_timeout_not_a_number(self):
        call = Pcall(nap, iargs=[(30,)], timeout="5")
        call.start()
        with pytest.raises(TypeError) as info:
            call.join()
        assert str(info.value) == 'can only concatenate str (not "float") to str'
        assert info.value.__notes__ == [
            "while checking the time limit: timeout = '5' (a number of seconds, or None)"
        ]
        assert call.livings == ()
        assert_all_reaped(call)
