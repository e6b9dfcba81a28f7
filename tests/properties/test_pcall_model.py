"""Pcall construction over random inputs, checked against a model of the combining rules.

Every input is generated as a description `(kind, payload)`; `build` turns it into the
object passed to Pcall (fresh, so one-shot iterators are new per example) and
`expected_units` works from the descriptions alone.
"""

import contextlib
import functools
import itertools
import multiprocessing
import warnings
from collections.abc import Mapping

from hypothesis import event, given, settings
from hypothesis import strategies as st

from ombrel.async_ import fanout
from ombrel.async_.fanout import ChildLabor, Pcall


def f(*args, **kwargs):
    return args, kwargs


def g(*args, **kwargs):
    return args, kwargs


class Target:
    def __init__(self, *args, **kwargs):
        pass


class CallableList(list):
    """Callable and a sequence at once: counts as one target."""

    def __call__(self, *args, **kwargs):
        return None


class Common(Mapping):
    """A mapping that is not a dict, with a copy method giving a plain dict."""

    def __init__(self, data):
        self._data = dict(data)

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)

    def copy(self):
        return dict(self._data)


CALLABLES = [f, g, Target, len, functools.partial(f, 0), lambda *a, **k: None]
CALLABLE_KINDS = {"callable", "class", "callable-sequence"}
OMITTED = ("omit", None)


# Strategies: small values, keyword names that clash across the layers, and each
# bad input rare enough that most examples get as far as building children.


def rarely(bad, *good, one_in=16):
    """One of `good`, or `bad` once in `one_in` draws (shrinking towards `good`)."""
    return st.integers(0, one_in - 1).flatmap(
        lambda r: bad if r == one_in - 1 else st.one_of(*good)
    )


def tagged(name, payload):
    return st.tuples(st.just(name), payload)


value_st = st.one_of(st.integers(0, 9), st.lists(st.integers(0, 3), max_size=2))
names = st.sampled_from(["a", "b", "c"])
small_lists = st.lists(value_st, max_size=3)
callables = st.sampled_from(CALLABLES)
pair_lists = st.lists(st.tuples(names, value_st), max_size=3)
small_dicts = st.dictionaries(names, value_st, max_size=3)

targets_st = rarely(
    tagged("nolen", st.sampled_from([7, None, 2.5])),
    tagged("callable", callables),
    tagged("class", st.just(Target)),
    tagged("callable-sequence", st.lists(callables, max_size=3).map(CallableList)),
    tagged("list", st.lists(callables, max_size=4)),
    tagged("tuple", st.lists(callables, min_size=1, max_size=4)),
    tagged("one", st.lists(callables, min_size=1, max_size=1)),
)

cargs_st = rarely(
    tagged("bad", st.integers(0, 9)),
    st.just(OMITTED),
    st.tuples(st.sampled_from(["tuple", "list", "iter"]), small_lists),
)

iargs_item = rarely(
    tagged("bad", st.integers(0, 9)),
    st.tuples(st.sampled_from(["tuple", "list", "iter"]), small_lists),
    tagged("str", st.text("xy", max_size=2)),
    one_in=24,
)
iargs_st = rarely(
    tagged("bad", st.integers(0, 9)),
    st.just(OMITTED),
    st.tuples(st.sampled_from(["list", "iter"]), st.lists(iargs_item, max_size=4)),
)

ckwargs_st = rarely(
    st.one_of(tagged("none", st.none()), tagged("tuple", pair_lists)),
    st.just(OMITTED),
    st.tuples(st.sampled_from(["dict", "mapping"]), small_dicts),
)

ikwargs_item = rarely(
    st.one_of(
        tagged("bad-int", st.integers(0, 9)),
        tagged("bad-single", st.just([1])),
        tagged("bad-short", st.just([("a",)])),
        tagged("bad-str", st.just("ab")),
    ),
    st.tuples(st.sampled_from(["dict", "mapping"]), small_dicts),
    tagged("pairs", pair_lists),
    one_in=24,
)
ikwargs_st = rarely(
    tagged("bad", st.integers(0, 9)),
    st.just(OMITTED),
    tagged("list", st.lists(ikwargs_item, max_size=4)),
)

varkwarg_value = rarely(
    st.one_of(tagged("bad", st.integers(0, 9)), tagged("list", st.just([]))),
    st.tuples(
        st.sampled_from(["list", "tuple", "iter"]), st.lists(value_st, min_size=1, max_size=4)
    ),
    tagged("str", st.text("xyz", min_size=1, max_size=3)),
    tagged("range", st.integers(1, 4)),
    one_in=12,
)
varkwargs_st = st.dictionaries(names, varkwarg_value, max_size=3)


