"""Writes the results: a Markdown report, a PNG plot and the raw data as JSON."""

import json
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def _table(columns, rows):
    lines = ["| " + " | ".join(columns) + " |", "|" + "---|" * len(columns)]
    lines += ["| " + " | ".join(str(c).replace("|", "\\|") for c in row) + " |" for row in rows]
    return lines


def _mark(met):
    return "n/a" if met is None else ("met" if met else "**not met**")


def markdown(sections, meta, plot_name):
    lines = ["# Benchmark results", ""]
    lines += [f"- {k}: {v}" for k, v in meta.items()]
    lines += ["", "Ratios are measured in the same run and are the headline figures; "
              "absolute times depend on the machine.", ""]

    lines += ["## Targets", ""]
    rows = [[t["target"], _mark(t["met"]), t["value"]] for s in sections for t in s["targets"]]
    lines += _table(["target", "result", "measured"], rows) + [""]

    for s in sections:
        lines += [f"## {s['title']}", "", s["about"], ""]
        if s["rows"]:
            lines += _table(s["columns"], s["rows"]) + [""]
        for extra in s.get("extra_tables", []):
            lines += [f"{extra['caption']}:", ""] + _table(extra["columns"], extra["rows"]) + [""]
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
    for ax, s in zip(axes.flat, shown):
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
            ax.axhline(p["limit"], color="red", linestyle="--", linewidth=0.8, label=f"target {p['limit']}")
        ax.legend(fontsize=7)
        ax.grid(axis="y", alpha=0.3)
    for ax in list(axes.flat)[len(shown):]:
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
        json.dump({"meta": meta, "sections": sections}, f, indent=1, ensure_ascii=False, default=str)
    return md_path, png_path
