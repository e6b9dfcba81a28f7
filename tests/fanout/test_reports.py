"""What a failed call reports beyond the exception it raises: the time
limit's TimeoutError names every child still running, failed or ended, and
the exception raised for the first failure names the others."""

import logging
import multiprocessing
import os
import sys
import threading
import time
import types

import pytest
from joins import after, join_together

from ombrel.async_ import fanout
from ombrel.async_.exceptions import RemoteTraceback
from ombrel.async_.fanout import Pcall
from ombrel.trelmo.signals import TerminateStepSignal

pytestmark = pytest.mark.filterwarnings(
    "ignore:This process .* is multi-threaded:DeprecationWarning"
)

FORK = multiprocessing.get_context("fork")
SIGNALS = "ombrel.trelmo.signals"


class StopHere(TerminateStepSignal):
    """A step signal whose records unpickle without the step framework (the
    class is found in this module)."""


class Custom(Exception):
    pass


class NoStr(Exception):
    def __str__(self):
        raise RuntimeError("no str")


class NoTruth:
    def __bool__(self):
        raise RuntimeError("neither true nor false")


def echo(*args):
    return args


def hang(*padding):
    time.sleep(60)


def fail(message="bad input", kind=ValueError):
    raise kind(message)


def exit_with(code):
    os._exit(code)


def stop_step():
    raise StopHere("step over")


def exit_after(code, padding):
    os._exit(code)


class Named:
    """A target whose str() is the text given."""

    def __init__(self, target, text):
        self.target = target
        self.text = text

    def __call__(self, *args):
        return self.target(*args)

    def __str__(self):
        return self.text


def fitted(line):
    """A line of a note as it is shown: at most 200 characters."""
    return line if len(line) <= 200 else line[:197] + "..."


def limit_once_the_others_ended(monkeypatch, call, running):
    """Rebinds the module clock so that the time limit passes at the poll
    after every child but those in `running` (indexes) had ended: their
    records have been read by then."""
    ended = []

    def clock():
        if ended:
            return time.time() + 3600
        others = [p for p in call._processes if p._index not in running]
        if all(p.exitcode is not None for p in others):
            ended.append(True)
        return time.time()

    monkeypatch.setattr(
        fanout,
        "time",
        types.SimpleNamespace(time=clock, sleep=lambda seconds: time.sleep(0.005)),
    )


def time_limit_log(caplog):
    [logged] = [
        r.getMessage()
        for r in caplog.records
        if r.levelno == logging.ERROR and r.getMessage().startswith("The following")
    ]
    return logged


@pytest.fixture
def quick_polls(monkeypatch):
    monkeypatch.setattr(
        fanout,
        "time",
        types.SimpleNamespace(time=time.time, sleep=lambda seconds: time.sleep(0.005)),
    )


@pytest.fixture
def without_signals(monkeypatch):
    """without_signals() takes the step framework's signals out of
    sys.modules (after the children have forked with it)."""

    def drop():
        monkeypatch.delitem(sys.modules, SIGNALS)

    return drop


