"""Every entry point of ombrel.async_.fanout, run many times, leaks neither
references nor memory: the rows of the leak check (tests/helpers/leak_check.py),
in the parent and with real children."""

import functools
import multiprocessing.queues
import os
import sys
import time
import types
import warnings

import pytest
from internals import write_lock, write_raw
from joins import after, join_together
from leak_check import (
    FORKING,
    IN_PROCESS,
    Boom,
    leak_env,  # noqa: F401 - the `env` fixture of the tests
    run_case,
    swallowing,
    touched,
)
from limits import LIMIT

from ombrel.async_ import fanout
from ombrel.async_.fanout import ChildLabor, Pcall
from ombrel.trelmo.signals import TerminateStepSignal, TrelmoStepFailedSignal
from ombrel.trelmo.steps import Step, Steps

FORK = multiprocessing.get_context("fork")


# --- fanout, in the parent ---------------------------------------------------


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
