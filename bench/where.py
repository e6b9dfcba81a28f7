"""Where the time goes, for the targets the timings alone cannot explain.

- Locked call: instructions per call under callgrind (valgrind), for each
  variant, and the cost centres that make up ``locked`` minus the floor.
  Instruction counts are exact, so these figures do not suffer the noise of
  a shared machine. Skipped when valgrind is not installed.
- Parallel call, one child: how long a child takes from start() to its
  target, against the floor's, before and after the parent imports the step
  framework (a fresh interpreter, so nothing has imported it before).
- A large result: the bare queue with the result pipe's buffer as made and
  enlarged, and Pcall (whose reader enlarges it), with the parent's
  voluntary context switches.
- Parallel call: what a child's stack search (``ChildLabor._get_steps``, which
  calls ``inspect.stack()``) costs in a fresh child, and what it does to
  Pcall's start(): Pcall is run again with ``ChildLabor`` rebound to a
  subclass whose ``_get_steps`` returns None at once, and the floor again with
  children that first run ``inspect.stack()``.
"""

import concurrent.futures
import fcntl
import functools
import inspect
import multiprocessing
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

from bench import baselines, locked_call
from bench.parallel_call import nap, trivial
from bench.timing import EarlyTime, interleaved, median, rebound_time, run_fresh
from ombrel.async_ import fanout

_fork = multiprocessing.get_context("fork")

# Instruction counts ------------------------------------------------------------

_CG_VARIANTS = locked_call.COUNTED
_SMALL, _LARGE = 1_000, 21_000


def _cost_centres(path):
    """{(function, object file): instructions}, self cost only, names without folders."""
    text = subprocess.run(
        ["callgrind_annotate", "--inclusive=no", "--threshold=100", path],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    costs = {}
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+)\s+\([^)]*\)\s+(\S.*?)(?:\s+\[(.*)\])?$", line)
        if not m or ":" not in m.group(2) or "PROGRAM TOTALS" in line:
            continue
        where, function = m.group(2).rsplit(":", 1)
        name = f"{os.path.basename(where)}:{function}".replace("???:", "")
        obj = os.path.basename(m.group(3)) if m.group(3) else ""
        costs[name, obj] = costs.get((name, obj), 0) + int(m.group(1).replace(",", ""))
    return costs


# Kinds of cost centre, for the summary of `locked` minus the floor.
_KINDS = [
    (
        "generic attribute and method lookups (self.__lock__, lock.acquire, lock.release)",
        lambda f, o: (
            f.split(":")[-1]
            in {
                "_PyType_LookupRef",
                "_PyObject_TryGetInstanceAttribute",
                "unicodekeys_lookup_unicode",
                "_PyObject_GenericGetAttrWithDict",
                "_PyObject_GetMethod",
                "PyObject_VectorcallMethod",
                "PyObject_GetAttr",
                "PyObject_GetOptionalAttr",
                "_PyType_GetDict",
                "_Py_dict_lookup",
            }
        ),
    ),
    (
        "keyword names compared by value, not identity",
        lambda f, o: (
            f.split(":")[-1]
            in {
                "_PyUnicode_EQ",
                "__memcmp_avx2_movbe",
                "memcmp",
                "PyUnicode_RichCompare",
                "PyObject_RichCompare",
                "PyObject_RichCompareBool",
            }
        ),
    ),
    (
        "calling the method from C: a second eval-loop activation",
        lambda f, o: (
            f.endswith("'2")
            or f.split(":")[-1]
            in {
                "_PyEval_Vector",
                "_PyFunction_Vectorcall",
                "_PyEvalFramePushAndInit",
                "_PyEval_FrameClearAndPop",
                "_PyFrame_ClearExceptCode",
                "_Py_CheckFunctionResult",
            }
        ),
    ),
    (
        "thread-state lookups (__tls_get_addr; libpython is a shared library)",
        lambda f, o: f.endswith("__tls_get_addr"),
    ),
    ("ombrel's own code (synchronize extension)", lambda f, o: o.startswith("synchronize")),
]


def _by_kind(centres):
    sums = {label: 0.0 for label, _ in _KINDS}
    rest = 0.0
    for v, (name, obj), _, _ in centres:
        for label, match in _KINDS:
            if match(name, obj):
                sums[label] += v
                break
        else:
            rest += v
    return [
        *list(sums.items()),
        ("everything else (net: the floor's inline bytecodes count negative)", rest),
    ]


