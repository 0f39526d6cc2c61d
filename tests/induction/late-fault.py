# SPDX-License-Identifier: MIT
"""A fault that only a call past the first stretches shows is still refused.

In the long object, the cursor's step after a stop in a raw block at its
fifth position is made one short: the walk then reads that position again.
Under the invariant the fault shows at the smallest p the folded loop's
facts admit, where no real call is in the raw blocks yet, so a search among
the calls deciding near that p finds nothing. The search made during the
rounds (which may meet the fault at a later p, or not, as the solver's
timing goes) is left out here, so that the verdict rests on the search the
prover makes where the invariant fails: it must be a counterexample, not
"not proved".

  late-fault.py LONG_OBJECT WORK_DIR
"""
import json
import re
import sys

from prover import cfg, cli, induction
from prover.executor import Prover

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from soundness import patched_copy  # noqa: E402


def raw_stop_step(path):
    """The `add $4, reg` of the ladder of steps after a raw stop: each
    `add $k, reg` (k = 1..7) followed by a jump, all on one register."""
    prover = Prover(path, 8)
    instructions = sorted(cfg.reachable(prover).items())
    steps = {}
    for (address, insn), (_, after) in zip(instructions, instructions[1:]):
        found = re.fullmatch(r"(e[a-d]x|e[sd]i|ebp), ([1-7])", insn.op_str)
        if insn.mnemonic == "add" and found and after.mnemonic == "jmp" and insn.size == 3:
            steps.setdefault(found.group(1), {})[int(found.group(2))] = insn
    ladder = next((s for s in steps.values() if len(s) >= 6), None)
    return prover.image, ladder and ladder.get(4)


def main():
    path, work = sys.argv[1], sys.argv[2]
    sys.setrecursionlimit(1_000_000)
    image, site = raw_stop_step(path)
    if site is None:
        print("FAILED: no ladder of steps after a raw stop in %s" % path)
        return 1
    faulted = patched_copy(path, image, site.address + 2, 3, "%s/late-fault.o" % work)

    rounds_running = [False]
    run, search = induction.Induction.run, induction.counterexample_near

    def run_without_search(self):
        rounds_running[0] = True
        try:
            return run(self)
        finally:
            rounds_running[0] = False

    induction.Induction.run = run_without_search
    induction.counterexample_near = lambda *a: None if rounds_running[0] else search(*a)
    counterexample = "%s/late-fault.json" % work
    status = cli.main([faulted, "--counterexample", counterexample])
    if status != 1:
        print("FAILED: the raw stop's step at %s made one short is not refuted (exit %d)"
              % (image.where(site.address), status))
        return 1
    found = json.load(open(counterexample))
    if found["property"] != "string reads":
        print("FAILED: its counterexample is of '%s', not 'string reads'" % found["property"])
        return 1
    print("late fault: the raw stop's step made one short, refuted by a call past the first "
          "stretches")
    return 0


if __name__ == "__main__":
    sys.exit(main())
