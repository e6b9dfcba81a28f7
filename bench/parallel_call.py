"""Workloads 2 and 3: a parallel call of N callables.

Compared, in one process and interleaved: ``Pcall`` (constructed, started and
joined by hand, which is what ``Pcall.pcall`` does, so each phase can be
timed), the hand-written floor (bench/baselines.py), a fork-context
``ProcessPoolExecutor(max_workers=N)`` and a fork-context ``Pool(N).map``,
pool start and shutdown included. Every figure is a whole time: nothing is
taken off any run.

Each child imports the step framework (``ombrel.trelmo.steps`` and
``.signals``) before its target; the parent never does. In a test campaign
the parent has imported it long before, so each child finds it in what it
inherited: that is the warm figure, the one the target is judged on. The cold
figure beside it is the same call with the framework out of the parent's
``sys.modules``, so that every child imports it from the path.

Pcall's join() sleeps 0.25 s after each poll while a child is alive, through
the module's name ``time``. Pcall runs three times per repetition:

- with the early-returning sleep (bench.timing.EarlyTime): the sleep returns
  as soon as a child ends or a record waits on the result queue, at most
  after 0.25 s. This is Pcall's own cost, comparable with the floor, which
  blocks on the queue and on each child; the speed targets are judged on it.
- the same, cold: the step framework not loaded in the parent.
- with the real 0.25 s sleep, counted (bench.timing.CountingTime): what a
  user sees. Its sleeps are checked against the least the polling allows.
"""

import concurrent.futures
import functools
import importlib
import multiprocessing
import random
import sys
import time

from bench import baselines
from bench.timing import CountingTime, EarlyTime, median, median_ratio, rebound_time, settle
from ombrel.async_ import fanout

_fork = multiprocessing.get_context("fork")
POLL = 0.25
LIMIT = 1.15  # Pcall's whole time ÷ the floor's


def trivial(x):
    return x


def nap(seconds, x):
    time.sleep(seconds)
    return x


