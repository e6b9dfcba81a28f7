"""Native calls in threads with small stacks: an ordinary call works in the
smallest stack threading.stack_size() allows, and recursion through our
functions ends in RecursionError before the stack runs out, whatever its
size. Each case runs in a fresh interpreter, so a stack overflow shows as a
death by signal instead of ending the test run."""

import subprocess
import sys
import textwrap

import pytest
from processes import stderr_excerpt

TIMEOUT = 120

# Stack sizes in KiB; 0 is the system's default. 32 KiB is the smallest
# that threading.stack_size() accepts.
SIZES = [32, 64, 0]

SCRIPT = """
import logging, sys, threading
from ombrel.async_.fanout import Pcall
from ombrel.async_.synchronize import Lockable, LockableMeta, locked

mode, kind, size, limit = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
if limit:
    sys.setrecursionlimit(limit)
# The interpreter's own frames (logging's among them) can fill a small stack
# without ours: nothing is logged.
logging.disable(logging.CRITICAL)
depth = 0

class Decorated:
    @locked
    def down(self, n):
        global depth
        depth = n
        return self.down(n + 1) if mode == "deep" else n + 1

    @locked
    def __str__(self):
        return "decorated"

class Based(Lockable):
    @Lockable.locked
    def down(self, n):
        global depth
        depth = n
        return self.down(n + 1) if mode == "deep" else n + 1

class Meta(metaclass=LockableMeta):
    def down(self, n):
        global depth
        depth = n
        return self.down(n + 1) if mode == "deep" else n + 1

class Again(Pcall):
    # Each call's construction makes the next one.
    def __init__(self, *args, **kwargs):
        global depth
        depth += 1
        type(self).pcall(abs, iargs=[(-1,)])

class Taken:
    # A lock another thread holds: every try fails, and the waiting
    # warning formats str(obj), whose call tries again...
    def __init__(self):
        self.tries = 0

    def acquire(self, block=True, timeout=None):
        assert not block, "waited for a lock that is never released"
        self.tries += 1
        return False

    def release(self):
        pass

def call():
    if kind == "locked":
        return Decorated().down(1)
    if kind == "lockable":
        return Based().down(1)
    if kind == "meta":
        return Meta().down(1)
    if kind == "pcall":
        return (Again if mode == "deep" else Pcall).pcall(abs, iargs=[(-1,)])
    if kind == "warning":
        global depth
        obj = Decorated()
        obj.__lock__ = Taken()
        try:
            return str(obj)
        finally:
            depth = obj.__lock__.tries
    raise AssertionError(kind)

def run():
    try:
        print(call())
    except RecursionError:
        print("RecursionError", depth)

if size:
    threading.stack_size(size * 1024)
thread = threading.Thread(target=run)
thread.start()
thread.join()
"""


def run_case(mode, kind, size, limit=0):
    done = subprocess.run(
        [sys.executable, "-P", "-c", textwrap.dedent(SCRIPT), mode, kind, str(size), str(limit)],
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
        check=False,
    )
    assert done.returncode == 0, f"exit status {done.returncode}\n{stderr_excerpt(done.stderr)}"
    return done.stdout.split()


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize(
    "kind, result",
    [("locked", "2"), ("lockable", "2"), ("meta", "2"), ("pcall", "(1,)")],
)
def test_an_ordinary_call_works(kind, result, size):
    assert run_case("call", kind, size) == [result]


@pytest.mark.parametrize("limit", [0, 1_000_000], ids=["default-limit", "huge-limit"])
@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("kind", ["locked", "lockable", "meta", "pcall", "warning"])
def test_deep_recursion_ends_in_recursion_error(kind, size, limit):
    outcome, depth = run_case("deep", kind, size, limit)
    assert outcome == "RecursionError"
    # It went down some levels before the stack was nearly full.
    assert int(depth) > 1


# At the deepest level that the check lets through, the room it keeps is
# enough for what a handler of RecursionError may do there.
DEEPEST = """
import io, logging, sys, threading, traceback
from ombrel.async_.synchronize import locked

size, action = int(sys.argv[1]), sys.argv[2]
sys.setrecursionlimit(1_000_000)
assert "email.mime.text" not in sys.modules  # the import below is a cold one
logger = logging.getLogger("deepest")
logger.propagate = False
logger.addHandler(logging.StreamHandler(io.StringIO()))

def act():
    if action == "import":
        import email.mime.text
        return email.mime.text.MIMEText.__name__
    if action == "traceback":
        return traceback.format_exc().splitlines()[-1]
    logger.exception("at the deepest level")
    return logger.handlers[0].stream.getvalue().splitlines()[0]

class Deep:
    @locked
    def down(self, n):
        try:
            return self.down(n + 1)
        except RecursionError as error:
            # Raised by the stack check, not by the recursion limit.
            assert "stack is nearly full" in str(error), error
            return n, act()

def run():
    depth, done = Deep().down(1)
    print(depth > 1, done)

threading.stack_size(size * 1024)
thread = threading.Thread(target=run)
thread.start()
thread.join()
"""

ACTED = {
    "import": "MIMEText",
    "traceback": "RecursionError: maximum recursion depth exceeded (the thread's stack is nearly full)",
    "log": "at the deepest level",
}


@pytest.mark.parametrize("size", [128, 256])
@pytest.mark.parametrize("action", ACTED)
def test_room_at_the_deepest_level(action, size):
    done = subprocess.run(
        [sys.executable, "-P", "-c", textwrap.dedent(DEEPEST), str(size), action],
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
        check=False,
    )
    assert done.returncode == 0, f"exit status {done.returncode}\n{stderr_excerpt(done.stderr)}"
    assert done.stdout.strip() == f"True {ACTED[action]}"
