# SPDX-License-Identifier: MIT
"""Prints the table of a recorded run (docs/performance.md), in markdown,
from the benchmark's JSON output.

usage: readme_table.py RESULTS.json
"""
import sys

from bench_json import length, load

LABELS = (("equal_mixed_case", "equal but for case, {}"),
          ("equal_same_case", "same case, {}"),
          ("differ_short", "differ at a random position, {}"),
          ("differ_drawn", "differ at a random position, drawn per call, {}"),
          ("stop_first", "stop at the first byte ({} letters)"),
          ("real_world", "real-world profile, counts {}"),
          ("lengths_drawn", "lengths drawn per call, {}"),
          ("real_world_drawn", "real-world profile drawn per call, counts {}"),
          ("stop_first_drawn", "stop at the first byte, lengths drawn, {}"))


def label(case):
    prefix, _, size = case.rpartition("/")
    n = length(case)
    if n is not None and n >= 1024 and n % 1024 == 0:
        size = f"{n // 1024} KiB"
    return dict(LABELS).get(prefix, prefix + ", {}").format(size)


def cycles(value):
    return f"{value:.1f}" if value < 100 else f"{value:.0f}"


def ratio_cell(run, case, kernel):
    low, mid, high = run.ratio(case, kernel)
    return f"{mid:.2f} ({low:.2f}-{high:.2f})"


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__.strip())
    run, cases = load(argv[1])
    print(f"Recorded run of {run.context.get('date', 'an unknown date')} on {run.core()}, "
          f"about {run.core_ghz():.2f} GHz: medians of {run.repetitions} repetitions in cycles; "
          "in brackets, the interquartile range of each ratio, formed within each "
          "repetition, in which the kernels took turns; plain, the fastest build of the "
          "plain loop in each repetition, and the build fastest over the repetitions; "
          "counted, the median share "
          "of a repetition's rotations of the kernels that ran while the host probe "
          "found the core to itself.")
    print()
    print("| case | routine cyc/pos | plain cyc/pos | floor cyc/pos "
          "| routine cyc/call | plain cyc/call | call floor cyc/call | decision floor cyc/call "
          "| routine/plain | routine/call floor | routine/decision floor | routine/floor "
          "| fastest plain | counted |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|")
    for case in cases:
        cells = [label(case)]
        cells += [f"{run.figure(case, k):.2f}" for k in ("routine", "plain", "floor")]
        cells += [cycles(run.figure(case, k, "cyc/call"))
                  for k in ("routine", "plain", "call floor", "decision floor")]
        cells += [ratio_cell(run, case, k)
                  for k in ("plain", "call floor", "decision floor", "floor")]
        cells += [run.fastest_plain(case), f"{100 * run.quiet_share(case):.0f}%"]
        print("| " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main(sys.argv)
