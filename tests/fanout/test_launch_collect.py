"""Pcall.start, Pcall.join and Pcall.pcall with real forked children."""

import contextlib
import multiprocessing.connection
import multiprocessing.queues
import re
import signal
import threading
import time as real_time
import types

import pytest

from ombrel.async_ import fanout
from ombrel.async_.exceptions import RemoteError, RemoteTraceback
from ombrel.async_.fanout import Pcall
from ombrel.trelmo.signals import TerminateStepSignal, TrelmoStepFailedSignal

BIG = 4 * 1024 * 1024


class Boom(Exception):
    pass


def value_after(value, delay=0.0):
    real_time.sleep(delay)
    return value


def released(go, value):
    # Returns once the test lets it: the test chooses the order of the records.
    assert go.wait(30)
    return value


def release_in_reverse(processes, gos):
    # The last child first, and each one before it once the one after it has
    # ended (a child's record is written before it ends).
    for p, go in reversed(list(zip(processes, gos, strict=True))):
        go.set()
        multiprocessing.connection.wait([p.sentinel], 30)


def fail_after(message, delay=0.0):
    real_time.sleep(delay)
    raise Boom(message)


def fail_with_boom():
    raise Boom("child says no")


def signal_step():
    raise TerminateStepSignal("step ends")


def fail_unpicklable():
    error = Boom("lambda inside")
    error.payload = lambda: None
    raise error


def sleep_long():
    real_time.sleep(30)


class FakeTime:
    """Stands in for the module `time`: a clock that moves only when slept on."""

    def __init__(self, events, clock=1000.0, advance=0.0, on_sleep=None):
        self.events = events
        self.clock = clock
        self.advance = advance
        self.on_sleep = on_sleep
        self.sleeps = []

    def time(self):
        self.events.append("time")
        return self.clock

    def sleep(self, seconds):
        self.events.append("sleep")
        self.sleeps.append(seconds)
        real_time.sleep(0.005)
        if self.on_sleep:
            self.on_sleep()
        self.clock += self.advance


class RecordingLogger:
    def __init__(self, events):
        self.events = events
        self.messages = []

    def error(self, *args, **kwargs):
        self.events.append("log")
        self.messages.append((args, kwargs))

    exception = error


@pytest.fixture
def events():
    return []


@pytest.fixture
def recording_children(monkeypatch, events):
    """Rebinds ChildLabor to a subclass that records start and terminate."""

    class Recording(fanout.ChildLabor):
        def start(self):
            events.append(f"start:{self._index}")
            super().start()

        def terminate(self):
            events.append(f"terminate:{self._index}")
            super().terminate()

    monkeypatch.setattr(fanout, "ChildLabor", Recording)
    return Recording


class TestResults:
    @pytest.mark.parametrize("entry", ["start-join", "pcall"])
    def test_index_order_when_children_finish_in_reverse(self, entry):
        gos = [multiprocessing.get_context("fork").Event() for _ in range(4)]
        releasers = []

        class InReverse(Pcall):
            def start(self):
                super().start()
                releaser = threading.Thread(target=release_in_reverse, args=(self._processes, gos))
                releasers.append(releaser)
                releaser.start()

        iargs = [(go, f"child {i}") for i, go in enumerate(gos)]
        try:
            if entry == "pcall":
                results = InReverse.pcall(released, iargs=iargs)
            else:
                call = InReverse(released, iargs=iargs)
                call.start()
                call.join()
                results = call.results
        finally:
            for releaser in releasers:
                releaser.join(60)
        assert results == ("child 0", "child 1", "child 2", "child 3")

    def test_unorderable_values(self):
        assert Pcall.pcall([lambda: {"a": 1}, lambda: [1]]) == ({"a": 1}, [1])

    @pytest.mark.parametrize("timeout", [None, 0])
    def test_no_time_limit(self, timeout, monkeypatch, events):
        fake = FakeTime(events, advance=1e9)
        monkeypatch.setattr(fanout, "time", fake)
        call = Pcall(value_after, timeout=timeout, iargs=[("done", 0.3)])
        call.start()
        call.join()
        assert call.results == ("done",)
        assert fake.sleeps
        assert set(fake.sleeps) == {0.25}
        assert all(type(s) is float for s in fake.sleeps)

    def test_records_larger_than_the_pipe_buffer(self):
        # Without reading while the children run, their puts would never end.
        call = Pcall(lambda i: bytes([i]) * BIG, timeout=60, iargs=[(1,), (2,), (3,)])
        call.start()
        call.join()
        assert [len(r) for r in call.results] == [BIG] * 3
        assert [r[:1] for r in call.results] == [b"\1", b"\2", b"\3"]

    def test_second_join_gives_empty_tuple(self):
        call = Pcall(value_after, iargs=[(1,), (2,)])
        call.start()
        call.join()
        assert call.results == (1, 2)
        call.join()
        assert call.results == ()

    def test_join_before_start_is_refused_by_the_process(self):
        call = Pcall(value_after, iargs=[(1,)])
        with pytest.raises(AssertionError, match=r"^can only join a started process$"):
            call.join()


