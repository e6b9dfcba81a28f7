"""Fixtures shared by the whole suite: no test may leave a child process behind."""

import contextlib
import faulthandler
import multiprocessing
import os
import signal
import time

import pytest
from hypothesis import HealthCheck, settings
from workers import Workers

# Hypothesis's per-example deadline and its too-slow check are timing
# assertions: off, as any other would be. The suite runs on loaded machines,
# in parallel and under the sanitizer.
settings.register_profile("ombrel", deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile("ombrel")


def child_pids():
    """Pids of the processes whose parent is this process (zombies included)."""
    me = os.getpid()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses: split after it.
        fields = stat.rpartition(")")[2].split()
        if int(fields[1]) == me:
            found.append(int(entry))
    return found


def wait_until(condition, limit=20.0):
    """Poll `condition` until it is true; fail after `limit` seconds."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"condition not met within {limit} s")
        time.sleep(0.01)


@pytest.fixture(name="wait_until")
def wait_until_fixture():
    return wait_until


# Last resort for a whole test: dump every thread's stack and end the run.
GUARD = 150


@pytest.fixture
def hang_guard():
    """A test still running after GUARD seconds (a deadlock) ends the run
    with every thread's stack, rather than hanging it."""
    faulthandler.dump_traceback_later(GUARD, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def pytest_addoption(parser):
    parser.addoption(
        "--only-alone",
        action="store_true",
        help="run only the tests marked alone (the serial pass after the parallel one)",
    )


def pytest_collection_modifyitems(config, items):
    if not config.getoption("only_alone"):
        return
    chosen = [item for item in items if item.get_closest_marker("alone")]
    config.hook.pytest_deselected(items=[i for i in items if not i.get_closest_marker("alone")])
    items[:] = chosen


def pytest_runtest_setup(item):
    # Timing and whole-machine tests would fail, or make others fail, beside
    # other workers: scripts/test runs them after the parallel pass.
    if item.get_closest_marker("alone") and os.environ.get("PYTEST_XDIST_WORKER"):
        pytest.skip("marked alone: runs in a serial run only, never beside other test workers")


@pytest.fixture(autouse=True)
def no_child_left_behind():
    yield
    # Collects the children that have ended.
    leftovers = multiprocessing.active_children()
    strays = child_pids()
    if not leftovers and not strays:
        return
    for p in leftovers:
        p.kill()
        p.join(10)
    for pid in child_pids():
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
    pytest.fail(f"test left child processes behind: {leftovers or strays}")


@pytest.fixture
def reap():
    """reap(pcall) registers a Pcall whose children are killed and collected
    when the test ends, whatever it left them doing."""
    calls = []
    yield calls.append
    for call in calls:
        for p in call._processes:
            if p.pid is None:
                continue
            if p.exitcode is None:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(p.pid, signal.SIGKILL)
            p.join(10)


@pytest.fixture
def workers():
    """Threads and forked children the test starts (tests/helpers/workers.py):
    whatever still runs at the end is ended."""
    started = Workers()
    try:
        yield started
    finally:
        started.end()
