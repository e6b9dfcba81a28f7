"""The step tree of a test case.

A step is open while its ``steps`` is a list; finishing it freezes the list
into a tuple.
"""

from __future__ import annotations


class Step:
    """A node of the step tree."""

    def __init__(self, name: str, steps: list[Step] | None = None) -> None:
        self.name = name
        self.steps: list[Step] | tuple[Step, ...] = [] if steps is None else steps

    @property
    def finished(self) -> bool:
        return not isinstance(self.steps, list)

    def finish(self) -> None:
        self.steps = tuple(self.steps)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.name!r}, {self.steps!r})"


class Steps:
    """Root of a test case's step tree.

    ``offset`` is the base for numbering the steps opened here; each child of
    a parallel call gets its own.
    """

    def __init__(self, steps: list[Step] | None = None, offset: int = 0) -> None:
        self.steps: list[Step] = [] if steps is None else steps
        self.offset = offset

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.steps!r}, offset={self.offset!r})"
