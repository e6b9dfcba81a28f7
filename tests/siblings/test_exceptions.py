"""A child's exception sent to its parent (ombrel.async_.exceptions): the
same type, args, attributes and notes through a fork and through pickle, a
RemoteError for what cannot make the trip, the child's traceback as the
cause, and the step signals carried the same way.

tests/siblings holds the tests of the Python modules beside the native ones:
this exception transport and the in-package stand-ins of the facilities the
parallel runner works with (ombrel.log's log-handler manager, ombrel.trelmo's
steps and signals)."""

import multiprocessing
import pickle
import threading
import traceback

import pytest
from hypothesis import given
from hypothesis import strategies as st

from ombrel.async_.exceptions import (
    ExceptionWithTraceback,
    RemoteError,
    RemoteTraceback,
)
from ombrel.trelmo.signals import TerminateStepSignal, TrelmoStepFailedSignal


class CodedError(Exception):
    pass


class TwoPartError(Exception):
    """Pickles, but unpickling calls TwoPartError(message) and fails."""

    def __init__(self, first, second):
        super().__init__(f"{first}{second}")
        self.second = second


class MissingPart(KeyError):
    def __init__(self, key, where):
        super().__init__(key)
        self.where = where


class DeviceFault(TimeoutError):
    """An OSError whose args (errno, strerror) its __init__ refuses."""

    def __init__(self, device, *, after):
        super().__init__(110, f"{device} silent after {after} s")
        self.device = device


class StateRefused(TwoPartError):
    def __setstate__(self, state):
        raise ValueError("no state")


class NotAnExceptionOnLoad(Exception):
    def __reduce__(self):
        return str, ("not an exception",)


def coded_error():
    error = CodedError("bad code", 7)
    error.code = 7
    return error


def local_class_error():
    class LocalError(Exception):
        pass

    return LocalError("local")


TRANSFERABLE = [
    pytest.param(lambda: ValueError("boom"), id="ValueError"),
    pytest.param(lambda: KeyError("key"), id="KeyError"),
    pytest.param(lambda: OSError(2, "No such file"), id="OSError"),
    pytest.param(coded_error, id="custom-with-attribute"),
    pytest.param(lambda: TerminateStepSignal("stop"), id="TerminateStepSignal"),
    pytest.param(KeyboardInterrupt, id="KeyboardInterrupt"),
]

UNTRANSFERABLE = [
    pytest.param(lambda: ValueError(threading.Lock()), id="holds-lock"),
    pytest.param(lambda: ValueError(lambda: None), id="holds-lambda"),
    pytest.param(local_class_error, id="local-class"),
    pytest.param(lambda: StateRefused("a", "b"), id="refuses-its-state"),
    pytest.param(NotAnExceptionOnLoad, id="unpickles-as-non-exception"),
]


def noted(error):
    error.add_note("seen on the bench")
    return error


# Pickle as their class called with args, which their __init__ refuses.
REBUILT = [
    pytest.param(lambda: noted(TwoPartError("a", "b")), id="Exception"),
    pytest.param(lambda: noted(MissingPart("k", "shelf")), id="KeyError"),
    pytest.param(lambda: noted(DeviceFault("probe", after=5)), id="OSError"),
]


def raise_and_wrap(make_error):
    try:
        raise make_error()
    except BaseException as e:
        return e, ExceptionWithTraceback(e)


def child_raises(queue, make_error):
    try:
        try:
            raise make_error()
        except BaseException as e:
            queue.put(ExceptionWithTraceback(e))
    except BaseException as put_error:
        queue.put(f"put failed: {put_error!r}")


def through_fork(make_error):
    ctx = multiprocessing.get_context("fork")
    queue = ctx.SimpleQueue()
    child = ctx.Process(target=child_raises, args=(queue, make_error))
    child.start()
    try:
        child.join(timeout=30)
        assert child.exitcode == 0
        assert not queue.empty()
        return queue.get()
    finally:
        if child.is_alive():
            child.kill()
            child.join()
        queue.close()


