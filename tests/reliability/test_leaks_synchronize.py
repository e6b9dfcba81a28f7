"""Every entry point of ombrel.async_.synchronize, run many times, leaks
neither references nor memory: the rows of the leak check
(tests/helpers/leak_check.py)."""

import abc
import ctypes
import functools
import threading
import types

import pytest
from leak_check import (
    IN_PROCESS,
    Boom,
    leak_env,  # noqa: F401 - the `env` fixture of the tests
    run_case,
    swallowing,
)
from limits import LIMIT

from ombrel.async_.synchronize import Lockable, LockableMeta, locked


class Thing:
    """Instances start without a lock; the first locked call makes it."""

    def __init__(self, label="thing"):
        self.label = label

    def __str__(self):
        return self.label

    @locked
    def echo(self, *args, **kwargs):
        return args

    @locked
    def fail(self):
        raise Boom("method failed")


class Unprintable(Thing):
    def __str__(self):
        raise Boom("no text")


class Slotted:
    __slots__ = ()

    @locked
    def echo(self, *args, **kwargs):
        return args


class Account(Lockable):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)

    @Lockable.locked
    def deposit(self, amount, *, note=None):
        return amount

    @Lockable.locked
    def fail(self):
        raise Boom("method failed")


class Unready(Lockable):
    """Forgets to call Lockable.__init__."""

    def __init__(self):
        pass

    @Lockable.locked
    def deposit(self, amount, *, note=None):
        return amount


class StandInLock:
    """acquire(block=False) answers `free`; acquire or release may fail."""

    def __init__(self, free=True, acquire_error=None, release_error=None):
        self.free = free
        self.acquire_error = acquire_error
        self.release_error = release_error

    def acquire(self, block=True, timeout=None):
        if self.acquire_error is not None:
            raise self.acquire_error("acquire failed")
        return self.free if block is False else True

    def release(self):
        if self.release_error is not None:
            raise self.release_error("release failed")


def method(self, arg, key=None):
    return arg


def decorating(decorator):
    def make(env):
        def decorated(self):
            return None

        return lambda: decorator(decorated), [decorated]

    return make


def echo(instance, arg, value):
    return instance.echo(arg, key=value)


def echo_self_by_keyword(instance, arg, value):
    return vars(Thing)["echo"](self=instance, arg=arg, key=value)


def echo_unbound(instance, arg, value):
    return vars(Thing)["echo"](instance, arg, key=value)


def deposit(instance, arg, value):
    return instance.deposit(arg, note=value)


def failing(instance, arg, value):
    return instance.fail()


def calling(owner, lock=None, error=None, how=echo):
    """how(instance, arg, value): a locked call on an instance of `owner`, whose
    lock is `lock()` (or the default one); `error` is what it must raise."""

    def make(env):
        instance = owner()
        if lock is not None:
            instance.__lock__ = lock()
        elif owner is Thing:
            instance.echo()
        arg, value = object(), object()
        body = functools.partial(how, instance, arg, value)
        call = body if error is None else swallowing(error, body)
        return call, [
            instance,
            arg,
            value,
            owner,
            getattr(instance, "__lock__", None),
            *wrapped_methods(owner),
        ]

    return make


def wrapped_methods(owner):
    """The functions that the locked wrappers of `owner` and its bases call."""
    found = []
    for cls in owner.__mro__:
        for value in vars(cls).values():
            if isinstance(value, type(locked)) and hasattr(value, "__wrapped__"):
                found.append(value.__wrapped__)
    return found


def first_call(env):
    arg = object()
    return lambda: Thing().echo(arg), [arg, Thing]


class LockHolder:
    """A thread that takes `lock` on request and gives it back once the call
    waiting for it has logged that it waits."""

    def __init__(self, lock, logs):
        self.lock = lock
        self.go, self.held, self.warned = threading.Event(), threading.Event(), threading.Event()
        self.waits = 0
        self.stopping = False
        logs.seen = self.saw
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def saw(self, record):
        self.waits += 1
        self.warned.set()

    def run(self):
        while self.go.wait(LIMIT):
            self.go.clear()
            if self.stopping:
                return
            with self.lock:
                self.held.set()
                self.warned.wait(LIMIT)
                self.warned.clear()

    def hold(self):
        self.go.set()
        assert self.held.wait(LIMIT)
        self.held.clear()

    def close(self):
        self.stopping = True
        self.go.set()
        self.thread.join(LIMIT)


