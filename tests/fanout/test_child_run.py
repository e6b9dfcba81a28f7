"""ChildLabor.run: the result record, the failure log and the step offset.

run is called directly here, in the parent, with a list-backed queue, so the
record can be inspected without forking; test_launch_collect.py and
test_process_control.py run it in real children.
"""

import logging
import sys
import types

import pytest

from ombrel.async_ import fanout
from ombrel.async_.exceptions import ExceptionWithTraceback
from ombrel.async_.fanout import ChildLabor
from ombrel.trelmo.signals import TerminateStepSignal
from ombrel.trelmo.steps import Step, Steps


class ListQueue:
    def __init__(self):
        self.records = []

    def put(self, record):
        self.records.append(record)


class BothSignal(Exception, TerminateStepSignal):
    pass


def fetch(a, x=None):
    raise ValueError(f"cannot fetch {a} {x}")


def echo(*args, **kwargs):
    return args, kwargs


def raising(error):
    def target():
        raise error

    return target


def make_child(target, index=0, args=(), kwargs=None):
    queue = ListQueue()
    child = ChildLabor(index=index, queue=queue, target=target, args=args, kwargs=kwargs or {})
    return child, queue


class Holder:
    def __init__(self, tree):
        self.parameters = types.SimpleNamespace(internal={"steps": tree})

    def call(self, fn):
        return fn()


class TestRecord:
    def test_return_value_unchanged(self):
        value = object()
        child, queue = make_child(lambda: value, index=3)
        assert child.run() is None
        assert len(queue.records) == 1
        record = queue.records[0]
        assert type(record) is tuple
        assert len(record) == 3
        assert record[0] == 3
        assert record[1] is True
        assert record[2] is value

    def test_none_return(self, caplog):
        child, queue = make_child(lambda: None)
        child.run()
        assert queue.records == [(0, True, None)]
        assert caplog.records == []

    def test_arguments_passed_by_position_and_keyword(self):
        child, queue = make_child(echo, args=(1, 2), kwargs={"k": 3})
        child.run()
        assert queue.records == [(0, True, ((1, 2), {"k": 3}))]

    def test_index_is_not_converted(self):
        index = object()
        child, queue = make_child(lambda: 1, index=index)
        child.run()
        assert queue.records[0][0] is index

    @pytest.mark.parametrize(
        "error, flag",
        [
            pytest.param(ValueError("v"), False, id="Exception"),
            pytest.param(TerminateStepSignal("t"), 2, id="TerminateStepSignal"),
            pytest.param(BothSignal("b"), False, id="Exception and TerminateStepSignal"),
        ],
    )
    def test_failure_record(self, error, flag):
        child, queue = make_child(raising(error), index=1)
        child.run()
        [(index, success, wrapper)] = queue.records
        assert index == 1
        assert type(success) is type(flag)
        assert success == flag
        assert isinstance(wrapper, ExceptionWithTraceback)
        assert wrapper.exc is error
        assert "raise error" in wrapper.traceback_text

    def test_missing_target_is_a_failure(self):
        child, queue = make_child(None)
        child.run()
        [(_, success, wrapper)] = queue.records
        assert success is False
        assert isinstance(wrapper.exc, TypeError)

    @pytest.mark.parametrize("error", [SystemExit(4), KeyboardInterrupt()])
    def test_other_base_exceptions_propagate_without_record(self, error, caplog):
        child, queue = make_child(raising(error))
        with pytest.raises(type(error)):
            child.run()
        assert queue.records == []
        assert caplog.records == []


class TestFailureLog:
    def test_message_and_traceback(self, caplog):
        child, queue = make_child(fetch, index=2, args=(1,), kwargs={"x": 1})
        child.run()
        [record] = caplog.records
        assert record.name == "ombrel.async_.fanout"
        assert record.levelno == logging.ERROR
        assert record.msg == (
            "Caught error while executing target in child process-2:\n"
            "  target = fetch\n"
            "  args = (1,)\n"
            "  kwargs = {'x': 1}\n"
            "\n"
        )
        assert record.args == ()
        assert record.exc_info[1] is queue.records[0][2].exc
        assert "cannot fetch 1 1" in caplog.text

    def test_message_keeps_a_wide_unit_whole(self, caplog):
        # Only the notes of the parent's exception are cut to 200 characters.
        wide = "w" * 500
        child, _queue = make_child(fetch, args=(wide,), kwargs={"x": wide})
        child.run()
        [record] = caplog.records
        assert f"  args = ('{wide}',)\n  kwargs = {{'x': '{wide}'}}\n" in record.msg

    @pytest.mark.parametrize(
        "error, logged",
        [
            pytest.param(TerminateStepSignal(), False, id="TerminateStepSignal"),
            pytest.param(BothSignal(), True, id="both"),
        ],
    )
    def test_signal_is_not_logged(self, error, logged, caplog):
        child, _queue = make_child(raising(error))
        child.run()
        assert len(caplog.records) == int(logged)

    @pytest.mark.parametrize("name", ["logger", "ExceptionWithTraceback"])
    def test_failure_while_handling_propagates_without_record(self, name, monkeypatch):
        class Broken:
            def __call__(self, *args):
                raise LookupError("handling failed")

            exception = __call__

        monkeypatch.setattr(fanout, name, Broken())
        child, queue = make_child(raising(ValueError("v")))
        with pytest.raises(LookupError, match="handling failed"):
            child.run()
        assert queue.records == []


class TestBeforeTheTarget:
    def test_offset_on_steps_found(self):
        tree = Steps()
        child, queue = make_child(lambda: tree.offset, index=4)
        Holder(tree).call(child.run)
        assert tree.offset == 5000
        assert queue.records == [(4, True, 5000)]

    def test_index_converted_with_int_for_the_offset(self):
        tree = Steps()
        child, queue = make_child(lambda: None, index="9")
        Holder(tree).call(child.run)
        assert tree.offset == 10000
        assert queue.records == [("9", True, None)]

    def test_no_offset_on_a_step_below_the_root(self):
        step = Step("open")
        tree = Steps([step])
        child, _queue = make_child(lambda: None, index=0)
        Holder(tree).call(child.run)
        assert tree.offset == 0
        assert not hasattr(step, "offset")

    def test_unconvertible_index_stops_before_the_target(self):
        called = []
        child, queue = make_child(lambda: called.append(1), index="x")
        with pytest.raises(ValueError, match="invalid literal for int"):
            Holder(Steps()).call(child.run)
        assert called == []
        assert queue.records == []

    def test_step_framework_is_imported_at_each_run(self, monkeypatch):
        called = []
        child, queue = make_child(lambda: called.append(1))
        monkeypatch.setitem(sys.modules, "ombrel.trelmo.steps", None)
        with pytest.raises(ImportError, match=r"^import of ombrel.trelmo.steps halted"):
            child.run()
        assert called == []
        assert queue.records == []

    def test_put_failure_propagates(self):
        class Refusing:
            def put(self, record):
                raise TypeError("cannot pickle")

        child = ChildLabor(index=0, queue=Refusing(), target=lambda: 1)
        with pytest.raises(TypeError, match="cannot pickle"):
            child.run()