def least_sleeps(duration):
    """The most real sleeps join() should need for children that run ``duration`` s.

    join() is called right after start(), so the last child forked is mostly
    still alive at the first check: one sleep (none when all have ended). A
    child started before that check runs ``duration`` plus its own start-up
    and exit, so k sleeps are sure to suffice when k * 0.25 s exceeds
    ``duration``. With k * 0.25 s equal to it they suffice only when the
    polls' own time outlasts the last child's start-up and exit, so a run may
    make one fewer; more is a poll too many.
    """
    return int(duration // POLL) + 1


STEP_FRAMEWORK = ("ombrel.trelmo.steps", "ombrel.trelmo.signals")


def step_framework_loaded(loaded):
    """Loads the step framework in this parent (warm), or takes it out of
    ``sys.modules`` so that each child imports it from the path (cold)."""
    if loaded:
        for name in STEP_FRAMEWORK:
            importlib.import_module(name)
    else:
        for name in [
            m for m in sys.modules if m == "ombrel.trelmo" or m.startswith("ombrel.trelmo.")
        ]:
            del sys.modules[name]


def run_pcall(target, items, early, warm=True):
    """One Pcall, with the early-returning sleep or the real one, the step
    framework loaded in the parent (warm) or not."""
    step_framework_loaded(warm)
    iargs = [(item,) for item in items]
    standin = EarlyTime() if early else CountingTime()
    with rebound_time(fanout, standin):
        t0 = time.perf_counter()
        call = fanout.Pcall(target, iargs=iargs)
        standin.call = call
        t1 = time.perf_counter()
        call.start()
        t2 = time.perf_counter()
        call.join()
        t3 = time.perf_counter()
    assert list(call.results) == list(items), "Pcall returned wrong results"
    return {
        "whole": t3 - t0,
        "construct": t1 - t0,
        "start": t2 - t1,
        "join": t3 - t2,
        "sleeps": standin.sleeps,
        "slept": standin.slept,
    }


def run_floor(target, items):
    t0 = time.perf_counter()
    queue, children = baselines.floor_prepare(target, items)
    t1 = time.perf_counter()
    baselines.floor_start(children)
    t2 = time.perf_counter()
    results = baselines.floor_collect(queue, children)
    t3 = time.perf_counter()
    assert results == list(items), "floor returned wrong results"
    return {"whole": t3 - t0, "construct": t1 - t0, "start": t2 - t1, "join": t3 - t2}


def run_executor(target, items):
    t0 = time.perf_counter()
    with concurrent.futures.ProcessPoolExecutor(max_workers=len(items), mp_context=_fork) as ex:
        results = list(ex.map(target, items))
    t1 = time.perf_counter()
    assert results == list(items), "executor returned wrong results"
    return {"whole": t1 - t0}


def run_pool(target, items):
    t0 = time.perf_counter()
    pool = _fork.Pool(len(items))
    try:
        results = pool.map(target, items)
    finally:
        pool.close()
        pool.join()
    t1 = time.perf_counter()
    assert results == list(items), "pool returned wrong results"
    return {"whole": t1 - t0}


METHODS = ["pcall", "pcall_cold", "pcall_real", "floor", "executor", "pool"]
_warmed = []


def measure(target, n, repetitions):
    items = list(range(n))
    runs = {m: [] for m in METHODS}
    methods = {
        "pcall": lambda xs: run_pcall(target, xs, early=True),
        "pcall_cold": lambda xs: run_pcall(target, xs, early=True, warm=False),
        "pcall_real": lambda xs: run_pcall(target, xs, early=False),
        "floor": lambda xs: run_floor(target, xs),
        "executor": lambda xs: run_executor(target, xs),
        "pool": lambda xs: run_pool(target, xs),
    }
    if not _warmed:  # first use imports modules and fills caches
        for warm in (
            lambda: run_pcall(trivial, [0], early=True),
            lambda: run_floor(trivial, [0]),
            lambda: run_executor(trivial, [0]),
            lambda: run_pool(trivial, [0]),
        ):
            warm()
        _warmed.append(True)
    for rep in range(repetitions):
        order = list(METHODS)
        random.Random(rep).shuffle(order)  # no method always follows the same one
        for method in order:
            settle()
            runs[method].append(methods[method](items))
    return runs


def summarise(runs, least):
    whole = {m: [r["whole"] for r in runs[m]] for m in METHODS}
    sleeps = [r["sleeps"] for r in runs["pcall_real"]]
    return {
        "floor": median(whole["floor"]),
        "pcall": median(whole["pcall"]),
        "pcall_real": median(whole["pcall_real"]),
        "pcall_cold": median(whole["pcall_cold"]),
        "x_pcall": median_ratio(whole["pcall"], whole["floor"]),
        "x_cold": median_ratio(whole["pcall_cold"], whole["floor"]),
        "x_real": median_ratio(whole["pcall_real"], whole["floor"]),
        "x_executor": median_ratio(whole["executor"], whole["floor"]),
        "x_pool": median_ratio(whole["pool"], whole["floor"]),
        "wakeups": [r["sleeps"] for r in runs["pcall"]],
        "sleeps": sleeps,
        "least": least,
        "met_sleeps": all(s <= least for s in sleeps),
        "phases": {
            m: {p: median([r[p] for r in runs[m]]) for p in ("construct", "start", "join")}
            for m in ("pcall", "floor")
        },
        "pcall_waiting": median([r["slept"] for r in runs["pcall"]]),
    }


COLUMNS = [
    "targets",
    "N",
    "floor ms",
    "Pcall ms (early-returning sleep)",
    "Pcall × floor (early-returning sleep)",
    "cold Pcall × floor (early-returning sleep)",
    "Pcall ms (0.25 s sleep)",
    "Pcall × floor (0.25 s sleep)",
    "Executor × floor",
    "Pool × floor",
    "sleeps per run (0.25 s sleep)",
    "least",
    "least met",
]
PHASE_COLUMNS = [
    "targets",
    "N",
    "Pcall construct ms",
    "floor construct ms",
    "Pcall start ms",
    "floor start ms",
    "Pcall join ms",
    "of which in the sleep",
    "floor collect ms",
    "Pcall sleeps per run (early-returning sleep)",
]


def _row(name, n, s):
    return [
        name,
        str(n),
        f"{s['floor'] * 1e3:.1f}",
        f"{s['pcall'] * 1e3:.1f}",
        f"{s['x_pcall']:.2f}×",
        f"{s['x_cold']:.2f}×",
        f"{s['pcall_real'] * 1e3:.1f}",
        f"{s['x_real']:.2f}×",
        f"{s['x_executor']:.2f}×",
        f"{s['x_pool']:.2f}×",
        ",".join(map(str, s["sleeps"])),
        str(s["least"]),
        "yes" if s["met_sleeps"] else "no",
    ]


def _phase_row(name, n, s):
    p = s["phases"]
    return (
        [name, str(n)]
        + [
            f"{v * 1e3:.1f}"
            for v in (
                p["pcall"]["construct"],
                p["floor"]["construct"],
                p["pcall"]["start"],
                p["floor"]["start"],
                p["pcall"]["join"],
                s["pcall_waiting"],
                p["floor"]["join"],
            )
        ]
        + [",".join(map(str, s["wakeups"]))]
    )


def _range(values, fmt="{:.2f}"):
    lo, hi = min(values), max(values)
    return (
        fmt.format(lo) if fmt.format(lo) == fmt.format(hi) else f"{fmt.format(lo)}–{fmt.format(hi)}"
    ) + "×"


NOTES = [
    (
        "Warm and cold: every child imports the step framework (`ombrel.trelmo.steps` and "
        "`.signals`) before its target, and `Pcall` never imports it in the parent. The Pcall "
        "figures are measured with the framework already loaded in the parent, as in a test "
        "campaign, so each child finds it in what it inherited; the targets are judged on them. "
        '"Cold" is the same call with the framework taken out of the parent\'s `sys.modules`, '
        "so that each child imports it from the path."
    ),
    (
        "Every figure is a whole time, from the Pcall's construction to the end of its join(); "
        "nothing is subtracted. Ratios are medians of the per-repetition ratios."
    ),
    (
        "Early-returning sleep: the module's `time` is rebound, per call, to a stand-in whose "
        "`sleep(0.25)` returns as soon as a child of that Pcall ends or a record is waiting on its "
        "result queue (one `select.poll` on the queue's reader and a pidfd per child, readable once "
        "the child can be reaped), and after 0.25 s at the latest. join() then runs its polls when "
        "there is something to see, as the floor's blocking `get()` and `join()` do, so the ratio is "
        "Pcall's own cost. The stand-in's own work is counted in Pcall's time."
    ),
    (
        "0.25 s sleep: the real `time.sleep`, what a user of `Pcall` sees; the stand-in only "
        "counts the sleeps. join() sleeps a whole quarter second after each poll while a child "
        "is alive, so a call is rounded up to the polling."
    ),
    (
        "Least sleeps (0.25 s sleep): join() runs right after start(), so the last child is mostly "
        "still alive at the first check and one sleep is needed; children that run d seconds need "
        "floor(d / 0.25) + 1 sleeps (k sleeps of 0.25 s surely outlast a child started before the "
        "first check only when k * 0.25 > d; with k * 0.25 = d they do when the polls' own time "
        "outlasts the last child's start-up and exit, so a run may make one fewer). Met when no "
        "run made more; a run makes none when every child has ended before join()'s first check."
    ),
]
PHASE_NOTE = (
    "Phases: Pcall with the early-returning sleep against the floor. Pcall's join "
    "includes the time spent inside the stand-in's sleeps (waiting for a child to end or "
    "a record to arrive), shown beside it, with the number of sleeps of each run; the "
    "floor's collect is its blocking `get()`s and joins."
)


def _section(key, title, about, cases, real_target):
    name_of_section = title.split(". ", 1)[1]
    rows, phase_rows, targets, groups = [], [], [], []
    series = {
        "Pcall, early-returning sleep": [],
        "Pcall cold, early-returning sleep": [],
        "Pcall, 0.25 s sleep": [],
        "Executor": [],
        "Pool": [],
    }
    for name, n, s in cases:
        rows.append(_row(name, n, s))
        phase_rows.append(_phase_row(name, n, s))
        groups.append(f"{name}\nN={n}")
        series["Pcall, early-returning sleep"].append(s["x_pcall"])
        series["Pcall cold, early-returning sleep"].append(s["x_cold"])
        series["Pcall, 0.25 s sleep"].append(s["x_real"])
        series["Executor"].append(s["x_executor"])
        series["Pool"].append(s["x_pool"])
        targets.append(
            {
                "target": f"{name_of_section}: {name}, N={n}: whole time with the "
                f"early-returning sleep ≤ {LIMIT}× floor",
                "met": s["x_pcall"] <= LIMIT,
                "value": f"{s['x_pcall']:.3f}× ({s['pcall'] * 1e3:.1f} ms vs "
                f"{s['floor'] * 1e3:.1f} ms)",
            }
        )
        if real_target:
            targets.append(
                {
                    "target": f"{name_of_section}: {name}, N={n}: whole time with the "
                    f"0.25 s sleep ≤ {LIMIT}× floor",
                    "met": s["x_real"] <= LIMIT,
                    "value": f"{s['x_real']:.3f}× ({s['pcall_real'] * 1e3:.1f} ms vs "
                    f"{s['floor'] * 1e3:.1f} ms)",
                }
            )
        targets.append(
            {
                "target": f"{name_of_section}: {name}, N={n}: least sleeps with the "
                f"0.25 s sleep ({s['least']})",
                "met": s["met_sleeps"],
                "value": "sleeps " + ",".join(map(str, s["sleeps"])),
            }
        )
    return {
        "key": key,
        "title": title,
        "about": about,
        "columns": COLUMNS,
        "rows": rows,
        "extra_tables": [
            {
                "caption": "Where the time goes, by phase (medians)",
                "columns": PHASE_COLUMNS,
                "rows": phase_rows,
            }
        ],
        "notes": [*NOTES, PHASE_NOTE],
        "targets": targets,
        "raw": [{"targets": name, "N": n, **s} for name, n, s in cases],
        "plot": {
            "title": name_of_section + ": whole time ÷ hand-written floor",
            "ylabel": "× floor",
            "groups": groups,
            "series": [{"label": k, "values": v} for k, v in series.items()],
            "limit": LIMIT,
            "log": True,
        },
    }


def run_trivial(quick):
    sizes, repetitions = ((1, 4), 1) if quick else ((1, 8, 64, 256), 9)
    cases = []
    for n in sizes:
        cases.append(("trivial", n, summarise(measure(trivial, n, repetitions), least_sleeps(0.0))))
    about = (
        f"N trivial callables (`return x`), {repetitions} repetition(s) per N, methods "
        "interleaved. The target is judged with the early-returning sleep; with the 0.25 s "
        "sleep every call takes at least a quarter second, so that column shows the polling."
    )
    section = _section(
        "parallel_call", "2. Parallel call of N trivial callables", about, cases, real_target=False
    )
    xs = [s["x_pcall"] for _, _, s in cases]
    section["headline"] = [
        {
            "workload": "parallel call of N trivial callables, early-returning sleep, step "
            "framework loaded in the parent (cold: not loaded)",
            "ours": ", ".join(f"N={n}: {s['x_pcall']:.2f}×" for _, n, s in cases)
            + " the hand-written fork + `SimpleQueue` floor (cold: "
            + ", ".join(f"N={n}: {s['x_cold']:.2f}×" for _, n, s in cases)
            + ")",
            "compared": (
                f"`ProcessPoolExecutor` {_range([s['x_executor'] for _, _, s in cases])}, "
                f"`Pool.map` {_range([s['x_pool'] for _, _, s in cases])} the floor; "
                "target ≤ 1.15×: "
                + (
                    "met"
                    if all(x <= LIMIT for x in xs)
                    else "not met at "
                    + ", ".join(f"N={n}" for _, n, s in cases if s["x_pcall"] > LIMIT)
                )
            ),
        },
        {
            "workload": "the same with the real 0.25 s sleep (what users see)",
            "ours": ", ".join(f"N={n}: {s['x_real']:.2f}×" for _, n, s in cases) + " the floor",
            "compared": "every join() with a child alive at its first check sleeps a whole 0.25 s",
        },
    ]
    section["least_sleeps_met"] = all(s["met_sleeps"] for _, _, s in cases)
    return section


def run_slow(quick):
    durations, sizes, repetitions = ((0.1,), (2,), 1) if quick else ((0.1, 1.0), (8, 64), 5)
    cases = []
    for d in durations:
        for n in sizes:
            runs = measure(functools.partial(nap, d), n, repetitions)
            cases.append((f"{d:g} s", n, summarise(runs, least_sleeps(d))))
    about = (
        f"N callables that sleep 0.1 s or 1 s, {repetitions} repetition(s) each, methods "
        "interleaved. Judged on whole time, with the early-returning sleep (Pcall's own "
        "cost) and with the real 0.25 s sleep (what users see: join() notices the last "
        "child's end only at the next quarter second)."
    )
    section = _section(
        "slow_targets",
        "3. Parallel call with targets of 0.1 s and 1 s",
        about,
        cases,
        real_target=True,
    )
    cell = lambda key: ", ".join(f"{name}, N={n}: {s[key]:.2f}×" for name, n, s in cases)

    def status(key):
        unmet = [f"{name}, N={n}" for name, n, s in cases if s[key] > LIMIT]
        return f"target ≤ {LIMIT}×: " + ("met" if not unmet else "not met at " + "; ".join(unmet))

    what = (
        "parallel call of N targets of "
        + " and ".join(f"{d:g} s" for d in durations)
        + " (N = "
        + ", ".join(map(str, sizes))
        + "), whole time"
    )
    section["headline"] = [
        {
            "workload": what + ", early-returning sleep",
            "ours": cell("x_pcall") + " the floor",
            "compared": (
                f"`ProcessPoolExecutor` {_range([s['x_executor'] for _, _, s in cases])}, "
                f"`Pool.map` {_range([s['x_pool'] for _, _, s in cases])} the floor; "
                + status("x_pcall")
            ),
        },
        {
            "workload": what + ", real 0.25 s sleep (what users see)",
            "ours": cell("x_real") + " the floor",
            "compared": "join() notices the last child's end at the next quarter second; "
            + status("x_real"),
        },
    ]
    section["least_sleeps_met"] = all(s["met_sleeps"] for _, _, s in cases)
    return section