def contended(owner):
    """A locked call that finds the lock held by another thread, logs, waits."""

    def make(env):
        instance = owner()
        if owner is Thing:
            instance.echo()
        holder = LockHolder(instance.__lock__, env.logs)
        env.finalize(holder.close)
        arg = object()
        body = functools.partial(echo if owner is Thing else deposit, instance, arg, None)

        def call():
            holder.hold()
            waits = holder.waits
            body()
            assert holder.waits == waits + 1

        return call, [instance, arg, instance.__lock__]

    return make


def self_twice(env):
    thing = Thing()
    wrapper = vars(Thing)["echo"]
    return swallowing(TypeError, lambda: wrapper(thing, self=thing)), [thing, wrapper]


def self_missing(env):
    arg = object()
    return swallowing(TypeError, lambda: Thing.echo(flag=arg)), [arg]


# The function type's tp_clear (slot 51 in typeslots.h), as the collector
# calls it on garbage; PYFUNCTYPE keeps the GIL held.
_get_slot = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_int)(
    ("PyType_GetSlot", ctypes.pythonapi)
)
_tp_clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(_get_slot(type(locked), 51))


def cleared_call(env):
    wrapper = locked(method)
    _tp_clear(wrapper)
    thing, arg = Thing(), object()
    return swallowing(RuntimeError, lambda: wrapper(thing, arg, key=arg)), [wrapper, thing, arg]


def lockable_init(factory=None, error=None):
    def make(env):
        kwargs = {} if factory is None else {"lock": factory}
        body = lambda: Account(**kwargs)
        return (body if error is None else swallowing(error, body)), [factory]

    return make


def refusing_factory():
    raise Boom("no lock")


def acquire_release(env):
    account = Account()
    timeout = 1.5

    def call():
        assert account.acquire() is True
        assert account.acquire(block=False) is True
        assert account.acquire(True, timeout) is True
        assert account.acquire(True, None) is True
        for _ in range(4):
            account.release()

    return call, [account, account.__lock__, timeout]


def release_not_held(env):
    account = Account()
    return swallowing(AssertionError, account.release), [account, account.__lock__]


def acquire_without_block(env):
    account = Account(lock=lambda: types.SimpleNamespace(acquire=lambda: True))
    return swallowing(TypeError, account.acquire), [account, account.__lock__]


def class_creation(bases=()):
    def make(env):
        def public(self):
            return "locked"

        def private(self):
            return "unlocked"

        def auxiliary(self):
            return "ignored"

        def hidden(self):
            return "hidden"

        name, data = "Sample", object()

        def call():
            # A marker under a private name stays on its function.
            namespace = {
                "public": public,
                "_private": private,
                "auxiliary": LockableMeta.ignore(auxiliary),
                "_hidden": LockableMeta.ignore(hidden),
                "data": data,
            }
            cls = LockableMeta(name, bases, namespace)
            instance = cls()
            assert (
                instance.public(),
                instance._private(),
                instance.auxiliary(),
                instance._hidden(),
            ) == ("locked", "unlocked", "ignored", "hidden")

        return call, [public, private, auxiliary, hidden, name, data, *bases]

    return make


def class_failure(namespace, error, bases=()):
    def make(env):
        body = lambda: LockableMeta("Sample", bases, namespace())
        return swallowing(error, body), list(bases)

    return make


class Marked:
    _LockedMeta_ignore = True


class Touchy:
    def __getattribute__(self, name):
        raise Boom(name)


ABSTRACT = abc.ABCMeta("Abstract", (), {})

