# SPDX-License-Identifier: MIT
"""The routine's cycles over the plain loop's (its fastest build), over the
load floor's and, for short pairs, over the two call floors', with their spread
over the repetitions, from the benchmark's JSON output.

usage: plot.py RESULTS.json OUTPUT.png
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from bench_json import length, load  # noqa: E402

RATIOS = (("plain", "routine / plain loop", "o", "tab:blue"),
          ("floor", "routine / load floor", "^", "tab:orange"))
SHORT_RATIOS = RATIOS + (("call floor", "routine / call floor", "s", "tab:green"),
                         ("decision floor", "routine / decision floor", "D", "tab:red"))
SWEEPS = (("equal_mixed_case", "equal but for case, random case per byte"),
          ("equal_same_case", "equal, same case"))
SHORT_CASES = (("differ_short", "differ at a\nrandom position,\n1-32"),
               ("differ_drawn", "differ, drawn\nper call, 1-32"),
               ("stop_first", "stop at the\nfirst byte"),
               ("real_world", "real-world\nprofile, 3-6"),
               ("lengths_drawn", "lengths\ndrawn, 1-16"),
               ("real_world_drawn", "real-world,\ndrawn, 3-6"),
               ("stop_first_drawn", "first byte,\ndrawn, 1-16"))


def size_label(n):
    return f"{n // 1024} Ki" if n >= 1024 and n % 1024 == 0 else str(n)


def draw_ratio(ax, run, cases, xs, kernel, label, marker, colour, joined=True):
    """joined: a line through the points, for a sweep of one case's lengths."""
    if not cases:
        return
    low, mid, high = zip(*(run.ratio(case, kernel) for case in cases))
    ax.errorbar(xs, mid, yerr=([m - lo for m, lo in zip(mid, low)],
                               [hi - m for m, hi in zip(mid, high)]),
                fmt=marker + ("-" if joined and len(xs) > 3 else ""), color=colour,
                capsize=3, markersize=5, label=label)


def finish(ax, title):
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_title(title, fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    if ax.get_legend_handles_labels()[0]:
        ax.legend(fontsize=8, loc="best")
    else:
        ax.text(0.5, 0.5, "not in this run", transform=ax.transAxes, ha="center")


def plot_sweep(ax, run, cases, prefix, title):
    sweep = sorted((c for c in cases if c.startswith(prefix + "/")), key=length)
    lengths = [length(c) for c in sweep]
    # The two series sit a little apart so that their bars stay apart.
    for shift, (kernel, label, marker, colour) in zip((0.94, 1.06), RATIOS):
        draw_ratio(ax, run, sweep, [n * shift for n in lengths], kernel, label, marker,
                   colour)
    ax.set_xscale("log", base=2)
    ax.set_xticks(lengths, [size_label(n) for n in lengths], fontsize=8)
    ax.minorticks_off()
    ax.set_xlabel("positions compared")
    finish(ax, title)


def plot_short_cases(ax, run, cases):
    shown = [(c, label) for prefix, label in SHORT_CASES
             for c in cases if c.startswith(prefix + "/")]
    for offset, (kernel, label, marker, colour) in zip((-0.21, -0.07, 0.07, 0.21), SHORT_RATIOS):
        draw_ratio(ax, run, [c for c, _ in shown],
                   [i + offset for i in range(len(shown))], kernel, label, marker, colour,
                   joined=False)
    ax.set_xticks(range(len(shown)),
                  [f"{label}\n{run.figure(c, 'routine', 'cyc/call'):.1f} / "
                   f"{run.figure(c, 'plain', 'cyc/call'):.1f}" for c, label in shown],
                  fontsize=8)
    ax.set_xlabel("beneath each: cycles a call, routine / plain loop", fontsize=9)
    ax.set_xlim(-0.5, len(shown) - 0.5)
    finish(ax, "short pairs, cycled")


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__.strip())
    run, cases = load(argv[1])

    fig, axes = plt.subplots(1, 3, figsize=(18, 5.8), sharey=True,
                             gridspec_kw={"width_ratios": [3, 3, 5]})
    for ax, (prefix, title) in zip(axes, SWEEPS):
        plot_sweep(ax, run, cases, prefix, title)
    plot_short_cases(axes[2], run, cases)
    axes[0].set_ylabel("ratio of cycles a position (below 1: the routine is faster)")
    fig.suptitle(
        f"strncasecmp, i386: medians of {run.repetitions} repetitions, bars their interquartile "
        "range (the kernels take turns in each);\n"
        f"{run.core()} at about {run.core_ghz():.2f} GHz, {run.context.get('date', '')}",
        fontsize=11)
    fig.tight_layout()
    fig.savefig(argv[2], dpi=110)
    print(f"wrote {argv[2]}")


if __name__ == "__main__":
    main(sys.argv)