def _per_call(small, large):
    keys = set(small) | set(large)
    return {k: (large.get(k, 0) - small.get(k, 0)) / (_LARGE - _SMALL) for k in keys}


def instructions():
    if not locked_call.have_valgrind() or not shutil.which("callgrind_annotate"):
        return None
    jobs = [
        (key, call_label, call, k)
        for key in _CG_VARIANTS
        for call_label, call in locked_call.CALLS
        for k in (_SMALL, _LARGE)
    ]
    with (
        tempfile.TemporaryDirectory() as out_dir,
        concurrent.futures.ThreadPoolExecutor(max(1, (os.cpu_count() or 2) // 2)) as pool,
    ):
        done = dict(
            zip(
                jobs,
                pool.map(lambda j: locked_call.callgrind(out_dir, j[0], j[2], j[3]), jobs),
                strict=False,
            )
        )
        per_call = {
            (key, label): (done[key, label, call, _LARGE][0] - done[key, label, call, _SMALL][0])
            / (_LARGE - _SMALL)
            for key, label, call, _ in jobs
        }
        centres = {}
        for label, call in locked_call.CALLS:
            ours = _per_call(
                _cost_centres(done["locked", label, call, _SMALL][1]),
                _cost_centres(done["locked", label, call, _LARGE][1]),
            )
            floor = _per_call(
                _cost_centres(done["floor", label, call, _SMALL][1]),
                _cost_centres(done["floor", label, call, _LARGE][1]),
            )
            diff = {k: ours.get(k, 0) - floor.get(k, 0) for k in set(ours) | set(floor)}
            centres[label] = sorted(
                ((v, k, ours.get(k, 0), floor.get(k, 0)) for k, v in diff.items()), reverse=True
            )
    return per_call, centres


# The child's stack search --------------------------------------------------------


def _in_fresh_child(work):
    """Milliseconds ``work()`` takes as the first thing a forked child does."""
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            began = time.perf_counter()
            work()
            os.write(writer, repr(time.perf_counter() - began).encode())
        finally:
            os._exit(0)
    os.close(writer)
    os.waitpid(pid, 0)
    with os.fdopen(reader) as r:
        return float(r.read()) * 1e3


def stack_search(repetitions):
    labor = fanout.ChildLabor(0, None, target=trivial, args=(0,))

    def frame_walk():
        frame = sys._getframe(1)
        while frame is not None:
            frame.f_locals.get("self")
            frame = frame.f_back

    probes = [
        ("ChildLabor._get_steps()", labor._get_steps),
        ("inspect.stack()", inspect.stack),
        ("inspect.stack(0)", lambda: inspect.stack(0)),
        ("a frame walk (f_back, f_locals)", frame_walk),
    ]
    return {name: median([_in_fresh_child(p) for _ in range(repetitions)]) for name, p in probes}


class _NoStackSearch(fanout.ChildLabor):
    def _get_steps(self):
        return None


def _stack_then(target):
    def work(x):
        inspect.stack()
        return target(x)

    return work


def _measured(start):
    """(wall s, parent CPU s, involuntary and voluntary context switches) of ``start()``."""
    before, began = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
    start()
    elapsed, after = time.perf_counter() - began, resource.getrusage(resource.RUSAGE_SELF)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return (elapsed, cpu, after.ru_nivcsw - before.ru_nivcsw, after.ru_nvcsw - before.ru_nvcsw)


def _pcall_start(target, n, labor_class):
    saved = fanout.ChildLabor
    fanout.ChildLabor = labor_class
    try:
        call = fanout.Pcall(target, iargs=[(i,) for i in range(n)])
        measured = _measured(call.start)
        call.join()
    finally:
        fanout.ChildLabor = saved
    return measured


def _floor_start(target, n):
    queue, children = baselines.floor_prepare(target, range(n))
    measured = _measured(lambda: baselines.floor_start(children))
    baselines.floor_collect(queue, children)
    return measured


def start_and_stack_search(n, nap_seconds, repetitions):
    """start() of N children that all live through it, with and without the stack search."""
    target = functools.partial(nap, nap_seconds)
    cases = {
        "floor": lambda: _floor_start(target, n),
        "floor, each child first runs inspect.stack()": lambda: _floor_start(
            _stack_then(target), n
        ),
        "Pcall": lambda: _pcall_start(target, n, fanout.ChildLabor),
        "Pcall, ChildLabor._get_steps skipped": lambda: _pcall_start(target, n, _NoStackSearch),
    }
    runs = interleaved(cases, repetitions)
    return {name: tuple(median([r[i] for r in v]) for i in range(4)) for name, v in runs.items()}


# A child's way to its target ------------------------------------------------------

_TO_TARGET_CODE = """import json, statistics, sys, time
from ombrel.async_ import fanout
from bench import baselines
from bench.timing import EarlyTime, rebound_time, settle

def stamp(x):
    return time.perf_counter()

def pcall():
    standin = EarlyTime()
    with rebound_time(fanout, standin):
        call = fanout.Pcall(stamp, iargs=[(0,)])
        standin.call = call
        began = time.perf_counter()
        call.start()
        call.join()
        ended = time.perf_counter()
    return call.results[0] - began, ended - call.results[0]

def floor():
    queue, children = baselines.floor_prepare(stamp, [0])
    began = time.perf_counter()
    baselines.floor_start(children)
    entered, = baselines.floor_collect(queue, children)
    return entered - began, time.perf_counter() - entered

def measure(cases, repetitions):
    runs = {{name: [] for name in cases}}
    for f in cases.values():
        f()
    for rep in range(repetitions):
        for name, f in cases.items():
            settle()
            runs[name].append(f())
    return {{name: [statistics.median(r[i] for r in v) for i in (0, 1)] for name, v in runs.items()}}

found = measure({{"floor": floor, "Pcall": pcall}}, {repetitions})
import ombrel.trelmo.signals, ombrel.trelmo.steps  # now in the parent: each child has it
found.update(measure({{"floor, step framework imported in the parent": floor,
                      "Pcall, step framework imported in the parent": pcall}}, {repetitions}))
print(json.dumps(found))
"""


def to_target(repetitions):
    """A child's start() to its target and its target to the end of join, N=1, fresh parent."""
    found = run_fresh(_TO_TARGET_CODE.format(repetitions=repetitions), bench_importable=True)
    found.pop("wall")
    return found


# A large result and the pipe's buffer ---------------------------------------------

_MIB = 1 << 20
_big = b""


def _big_payload():
    return _big


def _enlarge(queue, size):
    if size:
        fcntl.fcntl(queue._reader.fileno(), fcntl.F_SETPIPE_SZ, size)


def _pcall_big(pipe_size):
    standin = EarlyTime()
    with rebound_time(fanout, standin):
        before, began = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
        call = fanout.Pcall(_big_payload)
        standin.call = call
        _enlarge(call._queue, pipe_size)
        call.start()
        call.join()
        elapsed, after = time.perf_counter() - began, resource.getrusage(resource.RUSAGE_SELF)
    assert call.results[0] == _big
    return elapsed, after.ru_nvcsw - before.ru_nvcsw


def _queue_big(pipe_size):
    before, began = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
    queue = _fork.SimpleQueue()
    _enlarge(queue, pipe_size)
    child = _fork.Process(target=lambda: queue.put(_big_payload()))
    child.start()
    value = queue.get()
    child.join()
    elapsed, after = time.perf_counter() - began, resource.getrusage(resource.RUSAGE_SELF)
    assert value == _big
    return elapsed, after.ru_nvcsw - before.ru_nvcsw


def pipe_buffer(mib, repetitions):
    """One large result through a bare queue with its pipe's buffer as made
    (64 KiB) and enlarged to 1 MiB, and through Pcall, whose reader enlarges
    the pipe itself."""
    global _big
    _big = b"\x5a" * (mib * _MIB)
    cases = {
        "bare SimpleQueue": lambda: _queue_big(0),
        "bare SimpleQueue, pipe buffer 1 MiB": lambda: _queue_big(_MIB),
        "Pcall (early-returning sleep; its reader enlarges the pipe)": lambda: _pcall_big(0),
    }
    probe = _fork.SimpleQueue()
    try:
        _enlarge(probe, _MIB)
    except OSError:  # the system's pipe-size limits say no: compare as made only
        cases = {name: f for name, f in cases.items() if "1 MiB" not in name}
    finally:
        probe.close()
    try:
        runs = interleaved(cases, repetitions)
    finally:
        _big = b""
    return {
        name: (median([r[0] for r in v]), median([r[1] for r in v])) for name, v in runs.items()
    }


# The section --------------------------------------------------------------------


def run(quick):
    # Everything is measured here, in this order, and _section() reports it;
    # the stack searches run at this depth, which the section states.
    n, nap_seconds, repetitions = (4, 0.05, 1) if quick else (64, 0.3, 15)
    starts = start_and_stack_search(n, nap_seconds, repetitions)
    reaching = to_target(3 if quick else 31)
    searches = [("this benchmark process", stack_search(repetitions))]
    modules_before = len(sys.modules)
    try:
        import matplotlib as mpl  # a heavier process, as under a test runner

        mpl.use("Agg")
        import matplotlib.pyplot as plt  # noqa: F401 - imported for its weight

        searches.append(("after importing matplotlib.pyplot", stack_search(repetitions)))
    except ImportError:
        pass
    depth = len(inspect.stack(0))
    modules = (modules_before, len(sys.modules))
    big_mib = 1 if quick else 128
    piped = pipe_buffer(big_mib, 1 if quick else 7)
    counted = None if quick else instructions()
    measured = {
        "starts": starts,
        "reaching": reaching,
        "searches": searches,
        "depth": depth,
        "modules": modules,
        "big_mib": big_mib,
        "piped": piped,
        "counted": counted,
    }
    return _section(measured, quick, n, nap_seconds, repetitions)


def _stack_and_start(m, n, nap_seconds, repetitions):
    """The tables and notes of the stack search and of start()."""
    extra, notes = [], []
    starts, searches, depth = m["starts"], m["searches"], m["depth"]
    modules_before, modules_after = m["modules"]
    extra.append(
        {
            "caption": (
                f"A child's stack search: ms as the first thing a fresh child does, call stack "
                f"{depth} frames deep, {modules_before} modules loaded"
                + (f", then {modules_after}" if len(searches) > 1 else "")
            ),
            "columns": ["probe"] + [label for label, _ in searches],
            "rows": [[name] + [f"{s[name]:.2f}" for _, s in searches] for name in searches[0][1]],
        }
    )

    base = starts["floor"][0]
    extra.append(
        {
            "caption": (
                f"start() of N={n} children that sleep {nap_seconds:g} s (all alive throughout), "
                f"medians of {repetitions}"
            ),
            "columns": [
                "run",
                "wall ms",
                "× floor",
                "parent CPU ms",
                "parent preempted (times)",
                "parent blocked (times)",
            ],
            "rows": [
                [
                    name,
                    f"{w * 1e3:.1f}",
                    f"{w / base:.2f}×",
                    f"{c * 1e3:.1f}",
                    f"{inv:.0f}",
                    f"{vol:.0f}",
                ]
                for name, (w, c, inv, vol) in starts.items()
            ],
        }
    )
    notes.append(
        "inspect.stack() gives every frame its source context: per frame it looks for the "
        "source file and, for a frame without one on disk (such as `<frozen runpy>` under "
        "`python -m`), for the module, which scans all of sys.modules (the child rebuilds "
        "that cache itself), then reads the lines. The cost grows with the modules loaded "
        "and the depth of the stack; a frame walk reading `f_locals` costs a fraction of a "
        "millisecond."
    )
    ratio = {name: v[0] / base for name, v in starts.items()}
    notes.append(
        f"start(), same run: Pcall {ratio['Pcall']:.2f}× the floor, "
        f"{ratio['Pcall, ChildLabor._get_steps skipped']:.2f}× with the children's stack search "
        f"skipped; the floor whose children run inspect.stack() first "
        f"{ratio['floor, each child first runs inspect.stack()']:.2f}×. The children's searches "
        "run all at once while the parent is still forking and compete with it."
    )
    return extra, notes


def _reach(m, quick):
    """The table and note of a child's way to its target."""
    extra, notes = [], []
    reaching = m["reaching"]
    base_reach = reaching["floor"][0]
    extra.append(
        {
            "caption": (
                "One child (N=1) in a fresh parent, medians of "
                f"{3 if quick else 31}: from start() to the target's first line, and from the "
                "target's return to the end of join() (Pcall, early-returning sleep) or of the "
                "floor's collect"
            ),
            "columns": ["run", "start() to target ms", "× floor", "target to end of join ms"],
            "rows": [
                [name, f"{a * 1e3:.2f}", f"{a / base_reach:.2f}×", f"{b * 1e3:.2f}"]
                for name, (a, b) in reaching.items()
            ],
        }
    )
    notes.append(
        "A child's way to its target: `ChildLabor.run` imports the step framework "
        "(`ombrel.trelmo.steps` and `.signals`) and searches the stack before it calls "
        "the target. The parent never imports it: in a fresh parent each child "
        "searches the path for it, and once the parent has it loaded (as in a test "
        "campaign) each child finds it in what it inherited."
    )
    return extra, notes


def _pipe(m, quick):
    """The table and note of a large result and the pipe's buffer."""
    extra, notes = [], []
    big_mib, piped = m["big_mib"], m["piped"]
    base_big = piped["bare SimpleQueue"][0]
    extra.append(
        {
            "caption": (
                f"One {big_mib} MiB result, the bare queue's pipe buffer as made (64 KiB) and "
                "enlarged to 1 MiB (`F_SETPIPE_SZ` on the queue's reader before start()), "
                "and Pcall, whose reader enlarges the pipe to 1 MiB itself, "
                f"medians of {1 if quick else 7}"
            ),
            "columns": [
                "run",
                "whole ms",
                "throughput ÷ bare SimpleQueue",
                "parent's voluntary context switches",
            ],
            "rows": [
                [name, f"{t * 1e3:.1f}", f"{base_big / t:.2f}×", f"{cs:.0f}"]
                for name, (t, cs) in piped.items()
            ],
        }
    )
    notes.append(
        "A large result: Pcall's reader waits for the pipe to be readable before each read "
        "and then takes what is there; with a 64 KiB pipe it would empty the pipe faster "
        "than the child refills it and be woken once per pipe-full, so it enlarges the "
        "pipe to 1 MiB (see the voluntary context switches against the bare queue's)."
    )
    return extra, notes


def _instructions(counted):
    """The rows and tables of the instruction counts, or a note that there are none."""
    rows, extra, notes = [], [], []
    if counted is None:
        notes.append("Instruction counts skipped (quick mode, or valgrind not installed).")
    else:
        per_call, centres = counted
        labels = [label for label, _ in locked_call.CALLS]
        for key in _CG_VARIANTS:
            row = [key]
            for label in labels:
                row += [
                    f"{per_call[key, label]:.0f}",
                    f"{per_call[key, label] / per_call['floor', label]:.2f}×",
                ]
            rows.append(row)
        kinds = {label: _by_kind(centres[label]) for label in labels}
        extra.append(
            {
                "caption": "`locked` minus the floor, instructions per call by kind of cost centre",
                "columns": ["kind", *labels],
                "rows": [
                    [kind] + [f"{dict(kinds[label])[kind]:+.0f}" for label in labels]
                    for kind, _ in kinds[labels[0]]
                ]
                + [
                    ["total"]
                    + [
                        f"{per_call['locked', label] - per_call['floor', label]:+.0f}"
                        for label in labels
                    ]
                ],
            }
        )
        for label in labels:
            top = [c for c in centres[label] if abs(c[0]) >= 10][:18]
            extra.append(
                {
                    "caption": (
                        f"`locked` minus the floor, {label}: cost centres (self instructions "
                        f"per call; {per_call['locked', label] - per_call['floor', label]:.0f} in all)"
                    ),
                    "columns": ["function", "object", "difference", "locked", "floor"],
                    "rows": [
                        [name, obj or "libpython", f"{v:+.0f}", f"{a:.0f}", f"{b:.0f}"]
                        for v, (name, obj), a, b in top
                    ],
                }
            )
    return rows, extra, notes


def _section(m, quick, n, nap_seconds, repetitions):
    """The section of the results from what run() measured (`m`)."""
    rows, *counts = _instructions(m["counted"])
    parts = [
        _stack_and_start(m, n, nap_seconds, repetitions),
        _reach(m, quick),
        _pipe(m, quick),
        counts,
    ]
    extra = [table for tables, _ in parts for table in tables]
    notes = [note for _, texts in parts for note in texts]
    starts, searches, reaching = m["starts"], m["searches"], m["reaching"]
    big_mib, piped = m["big_mib"], m["piped"]
    return {
        "key": "where",
        "title": "7. Where the time goes",
        "about": (
            "Locked call: instructions per call under callgrind (loop included; "
            f"{_LARGE - _SMALL:,} calls, the difference of two runs). Parallel call: the cost of a "
            "child's stack search and its share in start(); how long one child takes to reach "
            "its target, with and without the step framework imported in the parent. Large "
            "result: the parent's wake-ups with the result pipe's buffer as made and enlarged."
        ),
        "columns": ["variant"]
        + [
            f"{h} ({label})"
            for label, _ in locked_call.CALLS
            for h in ("instructions/call", "× floor")
        ],
        "rows": rows,
        "extra_tables": extra,
        "notes": notes,
        "targets": [],
        "raw": {
            "starts": starts,
            "searches": searches,
            "to_target": reaching,
            "pipe_buffer": {"mib": big_mib, "runs": piped},
        },
        "plot": None,
    }
