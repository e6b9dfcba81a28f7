"""Shared measuring helpers: medians, per-repetition ratios, stand-ins for ``time``."""

import contextlib
import gc
import json
import math
import os
import random
import select
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def settle(pause=0.05):
    """Between two timed runs: collect garbage and let the last children's exits finish."""
    gc.collect()
    time.sleep(pause)


def interleaved(cases, repetitions):
    """Runs every case once per repetition, in an order shuffled anew each
    time so that no case always follows the same one; gives each case's
    list of results."""
    runs = {name: [] for name in cases}
    for rep in range(repetitions):
        order = list(cases)
        random.Random(rep).shuffle(order)
        for name in order:
            settle()
            runs[name].append(cases[name]())
    return runs


def median(values):
    return statistics.median(values)


def ratios(numerators, denominators):
    """Per-repetition ratios of two aligned lists of times."""
    return [a / b for a, b in zip(numerators, denominators, strict=False)]


def median_ratio(numerators, denominators):
    return median(ratios(numerators, denominators))


class CountingTime:
    """Stands in for the ``time`` module: the real sleep, counted and timed."""

    def __init__(self, real=time):
        self._real = real
        self.sleeps = 0
        self.slept = 0.0

    def sleep(self, seconds):
        self.sleeps += 1
        began = self._real.perf_counter()
        try:
            self._wait(seconds)
        finally:
            self.slept += self._real.perf_counter() - began

    def _wait(self, seconds):
        self._real.sleep(seconds)

    def __getattr__(self, name):
        return getattr(self._real, name)


class EarlyTime(CountingTime):
    """Stands in for the ``time`` module while one ``Pcall`` is joined.

    ``time()`` and everything else are the real module's; ``sleep(d)`` returns
    as soon as one of the call's children ends or a record is waiting on its
    result queue, and at most after ``d``. ``join()`` then wakes when there
    is something for it to see instead of at the next quarter second, as the
    hand-written floor's blocking ``get()`` and ``join()`` do, so the call's
    time is its own cost and the children's, not the polling interval's.

    ``call`` is set once the Pcall exists. At the first sleep (the children
    have been started by then) one ``select.poll`` object is made for all the
    sleeps of the call, watching:

    - the result queue's reader (``_queue._reader``) for input: readable
      exactly while a record is waiting. Once only a hang-up is left (every
      writer has closed the pipe: Pcall closes the parent's write end after
      start(), and each child's closes as it exits) it can tell nothing more
      and leaves the poll;
    - one pidfd per child (``os.pidfd_open``): readable once the child can be
      reaped, which is when ``is_alive()`` turns false. A child's sentinel
      pipe would not do: it turns readable while the child is still exiting,
      before ``is_alive()`` does, and the sleep would return into a poll
      that still finds the child alive. A pidfd leaves the poll once it has
      fired.

    What the stand-in spends (its syscalls, the pidfds) is counted in the
    Pcall's time. ``close()`` closes the pidfds left.
    """

    def __init__(self, real=time):
        super().__init__(real)
        self.call = None
        self._poller = None
        self._reader = -1
        self._pidfds = set()

    def _watch(self):
        self._poller = select.poll()
        self._reader = self.call._queue._reader.fileno()
        self._poller.register(self._reader, select.POLLIN)
        for child in self.call._processes:
            try:
                fd = os.pidfd_open(child.pid)
            except ProcessLookupError:  # already reaped by an is_alive() of join()
                continue
            self._pidfds.add(fd)
            self._poller.register(fd, select.POLLIN)

    def _wait(self, seconds):
        if self._poller is None:
            self._watch()
        for fd, events in self._poller.poll(max(0, math.ceil(seconds * 1000))):
            if fd in self._pidfds:  # that child has ended; its pidfd stays readable
                self._pidfds.discard(fd)
                self._poller.unregister(fd)
                os.close(fd)
            elif fd == self._reader and not events & select.POLLIN:  # hang-up: no writer left
                self._poller.unregister(fd)
                self._reader = -1

    def close(self):
        for fd in self._pidfds:
            os.close(fd)
        self._pidfds.clear()


@contextlib.contextmanager
def rebound_time(module, standin):
    """Rebind ``module.time`` to ``standin`` for the duration of the block."""
    saved = module.time
    module.time = standin
    try:
        yield standin
    finally:
        module.time = saved
        close = getattr(standin, "close", None)
        if close is not None:
            close()


def run_fresh(code, bench_importable=False, via_shell=False, timeout=120):
    """Run ``code`` in a fresh interpreter (``-P``: nothing added to sys.path).

    The code prints one JSON document as its last line; returns it with the
    process's wall time under ``"wall"``. ``bench_importable`` puts the
    repository root on sys.path first. ``via_shell`` starts the interpreter
    from a forked shell: Linux carries the peak RSS of the process that
    calls exec over into ru_maxrss, and the shell's is small where ours is not.
    """
    prelude = f"import sys; sys.path.insert(0, {ROOT!r})\n" if bench_importable else ""
    command = [sys.executable, "-P", "-c", prelude + code]
    if via_shell:  # not in tail position, so the shell forks before exec
        command = ["/bin/sh", "-c", '"$0" "$@"; exit $?', *command]
    began = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout, check=False)
    wall = time.perf_counter() - began
    if done.returncode != 0:
        raise RuntimeError(f"benchmark subprocess failed ({done.returncode}):\n{done.stderr}")
    result = json.loads(done.stdout.strip().splitlines()[-1])
    result["wall"] = wall
    return result


def ms(seconds):
    return f"{seconds * 1e3:.1f}"


def times(ratio):
    return f"{ratio:.2f}×"
