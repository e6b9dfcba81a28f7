"""Every entry point of both modules, run many times, leaks neither references nor memory.

Each row of the tables below builds one callable and the objects it touches;
`assert_no_leak` runs it through a warm-up and two batches (n, then 2n calls)
and checks that the touched objects' reference counts are back where they
were after the warm-up, and that the allocated blocks did not grow with the
number of calls. The rows that fork real children run fewer times.
"""

import abc
import ctypes
import functools
import gc
import logging
import multiprocessing.queues
import os
import sys
import threading
import time
import types
import warnings

import pytest
from internals import write_lock, write_raw
from joins import after, join_together
from limits import LIMIT

from ombrel.async_ import fanout, synchronize
from ombrel.async_.fanout import ChildLabor, Pcall
from ombrel.async_.synchronize import Lockable, LockableMeta, locked
from ombrel.trelmo.signals import TerminateStepSignal, TrelmoStepFailedSignal
from ombrel.trelmo.steps import Step, Steps

# Blocks the second batch may gain, or gain over the first, without counting
# as a leak.
SLACK = 4
# Batch sizes: calls in the parent, and calls that fork children.
IN_PROCESS = 100
FORKING = 8
FORK = multiprocessing.get_context("fork")
# With PYTHONMALLOC=malloc (the sanitizer run) the interpreter counts no
# blocks: only the reference counts are checked then.
BLOCKS_COUNTED = sys.getallocatedblocks() > 0


# --- the check -----------------------------------------------------------

# The interpreter's type attribute cache keeps the names it has seen alive,
# up to a few thousand entries: emptied before each count.
clear_caches = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache


def settle():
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


@pytest.fixture(autouse=True)
def logs():
    """The modules' real loggers stay in use and make their records, but a
    filter drops them before any handler (the test run's log capture) keeps them."""
    dropping = Dropping()
    for module in (fanout, synchronize):
        module.logger.addFilter(dropping)
    yield dropping
    for module in (fanout, synchronize):
        module.logger.removeFilter(dropping)


@pytest.fixture
def env(monkeypatch, request, logs):
    """What a row may use: monkeypatch, the log filter, and a finalizer for
    what it starts."""
    return types.SimpleNamespace(monkeypatch=monkeypatch, logs=logs, finalize=request.addfinalizer)


def run_case(make, env, n, warmup=None):
    call, watched = make(env)
    assert_no_leak(call, [*watched, *module_objects()], n=n, warmup=warmup)
    assert Pcall.__init__.__defaults__[3] == {}


# --- the check checked ---------------------------------------------------

KEPT = []


class TestTheCheck:
    @pytest.mark.parametrize("n", [IN_PROCESS, FORKING])
    def test_one_reference_per_call_is_caught(self, n):
        kept = object()

        def leak():
            KEPT.append(kept)

        try:
            with pytest.raises(AssertionError, match="reference counts changed"):
                assert_no_leak(leak, [kept], n=n)
        finally:
            KEPT.clear()

    @pytest.mark.skipif(not BLOCKS_COUNTED, reason="the allocator counts no blocks")
    @pytest.mark.parametrize("n", [IN_PROCESS, FORKING])
    def test_one_new_object_per_call_is_caught(self, n):
        def leak():
            KEPT.append(object())

        try:
            with pytest.raises(AssertionError, match="blocks leaked per call"):
                assert_no_leak(leak, n=n)
        finally:
            KEPT.clear()

    def test_cache_filled_once_after_the_warm_up_passes(self):
        calls = []

        def fills_late():
            calls.append(None)
            if len(calls) == 10:
                KEPT.extend(object() for _ in range(100))

        try:
            assert_no_leak(fills_late, n=20, warmup=5)
        finally:
            KEPT.clear()


# --- fanout, in the parent ---------------------------------------------------


class Boom(Exception):
    pass


def target(*args, **kwargs):
    return args


def other(*args, **kwargs):
    return kwargs


def fail(*args, **kwargs):
    raise Boom("child failed")


def terminate_step(*args, **kwargs):
    raise TerminateStepSignal("step ended")


def interrupt(*args, **kwargs):
    raise KeyboardInterrupt


def exit_with(code):
    os._exit(code)


def sleep_long():
    time.sleep(LIMIT)


def swallowing(error, body):
    """A call of `body` that must raise `error`."""

    def call():
        try:
            body()
        except error:
            return
        raise AssertionError(f"{error.__name__} not raised")

    return call


def construct_full(env):
    cargs = (object(), object())
    iargs = [(object(),), (object(),)]
    ckwargs = {"c": object()}
    ikwargs = [{"i": object()}, {"i": object()}]
    values = [object(), object()]
    return (
        lambda: Pcall(target, 10, cargs, iargs, ckwargs, ikwargs, v=values),
        touched(cargs, iargs, ckwargs, ikwargs, values),
    )