class TestTimeLimitNote:
    def test_campaign_names_every_broken_child(self, monkeypatch, caplog, without_signals):
        call = Pcall(
            [hang, fail, exit_with, stop_step, echo],
            iargs=[(), ("device 1 is off\nsee the log",), (7,), (), ("ok",)],
            timeout=30,
        )
        limit_once_the_others_ended(monkeypatch, call, running={0})
        call.start()
        without_signals()
        with pytest.raises(TimeoutError) as info:
            call.join()
        error = info.value
        hung = call._processes[0]
        assert error.args == ("Not all child processes finished running.",)
        assert str(error) == "Not all child processes finished running."
        assert error.__notes__ == [
            (
                "Children still running at the time limit:\n"
                f"  process-0 PID-{hung.pid}: target=hang, args=(), kwargs={{}}\n"
                "Children that had failed:\n"
                "  process-1: ValueError: device 1 is off\n"
                "  process-3: step failed\n"
                "Children that had ended with no record read:\n"
                "  process-2: exit code 7"
            )
        ]
        assert SIGNALS not in sys.modules
        assert time_limit_log(caplog) == (
            "The following processes are still running after 30 seconds:\n"
            f"    PID-{hung.pid}: target=hang, args=(), kwargs={{}}\n"
        )
        assert call.results is None

    def test_nothing_read_and_none_running(self, monkeypatch):
        # The limit passes during the sleep in which the last child ends: no
        # record read, so each child is named by its exit code.
        go = FORK.Event()
        call = Pcall(after, cargs=(go, exit_with), iargs=[(0,), (5,)], timeout=30)

        def sleep(seconds):
            # Both children end: the next clock reading is past the limit.
            go.set()
            for p in call._processes:
                p.join(30)

        monkeypatch.setattr(
            fanout,
            "time",
            types.SimpleNamespace(
                time=lambda: time.time() + 3600 if go.is_set() else time.time(), sleep=sleep
            ),
        )
        call.start()
        with pytest.raises(TimeoutError) as info:
            call.join()
        assert info.value.__notes__ == [
            (
                "Children that had ended with no record read:\n"
                "  process-0: exit code 0\n"
                "  process-1: exit code 5"
            )
        ]


class TestWideCalls:
    """Each list of a note shows at most 20 lines and then how many more;
    each line of a note is at most 200 characters. The messages, the log
    and the units of work keep their whole texts."""

    def test_time_limit_lists_at_most_twenty_lines(self, monkeypatch, caplog):
        hung, failing, ended = 21, 22, 23
        call = Pcall(
            [hang] * hung + [fail] * failing + [exit_with] * ended,
            iargs=[()] * hung + [(f"unit {i}",) for i in range(failing)] + [(7,)] * ended,
            timeout=30,
        )
        limit_once_the_others_ended(monkeypatch, call, running=set(range(hung)))
        call.start()
        with pytest.raises(TimeoutError) as info:
            call.join()
        pids = call.pids
        running = [
            f"process-{i} PID-{pids[i]}: target=hang, args=(), kwargs={{}}" for i in range(20)
        ]
        failed = [f"process-{hung + i}: ValueError: unit {i}" for i in range(20)]
        gone = [f"process-{hung + failing + i}: exit code 7" for i in range(20)]
        assert info.value.__notes__ == [
            "\n".join(
                ["Children still running at the time limit:"]
                + [f"  {line}" for line in running]
                + ["  ... and 1 more", "Children that had failed:"]
                + [f"  {line}" for line in failed]
                + ["  ... and 2 more", "Children that had ended with no record read:"]
                + [f"  {line}" for line in gone]
                + ["  ... and 3 more"]
            )
        ]
        logged = time_limit_log(caplog).splitlines()
        assert logged[1:] == [
            f"    PID-{pids[i]}: target=hang, args=(), kwargs={{}}" for i in range(hung)
        ]

    def test_time_limit_lines_cut(self, monkeypatch, caplog):
        wide = "a" * 300
        two_lines = Named(hang, "hang\nsecond line")
        call = Pcall([hang, two_lines, fail], iargs=[(wide,), (), ("b" * 300,)], timeout=30)
        limit_once_the_others_ended(monkeypatch, call, running={0, 1})
        call.start()
        with pytest.raises(TimeoutError) as info:
            call.join()
        pids = call.pids
        log_line = f"PID-{pids[0]}: target=hang, args=('{wide}',), kwargs={{}}"
        assert info.value.__notes__ == [
            "Children still running at the time limit:\n"
            + fitted(f"  process-0 {log_line}")
            + f"\n  process-1 PID-{pids[1]}: target=hang...\n"
            + "Children that had failed:\n"
            + fitted("  process-2: ValueError: " + "b" * 300)
        ]
        assert time_limit_log(caplog) == (
            "The following processes are still running after 30 seconds:\n"
            f"    {log_line}\n"
            f"    PID-{pids[1]}: target=hang\nsecond line, args=(), kwargs={{}}\n"
        )

    @pytest.mark.parametrize("width", [199, 200, 201, 5000])
    def test_failure_notes_cut(self, width):
        # The args line of the first note is `width` characters wide.
        message = "m" * (width - len("  args = ('',)"))
        with pytest.raises(ValueError, match=r"^m+(\n|$)") as info:
            Pcall.pcall(fail, iargs=[(message,), (message,)])
        error = info.value
        assert error.args == (message,)
        assert str(error) == message
        assert error.__notes__ == [
            "Raised in child process-0:\n  target = fail\n"
            + fitted(f"  args = ('{message}',)")
            + "\n  kwargs = {}",
            "Other failures:\n" + fitted(f"  process-1: ValueError: {message}"),
        ]

    def test_each_line_of_a_note_cut(self):
        target = Named(fail, "x" * 300 + "\r\n" + "y" * 250 + "\nshort")
        with pytest.raises(ValueError, match=r"^bad(\n|$)") as info:
            Pcall.pcall(target, iargs=[("bad",)])
        assert info.value.__notes__ == [
            "Raised in child process-0:\n"
            + fitted("  target = " + "x" * 300)
            + "\r\n"
            + fitted("y" * 250)
            + "\nshort\n  args = ('bad',)\n  kwargs = {}"
        ]

    def test_missing_child_message_whole(self):
        padding = "p" * 300
        with pytest.raises(RuntimeError) as info:
            Pcall.pcall([exit_after, exit_after], iargs=[(3, padding), (4, padding)])
        message = (
            "Child process-0 ended with exit code 3 without reporting a result: "
            f"target=exit_after, args=(3, '{padding}'), kwargs={{}}"
        )
        assert info.value.args == (message,)
        assert str(info.value) == message
        assert info.value.__notes__ == [
            "Other failures:\n  process-1: ended with exit code 4 without reporting a result"
        ]

    def test_note_of_the_constructor_cut(self):
        keyword = "k" * 300
        with pytest.raises(TypeError) as info:
            Pcall(abs, **{keyword: 5})
        assert str(info.value) == "'int' object is not iterable"
        assert info.value.__notes__ == [
            fitted(f"Pcall() keyword argument '{keyword}' is a per-instance input: one value")
        ]


