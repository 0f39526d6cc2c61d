"""Time per position against string length, from the benchmark's JSON output.

usage: plot.py RESULTS.json OUTPUT.png
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib import ticker  # noqa: E402

KERNELS = (("routine", "routine", "o-"), ("plain", "plain loop", "s--"),
           ("floor", "load floor", "^:"))
SWEEPS = (("equal_mixed_case", "equal but for case, random case per byte"),
          ("equal_same_case", "equal, same case"))
SHORT_CASES = (("differ_short", "differ at a random\nposition, 1-32"),
               ("stop_first", "stop at the\nfirst byte"))


def representative_runs(benchmarks):
    """The median of each benchmark's repetitions, or its one run."""
    medians = {b["run_name"]: b for b in benchmarks
               if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median"}
    singles = {b["run_name"]: b for b in benchmarks
               if b.get("run_type") == "iteration" and b["run_name"] not in medians}
    return list(medians.values()) + list(singles.values())


def figures(runs):
    """{(case, size): {kernel: ns per position}} from names case/size/kernel."""
    table = {}
    for run in runs:
        parts = run["run_name"].split("/")
        if len(parts) < 3 or "ns/pos" not in run:
            continue
        table.setdefault((parts[0], parts[1]), {})[parts[2]] = run["ns/pos"]
    return table


def size_label(n):
    return f"{n // 1024}K" if n >= 1024 and n % 1024 == 0 else str(n)


def plot_sweeps(axes, table):
    for ax, (case, title) in zip(axes, SWEEPS):
        lengths = sorted(int(size) for c, size in table if c == case)
        for kernel, label, style in KERNELS:
            points = [(n, table[(case, str(n))].get(kernel)) for n in lengths]
            points = [(n, t) for n, t in points if t is not None]
            if points:
                ax.plot(*zip(*points), style, label=label)
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xticks(lengths, [size_label(n) for n in lengths], fontsize=8)
        ax.yaxis.set_major_formatter(ticker.FormatStrFormatter("%g"))
        ax.yaxis.set_minor_formatter(ticker.FormatStrFormatter("%g"))
        ax.tick_params(axis="y", which="minor", labelsize=7)
        ax.set_title(title, fontsize=10)
        ax.set_xlabel("positions compared")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("ns per position")
    axes[0].legend()


def plot_short_cases(ax, table):
    width = 0.25
    for offset, (kernel, label, _) in enumerate(KERNELS):
        xs, heights = [], []
        for i, (case, _) in enumerate(SHORT_CASES):
            for (c, _size), kernels in table.items():
                if c == case and kernel in kernels:
                    xs.append(i + (offset - 1) * width)
                    heights.append(kernels[kernel])
        ax.bar(xs, heights, width, label=label)
    ax.set_xticks(range(len(SHORT_CASES)), [label for _, label in SHORT_CASES], fontsize=8)
    ax.set_title("short pairs, cycled", fontsize=10)
    ax.set_ylabel("ns per position")
    ax.grid(True, axis="y", alpha=0.3)


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__.strip())
    with open(argv[1]) as source:
        results = json.load(source)
    table = figures(representative_runs(results["benchmarks"]))
    if not table:
        sys.exit(f"{argv[1]}: no ns/pos figures to plot")

    fig, axes = plt.subplots(1, 3, figsize=(14, 4.8),
                             gridspec_kw={"width_ratios": [3, 3, 2]})
    axes[1].sharey(axes[0])
    plot_sweeps(axes[:2], table)
    plot_short_cases(axes[2], table)
    context = results.get("context", {})
    fig.suptitle("strncasecmp, i386: time per position (medians); core at about "
                 f"{float(context.get('core_ghz', 'nan')):.2f} GHz, "
                 f"{context.get('date', '')}", fontsize=11)
    fig.tight_layout()
    fig.savefig(argv[2], dpi=110)
    print(f"wrote {argv[2]}")


if __name__ == "__main__":
    main(sys.argv)