SYNCHRONIZE_CASES = [
    pytest.param(decorating(locked), id="locked()"),
    pytest.param(decorating(Lockable.locked), id="Lockable.locked()"),
    pytest.param(decorating(LockableMeta.ignore), id="LockableMeta.ignore()"),
    pytest.param(first_call, id="locked-call-makes-the-lock"),
    pytest.param(calling(Thing), id="locked-call-fast-path"),
    pytest.param(calling(Thing, how=echo_self_by_keyword), id="locked-call-self-by-keyword"),
    pytest.param(calling(Thing, how=echo_unbound), id="locked-call-unbound-wrapper"),
    pytest.param(
        calling(Thing, lambda: StandInLock(free=False)), id="locked-call-contended-stand-in"
    ),
    pytest.param(contended(Thing), id="locked-call-contended-thread"),
    pytest.param(calling(Account, how=deposit), id="Lockable.locked-call-fast-path"),
    pytest.param(
        calling(Account, lambda: StandInLock(free=False), how=deposit),
        id="Lockable.locked-call-contended-stand-in",
    ),
    pytest.param(contended(Account), id="Lockable.locked-call-contended-thread"),
    pytest.param(lockable_init(), id="Lockable.__init__-default-lock"),
    pytest.param(lockable_init(StandInLock), id="Lockable.__init__-factory"),
    pytest.param(acquire_release, id="Lockable.acquire-release"),
    pytest.param(class_creation(), id="LockableMeta()"),
    pytest.param(class_creation((object,)), id="LockableMeta()-on-object"),
    pytest.param(class_creation((Lockable,)), id="LockableMeta()-on-Lockable"),
    # error paths
    pytest.param(self_missing, id="wrapper-fails-self-missing"),
    pytest.param(self_twice, id="wrapper-fails-self-twice"),
    pytest.param(cleared_call, id="wrapper-fails-cleared"),
    pytest.param(calling(Thing, error=Boom, how=failing), id="wrapper-fails-method-raises"),
    pytest.param(
        calling(Account, error=Boom, how=failing), id="Lockable-wrapper-fails-method-raises"
    ),
    pytest.param(
        calling(Thing, lambda: StandInLock(release_error=RuntimeError), error=RuntimeError),
        id="wrapper-fails-release-raises",
    ),
    pytest.param(
        calling(
            Thing, lambda: StandInLock(release_error=RuntimeError), error=RuntimeError, how=failing
        ),
        id="wrapper-fails-release-raises-after-method",
    ),
    pytest.param(
        calling(Thing, lambda: StandInLock(acquire_error=LookupError), error=LookupError),
        id="wrapper-fails-acquire-raises",
    ),
    pytest.param(
        calling(Unprintable, lambda: StandInLock(free=False), error=Boom),
        id="wrapper-fails-waiting-message",
    ),
    pytest.param(calling(Slotted, error=AttributeError), id="wrapper-fails-no-room-for-the-lock"),
    pytest.param(
        calling(Unready, error=AttributeError, how=deposit),
        id="Lockable-wrapper-fails-without-lock",
    ),
    pytest.param(lockable_init(refusing_factory, Boom), id="Lockable.__init__-fails-factory"),
    pytest.param(release_not_held, id="Lockable.release-fails-not-held"),
    pytest.param(acquire_without_block, id="Lockable.acquire-fails-lock-without-block"),
    pytest.param(
        class_failure(lambda: {"m": method, 1: "key without startswith"}, AttributeError),
        id="LockableMeta()-fails-key-not-a-str",
    ),
    pytest.param(
        class_failure(lambda: {"m": Marked()}, AttributeError),
        id="LockableMeta()-fails-marker-not-deletable",
    ),
    pytest.param(
        class_failure(lambda: {"m": Touchy()}, Boom), id="LockableMeta()-fails-marker-unreadable"
    ),
    pytest.param(
        class_failure(dict, TypeError, bases=(ABSTRACT,)),
        id="LockableMeta()-fails-metaclass-conflict",
    ),
]


class TestSynchronize:
    @pytest.mark.parametrize("make", SYNCHRONIZE_CASES)
    def test_no_leak(self, make, env):
        run_case(make, env, IN_PROCESS)
