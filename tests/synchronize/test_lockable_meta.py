"""The `LockableMeta` metaclass: which members of a class body it wraps,
`LockableMeta.ignore` and its marker, how it makes the class (the namespace,
keywords, metaclass conflicts, failures part way), and the locks of its
instances."""

import abc
import functools
import inspect
import re
import threading

import pytest
from internals import is_fork_rlock
from limits import LIMIT

from ombrel.async_ import synchronize
from ombrel.async_.synchronize import Lockable, LockableMeta, locked

MARKER = "_LockedMeta_ignore"


def function(self):
    return "called"


def is_wrapper_of(value, original):
    return not inspect.isfunction(value) and value.__wrapped__ is original


def create(namespace, bases=()):
    return LockableMeta("Sample", bases, {"__module__": __name__, **namespace})


class TestClass:
    def test_derives_from_type_alone(self):
        assert LockableMeta.__bases__ == (type,)

    def test_attributes_in_order(self):
        own = [name for name in vars(LockableMeta) if name != "__module__"]
        assert own == ["__doc__", "ignore", "__new__"]
        assert isinstance(vars(LockableMeta)["ignore"], staticmethod)
        assert isinstance(vars(LockableMeta)["__new__"], staticmethod)

    @pytest.mark.parametrize(
        "function, text",
        [(LockableMeta.ignore, "(obj)"), (LockableMeta.__new__, "(cls, name, bases, attrs)")],
        ids=["ignore", "__new__"],
    )
    def test_signatures(self, function, text):
        assert str(inspect.signature(function)) == text


class TestClassBody:
    def test_only_public_plain_functions_wrapped(self):
        class Sample(metaclass=LockableMeta):
            def __init__(self):
                self.ready = True

            def _helper(self):
                pass

            def first(self):
                return "first"

            @LockableMeta.ignore
            def second(self):
                return "second"

            @staticmethod
            def static():
                pass

            @property
            def prop(self):
                return "prop"

        body = vars(Sample)
        assert not inspect.isfunction(body["first"])
        assert inspect.isfunction(body["first"].__wrapped__)
        assert body["first"].__name__ == "first"
        for name in ("__init__", "_helper", "second"):
            assert inspect.isfunction(body[name]), name
        assert not hasattr(body["second"], MARKER)
        assert isinstance(body["static"], staticmethod)
        assert isinstance(body["prop"], property)
        sample = Sample()
        assert (sample.first(), sample.second(), sample.prop) == ("first", "second", "prop")

    @pytest.mark.parametrize(
        "key, value, wrapped",
        [
            ("method", function, True),
            ("anonymous", lambda self: None, True),
            ("_private", function, False),
            ("__dunder__", function, False),
            ("static", staticmethod(function), False),
            ("klass", classmethod(function), False),
            ("prop", property(function), False),
            ("Nested", type("Nested", (), {}), False),
            ("data", 42, False),
            ("builtin", len, False),
            ("partial", functools.partial(function), False),
            ("already", locked(function), False),
            ("already_lockable", Lockable.locked(function), False),
        ],
        ids=lambda case: case if isinstance(case, str) else None,
    )
    def test_namespace_rules(self, key, value, wrapped):
        got = vars(create({key: value}))[key]
        if wrapped:
            assert is_wrapper_of(got, value)
            assert got.__name__ == value.__name__
        else:
            assert got is value

    def test_inherited_methods_not_rewrapped(self):
        base = create({"inherited": function})
        sub = type(base)("Sub", (base,), {"own": function})
        assert type(sub) is LockableMeta
        assert "inherited" not in vars(sub)
        assert is_wrapper_of(vars(sub)["own"], function)

    def test_lockable_members_stay_as_they_are(self):
        class Both(Lockable, metaclass=LockableMeta):
            pass

        for name in ("acquire", "release"):
            assert getattr(Both, name) is getattr(Lockable, name)


class TestIgnore:
    def test_marks_and_returns_the_object(self):
        def method(self):
            pass

        assert LockableMeta.ignore(obj=method) is method
        assert getattr(method, MARKER) is True

    @pytest.mark.parametrize("obj", [42, object()], ids=["int", "object"])
    def test_object_without_attributes(self, obj):
        with pytest.raises(
            AttributeError, match="object has no attribute '_LockedMeta_ignore' and no __dict__"
        ):
            LockableMeta.ignore(obj)

    def test_private_name_keeps_marker(self):
        marked = LockableMeta.ignore(lambda self: None)
        assert vars(create({"_private": marked}))["_private"] is marked
        assert getattr(marked, MARKER) is True

    def test_first_public_name_consumes_marker(self):
        marked = LockableMeta.ignore(lambda self: None)
        body = vars(create({"a": marked, "b": marked}))
        assert body["a"] is marked
        assert is_wrapper_of(body["b"], marked)
        assert not hasattr(marked, MARKER)

    def test_marker_consumed_by_first_class(self):
        marked = LockableMeta.ignore(lambda self: None)
        assert vars(create({"m": marked}))["m"] is marked
        assert is_wrapper_of(vars(create({"m": marked}))["m"], marked)

    def test_false_marker_is_no_marker(self):
        def method(self):
            pass

        setattr(method, MARKER, False)
        assert is_wrapper_of(vars(create({"m": method}))["m"], method)
        assert getattr(method, MARKER) is False

    def test_marked_descriptor_left_unwrapped(self):
        marked = LockableMeta.ignore(staticmethod(function))
        assert vars(create({"m": marked}))["m"] is marked
        assert not hasattr(marked, MARKER)

    def test_ignored_method_does_not_wait(self, records):
        class Service(metaclass=LockableMeta):
            def work(self):
                pass

            @LockableMeta.ignore
            def status(self):
                return "status"

        service = Service()
        service.work()
        held, done = threading.Event(), threading.Event()

        def holder():
            with service.__lock__:
                held.set()
                done.wait(LIMIT)

        thread = threading.Thread(target=holder)
        thread.start()
        try:
            assert held.wait(LIMIT)
            assert service.status() == "status"
        finally:
            done.set()
            thread.join(LIMIT)
        assert records.records == []


