"""The private parts of multiprocessing and of Pcall that tests reach into,
in one place: when they change, this module changes.

Importable as `internals`: pytest puts this directory on sys.path.
"""

import multiprocessing.synchronize
import os

# The attribute in which a Pcall keeps its collection state between joins.
COLLECTION = "_collection"


def is_fork_rlock(lock):
    """Whether `lock` is a multiprocessing RLock made by the fork context."""
    return isinstance(lock, multiprocessing.synchronize.RLock) and lock._is_fork_ctx


def record_waiting(queue):
    """Whether the read end of a SimpleQueue has bytes waiting (a record, or
    the start of one)."""
    return queue._reader.poll()


def write_lock(queue):
    """The lock a SimpleQueue's put() holds while it writes a record."""
    return queue._wlock


def writer_fd(queue):
    """The file descriptor of a SimpleQueue's write end."""
    return queue._writer.fileno()


def write_raw(queue, data):
    """Writes bytes straight into a SimpleQueue's pipe, as put() would, without
    taking its write lock (hold write_lock(queue) for that)."""
    os.write(writer_fd(queue), data)
