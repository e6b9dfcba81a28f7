"""Constructing a Pcall: the units of work and the unstarted children."""

import functools
import multiprocessing
import multiprocessing.queues
import re
import sys
import types
import warnings

import pytest

from ombrel.async_ import fanout
from ombrel.async_.fanout import ChildLabor, Pcall


def f(*args, **kwargs):
    return args, kwargs


def g(*args, **kwargs):
    return args, kwargs


def h(*args, **kwargs):
    return args, kwargs


class Target:
    def __init__(self, *args, **kwargs):
        pass


class CallableList(list):
    def __call__(self):
        return None


CALLABLE_LIST = CallableList([g, h])


def units_of(instance):
    return [(unit["target"], unit["args"], unit["kwargs"]) for unit in instance._build_arguments()]


def children_of(instance):
    return [(child._target, child._args, child._kwargs) for child in instance._processes]


@pytest.fixture
def recorded(monkeypatch):
    """Rebind the module's ChildLabor to a subclass that records instances and starts."""
    made, started = [], []

    class Recording(ChildLabor):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

        def start(self):
            started.append(self)

    monkeypatch.setattr(fanout, "ChildLabor", Recording)
    yield made, started
    assert started == []
    assert all(child._popen is None and child.pid is None for child in made)


class TestCombining:
    @pytest.mark.parametrize(
        "args, kwargs, expected",
        [
            pytest.param((f,), {}, [(f, (), {})], id="callable-alone"),
            pytest.param(
                (f,),
                {"iargs": [(1,), (2,), (3,)]},
                [(f, (1,), {}), (f, (2,), {}), (f, (3,), {})],
                id="iargs-three",
            ),
            pytest.param(
                ([f, g, h],),
                {"cargs": (0,)},
                [(f, (0,), {}), (g, (0,), {}), (h, (0,), {})],
                id="list-with-cargs",
            ),
            pytest.param(
                ((f, g),),
                {},
                [(f, (), {}), (g, (), {})],
                id="tuple-of-targets",
            ),
            pytest.param(
                (f,),
                {"cargs": (1,), "iargs": [(2,), (3,)]},
                [(f, (1, 2), {}), (f, (1, 3), {})],
                id="cargs-then-iargs",
            ),
            pytest.param(
                (f,),
                {"cargs": [1], "iargs": [[2, 3]]},
                [(f, (1, 2, 3), {})],
                id="lists-become-tuples",
            ),
            pytest.param(
                (f,),
                {"iargs": ((1,), (2,))},
                [(f, (1,), {}), (f, (2,), {})],
                id="iargs-tuple",
            ),
            pytest.param(
                (f,),
                {"iargs": iter([(1,), (2,)])},
                [(f, (1,), {}), (f, (2,), {})],
                id="iargs-iterator",
            ),
            pytest.param(
                (f,),
                {"iargs": ["ab"]},
                [(f, ("a", "b"), {})],
                id="iargs-item-string",
            ),
            pytest.param(
                (f,),
                {"ckwargs": {"k": 1}, "ikwargs": [{"k": 2}], "k": [3]},
                [(f, (), {"k": 3})],
                id="var-beats-ikwargs",
            ),
            pytest.param(
                (f,),
                {"ckwargs": {"k": 1}, "ikwargs": [{"k": 2}]},
                [(f, (), {"k": 2})],
                id="ikwargs-beats-ckwargs",
            ),
            pytest.param(
                (f,),
                {"ckwargs": {"k": 1}, "k": [3]},
                [(f, (), {"k": 3})],
                id="var-beats-ckwargs",
            ),
            pytest.param(
                (f,),
                {"ckwargs": {"a": 1}, "ikwargs": [{"b": 2}, {"c": 3}]},
                [(f, (), {"a": 1, "b": 2}), (f, (), {"a": 1, "c": 3})],
                id="ckwargs-merged",
            ),
            pytest.param(
                (f,),
                {"ikwargs": [[("a", 1)], (("b", 2),)]},
                [(f, (), {"a": 1}), (f, (), {"b": 2})],
                id="ikwargs-pairs",
            ),
            pytest.param(
                (f,),
                {"s": "xy"},
                [(f, (), {"s": "x"}), (f, (), {"s": "y"})],
                id="string-varkwarg",
            ),
            pytest.param(
                (f,),
                {"v": (1, 2)},
                [(f, (), {"v": 1}), (f, (), {"v": 2})],
                id="tuple-varkwarg",
            ),
            pytest.param(
                (f,),
                {"v": iter([1, 2])},
                [(f, (), {"v": 1}), (f, (), {"v": 2})],
                id="iterator-varkwarg",
            ),
            pytest.param(
                (f,),
                {"v": range(2)},
                [(f, (), {"v": 0}), (f, (), {"v": 1})],
                id="range-varkwarg",
            ),
            pytest.param(
                (f,),
                {"iarg": [(1,), (2,)]},
                [(f, (), {"iarg": (1,)}), (f, (), {"iarg": (2,)})],
                id="misspelt-keyword",
            ),
            pytest.param(
                (Target,),
                {"iargs": [(1,), (2,)]},
                [(Target, (1,), {}), (Target, (2,), {})],
                id="class-target",
            ),
            pytest.param(
                (CALLABLE_LIST,),
                {"iargs": [(1,), (2,), (3,)]},
                [(CALLABLE_LIST, (1,), {}), (CALLABLE_LIST, (2,), {}), (CALLABLE_LIST, (3,), {})],
                id="callable-sequence-is-one-target",
            ),
            pytest.param(
                (f,),
                {"iargs": (), "ikwargs": [], "x": [1, 2, 3]},
                [(f, (), {"x": 1}), (f, (), {"x": 2}), (f, (), {"x": 3})],
                id="empty-inputs-do-not-limit",
            ),
            pytest.param(
                ([f, g, h],),
                {"iargs": [], "ikwargs": ()},
                [(f, (), {}), (g, (), {}), (h, (), {})],
                id="empty-inputs-next-to-list",
            ),
            pytest.param(
                (f, None, (1,), [(2,)], {"a": 1}, [{"b": 2}]),
                {},
                [(f, (1, 2), {"a": 1, "b": 2})],
                id="all-by-position",
            ),
        ],
    )
    def test_children(self, args, kwargs, expected):
        instance = Pcall(*args, **kwargs)
        assert children_of(instance) == expected

    # Inputs of different lengths zip to the shortest, with a warning that
    # names each given input.
    @pytest.mark.parametrize(
        "args, kwargs, expected, message",
        [
            pytest.param(
                ([f, g],),
                {"iargs": [(1,), (2,), (3,)]},
                [(f, (1,), {}), (g, (2,), {})],
                "Pcall runs 2 children, the shortest input: targets has 2 items, iargs has 3",
                id="shorter-targets-decide",
            ),
            pytest.param(
                ([f, g, h],),
                {"iargs": [(1,), (2,)]},
                [(f, (1,), {}), (g, (2,), {})],
                "Pcall runs 2 children, the shortest input: targets has 3 items, iargs has 2",
                id="shorter-iargs-decide",
            ),
            pytest.param(
                ([f],),
                {"iargs": [(1,), (2,)]},
                [(f, (1,), {})],
                "Pcall runs 1 child, the shortest input: targets has 1 item, iargs has 2",
                id="one-element-list",
            ),
            pytest.param(
                (f,),
                {"a": [1, 2, 3], "b": [4, 5]},
                [(f, (), {"a": 1, "b": 4}), (f, (), {"a": 2, "b": 5})],
                "Pcall runs 2 children, the shortest input: a has 3 items, b has 2",
                id="two-varkwargs",
            ),
            pytest.param(
                (f,),
                {
                    "iargs": [(1,), (2,)],
                    "ikwargs": [{"a": 1}, {"a": 2}, {"a": 3}],
                    "v": [7, 8, 9, 10],
                },
                [(f, (1,), {"a": 1, "v": 7}), (f, (2,), {"a": 2, "v": 8})],
                "Pcall runs 2 children, the shortest input: iargs has 2 items, ikwargs has 3,"
                " v has 4",
                id="zip-shortest",
            ),
            pytest.param(
                (f,),
                {"iargs": [(d,) for d in range(32)], "limit": [4.0] * 31},
                [(f, (d,), {"limit": 4.0}) for d in range(31)],
                "Pcall runs 31 children, the shortest input: iargs has 32 items, limit has 31",
                id="one-unit-dropped",
            ),
            pytest.param(
                (f,),
                {"iargs": [(1,), (2,)], "timout": [5]},
                [(f, (1,), {"timout": 5})],
                "Pcall runs 1 child, the shortest input: iargs has 2 items, timout has 1;"
                " 'timout' is a per-instance input: did you mean 'timeout'?",
                id="misspelt-parameter",
            ),
            pytest.param(
                ([f, g, h],),
                {"iargs": [], "x": [1, 2], "ikwargs": [{}] * 3},
                [(f, (), {"x": 1}), (g, (), {"x": 2})],
                "Pcall runs 2 children, the shortest input: targets has 3 items, ikwargs has 3,"
                " x has 2",
                id="empty-input-not-named",
            ),
        ],
    )
    def test_uneven_inputs_warn(self, args, kwargs, expected, message):
        with pytest.warns(RuntimeWarning) as caught:
            instance = Pcall(*args, **kwargs)
        assert [str(w.message) for w in caught] == [message]
        assert children_of(instance) == expected

    @pytest.mark.parametrize(
        "args, kwargs",
        [
            pytest.param(
                (f,), {"iargs": [(1,), (2,)], "ikwargs": [{}, {}], "x": "ab"}, id="all-agree"
            ),
            pytest.param(([f, g],), {"iargs": [(1,), (2,)]}, id="targets-agree"),
            # A callable has no length, even a callable list.
            pytest.param((CALLABLE_LIST,), {"iargs": [(1,), (2,), (3,)]}, id="callable-sequence"),
            pytest.param(([f, g],), {"iargs": [], "x": [1, 2]}, id="empty-input-not-given"),
        ],
    )
    def test_no_warning_when_inputs_agree(self, args, kwargs):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            Pcall(*args, **kwargs)
        assert caught == []

    def test_uneven_warning_points_at_the_caller(self):
        with pytest.warns(RuntimeWarning) as caught:  # noqa: PT031 - the line is the next one
            line = sys._getframe().f_lineno + 1
            Pcall(f, iargs=[(1,), (2,)], x=[1])
        assert (caught[0].filename, caught[0].lineno) == (__file__, line)

    def test_uneven_warning_from_pcall_points_at_its_caller(self):
        class Unstarted(Pcall):
            def start(self):
                pass

            def join(self):
                pass

        with pytest.warns(RuntimeWarning) as caught:  # noqa: PT031 - the line is the next one
            line = sys._getframe().f_lineno + 1
            Unstarted.pcall(f, iargs=[(1,), (2,)], x=[1])
        assert (caught[0].filename, caught[0].lineno) == (__file__, line)

    def test_only_construction_warns(self):
        with pytest.warns(RuntimeWarning):
            instance = Pcall(f, iargs=[(1,), (2,)], x=[1])
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            instance._build_arguments()
        assert caught == []

    def test_replaced_units_warn_through_the_base(self):
        class Logged(Pcall):
            def _build_arguments(self):
                return super()._build_arguments()

        with pytest.warns(RuntimeWarning, match="Pcall runs 1 child"):
            Logged(f, iargs=[(1,), (2,)], x=[1])

    def test_uneven_warning_as_error_stops_construction(self, recorded):
        made, _ = recorded
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(RuntimeWarning, match="Pcall runs 1 child"):
                Pcall(f, iargs=[(1,), (2,)], x=[1])
        assert made == []

    def test_one_shot_cargs_used_up_by_the_first_child(self):
        instance = Pcall(f, cargs=iter([1, 2]), iargs=[(10,), (20,)])
        assert children_of(instance) == [(f, (1, 2, 10), {}), (f, (20,), {})]

    @pytest.mark.parametrize(
        "kwargs, expected",
        [
            ({"iargs": [(1,), (2,)]}, [(f, (1,), {}), (f, (2,), {})]),
            (
                {"ckwargs": {"a": 0}, "ikwargs": [{"b": 1}], "c": [2]},
                [(f, (), {"a": 0, "b": 1, "c": 2})],
            ),
        ],
    )
    def test_units_match_children(self, kwargs, expected):
        instance = Pcall(f, **kwargs)
        assert units_of(instance) == expected == children_of(instance)

    def test_unit_keys_in_order(self):
        [unit] = Pcall(f)._build_arguments()
        assert type(unit) is dict
        assert list(unit) == ["target", "args", "kwargs"]
        assert type(unit["args"]) is tuple
        assert type(unit["kwargs"]) is dict

    def test_keyword_order_is_layered(self):
        [unit] = Pcall(
            f, ckwargs={"c": 0, "shared": 0}, ikwargs=[{"i": 1, "shared": 1}], v2=[2], v1=[3]
        )._build_arguments()
        assert list(unit["kwargs"].items()) == [
            ("c", 0),
            ("shared", 1),
            ("i", 1),
            ("v2", 2),
            ("v1", 3),
        ]

    def test_ckwargs_copy_method_is_used(self):
        class Kwargs(dict):
            def copy(self):
                return {"from_copy": True}

        [unit] = Pcall(f, ckwargs=Kwargs(a=1))._build_arguments()
        assert unit["kwargs"] == {"from_copy": True}

    def test_ikwargs_item_any_mapping(self):
        class Mapping:
            def keys(self):
                return ["m"]

            def __getitem__(self, key):
                return key * 2

        [unit] = Pcall(f, ikwargs=[Mapping()])._build_arguments()
        assert unit["kwargs"] == {"m": "mm"}


