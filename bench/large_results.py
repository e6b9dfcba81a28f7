"""Workload 4: one child returning a large bytes object.

A Pcall of one child returning the payload (constructed, started and joined
by hand, which is what ``Pcall.pcall(payload)`` does) against the same bytes
put by a forked child on a bare fork-context SimpleQueue and read by the
parent with a blocking ``get()`` (bench/baselines.py). The bytes are made in
the parent before the fork, so both children only pickle and send them.

Pcall runs with the early-returning sleep (bench.timing.EarlyTime: join()
wakes as soon as the record starts to arrive or the child ends), which is
its own cost and the figure the target is judged on, and with the real
0.25 s sleep, counted (bench.timing.CountingTime), which is what a user
sees. Every figure is a whole time; nothing is subtracted.
"""

import resource
import time

from bench import baselines
from bench.timing import CountingTime, EarlyTime, median, median_ratio, rebound_time, settle
from ombrel.async_ import fanout

MIB = 1 << 20
_payload = b""

# With the real sleep: the record cannot be on the queue at join()'s first
# drain (the child is still pickling it), so join() sleeps once before it
# reads and once after: two.
LEAST_SLEEPS = 2
LIMIT = 1.0  # Pcall's throughput ÷ the bare queue's, early-returning sleep


def payload():
    return _payload


def _usage(before, after):
    """The parent's CPU seconds and voluntary context switches between two getrusage()."""
    return {
        "cpu": (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime),
        "switches": after.ru_nvcsw - before.ru_nvcsw,
    }


def run_pcall(early):
    standin = EarlyTime() if early else CountingTime()
    with rebound_time(fanout, standin):
        before = resource.getrusage(resource.RUSAGE_SELF)
        began = time.perf_counter()
        call = fanout.Pcall(payload)
        standin.call = call
        call.start()
        call.join()
        elapsed = time.perf_counter() - began
        after = resource.getrusage(resource.RUSAGE_SELF)
    results = call.results
    assert len(results) == 1, "Pcall returned wrong bytes"
    assert results[0] == _payload, "Pcall returned wrong bytes"
    return {"whole": elapsed, "sleeps": standin.sleeps, **_usage(before, after)}


def run_queue():
    before = resource.getrusage(resource.RUSAGE_SELF)
    began = time.perf_counter()
    value = baselines.queue_transfer(payload)
    elapsed = time.perf_counter() - began
    after = resource.getrusage(resource.RUSAGE_SELF)
    assert value == _payload, "queue returned wrong bytes"
    return {"whole": elapsed, **_usage(before, after)}


METHODS = {
    "pcall": lambda: run_pcall(early=True),
    "pcall_real": lambda: run_pcall(early=False),
    "queue": run_queue,
}


def _measure(sizes, repetitions):
    """One case per size: the methods interleaved, their medians and ratios."""
    global _payload
    cases = []
    for mib in sizes:
        _payload = b"\x5a" * (mib * MIB)
        runs = {m: [] for m in METHODS}
        for rep in range(repetitions):
            order = list(METHODS)
            shift = rep % len(order)  # each method in each position in turn
            for which in order[shift:] + order[:shift]:
                settle()
                runs[which].append(METHODS[which]())
        whole = {m: [r["whole"] for r in v] for m, v in runs.items()}
        sleeps = [r["sleeps"] for r in runs["pcall_real"]]
        s = {
            "mib": mib,
            "queue_mib_s": mib / median(whole["queue"]),
            "pcall_mib_s": mib / median(whole["pcall"]),
            "pcall_real_mib_s": mib / median(whole["pcall_real"]),
            # throughput ratios: the queue's time ÷ Pcall's, above 1 is faster
            "x_pcall": median_ratio(whole["queue"], whole["pcall"]),
            "x_real": median_ratio(whole["queue"], whole["pcall_real"]),
            "wakeups": [r["sleeps"] for r in runs["pcall"]],
            "sleeps": sleeps,
            "met_sleeps": all(n <= LEAST_SLEEPS for n in sleeps),
        }
        s["usage"] = {
            m: {k: median([r[k] for r in runs[m]]) for k in ("cpu", "switches")}
            for m in ("pcall", "queue")
        }
        cases.append(s)
    _payload = b""
    return cases


def run(quick):
    sizes, repetitions = ((1,), 1) if quick else ((1, 16, 128), 7)
    return _report(_measure(sizes, repetitions), repetitions)


