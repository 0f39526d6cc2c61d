# SPDX-License-Identifier: MIT
"""scripts/prove: the command line."""
import argparse
import json
import sys
import time

from . import Unanalysable
from .executor import Prover
from .properties import PROPERTIES
from .state import Violation

DEFAULT_BOUND = 40


def arguments(argv):
    parser = argparse.ArgumentParser(
        prog="prove",
        description="Prove the comparison routine's object correct on every call that "
                    "decides within a bound of positions, whatever its count.")
    parser.add_argument("objects", nargs="*", default=["build/strncase.o"], metavar="OBJECT")
    parser.add_argument("--bound", type=int, default=DEFAULT_BOUND, metavar="B",
                        help="positions a call may take to decide (default %d)" % DEFAULT_BOUND)
    parser.add_argument("--counterexample", metavar="FILE",
                        help="write a failing path's counterexample here as JSON")
    return parser.parse_args(argv)


def prove(path, options):
    start = time.perf_counter()
    prover = Prover(path, options.bound)
    problems = prover.properties.one_entry(prover.image)
    if problems:
        raise Violation("one entry", "return", "; ".join(problems))
    prover.run()
    elapsed = time.perf_counter() - start
    print("%s:" % path)
    print("  %-72s %8s %9s" % ("property", "paths", "solver s"))
    for name, text in PROPERTIES:
        print("  %-72s %8d %9.2f" % (text, prover.properties.paths[name],
                                      prover.properties.seconds[name]))
    print("  largest stack depth: %d bytes below the return address" % prover.deepest)
    print("  %d instructions decoded, %d solver calls" % (len(prover.decoded), prover.solver_calls))
    print("%s: proved for every call deciding within %d positions, whatever its count: "
          "%d paths (%d more reach position %d and are outside the claim), %.1f s"
          % (path, options.bound, prover.paths, prover.pruned, options.bound, elapsed))


def main(argv):
    options = arguments(argv)
    for path in options.objects:
        try:
            prove(path, options)
        except Unanalysable as reason:
            print("%s: cannot analyse: %s" % (path, reason), file=sys.stderr)
            return 2
        except Violation as violation:
            report = violation.report or {
                "object": path, "property": violation.prop, "s1": 0, "s2": 0, "n": 0,
                "ctype_tolower_value": 0, "memory": {}, "expected": None, "actual": None,
                "offending": {"kind": violation.kind, "address": None, "size": None,
                              "detail": violation.detail}}
            print("%s: FAILS: %s" % (path, violation.detail))
            from .counterexample import readable
            print(readable(report))
            if options.counterexample:
                with open(options.counterexample, "w") as out:
                    json.dump(report, out, indent=1)
                    out.write("\n")
            return 1
    return 0
