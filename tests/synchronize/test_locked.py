"""The `locked` decorator: the module's surface, the wrapper object (its
metadata, binding and pickling), the lock a first call makes, the
arguments, the lock protocol (a busy lock logs, then blocks), errors on the
way out, a class changed between calls, re-entrancy and contention."""

import builtins
import functools
import gc
import importlib.util
import inspect
import logging
import multiprocessing
import pickle
import re
import threading
import types
import weakref

import pytest
from counters import LOCKED, new
from internals import is_fork_rlock
from limits import LIMIT

from ombrel.async_ import synchronize
from ombrel.async_.synchronize import Lockable, locked

FORK = multiprocessing.get_context("fork")
LOGGER_NAME = "ombrel.async_.synchronize"


class Boom(Exception):
    pass


def held_elsewhere(lock):
    """Whether another thread finds `lock` taken."""
    got = []

    def attempt():
        if lock.acquire(block=False):
            lock.release()
            got.append(True)
        else:
            got.append(False)

    thread = threading.Thread(target=attempt)
    thread.start()
    thread.join(LIMIT)
    return not got[0]


def fresh_module():
    module = importlib.util.module_from_spec(synchronize.__spec__)
    synchronize.__spec__.loader.exec_module(module)
    return module


class Thing:
    """A plain class with locked methods; instances start without a lock."""

    def __init__(self, label="thing"):
        self.label = label

    def __str__(self):
        return f"<{self.label}>"

    @locked
    def echo(self, *args, **kwargs):
        "Give back what the call received."
        return self, args, kwargs

    @locked
    def fail(self, exc):
        raise exc

    @locked
    def outer(self, probe):
        probe.append(("outer", held_elsewhere(self.__lock__)))
        self.inner(probe)
        probe.append(("after inner", held_elsewhere(self.__lock__)))

    @locked
    def inner(self, probe):
        probe.append(("inner", held_elsewhere(self.__lock__)))


class TestModuleSurface:
    def test_names_in_binding_order(self):
        names = [name for name in vars(synchronize) if not name.startswith("__")]
        assert names == [
            "inspect",
            "logging",
            "functools",
            "multiprocessing",
            "logger",
            "Lockable",
            "locked",
            "LockableMeta",
        ]

    @pytest.mark.parametrize(
        "name, expected",
        [
            ("inspect", inspect),
            ("logging", logging),
            ("functools", functools),
            ("multiprocessing", FORK),
            ("logger", logging.getLogger(LOGGER_NAME)),
        ],
    )
    def test_module_level_values(self, name, expected):
        assert getattr(synchronize, name) is expected

    def test_no_docstring(self):
        assert synchronize.__doc__ is None

    def test_import_binds_fork_context_of_imported_package(self, monkeypatch):
        asked = []
        context = types.SimpleNamespace(RLock=object())
        package = types.SimpleNamespace(get_context=lambda *a: asked.append(a) or context)
        real_import = builtins.__import__

        def importer(name, *args, **kwargs):
            if name == "multiprocessing":
                return package
            return real_import(name, *args, **kwargs)

        monkeypatch.setattr(builtins, "__import__", importer)
        module = fresh_module()
        assert asked == [("fork",)]
        assert module.multiprocessing is context
        assert module.Lockable.__init__.__kwdefaults__ == {"lock": context.RLock}

    def test_import_fails_without_fork(self, monkeypatch):
        error = ValueError("cannot find context for 'fork'")

        def get_context(method=None):
            raise error

        monkeypatch.setattr(multiprocessing, "get_context", get_context)
        with pytest.raises(ValueError, match="cannot find context for 'fork'") as caught:
            fresh_module()
        assert caught.value is error


class TestLockedCall:
    def test_signature(self):
        assert str(inspect.signature(locked)) == "(method)"

    def test_method_by_keyword(self):
        assert locked(method=len).__wrapped__ is len

    @pytest.mark.parametrize(
        "args, text",
        [
            ((), "locked() missing 1 required positional argument: 'method'"),
            ((len, len), "locked() takes 1 positional argument but 2 were given"),
        ],
    )
    def test_needs_exactly_one_argument(self, args, text):
        with pytest.raises(TypeError, match=re.escape(text)):
            locked(*args)

    def test_non_callable_fails_only_when_called(self):
        wrapper = locked(42)
        thing = Thing()
        with pytest.raises(TypeError, match="not callable"):
            wrapper(thing)
        assert not held_elsewhere(thing.__lock__)


