"""Workload 6: peak RSS of the parent running one parallel call of N children.

Each measurement is a fresh interpreter, started from a small shell, reporting
its own ``resource.getrusage(RUSAGE_SELF).ru_maxrss`` (the parent only;
children are not counted). The floor process first imports the standard modules that
ombrel.async_.fanout needs, so the comparison isolates what the module and
Pcall add.
"""

from bench.import_time import FANOUT_STD
from bench.timing import median, median_ratio, run_fresh

_REPORT = """
import json as _json, resource as _resource
print(_json.dumps({"maxrss_kib": _resource.getrusage(_resource.RUSAGE_SELF).ru_maxrss}))
"""

_PCALL = """
from ombrel.async_.fanout import Pcall
def trivial(x):
    return x
assert list(Pcall.pcall(trivial, iargs=[(i,) for i in range({n})])) == list(range({n}))
"""

_FLOOR = (
    FANOUT_STD
    + """
from bench.baselines import parallel_floor
def trivial(x):
    return x
assert parallel_floor(trivial, list(range({n}))) == list(range({n}))
"""
)


_BY_MAPPING = (
    FANOUT_STD
    + """
import json, os

def rss_by_file():
    sizes, name = {}, None
    with open("/proc/self/smaps") as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and len(parts) >= 5:
                name = os.path.basename(parts[5]) if len(parts) > 5 else "[anonymous]"
            elif parts[0] == "Rss:":
                sizes[name] = sizes.get(name, 0) + int(parts[1])
    return sizes

before = rss_by_file()
import ombrel.async_.fanout
after = rss_by_file()
print(json.dumps({k: v - before.get(k, 0) for k, v in after.items() if v != before.get(k, 0)}))
"""
)


def by_mapping():
    """KiB of resident memory the import of fanout adds, by mapped file."""
    try:
        found = run_fresh(_BY_MAPPING)
    except (RuntimeError, OSError):
        return None
    found.pop("wall")
    return sorted(found.items(), key=lambda kv: -kv[1])


def variants(n):
    return [
        ("nothing", "interpreter start-up only", "pass", False),
        ("std", "standard modules of fanout imported", FANOUT_STD, False),
        ("fanout", "`ombrel.async_.fanout` imported", "import ombrel.async_.fanout", False),
        ("floor", f"hand-written floor, N={n}", _FLOOR.format(n=n), True),
        ("pcall", f"`Pcall.pcall`, N={n}", _PCALL.format(n=n), False),
    ]


def run(quick):
    n, repetitions = (8, 1) if quick else (256, 5)
    cases = variants(n)
    data = {key: [] for key, *_ in cases}
    for _ in range(repetitions):
        for key, _, code, needs_bench in cases:
            data[key].append(
                run_fresh(code + _REPORT, bench_importable=needs_bench, via_shell=True)[
                    "maxrss_kib"
                ]
            )

    rows = []
    for key, label, *_ in cases:
        rows.append(
            [
                label,
                f"{median(data[key]) / 1024:.1f}",
                f"{median_ratio(data[key], data['floor']):.3f}×",
                f"{median_ratio(data[key], data['std']):.3f}×",
            ]
        )
    mapped = by_mapping()
    ratio = median_ratio(data["pcall"], data["floor"])
    imported = median_ratio(data["fanout"], data["std"])
    headline = [
        {
            "workload": f"parent peak RSS (N = {n})",
            "ours": (
                f"`Pcall.pcall` {ratio:.3f}× the hand-written floor; module imported "
                f"{imported:.3f}× its standard modules"
            ),
            "compared": "target ≤ 1.1×: "
            + ("met" if ratio <= 1.1 and imported <= 1.1 else "not met"),
        }
    ]
    return {
        "key": "parent_memory",
        "headline": headline,
        "title": "6. Parent memory",
        "about": f"Peak RSS of a fresh parent process, {repetitions} repetition(s), interleaved.",
        "columns": ["process", "peak RSS MiB", "× floor", "× standard modules"],
        "rows": rows,
        "notes": [
            (
                f"Pcall adds {(median(data['pcall']) - median(data['floor'])) / 1024:+.1f} MiB over the "
                f"floor; importing the module adds "
                f"{(median(data['fanout']) - median(data['std'])) / 1024:+.1f} MiB over its "
                "standard modules."
            )
        ]
        + (
            [
                (
                    "What importing the module adds to the resident set, by mapping (KiB): "
                    + ", ".join(f"{name} {kib:+d}" for name, kib in mapped)
                    + "."
                )
            ]
            if mapped
            else []
        ),
        "targets": [
            {
                "target": f"Parent memory, N={n}: ≤ 1.1× the hand-written floor",
                "met": ratio <= 1.1,
                "value": f"{ratio:.3f}× floor",
            },
            {
                "target": "Parent memory, module imported: ≤ 1.1× its standard modules",
                "met": imported <= 1.1,
                "value": f"{imported:.3f}× standard modules",
            },
        ],
        "raw": {"n": n, "maxrss_kib": data, "import_by_mapping_kib": mapped},
        "plot": {
            "title": f"Parent peak RSS, N={n}",
            "ylabel": "× hand-written floor",
            "groups": [key for key, *_ in cases],
            "series": [
                {
                    "label": "peak RSS",
                    "values": [median_ratio(data[k], data["floor"]) for k, *_ in cases],
                }
            ],
            "limit": 1.1,
            "log": False,
        },
    }