def others(note_lines):
    return "Other failures:\n" + "\n".join("  " + line for line in note_lines)


class TestOtherFailuresNote:
    def test_lines_in_index_order(self, without_signals):
        call = Pcall(
            [echo, fail, exit_with, stop_step, echo, fail],
            iargs=[(1,), ("first",), (3,), (), (4,), ("second\nmore",)],
        )
        call.start()
        for p in call._processes:
            p.join(30)
        without_signals()
        with pytest.raises(ValueError, match=r"^first(\n|$)") as info:
            call.join()
        error = info.value
        assert error.__notes__ == [
            "Raised in child process-1:\n  target = fail\n  args = ('first',)\n  kwargs = {}",
            others(
                [
                    "process-2: ended with exit code 3 without reporting a result",
                    "process-3: step failed",
                    "process-5: ValueError: second",
                ]
            ),
        ]
        assert SIGNALS not in sys.modules

    def test_missing_child_first(self):
        with pytest.raises(RuntimeError, match=r"^Child process-0 ended with exit code 3") as info:
            Pcall.pcall([exit_with, fail], iargs=[(3,), ("later",)])
        assert info.value.__notes__ == [others(["process-1: ValueError: later"])]

    @pytest.mark.parametrize("count, shown, more", [(21, 20, None), (22, 20, 1), (26, 20, 5)])
    def test_at_most_twenty_lines(self, count, shown, more):
        with pytest.raises(ValueError, match=r"^unit 0(\n|$)") as info:
            Pcall.pcall(fail, iargs=[(f"unit {i}",) for i in range(count)])
        lines = [f"process-{i}: ValueError: unit {i}" for i in range(1, shown + 1)]
        if more:
            lines.append(f"... and {more} more")
        assert info.value.__notes__[1] == others(lines)

    @pytest.mark.parametrize(
        "message, kind, line",
        [
            ("two\nlines", ValueError, "ValueError: two"),
            ("", ValueError, "ValueError"),
            ("\nafter an empty line", ValueError, "ValueError"),
            ("own type", Custom, f"{Custom.__module__}.Custom: own type"),
            ("no str", NoStr, None),
        ],
    )
    def test_line_of_a_failure(self, message, kind, line):
        with pytest.raises(KeyError) as info:
            Pcall.pcall([fail, fail, fail], iargs=[("k", KeyError), (message, kind), ("z",)])
        expected = ([f"process-1: {line}"] if line else []) + ["process-2: ValueError: z"]
        assert info.value.__notes__[1] == others(expected)

    @pytest.mark.parametrize(
        "record, line",
        [
            ((1, False, "plain text"), "process-1: str: plain text"),
            ((1, 0, ValueError("zero is false")), "process-1: ValueError: zero is false"),
            ((1, True, "a result"), None),
            ((1, NoTruth(), ValueError("unused")), None),
        ],
    )
    def test_record_of_any_type(self, record, line):
        # Child 1 leaves without a record of its own: the one put here is its.
        call = Pcall([fail, exit_with, fail], iargs=[("first",), (0,), ("z",)])
        call._queue.put(record)
        call.start()
        with pytest.raises(ValueError, match=r"^first(\n|$)") as info:
            call.join()
        expected = ([line] if line else []) + ["process-2: ValueError: z"]
        assert info.value.__notes__[1] == others(expected)

    @pytest.mark.parametrize("stop", ["terminate", "kill"])
    def test_children_stopped_by_the_call_left_out(self, stop):
        call = Pcall([fail, hang], iargs=[("first",), ()])
        call.start()
        call._processes[0].join(30)
        getattr(call, stop)()
        with pytest.raises(ValueError, match=r"^first(\n|$)") as info:
            call.join()
        assert len(info.value.__notes__) == 1

    def test_note_added_once_for_overlapping_joins(self, quick_polls):
        go = FORK.Event()
        call = Pcall(after, cargs=(go,), iargs=[(fail, "first"), (echo,), (fail, "second")])
        call.start()
        outcomes = join_together(call, go)
        first = outcomes[0]
        assert all(o is first for o in outcomes)
        assert first.__notes__[1:] == [others(["process-2: ValueError: second"])]


