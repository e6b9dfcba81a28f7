"""Code that runs inside start() beside the call's own forks: an at-fork
hook, a ChildLabor subclass's start(), a stream's flush(). What it spawns
gets the caller's signal mask, what it forks is none of the call's children,
and a signal handler's exception raised meanwhile leaves start() instead of
going to sys.unraisablehook."""

import io
import multiprocessing.util
import os
import signal
import subprocess
import sys
import threading
import time

import pytest
from limits import LIMIT

from ombrel.async_ import fanout
from ombrel.async_.fanout import Pcall

pytestmark = pytest.mark.usefixtures("hang_guard")


class Hooks:
    """What this module's at-fork hooks run: os.register_at_fork has no way
    back, so the hooks registered once call what a test sets here."""

    before = None
    after_in_parent = None


def _run_hook(name):
    action = getattr(Hooks, name)
    if action is not None:
        action()


os.register_at_fork(
    before=lambda: _run_hook("before"), after_in_parent=lambda: _run_hook("after_in_parent")
)


class Interrupt(Exception):
    pass


class FlushingStream(io.StringIO):
    def __init__(self, action):
        super().__init__()
        self.action = action

    def flush(self):
        self.action()
        super().flush()


PLACES = ["before-fork hook", "after-fork hook", "start() override", "flush()"]


@pytest.fixture
def inside_start(monkeypatch):
    """inside_start(place, action, fail_at=None) makes `action` run once, at
    `place`, while the first child is started; the child of index `fail_at`
    then fails to start."""

    def arrange(place, action, fail_at=None):
        done = False

        def once():
            nonlocal done
            if not done:
                done = True  # before the action: its own forks run the hooks too
                action()

        class Labor(fanout.ChildLabor):
            def start(self):
                if self._index == fail_at:
                    raise OSError("no more processes")
                if place == "start() override":
                    once()
                super().start()

        monkeypatch.setattr(fanout, "ChildLabor", Labor)
        if place == "before-fork hook":
            monkeypatch.setattr(Hooks, "before", once)
        elif place == "after-fork hook":
            monkeypatch.setattr(Hooks, "after_in_parent", once)
        elif place == "flush()":
            monkeypatch.setattr(sys, "stdout", FlushingStream(once))

    return arrange


def nap(seconds):
    time.sleep(seconds)
    return seconds