class TestWrapperObject:
    def test_names_before_wraps(self, raw_names):
        wrapper = locked(len)
        assert wrapper.__name__ == "_wrapped"
        assert wrapper.__qualname__ == "locked.<locals>._wrapped"
        assert wrapper.__module__ == LOGGER_NAME
        assert wrapper.__doc__ is None
        assert wrapper.__dict__ == {}

    def test_wraps_copies_metadata_and_dict(self):
        def method(self):
            "Method doc."

        method.tag = "kept"
        wrapper = locked(method)
        assert wrapper.__name__ == "method"
        assert wrapper.__qualname__ == method.__qualname__
        assert wrapper.__doc__ == "Method doc."
        assert wrapper.__module__ == __name__
        assert wrapper.__wrapped__ is method
        assert wrapper.tag == "kept"

    def test_functools_read_at_each_call(self, monkeypatch):
        seen = []
        result = object()

        class Functools:
            @staticmethod
            def wraps(method):
                seen.append(method)
                return lambda wrapper: result

        monkeypatch.setattr(synchronize, "functools", Functools)
        assert locked(len) is result
        assert seen == [len]

    class Callable:
        def __call__(self, this):
            return "called"

    @pytest.mark.parametrize(
        "method",
        [functools.partial(lambda this: "called"), Callable()],
        ids=["partial", "callable instance"],
    )
    def test_nameless_method_leaves_wrapper_name(self, method):
        wrapper = locked(method)
        assert wrapper.__name__ == "_wrapped"
        assert wrapper.__qualname__ == "locked.<locals>._wrapped"
        assert wrapper.__wrapped__ is method
        assert wrapper(Thing()) == "called"

    def test_binds_like_a_function(self):
        thing = Thing()
        bound = thing.echo
        assert isinstance(bound, types.MethodType)
        assert bound.__self__ is thing
        assert bound.__func__ is Thing.__dict__["echo"]
        assert Thing.echo is Thing.__dict__["echo"]
        assert Thing.echo(thing, 1) == (thing, (1,), {})

    def test_not_a_plain_function(self):
        assert not inspect.isfunction(Thing.echo)
        assert inspect.ismethod(Thing().echo)

    def test_signature_is_the_methods(self):
        @locked
        def method(self, a, b=2, *rest, c, **more):
            pass

        assert str(inspect.signature(method)) == "(self, a, b=2, *rest, c, **more)"

    def test_pickles_by_qualified_name(self):
        assert pickle.loads(pickle.dumps(Thing.echo)) is Thing.echo

    def test_keeps_method_alive_and_frees_it(self):
        def method(self):
            return "alive"

        watch = weakref.ref(method)
        wrapper = locked(method)
        del method
        gc.collect()
        assert wrapper(Thing()) == "alive"
        del wrapper
        gc.collect()
        assert watch() is None