def construct_targets(env):
    targets = [target, other, target]
    cargs = [object()]
    return lambda: Pcall(targets, cargs=cargs), touched(targets, cargs)


def construct_targets_iargs(env):
    targets = [target, other]
    iargs = [(object(),), (object(),)]
    return lambda: Pcall(targets, iargs=iargs), touched(targets, iargs, *iargs)


def read_defaults(env):
    return lambda: Pcall.__init__.__defaults__, [Pcall.__init__]


def construct_defaults(env):
    return lambda: Pcall(target), [target]


def construct_pairs(env):
    ikwargs = [[("k", object())], {"k": object()}.items()]
    ckwargs = types.MappingProxyType({"c": object()})
    return (
        lambda: Pcall(target, ckwargs=ckwargs, ikwargs=ikwargs),
        touched(ikwargs, ckwargs, *ikwargs),
    )


def construct_uneven(env):
    iargs = [(object(),), (object(),)]
    values = [object()]

    def call():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            Pcall(target, iargs=iargs, timout=values)

    return call, touched(iargs, values)


def construct_override(env):
    made = object()

    class Custom(Pcall):
        def _build_arguments(self):
            yield {"target": target, "args": (made,)}
            yield {"target": other, "name": "second"}

    return lambda: Custom(target), [made, Custom]


def unstarted(env):
    marker = object()
    return Pcall(target, iargs=[(marker,), (marker,), (marker,)]), marker


def pids_unstarted(env):
    call, marker = unstarted(env)
    return lambda: call.pids, [call, marker, *call._processes]


def livings_unstarted(env):
    call, marker = unstarted(env)
    return lambda: call.livings, [call, marker, *call._processes]


def started(call):
    call.start()
    return call


def joined(env):
    marker = object()
    call = started(Pcall([target, target], iargs=[(marker,), (marker,)]))
    call.join()
    return call, marker


def views_running(env):
    call = started(Pcall([sleep_long, sleep_long]))

    def end():
        call.kill()
        call.join()

    env.finalize(end)

    def views():
        assert len(call.livings) == 2
        assert None not in call.pids

    return views, [call, *call._processes]


def pids_joined(env):
    call, marker = joined(env)
    return lambda: call.pids, [call, marker, *call._processes]


def livings_joined(env):
    call, marker = joined(env)
    return lambda: call.livings, [call, marker, *call._processes]


def join_again(env):
    call, marker = joined(env)
    return call.join, [call, marker, call.results, *call._processes]


def kill_joined(env):
    call, marker = joined(env)
    return call.kill, [call, marker, *call._processes]


def terminate_joined(env):
    call, marker = joined(env)
    return call.terminate, [call, marker, *call._processes]


def kill_unstarted(env):
    call, marker = unstarted(env)
    return swallowing(TypeError, call.kill), [call, marker, *call._processes]


def terminate_unstarted(env):
    call, marker = unstarted(env)
    return call.terminate, [call, marker, *call._processes]


class Nameless:
    """A callable object without __name__."""

    def __call__(self):
        return None


class FailingName:
    @property
    def __name__(self):
        raise Boom("no name")

    def __call__(self):
        return None


def child_labor_init(make_target, error=None, by_keyword=False, **extra):
    """ChildLabor() with an object index and queue, passed by position or by
    keyword; `error` is what it must raise."""

    def make(env):
        index, queue, arg, value = object(), object(), object(), object()
        callee = make_target()
        args, kwargs = (arg,), {"k": value}
        first = {"index": index, "queue": queue} if by_keyword else {}
        positional = () if by_keyword else (index, queue)
        body = lambda: ChildLabor(
            *positional, target=callee, args=args, kwargs=kwargs, **first, **extra
        )
        return (
            (body if error is None else swallowing(error, body)),
            [index, queue, arg, value, callee, args, kwargs],
        )

    return make


class Holder:
    """Stands for a running test case: its method frames have `self` bound to it."""

    def __init__(self, internal):
        self.parameters = types.SimpleNamespace(internal=internal)

    def call(self, fn, *args):
        return fn(*args)


def chain(depth):
    root = node = Steps()
    for k in range(depth):
        step = Step(f"s{k}")
        node.steps.append(step)
        node = step
    return root, node


def looping():
    node = Step("loop")
    node.steps.append(node)
    return node


def finding(internal, expected):
    def make(env):
        child = ChildLabor(0, None)
        if internal is None:

            def call():
                assert child._get_steps() is None

            return call, [child]
        holder = Holder(internal())

        def call():
            assert holder.call(child._get_steps) is expected(holder)

        return call, [
            child,
            holder,
            holder.parameters.internal,
            *holder.parameters.internal.values(),
        ]

    return make


