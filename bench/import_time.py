"""Workload 5: import time of each module against the standard modules it needs.

Each measurement is a fresh interpreter (``python -P -c``) that times its own
import statements with ``time.perf_counter`` (start-up excluded) and reports
which modules the import loaded. The process's wall time minus that of an
interpreter that imports nothing is shown beside it as a cross-check.
"""

from bench.timing import median, median_ratio, run_fresh

FANOUT_STD = (
    "import os, time, signal, logging, inspect, itertools, functools, collections\n"
    "import multiprocessing\n"
    "multiprocessing.get_context('fork')\n"
    "import ombrel.async_.exceptions, ombrel.log.managed_handlers"
)
SYNCHRONIZE_STD = (
    "import inspect, logging, functools\n"
    "import multiprocessing\n"
    "multiprocessing.get_context('fork')"
)

VARIANTS = [
    ("nothing", "interpreter start-up only", "pass"),
    ("fanout", "`import ombrel.async_.fanout`", "import ombrel.async_.fanout"),
    ("fanout_std", "its standard modules + sibling Python modules", FANOUT_STD),
    ("synchronize", "`import ombrel.async_.synchronize`", "import ombrel.async_.synchronize"),
    ("synchronize_std", "its standard modules", SYNCHRONIZE_STD),
]
PAIRS = [("fanout", "fanout_std"), ("synchronize", "synchronize_std")]

_TEMPLATE = """import time as _time
_began = _time.perf_counter()
{imports}
_ended = _time.perf_counter()
import json as _json, sys as _sys
print(_json.dumps({{"seconds": _ended - _began, "modules": sorted(_sys.modules)}}))
"""


def measure(repetitions):
    data = {key: [] for key, *_ in VARIANTS}
    modules = {}
    for rep in range(repetitions + 1):
        for key, _, imports in VARIANTS:
            result = run_fresh(_TEMPLATE.format(imports=imports))
            modules[key] = result["modules"]
            if rep:  # the first round only warms the file cache
                data[key].append(result)
    return data, modules


def run(quick):
    repetitions = 1 if quick else 21
    data, modules = measure(repetitions)
    inner = {k: [r["seconds"] for r in v] for k, v in data.items()}
    # Wall time of the process, less the start-up of the repetition's bare interpreter.
    outer = {
        k: [r["wall"] - b["wall"] for r, b in zip(v, data["nothing"], strict=False)]
        for k, v in data.items()
    }
    labels = {key: label for key, label, _ in VARIANTS}

    rows = []
    for ours, std in PAIRS:
        for key in (ours, std):
            ratio = median_ratio(inner[key], inner[std])
            rows.append(
                [
                    labels[key],
                    f"{median(inner[key]) * 1e3:.2f}",
                    f"{median(outer[key]) * 1e3:.1f}",
                    f"{ratio:.2f}×",
                ]
            )

    targets, extra, series = [], [], []
    for ours, std in PAIRS:
        ratio = median_ratio(inner[ours], inner[std])
        targets.append(
            {
                "target": f"Import time, {labels[ours]}: ≤ 1.1× its standard modules",
                "met": ratio <= 1.1,
                "value": f"{ratio:.2f}× ({median(inner[ours]) * 1e3:.2f} ms vs "
                f"{median(inner[std]) * 1e3:.2f} ms)",
            }
        )
        more = sorted(set(modules[ours]) - set(modules[std]))
        extra.append(
            f"Modules {labels[ours]} loads beyond its baseline: "
            + (", ".join(f"`{m}`" for m in more) if more else "none")
            + "."
        )
        series.append(ratio)
    headline = [
        {
            "workload": "import time",
            "ours": ", ".join(
                f"{labels[o]} {median_ratio(inner[o], inner[s]):.2f}×" for o, s in PAIRS
            )
            + " its standard modules",
            "compared": "target ≤ 1.1×: "
            + ("met" if all(t["met"] for t in targets) else "not met"),
        }
    ]
    return {
        "key": "import_time",
        "headline": headline,
        "title": "5. Import time",
        "about": (
            f"Fresh interpreter per measurement, {repetitions} repetition(s) of each variant, "
            "interleaved, after one warm-up round."
        ),
        "columns": [
            "import",
            "ms (in-process timer)",
            "ms (process wall − bare start-up)",
            "× its standard modules",
        ],
        "rows": rows,
        "notes": [
            (
                f"Bare interpreter start-up: {median([r['wall'] for r in data['nothing']]) * 1000.0:.1f} ms "
                "of wall time per process."
            ),
            *extra,
        ],
        "targets": targets,
        "raw": {"seconds": inner, "wall_minus_startup": outer, "modules": modules},
        "plot": {
            "title": "Import time ÷ its standard modules",
            "ylabel": "× standard modules",
            "groups": [labels[o].strip("`").replace("import ", "") for o, _ in PAIRS],
            "series": [{"label": "import", "values": series}],
            "limit": 1.1,
            "log": False,
        },
    }
