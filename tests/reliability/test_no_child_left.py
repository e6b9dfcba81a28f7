"""No child outlives a call that gives up, whenever the signal comes: a
handler raising at a random moment of start(), or again and again while the
call cleans up, leaves no child (running or unreaped) behind, and its
exception always leaves start(), whichever thread takes the signal."""

import inspect
import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

from ombrel.async_.fanout import Pcall


def child_pids():
    """Pids whose parent is this process, zombies included."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rpartition(")")[2].split()
        except (OSError, ValueError):
            continue
        if entry.isdigit() and int(fields[1]) == os.getpid():
            found.append(int(entry))
    return found


# Runs in a fresh interpreter, so that "single-threaded" holds. Prints one
# JSON summary. The handler raises only while start() is inside the log
# context, and never in run_trial's own frame, so every exception it raises
# is raised inside start() and must come out of it.
TRIALS = textwrap.dedent(r"""
    import json, os, random, signal, sys, threading, time, warnings

    warnings.simplefilter("ignore", DeprecationWarning)  # fork with a thread alive
    from ombrel.async_ import fanout
    from ombrel.async_.fanout import Pcall
    exec(sys.argv[5])  # child_pids()

    children, trials, threaded, period = (int(sys.argv[1]), int(sys.argv[2]),
                                          sys.argv[3] == "threads", float(sys.argv[4]))

    class Interrupt(Exception):
        pass

    class Window:
        open = False
        raised = 0

    class Context:
        def __enter__(self):
            Window.open = True

        def __exit__(self, kind, value, tb):
            if kind is None:
                Window.open = False

    class Handlers:
        class tasklog:
            consolidate_next_forked_logfile = Context

    fanout.managed_handlers = Handlers
    unraisable = []
    sys.unraisablehook = unraisable.append

    def handler(signum, frame):
        if Window.open and frame is not None and frame.f_code is not run_trial.__code__:
            Window.raised += 1
            raise Interrupt

    def sleeper():
        time.sleep(60)

    def attempt(call):
        call.start()

    def run_trial(delay):
        call = Pcall(sleeper, iargs=[()] * children)
        Window.raised = 0
        signal.setitimer(signal.ITIMER_REAL, delay, period)
        try:
            attempt(call)
            raised = False
        except Interrupt:
            raised = True
        signal.setitimer(signal.ITIMER_REAL, 0)
        Window.open = False
        left = child_pids() if raised else []
        for p in call._processes:
            if p.pid is not None and p.exitcode is None:
                p.kill()
                p.join()
        left = sorted(set(left) | set(child_pids()))  # one whose process object has no pid
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        return raised, Window.raised > 0 and not raised, left

    signal.signal(signal.SIGALRM, handler)
    if threaded:
        idle = threading.Event()
        threading.Thread(target=idle.wait, daemon=True).start()
    # How long a whole start() takes here, to spread the moments over it.
    began = time.monotonic()
    run_trial(1000)
    span = time.monotonic() - began
    rng = random.Random(int(sys.argv[6]))
    summary = {"raised": 0, "lost": 0, "left": [], "unraisable": 0}
    for _ in range(trials):
        raised, lost, left = run_trial(rng.uniform(1e-5, span))
        summary["raised"] += raised
        summary["lost"] += lost
        summary["left"] += left
    summary["unraisable"] = len(unraisable)
    print(json.dumps(summary))
""")


def run_trials(children, trials, threads, period):
    seed = int.from_bytes(os.urandom(4), "little")
    done = subprocess.run(
        [
            sys.executable,
            "-c",
            TRIALS,
            str(children),
            str(trials),
            "threads" if threads else "alone",
            str(period),
            inspect.getsource(child_pids),
            str(seed),
        ],
        capture_output=True,
        text=True,
        timeout=240,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    return seed, json.loads(done.stdout.splitlines()[-1]), done.stderr


class TestSignalDuringStart:
    @pytest.mark.parametrize("period", [0.0, 0.0002], ids=["once", "every-0.2ms"])
    @pytest.mark.parametrize("threads", [False, True], ids=["single-threaded", "multi-threaded"])
    def test_no_child_left(self, threads, period):
        seed, summary, stderr = run_trials(32, 48, threads, period)
        assert summary["left"] == [], (seed, summary)
        # The moments must have fallen inside start() often enough to mean
        # something (a lost one fell inside too).
        assert summary["raised"] + summary["lost"] >= 8, (seed, summary)
        # A signal that comes while a child is started waits for the end of
        # that child's start, whichever thread takes it: nothing is lost in
        # an at-fork hook.
        assert summary["lost"] == 0, (seed, summary, stderr)
        assert summary["unraisable"] == 0, (seed, summary, stderr)


def sleeper():
    time.sleep(60)


class RefusingJoin(Pcall):
    def join(self):
        raise LookupError("refused before the base join")


class TestPcallGivesUp:
    def test_reaps_when_a_subclass_join_raises_first(self):
        before = set(child_pids())
        with pytest.raises(LookupError, match="refused before the base join"):
            RefusingJoin.pcall(sleeper, iargs=[()] * 3)
        assert set(child_pids()) == before