class TestFirstCallLock:
    def test_makes_fork_rlock_once_per_instance(self):
        thing, other = Thing(), Thing()
        assert not hasattr(thing, "__lock__")
        thing.echo()
        lock = vars(thing)["__lock__"]
        assert is_fork_rlock(lock)
        thing.echo()
        assert thing.__lock__ is lock
        other.echo()
        assert other.__lock__ is not lock

    def test_lock_factory_read_from_module_at_call(self, monkeypatch, fake_lock):
        made = []

        class Context:
            def RLock(self, *args, **kwargs):
                made.append((args, kwargs))
                return fake_lock()

        monkeypatch.setattr(synchronize, "multiprocessing", Context())
        thing = Thing()
        thing.echo()
        thing.echo()
        assert made == [((), {})]
        assert thing.__lock__.names() == ["acquire", "release"] * 2

    @pytest.mark.parametrize("where", ["instance", "class"])
    def test_existing_lock_is_used(self, monkeypatch, fake_lock, where):
        monkeypatch.delattr(synchronize, "multiprocessing")  # no lock may be made
        lock = fake_lock()
        cls = type("WithLock", (Thing,), {"__lock__": lock} if where == "class" else {})
        thing = cls()
        if where == "instance":
            thing.__lock__ = lock
        thing.echo()
        assert thing.__lock__ is lock
        assert lock.names() == ["acquire", "release"]
        assert ("__lock__" in vars(thing)) is (where == "instance")

    def test_racing_first_calls_share_one_lock(self, monkeypatch, workers):
        # Both threads are inside the lock's creation at once; only one of the
        # two locks may be kept, and both calls must run under it.
        both_inside = threading.Barrier(2, timeout=LIMIT)
        acquired = []
        inside = []
        overlaps = []

        class Recording:
            def __init__(self):
                self.lock = threading.RLock()

            def acquire(self, block=True):
                acquired.append(self)
                return self.lock.acquire(block)

            def release(self):
                self.lock.release()

        class Context:
            def RLock(self):
                lock = Recording()
                both_inside.wait()
                return lock

        class Slow:
            @locked
            def work(self):
                inside.append(1)
                overlaps.append(len(inside))
                threading.Event().wait(0.02)
                inside.pop()

        monkeypatch.setattr(synchronize, "multiprocessing", Context())
        slow = Slow()
        workers.thread(slow.work)
        workers.thread(slow.work)
        workers.join()
        assert {id(lock) for lock in acquired} == {id(slow.__lock__)}
        assert overlaps == [1, 1]

    def test_custom_setattr_is_used(self):
        class Watched(Thing):
            def __setattr__(self, name, value):
                stored.append((name, value))
                object.__setattr__(self, name, value)

        stored = []
        watched = Watched()
        stored.clear()
        watched.echo()
        assert stored == [("__lock__", watched.__lock__)]

    def test_slot_holds_the_lock(self):
        class Slotted:
            __slots__ = ("__lock__",)
            echo = Thing.echo

        slotted = Slotted()
        slotted.echo()
        assert is_fork_rlock(slotted.__lock__)

    def test_no_room_for_the_lock(self):
        called = []

        class Sealed:
            __slots__ = ()

            @locked
            def method(self):
                called.append(1)

        with pytest.raises(
            AttributeError, match=r"^'Sealed' object has no attribute '__lock__' and no __dict__"
        ):
            Sealed().method()
        assert called == []

    def test_getattr_fallback_counts_as_missing(self):
        class Dynamic(Thing):
            def __getattr__(self, name):
                raise AttributeError(name)

        dynamic = Dynamic()
        dynamic.echo()
        assert is_fork_rlock(vars(dynamic)["__lock__"])

    def test_read_error_propagates(self):
        error = RuntimeError("unreadable")

        class Broken(Thing):
            @property
            def __lock__(self):
                raise error

        with pytest.raises(RuntimeError) as caught:
            Broken().echo()
        assert caught.value is error


class TestArguments:
    def test_positional_and_keyword_passed_on(self):
        thing = Thing()
        assert thing.echo(1, 2, c=3) == (thing, (1, 2), {"c": 3})

    def test_self_by_keyword(self):
        @locked
        def method(this, **kwargs):
            return this, kwargs

        thing = Thing()
        assert method(self=thing, flag=True) == (thing, {"flag": True})
        assert method(flag=True, self=thing) == (thing, {"flag": True})

    def test_self_given_twice(self):
        @locked
        def method(this, **kwargs):
            return this, kwargs

        thing = Thing()
        with pytest.raises(TypeError, match="multiple values for argument 'self'"):
            method(thing, self=thing)
        assert not hasattr(thing, "__lock__")

    @pytest.mark.parametrize("kwargs", [{}, {"flag": True}])
    def test_self_missing(self, kwargs):
        with pytest.raises(TypeError, match="'self'"):
            Thing.echo(**kwargs)


