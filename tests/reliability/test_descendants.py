"""What a unit starts ends with a call that gives up: the processes a child
runs or forks (a tool through subprocess, a forked Python helper, one that
ignores SIGTERM, a double-forked daemon in its own session) are stopped after
a time limit, after Ctrl-C in join() and when the runner that made the call
is killed. A call that ends without giving up, with results or with a
child's failure, leaves them running."""

import contextlib
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from limits import LIMIT
from processes import running, stat_of

from ombrel.async_.fanout import Pcall

# How soon after the call gave up no descendant may run any more.
BOUND = 2.0

# Each unit starts one descendant of its kind, writes its pid to a file of
# the folder (whole, by a rename) and then, when the call is to give up,
# waits to be stopped; otherwise it returns, or raises once every unit has
# written, leaving its descendant running.
RUNNER = textwrap.dedent(r"""
    import os, signal, subprocess, sys, time
    from ombrel.async_.fanout import Pcall

    mode, folder, kinds = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
    # Python's own handler, also where SIGINT came ignored (a background job).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    if mode == "join-blocked":
        # The parent-death signal blocked by the caller: the children must
        # still get it.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGRTMAX})
        mode = "join"
    if mode == "timeout-slow-log":
        # The runner is killed while the time limit logs.
        import logging
        from ombrel.async_ import fanout

        class Slow(logging.Handler):
            def emit(self, record):
                open(os.path.join(folder, "in-handler"), "w").close()
                time.sleep(60)

        fanout.logger.addHandler(Slow())
        mode = "timeout"

    def record(kind, pid):
        path = os.path.join(folder, kind)
        with open(path + ".tmp", "w") as f:
            f.write(str(pid))
        os.rename(path + ".tmp", path)

    def all_recorded():
        return all(os.path.exists(os.path.join(folder, k)) for k in kinds)

    def forked_sleeper(ignore_term):
        pid = os.fork()
        if pid == 0:
            if ignore_term:
                signal.signal(signal.SIGTERM, signal.SIG_IGN)
            time.sleep(60)
            os._exit(0)
        return pid

    def daemon():
        # Parent ends at once, so the daemon is orphaned while the unit runs.
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.setsid()
            if os.fork() == 0:
                os.write(w, str(os.getpid()).encode())
                time.sleep(60)
            os._exit(0)
        os.close(w)
        os.waitpid(pid, 0)
        found = int(os.read(r, 32))
        os.close(r)
        return found

    def respawning():
        # Starts its tool again each time it ends. A call that gives up
        # stops the unit before its tool: it never sees the tool end.
        tool = subprocess.Popen(["sleep", "60"])
        if mode in ("returns", "failure"):
            return tool.pid
        record("respawning", tool.pid)
        while True:
            code = tool.wait()
            record("respawning.saw-its-tool-end", code)
            tool = subprocess.Popen(["sleep", "60"])

    def unit(kind):
        if kind == "respawning":
            pid = respawning()
        elif kind == "subprocess":
            pid = subprocess.Popen(["sleep", "60"]).pid
        elif kind == "new-session":
            pid = subprocess.Popen(["sleep", "60"], start_new_session=True).pid
        elif kind == "fork":
            pid = forked_sleeper(False)
        elif kind == "ignores-SIGTERM":
            pid = forked_sleeper(True)
        else:
            pid = daemon()
        record(kind, pid)
        if mode == "failure":
            deadline = time.monotonic() + 30
            while not all_recorded() and time.monotonic() < deadline:
                time.sleep(0.01)
            raise ValueError(kind)
        if mode != "returns":
            time.sleep(60)
        return pid

    units = [(k,) for k in kinds]
    if mode == "failure":
        try:
            Pcall.pcall(unit, iargs=units)
        except ValueError:
            print("ended", flush=True)
        time.sleep(60)
    call = Pcall(unit, iargs=units, timeout=0.5 if mode == "timeout" else None)
    call.start()
    deadline = time.monotonic() + 30
    while not all_recorded() and time.monotonic() < deadline:
        time.sleep(0.01)
    print("joining", flush=True)
    try:
        call.join()
    except (TimeoutError, KeyboardInterrupt):
        pass
    print("ended", *[p.exitcode for p in call._processes], flush=True)
    time.sleep(60)
""")

# What the runner does in each mode of the test that is not its own.
RUNNER_MODES = {
    "Ctrl-C": "join",
    "SIGKILL-runner": "join",
    "SIGKILL-runner-blocking": "join-blocked",
    "SIGKILL-runner-while-logging": "timeout-slow-log",
}

KINDS = ["subprocess", "new-session", "fork", "ignores-SIGTERM", "daemon", "respawning"]
# A runner killed half-way through the clean-up sends no SIGKILL: a
# descendant that ignores SIGTERM is then left (to init) by design.
KINDS_OF = {"SIGKILL-runner-while-logging": [k for k in KINDS if k != "ignores-SIGTERM"]}
# Every process the runner starts, and all they start, inherit it.
MARK = "OMBREL_DESCENDANTS_TEST"


