"""pytest plugin: the log records of a parallel call's children reach the report.

Under pytest a forked child logs into its own copies of pytest's capture
handlers (the one behind the report's "Captured log" sections and the one
behind ``caplog``), and those copies die with the child. While a test runs,
this plugin keeps a spool: an anonymous file opened before any fork, which
every child forked during the test inherits. In a child, each record that
one of those handlers takes is also appended to the spool, whole, in one
``O_APPEND`` write, with its message formatted and its traceback rendered
(so arguments that do not pickle lose nothing). The parent reads the spool
from where it stopped in the caller's thread only: at each poll of
``Pcall.join()``, after its children have ended, in the clean-up of a call
that gives up, and at the end of each test phase; each record goes to the
parent's handler whose copy took it in the child. A child never waits for
the parent, and one killed in the middle of a write loses that record only.

Registered under the ``pytest11`` entry point as ``ombrel-async``: active
wherever the package is installed, off with ``-p no:ombrel-async``, inert
under ``-p no:logging``. Nothing here starts a thread.
"""

from __future__ import annotations

import contextlib
import fcntl
import itertools
import logging
import os
import pickle
import struct
import threading
import types
import weakref
import zlib
from collections.abc import Generator
from typing import Final

import pytest

# One record in the spool: a marker, the payload's length and checksum, then
# the payload, pickle of (handler token, the record's attributes). The
# marker lets the reader find the next record after one cut short.
_MARKER: Final = b"\xffombrel\x00"
_HEADER: Final = struct.Struct(f"<{len(_MARKER)}sII")

# The handlers whose records a child sends: pytest's capture handlers on
# the root logger at a fork, each known by a token that never names another.
_tokens: weakref.WeakValueDictionary[int, logging.Handler] = weakref.WeakValueDictionary()
_token_of: weakref.WeakKeyDictionary[logging.Handler, int] = weakref.WeakKeyDictionary()
_next_token = itertools.count(1)

# pytest's LogCaptureHandler, once a session with its logging plugin began.
_capture_class: type[logging.Handler] | None = None


class _Spool:
    """An anonymous append-only file: children write, the opening process reads."""

    def __init__(self) -> None:
        self.fd = os.memfd_create("ombrel-async-logs", os.MFD_CLOEXEC)
        try:
            flags = fcntl.fcntl(self.fd, fcntl.F_GETFL)
            fcntl.fcntl(self.fd, fcntl.F_SETFL, flags | os.O_APPEND)
            info = os.fstat(self.fd)
        except BaseException:
            os.close(self.fd)
            raise
        self.file_id = (info.st_dev, info.st_ino)
        self.owner = os.getpid()
        self.offset = 0
        self._lock = threading.Lock()
        self._reader: int | None = None

    def close(self) -> None:
        # Not while another thread's join() reads it.
        with self._lock:
            if self.fd >= 0:
                fd, self.fd = self.fd, -1
                os.close(fd)

    def send(self, frame: bytes) -> None:
        """Appends one record (in a child); a spool gone from its descriptor
        (closed, or the number reused by the target) is left alone."""
        try:
            info = os.fstat(self.fd)
            if (info.st_dev, info.st_ino) == self.file_id:
                os.write(self.fd, frame)
        except OSError:
            pass

    def drain(self) -> None:
        """Hands the records written since the last drain to their handlers."""
        if self.fd < 0 or os.getpid() != self.owner:
            return
        me = threading.get_ident()
        # A signal handler's join() inside a drain: the drain goes on outside.
        if self._reader == me:
            return
        with self._lock:
            self._reader = me
            try:
                if self.fd >= 0:
                    self._drain()
            except OSError:
                pass  # what cannot be read is lost: no reason to fail the call
            finally:
                self._reader = None

    def _drain(self) -> None:
        size = os.fstat(self.fd).st_size
        if size <= self.offset:
            return
        base = self.offset
        data = os.pread(self.fd, size - base, base)
        pos = 0
        while len(data) - pos >= _HEADER.size:
            marker, length, checksum = _HEADER.unpack_from(data, pos)
            end = pos + _HEADER.size + length
            if marker != _MARKER:
                pos = _next_marker(data, pos)
            elif end > len(data):
                # Being written, or cut short by its writer's death: dead
                # when a whole record follows, since appends never overlap.
                later = _next_whole_record(data, pos)
                if later is None:
                    break
                pos = later
            elif zlib.crc32(data[pos + _HEADER.size : end]) != checksum:
                pos = _next_marker(data, pos)
            else:
                # Counted as read before it is handed on: once at most.
                self.offset = base + end
                _deliver(data[pos + _HEADER.size : end])
                pos = end
                continue
            self.offset = base + pos