# Building the live inputs.


def build(description):
    kind, payload = description
    if kind in ("list", "one", "pairs", "bad-single", "bad-short"):
        return list(payload)
    if kind == "tuple":
        return tuple(payload)
    if kind == "iter":
        return iter(list(payload))
    if kind == "dict":
        return dict(payload)
    if kind == "mapping":
        return Common(payload)
    if kind == "range":
        return range(payload)
    return payload


def build_call(targets, cargs, iargs, ckwargs, ikwargs, varkwargs):
    """The arguments of the Pcall call; a list input's items are built too."""
    kwargs = {}
    if cargs != OMITTED:
        kwargs["cargs"] = build(cargs)
    if iargs != OMITTED:
        kind, payload = iargs
        kwargs["iargs"] = payload if kind == "bad" else build((kind, [build(i) for i in payload]))
    if ckwargs != OMITTED:
        kwargs["ckwargs"] = build(ckwargs)
    if ikwargs != OMITTED:
        kind, payload = ikwargs
        kwargs["ikwargs"] = [build(item) for item in payload] if kind != "bad" else payload
    for name, value in varkwargs.items():
        kwargs[name] = build(value)
    return build(targets), kwargs


# The model.


def sequence_values(description):
    """The items a converted input holds, or None when it is not iterable."""
    kind, payload = description
    if kind == "bad":
        return None
    if kind == "range":
        return list(range(payload))
    return list(payload)


def expected_units(targets, cargs, iargs, ckwargs, ikwargs, varkwargs):
    """(target, args, kwargs) per child, or the exception type construction raises.

    Works from the generated descriptions only, never from the live inputs.
    """
    # The constructor converts iargs, ikwargs and the variable keyword values first.
    iargs_list = [] if iargs == OMITTED else sequence_values(iargs)
    if iargs_list is None:
        return TypeError
    ikwargs_list = [] if ikwargs == OMITTED else sequence_values(ikwargs)
    if ikwargs_list is None:
        return TypeError
    var_lists = {}
    for name, value in varkwargs.items():
        var_lists[name] = sequence_values(value)
        if var_lists[name] is None:
            return TypeError

    # Number of children: zip to the shortest given input; empty inputs do not count.
    kind, payload = targets
    is_callable = kind in CALLABLE_KINDS
    counts = []
    if not is_callable:
        if kind == "nolen":
            return TypeError
        counts.append(len(payload))
    counts += [len(iargs_list), len(ikwargs_list)] + [len(v) for v in var_lists.values()]
    counts = [c for c in counts if c]
    if counts:
        n = min(counts)
    elif is_callable:
        n = 1
    else:
        return ValueError
    source = itertools.repeat(payload) if is_callable else iter(payload)

    units = []
    for i in range(n):
        # Positional: common ones (a one-shot iterator only once), then the instance's.
        cargs_kind, cargs_payload = cargs if cargs != OMITTED else ("tuple", [])
        if cargs_kind == "bad":
            return TypeError
        args = tuple(cargs_payload) if cargs_kind != "iter" or i == 0 else ()
        if iargs_list:
            item_kind, item_payload = iargs_list[i]
            if item_kind == "bad":
                return TypeError
            args += tuple(item_payload)

        # Keywords: common, then the instance's dict, then the variable values.
        ck_kind, ck_payload = ckwargs if ckwargs != OMITTED else ("dict", {})
        if ck_kind in ("none", "tuple"):  # no copy method
            return AttributeError
        kwargs = dict(ck_payload)
        if ikwargs_list:
            item_kind, item_payload = ikwargs_list[i]
            if item_kind in ("bad-int", "bad-single"):
                return TypeError
            if item_kind in ("bad-short", "bad-str"):
                return ValueError
            items = item_payload if item_kind == "pairs" else item_payload.items()
            for key, value in items:
                kwargs[key] = value
        for name, values in var_lists.items():
            if i >= len(values):
                return IndexError
            kwargs[name] = values[i]

        target = next(source, StopIteration)
        if target is StopIteration:
            return StopIteration
        units.append((target, args, kwargs))
    return units