def steps_of(holder):
    return holder.parameters.internal["steps"]


def deepest_of(holder):
    node = steps_of(holder)
    while node.steps:
        node = node.steps[-1]
    return node


class ExplodingGet(dict):
    def get(self, key, default=None):
        raise LookupError(key)


class ListQueue:
    def __init__(self):
        self.records = []

    def put(self, record):
        self.records.append(record)


def running(body, error=None, in_case=False):
    """child.run() in the parent; `error` is what it must raise (no record then)."""

    def make(env):
        queue = ListQueue()
        arg, value = object(), object()
        child = ChildLabor(index=2, queue=queue, target=body, args=(arg,), kwargs={"k": value})
        holder = Holder({"steps": Steps()})
        run = functools.partial(holder.call, child.run) if in_case else child.run
        checked = run if error is None else swallowing(error, run)

        def call():
            checked()
            assert len(queue.records) == (error is None)
            queue.records.clear()

        return call, [child, queue, arg, value, body, holder, steps_of(holder)]

    return make


def handling_fails(env):
    class Broken:
        def __call__(self, exc):
            raise LookupError("handling failed")

    broken = Broken()
    env.monkeypatch.setattr(fanout, "ExceptionWithTraceback", broken)
    call, watched = running(fail, LookupError)(env)
    return call, [*watched, broken]


# (id, args, kwargs, exception type)
PCALL_FAILURES = [
    ("varkwarg-not-iterable", (target,), {"v": 5}, TypeError),
    ("varkwarg-object", (target,), {"v": object()}, TypeError),
    ("iargs-not-iterable", (target,), {"iargs": 5}, TypeError),
    ("ikwargs-not-iterable", (target,), {"ikwargs": object()}, TypeError),
    ("targets-no-length", (object(),), {}, TypeError),
    ("targets-generator", ((t for t in [target]),), {}, TypeError),
    ("targets-int", (5,), {"iargs": [(1,)]}, TypeError),
    ("no-targets", ([],), {}, ValueError),
    ("no-targets-empty-inputs", ([],), {"iargs": [], "ikwargs": []}, ValueError),
    ("no-targets-with-iargs", ([],), {"iargs": [(1,)]}, StopIteration),
    ("no-targets-with-varkwarg", ([],), {"v": [1, 2]}, StopIteration),
    ("iargs-item-not-iterable", (target,), {"iargs": [(object(),), 5]}, TypeError),
    ("ckwargs-none", (target,), {"ckwargs": None}, AttributeError),
    ("ckwargs-no-copy", (target,), {"ckwargs": (("a", 1),)}, AttributeError),
    ("ikwargs-item-int", (target,), {"ikwargs": [{"a": object()}, 5]}, TypeError),
    ("ikwargs-item-not-pairs", (target,), {"ikwargs": [[1]]}, TypeError),
    ("ikwargs-item-short-pair", (target,), {"ikwargs": [[("a",)]]}, ValueError),
    ("empty-varkwarg", (target,), {"v": []}, IndexError),
    ("empty-varkwarg-beside-iargs", (target,), {"iargs": [(1,), (2,)], "v": []}, IndexError),
    ("child-kwargs-not-a-mapping", ([target, other],), {"ckwargs": [1]}, TypeError),
    ("misspelt-keyword", (target,), {"timout": 5}, TypeError),
    # Uneven inputs warn; warnings are errors here.
    (
        "uneven-inputs",
        ([target, other],),
        {"iargs": [(1,), (2,), (3,)], "timout": [5]},
        RuntimeWarning,
    ),
    ("iargs-not-iterable", (target,), {"iargs": 5}, TypeError),
]


def construction_failure(args, kwargs, error, with_cargs):
    """Pcall() that must fail; with_cargs adds timeout and cargs by position."""

    def make(env):
        cargs = (object(),)
        more = (None, cargs) if with_cargs else ()
        return (
            swallowing(error, lambda: Pcall(*args, *more, **kwargs)),
            touched(*args, cargs, *kwargs.values()),
        )

    return make


def custom_units(units, error):
    def make(env):
        class Custom(Pcall):
            def _build_arguments(self):
                return units()

        return swallowing(error, lambda: Custom(target)), [Custom]

    return make


def raising_units():
    raise KeyError("units")


