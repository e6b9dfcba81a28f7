"""The clean-up after a call that gives up: it signals no process the call
has already collected (whose pid the kernel may have handed on), it tries
again a step that a Python method cuts short, and it ends within its bound
however a child's process object behaves."""

import inspect
import os
import shutil
import subprocess
import sys
import textwrap
import time

import pytest
from limits import LIMIT
from processes import stderr_excerpt

from ombrel.async_ import fanout
from ombrel.async_.fanout import Pcall

# How long the clean-up may take to collect its children.
REAP_BOUND = 5
GRACE = 1


class Watchdog(Exception):
    pass


def fail():
    raise ValueError("failed")


def nap(seconds):
    time.sleep(seconds)
    return seconds


# Each way a call gives up with a child it has already collected: the
# targets, the time limit, and what join() raises.
GIVING_UP = {
    "failure": ([(fail, ())], None, ValueError),
    "time-limit": ([(nap, (0,)), (nap, (LIMIT,))], 1, TimeoutError),
}


def untouched(process):
    """Whether a child of the test has been sent no signal: none is pending,
    and it has not ended (given a moment to, should one have just been
    taken)."""
    with open(f"/proc/{process.pid}/status") as f:
        status = dict(line.split(":", 1) for line in f)
    if int(status["ShdPnd"], 16) or int(status["SigPnd"], 16):
        return False
    try:
        process.wait(0.5)
    except subprocess.TimeoutExpired:
        return True
    return False


@pytest.fixture
def bystander():
    """A child of the test process that no call started."""
    process = subprocess.Popen(["sleep", str(LIMIT)])
    yield process
    process.kill()
    process.wait()


@pytest.mark.parametrize("path", GIVING_UP)
def test_a_collected_child_pid_is_left_alone(path, bystander, monkeypatch, bounded):
    # Once collected, a child's pid names the bystander, as it would once the
    # kernel hands the freed pid on.
    class Reused(fanout.ChildLabor):
        @property
        def pid(self):
            return bystander.pid if self.exitcode is not None else super().pid

    monkeypatch.setattr(fanout, "ChildLabor", Reused)
    units, timeout, raised = GIVING_UP[path]
    call = Pcall([u[0] for u in units], iargs=[u[1] for u in units], timeout=timeout)
    call.start()
    with pytest.raises(raised):
        bounded(call.join, call)
    assert untouched(bystander)
    assert all(p.exitcode is not None for p in call._processes)


# Runs in a pid namespace of its own: the pid of a collected child goes to a
# bystander `sleep` (a child of this process too), through ns_last_pid.
REUSED_PID = inspect.getsource(untouched) + textwrap.dedent("""
    import subprocess, sys, time
    from ombrel.async_ import fanout
    from ombrel.async_.fanout import Pcall

    def fail():
        raise ValueError("failed")

    def nap(seconds):
        time.sleep(seconds)

    path = sys.argv[1]
    if path == "failure":
        call = Pcall(fail)
        expected = ValueError
    else:
        call = Pcall([nap, nap], iargs=[(0,), (30,)], timeout=1)
        expected = TimeoutError
    first = call._processes[0]
    bystanders = []

    def hand_over():
        # Once child 0 is collected, its pid goes to the bystander.
        if bystanders or first.pid is None or first.exitcode is None:
            return
        with open("/proc/sys/kernel/ns_last_pid", "w") as f:
            f.write(str(first.pid - 1))
        bystanders.append(subprocess.Popen(["sleep", "30"]))

    class Clock:
        # The module's clock: join() calls it at each poll.
        def time(self):
            hand_over()
            return time.time()

        def sleep(self, seconds):
            hand_over()
            time.sleep(seconds)

    fanout.time = Clock()
    call.start()
    try:
        call.join()
    except expected:
        pass
    [bystander] = bystanders
    if bystander.pid != first.pid:
        print("missed", bystander.pid, first.pid)
    else:
        print("untouched" if untouched(bystander) else "signalled")
    bystander.kill()
    bystander.wait()
""")

# Runs in a pid namespace of its own: child 0 ends inside the clean-up's
# grace, another thread collects it, and its pid goes to a bystander `sleep`
# before the kill step, which must neither stop nor kill it.
REUSED_IN_GRACE = textwrap.dedent("""
    import os, signal, subprocess, threading, time
    from ombrel.async_.fanout import Pcall

    def slow_to_end():
        signal.signal(signal.SIGTERM, lambda *_: (time.sleep(0.2), os._exit(0)))
        time.sleep(30)

    def stubborn():
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        time.sleep(30)

    call = Pcall([slow_to_end, stubborn], timeout=1)
    first = call._processes[0]
    bystanders = []

    def hand_over():
        deadline = time.time() + 20
        while time.time() < deadline:
            pid = first.pid
            flags = os.WEXITED | os.WNOHANG | os.WNOWAIT
            if pid is not None and os.waitid(os.P_PID, pid, flags) is not None:
                first.exitcode  # collects it
                with open("/proc/sys/kernel/ns_last_pid", "w") as f:
                    f.write(str(pid - 1))
                bystanders.append(subprocess.Popen(["sleep", "30"]))
                return
            time.sleep(0.005)

    call.start()
    threading.Thread(target=hand_over, daemon=True).start()
    try:
        call.join()
    except TimeoutError:
        pass
    [bystander] = bystanders
    time.sleep(0.2)
    with open(f"/proc/{bystander.pid}/stat") as f:
        state = f.read().rsplit(")", 1)[1].split()[0]
    if bystander.pid != first.pid:
        print("missed", bystander.pid, first.pid)
    else:
        print("running" if state in "RS" and bystander.poll() is None else f"state {state}")
    bystander.kill()
    bystander.wait()
""")

