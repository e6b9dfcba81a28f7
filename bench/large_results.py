"""Workload 4: one child returning a large bytes object.

``Pcall.pcall(payload)`` against the same bytes put by a forked child on a
bare fork-context SimpleQueue and read by the parent (bench/baselines.py).
The bytes are made in the parent before the fork, so both children only
pickle and send them.
"""

import time

from ombrel.async_ import fanout

from bench import baselines
from bench.timing import counted_sleeps, median, median_ratio, settle

MIB = 1 << 20
_payload = b""

# The record cannot be on the queue at join()'s first drain (the child is still
# pickling it), so join() sleeps once before it reads and once after: two.
LEAST_SLEEPS = 2


def payload():
    return _payload


def run_pcall(counter):
    counter.reset()
    began = time.perf_counter()
    results = fanout.Pcall.pcall(payload)
    elapsed = time.perf_counter() - began
    assert len(results) == 1 and results[0] == _payload, "Pcall returned wrong bytes"
    return {"whole": elapsed, "sleeps": counter.sleeps, "slept": counter.slept}


def run_queue():
    began = time.perf_counter()
    value = baselines.queue_transfer(payload)
    elapsed = time.perf_counter() - began
    assert value == _payload, "queue returned wrong bytes"
    return {"whole": elapsed}


def run(quick):
    global _payload
    sizes, repetitions = ((1,), 1) if quick else ((1, 16, 128), 5)
    rows, targets, cases = [], [], []
    with counted_sleeps(fanout) as counter:
        for mib in sizes:
            _payload = b"\x5a" * (mib * MIB)
            pcall, queue = [], []
            for rep in range(repetitions):
                for which in (("pcall", "queue") if rep % 2 == 0 else ("queue", "pcall")):
                    settle()
                    if which == "pcall":
                        pcall.append(run_pcall(counter))
                    else:
                        queue.append(run_queue())
            whole = [r["whole"] for r in pcall]
            out = [r["whole"] - r["slept"] for r in pcall]
            base = [r["whole"] for r in queue]
            sleeps = [r["sleeps"] for r in pcall]
            s = {
                "mib": mib,
                "queue_mib_s": mib / median(base),
                "pcall_mib_s": mib / median(whole),
                "pcall_out_mib_s": mib / median(out),
                "x_whole": median_ratio(base, whole),  # throughput ratio
                "x_out": median_ratio(base, out),
                "sleeps": sleeps,
                "met_sleeps": all(n == LEAST_SLEEPS for n in sleeps),
            }
            cases.append(s)
            rows.append([f"{mib} MiB", f"{s['queue_mib_s']:.0f}", f"{s['pcall_mib_s']:.0f}",
                         f"{s['pcall_out_mib_s']:.0f}", f"{s['x_whole']:.2f}×", f"{s['x_out']:.2f}×",
                         ",".join(map(str, sleeps)), str(LEAST_SLEEPS),
                         "yes" if s["met_sleeps"] else "no"])
            targets.append({"target": f"Large results, {mib} MiB: throughput ≥ 0.9× bare SimpleQueue",
                            "met": s["x_whole"] >= 0.9,
                            "value": f"{s['x_whole']:.2f}× whole, {s['x_out']:.2f}× sleeps out"})
    _payload = b""
    return {
        "key": "large_results",
        "title": "4. Large results",
        "about": (f"One child returning N MiB of bytes, {repetitions} repetition(s) per size, "
                  "interleaved. Throughput is MiB per second of the whole call; "
                  "ratios are medians of per-repetition ratios (1.0 = as fast as the bare queue)."),
        "columns": ["size", "SimpleQueue MiB/s", "Pcall MiB/s", "Pcall MiB/s, sleeps out",
                    "Pcall ÷ queue throughput", "Pcall ÷ queue, sleeps out", "sleeps per run",
                    "least", "least met"],
        "rows": rows,
        "notes": ["The target is judged on the whole call; the sleeps-out figure shows what is left "
                  "once the 0.25 s polls are taken off (measured sleep time subtracted).",
                  "Least sleeps: 2, see the comment in bench/large_results.py."],
        "targets": targets,
        "raw": cases,
        "plot": {"title": "Large results: throughput ÷ bare SimpleQueue", "ylabel": "× queue",
                 "groups": [f"{s['mib']} MiB" for s in cases],
                 "series": [{"label": "Pcall", "values": [s["x_whole"] for s in cases]},
                            {"label": "Pcall, sleeps out", "values": [s["x_out"] for s in cases]}],
                 "limit": 0.9, "log": True},
    }
