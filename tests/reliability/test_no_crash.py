"""Uses that must never kill the interpreter: a thread ended at interpreter
exit inside our frames, recursion through the wrappers, and values of the
wrong type wherever Python code can put them. Each case runs in a fresh
interpreter, so a crash shows as a death by signal."""

import subprocess
import sys
import textwrap

import pytest
from internals import COLLECTION
from processes import stderr_excerpt

TIMEOUT = 60


def run_python(code, *args):
    return subprocess.run(
        [sys.executable, "-P", "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
        check=False,
    )


def assert_clean_exit(done):
    assert done.returncode == 0, f"exit status {done.returncode}\n{stderr_excerpt(done.stderr)}"


EXIT_WHILE_INSIDE = """
import os, sys, threading, time, types
from ombrel.async_ import fanout
from ombrel.async_.synchronize import Lockable, LockableMeta, locked

def busy():
    # Wakes often, so the thread takes the GIL again while the
    # interpreter is finalizing, and the interpreter ends it there.
    inside.set()
    while True:
        time.sleep(0.0005)

class Decorated:
    @locked
    def m(self):
        busy()

class Based(Lockable):
    @Lockable.locked
    def m(self):
        busy()

class Meta(metaclass=LockableMeta):
    def m(self):
        busy()

inside = threading.Event()
pipe = os.pipe()

def until_released(r, w):
    os.close(w)
    os.read(r, 1)

def run():
    kind = sys.argv[1]
    if kind == "join":
        # Called by join()'s loop while the child is alive; it never
        # returns, so the child may end once the thread is inside.
        fanout.time = types.SimpleNamespace(time=time.time, sleep=lambda d: busy())
        call = fanout.Pcall(until_released, iargs=[pipe])
        call.start()
        call.join()
    else:
        {"locked": Decorated, "lockable": Based, "meta": Meta}[kind]().m()

threading.Thread(target=run, daemon=True).start()
inside.wait()
os.write(pipe[1], b"x")
"""


@pytest.mark.parametrize("kind", ["locked", "lockable", "meta", "join"])
@pytest.mark.parametrize("attempt", range(3))
def test_interpreter_exit_with_a_daemon_thread_inside(kind, attempt):
    assert_clean_exit(run_python(EXIT_WHILE_INSIDE, kind))


# A unit's arguments freed while the call's error unwinds through our frames:
# the deallocation runs Python code that lets go of the GIL, and the
# interpreter, exiting meanwhile, ends the thread when it takes it back.
EXIT_WHILE_UNWINDING = """
import os, threading, time
from ombrel.async_.fanout import Pcall

devnull = os.open(os.devnull, os.O_WRONLY)
freeing = threading.Event()

class Noisy:
    def __del__(self):
        freeing.set()
        os.write(devnull, b".")
        time.sleep(0.001)

def fail(units):
    raise ValueError("refused")

def run():
    while True:
        try:
            # From a generator: the call holds the only references.
            Pcall.pcall(fail, iargs=(([Noisy() for _ in range(1000)],) for _ in range(1)))
        except ValueError:
            pass

threading.Thread(target=run, daemon=True).start()
freeing.wait()
"""


@pytest.mark.parametrize("attempt", range(20))
def test_interpreter_exit_while_a_daemon_threads_error_unwinds(attempt):
    assert_clean_exit(run_python(EXIT_WHILE_UNWINDING))


# What is freed while an error unwinds is freed before the caller sees the
# error, and the error is still the one raised.
FREED_WHILE_UNWINDING = """
import gc, weakref
from ombrel.async_.fanout import Pcall

gc.disable()

class Unit:
    def __del__(self):
        try:
            raise KeyError("handled in __del__")
        except KeyError:
            pass

def fail(unit):
    raise ValueError("refused")

unit = Unit()
alive = weakref.ref(unit)
units = ((u,) for u in [unit])
del unit
try:
    Pcall.pcall(fail, iargs=units)
except ValueError as e:
    print(alive() is None, e)
"""


def test_what_an_unwinding_error_frees_is_freed_before_the_caller_sees_it():
    done = run_python(FREED_WHILE_UNWINDING)
    assert_clean_exit(done)
    assert done.stdout.split("\n")[-2] == "True refused", done.stdout


RECURSING_WARNING = """
import logging, sys, threading
from ombrel.async_.synchronize import Lockable, locked

kind, where, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
if limit:
    sys.setrecursionlimit(limit)
logging.disable(logging.CRITICAL)

class Decorated:
    @locked
    def __str__(self):
        return "decorated"

class Based(Lockable):
    @Lockable.locked
    def __str__(self):
        return "based"

obj = Decorated() if kind == "locked" else Based()
str(obj)  # gives a decorated object its lock
held, done = threading.Event(), threading.Event()

def holder():
    with obj.__lock__:
        held.set()
        done.wait()

threading.Thread(target=holder).start()
held.wait()
outcome = []

def victim():
    # The waiting warning formats str(obj), which waits and warns again...
    try:
        str(obj)
    except RecursionError:
        outcome.append("RecursionError")

if where == "main":
    victim()
else:
    threading.stack_size(int(where) * 1024)
    t = threading.Thread(target=victim)
    t.start()
    t.join()
done.set()
print(*outcome)
"""


@pytest.mark.parametrize("kind", ["locked", "lockable"])
@pytest.mark.parametrize("where", ["main", "4096", "512"])
@pytest.mark.parametrize("limit", [0, 1_000_000], ids=["default-limit", "huge-limit"])
def test_recursion_through_the_lock_warning_ends_in_recursion_error(kind, where, limit):
    done = run_python(RECURSING_WARNING, kind, where, str(limit))
    assert_clean_exit(done)
    assert done.stdout.split() == ["RecursionError"]


# Values of the wrong kind wherever Python code can reach them. Each case is
# a snippet run in a fresh interpreter with these names; it must end with
# the exception that the same code written in Python raises (type, and a
# part of the text), or return normally (None).
PRELUDE = """
import os, select, threading, types
from ombrel.async_ import fanout, synchronize
from ombrel.async_.fanout import Pcall
from ombrel.async_.synchronize import Lockable, LockableMeta, locked

class Raising:
    # Every protocol a conversion may ask for fails.
    def __iter__(self): raise LookupError("iter refused")
    def keys(self): raise LookupError("keys refused")
    def __getitem__(self, key): raise LookupError("getitem refused")
    def __index__(self): raise LookupError("index refused")
    def __bool__(self): raise LookupError("bool refused")
    def __len__(self): raise LookupError("len refused")
    def __call__(self, *a, **k): raise LookupError("call refused")

def value(*args, **kwargs):
    return args, kwargs

def child_set(name, v, target=value):
    call = Pcall(target)
    setattr(call._processes[0], name, v)
    return call

def joined(call):
    call.start()
    try:
        call.join()
    finally:
        for p in call._processes:
            if p.pid is not None:
                p.join()
    return call.results

def until_released(r, w):
    os.close(w)
    select.select([r], [], [], 20)

def join_while_alive(prepare=lambda call: None, **kwargs):
    # join() on a call whose child stays alive until join() is over (20 s
    # at most), so that its loop runs at least once.
    r, w = os.pipe()
    call = Pcall(until_released, iargs=[(r, w)], **kwargs)
    call.start()
    prepare(call)
    try:
        call.join()
    finally:
        os.write(w, b"x")

class Plain:
    @locked
    def m(self):
        return 1
"""

RUN_CASE = (
    PRELUDE
    + """
import sys
try:
    exec(sys.argv[1])
except BaseException as e:
    text = str(e).splitlines()[0] if str(e) else ""
    print("RAISED", type(e).__name__, text)
else:
    print("RETURNED")
"""
)

RUNTIME = ("RuntimeError", "without reporting a result")

CASES = {
    # A child's target and its arguments: target(*_args, **_kwargs).
    "args-list": ("assert joined(child_set('_args', [1, 2])) == (((1, 2), {}),)", None),
    "args-str": ("assert joined(child_set('_args', 'ab')) == ((('a', 'b'), {}),)", None),
    "args-None": (
        "joined(child_set('_args', None))",
        ("TypeError", "argument after * must be an iterable, not NoneType"),
    ),
    "args-int": (
        "joined(child_set('_args', 1))",
        ("TypeError", "value() argument after * must be an iterable, not int"),
    ),
    "args-raising": ("joined(child_set('_args', Raising()))", ("LookupError", "iter refused")),
    "kwargs-proxy": (
        "assert joined(child_set('_kwargs', types.MappingProxyType({'x': 1}))) == (((), {'x': 1}),)",
        None,
    ),
    "kwargs-None": (
        "joined(child_set('_kwargs', None))",
        ("TypeError", "argument after ** must be a mapping, not NoneType"),
    ),
    "kwargs-int": (
        "joined(child_set('_kwargs', 1))",
        ("TypeError", "argument after ** must be a mapping, not int"),
    ),
    "kwargs-list": (
        "joined(child_set('_kwargs', [1]))",
        ("TypeError", "argument after ** must be a mapping, not list"),
    ),
    "kwargs-str": (
        "joined(child_set('_kwargs', 'ab'))",
        ("TypeError", "argument after ** must be a mapping, not str"),
    ),
    "kwargs-raising": ("joined(child_set('_kwargs', Raising()))", ("LookupError", "keys refused")),
    "kwargs-not-str-keys": (
        "joined(child_set('_kwargs', {1: 2}))",
        ("TypeError", "keywords must be strings"),
    ),
    "target-None": (
        "joined(child_set('_target', None))",
        ("TypeError", "'NoneType' object is not callable"),
    ),
    "target-int": (
        "joined(child_set('_target', 1))",
        ("TypeError", "'int' object is not callable"),
    ),
    # What the child reads for its record and its failure message.
    "work-None": (
        "c = child_set('_work', None); c._processes[0]._target = None; joined(c)",
        ("AttributeError", "'NoneType' object has no attribute"),
    ),
    "queue-None": ("joined(child_set('_queue', None))", RUNTIME),
    "index-str": ("assert joined(child_set('_index', 'x')) == (((), {}),)", None),
    "index-None": ("assert joined(child_set('_index', None)) == (((), {}),)", None),
    "index-unhashable": (
        "joined(child_set('_index', []))",
        ("TypeError", "unhashable type: 'list'"),
    ),
    "collection-deleted-while-joining": (
        (
            "import time\n"
            "c = Pcall(time.sleep, iargs=[(0.5,)]); c.start(); done = []\n"
            "def churn():\n"
            "    while not done:\n"
            f"        c.__dict__.pop({COLLECTION!r}, None); time.sleep(0.0005)\n"
            "t = threading.Thread(target=churn); t.start()\n"
            "try:\n    c.join()\nfinally:\n    done.append(1); t.join()\n"
            "assert c.results == (None,), c.results"
        ),
        None,
    ),
    "collection-replaced": (
        f"c = Pcall(abs, iargs=[(-1,)]); setattr(c, {COLLECTION!r}, 1); c.start(); c.join()",
        ("TypeError", f"Pcall.{COLLECTION} must be"),
    ),
    # The parent's side.
    "processes-None": (
        "c = Pcall(value); c._processes = None; c.start()",
        ("TypeError", "'NoneType' object is not iterable"),
    ),
    "processes-int": (
        "c = Pcall(value); c._processes = 1; c.join()",
        ("TypeError", "'int' object is not iterable"),
    ),
    "processes-of-ints": (
        "c = Pcall(value); c._processes = [1]; c.start()",
        ("AttributeError", "'int' object has no attribute 'start'"),
    ),
    "processes-raising": (
        "c = Pcall(value); c._processes = Raising(); c.pids",
        ("LookupError", "iter refused"),
    ),
    "livings-of-str": (
        "c = Pcall(value); c._processes = 'ab'; c.livings",
        ("AttributeError", "'str' object has no attribute 'is_alive'"),
    ),
    "starttime-None": (
        "join_while_alive(lambda c: setattr(c, 'starttime', None), timeout=5)",
        ("TypeError", "unsupported operand"),
    ),
    "timeout-str": ("join_while_alive(timeout='5')", ("TypeError", "")),
    "timeout-raising": (
        "join_while_alive(lambda c: setattr(c, 'timeout', Raising()))",
        ("LookupError", "bool refused"),
    ),
    "queue-of-pcall-None": (
        "c = Pcall(abs, iargs=[(-1,)]); c.start(); c._queue = None; c.join()",
        ("AttributeError", "'NoneType' object has no attribute 'empty'"),
    ),
    "queue-of-pcall-raising": (
        "c = Pcall(abs, iargs=[(-1,)]); c.start(); c._queue = Raising(); c.join()",
        ("AttributeError", "'Raising' object has no attribute 'empty'"),
    ),
    # Parameters.
    "targets-None": ("Pcall(None)", ("TypeError", "object of type 'NoneType' has no len()")),
    "iargs-int": ("Pcall(value, iargs=1)", ("TypeError", "'int' object is not iterable")),
    "iargs-raising": ("Pcall(value, iargs=Raising())", ("LookupError", "iter refused")),
    "ikwargs-of-ints": ("Pcall(value, ikwargs=[1])", ("TypeError", "'int' object is not iterable")),
    "ckwargs-None": (
        "Pcall(value, ckwargs=None)",
        ("AttributeError", "'NoneType' object has no attribute 'copy'"),
    ),
    "cargs-int": ("Pcall(value, cargs=1)", ("TypeError", "'int' object is not iterable")),
    "varkwarg-int": ("Pcall(value, x=1)", ("TypeError", "'int' object is not iterable")),
    "lock-factory-None": (
        "Lockable(lock=None)",
        ("TypeError", "'NoneType' object is not callable"),
    ),
    "meta-attrs-None": (
        "LockableMeta('X', (), None)",
        ("AttributeError", "'NoneType' object has no attribute 'items'"),
    ),
    "meta-key-int": (
        "LockableMeta('X', (), {1: 2})",
        ("AttributeError", "'int' object has no attribute 'startswith'"),
    ),
    "meta-items-raising": (
        "class M(dict):\n    def items(self): return Raising()\nLockableMeta('X', (), M())",
        ("LookupError", "iter refused"),
    ),
    "meta-items-of-ints": (
        "class M(dict):\n    def items(self): return [1]\nLockableMeta('X', (), M())",
        ("TypeError", "cannot unpack non-iterable int object"),
    ),
    # What Python calls that we make hand back.
    "units-None": (
        "class P(Pcall):\n    def _build_arguments(self): return None\nP(value)",
        ("TypeError", "'NoneType' object is not iterable"),
    ),
    "units-of-ints": (
        "class P(Pcall):\n    def _build_arguments(self): return [1]\nP(value)",
        ("TypeError", "argument after ** must be a mapping, not int"),
    ),
    "units-of-raising": (
        "class P(Pcall):\n    def _build_arguments(self): return [Raising()]\nP(value)",
        ("LookupError", "keys refused"),
    ),
    "units-not-str-keys": (
        "class P(Pcall):\n    def _build_arguments(self): return [{1: 2}]\nP(value)",
        ("TypeError", "keywords must be strings"),
    ),
    "is-alive-raising": (
        "c = Pcall(abs, iargs=[(-1,)]); c.start(); c._processes[0].join(); c._processes[0].is_alive = Raising(); c.join()",
        ("LookupError", "call refused"),
    ),
    "log-context-None": (
        "fanout.managed_handlers = types.SimpleNamespace(tasklog=types.SimpleNamespace(consolidate_next_forked_logfile=lambda: None)); Pcall(value).start()",
        ("TypeError", "'NoneType' object does not support the context manager protocol"),
    ),
    "clock-None": (
        "fanout.time = types.SimpleNamespace(time=lambda: None, sleep=lambda d: None); join_while_alive(timeout=5)",
        ("TypeError", "unsupported operand"),
    ),
    "stack-None": (
        "import inspect; fanout.inspect = types.SimpleNamespace(stack=lambda: None); child_set('_x', 0)._processes[0]._get_steps()",
        ("TypeError", "'NoneType' object is not iterable"),
    ),
    "stack-of-ints": (
        "fanout.inspect = types.SimpleNamespace(stack=lambda: [1]); child_set('_x', 0)._processes[0]._get_steps()",
        ("AttributeError", "'int' object has no attribute 'frame'"),
    ),
    "acquire-result-raising": (
        "o = Plain(); o.__lock__ = types.SimpleNamespace(acquire=lambda **k: Raising(), release=lambda: None); o.m()",
        ("LookupError", "bool refused"),
    ),
    # Module-level names rebound.
    "fanout-multiprocessing-None": (
        "fanout.multiprocessing = None; Pcall(value)",
        ("AttributeError", "'NoneType' object has no attribute 'SimpleQueue'"),
    ),
    "fanout-ChildLabor-None": (
        "fanout.ChildLabor = None; Pcall(value)",
        ("TypeError", "'NoneType' object is not callable"),
    ),
    "fanout-itertools-None": (
        "fanout.itertools = None; Pcall(value)",
        ("AttributeError", "'NoneType' object has no attribute 'repeat'"),
    ),
    "fanout-functools-None": (
        "fanout.functools = None; Pcall(value)",
        ("AttributeError", "'NoneType' object has no attribute 'partial'"),
    ),
    "fanout-time-None": (
        "fanout.time = None; Pcall(value).start()",
        ("AttributeError", "'NoneType' object has no attribute 'time'"),
    ),
    "fanout-os-None": (
        "c = Pcall(value); c.start(); c._processes[0].join(); c._processes[0]._popen.returncode = None; fanout.os = None; c.kill()",
        ("AttributeError", "'NoneType' object has no attribute 'kill'"),
    ),
    "fanout-logger-None": ("fanout.logger = None; joined(child_set('_target', None))", RUNTIME),
    "fanout-wrapper-None": (
        "fanout.ExceptionWithTraceback = None; joined(child_set('_target', None))",
        RUNTIME,
    ),
    "sync-multiprocessing-None": (
        "synchronize.multiprocessing = None; Plain().m()",
        ("AttributeError", "'NoneType' object has no attribute 'RLock'"),
    ),
    "sync-functools-None": (
        "synchronize.functools = None; locked(len)",
        ("AttributeError", "'NoneType' object has no attribute 'wraps'"),
    ),
    "sync-inspect-None": (
        "synchronize.inspect = None\nclass X(metaclass=LockableMeta):\n    def m(self): pass",
        ("AttributeError", "'NoneType' object has no attribute 'isfunction'"),
    ),
    "sync-locked-None": (
        "synchronize.locked = None\nclass X(metaclass=LockableMeta):\n    def m(self): pass",
        ("TypeError", "'NoneType' object is not callable"),
    ),
    "sync-logger-None": (
        (
            "o = Plain(); o.m(); o.__lock__.acquire()  # held by this thread\n"
            "synchronize.logger = None\n"
            "q = []\n"
            "def other():\n    try: o.m()\n    except BaseException as e: q.append(e)\n"
            "t = threading.Thread(target=other); t.start(); t.join(); o.__lock__.release(); raise q[0]"
        ),
        ("AttributeError", "'NoneType' object has no attribute 'warning'"),
    ),
    "lock-None": (
        "o = Plain(); o.__lock__ = None; o.m()",
        ("AttributeError", "'NoneType' object has no attribute 'acquire'"),
    ),
    "lock-int-lockable": (
        "class L(Lockable):\n    @Lockable.locked\n    def m(self): pass\nl = L(); l.__lock__ = 1; l.m()",
        ("AttributeError", "'int' object has no attribute 'acquire'"),
    ),
    "lock-raising-release": (
        "o = Plain(); o.__lock__ = types.SimpleNamespace(acquire=lambda **k: True, release=Raising()); o.m()",
        ("LookupError", "call refused"),
    ),
    "lock-missing-lockable": (
        "class L(Lockable):\n    def __init__(self): pass\n    @Lockable.locked\n    def m(self): pass\nL().m()",
        ("AttributeError", "__lock__"),
    ),
}


@pytest.mark.parametrize("case", list(CASES))
def test_values_of_the_wrong_kind(case):
    code, expected = CASES[case]
    done = run_python(RUN_CASE, code)
    assert done.returncode == 0, f"exit status {done.returncode}\n{stderr_excerpt(done.stderr)}"
    last = done.stdout.strip().splitlines()[-1]
    if expected is None:
        assert last == "RETURNED", done.stdout + stderr_excerpt(done.stderr)
    else:
        kind, text = expected
        assert last.startswith(f"RAISED {kind} "), last
        assert text in last, last