class TestLockProtocol:
    """The calls made on whatever object `__lock__` holds."""

    def test_free_lock(self, fake_lock, records):
        thing = Thing()
        thing.__lock__ = fake_lock()
        assert thing.echo(1) == (thing, (1,), {})
        assert thing.__lock__.calls == [("acquire", (), {"block": False}), ("release", (), {})]
        assert records.records == []

    @pytest.mark.parametrize("acquired", [True, False])
    def test_busy_lock_logs_then_blocks(self, fake_lock, records, acquired):
        thing = Thing("busy one")
        thing.__lock__ = fake_lock(free=False, acquired=acquired)
        assert thing.echo(1) == (thing, (1,), {})
        assert thing.__lock__.calls == [
            ("acquire", (), {"block": False}),
            ("acquire", (), {}),
            ("release", (), {}),
        ]
        assert records.messages() == [(logging.WARNING, "Waiting for lock on <busy one>")]
        assert records.records[0].name == LOGGER_NAME

    @pytest.mark.parametrize("answer, waits", [(1, False), ("yes", False), (0, True), (None, True)])
    def test_first_attempt_by_truth(self, fake_lock, records, answer, waits):
        thing = Thing()
        thing.__lock__ = fake_lock(free=answer)
        thing.echo()
        assert len(records.records) == int(waits)
        assert thing.__lock__.names().count("acquire") == 1 + int(waits)

    def test_message_built_and_logged_through_module_logger(self, monkeypatch, fake_lock):
        logged = []
        described = []

        class Logger:
            def warning(self, *args, **kwargs):
                logged.append((args, kwargs))

        class Counted(Thing):
            def __str__(self):
                described.append(1)
                return "counted"

        monkeypatch.setattr(synchronize, "logger", Logger())
        counted = Counted()
        counted.__lock__ = fake_lock(free=False)
        counted.echo()
        assert logged == [(("Waiting for lock on counted",), {})]
        assert described == [1]

    def test_message_built_when_level_disabled(self, monkeypatch, fake_lock, records):
        described = []

        class Counted(Thing):
            def __str__(self):
                described.append(1)
                return "counted"

        monkeypatch.setattr(logging.getLogger(LOGGER_NAME), "disabled", True)
        counted = Counted()
        counted.__lock__ = fake_lock(free=False)
        counted.echo()
        assert described == [1]
        assert records.records == []

    def test_str_failure_leaves_lock_alone(self, fake_lock):
        class Unprintable(Thing):
            def __str__(self):
                raise Boom()

        thing = Unprintable()
        thing.__lock__ = fake_lock(free=False)
        with pytest.raises(Boom):
            thing.echo()
        assert thing.__lock__.calls == [("acquire", (), {"block": False})]

    def test_acquire_failure_propagates_before_call(self, fake_lock):
        class Refusing:
            def acquire(self, **kwargs):
                raise Boom()

        called = []
        thing = Thing()
        thing.__lock__ = Refusing()
        with pytest.raises(Boom):
            locked(lambda this: called.append(1))(thing)
        assert called == []

    def test_lock_read_afresh_for_release(self, fake_lock):
        first, second = fake_lock(), fake_lock()

        @locked
        def swap(this):
            this.__lock__ = second

        thing = Thing()
        thing.__lock__ = first
        swap(thing)
        assert first.names() == ["acquire"]
        assert second.names() == ["release"]


def raise_it(error):
    raise error


class TestExceptionPath:
    @pytest.mark.parametrize("cls", LOCKED)
    def test_method_error_propagates_and_lock_released(self, cls):
        counter = new(cls)
        error = Boom()
        with pytest.raises(Boom) as caught:
            counter.run_locked(raise_it, error)
        assert caught.value is error
        assert not held_elsewhere(counter.__lock__)

    def test_release_error_replaces_result(self, fake_lock):
        error = RuntimeError("release failed")
        thing = Thing()
        thing.__lock__ = fake_lock(fail_release=error)
        with pytest.raises(RuntimeError) as caught:
            thing.echo()
        assert caught.value is error
        assert caught.value.__context__ is None

    def test_release_error_chains_method_error(self, fake_lock):
        error = RuntimeError("release failed")
        thing = Thing()
        thing.__lock__ = fake_lock(fail_release=error)
        cause = Boom()
        with pytest.raises(RuntimeError) as caught:
            thing.fail(cause)
        assert caught.value is error
        assert caught.value.__context__ is cause

    def test_release_error_keeps_its_own_chain(self):
        class Lock:
            def acquire(self, block=True):
                return True

            def release(self):
                try:
                    raise KeyError("inner")
                except KeyError:
                    raise RuntimeError("release failed")  # noqa: B904 - the chain is what is tested

        thing = Thing()
        thing.__lock__ = Lock()
        cause = Boom()
        with pytest.raises(RuntimeError) as caught:
            thing.fail(cause)
        # As in a finally block: the method's error ends the chain.
        assert isinstance(caught.value.__context__, KeyError)
        assert caught.value.__context__.__context__ is cause

    def test_release_of_lock_not_held(self):
        @locked
        def give_up(this):
            this.__lock__.release()

        thing = Thing()
        with pytest.raises(
            AssertionError, match=r"^attempt to release recursive lock not owned by thread$"
        ):
            give_up(thing)


