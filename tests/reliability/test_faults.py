"""Children that fail in the ways real children fail, alone and together: each
call ends with the right exception or the exact results, never hangs, never
pairs a result with the wrong input, and leaves no child behind."""

import ctypes
import faulthandler
import hashlib
import multiprocessing
import os
import pickle
import resource
import signal
import struct
import sys
import time

import pytest
from internals import record_waiting, write_lock, write_raw
from limits import LIMIT
from processes import fork_orphan

from ombrel.async_ import fanout
from ombrel.async_.exceptions import RemoteError, RemoteTraceback
from ombrel.async_.fanout import Pcall
from ombrel.trelmo.signals import TerminateStepSignal, TrelmoStepFailedSignal

pytestmark = [
    pytest.mark.usefixtures("hang_guard"),
    # The guard's timer is a thread: every fork here is from a threaded process.
    pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning"),
]

FORK = multiprocessing.get_context("fork")
BIG = 64 * 1024 * 1024


class Boom(Exception):
    pass


def block(index, size):
    """Bytes that say which child made them."""
    return index.to_bytes(4, "big") * (size // 4)


def digest(data):
    return len(data), hashlib.sha256(data).hexdigest()


def identify(index, tag, size=0):
    return index, tag, os.getpid(), block(index, size)


def value_after(value, delay=0.0):
    time.sleep(delay)
    return value


def fail_after(message, delay=0.0):
    time.sleep(delay)
    raise Boom(message)


def wait_then_value(event, value):
    event.wait(LIMIT)
    return value


def sleep_long():
    time.sleep(LIMIT)


def refuse(tag):
    raise ValueError(f"cannot rebuild {tag}")


class NeedsTwo(Exception):
    # Pickles as NeedsTwo(tag), which its __init__ refuses: rebuilt without it.
    def __init__(self, tag, extra):
        super().__init__(tag)
        self.extra = extra


class RebuildsAsText(Exception):
    def __reduce__(self):
        return str, (f"not an exception: {self.args[0]}",)


class RebuildRefused(Exception):
    def __reduce__(self):
        return refuse, (self.args[0],)


class Unrebuildable:
    """A value that pickles in the child and cannot be rebuilt in the parent."""

    def __init__(self, tag):
        self.tag = tag

    def __reduce__(self):
        return refuse, (self.tag,)


def raise_(cls, tag):
    raise cls(tag, "extra")


def crash():
    faulthandler.disable()
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    ctypes.string_at(0)


def unpicklable_error(tag):
    error = Boom(tag)
    error.payload = lambda: None
    return error


def throw(exc):
    raise exc


# What a faulty child does, and what its failure looks like in the parent: an
# exception type (with the repr a RemoteError keeps), or the exit code of a
# child that ended without a record.
FAULTS = {
    "raise": (lambda tag: throw(Boom(f"boom {tag}")), Boom),
    "step signal": (lambda tag: throw(TerminateStepSignal(f"step {tag}")), TrelmoStepFailedSignal),
    "unpicklable exception": (lambda tag: throw(unpicklable_error(tag)), (RemoteError, "Boom")),
    "exception rebuilt without __init__": (
        lambda tag: throw(NeedsTwo(f"boom {tag}", "x")),
        NeedsTwo,
    ),
    "unrebuildable exception": (
        lambda tag: throw(RebuildRefused(tag)),
        (RemoteError, "RebuildRefused"),
    ),
    "os._exit": (lambda tag: os._exit(3), 3),
    "sys.exit": (lambda tag: sys.exit(4), 4),
    "KeyboardInterrupt": (lambda tag: throw(KeyboardInterrupt()), 1),
    "segfault": (lambda tag: crash(), -signal.SIGSEGV),
    "SIGKILL": (lambda tag: os.kill(os.getpid(), signal.SIGKILL), -signal.SIGKILL),
    "unpicklable value": (lambda tag: lambda: tag, 1),
}


def fault(kind, tag, delay=0.0):
    time.sleep(delay)
    if kind == "ok":
        return ("ok", tag)
    return FAULTS[kind][0](tag)


class TestLargeAndMany:
    def test_64_mib_records_between_small_ones(self, bounded):
        sizes = [BIG, 16, BIG, 16]
        call = Pcall(identify, iargs=[(i, f"t{i}", size) for i, size in enumerate(sizes)])
        call.start()
        bounded(call.join, call)
        assert [r[:3] for r in call.results] == [
            (i, f"t{i}", pid) for i, pid in enumerate(call.pids)
        ]
        assert [digest(r[3]) for r in call.results] == [
            digest(block(i, size)) for i, size in enumerate(sizes)
        ]

    def test_256_children_in_order(self, bounded):
        count = 256
        # Every 32nd record is larger than the pipe buffer.
        sizes = [1 << 20 if i % 32 == 5 else 4 * (i % 7) for i in range(count)]
        call = Pcall(
            identify,
            iargs=[(i,) for i in range(count)],
            ikwargs=[{"tag": f"t{i}"} for i in range(count)],
            size=sizes,
        )
        call.start()
        assert len(set(call.pids)) == count
        bounded(call.join, call)
        assert [r[:3] for r in call.results] == [
            (i, f"t{i}", pid) for i, pid in enumerate(call.pids)
        ]
        assert [digest(r[3]) for r in call.results] == [
            digest(block(i, size)) for i, size in enumerate(sizes)
        ]

    def test_stopped_children_leave_gaps_not_shifts(self, bounded, reap, wait_until):
        # Even children report (in all 32 KiB: the pipe holds them without a
        # reader), odd ones are killed by the caller.
        count = 16
        call = Pcall(
            [identify if i % 2 == 0 else sleep_long for i in range(count)],
            iargs=[(i, f"t{i}", 4096) if i % 2 == 0 else () for i in range(count)],
        )
        reap(call)
        call.start()
        evens = call._processes[::2]
        wait_until(lambda: all(p.exitcode is not None for p in evens))
        call.kill()
        bounded(call.join, call)
        assert [r[:3] for r in call.results] == [
            (i, f"t{i}", call.pids[i]) for i in range(0, count, 2)
        ]
        assert all(r[3] == block(r[0], 4096) for r in call.results)


class TestExceptionNotRebuilt:
    def test_refused_init_still_gives_the_class(self, bounded):
        call = Pcall([value_after, raise_], iargs=[(0,), (NeedsTwo, "tag-1")])
        call.start()
        with pytest.raises(NeedsTwo) as info:
            bounded(call.join, call)
        assert (info.value.args, info.value.extra) == (("tag-1",), "extra")
        assert "in raise_" in str(info.value.__cause__)

    @pytest.mark.parametrize("cls", [RebuildsAsText, RebuildRefused])
    def test_arrives_as_remote_error(self, cls, bounded):
        # Pickled fine in the child; the parent cannot make it back into one.
        call = Pcall([value_after, raise_], iargs=[(0,), (cls, "tag-1")])
        call.start()
        with pytest.raises(RemoteError) as info:
            bounded(call.join, call)
        error = info.value
        assert error.type_name == f"{cls.__module__}.{cls.__qualname__}"
        assert "tag-1" in error.exc_repr
        assert "in raise_" in error.traceback_text
        assert isinstance(error.__cause__, RemoteTraceback)
        assert error.__cause__.text == error.traceback_text

    def test_record_that_cannot_be_rebuilt_is_its_own_error(self, bounded):
        # Child 1's record arrives whole but cannot be unpickled here: that
        # error leaves join() as raised, with a note naming the child, and
        # the children still running are stopped and collected.
        call = Pcall(
            [sleep_long, lambda: Unrebuildable("tag-1"), value_after], iargs=[(), (), (2,)]
        )
        call.start()
        with pytest.raises(ValueError, match=r"^cannot rebuild tag-1\n") as info:
            bounded(call.join, call)
        assert info.value.__notes__ == ["while unpickling the result record of process-1"]
        assert call.livings == ()
        assert call._processes[0].exitcode == -signal.SIGTERM


def stubborn(ready, how):
    handler = signal.SIG_IGN if how == "ignored" else (lambda signum, frame: None)
    signal.signal(signal.SIGTERM, handler)
    ready.set()
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        time.sleep(0.05)


class TestChildIgnoringTerminate:
    @pytest.mark.parametrize("how", ["ignored", "handled"])
    def test_time_limit_then_kill(self, how, bounded, reap, wait_until):
        ready = FORK.Event()
        call = Pcall(
            [value_after, stubborn, value_after], timeout=1, iargs=[(0,), (ready, how), (2,)]
        )
        reap(call)
        call.start()
        assert ready.wait(LIMIT)
        with pytest.raises(
            TimeoutError, match=r"^Not all child processes finished running\.(\n|$)"
        ):
            bounded(call.join, call)
        # Killed after the grace, and collected before the error came out.
        assert [p.exitcode for p in call._processes] == [0, -signal.SIGKILL, 0]
        bounded(call.join, call)
        # The records read before the limit were dropped; nobody is missed.
        assert call.results == ()


def header_sent(call):
    return record_waiting(call._queue)


class TestKilledWhileWriting:
    """A child that dies halfway through writing a record larger than the pipe
    (the parent not reading yet): the out-of-memory killer's favourite."""

    def test_killed_from_outside(self, bounded, reap, wait_until):
        call = Pcall(identify, iargs=[(0, "t0", BIG)])
        reap(call)
        call.start()
        wait_until(lambda: header_sent(call))
        os.kill(call.pids[0], signal.SIGKILL)
        with pytest.raises(RuntimeError) as info:
            bounded(call.join, call, limit=15)
        assert str(info.value) == (
            "Child process-0 ended with exit code -9 without reporting a result: "
            "target=identify, args=(0, 't0', 67108864), kwargs={}"
        )

    @pytest.mark.parametrize("dead", [0, 1])
    def test_sibling_reporting_after_it(self, dead, bounded, reap, wait_until):
        # No time limit: the dead child's partial record is dropped and the
        # write lock it died holding is released, so its sibling reports.
        go = FORK.Event()
        work = [(identify, (dead, "big", BIG)), (wait_then_value, (go, "sibling"))]
        if dead:
            work.reverse()
        call = Pcall([w[0] for w in work], iargs=[w[1] for w in work])
        reap(call)
        call.start()
        wait_until(lambda: header_sent(call))
        os.kill(call.pids[dead], signal.SIGKILL)
        go.set()
        with pytest.raises(RuntimeError) as info:
            bounded(call.join, call, limit=15)
        assert str(info.value).startswith(f"Child process-{dead} ended with exit code -9 ")
        assert call._processes[1 - dead].exitcode == 0

    def test_time_limit_ends_a_record_whose_writer_hangs(self, bounded, reap, wait_until, caplog):
        # The writer is stopped half-way (alive, so its record may still
        # come): the time limit still passes, and the clean-up kills what
        # ignores SIGTERM. The sibling reports only after that, so it waits
        # for the write lock the writer holds.
        go = FORK.Event()
        call = Pcall(
            [identify, wait_then_value], timeout=1.5, iargs=[(0, "t0", BIG), (go, "sibling")]
        )
        reap(call)
        call.start()
        wait_until(lambda: header_sent(call))
        os.kill(call.pids[0], signal.SIGSTOP)
        go.set()
        with pytest.raises(TimeoutError) as info:
            bounded(call.join, call, limit=15)
        assert str(info.value) == "Not all child processes finished running."
        assert "PID-" in caplog.text
        assert call.livings == ()
        assert [p.exitcode for p in call._processes] == [-signal.SIGKILL, -signal.SIGTERM]

    def test_terminated_by_the_time_limit(self, monkeypatch, bounded, reap, wait_until):
        go = FORK.Event()

        class Clock:
            # The limit passes while the child is halfway through its record.
            now = 1000.0

            def time(self):
                return self.now

            def sleep(self, seconds):
                go.set()
                wait_until(lambda: header_sent(call))
                self.now += 100

        monkeypatch.setattr(fanout, "time", Clock())
        call = Pcall(lambda: go.wait(LIMIT) and block(0, BIG), timeout=10)
        reap(call)
        call.start()
        with pytest.raises(
            TimeoutError, match=r"^Not all child processes finished running\.(\n|$)"
        ):
            bounded(call.join, call)
        wait_until(lambda: not call.livings)
        bounded(call.join, call, limit=15)
        assert call.results == ()


# The first bytes of a record that its writer stops after: a writer that
# cannot be told from them.
PARTIALS = {
    "header": struct.pack("!i", 64 * 1024),
    "pre-header": struct.pack("!i", -1),
    "long header": struct.pack("!i", -1) + struct.pack("!Q", 64 * 1024),
    "header and protocol": struct.pack("!i", 64 * 1024) + b"\x80\x05",
}


def partial_then(kind, signum):
    # Writes the start of a record as put() would, under the write lock, and
    # stops or dies there.
    queue = multiprocessing.current_process()._queue
    write_lock(queue).acquire()
    write_raw(queue, PARTIALS[kind])
    os.kill(os.getpid(), signum)
    time.sleep(LIMIT)


def grandchild_partial(pid, sent):
    # The grandchild writes a second record for its parent's index once the
    # parent has reported and ended, stops half-way and stays, holding the
    # write lock.
    if fork_orphan():
        return "child"
    try:
        queue = multiprocessing.current_process()._queue
        payload = pickle.dumps((0, True, b"y" * BIG))
        write_lock(queue).acquire()
        write_raw(queue, struct.pack("!i", len(payload)) + payload[:4096])
        pid.value = os.getpid()
        sent.set()
        os.kill(os.getpid(), signal.SIGSTOP)
    finally:
        os._exit(0)


class TestStoppedInsideARecord:
    """A writer that stops right after the first bytes of a record, the rest
    never coming: the reader waits only as its limits allow."""

    @pytest.mark.parametrize("kind", PARTIALS)
    def test_killed_writer_alone(self, kind, bounded, reap):
        # No time limit: once every child yet to report has ended, the record
        # is dropped and the dead child reported missing.
        call = Pcall(partial_then, iargs=[(kind, signal.SIGKILL)])
        reap(call)
        call.start()
        with pytest.raises(RuntimeError) as info:
            bounded(call.join, call, limit=15)
        assert str(info.value).startswith("Child process-0 ended with exit code -9 ")

    @pytest.mark.parametrize("signum", [signal.SIGKILL, signal.SIGSTOP], ids=["killed", "stopped"])
    @pytest.mark.parametrize("kind", PARTIALS)
    def test_time_limit_with_a_sibling_waiting(self, kind, signum, bounded, reap, wait_until):
        # The sibling waits for the write lock the writer holds: only the
        # time limit ends the call.
        go = FORK.Event()
        call = Pcall(
            [partial_then, wait_then_value], timeout=1, iargs=[(kind, signum), (go, "sibling")]
        )
        reap(call)
        call.start()
        wait_until(lambda: header_sent(call))
        go.set()
        with pytest.raises(
            TimeoutError, match=r"^Not all child processes finished running\.(\n|$)"
        ):
            bounded(call.join, call, limit=15)
        assert call.livings == ()
        assert call._processes[0].exitcode == -signal.SIGKILL

    def test_grandchild_partial_record(self, bounded, reap):
        pid, sent = FORK.Value("i", 0), FORK.Event()
        call = Pcall(grandchild_partial, iargs=[(pid, sent)])
        reap(call)
        call.start()
        try:
            assert sent.wait(LIMIT)
            with pytest.raises(
                RuntimeError, match=r"^Child process-0 reported more than one result"
            ):
                bounded(call.join, call, limit=15)
        finally:
            if pid.value:
                os.kill(pid.value, signal.SIGKILL)


def expect(kind, error, args):
    outcome = FAULTS[kind][1]
    if isinstance(outcome, int):
        assert type(error) is RuntimeError
        assert str(error) == (
            f"Child process-1 ended with exit code {outcome} without reporting a result: "
            f"target=fault, args={args}, kwargs={{}}"
        )
    elif isinstance(outcome, tuple):
        assert type(error) is RemoteError
        assert error.exc_repr == f"{outcome[1]}(1)"
    elif outcome is TrelmoStepFailedSignal:
        assert type(error) is outcome
        assert error.failure.args == ("step 1",)
    else:
        assert type(error) is outcome
        assert error.args == ("boom 1",)


class TestMixedFaults:
    @pytest.mark.parametrize("kind", FAULTS)
    def test_lowest_index_decides(self, kind, bounded):
        # Child 1 fails last; every other kind of fault fails above it.
        others = [k for k in FAULTS if k != kind]
        iargs = [("ok", 0), (kind, 1, 0.2)]
        iargs += [(k, i) for i, k in enumerate(others, start=2)]
        iargs += [("ok", len(iargs))]
        call = Pcall(fault, iargs=iargs)
        call.start()
        with pytest.raises(Exception) as info:  # noqa: PT011 - expect() checks the kind
            bounded(call.join, call)
        expect(kind, info.value, iargs[1])
        assert call.results is None
        assert call.livings == ()
        assert all(p.exitcode is not None for p in call._processes)