class TestPolling:
    def test_no_sleep_when_all_children_ended_before_join(self, monkeypatch, events, wait_until):
        call = Pcall(value_after, iargs=[(1,), (2,)])
        call.start()
        wait_until(lambda: not call.livings)
        fake = FakeTime(events, clock=5.0)
        monkeypatch.setattr(fanout, "time", fake)
        call.join()
        assert fake.sleeps == []
        assert call.stoptime == 5.0
        assert call.results == (1, 2)

    def test_starttime_taken_before_the_log_context(self, monkeypatch, events, recording_children):
        fake = FakeTime(events, clock=42.0)
        monkeypatch.setattr(fanout, "time", fake)
        monkeypatch.setattr(fanout, "managed_handlers", RecordingHandlers(events))
        call = Pcall(value_after, iargs=[(1,), (2,)])
        call.start()
        assert events == ["time", "enter", "start:0", "start:1", "exit:None"]
        assert call.starttime == 42.0
        call.join()
        assert call.results == (1, 2)


class TestFailures:
    @pytest.mark.parametrize(
        "targets, iargs",
        [
            pytest.param(fail_with_boom, (), id="alone"),
            pytest.param([value_after, fail_with_boom], [(1,), ()], id="after-a-result"),
        ],
    )
    def test_exception_type_and_traceback_reach_the_parent(self, targets, iargs):
        with pytest.raises(Boom, match=r"^child says no") as info:
            Pcall.pcall(targets, iargs=iargs)
        cause = info.value.__cause__
        assert isinstance(cause, RemoteTraceback)
        assert "fail_with_boom" in str(cause)
        assert 'raise Boom("child says no")' in str(cause)

    def test_unpicklable_exception_arrives_as_remote_error(self):
        with pytest.raises(RemoteError) as info:
            Pcall.pcall(fail_unpicklable)
        assert info.value.type_name.endswith("Boom")
        assert "fail_unpicklable" in info.value.traceback_text

    def test_lowest_index_wins_even_when_it_fails_last(self):
        call = Pcall(
            [fail_after, fail_after, value_after], iargs=[("first", 0.5), ("second", 0.0), (3,)]
        )
        call.start()
        with pytest.raises(Boom) as info:
            call.join()
        assert str(info.value) == "first"
        assert call.livings == ()
        assert all(p.exitcode == 0 for p in call._processes)

    def test_failure_leaves_results_but_sets_stoptime(self):
        call = Pcall([value_after, fail_after], iargs=[(1,), ("bad",)])
        call.start()
        with pytest.raises(Boom):
            call.join()
        assert call.results is None
        assert isinstance(call.stoptime, float)

    def test_step_signal_at_lower_index_than_a_failure(self):
        with pytest.raises(TrelmoStepFailedSignal) as info:
            Pcall.pcall([value_after, signal_step, fail_with_boom], iargs=[(0,), (), ()])
        failure = info.value.failure
        assert isinstance(failure, TerminateStepSignal)
        assert failure.args == ("step ends",)
        assert info.value.args == (failure,)
        assert "signal_step" in str(failure.__cause__)

    def test_failure_at_lower_index_than_a_step_signal(self):
        with pytest.raises(Boom):
            Pcall.pcall([fail_with_boom, signal_step])


class TestTimeLimit:
    @pytest.mark.parametrize(
        "timeout, before_join, advance, polls",
        [
            pytest.param(10, 0, 5, 3, id="equal is not past"),
            pytest.param(10, 11, 0, 1, id="counts from start"),
            pytest.param(2.5, 0, 3, 1, id="float limit"),
        ],
    )
    def test_time_limit(
        self,
        timeout,
        before_join,
        advance,
        polls,
        monkeypatch,
        events,
        recording_children,
        wait_until,
        reap,
    ):
        fake = FakeTime(events, advance=advance)
        logger = RecordingLogger(events)
        monkeypatch.setattr(fanout, "time", fake)
        monkeypatch.setattr(fanout, "logger", logger)
        call = Pcall([value_after, sleep_long, sleep_long], timeout=timeout, iargs=[(0,), (), ()])
        reap(call)
        call.start()
        wait_until(lambda: call._processes[0].exitcode is not None)
        fake.clock += before_join
        del events[:]

        with pytest.raises(TimeoutError) as info:
            call.join()

        assert info.value.args == ("Not all child processes finished running.",)
        assert fake.sleeps == [0.25] * polls
        # The clock is read after each sleep; the children are terminated
        # before the message is logged.
        assert events == ["sleep", "time"] * polls + [
            "terminate:0",
            "terminate:1",
            "terminate:2",
            "log",
        ]
        p1, p2 = call._processes[1:]
        [(args, kwargs)] = logger.messages
        assert kwargs == {}
        assert args == (
            (
                f"The following processes are still running after {timeout} seconds:\n"
                f"    PID-{p1.pid}: target=sleep_long, args=(), kwargs={{}}\n"
                f"    PID-{p2.pid}: target=sleep_long, args=(), kwargs={{}}\n"
            ),
        )
        assert call.results is None
        assert not hasattr(call, "stoptime")

        wait_until(lambda: not call.livings)
        # The record read before the limit was dropped, and the children
        # this Pcall ended are no failure.
        call.join()
        assert call.results == ()

    def test_limit_passing_while_the_last_child_ends(
        self, monkeypatch, events, recording_children, wait_until, reap
    ):
        call = Pcall(value_after, timeout=10, iargs=[("late", 0.2)])
        reap(call)
        fake = FakeTime(events, advance=100, on_sleep=lambda: wait_until(lambda: not call.livings))
        logger = RecordingLogger(events)
        monkeypatch.setattr(fanout, "time", fake)
        monkeypatch.setattr(fanout, "logger", logger)
        call.start()
        with pytest.raises(
            TimeoutError, match=r"^Not all child processes finished running\.(\n|$)"
        ):
            call.join()
        assert fake.sleeps == [0.25]
        assert logger.messages == [
            (("The following processes are still running after 10 seconds:\n\n",), {})
        ]
        assert "terminate:0" in events
        assert call.results is None
        assert not hasattr(call, "stoptime")