def within(limit, condition):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def read_descendants(folder, kinds):
    """kind -> (pid, start time) of each descendant the units recorded."""
    found = {}
    for kind in kinds:
        with open(folder / kind) as f:
            pid = int(f.read())
        stat = stat_of(pid)
        assert stat is not None, f"{kind} descendant {pid} gone before the test looked"
        found[kind] = (pid, stat[1])
    return found


def marked(mark):
    """The processes that run with `mark` in their environment: what the
    runner started, recorded or not (a zombie has none left to read)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            continue
        if mark in environment:
            found.append(int(entry))
    return found


def stop_strays(mark, runner):
    for pid in marked(mark):
        if pid != runner.pid:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)


def read_line(runner):
    """The runner's next line, split; fails the test if none comes within
    LIMIT seconds (the test's end kills the runner, which ends the read)."""
    line = []
    reader = threading.Thread(target=lambda: line.append(runner.stdout.readline()), daemon=True)
    reader.start()
    reader.join(LIMIT)
    assert line, f"the runner printed no line within {LIMIT} s"
    return line[0].split()


def sleeping(pid):
    now = stat_of(pid)
    return now is not None and now[0] == "S"


def give_up(runner, mode, folder):
    """Makes the runner's call give up (or its process die) as `mode` says;
    returns the exit codes it printed, or None when it was killed."""
    if mode == "SIGKILL-runner-while-logging":
        assert within(LIMIT, (folder / "in-handler").exists)
    if mode.startswith("SIGKILL-runner"):
        runner.kill()
        assert runner.wait(LIMIT) == -signal.SIGKILL
        return None
    if mode == "Ctrl-C":
        # Past "joining", the runner sleeps only in join()'s poll.
        assert within(LIMIT, lambda: sleeping(runner.pid))
        runner.send_signal(signal.SIGINT)
    line = read_line(runner)
    assert line[:1] == ["ended"], line
    return [int(code) for code in line[1:]]


# A bound in seconds (BOUND) on how soon the descendants are gone.
@pytest.mark.alone
@pytest.mark.parametrize(
    "mode, stopped",
    [
        ("timeout", True),
        ("Ctrl-C", True),
        ("SIGKILL-runner", True),
        ("SIGKILL-runner-blocking", True),
        ("SIGKILL-runner-while-logging", True),
        ("returns", False),
        ("failure", False),
    ],
)
def test_a_units_descendants_end_with_a_call_that_gives_up(tmp_path, mode, stopped):
    mark = f"{MARK}={tmp_path}"
    kinds = KINDS_OF.get(mode, KINDS)
    runner = subprocess.Popen(
        [
            sys.executable,
            "-c",
            RUNNER,
            RUNNER_MODES.get(mode, mode),
            str(tmp_path),
            ",".join(kinds),
        ],
        stdout=subprocess.PIPE,
        text=True,
        env={**os.environ, MARK: str(tmp_path)},
    )
    try:
        if mode != "failure":
            assert read_line(runner) == ["joining"]
            descendants = read_descendants(tmp_path, kinds)
        codes = give_up(runner, mode, tmp_path)
        if mode == "failure":
            descendants = read_descendants(tmp_path, kinds)
        if stopped:
            if codes is not None:
                # The clean-up's SIGTERM ended each child, as before.
                assert codes == [-signal.SIGTERM] * len(kinds)
                assert runner.poll() is None  # the clean-up did it, not the runner's end
            # Nothing the runner started is left but itself: no unit, no
            # descendant, recorded or not.
            left = lambda: [pid for pid in marked(mark.encode()) if pid != runner.pid]
            within(BOUND, lambda: not left())
            assert left() == []
            assert not (tmp_path / "respawning.saw-its-tool-end").exists()
        else:
            if mode == "returns":
                assert codes == [0] * len(kinds)
            assert [k for k, (p, s) in descendants.items() if not running(p, s)] == []
    finally:
        runner.kill()
        runner.wait()
        runner.stdout.close()
        stop_strays(mark.encode(), runner)


def report_handled():
    os.kill(os.getpid(), signal.SIGRTMAX)
    # A Python handler runs at the next bytecode.
    for _ in range(1000):
        if HANDLED:
            return "handled"
        time.sleep(0.001)
    return "not handled"


HANDLED = []


@pytest.fixture
def own_parent_death_handler():
    """A handler of the caller's for the signal that the children would get
    when their parent dies."""
    previous = signal.signal(signal.SIGRTMAX, lambda signum, frame: HANDLED.append(signum))
    try:
        yield
    finally:
        signal.signal(signal.SIGRTMAX, previous)


@pytest.mark.usefixtures("own_parent_death_handler")
def test_a_callers_handler_for_the_parent_death_signal_stays_in_the_children():
    assert Pcall.pcall(report_handled, iargs=[()] * 2) == ("handled", "handled")
