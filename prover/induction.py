# SPDX-License-Identifier: MIT
"""Every count and length, for an object whose walk is one loop.

The loop's invariant is found from the code: the states at the loop head
before the first position and before the second give each register as a
constant plus a step times the position p (or as anything, where the two
differ by more than a constant). Then, for a symbolic p:

  - the entry reaches the head at p = 0 and p = 1 as the invariant says
    (the bounded run from the entry, cut at the second arrival);
  - from the head at any p where the walk went on past 0..p-1 (all that is
    kept of that is the count: n > p), one pass reads position p of each
    string once, and either returns the contract's answer for a walk that
    stops at p, with everything the bounded run checks at a return, or
    comes back to the head at p + 1, with the walk going on past p, the
    registers and frame as the invariant says for p + 1.

Keeping less of the walk's past than is true only adds states, so what holds
for them holds for the calls. An object with more than one loop, or whose
pass does not have this shape, is left to the bounded claim.
"""
import z3

from . import cfg, model
from .state import Violation


class NotInductive(Exception):
    """The object's shape is not one this module can summarise."""


def walks_on(inputs, k):
    f1 = inputs.folded(inputs.byte(inputs.s1 + k))
    f2 = inputs.folded(inputs.byte(inputs.s2 + k))
    return z3.And(f1 != 0, f1 == f2, inputs.n != k + 1), f1, f2


def answer(inputs, k):
    _, f1, f2 = walks_on(inputs, k)
    return z3.If(z3.Or(f1 == 0, f1 != f2), z3.ZeroExt(24, f1) - z3.ZeroExt(24, f2),
                 z3.BitVecVal(0, 32))


def prove_every_count(prover):
    """Runs the base and the step; returns (paths, loop head) or raises
    NotInductive (the bounded claim stands) or Violation."""
    instructions = cfg.reachable(prover)
    heads = cfg.loop_heads(instructions, prover.image.entry)
    if len(heads) != 1:
        raise NotInductive("%d loops" % len(heads))
    head = heads[0]
    arrivals = []

    def at_head_on_entry(state):
        state.arrivals = getattr(state, "arrivals", 0) + 1
        if state.arrivals == 1:
            arrivals.append(("first", state.copy()))
            return False
        arrivals.append(("second", state.copy()))
        return True

    prover.head_hook, prover.head = at_head_on_entry, head
    prover.run()
    firsts = [s for kind, s in arrivals if kind == "first"]
    seconds = [s for kind, s in arrivals if kind == "second"]
    if len(firsts) != 1 or len(seconds) != 1:
        raise NotInductive("the entry reaches the loop %d and %d times" % (len(firsts), len(seconds)))
    s0, s1 = firsts[0], seconds[0]
    if s0.string_reads or set(s1.string_reads) != {(1, 0), (2, 0)} or s0.pointer_reads != 1:
        raise NotInductive("the loop does not start before position 0 and step one position")
    base_paths = prover.paths

    p = z3.BitVec("p", 32)
    templates = {}
    for name in s0.regs:
        step = z3.simplify(s1.regs[name] - s0.regs[name])
        templates[name] = (s0.regs[name], step.as_long()) if z3.is_bv_value(step) else None
    frame_templates = {}
    for offset, (size, value) in s0.frame_words.items():
        later = s1.frame_words.get(offset)
        if size == 4 and later is not None and later[0] == 4:
            step = z3.simplify(later[1] - value)
            if z3.is_bv_value(step):
                frame_templates[offset] = (value, step.as_long())

    def expected(template, position):
        start, step = template
        return z3.simplify(start + step * position)

    # The step, from a fresh solver holding only the entry's facts.
    prover.solver = z3.SolverFor("QF_ABV")
    state = prover.initial_state()
    fresh = 0
    for name, template in templates.items():
        if template is None:
            fresh += 1
            state.regs[name] = z3.BitVec("loop_%s" % name, 32)
        else:
            state.regs[name] = expected(template, p)
    state.frame, state.frame_words = {}, {}
    for offset, template in frame_templates.items():
        value = expected(template, p)
        state.frame_words[offset] = (4, value)
        for i in range(4):
            state.frame[offset + i] = z3.simplify(z3.Extract(8 * i + 7, 8 * i, value))
    state.flags = {name: z3.Bool("loop_" + name) for name in state.flags}
    state.pc, state.pointer_reads, state.prefix = head, 1, p
    state.lowest = min(s0.lowest, s1.lowest)
    inputs = prover.inputs
    prover.solver.add(z3.Not(inputs.takes_shortcut()), z3.UGT(inputs.n, p))
    if prover.solver.check() != z3.sat:
        raise NotInductive("the loop's hypothesis admits no state")
    state.model = prover.solver.model()

    def back_at_head(arrived):
        if set(arrived.relative_reads) != {(1, 0), (2, 0)}:
            raise Violation("string reads", "read", "a pass reads %s of positions p.. at %s"
                            % (sorted(arrived.relative_reads), arrived.where()))
        goes_on, _, _ = walks_on(inputs, p)
        stops = z3.Not(goes_on)
        if prover.possible(arrived, stops):
            raise Violation("string reads", "read", "the next position is read where the walk "
                            "can stop at p, at %s" % arrived.where(), condition=stops)
        for name, template in templates.items():
            if template is None:
                continue
            differs = arrived.regs[name] != expected(template, p + 1)
            if not z3.is_false(z3.simplify(differs)) and prover.possible(arrived, differs):
                raise Violation("calling convention" if name in ("ebx", "esi", "edi", "ebp")
                                else "result", "register",
                                "%%%s leaves the loop's invariant at %s" % (name, arrived.where()),
                                condition=differs)
        for offset, template in frame_templates.items():
            word = arrived.frame_words.get(offset)
            if word is None or word[0] != 4:
                raise Violation("calling convention", "write", "the frame at %+d leaves the "
                                "loop's invariant at %s" % (offset, arrived.where()))
            differs = word[1] != expected(template, p + 1)
            if not z3.is_false(z3.simplify(differs)) and prover.possible(arrived, differs):
                raise Violation("calling convention", "write", "the frame at %+d leaves the "
                                "loop's invariant at %s" % (offset, arrived.where()),
                                condition=differs)
        prover.steps_proved += 1
        return True

    prover.head_hook = back_at_head
    prover.paths = 0
    prover._explore(state)
    if prover.steps_proved == 0 or prover.pruned:
        raise NotInductive("the pass never comes back to the loop's head")
    return base_paths, prover.paths + prover.steps_proved, head
