"""The step tree of a test case.

A step is open while its ``steps`` is a list; finishing it freezes the list
into a tuple.
"""


class Step:
    """A node of the step tree."""

    def __init__(self, name, steps=None):
        self.name = name
        self.steps = [] if steps is None else steps

    @property
    def finished(self):
        return not isinstance(self.steps, list)

    def finish(self):
        self.steps = tuple(self.steps)

    def __repr__(self):
        return f"{type(self).__name__}({self.name!r}, {self.steps!r})"


class Steps:
    """Root of a test case's step tree.

    ``offset`` is the base for numbering the steps opened here; each child of
    a parallel call gets its own.
    """

    def __init__(self, steps=None, offset=0):
        self.steps = [] if steps is None else steps
        self.offset = offset

    def __repr__(self):
        return f"{type(self).__name__}({self.steps!r}, offset={self.offset!r})"
