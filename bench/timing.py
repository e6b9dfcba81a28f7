"""Shared measuring helpers: medians, per-repetition ratios, counted sleeps."""

import contextlib
import gc
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def settle(pause=0.05):
    """Between two timed runs: collect garbage and let the last children's exits finish."""
    gc.collect()
    time.sleep(pause)


def median(values):
    return statistics.median(values)


def ratios(numerators, denominators):
    """Per-repetition ratios of two aligned lists of times."""
    return [a / b for a, b in zip(numerators, denominators)]


def median_ratio(numerators, denominators):
    return median(ratios(numerators, denominators))


class CountingTime:
    """Stands in for the ``time`` module: counts the sleeps and times them."""

    def __init__(self, real=time):
        self._real = real
        self.sleeps = 0
        self.slept = 0.0

    def reset(self):
        self.sleeps = 0
        self.slept = 0.0

    def sleep(self, seconds):
        self.sleeps += 1
        began = self._real.perf_counter()
        try:
            self._real.sleep(seconds)
        finally:
            self.slept += self._real.perf_counter() - began

    def __getattr__(self, name):
        return getattr(self._real, name)


@contextlib.contextmanager
def counted_sleeps(module):
    """Rebind ``module.time`` to a CountingTime for the duration of the block."""
    counter = CountingTime()
    saved = module.time
    module.time = counter
    try:
        yield counter
    finally:
        module.time = saved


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
        command = ["/bin/sh", "-c", '"$0" "$@"; exit $?'] + command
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
