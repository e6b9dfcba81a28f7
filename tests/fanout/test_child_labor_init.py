"""ChildLabor's constructor: what it stores and how it describes the work."""

import functools
import multiprocessing
import re

import pytest

from ombrel.async_ import fanout
from ombrel.async_.fanout import ChildLabor, ChildWork

QUEUE = object()


def add(a, b=0):
    return a + b


class Nameless:
    """A callable object without __name__."""

    def __call__(self):
        return None

    def __str__(self):
        return "<nameless callable>"


class OddName:
    __name__ = 42

    def __call__(self):
        return None


class FailingName:
    @property
    def __name__(self):
        raise ValueError("no name for you")

    def __call__(self):
        return None


class MissingName:
    @property
    def __name__(self):
        raise AttributeError("__name__")

    def __call__(self):
        return None

    def __str__(self):
        return "missing-name"


class PartialSub(functools.partial):
    pass


def nested_partial():
    # A partial with a __dict__ is not flattened into the outer one.
    inner = functools.partial(add, 1)
    inner.note = "kept"
    outer = functools.partial(inner, 2)
    assert outer.func is inner
    return outer, inner


class TestStoredAttributes:
    def test_index_and_queue_are_the_objects_given(self):
        index, queue = object(), object()
        child = ChildLabor(index, queue)
        assert child._index is index
        assert child._queue is queue

    def test_index_and_queue_by_keyword(self):
        child = ChildLabor(queue=QUEUE, index=3, target=add, args=(1,))
        assert child._index == 3
        assert child._queue is QUEUE
        assert child._target is add
        assert child._args == (1,)

    def test_extra_positionals_go_to_the_process_constructor(self):
        # group, target, name, args, kwargs
        child = ChildLabor(0, QUEUE, None, add, "worker", [1, 2], {"b": 3})
        assert child._target is add
        assert child.name == "worker"
        assert child._args == (1, 2)
        assert child._kwargs == {"b": 3}

    def test_extra_keywords_go_to_the_process_constructor(self):
        child = ChildLabor(0, QUEUE, target=add, name="worker", daemon=True)
        assert child.name == "worker"
        assert child.daemon is True

    def test_base_defaults_are_kept(self):
        child = ChildLabor(0, QUEUE)
        assert child._target is None
        assert child._args == ()
        assert child._kwargs == {}
        assert child.name.startswith("ChildLabor-")
        assert child.daemon is False
        assert child.pid is None
        assert child.exitcode is None
        assert not child.is_alive()

    def test_index_and_queue_not_passed_on(self):
        child = ChildLabor(5, QUEUE, target=add)
        assert child._args == ()
        assert child._kwargs == {}

    def test_partial_target_is_stored_unwrapped_by_the_base_only(self):
        target = functools.partial(add, 1)
        child = ChildLabor(0, QUEUE, target=target)
        assert child._target is target

    def test_returns_none(self):
        child = ChildLabor.__new__(ChildLabor)
        assert ChildLabor.__init__(child, 0, QUEUE) is None
        assert child._index == 0

    def test_subclass_construction_reaches_the_base(self):
        class Sub(ChildLabor):
            pass

        child = Sub(2, QUEUE, target=add, args=(1,))
        assert child._index == 2
        assert child._work == ("add", "(1,)", "{}")
        assert child.name.startswith("Sub-")

    def test_not_started(self):
        before = set(multiprocessing.active_children())
        child = ChildLabor(0, QUEUE, target=add, args=(1,))
        assert child._popen is None
        assert set(multiprocessing.active_children()) == before


class TestWork:
    @pytest.mark.parametrize(
        "kwargs, expected",
        [
            pytest.param({}, ("None", "()", "{}"), id="no-target"),
            pytest.param({"target": add}, ("add", "()", "{}"), id="function"),
            pytest.param(
                {"target": add, "args": (1, 2), "kwargs": {"a": 1}},
                ("add", "(1, 2)", "{'a': 1}"),
                id="args-and-kwargs",
            ),
            pytest.param(
                {"target": add, "args": [1, 2]}, ("add", "(1, 2)", "{}"), id="args-list-as-tuple"
            ),
            pytest.param(
                {"target": add, "args": ("x",), "kwargs": {"b": "y"}},
                ("add", "('x',)", "{'b': 'y'}"),
                id="str-of-containers",
            ),
            pytest.param({"target": len}, ("len", "()", "{}"), id="builtin"),
            pytest.param({"target": Nameless}, ("Nameless", "()", "{}"), id="class"),
            pytest.param(
                {"target": Nameless()}, ("<nameless callable>", "()", "{}"), id="no-__name__"
            ),
            pytest.param({"target": OddName()}, ("42", "()", "{}"), id="non-str-__name__"),
            pytest.param(
                {"target": MissingName()}, ("missing-name", "()", "{}"), id="__name__-attrerror"
            ),
            pytest.param(
                {"target": functools.partial(add, 1, b=2), "args": (3,)},
                ("add", "(3,)", "{}"),
                id="partial",
            ),
            pytest.param(
                {"target": functools.partial(Nameless())},
                ("<nameless callable>", "()", "{}"),
                id="partial-of-nameless",
            ),
            pytest.param(
                {"target": PartialSub(add, 1)}, ("add", "()", "{}"), id="partial-subclass"
            ),
        ],
    )
    def test_description(self, kwargs, expected):
        child = ChildLabor(0, QUEUE, **kwargs)
        assert type(child._work) is ChildWork
        assert child._work == expected
        assert all(type(field) is str for field in child._work)

    def test_bound_method_uses_its_name(self):
        child = ChildLabor(0, QUEUE, target=[].append)
        assert child._work.target == "append"

    def test_partial_is_unwrapped_once(self):
        outer, inner = nested_partial()
        child = ChildLabor(0, QUEUE, target=outer)
        assert child._work.target == str(inner)

    def test_partial_arguments_are_not_described(self):
        target = functools.partial(add, 100, b=200)
        child = ChildLabor(0, QUEUE, target=target, args=(1,), kwargs={"c": 2})
        assert child._work == ("add", "(1,)", "{'c': 2}")
        assert "100" not in "".join(child._work)
        assert "200" not in "".join(child._work)


