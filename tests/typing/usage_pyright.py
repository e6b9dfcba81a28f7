# What pyright infers where mypy infers otherwise (usage_mypy.py); checked
# with usage.py.
from typing import assert_type

from ombrel.async_.fanout import Pcall


def scale(x: int, factor: int = 2) -> int:
    return x * factor


def label(x: int) -> str:
    return f"#{x}"


def tally() -> int:
    return 0


def mixed_targets() -> None:
    # A list literal keeps the union of its items' return types.
    assert_type(Pcall([scale, label]), Pcall[int | str])
    assert_type(Pcall([label, tally]), Pcall[str | int])
    assert_type(Pcall.pcall([label, tally], iargs=[(1,), ()]), tuple[str | int, ...])
