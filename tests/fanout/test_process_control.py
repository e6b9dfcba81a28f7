"""pids, livings, terminate and kill; children that end without a result."""

import ctypes
import faulthandler
import os
import resource
import signal
import sys
import time
import types

import pytest

from ombrel.async_ import fanout
from ombrel.async_.fanout import Pcall


class Boom(Exception):
    pass


def value_after(value, delay=0.0):
    time.sleep(delay)
    return value


def fail_with_boom():
    raise Boom("with a record")


def sleep_long():
    time.sleep(30)


def exit_with(code):
    os._exit(code)


def system_exit(code):
    sys.exit(code)


def segfault():
    faulthandler.disable()
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    ctypes.string_at(0)


def unpicklable():
    return lambda: None


class RecordingOs:
    def __init__(self):
        self.calls = []

    def kill(self, *args):
        self.calls.append(args)


def started(call, reap):
    reap(call)
    call.start()
    return call


class TestViews:
    def test_before_start(self):
        call = Pcall(value_after, iargs=[(1,), (2,), (3,)])
        assert call.pids == (None, None, None)
        assert call.livings == ()

    def test_running_and_joined(self, reap):
        call = started(Pcall(sleep_long, iargs=[(), ()]), reap)
        assert call.pids == tuple(p.pid for p in call._processes)
        assert all(type(pid) is int for pid in call.pids)
        livings = call.livings
        assert type(livings) is tuple
        assert all(a is b for a, b in zip(livings, call._processes, strict=True))
        call.kill()
        call.join()
        assert call.livings == ()


class TestStopping:
    @pytest.mark.parametrize(
        "method, signum",
        [
            ("terminate", signal.SIGTERM),
            ("kill", signal.SIGKILL),
        ],
    )
    def test_stops_running_children(self, method, signum, reap, wait_until):
        call = started(Pcall(sleep_long, iargs=[(), ()]), reap)
        assert getattr(call, method)() is None
        wait_until(lambda: not call.livings)
        assert [p.exitcode for p in call._processes] == [-signum, -signum]

    @pytest.mark.parametrize("method", ["terminate", "kill"])
    def test_stopped_child_is_left_out_of_results(self, method, reap, wait_until):
        call = started(
            Pcall([value_after, sleep_long, value_after], iargs=[("a",), (), ("c",)]), reap
        )
        first, _, third = call._processes
        wait_until(lambda: first.exitcode is not None and third.exitcode is not None)
        getattr(call, method)()
        call.join()
        assert call.results == ("a", "c")

    def test_kill_before_start(self):
        with pytest.raises(
            TypeError, match=r"^'NoneType' object cannot be interpreted as an integer$"
        ):
            Pcall(value_after, iargs=[(1,)]).kill()


class TestKillSkipsCollectedChildren:
    @pytest.mark.parametrize(
        "target, missing",
        [
            pytest.param(value_after, None, id="results"),
            pytest.param(
                exit_with, r"^Child process-0 ended with exit code 3 ", id="missing-result"
            ),
        ],
    )
    def test_after_join_nobody_is_signalled_and_nothing_excused(self, monkeypatch, target, missing):
        call = Pcall(target, iargs=[(3,), (3,)])
        call.start()
        if missing is None:
            call.join()
        else:
            with pytest.raises(RuntimeError, match=missing):
                call.join()
        recorder = RecordingOs()
        with monkeypatch.context() as patched:
            patched.setattr(fanout, "os", recorder)
            call.kill()
        assert recorder.calls == []
        # The kill stopped nobody: what the join found stands.
        if missing is None:
            assert call.results == (3, 3)
        else:
            with pytest.raises(RuntimeError, match=missing):
                call.join()

    def test_only_uncollected_children_are_signalled(self, monkeypatch, reap):
        call = started(Pcall([value_after, sleep_long], iargs=[(1,), ()]), reap)
        first, second = call._processes
        first.join(20)
        recorder = RecordingOs()
        monkeypatch.setattr(fanout, "os", recorder)
        monkeypatch.setattr(fanout, "signal", types.SimpleNamespace(SIGKILL="sigkill"))
        call.kill()
        assert recorder.calls == [(second.pid, "sigkill")]


class TestMissingResult:
    @pytest.mark.parametrize(
        "target, args, exitcode",
        [
            pytest.param(exit_with, (3,), 3, id="os._exit"),
            pytest.param(system_exit, (4,), 4, id="sys.exit"),
            pytest.param(segfault, (), -signal.SIGSEGV, id="segfault"),
            pytest.param(unpicklable, (), 1, id="unpicklable return"),
        ],
    )
    def test_is_a_failure_at_its_index(self, target, args, exitcode):
        # Child 2 fails with a record; child 1's missing one comes first.
        call = Pcall([value_after, target, fail_with_boom], iargs=[(0,), args, ()])
        call.start()
        with pytest.raises(RuntimeError) as info:
            call.join()
        assert str(info.value) == (
            f"Child process-1 ended with exit code {exitcode} without reporting a result: "
            f"target={target.__name__}, args={args}, kwargs={{}}"
        )
        assert call.results is None

    def test_killed_from_outside(self, reap):
        call = started(Pcall([value_after, sleep_long], iargs=[(0,), ()]), reap)
        os.kill(call.pids[1], signal.SIGKILL)
        with pytest.raises(
            RuntimeError, match=r"^Child process-1 ended with exit code -9 without reporting"
        ):
            call.join()

    def test_failing_record_at_lower_index_comes_first(self):
        call = Pcall([fail_with_boom, exit_with], iargs=[(), (5,)])
        call.start()
        with pytest.raises(Boom):
            call.join()

    def test_lowest_missing_index_first(self):
        call = Pcall([exit_with, value_after, exit_with], iargs=[(7,), (1,), (8,)])
        call.start()
        with pytest.raises(RuntimeError, match=r"^Child process-0 ended with exit code 7 "):
            call.join()

    def test_stop_that_reached_no_child_excuses_nothing(self):
        call = Pcall(exit_with, iargs=[(3,)])
        call.terminate()  # skips the unstarted child
        with pytest.raises(
            TypeError, match=r"^'NoneType' object cannot be interpreted as an integer$"
        ):
            call.kill()
        call.start()
        with pytest.raises(RuntimeError, match=r"^Child process-0 ended with exit code 3 "):
            call.join()

    def test_records_read_by_an_earlier_join_count(self):
        call = Pcall([fail_with_boom, value_after], iargs=[(), (1,)])
        call.start()
        with pytest.raises(Boom):
            call.join()
        call.join()
        assert call.results == ()
