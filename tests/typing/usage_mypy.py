# What mypy infers where pyright infers otherwise (usage_pyright.py); checked
# with usage.py.
from typing import TypeVar, assert_type

from ombrel.async_.fanout import Pcall

_R = TypeVar("_R")


def scale(x: int, factor: int = 2) -> int:
    return x * factor


def label(x: int) -> str:
    return f"#{x}"


def tally() -> int:
    return 0


class Timed(Pcall[_R]):
    pass


def mixed_targets() -> None:
    # A list literal is inferred by joining its items, so different return
    # types meet in object, whether the signatures agree or not.
    assert_type(Pcall([scale, label]), Pcall[object])
    assert_type(Pcall([label, tally]), Pcall[object])
    assert_type(Pcall.pcall([label, tally], iargs=[(1,), ()]), tuple[object, ...])


def generic_subclass() -> None:
    # pyright leaves an unparameterised generic subclass Unknown here.
    assert_type(Timed.pcall(label, iargs=[(1,), (2,)]), tuple[str, ...])
    assert_type(Timed.pcall([scale, scale]), tuple[int, ...])