def blocked_signals(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("SigBlk:"):
                mask = int(line.split()[1], 16)
                return {s for s in range(1, 65) if mask & (1 << (s - 1))}
    raise AssertionError("no SigBlk line")


@pytest.fixture
def caller_mask():
    """The test thread blocks SIGUSR2 while it runs: the mask a process
    spawned or forked inside start() must have."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR2})
    yield {int(s) for s in previous | {signal.SIGUSR2}}
    signal.pthread_sigmask(signal.SIG_SETMASK, previous)


@pytest.mark.parametrize("place", PLACES)
def test_a_spawned_process_gets_the_callers_mask(place, inside_start, caller_mask):
    spawned = []
    inside_start(place, lambda: spawned.append(subprocess.Popen(["sleep", str(LIMIT)])))
    call = Pcall(nap, iargs=[(0,)] * 2)
    try:
        call.start()
        [program] = spawned
        assert blocked_signals(program.pid) == caller_mask
        program.terminate()
        assert program.wait(LIMIT) == -signal.SIGTERM
        call.join()
    finally:
        for program in spawned:
            program.kill()
            program.wait()
    assert call.results == (0, 0)


def fork_helper(helpers):
    def action():
        pid = os.fork()
        if pid == 0:
            try:
                time.sleep(LIMIT)
            finally:
                os._exit(0)
        helpers.append(pid)

    return action


@pytest.mark.parametrize("place", PLACES)
def test_a_forked_helper_is_none_of_the_calls_children(place, inside_start, caller_mask):
    # The third child fails to start: the clean-up stops the call's two
    # children and must leave the helper alone.
    helpers = []
    inside_start(place, fork_helper(helpers), fail_at=2)
    call = Pcall(nap, iargs=[(LIMIT,)] * 3)
    try:
        with pytest.raises(OSError, match=r"^no more processes$"):
            call.start()
        [helper] = helpers
        assert helper not in call.pids
        assert [p.exitcode for p in call._processes[:2]] == [-signal.SIGTERM] * 2
        assert os.waitpid(helper, os.WNOHANG) == (0, 0), "the helper was stopped or collected"
        assert blocked_signals(helper) == caller_mask
    finally:
        for pid in helpers:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)


@pytest.fixture
def handler_raising(monkeypatch):
    """SIGUSR1's handler raises Interrupt; every exception handed to
    sys.unraisablehook is kept in the list it gives."""
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    handled = []

    def handler(signum, frame):
        handled.append(signum)
        raise Interrupt

    previous = signal.signal(signal.SIGUSR1, handler)
    yield unraisable, handled
    signal.signal(signal.SIGUSR1, previous)


@pytest.fixture
def other_thread():
    """A thread that waits: it can take a signal that the main thread does
    not."""
    done = threading.Event()
    thread = threading.Thread(target=done.wait, args=(LIMIT,), daemon=True)
    thread.start()
    yield thread
    done.set()
    thread.join(LIMIT)


@pytest.mark.parametrize("target", ["this thread", "another thread"])
@pytest.mark.parametrize("place", ["before-fork hook", "after-fork hook"])
def test_a_handler_raising_inside_a_hook_leaves_start(
    place, target, inside_start, handler_raising, other_thread
):
    unraisable, handled = handler_raising

    def signal_and_go_on():
        if target == "this thread":
            signal.raise_signal(signal.SIGUSR1)
        else:
            signal.pthread_kill(other_thread.ident, signal.SIGUSR1)
        time.sleep(0.1)  # a handler that is not deferred runs here, in the hook

    inside_start(place, signal_and_go_on)
    call = Pcall(nap, iargs=[(LIMIT,)] * 3)
    with pytest.raises(Interrupt):
        call.start()
    assert unraisable == []
    assert handled == [signal.SIGUSR1]
    # It left after the first child's start: the others were never started.
    assert [p.pid is None for p in call._processes] == [False, True, True]
    assert call.livings == ()


def test_a_handler_raising_inside_a_nested_start_leaves_the_outer_one(
    inside_start, handler_raising
):
    # The hook of the outer call's first fork makes a whole call of its own,
    # whose first child's hook gets the signal: the inner call ends alike,
    # and the exception leaves the outer start(), outside every hook.
    unraisable, handled = handler_raising
    inner = []

    def signal_inside():
        if len(inner) == 1:
            signal.raise_signal(signal.SIGUSR1)

    def inner_call():
        Hooks.before = signal_inside
        inner.append(None)
        inner.append(Pcall.pcall(nap, iargs=[(0,), (0,)]))

    inside_start("before-fork hook", inner_call)
    call = Pcall(nap, iargs=[(LIMIT,)] * 2)
    with pytest.raises(Interrupt):
        call.start()
    assert inner[-1] == (0, 0)
    assert unraisable == []
    assert handled == [signal.SIGUSR1]
    assert call._processes[1].pid is None
    assert call.livings == ()


def test_a_hooks_own_exception_reaches_the_callers_unraisablehook(inside_start, monkeypatch):
    unraisable = []

    def hook(args):
        unraisable.append(args.exc_value)

    monkeypatch.setattr(sys, "unraisablehook", hook)

    def fail():
        raise LookupError("from the hook")

    inside_start("before-fork hook", fail)
    call = Pcall(nap, iargs=[(0,)] * 2)
    call.start()
    call.join()
    assert sys.unraisablehook is hook
    assert [type(e) for e in unraisable] == [LookupError]
    assert call.results == (0, 0)


@pytest.mark.parametrize("thread", ["main thread", "another thread"])
def test_a_child_whose_process_object_never_learnt_its_pid_is_stopped(thread, monkeypatch):
    # The launcher fails in the parent right after its fork: the process
    # object never gets its Popen, and only the child's own report names it.
    parent = os.getpid()
    original = multiprocessing.util.Finalize

    def failing(*args, **kwargs):
        if os.getpid() == parent and args[1] is multiprocessing.util.close_fds:
            raise OSError("after the fork")
        return original(*args, **kwargs)

    monkeypatch.setattr(multiprocessing.util, "Finalize", failing)
    call = Pcall(nap, iargs=[(LIMIT,)] * 2)
    outcome = []

    def start():
        try:
            call.start()
        except OSError as exc:
            outcome.append(exc)

    if thread == "main thread":
        start()
    else:
        starter = threading.Thread(target=start)
        starter.start()
        starter.join(LIMIT)
    assert [str(e) for e in outcome] == ["after the fork"]
    assert call.pids == (None, None)
    with pytest.raises(ChildProcessError):  # no child left, running or not collected
        os.waitpid(-1, os.WNOHANG)


# In a fresh interpreter: the action a hook sets stays after start(). Here
# SIGTERM, which Python handles, is given back its default action by the
# hook, so the SIGTERM sent afterwards ends the process.
SETS_ITS_OWN_ACTION = """
import os, signal
from ombrel.async_.fanout import Pcall

signal.signal(signal.SIGTERM, lambda signum, frame: print("handled", flush=True))
os.register_at_fork(before=lambda: signal.signal(signal.SIGTERM, signal.SIG_DFL))
Pcall.pcall(int, iargs=[()])
os.kill(os.getpid(), signal.SIGTERM)
print("survived", flush=True)
"""


def test_an_action_set_inside_start_stays():
    done = subprocess.run(
        [sys.executable, "-c", SETS_ITS_OWN_ACTION],
        capture_output=True,
        text=True,
        timeout=LIMIT,
        check=False,
    )
    assert (done.returncode, done.stdout) == (-signal.SIGTERM, ""), done.stderr
