"""Workload 1: an uncontended locked method call, default lock.

Every variant runs the same loop, ``for _ in range(n): <body>``. Two measures:

- The lock's own cost, in instructions per call under callgrind (valgrind):
  each variant's loop runs N times in one fresh interpreter and 2N times in
  another, and the difference of the two counts divided by N is the cost of
  one pass (start-up, imports and exit cancel out). A variant's lock costs
  what its pass costs beyond the plain method call's, counted the same way.
  Counts are exact, so they hold on a loaded machine. The targets are judged
  on them, against the pure-Python decorator's lock cost and against the
  inline ``lock.acquire(block=False)``, call, ``lock.release()`` statement's
  on a fork-context RLock.
- Time per call, with an empty loop's time taken off, as information: time
  ratios move with the machine and its load.

``python -m bench.locked_call`` prints the instruction counts alone.
"""

import concurrent.futures
import functools
import gc
import multiprocessing
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from bench import baselines
from bench.timing import ROOT, median, median_ratio
from ombrel.async_.synchronize import Lockable, LockableMeta, locked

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


@functools.cache
def _wrapt_class():
    import wrapt  # imported on first use: the callgrind runs start faster without it

    class Wrapt:
        @wrapt.synchronized
        def m(self, a=None, k=None):
            return a

    return Wrapt


def _wrapt():
    return _wrapt_class()()


# (key, label, body, instance factory, lock factory); "{call}" is the call.
VARIANTS = [
    ("plain", "plain method call (no lock)", "{call}", Plain, None),
    (
        "floor",
        "floor: inline acquire(block=False) / call / release",
        "lock.acquire(block=False); {call}; lock.release()",
        Plain,
        _fork.RLock,
    ),
    ("locked", "ombrel `locked`", "{call}", Generic, None),
    ("lockable", "ombrel `Lockable.locked`", "{call}", Based, None),
    ("meta", "ombrel `LockableMeta` method", "{call}", Meta, None),
    ("python", "pure-Python decorator (bench/baselines.py)", "{call}", PurePython, None),
    ("wrapt", "`wrapt.synchronized`", "{call}", _wrapt, None),
    ("with", "`with` a `threading.RLock`", "with lock: {call}", Plain, threading.RLock),
]
OURS = ("locked", "lockable", "meta")
CALLS = [("no arguments", "o.m()"), ("m(1, k=2)", "o.m(1, k=2)")]

# Targets on the lock's own cost in instructions per call.
MAX_VS_PYTHON, MAX_VS_INLINE = 0.75, 2.2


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


# Instruction counts ------------------------------------------------------------

COUNTED = ("plain", "floor", "locked", "lockable", "meta", "python")
_COUNT_CODE = """import sys
sys.path.insert(0, {root!r})
from bench import locked_call as L
key, call, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
body, make, make_lock = next(v[2:] for v in L.VARIANTS if v[0] == key)
obj, lock = make(), make_lock() if make_lock else None
run = L._loop(body.format(call=call))
run(10, obj, lock)
run(n, obj, lock)
"""


def have_valgrind():
    return shutil.which("valgrind") is not None


def callgrind(out_dir, key, call, n):
    """(instructions, profile path) of a fresh interpreter running variant
    ``key``'s loop of ``call`` n times (after 10 to warm up) under callgrind.
    A fixed hash seed makes the start-up the same in every run."""
    out = os.path.join(out_dir, f"{key}.{call.count(',')}.{len(call)}.{n}.out")
    done = subprocess.run(
        [
            "valgrind",
            "--tool=callgrind",
            f"--callgrind-out-file={out}",
            sys.executable,
            "-P",
            "-c",
            _COUNT_CODE.format(root=ROOT),
            key,
            call,
            str(n),
        ],
        capture_output=True,
        text=True,
        check=False,
        env={**os.environ, "PYTHONHASHSEED": "0"},
    )
    found = re.search(r"Collected : (\d+)", done.stderr)
    if done.returncode != 0 or not found:
        raise RuntimeError(f"callgrind run failed:\n{done.stderr[-2000:]}")
    return int(found.group(1)), out


def instructions(n, calls=CALLS, keys=COUNTED):
    """{call label: {variant key: instructions per call}}: the difference of
    runs of 2n and n calls, divided by n; None without valgrind."""
    if not have_valgrind():
        return None
    jobs = [(key, call, k) for _, call in calls for key in keys for k in (n, 2 * n)]
    # Counts do not depend on the load, so every CPU may run one.
    with (
        tempfile.TemporaryDirectory() as out_dir,
        concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1) as pool,
    ):
        counted = dict(zip(jobs, pool.map(lambda j: callgrind(out_dir, *j)[0], jobs), strict=False))
    return {
        label: {key: (counted[key, call, 2 * n] - counted[key, call, n]) / n for key in keys}
        for label, call in calls
    }


