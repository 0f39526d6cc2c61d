# SPDX-License-Identifier: MIT
"""scripts/prove: the command line."""
import argparse
import contextlib
import io
import json
import os
import sys
import time

from . import Unanalysable, cache, cfg, induction
from .executor import DEFAULT_TIME_LIMIT, OutOfTime, Prover
from .properties import PROPERTIES
from .state import Violation


# Positions of a bounded run where its caller names none (scripts/plant-faults
# finds the sites such a run reaches with it).
DEFAULT_BOUND = 40


def arguments(argv):
    parser = argparse.ArgumentParser(
        prog="prove",
        description="Prove the comparison routine's object correct on every call, whatever "
                    "its count and length, by an invariant at each loop head; or, on request, "
                    "on every call that decides within a bound of positions.")
    parser.add_argument("objects", nargs="*", default=["build/strncase.o"], metavar="OBJECT")
    parser.add_argument("--bounded", "--bound", dest="bounded", type=int, metavar="B",
                        help="prove only the calls that decide within B positions, whatever "
                             "their count, by running every path to position B")
    parser.add_argument("--time-limit", type=float, default=DEFAULT_TIME_LIMIT, metavar="S",
                        help="seconds an object's proof may take (default %g); past them the "
                             "object is not proved (exit 2)" % DEFAULT_TIME_LIMIT)
    parser.add_argument("--invariants", action="store_true",
                        help="print the facts proved at each loop head")
    parser.add_argument("--counterexample", metavar="FILE",
                        help="write a failing path's counterexample here as JSON")
    options = parser.parse_args(argv)
    if options.bounded is not None and options.bounded < 1:
        parser.error("--bounded needs at least 1 position")
    if options.time_limit <= 0:
        parser.error("--time-limit needs a positive number of seconds")
    return options


class NotProved(Exception):
    """Exit 2: what the prover could not show, and why."""


def _table(properties):
    print("  %-72s %8s %9s" % ("property", "paths", "solver s"))
    for name, text in PROPERTIES:
        print("  %-72s %8d %9.2f" % (text, properties.paths[name], properties.seconds[name]))


def _one_entry(prover):
    problems = prover.properties.one_entry(prover.image)
    if problems:
        raise Violation("one entry", "return", "; ".join(problems))


def bounded(path, options, start, deadline):
    prover = Prover(path, options.bounded, deadline)
    _one_entry(prover)
    prover.watch = frozenset(cfg.cut_points(cfg.reachable(prover), prover.image.entry))
    prover.run()
    elapsed = time.monotonic() - start
    print("%s:" % path)
    _table(prover.properties)
    print("  largest stack depth: %d bytes below the return address" % prover.deepest)
    print("  %d instructions decoded, %d solver calls" % (len(prover.decoded), prover.solver_calls))
    print("%s: proved for every call deciding within %d positions, whatever its count: "
          "%d paths (%d more reach position %d and are outside the claim), %.1f s"
          % (path, options.bounded, prover.paths, prover.pruned, options.bounded, elapsed))


def every_call(path, options, start, deadline):
    proof = induction.Induction(path, deadline)
    prover = proof.prover
    _one_entry(prover)
    widened = True
    try:
        try:
            proof.run()
        except induction.Widened:
            widened = False
            searched = proof.searched
            proof = induction.Induction(path, deadline, widen=False)
            proof.searched = searched
            prover = proof.prover
            proof.run()
    except induction.NotInductive as reason:
        # A fault often shows first as a shape the inference cannot take;
        # the calls that decide soon are searched for it, concretely.
        _search(path, proof, 0, 8, deadline)
        raise NotProved("the invariant is not found: %s%s" % (
            "the loop at " if reason.where else "", reason)) from None
    except Violation as violation:
        head = getattr(violation, "head", None)
        if head is None:
            raise
        _refute(path, proof, head, violation, deadline)
    elapsed = time.monotonic() - start
    print("%s:" % path)
    _table(prover.properties)
    print("  largest stack depth: %d bytes below the return address" % prover.deepest)
    heads = [h for h in sorted(proof.heads.values(), key=lambda h: h.address) if h.initialised]
    print("  loops: %d, headed at %s; at each, an invariant of the facts proposed that no path "
          "refutes, found in %d rounds" % (len(heads), " ".join(h.where for h in heads),
                                           proof.rounds))
    if not widened:
        print("  (found again without widening bounds: the widened invariant fell short)")
    for head in heads:
        print("    %s: %d of %d facts" % (head.where, len(head.candidates), head.proposed))
    if options.invariants:
        for line in proof.invariant_text():
            print("  " + line)
    print("  last round: %d returns, %d arrivals at loop heads; every loop's pass reads a "
          "position or moves to another loop" % (prover.paths, proof.arrivals))
    print("  %d instructions decoded, %d solver calls" % (len(prover.decoded), prover.solver_calls))
    print("%s: proved for every call, whatever its count and length: %d loops by their "
          "invariants, %.1f s" % (path, len(heads), elapsed))


