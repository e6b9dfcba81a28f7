"""The `Lockable` base class: its members and signatures, the lock its
`__init__` makes or takes from a factory, `acquire`/`release`, and
`Lockable.locked` methods using that lock."""

import inspect
import logging
import multiprocessing
import re
import threading
import time

import pytest
from internals import is_fork_rlock
from limits import LIMIT

from ombrel.async_ import synchronize
from ombrel.async_.synchronize import Lockable, locked

FORK = multiprocessing.get_context("fork")


class Boom(Exception):
    pass


def exploding():
    raise Boom()


def in_thread(function, *args):
    """Runs `function` in another thread; its result and how long it took."""
    outcome = []

    def run():
        start = time.monotonic()
        try:
            outcome.append((function(*args), time.monotonic() - start))
        except BaseException as exc:
            outcome.append((exc, time.monotonic() - start))

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(LIMIT)
    return outcome[0]


class Account(Lockable):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.balance = 0

    def __str__(self):
        return "account"

    @Lockable.locked
    def deposit(self, amount, *, note=None):
        "Add to the balance."
        self.balance += amount
        return self.balance, note


class Unready(Lockable):
    """Forgets to call Lockable.__init__."""

    def __init__(self):
        pass

    @Lockable.locked
    def strict(self):
        return "strict"

    @locked
    def lenient(self):
        return "lenient"


class TestClass:
    def test_plain_class(self):
        assert Lockable.__bases__ == (object,)
        assert type(Lockable) is type
        assert not hasattr(Lockable, "__slots__")

    def test_attributes_in_order(self):
        own = [
            name for name in vars(Lockable) if name not in ("__module__", "__dict__", "__weakref__")
        ]
        assert own == ["__doc__", "__init__", "acquire", "release", "locked"]
        assert isinstance(vars(Lockable)["locked"], staticmethod)

    def test_defaults(self):
        assert Lockable.__init__.__kwdefaults__ == {"lock": FORK.RLock}
        assert Lockable.__init__.__defaults__ is None
        assert Lockable.acquire.__defaults__ == (True, None)

    @pytest.mark.parametrize(
        "function, expected",
        [
            (Lockable.__init__, [("self", "POSITIONAL_OR_KEYWORD"), ("lock", "KEYWORD_ONLY")]),
            (
                Lockable.acquire,
                [
                    ("self", "POSITIONAL_OR_KEYWORD"),
                    ("block", "POSITIONAL_OR_KEYWORD"),
                    ("timeout", "POSITIONAL_OR_KEYWORD"),
                ],
            ),
            (Lockable.release, [("self", "POSITIONAL_OR_KEYWORD")]),
            (Lockable.locked, [("method", "POSITIONAL_OR_KEYWORD")]),
        ],
        ids=["__init__", "acquire", "release", "locked"],
    )
    def test_signatures(self, function, expected):
        parameters = inspect.signature(function).parameters.values()
        assert [(p.name, p.kind.name) for p in parameters] == expected

    def test_default_factory_fixed_at_definition(self, monkeypatch):
        class Context:
            def RLock(self):
                raise AssertionError("read at construction")

        monkeypatch.setattr(synchronize, "multiprocessing", Context())
        assert is_fork_rlock(Lockable().__lock__)


class TestInit:
    def test_default_lock_per_instance(self):
        first, second = Lockable(), Lockable()
        assert is_fork_rlock(first.__lock__)
        assert is_fork_rlock(second.__lock__)
        assert first.__lock__ is not second.__lock__
        assert list(vars(first)) == ["__lock__"]

    def test_factory_called_once_without_arguments(self):
        made = []
        lock = object()

        def factory(*args, **kwargs):
            made.append((args, kwargs))
            return lock

        owned = Lockable.__new__(Lockable)
        assert Lockable.__init__(owned, lock=factory) is None
        assert owned.__lock__ is lock
        assert made == [((), {})]

    def test_factory_by_position(self):
        made = []
        with pytest.raises(
            TypeError,
            match=re.escape("Lockable.__init__() takes 1 positional argument but 2 were given"),
        ):
            Lockable(lambda: made.append(1))
        assert made == []

    @pytest.mark.parametrize(
        "factory, error, text",
        [(exploding, Boom, None), (42, TypeError, "^'int' object is not callable$")],
        ids=["raises", "not callable"],
    )
    def test_factory_failure_sets_nothing(self, factory, error, text):
        owned = Lockable.__new__(Lockable)
        with pytest.raises(error, match=text):
            owned.__init__(lock=factory)
        assert not hasattr(owned, "__lock__")


