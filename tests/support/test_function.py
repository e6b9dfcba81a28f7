"""The native function type, judged by what a Python `def` does in its place."""

import copy
import ctypes
import functools
import gc
import importlib.util
import inspect
import multiprocessing
import pickle
import re
import sys
import types
import weakref
from typing import ClassVar

import pytest

from ombrel.async_ import synchronize
from ombrel.async_.fanout import ChildLabor, Pcall
from ombrel.async_.synchronize import Lockable, LockableMeta, locked

PCALL = Pcall.__dict__["pcall"].__func__

# One of every kind of native function the two modules define.
NATIVES = {
    "Pcall.__init__": Pcall.__init__,
    "Pcall._build_arguments": Pcall._build_arguments,
    "Pcall.pcall": PCALL,
    "ChildLabor.__init__": ChildLabor.__init__,
    "locked": locked,
    "Lockable.__init__": Lockable.__init__,
    "Lockable.acquire": Lockable.acquire,
    "Lockable.release": Lockable.release,
    "Lockable.locked": Lockable.locked,
    "LockableMeta.ignore": LockableMeta.ignore,
    "LockableMeta.__new__": LockableMeta.__new__,
}


class EchoLock:
    """A lock whose acquire hands back the keywords it was called with."""

    def acquire(self, **kwargs):
        return kwargs

    def release(self):
        return "released"


class Account(Lockable):
    def __init__(self):
        super().__init__(lock=EchoLock)

    @Lockable.locked
    def deposit(self, amount):
        """Add to the balance."""
        return amount

    @locked
    def withdraw(self, amount):
        return -amount


class Recorder:
    """Takes Pcall's place in Pcall.pcall: its results are how it was built."""

    def __init__(self, *args, **kwargs):
        self.results = (args, kwargs)

    def start(self):
        pass

    def join(self):
        pass


def sample(self, a, b=2):
    """Sample method."""
    return a + b


def py_locked(method):
    """What `locked` does, written in Python: the model of a native wrapper."""

    def _wrapped(self, *args, **kwargs):
        return method(self, *args, **kwargs)

    return functools.wraps(method)(_wrapped)


def twin(native):
    """A Python function with the native one's parameters, defaults and names."""
    sig = inspect.signature(native)
    bare = sig.replace(parameters=[p.replace(default=p.empty) for p in sig.parameters.values()])
    namespace = {}
    exec(f"def {native.__name__}{bare}: pass", namespace)
    model = namespace[native.__name__]
    model.__defaults__, model.__kwdefaults__ = native.__defaults__, native.__kwdefaults__
    model.__qualname__, model.__module__ = native.__qualname__, native.__module__
    return model


def outcome(action):
    """What calling `action` gives: its value, or its exception's type and text."""
    try:
        return "returned", action()
    except Exception as e:
        return type(e), str(e)


@pytest.fixture
def account():
    return Account()