FANOUT_CASES = [
    pytest.param(construct_full, id="Pcall()-every-input"),
    pytest.param(construct_targets, id="Pcall()-list-of-targets"),
    pytest.param(construct_targets_iargs, id="Pcall()-list-of-targets-with-iargs"),
    pytest.param(construct_defaults, id="Pcall()-defaults"),
    pytest.param(construct_pairs, id="Pcall()-pairs-and-mapping-proxy"),
    pytest.param(construct_override, id="Pcall()-overridden-units"),
    pytest.param(construct_uneven, id="Pcall()-uneven-inputs-warning-ignored"),
    pytest.param(read_defaults, id="Pcall.__init__.__defaults__"),
    pytest.param(child_labor_init(Nameless), id="ChildLabor()-nameless-target"),
    pytest.param(
        child_labor_init(lambda: functools.partial(target, 1), by_keyword=True),
        id="ChildLabor()-partial-target",
    ),
    pytest.param(
        child_labor_init(Nameless, TypeError, bogus=1), id="ChildLabor()-fails-bad-keyword"
    ),
    pytest.param(child_labor_init(FailingName, Boom), id="ChildLabor()-fails-target-name"),
    pytest.param(pids_unstarted, id="pids-unstarted"),
    pytest.param(livings_unstarted, id="livings-unstarted"),
    pytest.param(views_running, id="pids-and-livings-running"),
    pytest.param(pids_joined, id="pids-joined"),
    pytest.param(livings_joined, id="livings-joined"),
    pytest.param(join_again, id="join-after-join"),
    pytest.param(kill_joined, id="kill-skips-collected"),
    pytest.param(terminate_joined, id="terminate-ended"),
    pytest.param(kill_unstarted, id="kill-unstarted-fails"),
    pytest.param(terminate_unstarted, id="terminate-unstarted"),
    pytest.param(finding(None, None), id="_get_steps-no-holder"),
    pytest.param(finding(lambda: {"steps": Steps()}, steps_of), id="_get_steps-found"),
    pytest.param(
        finding(lambda: {"steps": chain(5)[0]}, deepest_of), id="_get_steps-found-below-root"
    ),
    pytest.param(finding(dict, lambda h: None), id="_get_steps-no-steps-key"),
    pytest.param(finding(ExplodingGet, lambda h: None), id="_get_steps-get-raises"),
    pytest.param(
        finding(lambda: {"steps": chain(sys.getrecursionlimit() + 50)[0]}, lambda h: None),
        id="_get_steps-too-deep",
    ),
    pytest.param(finding(lambda: {"steps": looping()}, lambda h: None), id="_get_steps-looping"),
    pytest.param(running(target), id="run-success"),
    pytest.param(running(target, in_case=True), id="run-success-with-offset"),
    pytest.param(running(fail), id="run-failure"),
    pytest.param(running(terminate_step), id="run-TerminateStepSignal"),
    pytest.param(running(interrupt, KeyboardInterrupt), id="run-propagating"),
    pytest.param(handling_fails, id="run-failure-while-handling"),
    *[
        pytest.param(
            construction_failure(args, kwargs, error, with_cargs),
            id=f"Pcall()-fails-{name}{'-with-cargs' if with_cargs else ''}",
        )
        for name, args, kwargs, error in PCALL_FAILURES
        for with_cargs in (False, True)
    ],
    pytest.param(
        custom_units(lambda: [{"target": target}, {"target": other, "bogus": 1}], TypeError),
        id="Pcall()-fails-after-made-children",
    ),
    pytest.param(
        custom_units(lambda: [{"target": target, "index": 1}], TypeError),
        id="Pcall()-fails-unit-repeats-index",
    ),
    pytest.param(
        custom_units(lambda: [[("target", target)]], TypeError),
        id="Pcall()-fails-unit-not-a-mapping",
    ),
    pytest.param(custom_units(raising_units, KeyError), id="Pcall()-fails-units-raise"),
]


class TestFanoutInTheParent:
    @pytest.mark.parametrize("make", FANOUT_CASES)
    def test_no_leak(self, make, env):
        run_case(make, env, IN_PROCESS)


# --- fanout, with real children --------------------------------------------


def start_join(env):
    arg = object()

    def call():
        parallel = started(Pcall(target, iargs=[(arg,), (arg,)]))
        parallel.join()
        assert len(parallel.results) == 2

    return call, [arg]


def one_shot(env):
    arg = object()

    def call():
        assert len(Pcall.pcall(target, cargs=(arg,), v=[arg])) == 1

    return call, [arg]


def join_raising(targets, error, iargs=None):
    def make(env):
        arg = object()
        body = lambda: started(Pcall(targets, iargs=iargs or [(arg,)] * len(targets))).join()
        return swallowing(error, body), [arg, *targets]

    return make


def time_limit(env):
    def call():
        parallel = started(Pcall(sleep_long, timeout=0.05))
        swallowing(TimeoutError, parallel.join)()
        for p in parallel._processes:
            p.join(LIMIT)

    return call, [sleep_long]