class TestAcquireRelease:
    @pytest.mark.parametrize(
        "args, kwargs, passed",
        [
            ((), {}, {"block": True, "timeout": None}),
            ((False,), {}, {"block": False, "timeout": None}),
            ((), {"timeout": 0.5}, {"block": True, "timeout": 0.5}),
            ((0, 2), {}, {"block": 0, "timeout": 2}),
            ((), {"block": False, "timeout": 1}, {"block": False, "timeout": 1}),
        ],
    )
    def test_acquire_passes_keywords_and_result(self, fake_lock, args, kwargs, passed):
        result = object()
        lock = fake_lock(acquired=result)
        owned = Lockable(lock=lambda: lock)
        assert owned.acquire(*args, **kwargs) is result
        assert lock.calls == [("acquire", (), passed)]

    def test_release_returns_lock_result(self, fake_lock):
        result = object()
        lock = fake_lock(released=result)
        owned = Lockable(lock=lambda: lock)
        assert owned.release() is result
        assert lock.calls == [("release", (), {})]

    def test_default_lock_is_reentrant(self):
        owned = Lockable()
        assert owned.acquire(False) is True
        assert owned.acquire(False) is True
        assert owned.release() is None
        assert owned.release() is None
        with pytest.raises(
            AssertionError, match=r"^attempt to release recursive lock not owned by thread$"
        ):
            owned.release()

    def test_other_thread_while_held(self):
        owned = Lockable()
        owned.acquire()
        try:
            got, took = in_thread(owned.acquire, False)
            assert got is False
            assert took < 5
            got, took = in_thread(lambda: owned.acquire(timeout=0.2))
            assert got is False
            assert 0.15 <= took < 10
            error, _ = in_thread(owned.release)
            assert isinstance(error, AssertionError)
        finally:
            owned.release()
        got, _ = in_thread(lambda: owned.acquire(False) and owned.release() is None)
        assert got is True

    def test_plain_lock_is_not_reentrant(self):
        owned = Lockable(lock=FORK.Lock)
        assert owned.acquire() is True
        assert owned.acquire(False) is False
        owned.release()

    def test_lock_without_block_keyword(self):
        owned = Account(lock=threading.Lock)
        with pytest.raises(
            TypeError, match=r"^acquire\(\) got an unexpected keyword argument 'block'$"
        ):
            owned.acquire()
        with pytest.raises(
            TypeError, match=r"^acquire\(\) got an unexpected keyword argument 'block'$"
        ):
            owned.deposit(1)

    def test_held_by_acquire_enters_locked_methods(self, records):
        account = Account()
        assert account.acquire()
        try:
            assert account.deposit(5) == (5, None)
        finally:
            account.release()
        assert records.records == []
        assert in_thread(account.acquire, False)[0] is True


class TestLockedDecorator:
    def test_names_before_wraps(self, raw_names):
        wrapper = Lockable.locked(len)
        assert wrapper.__name__ == "_wrapped"
        assert wrapper.__qualname__ == "Lockable.locked.<locals>._wrapped"
        assert wrapper.__module__ == "ombrel.async_.synchronize"
        assert wrapper.__doc__ is None

    def test_metadata_and_binding(self):
        wrapper = vars(Account)["deposit"]
        assert Account.deposit is wrapper
        assert wrapper.__name__ == "deposit"
        assert wrapper.__qualname__ == "Account.deposit"
        assert wrapper.__doc__ == "Add to the balance."
        assert inspect.isfunction(wrapper.__wrapped__)
        assert not inspect.isfunction(wrapper)
        assert str(inspect.signature(Account().deposit)) == "(amount, *, note=None)"

    def test_through_an_instance(self):
        assert Lockable().locked(len).__wrapped__ is len

    def test_uses_the_lock_of_init(self, fake_lock, records):
        lock = fake_lock()
        account = Account(lock=lambda: lock)
        assert account.deposit(3, note="n") == (3, "n")
        assert Account.deposit(self=account, amount=2) == (5, None)
        assert lock.names() == ["acquire", "release"] * 2
        assert records.records == []

    def test_busy_lock_logs_and_waits(self, fake_lock, records):
        lock = fake_lock(free=False)
        account = Account(lock=lambda: lock)
        account.deposit(1)
        assert lock.calls == [
            ("acquire", (), {"block": False}),
            ("acquire", (), {}),
            ("release", (), {}),
        ]
        assert records.messages() == [(logging.WARNING, "Waiting for lock on account")]

    @pytest.mark.parametrize("call", ["strict", "acquire", "release"])
    def test_missing_lock(self, records, call):
        unready = Unready()
        with pytest.raises(AttributeError, match="__lock__"):
            getattr(unready, call)()
        assert not hasattr(unready, "__lock__")
        assert records.records == []

    def test_generic_decorator_makes_missing_lock(self):
        unready = Unready()
        assert unready.lenient() == "lenient"
        assert is_fork_rlock(unready.__lock__)
        assert unready.strict() == "strict"

    def test_any_class_with_a_lock(self):
        class Plain:
            def __init__(self):
                self.__lock__ = FORK.RLock()

            @Lockable.locked
            def ping(self):
                return "pong"

        assert Plain().ping() == "pong"