def lock_costs(per_call):
    """Each variant's instructions per call beyond the plain method call's."""
    return {key: v - per_call["plain"] for key, v in per_call.items()}


# The section --------------------------------------------------------------------


def _spread(values):
    return f"{min(values):.2f}–{max(values):.2f}×"


def _targets(labels, counts, missing):
    targets = []
    for call_label, _ in CALLS:
        for key in OURS:
            counted = counts and call_label in counts and key in counts[call_label]
            cost = lock_costs(counts[call_label]) if counted else None
            for name, limit, base in (
                ("the pure-Python decorator's", MAX_VS_PYTHON, "python"),
                ("the inline statement's", MAX_VS_INLINE, "floor"),
            ):
                target = (
                    f"{labels[key]}, {call_label}: lock's own cost ≤ {limit:g}× {name} "
                    "(instructions per call)"
                )
                if cost is None:
                    targets.append({"target": target, "met": None, "value": missing})
                    continue
                ratio = cost[key] / cost[base]
                targets.append(
                    {
                        "target": target,
                        "met": ratio <= limit,
                        "value": f"{ratio:.2f}× ({cost[key]:.0f} vs {cost[base]:.0f})",
                    }
                )
    return targets


def run(quick):
    n, repetitions = (20_000, 1) if quick else (100_000, 9)
    # Quick mode counts the least that shows the counting works: one call, one of ours.
    if quick:
        counted_n, counted_calls, counted_keys = (
            200,
            CALLS[:1],
            ("plain", "floor", "locked", "python"),
        )
    else:
        counted_n, counted_calls, counted_keys = 20_000, CALLS, COUNTED
    data = measure(n, repetitions)
    print(
        "    counting instructions under callgrind"
        if have_valgrind()
        else "    valgrind not found: instruction counts skipped, targets not judged",
        file=sys.stderr,
        flush=True,
    )
    counts = instructions(counted_n, counted_calls, counted_keys)
    return _section(data, counts, n, repetitions, counted_n, counted_keys)


def _count_rows(labels, counts, counted_keys):
    rows = []
    if counts:
        for key in counted_keys:
            row = [labels[key]]
            for call_label in counts:
                per_call = counts[call_label]
                cost = lock_costs(per_call)
                row += [
                    f"{per_call[key]:.0f}",
                    f"{cost[key]:.0f}",
                    f"{cost[key] / cost['python']:.2f}×",
                    f"{cost[key] / cost['floor']:.2f}×",
                ]
            rows.append(row)
    return rows


def _time_rows(data):
    time_rows = []
    for key, label, *_ in VARIANTS:
        row = [label]
        for call_label, _ in CALLS:
            t = data[call_label]
            row += [
                f"{median(t[key]) * 1e9:.0f}",
                f"{median_ratio(t[key], t['floor']):.2f}×",
                f"{median_ratio(t['python'], t[key]):.2f}×",
            ]
        time_rows.append(row)
    return time_rows


def _headline(data, counts, counted_keys, targets):
    def over_floor(keys):
        return [median_ratio(data[c][k], data[c]["floor"]) for c, _ in CALLS for k in keys]

    speedups = [median_ratio(data[c]["python"], data[c][k]) for c, _ in CALLS for k in OURS]
    judged = [t for t in targets if t["met"] is not None]
    if counts:
        costs = [lock_costs(counts[c]) for c in counts]
        ours_counted = [k for k in OURS if k in counted_keys]
        ours = (
            "lock's own cost (instructions per call beyond a plain method call, callgrind): "
            f"{_spread([c[k] / c['python'] for c in costs for k in ours_counted])} the "
            "pure-Python decorator's, "
            f"{_spread([c[k] / c['floor'] for c in costs for k in ours_counted])} the "
            "inline `acquire(block=False)`, call, `release()` statement's"
        )
    else:
        ours = "instructions not counted (valgrind not installed)"
    ours += f"; time {_spread(over_floor(OURS))} the inline statement's"
    verdict = (
        "not judged"
        if not judged
        else "met"
        if all(t["met"] for t in judged)
        else f"{sum(not t['met'] for t in judged)} of {len(judged)} not met"
    )
    return [
        {
            "workload": "locked method call, uncontended (`locked`, `Lockable.locked`, `LockableMeta`; "
            "no arguments and `m(1, k=2)`)",
            "ours": ours,
            "compared": (
                f"time: {_spread(speedups)} faster than the pure-Python decorator; "
                f"`with threading.RLock()` {_spread(over_floor(['with']))} and "
                f"`wrapt.synchronized` {_spread(over_floor(['wrapt']))} the inline statement; "
                f"targets (instructions) ≤ {MAX_VS_PYTHON:g}× the pure-Python decorator's and "
                f"≤ {MAX_VS_INLINE:g}× the inline statement's lock cost: {verdict}"
            ),
        }
    ]


