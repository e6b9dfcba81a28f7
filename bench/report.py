"""Writes the results: a Markdown report, a PNG plot and the raw data as JSON."""

import json
import os

import matplotlib as mpl

mpl.use("Agg")
import matplotlib.pyplot as plt


def _table(columns, rows):
    lines = ["| " + " | ".join(columns) + " |", "|" + "---|" * len(columns)]
    lines += ["| " + " | ".join(str(c).replace("|", "\\|") for c in row) + " |" for row in rows]
    return lines


def _mark(met):
    return "n/a" if met is None else ("met" if met else "**not met**")


HEADLINE_COLUMNS = ["workload", "ombrel", "compared with"]
README_BEGIN = (
    "<!-- headline table: written by `python -m bench` from bench/results; do not edit -->"
)
README_END = "<!-- end of headline table -->"


def headline_rows(sections):
    """The headline table: each section's summary rows, in section order."""
    rows = [
        [h["workload"], h["ours"], h["compared"]] for s in sections for h in s.get("headline", [])
    ]
    polls = [s["least_sleeps_met"] for s in sections if "least_sleeps_met" in s]
    if polls:
        rows.append(
            [
                "`join()` polls with the real 0.25 s sleep",
                "no run made more sleeps than the polling needs"
                if all(polls)
                else "more than the least the polling allows in some runs (see the Targets)",
                (
                    "the least: one sleep for targets under 0.25 s, floor(d / 0.25) + 1 for "
                    "targets of d s, two for a large result"
                ),
            ]
        )
    return rows


def headline_table(sections):
    return _table(HEADLINE_COLUMNS, headline_rows(sections))


def markdown(sections, meta, plot_name):
    lines = ["# Benchmark results", ""]
    lines += [f"- {k}: {v}" for k, v in meta.items()]
    lines += [
        "",
        (
            "Ratios are measured in the same run and are the headline figures; "
            "absolute times depend on the machine. Every time is a whole time (nothing is "
            "subtracted). `Pcall` is measured twice: with an early-returning sleep (its "
            "join()'s `time.sleep(0.25)` returns as soon as a child ends or a record is waiting, "
            "so the figure is its own cost; speed targets are judged on it) and with the real "
            "0.25 s sleep (what users see)."
        ),
        "",
    ]

    if any(s.get("headline") for s in sections):
        lines += ["## Headline", "", *headline_table(sections), ""]

    lines += ["## Targets", ""]
    rows = [[t["target"], _mark(t["met"]), t["value"]] for s in sections for t in s["targets"]]
    lines += [*_table(["target", "result", "measured"], rows), ""]

    stamped = "kept from earlier runs" in meta  # then each section says when it was measured
    for s in sections:
        lines += [f"## {s['title']}", ""]
        if stamped and s.get("measured"):
            lines += [f"Measured {s['measured']}.", ""]
        lines += [s["about"], ""]
        if s["rows"]:
            lines += [*_table(s["columns"], s["rows"]), ""]
        for extra in s.get("extra_tables", []):
            lines += [f"{extra['caption']}:", "", *_table(extra["columns"], extra["rows"]), ""]
        lines += [f"- {n}" for n in s["notes"]]
        if s["notes"]:
            lines.append("")
    if any(s.get("plot") for s in sections):
        lines += [f"![benchmark plot]({plot_name})", ""]
    return "\n".join(lines)


def plot(sections, path):
    shown = [s for s in sections if s.get("plot")]
    if not shown:
        return
    cols = 2
    rows = (len(shown) + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(13, 4.2 * rows), squeeze=False)
    for ax, s in zip(axes.flat, shown, strict=False):
        p = s["plot"]
        groups, series = p["groups"], p["series"]
        width = 0.8 / len(series)
        for i, one in enumerate(series):
            xs = [g + (i - (len(series) - 1) / 2) * width for g in range(len(groups))]
            ax.bar(xs, one["values"], width, label=one["label"])
        ax.set_xticks(range(len(groups)), groups, fontsize=8)
        ax.set_title(p["title"], fontsize=10)
        ax.set_ylabel(p["ylabel"])
        if p.get("log"):
            ax.set_yscale("log")
        ax.axhline(1.0, color="black", linewidth=0.8)
        if p.get("limit") is not None:
            ax.axhline(
                p["limit"], color="red", linestyle="--", linewidth=0.8, label=f"target {p['limit']}"
            )
        ax.legend(fontsize=7)
        ax.grid(axis="y", alpha=0.3)
    for ax in list(axes.flat)[len(shown) :]:
        ax.set_visible(False)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def write(sections, meta, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    md_path = os.path.join(out_dir, "results.md")
    png_path = os.path.join(out_dir, "results.png")
    plot(sections, png_path)
    with open(md_path, "w", encoding="utf-8") as f:
        f.write(markdown(sections, meta, "results.png"))
    with open(os.path.join(out_dir, "results.json"), "w", encoding="utf-8") as f:
        json.dump(
            {"meta": meta, "sections": sections}, f, indent=1, ensure_ascii=False, default=str
        )
    return md_path, png_path


def update_readme(path, sections):
    """Replace the headline table between the markers in the README at ``path``.

    Returns False (and leaves the file alone) when the markers are missing.
    """
    with open(path, encoding="utf-8") as f:
        text = f.read()
    begin, end = text.find(README_BEGIN), text.find(README_END)
    if begin < 0 or end < begin:
        return False
    table = "\n".join(headline_table(sections))
    text = text[:begin] + README_BEGIN + "\n" + table + "\n" + text[end:]
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return True
