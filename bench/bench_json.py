# SPDX-License-Identifier: MIT
"""Reads the benchmark's JSON output into the figures that the plot and the
recorded table (docs/performance.md) show: cycles a position and a call for
each case and kernel, and the routine's ratios to the other kernels (the
plain loop is the fastest of its builds), as medians with their
interquartile range over the repetitions.
"""
import json
import sys

KERNELS = ("routine", "plain", "floor", "call floor", "decision floor")
SPREAD = ("q1", "median", "q3")
# Every counter a case must have for the plot and the table.
COUNTERS = tuple(f"{k} cyc/pos" for k in KERNELS) + \
    tuple(f"{k} cyc/call" for k in KERNELS if k != "floor") + \
    tuple(f"routine/{k}" for k in KERNELS if k != "routine") + ("quiet",)
# The plain loop's builds, each in both shapes ("diff": the difference
# tested before the end); "plain" is the fastest of them in each repetition.
PLAIN_BUILDS = tuple(f"{build}{shape}" for build in (
    "gcc -O2", "gcc -O3", "clang -O2", "clang -O3", "gcc flags", "clang flags")
    for shape in ("", " diff"))


class Run:
    def __init__(self, path):
        with open(path) as source:
            results = json.load(source)
        self.context = results.get("context", {})
        # {case: {counter: {statistic: value}}}
        self.cases = {}
        # Repetitions run shuffled: the order in which the cases were
        # registered is the order to show them in.
        self._order = {}
        self.repetitions = 1
        for bench in results["benchmarks"]:
            self._keep(bench)

    def _keep(self, bench):
        if bench.get("error_occurred"):
            return
        case = bench["run_name"].removesuffix("/real_time")
        if bench.get("run_type") == "aggregate":
            statistics = (bench["aggregate_name"],)
            self.repetitions = max(self.repetitions, bench.get("repetitions", 1))
        elif bench.get("repetitions", 1) <= 1:
            statistics = SPREAD
        else:
            return
        self._order[case] = min(self._order.get(case, bench["family_index"]),
                                bench["family_index"])
        figures = self.cases.setdefault(case, {})
        for counter in COUNTERS + tuple(f"plain {b} cyc/call" for b in PLAIN_BUILDS):
            if counter in bench:
                for statistic in statistics:
                    figures.setdefault(counter, {})[statistic] = bench[counter]

    def complete_cases(self):
        """Cases with the spread of every counter, in the order the
        benchmark lists them."""
        return sorted((case for case, counters in self.cases.items()
                       if all(statistic in counters.get(c, {})
                              for c in COUNTERS for statistic in SPREAD)),
                      key=self._order.get)

    def figure(self, case, kernel, counter="cyc/pos"):
        return self.cases[case][f"{kernel} {counter}"]["median"]

    def ratio(self, case, kernel):
        """(q1, median, q3) of the routine's time over the kernel's, each
        ratio formed within one repetition, in which the kernels took turns."""
        spread = self.cases[case][f"routine/{kernel}"]
        return tuple(spread[statistic] for statistic in SPREAD)

    def fastest_plain(self, case):
        """The build of the plain loop with the least median cycles a call."""
        builds = [b for b in PLAIN_BUILDS if f"plain {b} cyc/call" in self.cases[case]]
        return min(builds, key=lambda b: self.figure(case, f"plain {b}", "cyc/call"),
                   default="")

    def quiet_share(self, case):
        """The median share of a repetition's rotations that were counted."""
        return self.cases[case]["quiet"]["median"]

    def core_ghz(self):
        return float(self.context.get("core_ghz", "nan"))

    def core(self):
        """The core the run measured, as the benchmark named it from
        /proc/cpuinfo; runs from before it did so name none."""
        return self.context.get("core", "a core the run did not name")


def load(path):
    """The run in path and its complete cases; exits when it has none."""
    run = Run(path)
    cases = run.complete_cases()
    if not cases:
        sys.exit(f"{path}: no case with every counter's median and quartiles")
    return run, cases


def length(case):
    """The positions of a case of one string length, or None."""
    size = case.rpartition("/")[2]
    return int(size) if size.isdigit() else None