def expected_warning(targets, iargs, ikwargs, varkwargs):
    """The text of the warning that given inputs of different lengths bring, or None.

    Counting comes after the constructor's conversions and before the first unit.
    """
    kind, payload = targets
    converted = [sequence_values(d) if d != OMITTED else [] for d in (iargs, ikwargs)]
    converted += [sequence_values(value) for value in varkwargs.values()]
    if kind == "nolen" or any(values is None for values in converted):
        return None
    named = [] if kind in CALLABLE_KINDS else [("targets", len(payload))]
    named += zip(["iargs", "ikwargs", *varkwargs], map(len, converted), strict=True)
    named = [(name, count) for name, count in named if count]
    if len({count for _, count in named}) < 2:
        return None
    n = min(count for _, count in named)
    (first, count), *rest = named
    return (
        f"Pcall runs {n} {'child' if n == 1 else 'children'}, the shortest input: "
        f"{first} has {count} {'item' if count == 1 else 'items'}"
        + "".join(f", {name} has {count}" for name, count in rest)
    )


# The recording stand-in for ChildLabor.

made, started = [], []


class Recording(ChildLabor):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        made.append((self, kwargs))

    def start(self):
        started.append(self)


@contextlib.contextmanager
def recording():
    made.clear()
    started.clear()
    saved = fanout.ChildLabor
    fanout.ChildLabor = Recording
    try:
        yield
    finally:
        fanout.ChildLabor = saved


def snapshot(value):
    """A structural copy, order included, to tell whether an input was changed."""
    if isinstance(value, (dict, Mapping)):
        return ("map", type(value), [(k, snapshot(v)) for k, v in value.items()])
    if isinstance(value, (list, tuple)):
        return (type(value), [snapshot(v) for v in value])
    return value


@settings(max_examples=400)
@given(targets_st, cargs_st, iargs_st, ckwargs_st, ikwargs_st, varkwargs_st)
def test_construction_matches_model(targets, cargs, iargs, ckwargs, ikwargs, varkwargs):
    live_targets, kwargs = build_call(targets, cargs, iargs, ckwargs, ikwargs, varkwargs)
    expected = expected_units(targets, cargs, iargs, ckwargs, ikwargs, varkwargs)
    warning = expected_warning(targets, iargs, ikwargs, varkwargs)
    event(expected.__name__ if isinstance(expected, type) else f"{len(expected)} children")
    inputs = [live_targets, *kwargs.values()]
    before_inputs = [snapshot(v) for v in inputs]
    before_children = set(multiprocessing.active_children())

    with recording(), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            instance = Pcall(live_targets, **kwargs)
        except Exception as exc:
            # The model decides whether this example raises: no pytest.raises.
            assert isinstance(expected, type), f"raised {exc!r}, expected {expected}"  # noqa: PT017
            assert type(exc) is expected, exc  # noqa: PT017
            assert made == []
        else:
            assert isinstance(expected, list), f"expected {expected.__name__}"
            assert [child for child, _ in made] == instance._processes
            assert len(instance._processes) == len(expected)
            units = [call["kwargs"] for _, call in made]
            for i, ((child, call), (target, args, kw)) in enumerate(
                zip(made, expected, strict=True)
            ):
                assert child._index == i
                assert call["index"] == i
                assert call["queue"] is instance._queue
                assert call["target"] is target
                assert child._target is target
                assert type(call["args"]) is tuple
                assert len(call["args"]) == len(args)
                assert all(a is b for a, b in zip(call["args"], args, strict=True))
                assert type(call["kwargs"]) is dict
                assert list(call["kwargs"].items()) == list(kw.items())
                assert all(call["kwargs"][k] is v for k, v in kw.items())
                assert child._args == args
                assert child._kwargs == kw
            callers_dicts = [kwargs.get("ckwargs")]
            if isinstance(kwargs.get("ikwargs"), list):
                callers_dicts += kwargs["ikwargs"]
            assert len({id(d) for d in units}) == len(units)
            assert not any(u is d for u in units for d in callers_dicts)
            if ckwargs == OMITTED:
                assert instance.ckwargs is Pcall.__init__.__defaults__[3]
        assert started == []
    assert [(w.category, str(w.message)) for w in caught] == (
        [] if warning is None else [(RuntimeWarning, warning)]
    )

    assert all(child._popen is None for child, _ in made)
    assert set(multiprocessing.active_children()) == before_children
    assert Pcall.__init__.__defaults__[3] == {}
    assert [snapshot(v) for v in inputs] == before_inputs
