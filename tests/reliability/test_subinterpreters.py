"""Both extension modules in subinterpreters that have their own GIL.

The modules declare per-interpreter GIL support, so an isolated subinterpreter
(which refuses extensions that do not) imports them; their locked calls work
there, and a parallel call fails with a Python exception where the
interpreter cannot fork. Each case runs in a fresh Python process, so that a
crash shows as a death by signal instead of ending the test run.
"""

import json
import re
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("_interpreters")

LIMIT = 120

# Runs argv[2] in `threads` isolated subinterpreters at once, each on its own
# thread, `rounds` times over (a fresh interpreter each time). A failure in a
# subinterpreter is printed with its traceback and ends the process with 1.
DRIVER = r"""
import json, sys, threading, _interpreters

options = json.loads(sys.argv[1])
code = sys.argv[2]
if options["main_imports"]:
    from ombrel.async_ import fanout, synchronize
    from ombrel.async_.synchronize import locked

    class MainThing:
        @locked
        def echo(self, value):
            return value

    assert MainThing().echo("main") == "main"
failures = []

def run():
    for _ in range(options["rounds"]):
        config = _interpreters.new_config("isolated", **options["config"])
        interp = _interpreters.create(config)
        try:
            assert _interpreters.get_config(interp).gil == "own"
            failure = _interpreters.exec(interp, code)
            if failure is not None:
                failures.append(failure.errdisplay)
        finally:
            _interpreters.destroy(interp)

threads = [threading.Thread(target=run) for _ in range(options["threads"])]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
if options["main_imports"]:
    # The main interpreter's modules outlive the subinterpreters' copies.
    assert MainThing().echo("still main") == "still main"
    assert fanout.Pcall(abs, iargs=[(-1,)]).pids == (None,)
if failures:
    sys.exit("\n".join(failures))
"""


def in_subinterpreters(code, threads=1, rounds=1, main_imports=False, **config):
    """Runs `code` as DRIVER does, in a new Python process; fails the test if
    that process dies of a signal or reports a failure. Returns its output."""
    options = {"threads": threads, "rounds": rounds, "main_imports": main_imports, "config": config}
    done = subprocess.run(
        [sys.executable, "-P", "-c", DRIVER, json.dumps(options), textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=LIMIT,
        check=False,
    )
    assert done.returncode >= 0, f"died of signal {-done.returncode}:\n{done.stderr}"
    assert done.returncode == 0, done.stderr
    return done.stdout


LOCKED_CALLS = """
    import logging
    import multiprocessing.synchronize
    import threading

    from ombrel.async_ import synchronize
    from ombrel.async_.synchronize import Lockable, LockableMeta, locked

    class Boom(Exception):
        pass

    class Thing:
        def __str__(self):
            return "thing"

        @locked
        def echo(self, value):
            return value

        @locked
        def nested(self, value):
            return self.echo(value)

        @locked
        def fail(self):
            raise Boom("method failed")

    thing = Thing()
    assert thing.nested(1) == 1
    assert isinstance(thing.__lock__, multiprocessing.synchronize.RLock)
    try:
        thing.fail()
    except Boom:
        pass
    else:
        raise AssertionError("Boom not raised")
    assert thing.__lock__.acquire(False)
    thing.__lock__.release()

    class Account(Lockable):
        @Lockable.locked
        def deposit(self, amount):
            return amount

    account = Account()
    assert account.deposit(5) == 5
    assert account.acquire() is True
    assert account.deposit(6) == 6
    account.release()

    class Counter(metaclass=LockableMeta):
        def bump(self):
            return "bumped"

        @LockableMeta.ignore
        def peek(self):
            return "peeked"

    counter = Counter()
    assert (counter.bump(), counter.peek()) == ("bumped", "peeked")
    assert hasattr(vars(Counter)["bump"], "__wrapped__")
    assert not hasattr(vars(Counter)["peek"], "__wrapped__")

    # A call that finds the lock held by another thread logs that it waits.
    waits = []

    class Seen(logging.Handler):
        def emit(self, record):
            waits.append(record.getMessage())
            go.set()

    synchronize.logger.addHandler(Seen())
    held, go = threading.Event(), threading.Event()

    def hold():
        with thing.__lock__:
            held.set()
            go.wait(30)

    holder = threading.Thread(target=hold)
    holder.start()
    assert held.wait(30)
    assert thing.echo(2) == 2
    holder.join()
    assert waits == ["Waiting for lock on thing"]
    print("done")
"""


class TestSynchronize:
    def test_locked_calls(self):
        assert in_subinterpreters(LOCKED_CALLS) == "done\n"


PCALL_REFUSED = """
    from ombrel.async_.fanout import ChildLabor, Pcall
    from ombrel.log import managed_handlers

    call = Pcall(abs, iargs=[(-1,), (-2,)])
    assert [type(p) for p in call._processes] == [ChildLabor, ChildLabor]
    assert (call.pids, call.livings) == ((None, None), ())
    for attempt in (call.start, lambda: Pcall.pcall(abs, iargs=[(-1,)])):
        try:
            attempt()
        except RuntimeError as error:
            print(error)
        else:
            raise AssertionError("forked in an isolated subinterpreter")
    assert (call.pids, call.livings) == ((None, None), ())
    assert managed_handlers.tasklog.consolidating is False
"""

PCALL_CHILD_DIES = """
    from ombrel.async_.fanout import Pcall

    call = Pcall(abs, iargs=[(-1,), (-2,)])
    call.start()
    assert None not in call.pids
    try:
        call.join()
    except RuntimeError as error:
        print(str(error).partition(":")[0])
    else:
        raise AssertionError(f"results from the children: {call.results}")
    assert call.livings == ()
"""


class TestFanout:
    def test_fork_refused_in_an_isolated_subinterpreter(self):
        refused = "fork not supported for isolated subinterpreters\n"
        assert in_subinterpreters(PCALL_REFUSED) == refused * 2

    def test_children_forked_from_a_subinterpreter_do_not_report(self):
        # With fork allowed, the interpreter forks, but a child forked from a
        # subinterpreter stops in its after-fork code (a fatal error of the
        # interpreter) before the target runs: join reports the missing record.
        out = in_subinterpreters(PCALL_CHILD_DIES, allow_fork=True)
        missing = r"Child process-0 ended with exit code \d+ without reporting a result\n"
        assert re.fullmatch(missing, out), out


MIXED = """
    from ombrel.async_.fanout import Pcall
    from ombrel.async_.synchronize import Lockable, LockableMeta, locked

    class Thing:
        @locked
        def echo(self, value):
            return value

    class Account(Lockable):
        @Lockable.locked
        def deposit(self, amount):
            return amount

    for i in range(300):
        assert Thing().echo(i) == i
        assert Account().deposit(i) == i
        made = LockableMeta("Made", (), {"f": lambda self: i})
        assert made().f() == i
        assert Pcall([abs, abs], iargs=[(-i,), (i,)]).pids == (None, None)
"""


class TestManyInterpreters:
    @pytest.mark.parametrize("main_imports", [False, True], ids=["sub-only", "main-too"])
    def test_parallel_subinterpreters(self, main_imports):
        # Each subinterpreter has its own copy of both modules; several run at
        # once, each under its own GIL, and are destroyed and made again.
        assert in_subinterpreters(MIXED, threads=4, rounds=3, main_imports=main_imports) == ""
