"""LockableMeta over random class namespaces, checked against a model of its rules.

A namespace is generated as a list of object descriptions and a list of bindings
(name, object number), so one object may sit under several names; the objects are
made afresh for every example, since the metaclass deletes markers from them.
"""

import types

from hypothesis import event, given, settings
from hypothesis import strategies as st
from internals import is_fork_rlock

from ombrel.async_.synchronize import Lockable, LockableMeta, locked

MARKER = "_LockedMeta_ignore"
ABSENT = object()
WRAPPER_TYPE = type(locked(lambda self: None))


class Unanswerable:
    """A marker value whose truth cannot be told."""

    def __bool__(self):
        raise ZeroDivisionError("no truth")


class FixedMarker:
    """Its marker lives on the class: reading works, deleting from the instance does not."""

    _LockedMeta_ignore = True


class Lying(str):
    """A key whose startswith answers as told, or fails."""

    def __new__(cls, text, answer):
        key = super().__new__(cls, text)
        key.answer = answer
        return key

    def startswith(self, prefix):
        if self.answer == "raise":
            raise LookupError(prefix)
        return self.answer


class Touchy:
    """Any attribute read fails with an error other than AttributeError."""

    def __getattribute__(self, name):
        raise RuntimeError(name)


MARKABLE = [
    "function",
    "lambda",
    "staticmethod",
    "classmethod",
    "class",
    "locked",
    "lockable-locked",
]
PLAIN = ["property", "builtin", "int"]
FAILING = ["fixed-marker", "touchy"]
PLAIN_FUNCTIONS = {"function", "lambda"}
MARKS = [None, "ignore", False, True, 0, 1, "", "yes"]

PUBLIC = ["alpha", "beta", "gamma", "run", "Value"]
PRIVATE = ["_alpha", "_secret", "__alpha__", "__doc__"]
# What a Lying key's startswith answers.
ANSWERS = [True, False, 0, 1, "", "raise"]


def rarely(bad, *good, one_in=12):
    """One of `good`, or `bad` once in `one_in` draws (shrinking towards `good`)."""
    return st.integers(0, one_in - 1).flatmap(
        lambda r: bad if r == one_in - 1 else st.one_of(*good)
    )


object_st = rarely(
    st.one_of(
        st.tuples(st.sampled_from(FAILING), st.none()),
        st.tuples(st.sampled_from(MARKABLE), st.just("unanswerable")),
    ),
    st.tuples(st.sampled_from(MARKABLE), st.sampled_from(MARKS)),
    st.tuples(st.sampled_from(PLAIN), st.none()),
)
key_st = st.tuples(
    st.sampled_from(PUBLIC + PRIVATE),
    rarely(st.sampled_from(ANSWERS), st.none(), one_in=6),
)
bindings_st = st.lists(
    st.tuples(key_st, st.integers(0, 5)),
    max_size=8,
    unique_by=lambda binding: binding[0][0],
)


def make_key(text, answer):
    return text if answer is None else Lying(text, answer)


def make_function(token):
    def method(self):
        return token, self

    method.__name__ = method.__qualname__ = token
    return method


def make_object(kind, mark, token):
    """The object and the marker set on it (ABSENT for none)."""
    if kind == "function":
        obj = make_function(token)
    elif kind == "lambda":
        obj = lambda self: (token, self)
    elif kind == "staticmethod":
        obj = staticmethod(make_function(token))
    elif kind == "classmethod":
        obj = classmethod(make_function(token))
    elif kind == "class":
        obj = type(token, (), {})
    elif kind == "locked":
        obj = locked(make_function(token))
    elif kind == "lockable-locked":
        obj = Lockable.locked(make_function(token))
    elif kind == "property":
        obj = property(make_function(token))
    elif kind == "builtin":
        obj = len
    elif kind == "int":
        obj = 1000 + len(token)
    elif kind == "fixed-marker":
        obj = FixedMarker()
    else:
        obj = Touchy()
    if mark == "ignore":
        assert LockableMeta.ignore(obj) is obj
    elif mark is not None:
        setattr(obj, MARKER, Unanswerable() if mark == "unanswerable" else mark)
    return obj, vars(obj).get(MARKER, ABSENT) if kind in MARKABLE else ABSENT


