"""The log-handler manager's stand-in (ombrel.log.managed_handlers): it is
consolidating only inside a block, overlapping and nested blocks restore
the state, and children forked inside a block see it.

Like the rest of tests/siblings: a stand-in of a facility the parallel
runner works with (see test_exceptions.py)."""

import multiprocessing

import pytest

from ombrel.log import managed_handlers
from ombrel.log.managed_handlers import TaskLog


class Boom(Exception):
    pass


def report_consolidating(queue):
    queue.put(managed_handlers.tasklog.consolidating)


class TestConsolidateNextForkedLogfile:
    def test_consolidating_only_inside_block(self):
        tasklog = TaskLog()
        assert not tasklog.consolidating
        with tasklog.consolidate_next_forked_logfile():
            assert tasklog.consolidating
        assert not tasklog.consolidating

    def test_exception_propagates_and_state_restored(self):
        tasklog = TaskLog()
        with pytest.raises(Boom), tasklog.consolidate_next_forked_logfile():
            raise Boom()
        assert not tasklog.consolidating

    def test_nested_blocks_restore_outer_state(self):
        tasklog = TaskLog()
        with tasklog.consolidate_next_forked_logfile():
            with tasklog.consolidate_next_forked_logfile():
                pass
            assert tasklog.consolidating
        assert not tasklog.consolidating

    def test_usable_once_per_parallel_start(self):
        tasklog = TaskLog()
        for _ in range(3):
            with tasklog.consolidate_next_forked_logfile():
                assert tasklog.consolidating
            assert not tasklog.consolidating


class TestForkedChildren:
    def test_children_forked_inside_block_see_it(self):
        ctx = multiprocessing.get_context("fork")
        queue = ctx.SimpleQueue()
        children = [ctx.Process(target=report_consolidating, args=(queue,)) for _ in range(3)]
        with managed_handlers.tasklog.consolidate_next_forked_logfile():
            for child in children:
                child.start()
        for child in children:
            child.join(timeout=30)
        assert [child.exitcode for child in children] == [0, 0, 0]
        assert [queue.get() for _ in children] == [True, True, True]
        assert not managed_handlers.tasklog.consolidating
        queue.close()
