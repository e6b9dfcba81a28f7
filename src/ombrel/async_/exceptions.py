"""Sending an exception from a forked child to its parent.

In the child, inside the ``except`` handler::

    queue.put(ExceptionWithTraceback(e))

and the parent gets back an exception it can raise: the child's own
exception with the child's traceback text as its ``__cause__``, or, when the
exception cannot make the trip through pickle, a :class:`RemoteError` that
describes it.
"""

import pickle
import traceback


class RemoteTraceback(Exception):
    """The formatted traceback of an exception raised in another process."""

    def __init__(self, text):
        super().__init__(text)
        self.text = text

    def __str__(self):
        return self.text

    def __repr__(self):
        last_line = self.text.rstrip().rpartition("\n")[2]
        return f"<{type(self).__name__}: {last_line}>"


class RemoteError(Exception):
    """Stand-in for a child's exception that could not be pickled or unpickled.

    ``type_name`` is the qualified name of the original type, ``exc_repr`` its
    repr in the child and ``traceback_text`` the child's formatted traceback.
    """

    def __init__(self, type_name, exc_repr, traceback_text):
        super().__init__(type_name, exc_repr, traceback_text)
        self.type_name = type_name
        self.exc_repr = exc_repr
        self.traceback_text = traceback_text

    def __str__(self):
        return f"{self.type_name}: {self.exc_repr}"

    def __repr__(self):
        return f"{type(self).__name__}({self.type_name!r}, {self.exc_repr!r})"


class ExceptionWithTraceback:
    """Pickles as ``exc`` with the traceback text it had when this was made."""

    def __init__(self, exc):
        self.exc = exc
        self.traceback_text = "".join(traceback.format_exception(exc))

    def __reduce__(self):
        exc = self.exc
        try:
            data = pickle.dumps(exc)
        except Exception:
            data = None
        try:
            exc_repr = repr(exc)
        except Exception:
            exc_repr = object.__repr__(exc)
        type_name = f"{type(exc).__module__}.{type(exc).__qualname__}"
        return rebuild_exception, (data, type_name, exc_repr, self.traceback_text)


def rebuild_exception(data, type_name, exc_repr, traceback_text):
    """Unpickle ``data`` into an exception, falling back to a RemoteError."""
    try:
        exc = pickle.loads(data) if data is not None else None
    except Exception:
        exc = None
    if not isinstance(exc, BaseException):
        exc = RemoteError(type_name, exc_repr, traceback_text)
    exc.__cause__ = RemoteTraceback(traceback_text)
    return exc