def through_pickle(make_error):
    _, wrapper = raise_and_wrap(make_error)
    return pickle.loads(pickle.dumps(wrapper))


def qualified_name(make_error):
    cls = type(make_error())
    return f"{cls.__module__}.{cls.__qualname__}"


class TestForkedChildRoundTrip:
    @pytest.mark.parametrize("make_error", TRANSFERABLE)
    def test_parent_gets_child_type_and_args(self, make_error):
        expected = make_error()
        received = through_fork(make_error)
        assert type(received) is type(expected)
        assert received.args == expected.args
        assert vars(received) == vars(expected)

    @pytest.mark.parametrize("make_error", TRANSFERABLE + UNTRANSFERABLE)
    def test_cause_is_child_traceback(self, make_error):
        received = through_fork(make_error)
        cause = received.__cause__
        assert isinstance(cause, RemoteTraceback)
        assert "in child_raises" in str(cause)
        assert "raise make_error()" in str(cause)

    @pytest.mark.parametrize("make_error", TRANSFERABLE + UNTRANSFERABLE)
    def test_received_exception_is_raisable(self, make_error):
        received = through_fork(make_error)
        with pytest.raises(type(received)) as info:
            raise received
        assert info.value is received
        printed = "".join(traceback.format_exception(info.value))
        assert "The above exception was the direct cause" in printed
        assert "in child_raises" in printed

    @pytest.mark.parametrize("make_error", UNTRANSFERABLE)
    def test_untransferable_becomes_remote_error(self, make_error):
        received = through_fork(make_error)
        assert type(received) is RemoteError
        assert received.type_name == qualified_name(make_error)
        assert received.exc_repr.startswith(type(make_error()).__name__ + "(")
        assert received.traceback_text == str(received.__cause__)
        assert received.type_name in str(received)


class TestRebuiltWithoutInit:
    @pytest.mark.parametrize("through", [through_fork, through_pickle], ids=["fork", "pickle"])
    @pytest.mark.parametrize("make_error", REBUILT)
    def test_same_class_args_attributes_and_notes(self, make_error, through):
        expected = make_error()
        received = through(make_error)
        assert type(received) is type(expected)
        assert received.args == expected.args
        assert vars(received) == vars(expected)
        assert received.__notes__ == ["seen on the bench"]
        assert str(received) == str(expected)
        assert isinstance(received.__cause__, RemoteTraceback)
        assert "raise make_error()" in str(received.__cause__)

    @pytest.mark.parametrize("through", [through_fork, through_pickle], ids=["fork", "pickle"])
    def test_refusing_exceptions_inside_one_rebuilt_too(self, through):
        received = through(
            lambda: ExceptionGroup("units", [TwoPartError("a", "b"), ValueError("v")])
        )
        assert type(received) is ExceptionGroup
        inner, plain = received.exceptions
        assert (type(inner), inner.args, inner.second) == (TwoPartError, ("ab",), "b")
        assert repr(plain) == "ValueError('v')"

    def test_attribute_holding_one_and_itself_rebuilt(self):
        def make_error():
            error = TwoPartError("a", "b")
            error.itself = error
            error.original = MissingPart("k", "shelf")
            return error

        received = through_pickle(make_error)
        assert type(received) is TwoPartError
        assert received.itself is received
        assert (type(received.original), received.original.where) == (MissingPart, "shelf")

    def test_built_in_base_fields_restored(self):
        received = through_pickle(lambda: DeviceFault("probe", after=5))
        assert (received.errno, received.strerror) == (110, "probe silent after 5 s")

    def test_refusing_init_is_not_called_again(self, monkeypatch):
        _, wrapper = raise_and_wrap(lambda: TwoPartError("a", "b"))
        data = pickle.dumps(wrapper)
        calls = []
        monkeypatch.setattr(
            TwoPartError, "__init__", lambda self, *args: calls.append(args) or 1 / 0
        )
        received = pickle.loads(data)
        assert type(received) is TwoPartError
        assert calls == [("ab",)]  # the one refused call, as unpickling makes it
        assert received.second == "b"