# Ways to write ns_last_pid, best first: a user and pid namespace of our
# own, a pid namespace (root), the machine's own (root, and other processes
# may take the pid first).
NAMESPACES = [["unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc"]]
if os.geteuid() == 0:
    NAMESPACES += [["unshare", "--pid", "--fork", "--mount-proc"], []]

# Writes back the value it reads: the pids to come are left as they were.
PROBE = "p = '/proc/sys/kernel/ns_last_pid'; open(p, 'w').write(open(p).read())"


def pid_namespace():
    """The command prefix under which a process may choose the next pid, or
    None (and why not)."""
    reasons = []
    for prefix in NAMESPACES:
        if prefix and shutil.which(prefix[0]) is None:
            reasons.append(f"no {prefix[0]}")
            continue
        probe = subprocess.run(
            [*prefix, sys.executable, "-c", PROBE],
            capture_output=True,
            text=True,
            timeout=LIMIT,
            check=False,
        )
        if probe.returncode == 0:
            return prefix, None
        reasons.append(f"{' '.join(prefix[:2]) or 'as root'}: {probe.stderr.strip()[-200:]}")
    if os.geteuid() != 0:
        reasons.append("not root")
    return None, "; ".join(reasons)


def run_with_the_next_pid_chosen(script, *args):
    """What `script` prints, run where it may choose the next pid (tried a few
    times where another process may take the pid first); skips where no such
    place can be had."""
    prefix, why_not = pid_namespace()
    if prefix is None:
        pytest.skip(f"cannot choose the next pid: {why_not}")
    for _ in range(5 if not prefix else 1):
        done = subprocess.run(
            [*prefix, sys.executable, "-P", "-c", script, *args],
            capture_output=True,
            text=True,
            timeout=4 * LIMIT,
            check=False,
        )
        assert done.returncode == 0, stderr_excerpt(done.stderr)
        if not done.stdout.startswith("missed"):
            return done.stdout.split()
    pytest.skip("another process took the freed pid first every time")


@pytest.mark.alone
@pytest.mark.parametrize("path", GIVING_UP)
def test_a_reused_pid_is_left_alone(path):
    assert run_with_the_next_pid_chosen(REUSED_PID, path) == ["untouched"]


@pytest.mark.alone
def test_a_pid_reused_during_the_grace_is_left_running():
    # The kill step stops the children before it signals their descendants:
    # a child collected meanwhile is skipped before it is stopped, not after.
    assert run_with_the_next_pid_chosen(REUSED_IN_GRACE) == ["running"]


@pytest.fixture
def raising_once(monkeypatch):
    """Rebinds ChildLabor to a subclass whose `pid`, `exitcode` and
    `is_alive()` raise, once for each child, when armed: `armed.add(name)`."""
    armed = set()
    raised = set()

    def trip(process, name):
        if name in armed and (name, process._index) not in raised:
            raised.add((name, process._index))
            raise Watchdog(f"{name} of child {process._index}")

    class RaisingOnce(fanout.ChildLabor):
        @property
        def pid(self):
            trip(self, "pid")
            return super().pid

        @property
        def exitcode(self):
            trip(self, "exitcode")
            return super().exitcode

        def is_alive(self):
            trip(self, "is_alive")
            return super().is_alive()

    monkeypatch.setattr(fanout, "ChildLabor", RaisingOnce)
    yield armed
    armed.clear()


@pytest.mark.parametrize("name", ["pid", "exitcode", "is_alive"])
def test_a_step_cut_short_once_is_tried_again(name, bounded, raising_once, monkeypatch):
    class GivingUp:
        # join()'s first poll gives up, and arms the subclass.
        def time(self):
            return time.time()

        def sleep(self, seconds):
            raising_once.add(name)
            raise Watchdog("gave up")

    call = Pcall(nap, iargs=[(LIMIT,)] * 3)
    call.start()
    monkeypatch.setattr(fanout, "time", GivingUp())
    with pytest.raises(Watchdog, match=r"^gave up$"):
        bounded(call.join, call)
    assert call.livings == ()
    assert all(p.exitcode is not None for p in call._processes)


# A bound in seconds: beside other workers the reap could take longer.
@pytest.mark.alone
def test_the_reap_is_bounded(monkeypatch, bounded):
    # is_alive() and exitcode raise as long as the child is a zombie: it is
    # never collected through its process object.
    refusing = [True]

    class Refusing(fanout.ChildLabor):
        def refuse(self):
            flags = os.WEXITED | os.WNOHANG | os.WNOWAIT
            if refusing[0] and os.waitid(os.P_PID, super().pid, flags) is not None:
                raise Watchdog("a zombie")

        def is_alive(self):
            self.refuse()
            return super().is_alive()

        @property
        def exitcode(self):
            if super().pid is not None:
                self.refuse()
            return super().exitcode

    monkeypatch.setattr(fanout, "ChildLabor", Refusing)
    call = Pcall(abs, iargs=[(-1,)])
    call.start()
    began = time.monotonic()
    with pytest.raises(Watchdog, match=r"^a zombie$"):
        bounded(call.join, call)
    assert time.monotonic() - began < GRACE + REAP_BOUND + 10
    refusing[0] = False
    call._processes[0].join()
    assert call._processes[0].exitcode == 0