# The model.


def expected_namespace(descriptions, entries):
    """Walk the entries as the metaclass does.

    Returns (effects, kept, error): for each entry "same" or "wrapped"; the numbers
    of the objects whose marker is still on them; the exception type raised, or
    None. From the failing entry on, entries are left "same".
    """
    kept = {i for i, (_, mark) in enumerate(descriptions) if mark is not None}
    effects = ["same"] * len(entries)
    for position, ((text, answer), index) in enumerate(entries):
        if not isinstance(text, str):
            return effects, kept, AttributeError  # no startswith
        if answer == "raise":
            return effects, kept, LookupError
        if text.startswith("_") if answer is None else answer:
            continue
        kind, mark = descriptions[index]
        if kind == "touchy":
            return effects, kept, RuntimeError
        if kind == "fixed-marker":
            return effects, kept, AttributeError  # true marker, not deletable
        if index in kept and mark == "unanswerable":
            return effects, kept, ZeroDivisionError
        if index in kept and (True if mark == "ignore" else bool(mark)):
            kept.discard(index)
        elif kind in PLAIN_FUNCTIONS:
            effects[position] = "wrapped"
    return effects, kept, None


@settings(max_examples=300)
@given(
    descriptions=st.lists(object_st, min_size=1, max_size=6),
    bindings=bindings_st,
    bad_key_at=rarely(st.integers(0, 8), st.none(), one_in=8),
    with_module=st.booleans(),
    through_class_statement=st.booleans(),
)
def test_namespace_matches_model(
    descriptions, bindings, bad_key_at, with_module, through_class_statement
):
    made = [make_object(kind, mark, f"obj{i}") for i, (kind, mark) in enumerate(descriptions)]
    objects = [obj for obj, _ in made]
    entries = [(key, index % len(objects)) for key, index in bindings]
    if bad_key_at is not None:
        entries.insert(min(bad_key_at, len(entries)), ((1, None), 0))
    if with_module:
        objects.append(__name__)
        descriptions = [*descriptions, ("module-name", None)]
        entries.insert(0, (("__module__", None), len(objects) - 1))
    keys = [make_key(*key) for key, _ in entries]
    effects, kept, error = expected_namespace(descriptions, entries)
    event(error.__name__ if error else "created")

    captured = []

    def exec_body(ns):
        captured.append(ns)
        ns.update((key, objects[index]) for key, (_, index) in zip(keys, entries, strict=True))

    raised = cls = None
    try:
        if through_class_statement:
            cls = types.new_class("Sample", (), {"metaclass": LockableMeta}, exec_body)
        else:
            exec_body({})
            cls = LockableMeta("Sample", (), captured[0])
    except Exception as exc:
        raised = exc
    [ns] = captured

    assert type(raised) is (error or type(None)), raised
    assert len(ns) == len(keys)
    assert all(a is b for a, b in zip(ns, keys, strict=True))
    for key, (_, index), effect in zip(keys, entries, effects, strict=True):
        original = objects[index]
        if effect == "wrapped":
            assert type(ns[key]) is WRAPPER_TYPE, key
            assert ns[key].__wrapped__ is original
            assert ns[key].__name__ == original.__name__
        else:
            assert ns[key] is original, key
    for index, (obj, marker) in enumerate(made):
        if index in kept:
            assert vars(obj)[MARKER] is marker, index
        elif descriptions[index][0] in MARKABLE:
            assert MARKER not in vars(obj), index
    if error is not None:
        return

    assert type(cls) is LockableMeta
    for key in keys:
        assert vars(cls)[key] is ns[key]
    wrapped = [
        (key, index)
        for key, (_, index), effect in zip(keys, entries, effects, strict=True)
        if effect == "wrapped"
    ]
    if wrapped:
        instance = cls()
        assert "__lock__" not in vars(instance)
        for key, index in wrapped:
            assert getattr(instance, key)() == (f"obj{index}", instance)
        lock = vars(instance)["__lock__"]
        assert is_fork_rlock(lock)
        assert lock._semlock._count() == 0
        getattr(instance, wrapped[0][0])()
        assert vars(instance)["__lock__"] is lock