def stopping(method):
    def make(env):
        def call():
            parallel = started(Pcall([sleep_long, sleep_long]))
            getattr(parallel, method)()
            parallel.join()
            assert parallel.results == ()

        return call, [sleep_long]

    return make


class NoNotes(Exception):
    def add_note(self, note):
        raise RuntimeError("no notes here")


def fail_without_notes(*args):
    raise NoNotes("refuses notes")


def refuse(tag):
    raise ValueError(f"cannot rebuild {tag}")


class Unrebuildable:
    """Pickles in the child; unpickling it in the parent fails."""

    def __reduce__(self):
        return refuse, ("tag",)


def unrebuildable():
    return Unrebuildable()


def raise_boom(seconds):
    raise Boom("interrupted")


def interrupted_join(env):
    def call():
        saved = fanout.time
        fanout.time = types.SimpleNamespace(time=time.time, sleep=raise_boom)
        try:
            parallel = started(Pcall([sleep_long, sleep_long]))
            swallowing(Boom, parallel.join)()
        finally:
            fanout.time = saved
        assert parallel.livings == ()

    return call, [sleep_long]


def start_failing_part_way(env):
    class FailingSecond(fanout.ChildLabor):
        def start(self):
            if self._index == 1:
                raise Boom("no fork")
            super().start()

    def call():
        saved = fanout.ChildLabor
        fanout.ChildLabor = FailingSecond
        try:
            parallel = Pcall(sleep_long, iargs=[(), (), ()])
        finally:
            fanout.ChildLabor = saved
        swallowing(Boom, parallel.start)()
        assert parallel.livings == ()

    return call, [sleep_long]


def timeout_not_a_number(env):
    def call():
        parallel = started(Pcall(sleep_long, timeout="5"))
        swallowing(TypeError, parallel.join)()
        assert parallel.livings == ()

    return call, [sleep_long]


def joined_by_threads(targets, error=None):
    # Three threads join one call; all end with the same outcome.
    def make(env):
        arg = object()

        def call():
            go = FORK.Event()
            parallel = started(Pcall(after, cargs=(go,), iargs=[(t, arg) for t in targets]))
            outcomes = join_together(parallel, go)
            kinds = {type(o) for o in outcomes}
            assert kinds == {error or tuple}, outcomes
            outcomes.clear()

        return call, [arg, *targets]

    return make


class OwnQueue(multiprocessing.queues.SimpleQueue):
    pass


def foreign_queue(env):
    arg = object()

    def call():
        saved = fanout.multiprocessing
        fanout.multiprocessing = types.SimpleNamespace(
            SimpleQueue=lambda: OwnQueue(ctx=multiprocessing.get_context("fork"))
        )
        try:
            parallel = Pcall(target, iargs=[(arg,), (arg,)])
        finally:
            fanout.multiprocessing = saved
        started(parallel).join()
        assert len(parallel.results) == 2

    return call, [arg]


def report_twice(arg):
    # One record put here, the second by run() once this returns.
    me = multiprocessing.current_process()
    me._queue.put((me._index, True, arg))
    return arg


def header_then_die():
    queue = multiprocessing.current_process()._queue
    write_lock(queue).acquire()
    write_raw(queue, (1 << 20).to_bytes(4, "big"))
    os._exit(0)


def partial_record_dropped(env):
    def call():
        parallel = started(Pcall(header_then_die))
        swallowing(RuntimeError, parallel.join)()

    return call, [header_then_die]


class NoStr(Exception):
    def __str__(self):
        raise RuntimeError("no str")


def fail_without_str(*args):
    raise NoStr()


def time_limit_after_failures(env):
    # The clock passes the limit once the children but the first have ended
    # at an earlier poll: the note names a running, a failed and an ended one.
    def call():
        parallel = Pcall(
            [sleep_long, fail, exit_with, fail_without_str], iargs=[(), (), (3,), ()], timeout=LIMIT
        )
        ended = []

        def clock():
            if ended:
                return time.time() + 3600
            if all(p.exitcode is not None for p in parallel._processes[1:]):
                ended.append(True)
            return time.time()

        saved = fanout.time
        fanout.time = types.SimpleNamespace(time=clock, sleep=lambda seconds: time.sleep(0.002))
        try:
            started(parallel)
            swallowing(TimeoutError, parallel.join)()
        finally:
            fanout.time = saved
        for p in parallel._processes:
            p.join(LIMIT)

    return call, [sleep_long, fail, exit_with, fail_without_str]


