"""The hook that join() and the clean-up call: fanout._child_log_hook."""

import subprocess
import sys
import time

import pytest

from ombrel.async_ import fanout, pytest_plugin
from ombrel.async_.fanout import Pcall


def nap(seconds):
    time.sleep(seconds)
    return seconds


def fail():
    raise ValueError("unit fails")


def test_none_outside_pytest():
    done = subprocess.run(
        [sys.executable, "-c", "from ombrel.async_ import fanout; print(fanout._child_log_hook)"],
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    )
    assert done.stdout == "None\n"


def test_the_plugin_binds_it():
    assert fanout._child_log_hook is pytest_plugin._take_records


@pytest.fixture
def calls(monkeypatch):
    """The hook replaced by one that notes, at each call, whether the call
    had a child alive (read from the module at each use)."""
    seen = []

    def hook(call):
        seen.append((call, bool(call.livings)))

    monkeypatch.setattr(fanout, "_child_log_hook", hook)
    return seen


class TestJoinCallsTheHook:
    def test_at_each_poll_and_once_the_children_ended(self, calls):
        call = Pcall(nap, iargs=[(0.6,)], timeout=30)
        call.start()
        call.join()
        assert call.results == (0.6,)
        assert {c for c, _ in calls} == {call}
        alive = [a for _, a in calls]
        assert alive[0] is True
        assert alive[-1] is False

    @pytest.mark.parametrize(
        "target, timeout, error",
        [(fail, 30, ValueError), (nap, 0.3, TimeoutError)],
        ids=["failure", "time-limit"],
    )
    def test_when_join_raises(self, calls, target, timeout, error):
        call = Pcall(target, iargs=[(5,)] if target is nap else [()], timeout=timeout)
        call.start()
        with pytest.raises(error):
            call.join()
        # The last one comes from the clean-up, every child collected.
        assert calls[-1] == (call, False)
        assert call.livings == ()

    def test_a_hook_that_raises_stops_the_call(self, monkeypatch):
        def hook(call):
            raise KeyError("hook")

        monkeypatch.setattr(fanout, "_child_log_hook", hook)
        call = Pcall(nap, iargs=[(30,)], timeout=60)
        call.start()
        with pytest.raises(KeyError, match="hook"):
            call.join()
        assert call.livings == ()
        assert call._processes[0].exitcode == -15

    def test_a_hook_that_joins_the_call_is_not_called_from_inside_itself(self, monkeypatch):
        entered = []

        def hook(call):
            entered.append(call)
            call.join()  # the clean-up inside it calls no hook again
            raise KeyError("hook")

        monkeypatch.setattr(fanout, "_child_log_hook", hook)
        call = Pcall(nap, iargs=[(1,)], timeout=60)
        call.start()
        with pytest.raises(KeyError, match="hook"):
            call.join()
        assert call.livings == ()
        # join()'s poll, then the clean-up's tries, each from outside the hook
        assert 2 <= len(entered) <= 102

    def test_none_is_nothing_to_do(self, monkeypatch):
        monkeypatch.setattr(fanout, "_child_log_hook", None)
        assert Pcall.pcall(nap, iargs=[(0,), (0.3,)]) == (0, 0.3)