def _next_marker(data: bytes, pos: int) -> int:
    """Where the next record may begin after `pos`: the next marker, or the
    end less what could be the start of one."""
    found = data.find(_MARKER, pos + 1)
    return found if found >= 0 else max(pos + 1, len(data) - len(_MARKER) + 1)


def _next_whole_record(data: bytes, pos: int) -> int | None:
    """Where the first whole record after `pos` begins, if one does."""
    later = _next_marker(data, pos)
    while len(data) - later >= _HEADER.size:
        if _whole_record_at(data, later):
            return later
        later = _next_marker(data, later)
    return None


def _whole_record_at(data: bytes, pos: int) -> bool:
    if len(data) - pos < _HEADER.size:
        return False
    marker, length, checksum = _HEADER.unpack_from(data, pos)
    end = pos + _HEADER.size + length
    return bool(
        marker == _MARKER
        and end <= len(data)
        and zlib.crc32(data[pos + _HEADER.size : end]) == checksum
    )


def _deliver(payload: bytes) -> None:
    try:
        token, attributes = pickle.loads(payload)
        handler = _tokens.get(token)
        if handler is None:
            return  # the handler is gone: nobody reads its records now
        record = logging.makeLogRecord(attributes)
    except Exception:
        return
    handler.acquire()
    try:
        # The child's copy took the record as it is: an error here is the
        # handler's own, and no reason to fail the call.
        with contextlib.suppress(Exception):
            handler.emit(record)
    finally:
        handler.release()


# The spools of the tests running in this process, the innermost last (a
# test may run pytest in-process), and the one this child sends to.
_spools: list[_Spool] = []
_child_spool: _Spool | None = None


def _take_records(call: object = None) -> None:
    """Drains every spool this process reads: Pcall.join() calls it at each
    poll and once its children have ended, and the clean-up after it."""
    for spool in _spools:
        spool.drain()


def _frame(token: int, record: logging.LogRecord, handler: logging.Handler) -> bytes:
    """The record as it travels: message formatted, traceback rendered."""
    message = record.getMessage()
    attributes = dict(record.__dict__)
    attributes.update(msg=message, args=None, message=message, exc_info=None)
    if record.exc_info:
        formatter = handler.formatter or logging.Formatter()
        attributes["exc_text"] = record.exc_text or formatter.formatException(record.exc_info)
    try:
        payload = pickle.dumps((token, attributes), pickle.HIGHEST_PROTOCOL)
    except Exception:
        # An attribute from `extra` that does not pickle travels as its repr.
        payload = pickle.dumps(
            (token, {key: _portable(value) for key, value in attributes.items()}),
            pickle.HIGHEST_PROTOCOL,
        )
    return _HEADER.pack(_MARKER, len(payload), zlib.crc32(payload)) + payload


def _portable(value: object) -> object:
    try:
        pickle.dumps(value, pickle.HIGHEST_PROTOCOL)
    except Exception:
        try:
            return repr(value)
        except Exception:
            return f"<{type(value).__qualname__} object>"
    return value