FORKING_CASES = [
    pytest.param(start_join, id="start-and-join"),
    pytest.param(one_shot, id="pcall"),
    pytest.param(join_raising([target, fail], Boom), id="join-child-raised"),
    pytest.param(
        join_raising([terminate_step], TrelmoStepFailedSignal), id="join-child-step-signal"
    ),
    pytest.param(join_raising([exit_with], RuntimeError, iargs=[(3,)]), id="join-missing-record"),
    pytest.param(time_limit, id="join-time-limit"),
    pytest.param(time_limit_after_failures, id="join-time-limit-note"),
    pytest.param(
        join_raising(
            [fail, fail_without_str, exit_with, terminate_step, fail],
            Boom,
            iargs=[(), (), (3,), (), ()],
        ),
        id="join-other-failures-note",
    ),
    pytest.param(
        join_raising([exit_with, fail], RuntimeError, iargs=[(3,), ()]),
        id="join-missing-record-other-failures-note",
    ),
    pytest.param(join_raising([fail] * 22, Boom), id="join-other-failures-note-capped"),
    pytest.param(stopping("terminate"), id="terminate"),
    pytest.param(stopping("kill"), id="kill"),
    pytest.param(join_raising([fail_without_notes], NoNotes), id="join-child-raised-note-refused"),
    pytest.param(
        join_raising([unrebuildable, sleep_long], ValueError, iargs=[(), ()]),
        id="join-record-not-rebuilt",
    ),
    pytest.param(interrupted_join, id="join-interrupted"),
    pytest.param(start_failing_part_way, id="start-fails-part-way"),
    pytest.param(timeout_not_a_number, id="join-timeout-not-a-number"),
    pytest.param(joined_by_threads([target, target]), id="join-overlapping-threads"),
    pytest.param(joined_by_threads([target, fail], Boom), id="join-overlapping-threads-failure"),
    pytest.param(foreign_queue, id="join-foreign-queue"),
    pytest.param(partial_record_dropped, id="join-partial-record-dropped"),
    pytest.param(join_raising([report_twice], RuntimeError), id="join-second-record-for-one-child"),
]


@pytest.fixture
def quick_polls(monkeypatch):
    """join() polls every few milliseconds instead of every quarter second."""
    monkeypatch.setattr(
        fanout,
        "time",
        types.SimpleNamespace(time=time.time, sleep=lambda seconds: time.sleep(0.002)),
    )


class TestFanoutWithChildren:
    @pytest.mark.parametrize("make", FORKING_CASES)
    # Forking while another test's thread lingers warns at each fork.
    @pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
    def test_no_leak(self, make, env, quick_polls):
        run_case(make, env, FORKING, warmup=3)


# --- synchronize ---------------------------------------------------------------


class Thing:
    """Instances start without a lock; the first locked call makes it."""

    def __init__(self, label="thing"):
        self.label = label

    def __str__(self):
        return self.label

    @locked
    def echo(self, *args, **kwargs):
        return args

    @locked
    def fail(self):
        raise Boom("method failed")


class Unprintable(Thing):
    def __str__(self):
        raise Boom("no text")


class Slotted:
    __slots__ = ()

    @locked
    def echo(self, *args, **kwargs):
        return args


class Account(Lockable):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)

    @Lockable.locked
    def deposit(self, amount, *, note=None):
        return amount

    @Lockable.locked
    def fail(self):
        raise Boom("method failed")


class Unready(Lockable):
    """Forgets to call Lockable.__init__."""

    def __init__(self):
        pass

    @Lockable.locked
    def deposit(self, amount, *, note=None):
        return amount


class StandInLock:
    """acquire(block=False) answers `free`; acquire or release may fail."""

    def __init__(self, free=True, acquire_error=None, release_error=None):
        self.free = free
        self.acquire_error = acquire_error
        self.release_error = release_error

    def acquire(self, block=True, timeout=None):
        if self.acquire_error is not None:
            raise self.acquire_error("acquire failed")
        return self.free if block is False else True

    def release(self):
        if self.release_error is not None:
            raise self.release_error("release failed")


def method(self, arg, key=None):
    return arg


def decorating(decorator):
    def make(env):
        def decorated(self):
            return None

        return lambda: decorator(decorated), [decorated]

    return make


def echo(instance, arg, value):
    return instance.echo(arg, key=value)


def echo_self_by_keyword(instance, arg, value):
    return vars(Thing)["echo"](self=instance, arg=arg, key=value)


def echo_unbound(instance, arg, value):
    return vars(Thing)["echo"](instance, arg, key=value)


def deposit(instance, arg, value):
    return instance.deposit(arg, note=value)


def failing(instance, arg, value):
    return instance.fail()