class TestCalling:
    ECHO: ClassVar = {"block": True, "timeout": None}

    @pytest.mark.parametrize(
        "call, expected",
        [
            (lambda a: a.acquire(), ECHO),
            (lambda a: a.acquire(False, 2), {"block": False, "timeout": 2}),
            (lambda a: a.acquire(timeout=3), {"block": True, "timeout": 3}),
            (lambda a: Lockable.acquire(a, block=0), {"block": 0, "timeout": None}),
            (lambda a: Lockable.acquire(self=a, timeout=1), {"block": True, "timeout": 1}),
            (
                lambda a: Lockable.acquire(*(a, False), timeout=4),
                {"block": False, "timeout": 4},
            ),
            (
                lambda a: functools.partial(Lockable.acquire, a, timeout=5)(),
                {"block": True, "timeout": 5},
            ),
            (lambda a: a.acquire(False), {"block": False, "timeout": None}),
            (lambda a: super(Account, a).acquire(block=1), {"block": 1, "timeout": None}),
            (lambda a: next(map(Lockable.acquire, [a])), ECHO),
            (lambda a: a.acquire.__func__(a, True, 6), {"block": True, "timeout": 6}),
        ],
    )
    def test_every_call_path_binds_the_same(self, account, call, expected):
        assert call(account) == expected

    @pytest.mark.parametrize(
        "call, expected",
        [
            (lambda: PCALL(Recorder), ((), {})),
            (lambda: PCALL(cls=Recorder), ((), {})),
            (lambda: PCALL(Recorder, *range(3), k=1), ((0, 1, 2), {"k": 1})),
            (lambda: PCALL(Recorder, args=1, kwargs=2), ((), {"args": 1, "kwargs": 2})),
            (lambda: Pcall.__dict__["pcall"].__get__(None, Recorder)(1, k=2), ((1,), {"k": 2})),
        ],
    )
    def test_variable_arguments(self, call, expected):
        assert call() == expected

    def test_binds_as_a_method_through_an_instance(self, account):
        bound = account.acquire
        assert isinstance(bound, types.MethodType)
        assert bound.__self__ is account
        assert bound.__func__ is Lockable.acquire
        assert bound == account.acquire
        assert Lockable.acquire.__get__(account, Lockable).__self__ is account

    def test_is_itself_through_the_class(self):
        assert Lockable.acquire is Lockable.__dict__["acquire"]
        assert Lockable.acquire.__get__(None, Lockable) is Lockable.acquire
        with pytest.raises(TypeError, match=r"__get__\(None, None\) is invalid"):
            Lockable.acquire.__get__(None, None)

    @pytest.mark.parametrize("name", NATIVES)
    def test_is_a_callable_that_is_not_a_python_function(self, name):
        f = NATIVES[name]
        assert callable(f)
        assert not inspect.isfunction(f)
        assert {f: name}[f] == name

    def test_works_inside_classmethod_staticmethod_property(self, account):
        assert Pcall.pcall.__self__ is Pcall
        assert Pcall.pcall.__func__ is PCALL
        assert account.locked is Lockable.locked
        assert LockableMeta.ignore(account) is account
        children = types.SimpleNamespace(_processes=[types.SimpleNamespace(pid=5)])
        assert Pcall.pids.__get__(children) == (5,)


# (action, attribute, value): set or delete the attribute, then read it back.
ATTRIBUTE_CASES = [
    ("set", "__name__", "renamed"),
    ("set", "__name__", type("Text", (str,), {})("renamed")),
    ("set", "__name__", 1),
    ("del", "__name__", None),
    ("set", "__qualname__", "Other.renamed"),
    ("set", "__qualname__", b"Other"),
    ("del", "__qualname__", None),
    ("set", "__module__", 5),
    ("del", "__module__", None),
    ("set", "__doc__", ["any object"]),
    ("del", "__doc__", None),
    ("set", "__dict__", {"extra": 1}),
    ("set", "__dict__", [("extra", 1)]),
    ("del", "__dict__", None),
    ("set", "extra", 1),
    ("del", "extra", None),
    ("set", "__defaults__", (1, 2)),
    ("set", "__defaults__", [1, 2]),
    ("set", "__defaults__", None),
    ("del", "__defaults__", None),
    ("set", "__kwdefaults__", {"k": 1}),
    ("set", "__kwdefaults__", [("k", 1)]),
    ("set", "__kwdefaults__", None),
    ("del", "__kwdefaults__", None),
]


