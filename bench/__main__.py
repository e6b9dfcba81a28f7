"""python -m bench [--quick] [--out DIR] [--only NAME ...]"""

import argparse
import datetime as dt
import json
import os
import platform
import subprocess
import sys
import time

from bench import import_time, large_results, locked_call, parallel_call, parent_memory, where

WORKLOADS = {
    "locked_call": locked_call.run,
    "parallel_call": parallel_call.run_trivial,
    "slow_targets": parallel_call.run_slow,
    "large_results": large_results.run,
    "import_time": import_time.run,
    "parent_memory": parent_memory.run,
    "where": where.run,  # last: it loads matplotlib, and its callgrind runs use many CPUs
}
HERE = os.path.dirname(os.path.abspath(__file__))


def _commit():
    """The checked-out commit, as a hint of what was measured (the installed build)."""
    try:
        done = subprocess.run(
            ["git", "rev-parse", "--short", "HEAD"],
            cwd=HERE,
            capture_output=True,
            text=True,
            timeout=10,
            check=True,
        )
    except (OSError, subprocess.SubprocessError):
        return "unknown"
    return done.stdout.strip()


def _measured(meta):
    return f"{meta['date']}, commit {meta['commit checked out']}"


def _merged(out, sections, meta):
    """The sections of this run and, for the workloads it did not run, those
    of the last full results in ``out``, in workload order. Each section
    records when it was measured; ``meta`` lists the sections kept."""
    for s in sections:
        s["measured"] = _measured(meta)
    try:
        with open(os.path.join(out, "results.json"), encoding="utf-8") as f:
            earlier = json.load(f)
    except FileNotFoundError:
        return sections
    if not earlier.get("meta", {}).get("mode", "").startswith("full"):
        return sections
    ran = {s["key"]: s for s in sections}
    kept = {s["key"]: s for s in earlier["sections"] if s["key"] not in ran}
    for s in kept.values():
        s.setdefault("measured", _measured(earlier["meta"]))
    if kept:
        meta["kept from earlier runs"] = "; ".join(
            f"{key} ({s['measured']})" for key, s in kept.items()
        )
    everything = {**kept, **ran}
    order = list(WORKLOADS) + [key for key in everything if key not in WORKLOADS]
    return [everything[key] for key in order if key in everything]


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m bench", description=__doc__)
    parser.add_argument(
        "--quick",
        action="store_true",
        help="tiny sizes, one repetition: checks that the benchmark works (for CI)",
    )
    parser.add_argument(
        "--out",
        help="output folder (default bench/results; with --quick "
        "bench/results/quick.tmp, which git ignores)",
    )
    parser.add_argument(
        "--only",
        nargs="+",
        choices=sorted(WORKLOADS),
        help="run only these workloads (a full run into bench/results keeps the "
        "others' last results)",
    )
    args = parser.parse_args(argv)
    out = args.out or os.path.join(HERE, "results", "quick.tmp" if args.quick else "")

    began = time.perf_counter()
    sections = []
    for name, run in WORKLOADS.items():
        if args.only and name not in args.only:
            continue
        print(f"==> {name}", file=sys.stderr, flush=True)
        t = time.perf_counter()
        sections.append(run(args.quick))
        print(f"    {time.perf_counter() - t:.1f} s", file=sys.stderr, flush=True)

    meta = {
        "mode": "quick (smoke run; its numbers mean nothing)" if args.quick else "full",
        "date": dt.date.today().isoformat(),
        "commit checked out": _commit(),
        "python": platform.python_version(),
        "machine": f"{platform.system()} {platform.machine()}, {os.cpu_count()} CPUs",
        "total run time": f"{time.perf_counter() - began:.0f} s",
    }
    from bench import report  # matplotlib is big: not loaded while the workloads run

    # A full run into bench/results of some workloads replaces their sections
    # and keeps the others', so the results stay whole.
    into_results = not (args.quick or args.out)
    if into_results and args.only:
        sections = _merged(out, sections, meta)
    md_path, png_path = report.write(sections, meta, out)
    # Only full results of every workload in bench/results rewrite the README's headline table.
    readme = os.path.join(os.path.dirname(HERE), "README.md")
    if into_results and {s["key"] for s in sections} >= set(WORKLOADS):
        if report.update_readme(readme, sections):
            print(f"updated the headline table in {os.path.relpath(readme)}", file=sys.stderr)
        else:
            print(
                f"no headline-table markers in {os.path.relpath(readme)}; left alone",
                file=sys.stderr,
            )

    for s in sections:
        for t in s["targets"]:
            mark = "n/a" if t["met"] is None else "met" if t["met"] else "NOT MET"
            print(f"{mark:8} {t['target']}: {t['value']}")
    print(f"wrote {os.path.relpath(md_path)} and {os.path.relpath(png_path)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