def probe(device):
    return device


def probe_timed(device, *, timout):
    return device, timout


def probe_positional(timout, /):
    return timout


class Probe:
    def __init__(self, device):
        self.device = device


class UnreadableSignature:
    @property
    def __signature__(self):
        raise RuntimeError("no signature here")

    def __call__(self, device):
        return device


def warned(*args, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        Pcall(*args, **kwargs)
    return [str(w.message) for w in caught]


def unstarted(cls=Pcall):
    class Unstarted(cls):
        def start(self):
            pass

        def join(self):
            pass

    return Unstarted


NEAR_MISS = (
    "Pcall passes the keyword 'timout' to probe(), which does not accept it: did you mean "
    "'timeout'?"
)


class TestNearMissKeyword:
    """A variable keyword one letter off a parameter of Pcall, which the
    target does not take: every child would fail with the same TypeError."""

    @pytest.mark.parametrize(
        "targets, kwargs, message",
        [
            pytest.param(probe, {}, NEAR_MISS, id="function"),
            pytest.param(functools.partial(probe), {}, NEAR_MISS, id="partial"),
            pytest.param([f, probe], {}, NEAR_MISS, id="second-target"),
            pytest.param(
                Probe,
                {},
                "Pcall passes the keyword 'timout' to Probe(), which does not accept it: did "
                "you mean 'timeout'?",
                id="class",
            ),
            pytest.param(
                probe_positional,
                {},
                "Pcall passes the keyword 'timout' to probe_positional(), which does not accept "
                "it: did you mean 'timeout'?",
                id="positional-only",
            ),
            pytest.param(
                probe,
                {"ikwarg": [{}] * 8},
                NEAR_MISS + "; the keyword 'ikwarg' to probe(), which does not accept it: did "
                "you mean 'ikwargs'?",
                id="two-in-one-warning",
            ),
        ],
    )
    def test_warns_once_per_call(self, targets, kwargs, message):
        if isinstance(targets, list):
            targets = targets * 4
        assert warned(targets, iargs=[(d,) for d in range(8)], timout=[5] * 8, **kwargs) == [
            message
        ]

    @pytest.mark.parametrize(
        "targets, keyword",
        [
            pytest.param(f, "timout", id="takes-kwargs"),
            pytest.param(functools.partial(f), "timout", id="partial-takes-kwargs"),
            pytest.param(probe_timed, "timout", id="takes-that-keyword"),
            pytest.param(dict, "timout", id="builtin-without-signature"),
            pytest.param(UnreadableSignature(), "timout", id="signature-raises"),
            pytest.param(probe, "colour", id="not-a-near-miss"),
            pytest.param(probe, "device", id="a-parameter-of-the-target"),
        ],
    )
    def test_silent_for_calls_that_work(self, targets, keyword):
        assert warned(targets, iargs=[(d,) for d in range(8)], **{keyword: [5] * 8}) == []

    def test_points_at_the_caller(self):
        with pytest.warns(RuntimeWarning) as caught:  # noqa: PT031 - the line is the next one
            line = sys._getframe().f_lineno + 1
            Pcall(probe, iargs=[(1,), (2,)], timout=[5, 5])
        assert [(w.filename, w.lineno) for w in caught] == [(__file__, line)]

    def test_from_pcall_points_at_its_caller(self):
        with pytest.warns(RuntimeWarning) as caught:  # noqa: PT031 - the line is the next one
            line = sys._getframe().f_lineno + 1
            unstarted().pcall(probe, iargs=[(1,), (2,)], timout=[5, 5])
        assert [(w.filename, w.lineno) for w in caught] == [(__file__, line)]

    @pytest.mark.parametrize(
        "ignored, left",
        [("Pcall runs", "Pcall passes"), ("Pcall passes", "Pcall runs")],
    )
    def test_filter_for_the_uneven_warning_leaves_it(self, ignored, left):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            warnings.filterwarnings("ignore", ignored, RuntimeWarning)
            Pcall(probe, iargs=[(1,), (2,)], timout=[5, 5, 5])
        assert [str(w.message)[: len(left)] for w in caught] == [left]

    def test_signature_read_from_the_module_at_use(self, monkeypatch):
        asked = []
        monkeypatch.setattr(
            fanout, "inspect", types.SimpleNamespace(signature=lambda t: asked.append(t) or 1 / 0)
        )
        assert warned(probe, iargs=[(1,), (2,)], timout=[5, 5]) == []
        assert asked == [probe]

    def test_targets_iterator_ends_after_the_warning(self, monkeypatch):
        # The build holds its iterator over the targets to its end: a
        # generator's clean-up runs after the signatures are read.
        events = []

        class Targets:
            def __len__(self):
                return 2

            def __iter__(self):
                try:
                    yield probe
                    yield probe
                finally:
                    events.append("iterator closed")

        def signature(target):
            events.append("signature read")
            raise ValueError

        monkeypatch.setattr(fanout, "inspect", types.SimpleNamespace(signature=signature))
        assert warned(Targets(), timout=[5, 5]) == []
        assert events == ["signature read", "iterator closed"]

    def test_interruption_while_reading_a_signature_propagates(self, monkeypatch):
        def interrupted(target):
            raise KeyboardInterrupt

        monkeypatch.setattr(fanout, "inspect", types.SimpleNamespace(signature=interrupted))
        with pytest.raises(KeyboardInterrupt):
            Pcall(probe, iargs=[(1,), (2,)], timout=[5, 5])


class TestAttributes:
    def test_stored_inputs(self):
        targets, cargs, ckwargs = [f, g], (0,), {"a": 1}
        iargs, ikwargs = [(1,), (2,)], [{"b": 1}, {"b": 2}]
        values = (5, 6)
        instance = Pcall(targets, 2.5, cargs, iargs, ckwargs, ikwargs, v=values)
        assert instance.targets is targets
        assert instance.timeout == 2.5
        assert instance.cargs is cargs
        assert instance.ckwargs is ckwargs
        assert instance.iargs == iargs
        assert instance.iargs is not iargs
        assert instance.ikwargs == ikwargs
        assert instance.ikwargs is not ikwargs
        assert instance.varkwargs == {"v": [5, 6]}
        assert instance.results is None

    def test_attribute_order_and_no_times(self):
        instance = Pcall(f)
        assert list(vars(instance)) == [
            "targets",
            "timeout",
            "cargs",
            "iargs",
            "ckwargs",
            "ikwargs",
            "varkwargs",
            "results",
            "_queue",
            "_processes",
        ]
        assert not hasattr(instance, "starttime")
        assert not hasattr(instance, "stoptime")

    def test_stored_lists_are_converted(self):
        instance = Pcall(f, iargs=((1,), (2,)), ikwargs=({"a": 1}, {"a": 2}), v="ab", w=(1, 2))
        assert type(instance.iargs) is list
        assert type(instance.ikwargs) is list
        assert instance.varkwargs == {"v": ["a", "b"], "w": [1, 2]}
        assert all(type(value) is list for value in instance.varkwargs.values())

    def test_varkwargs_in_call_order(self):
        instance = Pcall(f, z=[1], a=[2], m=[3])
        assert list(instance.varkwargs) == ["z", "a", "m"]

    def test_varkwargs_value_lists_are_new(self):
        values = [1, 2]
        instance = Pcall(f, v=values)
        assert instance.varkwargs["v"] == values
        assert instance.varkwargs["v"] is not values

    def test_one_shot_cargs_stored_unchanged(self):
        cargs = iter([1])
        instance = Pcall(f, cargs=cargs)
        assert instance.cargs is cargs

    def test_queue(self):
        instance = Pcall([f, g, h])
        assert isinstance(instance._queue, multiprocessing.queues.SimpleQueue)
        assert all(child._queue is instance._queue for child in instance._processes)

    def test_children_indexed_in_order(self):
        instance = Pcall([f, g, h], iargs=[(0,), (1,), (2,)])
        units = instance._build_arguments()
        assert type(instance._processes) is list
        for i, child in enumerate(instance._processes):
            assert type(child) is ChildLabor
            assert child._index == i
            assert (child._target, child._args, child._kwargs) == (
                units[i]["target"],
                units[i]["args"],
                units[i]["kwargs"],
            )
            assert child._work == (units[i]["target"].__name__, str((i,)), "{}")

    def test_children_not_started(self, recorded):
        made, _started = recorded
        instance = Pcall(f, iargs=[(1,), (2,)])
        assert made == instance._processes


class TestIdentity:
    def test_same_callable_in_every_unit(self):
        target = Target
        units = Pcall(target, iargs=[(1,), (2,), (3,)])._build_arguments()
        assert all(unit["target"] is target for unit in units)

    def test_list_targets_are_the_elements(self):
        targets = [Target, f]
        units = Pcall(targets)._build_arguments()
        assert units[0]["target"] is Target
        assert units[1]["target"] is f

    def test_kwargs_dicts_are_distinct(self):
        ckwargs = {"a": 1}
        instance = Pcall(f, ckwargs=ckwargs, iargs=[(1,), (2,), (3,)])
        dicts = [unit["kwargs"] for unit in instance._build_arguments()]
        assert len({id(d) for d in dicts}) == 3
        assert all(d is not ckwargs for d in dicts)

    def test_callers_dicts_never_changed(self):
        ckwargs = {"a": 1}
        ikwargs = [{"a": 2, "b": 3}]
        Pcall(f, ckwargs=ckwargs, ikwargs=ikwargs, a=[4], c=[5])
        assert ckwargs == {"a": 1}
        assert ikwargs == [{"a": 2, "b": 3}]

    def test_shared_default_stays_empty(self):
        shared = Pcall.__init__.__defaults__[3]
        instance = Pcall(f, ikwargs=[{"a": 1}], b=[2])
        assert instance.ckwargs is shared
        assert shared == {}

    def test_argument_values_not_copied(self):
        value, keyword_value, common = [], [], []
        [unit] = Pcall(
            f, cargs=(common,), iargs=[(value,)], ikwargs=[{"k": keyword_value}], v=[keyword_value]
        )._build_arguments()
        assert unit["args"][0] is common
        assert unit["args"][1] is value
        assert unit["kwargs"]["v"] is keyword_value
        assert unit["kwargs"]["k"] is keyword_value

    def test_later_changes_do_not_reach_children(self):
        iargs = [(1,)]
        instance = Pcall(f, iargs=iargs)
        iargs.append((2,))
        instance.iargs.append((3,))
        assert len(instance._processes) == 1


class TestBuildArguments:
    def test_returns_a_new_list_each_call(self):
        instance = Pcall(f, ckwargs={"a": 1}, iargs=[(1,), (2,)], v=[3, 4])
        first, second = instance._build_arguments(), instance._build_arguments()
        assert type(first) is list
        assert first == second
        assert first is not second
        assert first[0]["kwargs"] is not second[0]["kwargs"]

    def test_changes_no_attribute(self):
        instance = Pcall(
            [f, g],
            cargs=(0,),
            ckwargs={"a": 1},
            iargs=[(1,), (2,)],
            ikwargs=[{"b": 1}, {"b": 2}],
            v=[3, 4],
        )
        before = {name: (value, repr(value)) for name, value in vars(instance).items()}
        instance._build_arguments()
        after = vars(instance)
        assert list(after) == list(before)
        for name, (value, text) in before.items():
            assert after[name] is value
            assert repr(after[name]) == text

    def test_reads_the_instance_attributes(self):
        instance = Pcall(f)
        instance.targets = [g, h]
        instance.cargs = (9,)
        assert units_of(instance) == [(g, (9,), {}), (h, (9,), {})]

    def test_subclass_override_is_used(self, recorded):
        made, _ = recorded
        calls = []

        class Custom(Pcall):
            def _build_arguments(self):
                calls.append(len(made))
                return [
                    {"target": g, "args": (7,), "kwargs": {"x": 8}},
                    {"target": h, "args": (), "kwargs": {}},
                ]

        instance = Custom(f, iargs=[(1,)])
        assert calls == [0]
        assert children_of(instance) == [(g, (7,), {"x": 8}), (h, (), {})]
        assert [child._index for child in instance._processes] == [0, 1]

    def test_override_may_return_no_units(self):
        class Empty(Pcall):
            def _build_arguments(self):
                return []

        assert Empty(f)._processes == []

    def test_override_may_return_any_iterable_of_mappings(self):
        class Lazy(Pcall):
            def _build_arguments(self):
                yield {"target": g}
                yield {"target": h, "name": "second"}

        instance = Lazy(f)
        assert [child._target for child in instance._processes] == [g, h]
        assert instance._processes[1].name == "second"


def failing_inputs():
    # (id, args, kwargs, exception type, its text), inputs built afresh per use.
    return [
        ("varkwarg-not-iterable", (f,), {"v": 5}, TypeError, "'int' object is not iterable"),
        ("varkwarg-object", (f,), {"v": object()}, TypeError, "'object' object is not iterable"),
        ("iargs-not-iterable", (f,), {"iargs": 5}, TypeError, "'int' object is not iterable"),
        (
            "ikwargs-not-iterable",
            (f,),
            {"ikwargs": object()},
            TypeError,
            "'object' object is not iterable",
        ),
        ("targets-no-length", (object(),), {}, TypeError, "object of type 'object' has no len()"),
        (
            "targets-generator",
            ((t for t in [f]),),
            {},
            TypeError,
            "object of type 'generator' has no len()",
        ),
        ("targets-int", (5,), {"iargs": [(1,)]}, TypeError, "object of type 'int' has no len()"),
        ("no-targets", ([],), {}, ValueError, "min() arg is an empty sequence"),
        (
            "no-targets-empty-inputs",
            ([],),
            {"iargs": [], "ikwargs": []},
            ValueError,
            "min() arg is an empty sequence",
        ),
        ("no-targets-with-iargs", ([],), {"iargs": [(1,)]}, StopIteration, ""),
        ("no-targets-with-varkwarg", ([],), {"v": [1, 2]}, StopIteration, ""),
        (
            "iargs-item-not-iterable",
            (f,),
            {"iargs": [(1,), 5]},
            TypeError,
            "'int' object is not iterable",
        ),
        (
            "ckwargs-none",
            (f,),
            {"ckwargs": None},
            AttributeError,
            "'NoneType' object has no attribute 'copy'",
        ),
        (
            "ckwargs-no-copy",
            (f,),
            {"ckwargs": (("a", 1),)},
            AttributeError,
            "'tuple' object has no attribute 'copy'",
        ),
        (
            "ikwargs-item-int",
            (f,),
            {"ikwargs": [{"a": 1}, 5]},
            TypeError,
            "'int' object is not iterable",
        ),
        (
            "ikwargs-item-not-pairs",
            (f,),
            {"ikwargs": [[1]]},
            TypeError,
            "cannot convert dictionary update sequence element #0 to a sequence",
        ),
        (
            "ikwargs-item-short-pair",
            (f,),
            {"ikwargs": [[("a",)]]},
            ValueError,
            "dictionary update sequence element #0 has length 1; 2 is required",
        ),
        ("empty-varkwarg", (f,), {"v": []}, IndexError, "list index out of range"),
        (
            "empty-varkwarg-beside-iargs",
            (f,),
            {"iargs": [(1,), (2,)], "v": []},
            IndexError,
            "list index out of range",
        ),
        (
            "child-kwargs-not-a-mapping",
            ([f, g],),
            {"ckwargs": [1]},
            TypeError,
            "cannot convert dictionary update sequence element #0 to a sequence",
        ),
    ]


FAILURES = [pytest.param(*case[1:], id=case[0]) for case in failing_inputs()]
BUILD_FAILURES = [case for case in FAILURES if case.id != "child-kwargs-not-a-mapping"]


UNITS_REFUSED = {
    "index-twice": {"target": f, "index": 1},
    "queue-twice": {"target": f, "queue": 1},
    "pairs": [("target", f)],
    "str": "target",
    "long-type-name": type("Unit" * 60, (), {})(),
}


class TestFailures:
    @pytest.mark.parametrize("args, kwargs, error, text", FAILURES)
    def test_raises_and_starts_nothing(self, recorded, args, kwargs, error, text):
        before = set(multiprocessing.active_children())
        with pytest.raises(error, match=f"^{re.escape(text)}"):
            Pcall(*args, **kwargs)
        assert set(multiprocessing.active_children()) == before

    @pytest.mark.parametrize("args, kwargs, error, text", BUILD_FAILURES)
    def test_no_child_object_before_the_units_are_built(self, recorded, args, kwargs, error, text):
        made, _ = recorded
        with pytest.raises(error, match=f"^{re.escape(text)}"):
            Pcall(*args, **kwargs)
        assert made == []

    def test_bad_varkwarg_fails_before_the_queue(self, monkeypatch):
        queues = []
        stand_in = type("context", (), {"SimpleQueue": lambda: queues.append(1)})
        monkeypatch.setattr(fanout, "multiprocessing", stand_in)
        with pytest.raises(TypeError, match=r"^'int' object is not iterable"):
            Pcall(f, v=5)
        assert queues == []

    def test_failing_child_after_made_ones(self, recorded):
        made, _started = recorded

        class Custom(Pcall):
            def _build_arguments(self):
                return [{"target": f}, {"target": g}, {"target": h, "bogus": 1}]

        with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
            Custom(f)
        assert [child._target for child in made] == [f, g]

    @pytest.mark.parametrize("unit", UNITS_REFUSED.values(), ids=UNITS_REFUSED.keys())
    def test_unit_refused_as_the_call_syntax_refuses_it(self, recorded, unit):
        # Each child is made as ChildLabor(index=..., queue=..., **unit).
        with pytest.raises(TypeError) as expected:
            fanout.ChildLabor(index=0, queue=None, **unit)

        class Custom(Pcall):
            def _build_arguments(self):
                return [unit]

        with pytest.raises(expected.type) as raised:
            Custom(f)
        assert str(raised.value) == str(expected.value)
        assert recorded[0] == []

    def test_error_in_override_propagates(self):
        class Broken(Pcall):
            def _build_arguments(self):
                raise KeyError("units")

        with pytest.raises(KeyError, match=r"^'units'$"):
            Broken(f)


class TestFailureOrder:
    """Per child: positional arguments, then the keyword layers, then the target."""

    @pytest.mark.parametrize(
        "args, kwargs, error, text",
        [
            pytest.param(
                ([],),
                {"iargs": [(1,)], "ckwargs": None},
                AttributeError,
                "'NoneType' object has no attribute 'copy'",
                id="copy-before-target",
            ),
            pytest.param(
                ([],),
                {"iargs": [(1,)], "v": []},
                IndexError,
                "list index out of range",
                id="varkwargs-before-target",
            ),
            pytest.param(
                (f,),
                {"iargs": [5], "ckwargs": None},
                TypeError,
                "'int' object is not iterable",
                id="args-before-copy",
            ),
            pytest.param(
                (f,),
                {"ckwargs": None, "v": []},
                AttributeError,
                "'NoneType' object has no attribute 'copy'",
                id="copy-before-varkwargs",
            ),
            pytest.param(
                (f,),
                {"ikwargs": [5], "v": []},
                TypeError,
                "'int' object is not iterable",
                id="update-before-varkwargs",
            ),
            pytest.param(
                ([],),
                {"v": []},
                ValueError,
                "min() arg is an empty sequence",
                id="count-before-indexing",
            ),
            pytest.param(
                ([],),
                {"iargs": [(1,)], "ikwargs": 5},
                TypeError,
                "'int' object is not iterable",
                id="conversion-before-count",
            ),
        ],
    )
    def test_first_failure_wins(self, args, kwargs, error, text):
        with pytest.raises(error, match=f"^{re.escape(text)}"):
            Pcall(*args, **kwargs)
