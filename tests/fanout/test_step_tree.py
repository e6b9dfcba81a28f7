"""Finding the test case's step tree on the call stack, in the parent and in real children."""

import sys
import types

import pytest

from ombrel.async_ import fanout
from ombrel.async_.fanout import ChildLabor, Pcall
from ombrel.trelmo.steps import Step, Steps


class Node:
    """A bare step node: anything with a `steps` attribute."""

    def __init__(self, steps):
        self.steps = steps

    def __repr__(self):
        return f"Node({self.steps!r})"


class ListSub(list):
    pass


class Holder:
    """Stands for a running test case: its method frames have `self` bound to it."""

    def __init__(self, internal):
        self.parameters = types.SimpleNamespace(internal=internal)

    def call(self, fn, *args):
        return fn(*args)


def holding(tree):
    return Holder({"steps": tree})


def find_steps():
    return ChildLabor(0, None)._get_steps()


def chain(depth):
    """Root with `depth` open steps, each the latest step of the one above."""
    root = Steps()
    node = root
    for k in range(depth):
        step = Step(f"s{k}")
        node.steps.append(step)
        node = step
    return root, node


def looping():
    node = Step("loop")
    node.steps.append(node)
    return node


def descent_cases():
    root = Steps()
    yield "empty root", root, root

    s = Step("s")
    root = Steps([s])
    yield "latest step open without steps", root, s

    s1, t1 = Step("s1"), Node(None)
    s2 = Step("s2", [t1])
    yield "latest step's latest step not open", Steps([s1, s2]), s2

    root = Steps([Node(())])
    yield "latest step finished (tuple)", root, root

    root = Steps([Node(None)])
    yield "latest step steps None", root, root

    s = Node(ListSub())
    yield "list subclass counts as a list", Steps([s]), s

    finished, open_ = Node(()), Step("open")
    root = Steps([open_, finished])
    yield "only the latest step counts", root, root
    yield "open step after a finished one", Steps([finished, open_]), open_

    root, deepest = chain(5)
    yield "several levels", root, deepest

    node = Node([Node([])])
    yield "root need not be Steps", node, node.steps[0]

    root, deepest = chain(sys.getrecursionlimit() // 2)
    yield "deep chain within the recursion limit", root, deepest


DESCENT = list(descent_cases())


class TestDescent:
    @pytest.mark.parametrize(
        "tree, expected", [c[1:] for c in DESCENT], ids=[c[0] for c in DESCENT]
    )
    def test_node_where_descent_stops(self, tree, expected):
        assert holding(tree).call(find_steps) is expected

    @pytest.mark.parametrize(
        "tree",
        [
            pytest.param(Steps({Node([])}), id="steps not indexable (set)"),
            pytest.param(Steps([object()]), id="latest step without steps"),
            pytest.param(Node(5), id="steps an int"),
            pytest.param(None, id="steps entry None"),
            pytest.param(chain(sys.getrecursionlimit() + 50)[0], id="chain deeper than the limit"),
            pytest.param(looping(), id="loop"),
        ],
    )
    def test_failing_frame_is_passed_over(self, tree):
        assert holding(tree).call(find_steps) is None
        outer = Steps()
        assert holding(outer).call(holding(tree).call, find_steps) is outer

    def test_each_level_reads_steps_afresh(self):
        # steps is read three times per level: truth, latest's steps, descent.
        entered, decoy = Step("entered"), Step("decoy", [Step("x")])
        reads = iter([[Node(None)], [decoy], [entered]])

        class Shifting:
            @property
            def steps(self):
                return next(reads)

        assert holding(Shifting()).call(find_steps) is entered


class Exploding:
    """Raises `error` when its attribute `name` is read."""

    def __init__(self, name, error):
        self.name, self.error = name, error

    def __getattr__(self, name):
        if name == self.name:
            raise self.error
        raise AttributeError(name)


class TestSearch:
    def test_no_holder_anywhere(self):
        assert find_steps() is None

    def test_innermost_holder_wins(self):
        outer, inner = Steps(), Steps()
        assert holding(outer).call(holding(inner).call, find_steps) is inner

    @pytest.mark.parametrize(
        "inner",
        [
            pytest.param(Holder({}), id="no steps key"),
            pytest.param(Holder([("steps", Steps())]), id="internal without get"),
            pytest.param(
                Holder(Exploding("get", RuntimeError("broken"))), id="internal.get raises"
            ),
            pytest.param(Exploding("parameters", LookupError("gone")), id="parameters raises"),
        ],
    )
    def test_unusable_holder_is_passed_over(self, inner):
        outer = Steps()
        inner_call = types.MethodType(Holder.call, inner)
        assert holding(outer).call(inner_call, find_steps) is outer

    @pytest.mark.parametrize(
        "inner",
        [
            pytest.param(Exploding("parameters", KeyboardInterrupt()), id="parameters"),
            pytest.param(Holder(Exploding("get", SystemExit(3))), id="internal.get"),
            pytest.param(holding(Node([Exploding("steps", KeyboardInterrupt())])), id="descent"),
        ],
    )
    def test_base_exception_propagates(self, inner):
        outer = Steps()
        inner_call = types.MethodType(Holder.call, inner)
        with pytest.raises((KeyboardInterrupt, SystemExit)):
            holding(outer).call(inner_call, find_steps)


class FrameRecord:
    def __init__(self, f_locals):
        self.frame = types.SimpleNamespace(f_locals=f_locals)


class BrokenLocals(dict):
    def get(self, key, default=None):
        raise ValueError(f"no {key}")


class FakeInspect:
    def __init__(self, records):
        self.records = records
        self.calls = []

    def stack(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.records


class TestStackRecords:
    def test_stack_called_once_and_read_in_order(self, monkeypatch):
        first, second = Steps(), Steps()
        fake = FakeInspect(
            [
                FrameRecord({}),
                FrameRecord({"self": holding(first)}),
                FrameRecord({"self": holding(second)}),
            ]
        )
        monkeypatch.setattr(fanout, "inspect", fake)
        assert find_steps() is first
        assert fake.calls == [((), {})]

    def test_failure_fetching_self_is_not_passed_over(self, monkeypatch):
        fake = FakeInspect([FrameRecord(BrokenLocals()), FrameRecord({"self": holding(Steps())})])
        monkeypatch.setattr(fanout, "inspect", fake)
        with pytest.raises(ValueError, match="no self"):
            find_steps()


# --- real children ---------------------------------------------------------


def report_offset(case):
    return case.parameters.internal["steps"].offset


def report_latest(case):
    node = case.parameters.internal["steps"]
    return node.offset, getattr(node.steps[-1], "offset", None)


def child_result():
    return "ran"


def ran(case):
    return "ran"


class SubSteps(Steps):
    pass


class FakeTestCase:
    def __init__(self, tree):
        self.parameters = types.SimpleNamespace(internal={"steps": tree})

    def run_parallel(self, target, n):
        return Pcall.pcall(target, cargs=(self,), iargs=[()] * n)


class TestInChildren:
    def test_children_get_offsets_in_index_order(self):
        case = FakeTestCase(Steps())
        assert case.run_parallel(report_offset, 5) == (1000, 2000, 3000, 4000, 5000)
        assert case.parameters.internal["steps"].offset == 0

    def test_steps_subclass_gets_the_offset(self):
        case = FakeTestCase(SubSteps())
        assert case.run_parallel(report_offset, 2) == (1000, 2000)

    def test_open_step_below_root_gets_no_offset(self):
        case = FakeTestCase(Steps([Step("open")]))
        assert case.run_parallel(report_latest, 2) == ((0, None), (0, None))

    def test_no_step_tree_target_still_runs(self):
        assert Pcall.pcall(child_result, iargs=[(), ()]) == ("ran", "ran")

    @pytest.mark.parametrize(
        "tree",
        [
            pytest.param(looping(), id="loop"),
            pytest.param(chain(sys.getrecursionlimit() + 50)[0], id="too deep"),
        ],
    )
    def test_unbounded_tree_does_not_stop_the_target(self, tree):
        case = FakeTestCase(tree)
        assert case.run_parallel(ran, 2) == ("ran", "ran")