def _rows(cases):
    """The rows of the two tables, and the targets, one pair per case."""
    rows, targets, usage_rows = [], [], []
    for s in cases:
        mib, sleeps = s["mib"], s["sleeps"]
        u = s["usage"]
        usage_rows.append(
            [
                f"{mib} MiB",
                f"{u['queue']['cpu'] * 1e3:.1f}",
                f"{u['pcall']['cpu'] * 1e3:.1f}",
                f"{u['queue']['switches']:.0f}",
                f"{u['pcall']['switches']:.0f}",
            ]
        )
        rows.append(
            [
                f"{mib} MiB",
                f"{s['queue_mib_s']:.0f}",
                f"{s['pcall_mib_s']:.0f}",
                f"{s['x_pcall']:.2f}×",
                f"{s['pcall_real_mib_s']:.0f}",
                f"{s['x_real']:.2f}×",
                ",".join(map(str, s["wakeups"])),
                ",".join(map(str, sleeps)),
                str(LEAST_SLEEPS),
                "yes" if s["met_sleeps"] else "no",
            ]
        )
        targets.append(
            {
                "target": f"Large results, {mib} MiB: throughput with the early-returning "
                f"sleep ≥ {LIMIT:g}× bare SimpleQueue",
                "met": s["x_pcall"] >= LIMIT,
                "value": f"{s['x_pcall']:.3f}× (0.25 s sleep: {s['x_real']:.2f}×)",
            }
        )
        targets.append(
            {
                "target": f"Large results, {mib} MiB: least sleeps with the 0.25 s sleep "
                f"({LEAST_SLEEPS})",
                "met": s["met_sleeps"],
                "value": "sleeps " + ",".join(map(str, sleeps)),
            }
        )
    return rows, usage_rows, targets


def _report(cases, repetitions):
    """The section of the results: tables, targets, headline and plot."""
    rows, usage_rows, targets = _rows(cases)
    unmet = [f"{s['mib']} MiB" for s in cases if s["x_pcall"] < LIMIT]
    return {
        "key": "large_results",
        "title": "4. Large results",
        "about": (
            f"One child returning N MiB of bytes, {repetitions} repetition(s) per size, "
            "interleaved. Throughput is MiB per second of the whole call; "
            "ratios are medians of per-repetition ratios of throughput (1.0 = as fast as "
            "the bare queue, above 1 is faster)."
        ),
        "columns": [
            "size",
            "SimpleQueue MiB/s",
            "Pcall MiB/s (early-returning sleep)",
            "Pcall ÷ queue (early-returning sleep)",
            "Pcall MiB/s (0.25 s sleep)",
            "Pcall ÷ queue (0.25 s sleep)",
            "sleeps per run (early-returning sleep)",
            "sleeps per run (0.25 s sleep)",
            "least (0.25 s sleep)",
            "least met",
        ],
        "rows": rows,
        "extra_tables": [
            {
                "caption": (
                    "The parent's side (medians of getrusage differences over the "
                    "whole call; Pcall with the early-returning sleep)"
                ),
                "columns": [
                    "size",
                    "queue: parent CPU ms",
                    "Pcall: parent CPU ms",
                    "queue: parent's voluntary context switches",
                    "Pcall: parent's voluntary context switches",
                ],
                "rows": usage_rows,
            }
        ],
        "notes": [
            (
                "The bare queue's figure is a fork, the child's `put()`, the parent's blocking "
                "`get()` and the child's join."
            ),
            (
                "Early-returning sleep: see section 2; join() wakes as soon as the record begins "
                "to arrive or the child ends, so the figure is Pcall's own cost. The target is "
                "judged on it."
            ),
            (
                "0.25 s sleep: the real sleep, what a user sees; at least two quarter seconds "
                "(see the comment in bench/large_results.py), which dominate the smaller sizes. "
                "Least met: no run made more sleeps than that (a child slow to pickle its "
                "record makes one more)."
            ),
            (
                "The parent's side: a voluntary context switch is the parent going to sleep "
                "because it has to wait (for the pipe to have something, for the child, or in "
                "a sleep); each one costs a wake-up later. While a large record streams in, "
                "they count the times the parent emptied the pipe before the child refilled it."
            ),
        ],
        "targets": targets,
        "headline": [
            {
                "workload": "one large result ("
                + ", ".join(f"{s['mib']}" for s in cases)
                + " MiB), early-returning sleep",
                "ours": ", ".join(f"{s['mib']} MiB: {s['x_pcall']:.2f}×" for s in cases)
                + " the throughput of a bare `SimpleQueue.get()`",
                "compared": (
                    "with the real 0.25 s sleep "
                    + ", ".join(f"{s['x_real']:.2f}×" for s in cases)
                    + ": the two quarter-second polls dominate; target ≥ 1×: "
                    + ("met" if not unmet else "not met at " + ", ".join(unmet))
                ),
            }
        ],
        "least_sleeps_met": all(s["met_sleeps"] for s in cases),
        "raw": cases,
        "plot": {
            "title": "Large results: throughput ÷ bare SimpleQueue (whole call)",
            "ylabel": "× queue",
            "groups": [f"{s['mib']} MiB" for s in cases],
            "series": [
                {"label": "Pcall, early-returning sleep", "values": [s["x_pcall"] for s in cases]},
                {"label": "Pcall, 0.25 s sleep", "values": [s["x_real"] for s in cases]},
            ],
            "limit": LIMIT,
            "log": True,
        },
    }
