"""Sending an exception from a forked child to its parent.

In the child, inside the ``except`` handler::

    queue.put(ExceptionWithTraceback(e))

and the parent gets back an exception it can raise: the child's own
exception with the child's traceback text as its ``__cause__``, or, when the
exception cannot make the trip through pickle, a :class:`RemoteError` that
describes it.

An exception that pickles as its class called with its ``args`` (then its
state restored), as the built-in exceptions do, and whose ``__init__``
refuses those ``args`` (one with required arguments besides the message) is
rebuilt without calling it: made by the ``__new__`` and ``__init__`` of its
nearest built-in base (``BaseException``, ``OSError``, ...), then given its
state (its ``__dict__``, notes included). The parent gets the same class;
so do such exceptions inside the one sent (an ExceptionGroup's, one kept in
an attribute).
What remains a :class:`RemoteError`: an exception that does not pickle in
the child (a lock or a lambda in its ``args`` or attributes, a class defined
in a function), one whose class pickles itself another way (its own
``__reduce__``, ``copyreg``) that does not unpickle, and one whose rebuilding
fails too (a ``__setstate__`` that refuses its state).
"""

import copyreg
import io
import pickle
import traceback
from collections.abc import Callable
from typing import Any, cast

# What rebuild_exception() takes: the exception's pickle (None when it does
# not pickle), its type name, repr and traceback text.
type RebuildArgs = tuple[bytes | None, str, str, str]


class RemoteTraceback(Exception):
    """The formatted traceback of an exception raised in another process."""

    def __init__(self, text: str) -> None:
        super().__init__(text)
        self.text = text

    def __str__(self) -> str:
        return self.text

    def __repr__(self) -> str:
        last_line = self.text.rstrip().rpartition("\n")[2]
        return f"<{type(self).__name__}: {last_line}>"


class RemoteError(Exception):
    """Stand-in for a child's exception that could not be pickled or unpickled.

    ``type_name`` is the qualified name of the original type, ``exc_repr`` its
    repr in the child and ``traceback_text`` the child's formatted traceback.
    """

    def __init__(self, type_name: str, exc_repr: str, traceback_text: str) -> None:
        super().__init__(type_name, exc_repr, traceback_text)
        self.type_name = type_name
        self.exc_repr = exc_repr
        self.traceback_text = traceback_text

    def __str__(self) -> str:
        return f"{self.type_name}: {self.exc_repr}"

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.type_name!r}, {self.exc_repr!r})"


class ExceptionWithTraceback:
    """Pickles as ``exc`` with the traceback text it had when this was made."""

    def __init__(self, exc: BaseException) -> None:
        self.exc = exc
        self.traceback_text = "".join(traceback.format_exception(exc))

    def __reduce__(self) -> tuple[Callable[..., BaseException], RebuildArgs]:
        exc = self.exc
        try:
            data: bytes | None = dumps_rebuildable(exc)
        except Exception:
            data = None
        try:
            exc_repr = repr(exc)
        except Exception:
            exc_repr = object.__repr__(exc)
        type_name = f"{type(exc).__module__}.{type(exc).__qualname__}"
        return rebuild_exception, (data, type_name, exc_repr, self.traceback_text)


# Py_TPFLAGS_HEAPTYPE: a class made at run time (by a class statement, say).
HEAP_TYPE = 1 << 9


def class_call_parts(exc: BaseException) -> tuple[Any, ...] | None:
    """``(cls, args)`` or ``(cls, args, state)`` when ``exc`` pickles as its
    own class called with ``args`` (and its state restored); None when it
    pickles otherwise."""
    cls = type(exc)
    if cls in copyreg.dispatch_table or getattr(cls, "__reduce_ex__", None) is not (
        object.__reduce_ex__
    ):
        return None
    parts = exc.__reduce__()
    if (
        isinstance(parts, tuple)
        and len(parts) in (2, 3)
        and parts[0] is cls
        and isinstance(parts[1], tuple)
    ):
        return parts
    return None


def make_exception(cls: Any, args: tuple[Any, ...]) -> BaseException:
    """``cls(*args)``, as unpickling makes it; when that refuses, made
    without the class's own ``__new__`` and ``__init__``: by those of its
    nearest built-in base."""
    try:
        exc = cls(*args)
    except Exception:
        exc = None
    if isinstance(exc, BaseException):
        return exc
    if not (isinstance(cls, type) and issubclass(cls, BaseException)):
        raise TypeError(f"{cls!r} is no exception class")
    base = cast(type[BaseException], next(b for b in cls.__mro__ if not b.__flags__ & HEAP_TYPE))
    exc = base.__new__(cls, *args)
    base.__init__(exc, *args)
    return exc


def restore_state(exc: BaseException, state: Any) -> None:
    exc.__setstate__(state)


class RebuildingPickler(pickle.Pickler):
    """Pickles every exception that pickles as its class called with its
    ``args`` (the one sent and any inside it: an ExceptionGroup's, one kept
    in an attribute) so that make_exception() rebuilds it. The state comes
    after the object, as pickle restores it, so an exception that refers to
    itself stays one object."""

    def reducer_override(self, obj: Any) -> Any:
        if isinstance(obj, BaseException):
            parts = class_call_parts(obj)
            if parts is not None:
                cls, args, *rest = parts
                state = rest[0] if rest else None
                return make_exception, (cls, args), state, None, None, restore_state
        return NotImplemented


def dumps_rebuildable(exc: BaseException) -> bytes:
    buffer = io.BytesIO()
    RebuildingPickler(buffer).dump(exc)
    return buffer.getvalue()


def rebuild_exception(
    data: bytes | None,
    type_name: str,
    exc_repr: str,
    traceback_text: str,
) -> BaseException:
    """Unpickle ``data`` into an exception,
    falling back to a RemoteError."""
    exc: object
    try:
        exc = pickle.loads(data) if data is not None else None
    except Exception:
        exc = None
    if not isinstance(exc, BaseException):
        exc = RemoteError(type_name, exc_repr, traceback_text)
    exc.__cause__ = RemoteTraceback(traceback_text)
    return exc