class TestAttributes:
    @staticmethod
    def snapshot(f, action, name, value):
        def act():
            if action == "set":
                setattr(f, name, value)
            else:
                delattr(f, name)

        def plain(result):
            # The type's name in messages, and what wraps copies from a Python
            # function (__annotations__, __type_params__), differ by nature.
            kind, got = result
            if isinstance(got, str):
                return kind, re.sub(r"'[\w.]+\.function' object", "'function' object", got)
            if isinstance(got, dict):
                return kind, {k: v for k, v in got.items() if k not in dunders}
            return result

        dunders = ("__annotations__", "__type_params__")
        result = plain(outcome(act))
        read = plain(outcome(lambda: getattr(f, name)))
        same = getattr(f, name, None) is value
        metadata = [getattr(f, n) for n in ("__name__", "__qualname__", "__module__", "__doc__")]
        shown = re.sub(r"0x[0-9a-f]+", "ADDRESS", repr(f))
        return result, read, same, metadata, plain(("", dict(vars(f)))), shown

    @pytest.mark.parametrize("action, name, value", ATTRIBUTE_CASES)
    def test_like_a_python_function(self, action, name, value):
        native, model = locked(sample), py_locked(sample)
        expected = self.snapshot(model, action, name, value)
        assert self.snapshot(native, action, name, value) == expected

    def test_repr(self):
        for f in (Pcall.__init__, Account.deposit, locked):
            assert repr(f) == f"<function {f.__qualname__} at {id(f):#x}>"

    def test_update_wrapper_onto_it(self):
        def model(x):
            """Model doc."""

        model.tag = "copied"
        w = functools.update_wrapper(locked(Recorder), model)
        assert (w.__name__, w.__qualname__, w.__doc__, w.__module__) == (
            model.__name__,
            model.__qualname__,
            model.__doc__,
            model.__module__,
        )
        assert w.__wrapped__ is model
        assert w.tag == "copied"
        assert inspect.signature(w) == inspect.signature(model)

    def test_wraps_it(self, monkeypatch):
        native = Pcall._build_arguments
        monkeypatch.setattr(native, "tag", "copied", raising=False)

        @functools.wraps(native)
        def wrapper(*args, **kwargs):
            return native(*args, **kwargs)

        assert (wrapper.__name__, wrapper.__qualname__, wrapper.__doc__, wrapper.__module__) == (
            "_build_arguments",
            "Pcall._build_arguments",
            native.__doc__,
            "ombrel.async_.fanout",
        )
        assert wrapper.__wrapped__ is native
        assert wrapper.tag == "copied"
        assert inspect.signature(wrapper) == inspect.signature(native)


class TestDefaults:
    @pytest.mark.parametrize(
        "defaults, call, expected",
        [
            ((False, 2.5), lambda a: a.acquire(), {"block": False, "timeout": 2.5}),
            ((7,), lambda a: a.acquire(True), {"block": True, "timeout": 7}),
            ((False, 1), lambda a: a.acquire(timeout=3), {"block": False, "timeout": 3}),
            ((7,), lambda a: a.acquire(), "missing 1 required positional argument: 'block'"),
            (
                None,
                lambda a: a.acquire(),
                "missing 2 required positional arguments: 'block' and 'timeout'",
            ),
        ],
    )
    def test_binding_uses_changed_defaults(self, monkeypatch, account, defaults, call, expected):
        monkeypatch.setattr(Lockable.acquire, "__defaults__", defaults)
        assert Lockable.acquire.__defaults__ == defaults
        result = outcome(lambda: call(account))
        if isinstance(expected, str):
            assert result == (TypeError, f"Lockable.acquire() {expected}")
        else:
            assert result == ("returned", expected)

    def test_binding_uses_changed_kwdefaults(self, monkeypatch):
        made = []
        monkeypatch.setattr(Lockable.__init__, "__kwdefaults__", {"lock": lambda: made})
        assert Lockable().__lock__ is made
        monkeypatch.setitem(Lockable.__init__.__kwdefaults__, "lock", EchoLock)
        assert isinstance(Lockable().__lock__, EchoLock)
        for missing in (None, {}):
            Lockable.__init__.__kwdefaults__ = missing
            with pytest.raises(TypeError) as raised:
                Lockable()
            assert str(raised.value) == (
                "Lockable.__init__() missing 1 required keyword-only argument: 'lock'"
            )

    def test_default_objects_are_passed_as_they_are(self, monkeypatch, account):
        token = object()
        monkeypatch.setattr(Lockable.acquire, "__defaults__", (token, token))
        assert account.acquire() == {"block": token, "timeout": token}

    def test_signature_follows_changed_defaults(self, monkeypatch):
        monkeypatch.setattr(Lockable.acquire, "__defaults__", (False, 3.0))
        monkeypatch.setattr(Lockable.__init__, "__kwdefaults__", None)
        assert str(inspect.signature(Lockable.acquire)) == "(self, block=False, timeout=3.0)"
        assert str(inspect.signature(Lockable.__init__)) == "(self, *, lock)"


class EqualityError(LookupError):
    pass