class RecordingHandlers:
    """Stands in for managed_handlers: records the forked-logfile context."""

    def __init__(self, events, suppress=False):
        self.tasklog = self
        self.events = events
        self.suppress = suppress

    @contextlib.contextmanager
    def _context(self):
        self.events.append("enter")
        try:
            yield
        except BaseException as e:
            self.events.append(f"exit:{type(e).__name__}")
            if not self.suppress:
                raise
        else:
            self.events.append("exit:None")

    def consolidate_next_forked_logfile(self, *args):
        assert args == ()
        return self._context()


class TestStart:
    @pytest.mark.parametrize("suppress", [False, True])
    def test_failing_child_start(self, suppress, monkeypatch, events, reap):
        class FailingSecond(fanout.ChildLabor):
            def start(self):
                events.append(f"start:{self._index}")
                if self._index == 1:
                    raise OSError("no fork for you")
                super().start()

        monkeypatch.setattr(fanout, "ChildLabor", FailingSecond)
        monkeypatch.setattr(fanout, "managed_handlers", RecordingHandlers(events, suppress))
        call = Pcall(sleep_long, iargs=[(), (), ()])
        reap(call)
        with (
            pytest.raises(OSError, match=r"^no fork for you$")
            if not suppress
            else contextlib.nullcontext()
        ):
            call.start()
        assert events == ["enter", "start:0", "start:1", "exit:OSError"]
        first, second, third = call._processes
        assert second.pid is None
        assert third.pid is None
        if suppress:
            # start() returned normally: the started child runs on.
            assert first.is_alive()
        else:
            # The child already started was stopped and collected.
            assert first.exitcode == -signal.SIGTERM
        call.terminate()
        first.join(10)
        assert first.exitcode < 0


def add(a, b):
    return a + b


class CountingQueue(multiprocessing.queues.SimpleQueue):
    """A queue of another class: read only through its empty() and get()."""

    def __init__(self):
        super().__init__(ctx=multiprocessing.get_context("fork"))
        self.gets = 0

    def get(self):
        self.gets += 1
        return super().get()


class TestForeignQueue:
    @pytest.fixture
    def queue(self, monkeypatch):
        made = []

        def simple_queue():
            made.append(CountingQueue())
            return made[-1]

        stand_in = types.SimpleNamespace(SimpleQueue=simple_queue)
        monkeypatch.setattr(fanout, "multiprocessing", stand_in)
        return lambda: made[0]

    def test_every_record_got_once(self, queue):
        call = Pcall(value_after, iargs=[(i, 0.1 * (i % 2)) for i in range(4)])
        call.start()
        call.join()
        assert call.results == (0, 1, 2, 3)
        assert queue().gets == 4

    def test_parent_may_put(self, queue):
        call = Pcall(value_after, iargs=[(1,), (2,)])
        call.start()
        call._queue.put((7, True, "from the parent"))
        with pytest.raises(RuntimeError, match=r"^A result record for index 7 belongs to no child"):
            call.join()
        assert queue().gets == 3


class TestPcall:
    def test_single_callable(self):
        assert Pcall.pcall(value_after, cargs=("only",)) == ("only",)

    def test_arguments_passed_through(self):
        assert Pcall.pcall([add, add], 30, (1,), b=[10, 20]) == (11, 21)

    def test_subclass_is_honoured(self):
        calls = []

        class Traced(Pcall):
            def __init__(self, *args, **kwargs):
                calls.append(("init", args, kwargs))
                super().__init__(*args, **kwargs)

            def start(self):
                calls.append("start")
                super().start()

            def join(self):
                calls.append("join")
                super().join()

            @property
            def results(self):
                return ("traced", self._results)

            @results.setter
            def results(self, value):
                self._results = value

        assert Traced.pcall(value_after, iargs=[(1,), (2,)]) == ("traced", (1, 2))
        assert calls == [("init", (value_after,), {"iargs": [(1,), (2,)]}), "start", "join"]

    def test_constructor_error_propagates(self):
        with pytest.raises(
            TypeError,
            match=re.escape("Pcall.__init__() missing 1 required positional argument: 'targets'"),
        ):
            Pcall.pcall()
