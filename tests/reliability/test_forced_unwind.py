"""A thread ended inside a call, as interpreter exit ends a daemon thread:
CPython calls pthread_exit() where the thread takes the GIL back, a forced
unwind through our frames. The process must not abort, and no child of the
call may be left running. Each case runs in a fresh interpreter with the
call in a daemon thread.

The thread is ended three ways: by a build with OMBREL_UNWIND_SITES (the
sanitizer's), whose GIL re-take named by OMBREL_UNWIND_AT ends it there; by
Python code that our frames call, through pthread_exit() from ctypes (which
lets go of the GIL first, as finalization does); and by a real exit while
the thread is inside."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import textwrap

import pytest
from processes import stderr_excerpt
from sources import NATIVE, native_lines

from ombrel.async_ import fanout

TIMEOUT = 60

PRELUDE = """
import atexit, ctypes, logging, multiprocessing.util, os, select, signal, sys, threading, time
import types
from ombrel.async_ import fanout
from ombrel.async_.fanout import ChildLabor, Pcall

libc = ctypes.CDLL(None)
# The exit must not first wait for the children (their process objects are
# not daemonic): the thread is ended where it is.
atexit.unregister(multiprocessing.util._exit_function)
ready_r, ready_w = os.pipe()

def end_thread():
    # ctypes lets go of the GIL first, as finalization has when it ends a thread.
    libc.pthread_exit(None)

def announce():
    with open("/proc/self/stat") as f:
        started = f.read().rpartition(")")[2].split()[19]
    os.write(1, f"child {os.getpid()} {started}\\n".encode())

# Ignored by the children from the fork on, so the clean-up waits out its
# grace and kills them.
signal.signal(signal.SIGTERM, signal.SIG_IGN)

def stubborn(*args):
    announce()
    while True:
        time.sleep(1)

def wait_for(byte, then=0.0):
    # Bounded: a case that never gets there still ends, and says so.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if select.select([ready_r], [], [], 0.1)[0] and os.read(ready_r, 1) == byte:
            time.sleep(then)
            return
    print(f"never got {byte}", flush=True)

tids = []

def in_daemon_thread(body):
    def run():
        tids.append(threading.get_native_id())
        try:
            body()
        except BaseException as exc:
            os.write(1, f"raised {type(exc).__name__}\\n".encode())
        os.write(1, b"returned\\n")
    threading.Thread(target=run, daemon=True).start()

def own_children():
    me = str(os.getpid())
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rpartition(")")[2].split()
        except (OSError, ValueError):
            continue
        if fields[1] == me:
            yield int(entry), fields[0]

def after_thread_end(threads=1):
    # Each thread ends (its task goes), then every child must have ended:
    # killed ones are zombies once the kernel has done with them.
    deadline = time.monotonic() + 30
    while len(tids) < threads or any(os.path.exists(f"/proc/self/task/{t}") for t in tids):
        if time.monotonic() > deadline:
            print("thread still running", flush=True)
            break
        time.sleep(0.01)
    deadline = time.monotonic() + 5
    while True:
        running = [(pid, state) for pid, state in own_children() if state != "Z"]
        if not running or time.monotonic() > deadline:
            break
        time.sleep(0.01)
    for pid, state in running:
        print(f"left {pid} {state}", flush=True)
        os.kill(pid, signal.SIGKILL)
"""

# Blocks of the cases below.

# start() whose third child fails to start: its clean-up stops the first two.
START_FAILS = """
class FailsThird(ChildLabor):
    def start(self):
        if self._index == 2:
            raise OSError("no third child")
        super().start()

fanout.ChildLabor = FailsThird
in_daemon_thread(lambda: Pcall(stubborn, iargs=[()] * 3).start())
"""

# join() at its time limit: the clean-up that follows.
TIME_LIMIT = """
def body():
    call = Pcall(stubborn, iargs=[()] * 2, timeout=0.3)
    call.start()
    call.join()

in_daemon_thread(body)
"""

# pcall() whose join() raises without a clean-up of its own.
PCALL_CLEANUP = """
class NoJoin(Pcall):
    def join(self):
        os.write(ready_w, b"c")
        raise RuntimeError("join refused")