class TestNew:
    def test_namespace_changed_in_place(self):
        namespace = {"__module__": __name__, "m": function}
        cls = LockableMeta("Sample", (), namespace)
        assert list(namespace) == ["__module__", "m"]
        assert namespace["m"] is vars(cls)["m"]
        assert is_wrapper_of(namespace["m"], function)

    def test_keyword_arguments(self):
        cls = LockableMeta.__new__(cls=LockableMeta, name="Named", bases=(), attrs={"m": function})
        assert cls.__name__ == "Named"
        assert is_wrapper_of(vars(cls)["m"], function)

    def test_extra_positional_argument(self):
        with pytest.raises(
            TypeError,
            match=re.escape("LockableMeta.__new__() takes 4 positional arguments but 5 were given"),
        ):
            LockableMeta.__new__(LockableMeta, "Sample", (), {}, None)

    def test_extra_class_keyword(self):
        with pytest.raises(
            TypeError,
            match=re.escape("LockableMeta.__new__() got an unexpected keyword argument 'flavour'"),
        ):

            class Sample(metaclass=LockableMeta, flavour=1):
                pass

    def test_failure_keeps_earlier_changes(self):
        namespace = {"before": function, 1: "key without startswith", "after": function}
        with pytest.raises(AttributeError, match=r"^'int' object has no attribute 'startswith'$"):
            LockableMeta("Sample", (), namespace)
        assert is_wrapper_of(namespace["before"], function)
        assert namespace["after"] is function

    def test_marker_that_cannot_be_deleted(self):
        class Marked:
            _LockedMeta_ignore = True

        with pytest.raises(
            AttributeError, match=r"^'Marked' object has no attribute '_LockedMeta_ignore'$"
        ):
            create({"m": Marked()})

    def test_marker_read_error(self):
        error = RuntimeError("unreadable")

        class Touchy:
            def __getattribute__(self, name):
                raise error

        with pytest.raises(RuntimeError) as caught:
            create({"m": Touchy()})
        assert caught.value is error

    def test_metaclass_conflict(self):
        other = abc.ABCMeta("Other", (), {})
        with pytest.raises(TypeError, match="metaclass conflict"):
            create({}, bases=(other,))

    def test_inspect_and_locked_read_at_creation(self, monkeypatch):
        asked, wrapped = [], []

        class Inspect:
            @staticmethod
            def isfunction(value):
                asked.append(value)
                return value == 42

        def fake_locked(value):
            wrapped.append(value)
            return "wrapped"

        monkeypatch.setattr(synchronize, "inspect", Inspect)
        monkeypatch.setattr(synchronize, "locked", fake_locked)
        body = vars(create({"data": 42, "method": function}))
        assert asked == [42, function]
        assert wrapped == [42]
        assert (body["data"], body["method"]) == ("wrapped", function)

    def test_next_metaclass_in_mro_creates_the_class(self):
        class Meta(LockableMeta, abc.ABCMeta):
            pass

        class Base(metaclass=Meta):
            @abc.abstractmethod
            def run(self):
                pass

        assert Base.__abstractmethods__ == frozenset({"run"})
        assert is_wrapper_of(vars(Base)["run"], vars(Base)["run"].__wrapped__)
        with pytest.raises(TypeError, match="abstract"):
            Base()

    def test_derived_metaclass(self):
        created = []

        class Counting(LockableMeta):
            def __new__(mcls, name, bases, attrs):
                created.append(name)
                return super().__new__(mcls, name, bases, attrs)

        cls = Counting("Sample", (), {"m": function})
        assert type(cls) is Counting
        assert created == ["Sample"]
        assert is_wrapper_of(vars(cls)["m"], function)


class TestInstances:
    def test_first_call_makes_fork_rlock(self):
        class Sample(metaclass=LockableMeta):
            def __init__(self):
                self.value = 1

            def read(self):
                return self.value

        sample = Sample()
        assert not hasattr(sample, "__lock__")
        assert sample.read() == 1
        assert is_fork_rlock(vars(sample)["__lock__"])

    def test_lockable_lock_used(self, fake_lock):
        lock = fake_lock()

        class Both(Lockable, metaclass=LockableMeta):
            def __init__(self):
                super().__init__(lock=lambda: lock)

            def work(self):
                return "done"

        assert Both().work() == "done"
        assert lock.names() == ["acquire", "release"]