def _plot(data, counts, counted_keys):
    if counts:
        shown = [k for k in counted_keys if k != "plain"]
        series = []
        for c in counts:
            cost = lock_costs(counts[c])
            series.append({"label": c, "values": [cost[k] / cost["floor"] for k in shown]})
        return {
            "title": "Locked call: the lock's own cost (instructions) ÷ the inline statement's",
            "ylabel": "× inline statement",
            "groups": shown,
            "series": series,
            "limit": MAX_VS_INLINE,
            "log": False,
        }
    return {
        "title": "Locked call: time per call ÷ inline statement",
        "ylabel": "× floor",
        "groups": [key for key, *_ in VARIANTS],
        "log": True,
        "limit": None,
        "series": [
            {
                "label": c,
                "values": [median_ratio(data[c][k], data[c]["floor"]) for k, *_ in VARIANTS],
            }
            for c, _ in CALLS
        ],
    }


def _section(data, counts, n, repetitions, counted_n, counted_keys):
    """The section of the results from the times (`data`) and the instruction
    counts (`counts`, None without valgrind)."""
    labels = {key: label for key, label, *_ in VARIANTS}
    missing = (
        "not measured: valgrind not installed"
        if counts is None
        else "not measured: quick mode counts `locked` with no arguments only"
    )
    notes = []
    if counts is None:
        notes.append(
            "Instruction counts skipped: valgrind is not installed, so the targets are "
            "not judged (install valgrind and run again)."
        )
    rows = _count_rows(labels, counts, counted_keys)
    time_rows = _time_rows(data)
    targets = _targets(labels, counts, missing)
    headline = _headline(data, counts, counted_keys, targets)
    plot = _plot(data, counts, counted_keys)

    notes += [
        (
            "Lock's own cost: a variant's instructions per call minus the plain method call's, both "
            "counted the same way. `locked` reads `self.__lock__` afresh three times (to make it if "
            "missing, to acquire, to release; `Lockable.locked` twice, it never makes one) and looks "
            "up `acquire` and `release` on the lock at every call, by design: each step uses the "
            "instance's current lock and that lock's current methods. The inline statement reads a "
            "local once and the interpreter specialises its method lookups. Calling the method from "
            "C also starts a second evaluation loop, where a Python-to-Python call runs in the "
            "caller's. Section 7 breaks the cost down."
        ),
        (
            "Time ratios are information, not targets: they move with the machine and its load "
            "(between two machines the pure-Python ratio moved from 1.5× to 1.2×)."
        ),
    ]
    return {
        "key": "locked_call",
        "headline": headline,
        "title": "1. Locked method call (uncontended, default lock)",
        "about": (
            f"Instructions: callgrind, a fresh interpreter per count, the difference of "
            f"{2 * counted_n:,} and {counted_n:,} calls divided by {counted_n:,}; the lock's own "
            "cost is that minus the plain method call's, and the ratios are of lock costs. "
            f"Time: {n:,} calls per measurement, {repetitions} repetition(s), variants "
            "interleaved; ns per call with the empty loop's time taken off; ratios are "
            "medians of per-repetition ratios."
        ),
        "columns": ["variant"]
        + [
            f"{h} ({c})"
            for c in (counts or {})
            for h in (
                "instructions/call",
                "lock's own cost",
                "÷ pure-Python's",
                "÷ inline statement's",
            )
        ],
        "rows": rows,
        "extra_tables": [
            {
                "caption": "Time per call (information: time ratios move with the machine and its load)",
                "columns": ["variant"]
                + [
                    f"{h} ({c})"
                    for c, _ in CALLS
                    for h in ("ns/call", "× floor", "pure-Python ÷ this")
                ],
                "rows": time_rows,
            }
        ],
        "notes": notes,
        "targets": targets,
        "raw": {"time": data, "instructions": counts, "counted_calls": counted_n},
        "plot": plot,
    }


def main():
    """Prints the instruction counts and the lock's own costs; writes nothing."""
    if not have_valgrind():
        sys.exit("valgrind not found: install it to count instructions")
    counts = instructions(20_000)
    for label, per_call in counts.items():
        cost = lock_costs(per_call)
        print(f"{label}:")
        for key in COUNTED:
            print(
                f"  {key:9} {per_call[key]:7.0f} instructions/call, lock's own cost {cost[key]:6.0f}"
                f" = {cost[key] / cost['python']:.2f}× pure-Python's, "
                f"{cost[key] / cost['floor']:.2f}× the inline statement's"
            )


if __name__ == "__main__":
    main()