class KeptLock:
    """A lock whose instances keep their own acquire and release, as the fork
    context's RLock does."""

    def __init__(self, fake):
        self.acquire = fake.acquire
        self.release = fake.release


def _lock_property(obj, cls, lock):
    cls.__lock__ = property(lambda self: lock)


def _lock_in_class(obj, cls, lock):
    # A class attribute shows only where the instance has none of its own.
    cls.__lock__ = lock
    del obj.__lock__


def _class_reassigned(obj, cls, lock):
    obj.__class__ = type("Reassigned", (type(obj),), {"__lock__": property(lambda self: lock)})


class TestClassChangedBetweenCalls:
    """Each read takes the class as it is at that call, whatever earlier
    calls found."""

    @pytest.mark.parametrize("decorator", [locked, Lockable.locked], ids=["locked", "Lockable"])
    @pytest.mark.parametrize("change", [_lock_property, _lock_in_class, _class_reassigned])
    @pytest.mark.parametrize("on", ["class", "base"])
    def test_lock_defined_by_the_class_later(self, fake_lock, decorator, change, on):
        base = type("Base", (), {})
        cls = type("Owner", (base,), {"echo": decorator(lambda self: self)})
        own, given = fake_lock(), fake_lock()
        obj = cls()
        obj.__lock__ = own
        obj.echo()
        obj.echo()
        change(obj, cls if on == "class" else base, given)
        assert obj.echo() is obj
        assert own.names() == ["acquire", "release"] * 2
        assert given.names() == ["acquire", "release"]

    @pytest.mark.parametrize("name", ["acquire", "release"])
    def test_lock_method_defined_by_the_class_later(self, fake_lock, name):
        kept, defined = fake_lock(), fake_lock()
        cls = type("Kept", (KeptLock,), {})
        thing = Thing()
        thing.__lock__ = cls(kept)
        thing.echo()
        setattr(cls, name, property(lambda self: getattr(defined, name)))
        thing.echo()
        assert defined.names() == [name]
        other = "release" if name == "acquire" else "acquire"
        assert kept.names() == ["acquire", "release", other]

    def test_lock_method_the_instance_lost(self, fake_lock):
        thing = Thing()
        thing.__lock__ = KeptLock(fake_lock())
        thing.echo()
        del thing.__lock__.release
        with pytest.raises(AttributeError, match="'KeptLock' object has no attribute 'release'"):
            thing.echo()


class TestReentrancy:
    def test_nested_calls_hold_until_outermost_returns(self, records, workers):
        thing = Thing()
        probe = []
        # In a worker, bounded: an inner call that waits for the lock its
        # caller holds fails the test.
        workers.thread(thing.outer, probe)
        workers.join()
        assert probe == [("outer", True), ("inner", True), ("after inner", True)]
        assert not held_elsewhere(thing.__lock__)
        assert records.records == []


class TestContention:
    def test_call_waits_for_other_thread(self, records, workers):
        thing = Thing("shared")
        thing.echo()  # make the lock
        held = threading.Event()
        order = []

        def holder():
            with thing.__lock__:
                held.set()
                records.wait_for(1)  # the other call is about to wait
                order.append("holder")

        workers.thread(holder)
        assert held.wait(LIMIT)
        order.append(thing.echo("after")[1])
        workers.join()
        assert order == ["holder", ("after",)]
        assert records.messages() == [(logging.WARNING, "Waiting for lock on <shared>")]

    def test_each_waiting_call_logs_once(self, records, workers):
        waiters = 3
        thing = Thing("shared")
        thing.echo()
        held = threading.Event()
        results = []

        def holder():
            with thing.__lock__:
                held.set()
                records.wait_for(waiters)

        workers.thread(holder)
        assert held.wait(LIMIT)
        for n in range(waiters):
            workers.thread(lambda n=n: results.append(thing.echo(n)[1]))
        workers.join()
        assert sorted(results) == [(n,) for n in range(waiters)]
        assert records.messages() == [(logging.WARNING, "Waiting for lock on <shared>")] * waiters
