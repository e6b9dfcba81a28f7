"""What a user would write by hand instead of using ombrel.async_.

Only the standard library; no import of ombrel here.
"""

import functools
import logging
import multiprocessing

_fork = multiprocessing.get_context("fork")
logger = logging.getLogger(__name__)


# Object locking ------------------------------------------------------------


def locked(method):
    """The pure-Python form of ``ombrel.async_.synchronize.locked``.

    The same steps: make ``self.__lock__`` on first use, try the lock without
    blocking, warn and wait when another holder has it, call, release.
    """

    @functools.wraps(method)
    def _wrapped(self, *args, **kwargs):
        try:
            self.__lock__  # noqa: B018 - the pure-Python decorator reads the lock to test for it
        except AttributeError:
            self.__lock__ = _fork.RLock()
        if not self.__lock__.acquire(block=False):
            logger.warning("Waiting for lock on %s" % self)  # noqa: UP031 - as the decorator measured writes it
            self.__lock__.acquire()
        try:
            return method(self, *args, **kwargs)
        finally:
            self.__lock__.release()

    return _wrapped


# Parallel calls --------------------------------------------------------------
#
# One fork-context Process per item and one SimpleQueue for the records. The
# parent reads the records before it joins: a record bigger than the pipe's
# buffer keeps its child in put() until the parent reads it.


def floor_prepare(target, items):
    """The queue and the (not yet started) children, one per item."""
    queue = _fork.SimpleQueue()

    def work(index, item):
        queue.put((index, target(item)))

    children = [_fork.Process(target=work, args=(index, item)) for index, item in enumerate(items)]
    return queue, children


def floor_start(children):
    for child in children:
        child.start()


def floor_collect(queue, children):
    """Read one record per child, join them all, return the values in order."""
    records = [queue.get() for _ in children]
    for child in children:
        child.join()
    records.sort()
    return [value for _, value in records]


def parallel_floor(target, items):
    """``[target(item) for item in items]``, each call in a forked child."""
    queue, children = floor_prepare(target, items)
    floor_start(children)
    return floor_collect(queue, children)


def queue_transfer(produce):
    """The value ``produce()`` makes in a forked child, through a bare SimpleQueue."""
    queue = _fork.SimpleQueue()
    child = _fork.Process(target=lambda: queue.put(produce()))
    child.start()
    value = queue.get()
    child.join()
    return value