def _refute(path, proof, head, violation, deadline):
    """A property fails under the invariant at `head`: a call that reaches
    the failing position with concrete positions shows the fault, with a
    counterexample that replays; failing that the object is not proved.
    The invariant admits the fault from the smallest p its facts allow,
    where a real call may not yet be in the loop that shows it (the raw
    blocks come after the first stretches): the search is made again at
    each position where an agreeing call moves on to another loop, and at
    a few later positions the invariant admits it at."""
    position = violation.position
    if position is not None and position <= 2048:
        # Where the invariant admits it first, where an agreeing call
        # changes loop, then the later positions it admits it at; none
        # twice (a search that found no call in the rounds finds none
        # again).
        positions = [position] + [
            later for later in induction.loops_met_by_agreeing_call(path, proof.cuts, deadline)
            if later > position] + violation.positions
        for at in positions:
            if at not in proof.searched:
                proof.searched.add(at)
                _search(path, proof, at, violation.span, deadline)
    _search(path, proof, 0, 8, deadline)
    raise NotProved("under the invariant found at the loop at %s: %s (at p = %s; no call "
                    "that reaches that position shows it)" % (head.where, violation.detail,
                                                              position))


def _search(path, proof, position, span, deadline):
    """Raises the Violation of a call that reaches `position` and fails
    within `span` positions more, with its counterexample, if there is one."""
    try:
        induction.counterexample_near(path, proof.cuts, position, span, deadline)
    except Violation as concrete:
        raise concrete from None


def prove(path, options, kept_proofs=None):
    """Proves one object, or reports the kept proof of one the same in all
    a proof depends on (prover/cache.py), and keeps a new proof there."""
    start = time.monotonic()
    deadline = start + options.time_limit
    if kept_proofs is None:
        _prove(path, options, start, deadline)
        return
    name = kept_proofs.name(path)
    held = kept_proofs.lock(name, deadline)
    if held is None:
        raise NotProved("out of time: the limit of %g s ran out (--time-limit) while the proof "
                        "of an object the same in all a proof depends on ran beside it"
                        % options.time_limit)
    with held:
        kept = kept_proofs.kept(name)
        if kept is not None:
            sys.stdout.write(_as_kept(path, *kept))
            return
        report = io.StringIO()
        try:
            with contextlib.redirect_stdout(report):
                _prove(path, options, start, deadline)
        finally:
            sys.stdout.write(report.getvalue())
        kept_proofs.keep(name, path, report.getvalue())


def _as_kept(path, first, given, report):
    """A kept proof's report, for `path`: its lines name `path`, and the
    claim says which object the proof was made on (`first`, absolute;
    `given`, as its report names it)."""
    lines = [path + line[len(given):] if line.startswith(given + ":") else line
             for line in report.splitlines()]
    if os.path.realpath(first) == os.path.realpath(path):
        lines[-1] += ", kept from an earlier proof of this object"
    else:
        lines[-1] += ", the proof of %s, the same as this object in all a proof depends on" % first
    return "\n".join(lines) + "\n"


def _prove(path, options, start, deadline):
    try:
        if options.bounded is not None:
            bounded(path, options, start, deadline)
        else:
            every_call(path, options, start, deadline)
    except OutOfTime:
        raise NotProved("out of time: the limit of %g s ran out (--time-limit)"
                        % options.time_limit) from None


def main(argv):
    options = arguments(argv)
    sys.setrecursionlimit(1_000_000)
    kept_proofs = cache.Cache.from_environment(
        ["bounded", options.bounded] if options.bounded is not None else
        ["every call", options.invariants])
    for path in options.objects:
        try:
            prove(path, options, kept_proofs)
        except NotProved as reason:
            print("%s: not proved: %s" % (path, reason), file=sys.stderr)
            if options.bounded is None:
                print("%s: the bounded claim stays available: --bounded B" % path,
                      file=sys.stderr)
            return 2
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