class Keyword(str):
    """A keyword name whose comparison fails."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise EqualityError("cannot compare")


OBJ = object()

# (function, what, call): each call fails while its arguments are bound.
BINDING_CASES = [
    ("Pcall.__init__", "no self, no targets", lambda f: f()),
    ("Pcall.__init__", "bound, no targets", lambda f: f.__get__(OBJ)()),
    ("Pcall.__init__", "too many positional", lambda f: f(OBJ, 1, 2, 3, 4, 5, 6, 7)),
    ("Pcall.__init__", "self twice", lambda f: f(OBJ, 1, self=2)),
    ("Pcall._build_arguments", "too many positional", lambda f: f(OBJ, 1)),
    ("Pcall._build_arguments", "bound, too many", lambda f: f.__get__(OBJ)(1)),
    ("Pcall._build_arguments", "unexpected keyword", lambda f: f(OBJ, x=1)),
    ("Pcall.pcall", "no cls", lambda f: f()),
    ("Pcall.pcall", "cls twice", lambda f: f(Recorder, cls=1)),
    ("ChildLabor.__init__", "missing three", lambda f: f()),
    ("ChildLabor.__init__", "missing two", lambda f: f(OBJ)),
    ("ChildLabor.__init__", "index twice", lambda f: f(OBJ, 1, index=2)),
    ("locked", "no method", lambda f: f()),
    ("locked", "too many positional", lambda f: f(1, 2)),
    ("locked", "unexpected keyword", lambda f: f(method=1, x=2)),
    ("Lockable.__init__", "too many positional", lambda f: f(OBJ, 1)),
    ("Lockable.__init__", "too many with keyword-only", lambda f: f(OBJ, 1, lock=EchoLock)),
    ("Lockable.__init__", "near-miss keyword", lambda f: f(OBJ, lock=1, lok=2)),
    ("Lockable.acquire", "too many positional", lambda f: f(OBJ, 1, 2, 3)),
    ("Lockable.acquire", "too many and unknown keyword", lambda f: f(OBJ, 1, 2, 3, x=1)),
    ("Lockable.acquire", "block twice", lambda f: f(OBJ, True, block=False)),
    ("Lockable.acquire", "block twice by unpacking", lambda f: f(OBJ, **{"block": 1}, block=2)),  # noqa: PIE804, PLE1132 - the fault tested
    ("Lockable.acquire", "keyword comparison fails", lambda f: f(OBJ, **{Keyword("x"): 1})),
    ("Lockable.acquire", "not a mapping", lambda f: f(OBJ, **1)),
    ("Lockable.release", "no self", lambda f: f()),
    ("Lockable.release", "too many positional", lambda f: f(OBJ, OBJ)),
    ("LockableMeta.ignore", "no obj", lambda f: f()),
    ("LockableMeta.__new__", "no attrs", lambda f: f(LockableMeta, "N", ())),
    ("LockableMeta.__new__", "class keyword", lambda f: f(LockableMeta, "N", (), {}, flag=1)),
]


class TestBindingErrors:
    @pytest.mark.parametrize(
        "name, what, call",
        BINDING_CASES,
        ids=[f"{name}: {what}" for name, what, _ in BINDING_CASES],
    )
    def test_same_error_as_python(self, name, what, call):
        native = NATIVES[name]
        kind, text = outcome(lambda: call(twin(native)))
        assert kind != "returned"
        # CPython's spelling hint for a near-miss keyword is not part of it.
        text = re.sub(r"\. Did you mean '\w+'\?$", "", text)
        assert outcome(lambda: call(native)) == (kind, text)

    def test_message_follows_qualname(self, monkeypatch):
        monkeypatch.setattr(Lockable.release, "__qualname__", "Renamed.release")
        with pytest.raises(TypeError, match=r"^Renamed\.release\(\) missing 1 required"):
            Lockable.release()

    @pytest.mark.parametrize(
        "call",
        [
            lambda a: a.acquire(1, 2, 3),
            lambda a: a.acquire(bogus=1),
            lambda a: a.acquire(**{Keyword("block"): 1}),
            lambda a: Lockable.acquire(types.SimpleNamespace()),  # no __lock__
            lambda a: Lockable.__init__(a, lock=1),  # lock not callable
        ],
    )
    def test_failed_call_leaves_no_error_behind(self, account, call):
        with pytest.raises((TypeError, AttributeError, EqualityError)):
            call(account)
        assert sys.exc_info() == (None, None, None)
        assert account.acquire() == {"block": True, "timeout": None}
        assert account.release() == "released"

    def test_arguments_are_not_leaked(self, monkeypatch, account):
        token = object()
        monkeypatch.setattr(Lockable.acquire, "__defaults__", (token, token))
        before = sys.getrefcount(token)
        for _ in range(20):
            account.acquire()
            Lockable.acquire(account, token, timeout=token)
            PCALL(Recorder, token, k=token)
            with pytest.raises(TypeError, match="got multiple values for argument 'block'"):
                Lockable.acquire(account, token, token, token, block=token)
            with pytest.raises(TypeError, match="got multiple values for argument 'block'"):
                Lockable.acquire(account, token, block=token)
            with pytest.raises(TypeError, match="got an unexpected keyword argument 'bogus'"):
                Lockable.acquire(account, bogus=token)
            with pytest.raises(TypeError, match="got multiple values for argument 'cls'"):
                PCALL(Recorder, cls=token)
        assert sys.getrefcount(token) == before


class TestSignature:
    RLOCK = multiprocessing.get_context("fork").RLock

    @pytest.mark.parametrize(
        "name, expected",
        [
            (
                "Pcall.__init__",
                (
                    "(self, targets, timeout=None, cargs=(), iargs=(), ckwargs={},"
                    " ikwargs=(), **varkwargs)"
                ),
            ),
            ("Pcall._build_arguments", "(self)"),
            ("Pcall.pcall", "(cls, *args, **kwargs)"),
            ("ChildLabor.__init__", "(self, index, queue, *args, **kwargs)"),
            ("locked", "(method)"),
            ("Lockable.__init__", f"(self, *, lock={RLOCK!r})"),
            ("Lockable.acquire", "(self, block=True, timeout=None)"),
            ("Lockable.locked", "(method)"),
            ("LockableMeta.__new__", "(cls, name, bases, attrs)"),
        ],
    )
    def test_declared(self, name, expected):
        assert str(inspect.signature(NATIVES[name])) == expected

    def test_bound_drops_the_first_parameter(self, account):
        assert str(inspect.signature(account.acquire)) == "(block=True, timeout=None)"
        assert str(inspect.signature(Pcall.pcall)) == "(*args, **kwargs)"

    @pytest.mark.parametrize("decorate", [locked, Lockable.locked, lambda m: locked(locked(m))])
    def test_locked_method_has_the_method_signature(self, decorate):
        assert inspect.signature(decorate(sample)) == inspect.signature(sample)
        assert str(inspect.signature(decorate(sample).__get__(OBJ))) == "(a, b=2)"

    def test_wrapper_own_signature_when_not_following_wrapped(self):
        for w in (locked(sample), py_locked(sample)):
            assert str(inspect.signature(w, follow_wrapped=False)) == "(self, *args, **kwargs)"

    def test_assigned_signature_wins(self):
        wrapped, plain = locked(sample), locked(sample)
        del plain.__wrapped__
        assert str(inspect.signature(plain)) == "(self, *args, **kwargs)"
        chosen = inspect.Signature([inspect.Parameter("z", inspect.Parameter.KEYWORD_ONLY)])
        for w in (wrapped, plain):
            w.__signature__ = chosen
            assert inspect.signature(w) is chosen
        del wrapped.__signature__
        assert inspect.signature(wrapped) == inspect.signature(sample)
        with pytest.raises(AttributeError, match="object has no attribute '__signature__'"):
            del wrapped.__signature__


class TestPickleAndCopy:
    @pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
    @pytest.mark.parametrize(
        "f",
        # Pcall.pcall's name leads to the bound class method, not to it.
        [f for name, f in NATIVES.items() if name != "Pcall.pcall"]
        + [Account.deposit, Account.withdraw],
        ids=lambda f: f.__qualname__,
    )
    def test_pickles_by_qualified_name(self, f, protocol):
        assert pickle.loads(pickle.dumps(f, protocol)) is f

    def test_bound_method_pickles(self, account):
        bound = pickle.loads(pickle.dumps(account.deposit))
        assert bound.__func__ is Account.deposit
        assert isinstance(bound.__self__, Account)

    @pytest.mark.parametrize(
        "qualname, module",
        [
            ("locked.<locals>._wrapped", "ombrel.async_.synchronize"),
            ("Pcall.__init__", "ombrel.async_.fanout"),  # names another object
            ("Pcall.pcall", "ombrel.async_.fanout"),  # resolves to a bound method
            ("Nowhere", "ombrel.async_.fanout"),
        ],
    )
    def test_unpicklable_like_python(self, qualname, module):
        native, model = locked(sample), py_locked(sample)
        for f in (native, model):
            f.__qualname__, f.__module__ = qualname, module
        expected = outcome(lambda: pickle.dumps(model))
        assert expected[0] != "returned"
        assert outcome(lambda: pickle.dumps(native))[0] is expected[0]

    @pytest.mark.parametrize(
        "f",
        [Pcall.__init__, locked, Account.deposit, locked(Recorder)],
        ids=lambda f: f.__qualname__,
    )
    def test_copies_are_the_same_object(self, f):
        assert copy.copy(f) is f
        assert copy.deepcopy(f) is f
        assert copy.deepcopy({"f": [f]})["f"][0] is f


def _class_cycle():
    class Owner:
        @locked
        def method(self):
            return Owner

    return Owner.__dict__["method"]


def _attribute_cycle():
    w = locked(sample)
    w.me = w
    return w


def _method_cycle():
    def method(self):
        pass

    w = locked(method)
    method.wrapper = w
    return w


class Name(str):
    """A name that can hold a reference, so that it can close a cycle."""


def _named(w):
    name = Name("sample")
    name.function = w
    return name


def _field_cycle(name, wrap):
    def make():
        w = locked(sample)
        setattr(w, name, wrap(w))
        return w

    return make


class TestGarbageCollection:
    def test_freed_without_collection(self):
        ref = weakref.ref(locked(sample))
        assert ref() is None

    @pytest.mark.parametrize(
        "make",
        [
            _class_cycle,
            _attribute_cycle,
            _method_cycle,
            _field_cycle("__defaults__", lambda w: (w,)),
            _field_cycle("__kwdefaults__", lambda w: {"k": w}),
            _field_cycle("__doc__", lambda w: [w]),
            _field_cycle("__module__", lambda w: [w]),
            _field_cycle("__signature__", lambda w: [w]),
            _field_cycle("__name__", _named),
            _field_cycle("__qualname__", _named),
        ],
        ids=[
            "class",
            "dict",
            "wrapped",
            "defaults",
            "kwdefaults",
            "doc",
            "module",
            "signature",
            "name",
            "qualname",
        ],
    )
    def test_cycle_is_collected(self, make):
        ref = weakref.ref(make())
        gc.collect()
        assert ref() is None


# The slot number of tp_clear (typeslots.h).
PY_TP_CLEAR = 51
_get_slot = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_int)(
    ("PyType_GetSlot", ctypes.pythonapi)
)


def tp_clear(obj):
    """Clears `obj` as the collector does an object of a cycle it frees
    (PYFUNCTYPE: called with the GIL held)."""
    address = _get_slot(type(obj), PY_TP_CLEAR)
    assert ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(address)(obj) == 0


@pytest.fixture
def fresh():
    """A module of its own, whose functions a test may clear."""
    module = importlib.util.module_from_spec(synchronize.__spec__)
    synchronize.__spec__.loader.exec_module(module)
    return module


class TestCleared:
    """What a finalizer in the same garbage may still do with a function the
    collector has cleared: read it, but not run it."""

    @pytest.mark.parametrize(
        "get, signature",
        [
            (lambda m: m.locked(sample), "(self, *args, **kwargs)"),  # closes over `sample`
            (lambda m: m.locked, "(method)"),
            (lambda m: m.Lockable.acquire, "(self, block, timeout)"),  # had __defaults__
            (lambda m: m.Lockable.__init__, "(self, *, lock)"),  # had __kwdefaults__
        ],
    )
    def test_readable_but_not_callable(self, fresh, get, signature):
        f = get(fresh)
        name, qualname, code = f.__name__, f.__qualname__, f.__code__
        tp_clear(f)
        assert repr(f) == f"<function {qualname} at {id(f):#x}>"
        assert (f.__name__, f.__qualname__, f.__code__) == (name, qualname, code)
        assert (f.__module__, f.__doc__, f.__defaults__, f.__kwdefaults__) == (None,) * 4
        assert f.__dict__ == {}
        assert str(inspect.signature(f)) == signature
        message = rf"^{re.escape(qualname)}\(\) was cleared by the garbage collector$"
        for call in (lambda: f(OBJ), f.__get__(OBJ), lambda: f(self=OBJ)):
            with pytest.raises(RuntimeError, match=message):
                call()
        tp_clear(f)  # a second clear, as dealloc does after the collector's, is harmless
        assert repr(f).startswith(f"<function {qualname} ")