def calling(owner, lock=None, error=None, how=echo):
    """how(instance, arg, value): a locked call on an instance of `owner`, whose
    lock is `lock()` (or the default one); `error` is what it must raise."""

    def make(env):
        instance = owner()
        if lock is not None:
            instance.__lock__ = lock()
        elif owner is Thing:
            instance.echo()
        arg, value = object(), object()
        body = functools.partial(how, instance, arg, value)
        call = body if error is None else swallowing(error, body)
        return call, [
            instance,
            arg,
            value,
            owner,
            getattr(instance, "__lock__", None),
            *wrapped_methods(owner),
        ]

    return make


def wrapped_methods(owner):
    """The functions that the locked wrappers of `owner` and its bases call."""
    found = []
    for cls in owner.__mro__:
        for value in vars(cls).values():
            if isinstance(value, type(locked)) and hasattr(value, "__wrapped__"):
                found.append(value.__wrapped__)
    return found


def first_call(env):
    arg = object()
    return lambda: Thing().echo(arg), [arg, Thing]


class LockHolder:
    """A thread that takes `lock` on request and gives it back once the call
    waiting for it has logged that it waits."""

    def __init__(self, lock, logs):
        self.lock = lock
        self.go, self.held, self.warned = threading.Event(), threading.Event(), threading.Event()
        self.waits = 0
        self.stopping = False
        logs.seen = self.saw
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def saw(self, record):
        self.waits += 1
        self.warned.set()

    def run(self):
        while self.go.wait(LIMIT):
            self.go.clear()
            if self.stopping:
                return
            with self.lock:
                self.held.set()
                self.warned.wait(LIMIT)
                self.warned.clear()

    def hold(self):
        self.go.set()
        assert self.held.wait(LIMIT)
        self.held.clear()

    def close(self):
        self.stopping = True
        self.go.set()
        self.thread.join(LIMIT)


def contended(owner):
    """A locked call that finds the lock held by another thread, logs, waits."""

    def make(env):
        instance = owner()
        if owner is Thing:
            instance.echo()
        holder = LockHolder(instance.__lock__, env.logs)
        env.finalize(holder.close)
        arg = object()
        body = functools.partial(echo if owner is Thing else deposit, instance, arg, None)

        def call():
            holder.hold()
            waits = holder.waits
            body()
            assert holder.waits == waits + 1

        return call, [instance, arg, instance.__lock__]

    return make


def self_twice(env):
    thing = Thing()
    wrapper = vars(Thing)["echo"]
    return swallowing(TypeError, lambda: wrapper(thing, self=thing)), [thing, wrapper]


def self_missing(env):
    arg = object()
    return swallowing(TypeError, lambda: Thing.echo(flag=arg)), [arg]


# The function type's tp_clear (slot 51 in typeslots.h), as the collector
# calls it on garbage; PYFUNCTYPE keeps the GIL held.
_get_slot = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_int)(
    ("PyType_GetSlot", ctypes.pythonapi)
)
_tp_clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(_get_slot(type(locked), 51))


def cleared_call(env):
    wrapper = locked(method)
    _tp_clear(wrapper)
    thing, arg = Thing(), object()
    return swallowing(RuntimeError, lambda: wrapper(thing, arg, key=arg)), [wrapper, thing, arg]


def lockable_init(factory=None, error=None):
    def make(env):
        kwargs = {} if factory is None else {"lock": factory}
        body = lambda: Account(**kwargs)
        return (body if error is None else swallowing(error, body)), [factory]

    return make


def refusing_factory():
    raise Boom("no lock")


def acquire_release(env):
    account = Account()
    timeout = 1.5

    def call():
        assert account.acquire() is True
        assert account.acquire(block=False) is True
        assert account.acquire(True, timeout) is True
        assert account.acquire(True, None) is True
        for _ in range(4):
            account.release()

    return call, [account, account.__lock__, timeout]


def release_not_held(env):
    account = Account()
    return swallowing(AssertionError, account.release), [account, account.__lock__]


def acquire_without_block(env):
    account = Account(lock=lambda: types.SimpleNamespace(acquire=lambda: True))
    return swallowing(TypeError, account.acquire), [account, account.__lock__]


def class_creation(bases=()):
    def make(env):
        def public(self):
            return "locked"

        def private(self):
            return "unlocked"

        def auxiliary(self):
            return "ignored"

        def hidden(self):
            return "hidden"

        name, data = "Sample", object()

        def call():
            # A marker under a private name stays on its function.
            namespace = {
                "public": public,
                "_private": private,
                "auxiliary": LockableMeta.ignore(auxiliary),
                "_hidden": LockableMeta.ignore(hidden),
                "data": data,
            }
            cls = LockableMeta(name, bases, namespace)
            instance = cls()
            assert (
                instance.public(),
                instance._private(),
                instance.auxiliary(),
                instance._hidden(),
            ) == ("locked", "unlocked", "ignored", "hidden")

        return call, [public, private, auxiliary, hidden, name, data, *bases]

    return make