in_daemon_thread(lambda: NoJoin.pcall(stubborn, iargs=[()] * 2))
"""

JOIN = """
def body():
    call = Pcall(stubborn, iargs=[()] * 2)
    call.start()
    call.join()

in_daemon_thread(body)
"""

# A record that stops after its header and first byte: join() waits inside it.
HALF_RECORD = """
def half_record(*args):
    announce()
    os.write(call._queue._writer.fileno(), (100).to_bytes(4, "big") + b"\\x80")
    os.write(ready_w, b"h")
    while True:
        time.sleep(1)

call = Pcall(half_record, iargs=[()] * 2)

def body():
    call.start()
    call.join()

in_daemon_thread(body)
"""

# Two joins of one call: one decides (a failure's str() takes a while) while
# the other waits for it.
TWO_JOINS = """
class SlowError(Exception):
    def __str__(self):
        time.sleep(1)
        return "slow"

def fail_slowly(*args):
    raise SlowError

call = Pcall(fail_slowly, iargs=[()] * 2)
call.start()
for _ in range(2):
    in_daemon_thread(call.join)
"""

# Run before the module is imported: a child handler installed before the
# module's runs first (glibc's pthread_atfork, which ctypes cannot reach);
# waiting for ever, it keeps every child from reporting, so the clean-up
# waits for the reports.
NO_REPORTS = """
import ctypes
ctypes.CDLL(None).__register_atfork(None, None, ctypes.CDLL(None).pause, None)
"""

# (path, site): the blocks that bring the thread there, and how many threads
# join the call (one of them is ended).
INJECTED = {
    ("start", "stop.grace"): ((START_FAILS,), 1),
    ("start", "stop.reap"): ((START_FAILS,), 1),
    ("start", "fork_watch.wait"): ((NO_REPORTS, START_FAILS), 1),
    ("join poll", "reader.poll"): ((JOIN,), 1),
    ("reader", "reader.read"): ((HALF_RECORD,), 1),
    ("reader", "reader.wait"): ((HALF_RECORD,), 1),
    ("time limit", "stop.grace"): ((TIME_LIMIT,), 1),
    ("time limit", "stop.reap"): ((TIME_LIMIT,), 1),
    ("time limit", "fork_watch.wait"): ((NO_REPORTS, TIME_LIMIT), 1),
    ("pcall", "stop.grace"): ((PCALL_CLEANUP,), 1),
    ("pcall", "stop.reap"): ((PCALL_CLEANUP,), 1),
    ("pcall", "fork_watch.wait"): ((NO_REPORTS, PCALL_CLEANUP), 1),
    ("two joins", "join.pause"): ((TWO_JOINS,), 2),
}

# Python code called by our frames ends the thread: the blocks of each case.
FROM_PYTHON = {
    "time.sleep": (
        """
        fanout.time = types.SimpleNamespace(time=time.time, sleep=lambda seconds: end_thread())
        """,
        JOIN,
    ),
    # The first call is start()'s, before any child.
    "time.time": (
        """
        calls = []

        def now():
            calls.append(None)
            if len(calls) > 1:
                end_thread()
            return time.time()

        fanout.time = types.SimpleNamespace(time=now, sleep=time.sleep)

        def body():
            call = Pcall(stubborn, iargs=[()] * 2, timeout=30)
            call.start()
            call.join()

        in_daemon_thread(body)
        """,
    ),
    "is_alive": (
        """
        class Ends(ChildLabor):
            def is_alive(self):
                end_thread()

        fanout.ChildLabor = Ends
        """,
        JOIN,
    ),
    # Read by the time limit's log lines, before any child is asked to end.
    "pid": (
        """
        armed = False

        class Ends(ChildLabor):
            @property
            def pid(self):
                if armed:
                    end_thread()
                return super().pid

        fanout.ChildLabor = Ends

        def body():
            global armed
            call = Pcall(stubborn, iargs=[()] * 2, timeout=0.3)
            call.start()
            armed = True
            call.join()

        in_daemon_thread(body)
        """,
    ),
    # Ended in handle(), not emit(): a lock held by an ended thread stays
    # held, and logging's clean-up at exit takes the handler's.
    "log handler": (
        """
        class Ends(logging.Handler):
            def handle(self, record):
                end_thread()

        logging.getLogger(fanout.__name__).addHandler(Ends())
        """,
        TIME_LIMIT,
    ),
    # In our call made by a note while the time limit's check fails (a
    # handler runs): caught there, the unwind would end the process.
    "nested call": (
        """
        armed = False

        class Ends(ChildLabor):
            @property
            def pid(self):
                if armed:
                    end_thread()
                return super().pid

        fanout.ChildLabor = Ends

        class Timeout:
            def __bool__(self):
                return True

            def __add__(self, other):
                raise TypeError("no sum")

            def __repr__(self):
                global armed
                armed = True
                return repr(call.pids())

        call = Pcall(stubborn, iargs=[()] * 2, timeout=Timeout())

        def body():
            call.start()
            call.join()

        in_daemon_thread(body)
        """,
    ),
    # The units come from a generator: freeing the call after its clean-up
    # frees their arguments.
    "__del__": (
        """
        class Ends:
            def __del__(self):
                end_thread()

        def fail(unit):
            announce()
            raise ValueError("refused")

        in_daemon_thread(lambda: Pcall.pcall(fail, iargs=((Ends(),) for _ in range(2))))
        """,
    ),
}

# A real exit while the thread is inside each path: the blocks that bring it
# there and wait for it there (the interpreter exits once they are done).
AT_EXIT = {
    "start": (
        """
        class Lingers(ChildLabor):
            def start(self):
                super().start()
                if self._index == 1:
                    os.write(ready_w, b"i")
                    while True:
                        time.sleep(0.001)

        fanout.ChildLabor = Lingers
        in_daemon_thread(lambda: Pcall(stubborn, iargs=[()] * 2).start())
        wait_for(b"i")
        """,
    ),
    "join poll": (
        """
        def sleep(seconds):
            os.write(ready_w, b"i")
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                time.sleep(0.001)

        fanout.time = types.SimpleNamespace(time=time.time, sleep=sleep)
        """,
        JOIN,
        'wait_for(b"i")',
    ),
    "reader": (HALF_RECORD, 'wait_for(b"h", then=0.3)'),
    # Logged at the time limit, right before the clean-up.
    "grace": (
        """
        class Marks(logging.Handler):
            def emit(self, record):
                os.write(ready_w, b"c")

        logging.getLogger(fanout.__name__).addHandler(Marks())
        """,
        TIME_LIMIT,
        'wait_for(b"c", then=0.2)',
    ),
    # Killed children that is_alive() leaves uncollected keep the reap going.
    "reap": (
        """
        class Lingers(ChildLabor):
            def is_alive(self):
                with open(f"/proc/{self.pid}/stat") as f:
                    if f.read().rpartition(")")[2].split()[0] == "Z":
                        os.write(ready_w, b"z")
                        return True
                return super().is_alive()

        fanout.ChildLabor = Lingers
        """,
        TIME_LIMIT,
        'wait_for(b"z")',
    ),
    "pcall": (PCALL_CLEANUP, 'wait_for(b"c", then=0.2)'),
}
EXITS = 20


def script(*blocks):
    early = [block for block in blocks if block is NO_REPORTS]
    late = [block for block in blocks if block is not NO_REPORTS]
    return "\n".join(textwrap.dedent(block) for block in (*early, PRELUDE, *late))


def start_python(code, env=None):
    # Output to files, not pipes: a child left running would hold a pipe open.
    out, err = (tempfile.TemporaryFile("w+") for _ in range(2))  # noqa: SIM115 (finish() closes)
    process = subprocess.Popen(
        [sys.executable, "-P", "-c", code],
        stdout=out,
        stderr=err,
        text=True,
        env={**os.environ, **(env or {})},
    )
    process.output = out, err
    return process


def announced(out):
    """The children that announced themselves: (pid, start time)."""
    return [
        (int(pid), started)
        for pid, started in re.findall(r"^child (\d+) (\d+)$", out, re.MULTILINE)
    ]


def running_ones(children):
    """Those still running: a zombie (reparented or not) has ended."""
    found = []
    for pid, started in children:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rpartition(")")[2].split()
        except OSError:
            continue
        if fields[19] == started and fields[0] != "Z":
            found.append(pid)
    return found


def finish(process):
    """Waits for the interpreter: its exit code, output and errors, and the
    children it announced that still run (killed here, once counted)."""
    try:
        process.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    texts = []
    for f in process.output:
        with f:
            f.seek(0)
            texts.append(f.read())
    out, err = texts
    left = running_ones(announced(out))
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    return process.returncode, out, err, left


def assert_ended_cleanly(blocks, threads=1, retake_site=None):
    """One thread of the call is ended (the others return), the interpreter
    exits 0, and no child of the call is left running. With `retake_site`,
    the thread is ended where it takes the GIL back there."""
    code = script(*blocks, f"after_thread_end({threads})")
    env = {"OMBREL_UNWIND_AT": retake_site} if retake_site else None
    for _ in range(SITE_ATTEMPTS):
        rc, out, err, left = finish(start_python(code, env))
        assert (rc, left) == (0, []), f"{rc} {left}\n{out}\n{stderr_excerpt(err)}"
        if retake_site is None or ENDED_AT_RETAKE in err:
            break
    else:
        pytest.fail(f"no run of {SITE_ATTEMPTS} got to {retake_site}:\n{out}")
    assert "left" not in out, out
    assert "thread still running" not in out, out
    assert out.count("returned") == threads - 1, out


# What the build says on stderr as it ends a thread at a GIL re-take. Whether
# a run gets to a site can depend on timing (a killed child may be gone by
# the reap's first look): a run that did not is run again.
ENDED_AT_RETAKE = "ombrel: thread ended at the GIL re-take"
SITE_ATTEMPTS = 5


@pytest.mark.skipif(
    not hasattr(fanout, "_unwind_sites"),
    reason="needs a build with OMBREL_UNWIND_SITES (scripts/sanitize makes one)",
)
@pytest.mark.parametrize("path, site", list(INJECTED))
def test_thread_ended_at_a_gil_retake(path, site):
    blocks, threads = INJECTED[path, site]
    assert_ended_cleanly(blocks, threads, retake_site=site)


@pytest.mark.parametrize("where", list(FROM_PYTHON))
def test_thread_ended_by_python_code_the_call_runs(where):
    assert_ended_cleanly(FROM_PYTHON[where])


@pytest.mark.parametrize("path", list(AT_EXIT))
def test_interpreter_exit_with_a_daemon_thread_inside(path):
    # In parallel: each waits mostly for its children and the clean-up.
    processes = [start_python(script(*AT_EXIT[path])) for _ in range(EXITS)]
    outcomes = [finish(p) for p in processes]
    failed = [
        f"exit status {rc}, out:\n{out}\nerr:\n{stderr_excerpt(err)}"
        for rc, out, err, left in outcomes
        if rc != 0 or "never" in out
    ]
    assert not failed, "\n\n".join(failed)


RAW_RELEASE = re.compile(
    r"\b(Py_(BEGIN|END)_ALLOW_THREADS|Py_(UN)?BLOCK_THREADS|PyEval_(SaveThread|RestoreThread"
    r"|AcquireThread|ReleaseThread)|PyGILState_(Ensure|Release))\b"
)


# A handler that would catch a forced unwind, even to rethrow it.
CATCH_ALL = re.compile(r"catch\s*\(\s*(\.\.\.|[\w:\s]*__forced_unwind)")


@pytest.mark.skipif(not NATIVE.is_dir(), reason="needs the source tree")
def test_every_gil_release_goes_through_the_helper():
    # The helper names its site, so the build with OMBREL_UNWIND_SITES can end
    # a thread there; a release made around it would be a site no test reaches.
    assert native_lines(RAW_RELEASE, but={NATIVE / "support" / "gil.hpp"}) == []


@pytest.mark.skipif(not NATIVE.is_dir(), reason="needs the source tree")
def test_no_handler_catches_a_forced_unwind():
    assert native_lines(CATCH_ALL) == []