class TestInProcessRoundTrip:
    @pytest.mark.parametrize("make_error", TRANSFERABLE)
    def test_type_and_args_preserved(self, make_error):
        original, _ = raise_and_wrap(make_error)
        received = through_pickle(make_error)
        assert type(received) is type(original)
        assert received.args == original.args

    @pytest.mark.parametrize("make_error", UNTRANSFERABLE)
    def test_untransferable_becomes_remote_error(self, make_error):
        original, wrapper = raise_and_wrap(make_error)
        received = pickle.loads(pickle.dumps(wrapper))
        assert type(received) is RemoteError
        assert received.type_name == qualified_name(make_error)
        assert received.exc_repr == repr(original)
        assert received.traceback_text == wrapper.traceback_text
        assert str(received.__cause__) == wrapper.traceback_text

    def test_traceback_text_fixed_at_construction(self):
        original, wrapper = raise_and_wrap(lambda: ValueError("boom"))
        original.__traceback__ = None
        received = pickle.loads(pickle.dumps(wrapper))
        assert "in raise_and_wrap" in str(received.__cause__)

    def test_traceback_includes_child_exception_chain(self):
        def chained():
            try:
                raise KeyError("inner")
            except KeyError as inner:
                raise ValueError("outer") from inner

        try:
            chained()
        except ValueError as e:
            wrapper = ExceptionWithTraceback(e)
        text = str(pickle.loads(pickle.dumps(wrapper)).__cause__)
        assert "KeyError: 'inner'" in text
        assert "ValueError: outer" in text

    @given(st.lists(st.one_of(st.text(), st.integers(), st.none()), max_size=4))
    def test_args_preserved(self, args):
        received = through_pickle(lambda: CodedError(*args))
        assert type(received) is CodedError
        assert received.args == tuple(args)


class TestStepSignals:
    def test_terminate_step_signal_survives_fork(self):
        received = through_fork(lambda: TerminateStepSignal("stop here"))
        assert type(received) is TerminateStepSignal
        assert received.args == ("stop here",)

    def test_failed_signal_wraps_received_failure(self):
        received = through_fork(lambda: TerminateStepSignal("stop here"))
        with pytest.raises(TrelmoStepFailedSignal) as info:
            raise TrelmoStepFailedSignal(received)
        assert info.value.failure is received
        assert info.value.args == (received,)

    def test_failed_signal_wrapping_a_wrapper_pickles(self):
        _, wrapper = raise_and_wrap(lambda: TerminateStepSignal("stop here"))
        received = pickle.loads(pickle.dumps(TrelmoStepFailedSignal(wrapper)))
        assert type(received) is TrelmoStepFailedSignal
        assert type(received.failure) is TerminateStepSignal
        assert isinstance(received.failure.__cause__, RemoteTraceback)


class TestStandIns:
    TEXT = 'Traceback (most recent call last):\n  File "x.py", line 1\nValueError: boom\n'

    def test_remote_traceback_str_is_text(self):
        assert str(RemoteTraceback(self.TEXT)) == self.TEXT

    @pytest.mark.parametrize(
        "exc, expected_repr",
        [
            (RemoteTraceback(TEXT), "<RemoteTraceback: ValueError: boom>"),
            (RemoteError("m.E", "E('x')", TEXT), "RemoteError('m.E', \"E('x')\")"),
        ],
    )
    def test_repr(self, exc, expected_repr):
        assert repr(exc) == expected_repr

    @pytest.mark.parametrize(
        "exc",
        [RemoteTraceback(TEXT), RemoteError("m.E", "E('x')", TEXT)],
        ids=["RemoteTraceback", "RemoteError"],
    )
    def test_pickle_round_trip(self, exc):
        received = pickle.loads(pickle.dumps(exc))
        assert type(received) is type(exc)
        assert vars(received) == vars(exc)
        assert str(received) == str(exc)