def class_failure(namespace, error, bases=()):
    def make(env):
        body = lambda: LockableMeta("Sample", bases, namespace())
        return swallowing(error, body), list(bases)

    return make


class Marked:
    _LockedMeta_ignore = True


class Touchy:
    def __getattribute__(self, name):
        raise Boom(name)


ABSTRACT = abc.ABCMeta("Abstract", (), {})

SYNCHRONIZE_CASES = [
    pytest.param(decorating(locked), id="locked()"),
    pytest.param(decorating(Lockable.locked), id="Lockable.locked()"),
    pytest.param(decorating(LockableMeta.ignore), id="LockableMeta.ignore()"),
    pytest.param(first_call, id="locked-call-makes-the-lock"),
    pytest.param(calling(Thing), id="locked-call-fast-path"),
    pytest.param(calling(Thing, how=echo_self_by_keyword), id="locked-call-self-by-keyword"),
    pytest.param(calling(Thing, how=echo_unbound), id="locked-call-unbound-wrapper"),
    pytest.param(
        calling(Thing, lambda: StandInLock(free=False)), id="locked-call-contended-stand-in"
    ),
    pytest.param(contended(Thing), id="locked-call-contended-thread"),
    pytest.param(calling(Account, how=deposit), id="Lockable.locked-call-fast-path"),
    pytest.param(
        calling(Account, lambda: StandInLock(free=False), how=deposit),
        id="Lockable.locked-call-contended-stand-in",
    ),
    pytest.param(contended(Account), id="Lockable.locked-call-contended-thread"),
    pytest.param(lockable_init(), id="Lockable.__init__-default-lock"),
    pytest.param(lockable_init(StandInLock), id="Lockable.__init__-factory"),
    pytest.param(acquire_release, id="Lockable.acquire-release"),
    pytest.param(class_creation(), id="LockableMeta()"),
    pytest.param(class_creation((object,)), id="LockableMeta()-on-object"),
    pytest.param(class_creation((Lockable,)), id="LockableMeta()-on-Lockable"),
    # error paths
    pytest.param(self_missing, id="wrapper-fails-self-missing"),
    pytest.param(self_twice, id="wrapper-fails-self-twice"),
    pytest.param(cleared_call, id="wrapper-fails-cleared"),
    pytest.param(calling(Thing, error=Boom, how=failing), id="wrapper-fails-method-raises"),
    pytest.param(
        calling(Account, error=Boom, how=failing), id="Lockable-wrapper-fails-method-raises"
    ),
    pytest.param(
        calling(Thing, lambda: StandInLock(release_error=RuntimeError), error=RuntimeError),
        id="wrapper-fails-release-raises",
    ),
    pytest.param(
        calling(
            Thing, lambda: StandInLock(release_error=RuntimeError), error=RuntimeError, how=failing
        ),
        id="wrapper-fails-release-raises-after-method",
    ),
    pytest.param(
        calling(Thing, lambda: StandInLock(acquire_error=LookupError), error=LookupError),
        id="wrapper-fails-acquire-raises",
    ),
    pytest.param(
        calling(Unprintable, lambda: StandInLock(free=False), error=Boom),
        id="wrapper-fails-waiting-message",
    ),
    pytest.param(calling(Slotted, error=AttributeError), id="wrapper-fails-no-room-for-the-lock"),
    pytest.param(
        calling(Unready, error=AttributeError, how=deposit),
        id="Lockable-wrapper-fails-without-lock",
    ),
    pytest.param(lockable_init(refusing_factory, Boom), id="Lockable.__init__-fails-factory"),
    pytest.param(release_not_held, id="Lockable.release-fails-not-held"),
    pytest.param(acquire_without_block, id="Lockable.acquire-fails-lock-without-block"),
    pytest.param(
        class_failure(lambda: {"m": method, 1: "key without startswith"}, AttributeError),
        id="LockableMeta()-fails-key-not-a-str",
    ),
    pytest.param(
        class_failure(lambda: {"m": Marked()}, AttributeError),
        id="LockableMeta()-fails-marker-not-deletable",
    ),
    pytest.param(
        class_failure(lambda: {"m": Touchy()}, Boom), id="LockableMeta()-fails-marker-unreadable"
    ),
    pytest.param(
        class_failure(dict, TypeError, bases=(ABSTRACT,)),
        id="LockableMeta()-fails-metaclass-conflict",
    ),
]


class TestSynchronize:
    @pytest.mark.parametrize("make", SYNCHRONIZE_CASES)
    def test_no_leak(self, make, env):
        run_case(make, env, IN_PROCESS)
