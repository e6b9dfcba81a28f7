"""Workloads 2 and 3: a parallel call of N callables.

Compared, in one process and interleaved: ``Pcall`` (constructed, started and
joined by hand, which is what ``Pcall.pcall`` does, so each phase can be
timed), the hand-written floor (bench/baselines.py), a fork-context
``ProcessPoolExecutor(max_workers=N)`` and a fork-context ``Pool(N).map``,
pool start and shutdown included.

Pcall's join() sleeps 0.25 s after each poll while a child is alive. The
module's ``time`` is rebound to a counter, so each run's sleeps are counted
and their measured duration is taken off for the "sleeps out" figure.
"""

import concurrent.futures
import functools
import multiprocessing
import random
import time

from ombrel.async_ import fanout

from bench import baselines
from bench.timing import counted_sleeps, median, median_ratio, settle

_fork = multiprocessing.get_context("fork")
POLL = 0.25


def trivial(x):
    return x


def nap(seconds, x):
    time.sleep(seconds)
    return x


def least_sleeps(duration):
    """The fewest sleeps join() can make for children that run ``duration`` s.

    join() is called right after start(), so the last child forked is alive at
    the first check: at least one sleep. A child started before that check
    runs ``duration`` plus its own start-up and exit, so k sleeps suffice only
    when k * 0.25 s exceeds ``duration`` (equal is not enough).
    """
    return int(duration // POLL) + 1


def run_pcall(target, items, counter):
    iargs = [(item,) for item in items]
    counter.reset()
    t0 = time.perf_counter()
    call = fanout.Pcall(target, iargs=iargs)
    t1 = time.perf_counter()
    call.start()
    t2 = time.perf_counter()
    call.join()
    t3 = time.perf_counter()
    assert list(call.results) == list(items), "Pcall returned wrong results"
    return {"whole": t3 - t0, "construct": t1 - t0, "start": t2 - t1, "join": t3 - t2,
            "sleeps": counter.sleeps, "slept": counter.slept}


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


METHODS = ["pcall", "floor", "executor", "pool"]
_warmed = []


def measure(target, n, repetitions):
    items = list(range(n))
    runs = {m: [] for m in METHODS}
    with counted_sleeps(fanout) as counter:
        methods = {
            "pcall": lambda xs: run_pcall(target, xs, counter),
            "floor": lambda xs: run_floor(target, xs),
            "executor": lambda xs: run_executor(target, xs),
            "pool": lambda xs: run_pool(target, xs),
        }
        if not _warmed:  # first use imports modules and fills caches
            for warm in (lambda: run_pcall(trivial, [0], counter), lambda: run_floor(trivial, [0]),
                         lambda: run_executor(trivial, [0]), lambda: run_pool(trivial, [0])):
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
    out = [r["whole"] - r["slept"] for r in runs["pcall"]]
    sleeps = [r["sleeps"] for r in runs["pcall"]]
    return {
        "floor": median(whole["floor"]),
        "pcall": median(whole["pcall"]),
        "pcall_out": median(out),
        "x_whole": median_ratio(whole["pcall"], whole["floor"]),
        "x_out": median_ratio(out, whole["floor"]),
        "x_executor": median_ratio(whole["executor"], whole["floor"]),
        "x_pool": median_ratio(whole["pool"], whole["floor"]),
        "sleeps": sleeps,
        "least": least,
        "met_sleeps": all(s == least for s in sleeps),
        "phases": {m: {p: median([r[p] for r in runs[m]]) for p in ("construct", "start", "join")}
                   for m in ("pcall", "floor")},
        "join_out": median([r["join"] - r["slept"] for r in runs["pcall"]]),
    }


COLUMNS = ["targets", "N", "floor ms", "Pcall ms", "Pcall ms, sleeps out",
           "Pcall × floor", "Pcall × floor, sleeps out", "Executor × floor", "Pool × floor",
           "sleeps per run", "least", "least met"]
PHASE_COLUMNS = ["targets", "N", "Pcall construct ms", "floor construct ms", "Pcall start ms",
                 "floor start ms", "Pcall join ms, sleeps out", "floor collect ms"]


def _row(name, n, s):
    return [name, str(n), f"{s['floor'] * 1e3:.1f}", f"{s['pcall'] * 1e3:.1f}",
            f"{s['pcall_out'] * 1e3:.1f}", f"{s['x_whole']:.2f}×", f"{s['x_out']:.2f}×",
            f"{s['x_executor']:.2f}×", f"{s['x_pool']:.2f}×", ",".join(map(str, s["sleeps"])),
            str(s["least"]), "yes" if s["met_sleeps"] else "no"]


def _phase_row(name, n, s):
    p = s["phases"]
    return [name, str(n)] + [f"{v * 1e3:.1f}" for v in (
        p["pcall"]["construct"], p["floor"]["construct"], p["pcall"]["start"],
        p["floor"]["start"], s["join_out"], p["floor"]["join"])]


def _section(key, title, about, cases, quick):
    rows, phase_rows, targets, groups = [], [], [], []
    series = {"Pcall": [], "Pcall, sleeps out": [], "Executor": [], "Pool": []}
    for name, n, s in cases:
        rows.append(_row(name, n, s))
        phase_rows.append(_phase_row(name, n, s))
        groups.append(f"{name}\nN={n}")
        series["Pcall"].append(s["x_whole"])
        series["Pcall, sleeps out"].append(s["x_out"])
        series["Executor"].append(s["x_executor"])
        series["Pool"].append(s["x_pool"])
        targets.append({"target": f"{title.split('. ', 1)[1]}: {name}, N={n}: sleeps out ≤ 1.15× floor",
                        "met": s["x_out"] <= 1.15,
                        "value": f"{s['x_out']:.3f}× (whole {s['x_whole']:.2f}×)"})
        targets.append({"target": f"{title.split('. ', 1)[1]}: {name}, N={n}: least sleeps ({s['least']})",
                        "met": s["met_sleeps"],
                        "value": "sleeps " + ",".join(map(str, s["sleeps"]))})
    return {
        "key": key, "title": title, "about": about, "columns": COLUMNS, "rows": rows,
        "extra_tables": [{"caption": "Where the time goes, by phase (medians)",
                          "columns": PHASE_COLUMNS, "rows": phase_rows}],
        "notes": [
            "Sleeps out: the run's time minus the time measured inside its sleeps "
            "(the counting wrapper times each real `time.sleep`).",
            "Least sleeps: join() runs right after start(), so the last child is alive at the first "
            "check and one sleep is the minimum; a child that runs d seconds needs "
            "floor(d / 0.25) + 1 sleeps (k sleeps of 0.25 s end before a child started earlier "
            "than the first check has run d seconds plus its exit only when k * 0.25 > d).",
        ],
        "targets": targets,
        "raw": [{"targets": name, "N": n, **s} for name, n, s in cases],
        "plot": {"title": title.split(". ", 1)[1] + ": time ÷ hand-written floor",
                 "ylabel": "× floor", "groups": groups,
                 "series": [{"label": k, "values": v} for k, v in series.items()],
                 "limit": 1.15, "log": True},
    }


def run_trivial(quick):
    sizes, repetitions = ((1, 4), 1) if quick else ((1, 8, 64, 256), 9)
    cases = []
    for n in sizes:
        cases.append(("trivial", n, summarise(measure(trivial, n, repetitions), least_sleeps(0.0))))
    about = (f"N trivial callables (`return x`), {repetitions} repetition(s) per N, methods "
             "interleaved; ratios are medians of per-repetition ratios.")
    return _section("parallel_call", "2. Parallel call of N trivial callables", about, cases, quick)


def run_slow(quick):
    durations, sizes, repetitions = ((0.1,), (2,), 1) if quick else ((0.1, 1.0), (8, 64), 5)
    cases = []
    for d in durations:
        for n in sizes:
            runs = measure(functools.partial(nap, d), n, repetitions)
            cases.append((f"{d:g} s", n, summarise(runs, least_sleeps(d))))
    about = (f"N callables that sleep 0.1 s or 1 s, {repetitions} repetition(s) each, methods "
             "interleaved. With the sleeps out the target's own duration is no longer in "
             "Pcall's time but still in the floor's, so that ratio falls below 1 by "
             "construction here; whole time and the sleep count are the telling figures.")
    return _section("slow_targets", "3. Parallel call with targets of 0.1 s and 1 s", about, cases, quick)
