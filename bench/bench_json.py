"""Reads the benchmark's JSON output into the figures that the plot and the
README's table show: cycles a position and a call for each case and kernel,
as medians with their interquartile range over the repetitions.
"""
import json
import sys

KERNELS = ("routine", "plain", "floor")
COUNTERS = ("cyc/pos", "cyc/call")
SPREAD = ("q1", "median", "q3")


class Run:
    def __init__(self, path):
        with open(path) as source:
            results = json.load(source)
        self.context = results.get("context", {})
        # {case: {kernel: {counter: {statistic: value}}}}
        self.cases = {}
        # Repetitions run shuffled: the order in which the cases were
        # registered is the order to show them in.
        self._order = {}
        self.repetitions = 1
        for bench in results["benchmarks"]:
            self._keep(bench)

    def _keep(self, bench):
        name = bench["run_name"].removesuffix("/real_time")
        case, _, kernel = name.rpartition("/")
        if kernel not in KERNELS or bench.get("error_occurred"):
            return
        if bench.get("run_type") == "aggregate":
            statistics = (bench["aggregate_name"],)
            self.repetitions = max(self.repetitions, bench.get("repetitions", 1))
        elif bench.get("repetitions", 1) <= 1:
            statistics = SPREAD
        else:
            return
        self._order[case] = min(self._order.get(case, bench["family_index"]),
                                bench["family_index"])
        figures = self.cases.setdefault(case, {}).setdefault(kernel, {})
        for counter in COUNTERS:
            if counter in bench:
                for statistic in statistics:
                    figures.setdefault(counter, {})[statistic] = bench[counter]

    def complete_cases(self):
        """Cases with every kernel's spread of every counter, in the order
        the benchmark lists them."""
        return sorted((case for case, kernels in self.cases.items()
                       if all(statistic in kernels.get(k, {}).get(c, {})
                              for k in KERNELS for c in COUNTERS for statistic in SPREAD)),
                      key=self._order.get)

    def figure(self, case, kernel, counter="cyc/pos"):
        return self.cases[case][kernel][counter]["median"]

    def ratio(self, case, kernel, counter="cyc/pos"):
        """(low, median, high) of the routine's figure over the kernel's.

        Repetitions run shuffled, so the two kernels' repetitions do not pair
        up: the range is where the ratio lies while both stay within their
        interquartile ranges.
        """
        routine = self.cases[case]["routine"][counter]
        other = self.cases[case][kernel][counter]
        return (routine["q1"] / other["q3"], routine["median"] / other["median"],
                routine["q3"] / other["q1"])

    def core_ghz(self):
        return float(self.context.get("core_ghz", "nan"))


def load(path):
    """The run in path and its complete cases; exits when it has none."""
    run = Run(path)
    cases = run.complete_cases()
    if not cases:
        sys.exit(f"{path}: no case with all three kernels' medians and quartiles")
    return run, cases


def length(case):
    """The positions of a case of one string length, or None."""
    size = case.rpartition("/")[2]
    return int(size) if size.isdigit() else None
