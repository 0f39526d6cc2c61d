# SPDX-License-Identifier: MIT
"""A second solver, run as a process beside z3 on the checks of cursor,
end and count arithmetic alone (no memory): cvc5 with the bit-vectors
solved as integers.

Those checks are sums and unsigned bounds of 32-bit words, such as "the
cursor less its start is 0 or at most the count left". A bit-blasting
solver must find that no carry breaks the bound, which takes it seconds on
some; as integers they are linear arithmetic, which cvc5 settles in a
fraction of one. Its integer form is far slower than bit-blasting on
others, so the two race: z3 runs in a context of its own, which cvc5's
answer interrupts, and whichever answers first is taken (on a single CPU
they take turns). An answer is "unsat" (the facts hold) or "sat"; anything
else, a missing cvc5 included, is no answer, and the check is z3's alone.
"""
import os
import shutil
import subprocess
import tempfile
import threading

import z3

CVC5 = shutil.which("cvc5")


def available():
    return CVC5 is not None and not os.environ.get("STRNCASE_PROVER_Z3_ONLY")


# Where the two cannot run at once: seconds z3's first try is given before
# cvc5, as z3 settles most of these checks within them, and seconds cvc5
# is given then, as it settles those it can within about one.
FIRST_ALONE = 0.3
CVC5_ALONE = 1.5


def solve(goal, tries, seconds):
    """z3.unsat, z3.sat or z3.unknown for `goal` (z3 assertions): each of
    `tries` ((make_solver(ctx), seconds), in turn) in a context of its own,
    with cvc5 beside them for `seconds` where it is there; on a single CPU,
    where a race would halve each, in turn."""
    context = z3.Context()
    goal = [a.translate(context) for a in goal]
    if available() and len(os.sched_getaffinity(0)) < 2:
        return _in_turn(goal, context, tries, seconds)
    race = _Cvc5(goal, seconds) if available() else None
    try:
        for make, limit in tries:
            if race is not None and race.result is not None:
                return race.result
            result = _z3(goal, context, make, limit, race)
            if race is not None and race.result is not None:
                return race.result
            if result != z3.unknown:
                return result
        return race.answer() if race is not None else z3.unknown
    finally:
        if race is not None:
            race.stop()


def _z3(goal, context, make, limit, race=None):
    """One of z3's tries, which `race`'s answer may interrupt."""
    solver = make(context)
    solver.add(*goal)
    solver.set("timeout", max(1, int(limit * 1000)))
    if race is None:
        return solver.check()
    with race.lock:
        race.running.append(context)
    try:
        return solver.check()
    finally:
        with race.lock:
            race.running.clear()


def _in_turn(goal, context, tries, seconds):
    if tries:
        make, limit = tries[0]
        result = _z3(goal, context, make, min(limit, FIRST_ALONE))
        if result != z3.unknown:
            return result
    cvc5 = _Cvc5(goal, min(seconds, CVC5_ALONE))
    try:
        result = cvc5.answer()
    finally:
        cvc5.stop()
    for make, limit in tries:
        if result != z3.unknown:
            break
        result = _z3(goal, context, make, limit)
    return result


class _Cvc5:
    def __init__(self, goal, seconds):
        solver = z3.Solver(ctx=goal[0].ctx) if goal else z3.Solver()
        solver.add(*goal)
        self.file = tempfile.NamedTemporaryFile("w", prefix="strncase-goal-", suffix=".smt2")
        self.file.write("(set-logic QF_BV)\n" + solver.to_smt2())
        self.file.flush()
        self.result, self.running, self.lock = None, [], threading.Lock()
        self.process = subprocess.Popen(
            [CVC5, "--solve-bv-as-int=iand", "--tlimit=%d" % max(1, int(seconds * 1000)),
             self.file.name], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.watcher = threading.Thread(target=self._watch, daemon=True)
        self.watcher.start()

    def _watch(self):
        words = self.process.stdout.read().split()
        answer = {"unsat": z3.unsat, "sat": z3.sat}.get(words[-1] if words else None)
        if self.process.wait() == 0 and answer is not None:
            self.result = answer
            with self.lock:
                for context in self.running:
                    context.interrupt()

    def answer(self):
        """cvc5's answer once it has ended, z3.unknown for none."""
        self.process.wait()
        self.watcher.join()
        return self.result if self.result is not None else z3.unknown

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.watcher.join()
        self.process.stdout.close()
        self.file.close()
