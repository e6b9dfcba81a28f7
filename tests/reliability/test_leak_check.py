"""The leak check (tests/helpers/leak_check.py) catches a leak of one
reference or one object per call, and passes a cache filled once."""

import pytest
from leak_check import BLOCKS_COUNTED, FORKING, IN_PROCESS, assert_no_leak

KEPT = []


class TestTheCheck:
    @pytest.mark.parametrize("n", [IN_PROCESS, FORKING])
    def test_one_reference_per_call_is_caught(self, n):
        kept = object()

        def leak():
            KEPT.append(kept)

        try:
            with pytest.raises(AssertionError, match="reference counts changed"):
                assert_no_leak(leak, [kept], n=n)
        finally:
            KEPT.clear()

    @pytest.mark.skipif(not BLOCKS_COUNTED, reason="the allocator counts no blocks")
    @pytest.mark.parametrize("n", [IN_PROCESS, FORKING])
    def test_one_new_object_per_call_is_caught(self, n):
        def leak():
            KEPT.append(object())

        try:
            with pytest.raises(AssertionError, match="blocks leaked per call"):
                assert_no_leak(leak, n=n)
        finally:
            KEPT.clear()

    def test_cache_filled_once_after_the_warm_up_passes(self):
        calls = []

        def fills_late():
            calls.append(None)
            if len(calls) == 10:
                KEPT.extend(object() for _ in range(100))

        try:
            assert_no_leak(fills_late, n=20, warmup=5)
        finally:
            KEPT.clear()
