"""Children end with their parent: when the process that made the call dies
without running Python code, the children it forked from its main thread
die too, and one whose parent died during the fork runs no target; a call
started from another thread keeps its children when that thread ends."""

import multiprocessing
import shutil
import signal
import subprocess
import sys
import textwrap
import threading

import pytest
from limits import LIMIT
from processes import running, stat_of, stderr_excerpt

from ombrel.async_.fanout import Pcall

FORK = multiprocessing.get_context("fork")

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


@pytest.mark.parametrize("signum", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
def test_children_die_with_the_runner(signum, wait_until):
    runner = subprocess.Popen([sys.executable, "-c", RUNNER], stdout=subprocess.PIPE, text=True)
    try:
        pids = [int(p) for p in runner.stdout.readline().split()]
        assert len(pids) == 3
        started = {pid: stat_of(pid)[1] for pid in pids}
        runner.send_signal(signum)
        assert runner.wait(LIMIT) == -signum
        wait_until(lambda: not any(running(pid, started[pid]) for pid in pids), LIMIT)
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


# An at-fork child handler registered before the module's own, so that it
# runs first in the child: once armed, it kills the parent and waits until
# the child has been handed to another parent.
PARENT_KILLER = r"""
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

static volatile int armed;

static void kill_parent(void) {
    if (!armed) return;
    armed = 0;
    pid_t parent = getppid();
    kill(parent, SIGKILL);
    for (int i = 0; i < 20000 && getppid() == parent; ++i) usleep(1000);
}

void arm(void) { armed = 1; }

__attribute__((constructor)) static void install(void) {
    pthread_atfork(0, 0, kill_parent);
}
"""

# Loads the handler, then the module, and makes a call whose child would
# mark that its target ran.
VICTIM = textwrap.dedent("""
    import ctypes, sys
    hook = ctypes.CDLL(sys.argv[1])
    from ombrel.async_.fanout import Pcall

    def target(marker):
        open(marker, "w").close()

    call = Pcall(target, iargs=[(sys.argv[2],)])
    hook.arm()
    call.start()
    call.join()
""")

# Runs the victim as a subreaper, so that its orphaned child comes here to
# be collected; prints the victim's exit status and the orphans'.
ORPHANAGE = textwrap.dedent("""
    import ctypes, os, signal, subprocess, sys, time
    PR_SET_CHILD_SUBREAPER = 36
    assert ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    victim = subprocess.run([sys.executable, "-P", "-c", *sys.argv[1:]], timeout=60)
    orphans = []
    deadline = time.monotonic() + 30
    while True:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid:
            orphans.append(os.waitstatus_to_exitcode(status))
        elif time.monotonic() > deadline:
            os.killpg(0, signal.SIGKILL)
        else:
            time.sleep(0.01)
    print(victim.returncode, *orphans)
""")


def test_a_child_whose_parent_died_during_the_fork_runs_no_target(tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the at-fork handler")
    (tmp_path / "killer.c").write_text(PARENT_KILLER)
    library = tmp_path / "killer.so"
    subprocess.run(
        [compiler, "-shared", "-fPIC", "-pthread", "-o", library, tmp_path / "killer.c"],
        check=True,
        timeout=LIMIT,
    )
    marker = tmp_path / "target-ran"
    done = subprocess.run(
        [sys.executable, "-P", "-c", ORPHANAGE, VICTIM, library, marker],
        capture_output=True,
        text=True,
        timeout=4 * LIMIT,
        start_new_session=True,
        check=False,
    )
    assert done.returncode == 0, stderr_excerpt(done.stderr)
    # The victim was killed, and its one child ended.
    victim, *orphans = done.stdout.split()
    assert int(victim) == -signal.SIGKILL
    assert len(orphans) == 1
    assert not marker.exists()
