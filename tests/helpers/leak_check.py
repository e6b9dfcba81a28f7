"""The leak check of tests/reliability/test_leaks_*.py: every entry point of
both modules, run many times, leaks neither references nor memory.

Each row of a table builds one callable and the objects it touches;
`assert_no_leak` runs it through a warm-up and two batches (n, then 2n calls)
and checks that the touched objects' reference counts are back where they
were after the warm-up, and that the allocated blocks did not grow with the
number of calls. The rows that fork real children run fewer times.

Importable as `leak_check`: pytest puts this directory on sys.path. A table
module imports the `leak_env` fixture, which its tests take as `env` and
hand to `run_case` with each row.
"""

import gc
import logging
import multiprocessing
import sys
import types

import pytest
from limits import rounds

from ombrel.async_ import fanout, synchronize
from ombrel.async_.fanout import ChildLabor, Pcall
from ombrel.async_.synchronize import Lockable, LockableMeta, locked

# Blocks the second batch may gain, or gain over the first, without counting
# as a leak.
SLACK = 4
# Batch sizes: calls in the parent, and calls that fork children.
IN_PROCESS = rounds(100, 25)
FORKING = rounds(8, 2)
# With PYTHONMALLOC=malloc (the sanitizer run) the interpreter counts no
# blocks: only the reference counts are checked then.
BLOCKS_COUNTED = sys.getallocatedblocks() > 0


# The interpreter's type attribute cache keeps the names it has seen alive,
# up to a few thousand entries: emptied before each count.
clear_caches = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache


def settle():
    # multiprocessing keeps the process object of an ended child that nobody
    # joined until its next start() or active_children(): whether a call
    # joins a child or only collects its exit code depends on when the child
    # ended, so the objects it keeps are dropped before each count.
    multiprocessing.active_children()
    clear_caches()
    gc.collect()


def describe(obj):
    text = repr(obj)
    return text if len(text) <= 70 else text[:67] + "..."


def assert_no_leak(call, watched=(), n=IN_PROCESS, warmup=None, slack=SLACK):
    """Runs `call` warmup + n + 2n times. Fails if a watched object's reference
    count moved after the warm-up, or if the batch of 2n calls gained more
    than `slack` blocks, and more than `slack` beyond the batch of n: a leak
    grows with the number of calls, a cache filled once does not."""
    watched = list(watched)
    for _ in range(max(3, n // 5) if warmup is None else warmup):
        call()
    settle()
    before = [sys.getrefcount(o) for o in watched]
    start = sys.getallocatedblocks()
    for _ in range(n):
        call()
    settle()
    middle = sys.getallocatedblocks()
    for _ in range(2 * n):
        call()
    settle()
    end = sys.getallocatedblocks()
    after = [sys.getrefcount(o) for o in watched]

    moved = [
        f"{describe(o)}: {b} -> {a}"
        for o, b, a in zip(watched, before, after, strict=True)
        if a != b
    ]
    assert not moved, f"reference counts changed over {3 * n} calls:\n  " + "\n  ".join(moved)
    first, second = middle - start, end - middle
    assert second <= slack or second - first <= slack, (
        f"allocated blocks grew by {first} over {n} calls and by {second} over "
        f"{2 * n} calls: about {(second - first) / n:.2f} blocks leaked per call"
    )


def touched(*roots):
    """The roots and the objects directly inside them."""
    found = []
    for root in roots:
        found.append(root)
        if isinstance(root, dict):
            found.extend(root.values())
        elif isinstance(root, (list, tuple)):
            found.extend(root)
    return found


def module_objects():
    """What every call may touch: both modules, their namespaces, the classes'
    members, the native function types (each function made holds its type),
    Pcall's defaults and its shared ckwargs."""
    found = [fanout, synchronize, type(Pcall.start), type(locked)]
    for module in (fanout, synchronize):
        found += [v for k, v in vars(module).items() if not k.startswith("__")]
    for cls in (Pcall, ChildLabor, Lockable, LockableMeta):
        found += list(vars(cls).values())
    defaults = Pcall.__init__.__defaults__
    found += touched(defaults, Lockable.__init__.__kwdefaults__, Lockable.acquire.__defaults__)
    return found


class Dropping(logging.Filter):
    """Drops every record after it is made; `seen(record)`, when set, is called first."""

    def __init__(self):
        super().__init__()
        self.seen = None

    def filter(self, record):
        if self.seen is not None:
            self.seen(record)
        return False


# Named apart from the tests' `env` argument, which would shadow an import
# of the same name.
@pytest.fixture(name="env")
def leak_env(monkeypatch, request):
    """What a row may use: monkeypatch, the log filter, and a finalizer for
    what it starts. The modules' real loggers stay in use and make their
    records, but the filter drops them before any handler (the test run's log
    capture) keeps them."""
    dropping = Dropping()
    for module in (fanout, synchronize):
        module.logger.addFilter(dropping)
    yield types.SimpleNamespace(
        monkeypatch=monkeypatch, logs=dropping, finalize=request.addfinalizer
    )
    for module in (fanout, synchronize):
        module.logger.removeFilter(dropping)


def run_case(make, env, n, warmup=None):
    call, watched = make(env)
    assert_no_leak(call, [*watched, *module_objects()], n=n, warmup=warmup)
    assert Pcall.__init__.__defaults__[3] == {}


class Boom(Exception):
    """What the rows raise on purpose."""


def swallowing(error, body):
    """A call of `body` that must raise `error`."""

    def call():
        try:
            body()
        except error:
            return
        raise AssertionError(f"{error.__name__} not raised")

    return call