def return_lock():
    return threading.Lock()


def return_local():
    def local():
        pass

    return local


class LongRefusal:
    """Refuses to pickle, at length, in characters of two bytes."""

    def __reduce__(self):
        raise ValueError("é" * 5000)


class Unsayable:
    def __reduce__(self):
        raise NoStr()


def return_(value):
    return value


def fork_then(grandchild_value, own_value):
    # The grandchild returns too, and its record fails first: what it says
    # is not its parent's reason.
    pid = os.fork()
    if pid == 0:
        return grandchild_value
    os.waitpid(pid, 0)
    if own_value is None:
        os._exit(5)
    return own_value


class LockedWrapper:
    """A stand-in for the exception wrapper whose objects do not pickle."""

    def __init__(self, exc):
        self.lock = threading.Lock()


class BrokenQueue:
    def put(self, record):
        raise BrokenPipeError(32, "Broken pipe")


LOCK = "TypeError: cannot pickle '_thread.lock' object"
LOCAL = "AttributeError: Can't get local object 'return_local.<locals>.local'"


def missing_error(targets, iargs=((),), prepare=None):
    call = Pcall(targets, iargs=list(iargs))
    if prepare:
        prepare(call)
    call.start()
    with pytest.raises(RuntimeError, match=r"^Child process-0 ended with exit code") as info:
        call.join()
    return info.value


