"""Children end with their parent: when the process that made the call dies
without running Python code, the children it forked from its main thread
die too; a call started from another thread keeps its children when that
thread ends."""

import multiprocessing
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

from ombrel.async_.fanout import Pcall

FORK = multiprocessing.get_context("fork")
LIMIT = 30  # safety limit; the children go within a second when all is well

RUNNER = textwrap.dedent("""
    import time
    from ombrel.async_.fanout import Pcall

    def sleeper():
        time.sleep(120)

    call = Pcall(sleeper, iargs=[()] * 3)
    call.start()
    print(*call.pids, flush=True)
    time.sleep(120)
""")


def stat_of(pid):
    """(state, start time) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rpartition(")")[2].split()
    except OSError:
        return None
    return fields[0], fields[19]


def still_running(pid, started):
    # A killed child stays a zombie until its new parent reaps it.
    now = stat_of(pid)
    return now is not None and now[1] == started and now[0] not in "ZX"


@pytest.mark.parametrize("signum", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
def test_children_die_with_the_runner(signum, wait_until):
    runner = subprocess.Popen([sys.executable, "-c", RUNNER], stdout=subprocess.PIPE, text=True)
    try:
        pids = [int(p) for p in runner.stdout.readline().split()]
        assert len(pids) == 3
        started = {pid: stat_of(pid)[1] for pid in pids}
        runner.send_signal(signum)
        assert runner.wait(LIMIT) == -signum
        wait_until(lambda: not any(still_running(pid, started[pid]) for pid in pids), LIMIT)
    finally:
        runner.kill()
        runner.wait()
        runner.stdout.close()


def wait_for(event):
    event.wait(LIMIT)
    return "released"


def test_a_call_outlives_the_thread_that_started_it():
    # The kernel's parent-death signal follows the forking thread, not the
    # process: a child started from this thread must not get it.
    release = FORK.Event()
    call = Pcall(wait_for, iargs=[(release,)] * 2)
    starter = threading.Thread(target=call.start)
    starter.start()
    starter.join()
    release.set()
    call.join()
    assert call.results == ("released", "released")
