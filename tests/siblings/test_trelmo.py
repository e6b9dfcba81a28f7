"""The stand-in of trelmo (ombrel.trelmo): the signals that end a step (their
bases, arguments and pickling) and the step tree (roots and steps, open and
finished).

Like the rest of tests/siblings: a stand-in of a facility the parallel
runner works with (see test_exceptions.py)."""

import pickle

import pytest

from ombrel.trelmo.signals import TerminateStepSignal, TrelmoStepFailedSignal
from ombrel.trelmo.steps import Step, Steps


class TestSignals:
    def test_terminate_step_signal_escapes_except_exception(self):
        with pytest.raises(TerminateStepSignal):  # noqa: PT012 - the except clause is tested
            try:
                raise TerminateStepSignal("stop")
            except Exception:
                pytest.fail("TerminateStepSignal caught as Exception")

    @pytest.mark.parametrize(
        "cls, is_exception",
        [(TerminateStepSignal, False), (TrelmoStepFailedSignal, True)],
    )
    def test_base_classes(self, cls, is_exception):
        assert issubclass(cls, BaseException)
        assert issubclass(cls, Exception) is is_exception

    @pytest.mark.parametrize(
        "args, text",
        [
            ((), "missing 1 required positional argument: 'failure'"),
            (("a", "b"), "takes 2 positional arguments but 3 were given"),
        ],
    )
    def test_failed_signal_takes_one_argument(self, args, text):
        with pytest.raises(TypeError, match=text):
            TrelmoStepFailedSignal(*args)

    @pytest.mark.parametrize(
        "signal",
        [TerminateStepSignal("stop"), TrelmoStepFailedSignal(ValueError("child"))],
        ids=["TerminateStepSignal", "TrelmoStepFailedSignal"],
    )
    def test_signals_pickle(self, signal):
        received = pickle.loads(pickle.dumps(signal))
        assert type(received) is type(signal)
        assert repr(received.args) == repr(signal.args)


class TestSteps:
    def test_defaults(self):
        root = Steps()
        assert root.steps == []
        assert isinstance(root.steps, list)
        assert root.offset == 0

    def test_roots_do_not_share_step_lists(self):
        first, second = Steps(), Steps()
        first.steps.append(Step("one"))
        assert second.steps == []

    def test_given_values_kept(self):
        steps = [Step("one")]
        root = Steps(steps=steps, offset=2000)
        assert root.steps is steps
        assert root.offset == 2000


class TestStep:
    def test_open_step_has_list(self):
        step = Step("login")
        assert step.name == "login"
        assert step.steps == []
        assert not step.finished

    def test_finish_freezes_children(self):
        step = Step("login")
        inner = Step("type password")
        step.steps.append(inner)
        step.finish()
        assert step.finished
        assert step.steps == (inner,)
        assert not isinstance(step.steps, list)
