"""A child's log records reach pytest's report and caplog (the ombrel-async plugin),
in real pytest runs."""

import pytest

# Three units: one logs with an argument that does not pickle, one fails,
# one ends with os._exit right after logging.
UNITS = """
import logging
import os
import sys
import threading
import warnings

import pytest
from ombrel.async_.fanout import Pcall

def unit(i):
    logging.getLogger("unit").warning("unit %d holds %r", i, threading.Lock())
    if i == 1:
        raise ValueError("unit 1 breaks")
    if i == 2:
        os._exit(3)
    return i

def run_units(caplog):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ValueError, match="unit 1 breaks"):
            Pcall.pcall(unit, iargs=[(0,), (1,), (2,)])
    # Taken by the time pcall() raises, each once.
    messages = [r.getMessage() for r in caplog.records]
    for i in range(3):
        assert sum(m.startswith(f"unit {i} holds") for m in messages) == 1
    assert sum(m.startswith("Caught error") for m in messages) == 1
    # No thread of the plugin's makes a fork warn (an xdist worker has its own).
    if "PYTEST_XDIST_WORKER" not in os.environ:
        assert [str(w.message) for w in caught] == []
        assert threading.active_count() == 1

def test_units(caplog, saved_records):
    run_units(caplog)

def test_units_again(caplog, saved_records):
    run_units(caplog)
"""

FAILURE = "Caught error while executing target in child process-1:"


def unit_lines(text):
    """How many times each unit's record and the failure record appear."""
    lines = text.splitlines()
    return [
        *(
            sum(f"unit {i} holds <unlocked _thread.lock" in line for line in lines)
            for i in range(3)
        ),
        sum(FAILURE in line for line in lines),
    ]


class TestRecordsReachTheReport:
    @pytest.mark.parametrize(
        "args, tests",
        [
            (["-W", "error"], ["test_units", "test_units_again"]),
            (["-W", "error", "-p", "xdist", "-n", "2"], ["test_units", "test_units_again"]),
        ],
        ids=["plain", "xdist"],
    )
    def test_once_each_in_the_report_and_caplog(self, run_pytest, args, tests):
        run = run_pytest(UNITS, *args)
        assert run.returncode == 0, run.output
        for test in tests:
            [log] = run.sections("Captured log call", test)
            assert unit_lines(log) == [1, 1, 1, 1]
            assert "ValueError: unit 1 breaks" in log  # the traceback, rendered in the child
            records = run.records(test)
            assert unit_lines("\n".join(r["message"] for r in records)) == [1, 1, 1, 1]
            [failure] = [r for r in records if r["message"].startswith(FAILURE)]
            assert failure["level"] == "ERROR"
            assert failure["name"] == "ombrel.async_.fanout"
            assert "ValueError: unit 1 breaks" in failure["exc_text"]

    def test_off_with_no_ombrel_async(self, run_pytest):
        # The plugin is what carries them: without it the records die with the children.
        run = run_pytest(UNITS, "-p", "no:ombrel-async", "-k", "test_units and not again")
        assert "1 failed" in run.output  # by the check that the records came
        assert run.sections("Captured log call", "test_units") == []
        assert run.records("test_units") == []


STDERR_HANDLER = """
import logging
import sys

from ombrel.async_.fanout import Pcall

def unit(i):
    logging.getLogger("unit").warning("unit %d speaks", i)
    return i

def test_units(request):
    handler = logging.StreamHandler(sys.stderr)
    logger = logging.getLogger("unit")
    logger.addHandler(handler)
    try:
        assert Pcall.pcall(unit, iargs=[(0,), (1,)]) == (0, 1)
    finally:
        logger.removeHandler(handler)
"""


@pytest.mark.parametrize(
    "args, log_lines", [([], 1), (["-p", "no:logging"], 0)], ids=["logging", "no-logging"]
)
def test_a_stream_handler_on_stderr_gives_the_record_once(run_pytest, args, log_lines):
    run = run_pytest(STDERR_HANDLER, "-W", "error", *args)
    assert run.returncode == 0, run.output
    assert "Error" not in run.output
    [stderr] = run.sections("Captured stderr call")
    logs = run.sections("Captured log call")
    for i in range(2):
        assert stderr.count(f"unit {i} speaks") == 1
        assert sum(log.count(f"unit {i} speaks") for log in logs) == log_lines


CHATTY = """
import logging
import time

from ombrel.async_.fanout import Pcall

def chatter(i):
    for k in range(4000):
        logging.warning("unit %d record %d %s", i, k, "x" * 400)
    return i

def test_chatty(caplog, saved_records):
    call = Pcall(chatter, iargs=[(0,), (1,)], timeout=60)
    call.start()
    # No join() yet: the children must end all the same.
    deadline = time.monotonic() + 60
    while call.livings and time.monotonic() < deadline:
        time.sleep(0.05)
    assert call.livings == ()
    call.join()
    assert call.results == (0, 1)
    assert len(caplog.records) == 8000
"""


def test_a_chatty_child_ends_before_join_and_loses_nothing(run_pytest):
    run = run_pytest(CHATTY, "-W", "error")
    assert run.returncode == 0, run.output
    messages = [r["message"] for r in run.records("test_chatty")]
    for i in range(2):
        mine = [m.split()[3] for m in messages if m.startswith(f"unit {i} record ")]
        assert mine == [str(k) for k in range(4000)]


STOPPED = """
import logging
import os
import signal
import time

import pytest
from ombrel.async_.fanout import Pcall

def last_words(signum, frame):
    logging.warning("unit stopped by signal %d", signum)
    os._exit(0)

def hang():
    signal.signal(signal.SIGTERM, last_words)
    logging.warning("unit hangs")
    time.sleep(60)

def test_time_limit(caplog):
    call = Pcall(hang, timeout=1)
    call.start()
    with pytest.raises(TimeoutError):
        call.join()
    # Logged during the clean-up's grace: taken by the clean-up itself.
    messages = [r.getMessage() for r in caplog.records]
    assert messages.count("unit hangs") == 1
    assert messages.count(f"unit stopped by signal {signal.SIGTERM}") == 1
"""


def test_what_a_child_logs_while_stopped_is_taken_by_the_clean_up(run_pytest):
    run = run_pytest(STOPPED, "-W", "error")
    assert run.returncode == 0, run.output


STALLED = """
import pytest
from ombrel.async_.fanout import Pcall
from ombrel.async_.synchronize import Lockable

class Device(Lockable):
    @Lockable.locked
    def read(self):
        return 1

def test_stalled(caplog):
    device = Device()
    device.acquire()  # held by the parent: the child waits for ever
    try:
        with pytest.raises(TimeoutError):
            Pcall.pcall(device.read, timeout=1)
    finally:
        device.release()
    waits = [r for r in caplog.records if r.getMessage().startswith("Waiting for lock on")]
    assert [r.name for r in waits] == ["ombrel.async_.synchronize"]
"""


def test_a_unit_stalled_on_a_lock_says_so(run_pytest):
    # The one diagnostic of a poisoned shared lock is the child's warning.
    run = run_pytest(STALLED, "-W", "error")
    assert run.returncode == 0, run.output
    [log] = run.sections("Captured log call", "test_stalled")
    assert log.count("Waiting for lock on") == 1
