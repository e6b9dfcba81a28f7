"""Workload 1: an uncontended locked method call, default lock.

Every variant runs the same loop, ``for _ in range(n): <body>``; the time of
an empty loop is taken off, so the figures are per call. The floor is the
inline ``lock.acquire(block=False)``, call, ``lock.release()`` on a
fork-context RLock.
"""

import gc
import multiprocessing
import threading
import time

import wrapt

from ombrel.async_.synchronize import Lockable, LockableMeta, locked

from bench import baselines
from bench.timing import median, median_ratio

_fork = multiprocessing.get_context("fork")


class Plain:
    def m(self, a=None, k=None):
        return a


class Generic:
    @locked
    def m(self, a=None, k=None):
        return a


class Based(Lockable):
    @Lockable.locked
    def m(self, a=None, k=None):
        return a


class Meta(metaclass=LockableMeta):
    def m(self, a=None, k=None):
        return a


class PurePython:
    @baselines.locked
    def m(self, a=None, k=None):
        return a


class Wrapt:
    @wrapt.synchronized
    def m(self, a=None, k=None):
        return a


# (key, label, body, instance factory, lock factory); "{call}" is the call.
VARIANTS = [
    ("plain", "plain method call (no lock)", "{call}", Plain, None),
    ("floor", "floor: inline acquire(block=False) / call / release",
     "lock.acquire(block=False); {call}; lock.release()", Plain, _fork.RLock),
    ("locked", "ombrel `locked`", "{call}", Generic, None),
    ("lockable", "ombrel `Lockable.locked`", "{call}", Based, None),
    ("meta", "ombrel `LockableMeta` method", "{call}", Meta, None),
    ("python", "pure-Python decorator (bench/baselines.py)", "{call}", PurePython, None),
    ("wrapt", "`wrapt.synchronized`", "{call}", Wrapt, None),
    ("with", "`with` a `threading.RLock`", "with lock: {call}", Plain, threading.RLock),
]
OURS = ("locked", "lockable", "meta")
CALLS = [("no arguments", "o.m()"), ("m(1, k=2)", "o.m(1, k=2)")]


def _loop(body):
    namespace = {}
    exec(f"def run(n, o, lock):\n    for _ in range(n):\n        {body}\n", namespace)
    return namespace["run"]


def _clock(run, n, obj, lock):
    began = time.perf_counter()
    run(n, obj, lock)
    return time.perf_counter() - began


def measure(n, repetitions):
    """{call label: {variant key: [seconds per call, one per repetition]}}."""
    empty = _loop("pass")
    cases = {}
    for call_label, call in CALLS:
        for key, _, body, make, make_lock in VARIANTS:
            obj, lock = make(), make_lock() if make_lock else None
            run = _loop(body.format(call=call))
            run(100, obj, lock)  # warm up; gives lazily locked objects their lock
            assert obj.m(1, k=2) == 1
            cases[call_label, key] = (run, obj, lock)

    per_call = {(c, k): [] for c, k in cases}
    for rep in range(repetitions):
        order = list(cases)
        shift = rep % len(order)
        for case in order[shift:] + order[:shift]:
            gc.collect()
            base = _clock(empty, n, None, None)
            loop, obj, lock = cases[case]
            # Noise can make a tiny quick-mode sample faster than the empty loop.
            per_call[case].append(max(_clock(loop, n, obj, lock) - base, 1e-9) / n)
    return {c: {key: per_call[c, key] for key, *_ in VARIANTS} for c, _ in CALLS}


def run(quick):
    n, repetitions = (20_000, 1) if quick else (100_000, 9)
    data = measure(n, repetitions)
    labels = {key: label for key, label, *_ in VARIANTS}

    rows, targets = [], []
    for key, label, *_ in VARIANTS:
        row = [label]
        for call_label, _ in CALLS:
            t = data[call_label]
            row += [f"{median(t[key]) * 1e9:.0f}", f"{median_ratio(t[key], t['floor']):.2f}×",
                    f"{median_ratio(t['python'], t[key]):.2f}×"]
        rows.append(row)

    for call_label, _ in CALLS:
        t = data[call_label]
        for key in OURS:
            vs_floor = median_ratio(t[key], t["floor"])
            speedup = median_ratio(t["python"], t[key])
            targets.append({"target": f"{labels[key]}, {call_label}: ≤ 1.4× floor",
                            "met": vs_floor <= 1.4, "value": f"{vs_floor:.2f}× floor"})
            targets.append({"target": f"{labels[key]}, {call_label}: ≥ 3× faster than pure Python",
                            "met": speedup >= 3.0, "value": f"{speedup:.2f}× faster"})

    plot_series = []
    for call_label, _ in CALLS:
        t = data[call_label]
        plot_series.append({"label": call_label,
                            "values": [median_ratio(t[key], t["floor"]) for key, *_ in VARIANTS]})
    def spread(values):
        return f"{min(values):.2f}–{max(values):.2f}×"

    def over_floor(keys):
        return [median_ratio(data[c][k], data[c]["floor"]) for c, _ in CALLS for k in keys]

    speedups = [median_ratio(data[c]["python"], data[c][k]) for c, _ in CALLS for k in OURS]
    headline = [{
        "workload": "locked method call, uncontended (`locked`, `Lockable.locked`, `LockableMeta`; "
                    "no arguments and `m(1, k=2)`)",
        "ours": f"{spread(over_floor(OURS))} the inline floor (`acquire(block=False)`, call, "
                "`release()`)",
        "compared": (f"{spread(speedups)} faster than a pure-Python decorator; "
                     f"`with threading.RLock()` {spread(over_floor(['with']))} and "
                     f"`wrapt.synchronized` {spread(over_floor(['wrapt']))} the floor; "
                     "targets ≤ 1.4× floor and ≥ 3× faster than pure Python: "
                     + ("met" if all(t["met"] for t in targets) else
                        f"{sum(not t['met'] for t in targets)} of {len(targets)} not met")),
    }]
    return {
        "key": "locked_call",
        "headline": headline,
        "title": "1. Locked method call (uncontended, default lock)",
        "about": (f"{n:,} calls per measurement, {repetitions} repetition(s), variants interleaved; "
                  "ns per call with the empty loop's time taken off; ratios are medians of "
                  "per-repetition ratios."),
        "columns": ["variant"] + [f"{h} ({c})" for c, _ in CALLS
                                  for h in ("ns/call", "× floor", "pure-Python ÷ this")],
        "rows": rows,
        "notes": [],
        "targets": targets,
        "raw": data,
        "plot": {"title": "Locked call: time per call ÷ inline floor", "ylabel": "× floor",
                 "groups": [key for key, *_ in VARIANTS], "series": plot_series,
                 "limit": 1.4, "log": True},
    }