class TestErrors:
    @pytest.mark.parametrize(
        "args, kwargs, error, text",
        [
            pytest.param(
                (),
                {},
                TypeError,
                "missing 2 required positional arguments: 'index' and 'queue'",
                id="no-index",
            ),
            pytest.param(
                (0,),
                {},
                TypeError,
                "missing 1 required positional argument: 'queue'",
                id="no-queue",
            ),
            pytest.param(
                (0, QUEUE),
                {"bogus": 1},
                TypeError,
                "BaseProcess.__init__() got an unexpected keyword argument 'bogus'",
                id="unknown-keyword",
            ),
            pytest.param(
                (0, QUEUE),
                {"index": 1},
                TypeError,
                "ChildLabor.__init__() got multiple values for argument 'index'",
                id="index-twice",
            ),
            pytest.param(
                (0, QUEUE, None, add),
                {"target": add},
                TypeError,
                "BaseProcess.__init__() got multiple values for argument 'target'",
                id="target-twice",
            ),
            pytest.param(
                (0, QUEUE, None, add, None, (), {}, None),
                {},
                TypeError,
                "BaseProcess.__init__() takes from 1 to 6 positional arguments but 7 were given",
                id="too-many-positional",
            ),
            pytest.param(
                (0, QUEUE),
                {"group": "g"},
                AssertionError,
                "group argument must be None for now",
                id="group-not-none",
            ),
            pytest.param(
                (0, QUEUE),
                {"args": 5},
                TypeError,
                "'int' object is not iterable",
                id="args-not-iterable",
            ),
            pytest.param(
                (0, QUEUE),
                {"kwargs": [1]},
                TypeError,
                "cannot convert dictionary update sequence element #0 to a sequence",
                id="kwargs-not-mapping",
            ),
        ],
    )
    def test_base_constructor_errors_propagate(self, args, kwargs, error, text):
        with pytest.raises(error, match=re.escape(text)):
            ChildLabor(*args, **kwargs)

    def test_unknown_keyword_message_is_the_base_one(self):
        with pytest.raises(TypeError, match="bogus"):
            ChildLabor(0, QUEUE, bogus=1)

    def test_name_lookup_error_propagates(self):
        with pytest.raises(ValueError, match="no name for you"):
            ChildLabor(0, QUEUE, target=FailingName())

    def test_str_error_propagates(self):
        class BadStr:
            def __call__(self):
                return None

            def __str__(self):
                raise RuntimeError("no text")

        with pytest.raises(RuntimeError, match="no text"):
            ChildLabor(0, QUEUE, target=BadStr())

    def test_args_str_error_propagates(self):
        class BadRepr:
            def __repr__(self):
                raise LookupError("no repr")

        with pytest.raises(LookupError, match=r"^no repr$"):
            ChildLabor(0, QUEUE, target=add, args=(BadRepr(),))


class TestModuleNames:
    def test_child_work_looked_up_at_construction(self, monkeypatch):
        made = []

        def record(*fields):
            made.append(fields)
            return fields

        monkeypatch.setattr(fanout, "ChildWork", record)
        child = ChildLabor(0, QUEUE, target=add, args=(1,))
        assert made == [("add", "(1,)", "{}")]
        assert child._work == ("add", "(1,)", "{}")

    def test_functools_looked_up_at_construction(self, monkeypatch):
        class NotPartial:
            pass

        stand_in = type("functools", (), {"partial": NotPartial})
        monkeypatch.setattr(fanout, "functools", stand_in)
        target = functools.partial(add, 1)
        child = ChildLabor(0, QUEUE, target=target)
        assert child._work.target == str(target)