def _forwarding_emit(handler: logging.Handler, record: logging.LogRecord) -> None:
    """A capture handler's emit in a child: the record goes to the parent
    too, and the child's copy takes it as before."""
    spool = _child_spool
    token = _token_of.get(handler)
    if spool is not None and token is not None:
        frame = None
        # A record that cannot be formatted is reported by the handler's
        # own emit below, as ever.
        with contextlib.suppress(Exception):
            frame = _frame(token, record, handler)
        if frame is not None:
            spool.send(frame)
    type(handler).emit(handler, record)


def _before_fork() -> None:
    """In the parent: gives each capture handler on the root logger a token."""
    # A child that forks sends to its parent's spool, whose tokens it keeps.
    if not _spools or _spools[-1].owner != os.getpid() or _capture_class is None:
        return
    with contextlib.suppress(Exception):
        for handler in list(logging.root.handlers):
            if isinstance(handler, _capture_class) and handler not in _token_of:
                token = next(_next_token)
                _token_of[handler] = token
                _tokens[token] = handler


def _after_fork_in_child() -> None:
    """In a child forked during a test: its capture handlers send too."""
    global _child_spool
    if not _spools:
        return
    _child_spool = _spools[-1]
    with contextlib.suppress(Exception):
        for handler in list(_tokens.values()):
            if "emit" not in vars(handler):
                handler.emit = types.MethodType(_forwarding_emit, handler)  # type: ignore[method-assign]


_fork_hooks_registered = False
_sessions = 0


class _Forwarder:
    """The per-session part: a spool for each test, drained after each phase."""

    @pytest.hookimpl(wrapper=True, tryfirst=True)
    def pytest_runtest_protocol(self, item: pytest.Item) -> Generator[None, object, object]:
        try:
            spool: _Spool | None = _Spool()
        except OSError:
            spool = None  # no spool, no forwarding for this test
        if spool is not None:
            _spools.append(spool)
        try:
            return (yield)
        finally:
            if spool is not None:
                _spools.remove(spool)
                spool.close()

    # Inside the logging plugin's wrappers: its handlers still take records.
    @pytest.hookimpl(wrapper=True, trylast=True)
    def pytest_runtest_setup(self, item: pytest.Item) -> Generator[None, object, object]:
        try:
            return (yield)
        finally:
            _take_records()

    @pytest.hookimpl(wrapper=True, trylast=True)
    def pytest_runtest_call(self, item: pytest.Item) -> Generator[None, object, object]:
        try:
            return (yield)
        finally:
            _take_records()

    @pytest.hookimpl(wrapper=True, trylast=True)
    def pytest_runtest_teardown(self, item: pytest.Item) -> Generator[None, object, object]:
        try:
            return (yield)
        finally:
            _take_records()


_FORWARDER_NAME: Final = "ombrel-async-forwarder"


def pytest_configure(config: pytest.Config) -> None:
    global _capture_class, _fork_hooks_registered, _sessions
    # Without pytest's logging plugin there are no capture handlers to feed.
    if not config.pluginmanager.has_plugin("logging"):
        return
    try:
        from _pytest.logging import LogCaptureHandler
    except ImportError:
        return
    from ombrel.async_ import fanout

    _capture_class = LogCaptureHandler
    if not _fork_hooks_registered:
        os.register_at_fork(before=_before_fork, after_in_child=_after_fork_in_child)
        _fork_hooks_registered = True
    config.pluginmanager.register(_Forwarder(), _FORWARDER_NAME)
    _sessions += 1
    fanout._child_log_hook = _take_records


def pytest_unconfigure(config: pytest.Config) -> None:
    global _sessions
    forwarder = config.pluginmanager.get_plugin(_FORWARDER_NAME)
    if forwarder is None:
        return
    config.pluginmanager.unregister(forwarder)
    _sessions -= 1
    if _sessions == 0:
        from ombrel.async_ import fanout

        if fanout._child_log_hook is _take_records:
            fanout._child_log_hook = None