class TestWhyNoRecord:
    """A child whose record could not be put says why, beside the queue."""

    @pytest.mark.parametrize(
        "target, reason",
        [
            pytest.param(return_lock, f"its result could not be pickled: {LOCK}", id="lock"),
            pytest.param(return_local, f"its result could not be pickled: {LOCAL}", id="local"),
        ],
    )
    def test_reason_noted_with_the_traceback_as_cause(self, target, reason):
        error = missing_error(target)
        assert str(error) == (
            "Child process-0 ended with exit code 1 without reporting a result: "
            f"target={target.__name__}, args=(), kwargs={{}}"
        )
        assert error.__notes__ == [reason]
        cause = error.__cause__
        assert type(cause) is RemoteTraceback
        assert cause.text.startswith("Traceback (most recent call last):\n")
        assert cause.text.endswith(reason.partition("pickled: ")[2] + "\n")
        assert ", in put\n" in cause.text

    @pytest.mark.parametrize(
        "target, what",
        [
            pytest.param(fail, "exception", id="failure"),
            pytest.param(stop_step, "step signal", id="step-signal"),
        ],
    )
    def test_failure_record_that_does_not_pickle(self, monkeypatch, target, what):
        monkeypatch.setattr(fanout, "ExceptionWithTraceback", LockedWrapper)
        error = missing_error(target)
        assert error.__notes__ == [f"its {what} could not be pickled: {LOCK}"]

    def test_pipe_error_is_not_a_pickling_one(self):
        def broken(call):
            call._processes[0]._queue = BrokenQueue()

        error = missing_error(echo, prepare=broken)
        assert error.__notes__ == [
            "its result could not be sent: BrokenPipeError: [Errno 32] Broken pipe"
        ]

    def test_other_failures_lines_give_reasons(self):
        with pytest.raises(ValueError, match=r"^first(\n|$)") as info:
            Pcall.pcall(
                [fail, return_lock, exit_with, return_local], iargs=[("first",), (), (3,), ()]
            )
        missing = "ended with exit code {} without reporting a result"
        assert info.value.__notes__[1] == others(
            [
                f"process-1: {missing.format(1)}; its result could not be pickled: {LOCK}",
                f"process-2: {missing.format(3)}",
                f"process-3: {missing.format(1)}; its result could not be pickled: {LOCAL}",
            ]
        )

    @pytest.mark.parametrize(
        "target, iargs",
        [
            pytest.param(exit_with, [(3,)], id="no-put"),
            pytest.param(return_, [(Unsayable(),)], id="reason-cannot-be-said"),
            pytest.param(fork_then, [(threading.Lock(), None)], id="only-a-grandchild-failed"),
        ],
    )
    def test_no_reason_without_one(self, target, iargs):
        error = missing_error(target, iargs)
        assert getattr(error, "__notes__", []) == []
        assert error.__cause__ is None

    def test_grandchild_does_not_take_the_slot(self):
        error = missing_error(fork_then, [(threading.Lock(), return_local())])
        assert error.__notes__ == [f"its result could not be pickled: {LOCAL}"]

    def test_reason_bounded(self):
        error = missing_error(return_, [(LongRefusal(),)])
        [note] = error.__notes__
        text = error.__cause__.text
        assert note.startswith("its result could not be pickled: ValueError: éé")
        assert len(note.encode()) <= 512
        assert text.startswith("[...]\n")
        assert text.endswith("éé\n")
        assert len(text.encode()) <= 4096
        assert "\ufffd" not in note + text


class RefusesToUnpickle:
    """Pickles in the child; unpickling calls it with one argument of two."""

    def __init__(self, first, second):
        self.pair = (first, second)

    def __reduce__(self):
        return (RefusesToUnpickle, (self.pair[0],))


def returns_refusing():
    return RefusesToUnpickle(1, 2)


def test_a_record_that_does_not_unpickle_names_its_child():
    with pytest.raises(TypeError, match="missing 1 required positional argument") as info:
        Pcall.pcall(returns_refusing, iargs=[()])
    assert info.value.__notes__ == ["while unpickling the result record of process-0"]
