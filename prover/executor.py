# SPDX-License-Identifier: MIT
"""Depth-first symbolic execution of the routine from its entry to every
return, with one solver whose assertion stack follows the path.

A branch whose condition the path leaves open forks; each side is taken
only if the solver finds it possible. The model found for a path is kept
and evaluated at the next branch, so that one side's feasibility is known
without a solver call.
"""
import sys
import time

import capstone
import z3

from . import Unanalysable, counterexample, loader, model, semantics
from .properties import Properties, Pruned
from .state import CALLEE_SAVED, FRAME_HIGH, FRAME_LOW, PathState, Violation

MAX_STEPS = 1_000_000
# The time a run may take unless its caller sets another.
DEFAULT_TIME_LIMIT = 120.0


class OutOfTime(Unanalysable):
    """The run's time limit passed: nothing is proved."""


class Infeasible(Exception):
    """The path needs a string, the map or its pointer inside the call's
    own frame or the object's GOT: outside what a caller can pass."""


class Prover:
    def __init__(self, path, bound, deadline=None):
        self.image = loader.load(path)
        self.bound = bound
        # time.monotonic() past which the run stops with OutOfTime.
        self.deadline = deadline if deadline is not None else \
            time.monotonic() + DEFAULT_TIME_LIMIT
        self.inputs = model.Inputs.fresh()
        # The caller's: where its stack is and where it is called from.
        self.entry_esp = z3.BitVec("entry_esp", 32)
        self.return_address = z3.BitVec("return_address", 32)
        self.solver = z3.SolverFor("QF_ABV")
        self.properties = Properties(self)
        self.disassembler = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_32)
        self.disassembler.detail = True
        self.decoded = {}
        self.paths = 0
        self.pruned = 0
        self.deepest = 0
        self.solver_calls = 0
        self.initial = {}
        self.violation_state = None
        # Called where a path reaches `head` (or one of `heads`) after its
        # first instruction; True ends the path there.
        self.head_hook, self.head, self.heads = None, None, frozenset()
        self.steps_proved = 0
        # Called with (state, condition) at every branch (candidate facts of
        # the induction are read off them).
        self.branch_hook = None
        # Called with (state, violation) while the solver still holds the
        # failing path, instead of building the counterexample.
        self.on_violation = None
        # A path that fails or cannot be analysed ends there, and the run
        # goes on: for looking at the code's shape only, never for a proof.
        self.tolerant = False
        # The states at which a tolerant run left a path.
        self.left = []
        # Where a list: a path that fails is recorded here and ends, and the
        # run goes on (the induction's rounds before their fixpoint).
        self.failures = None
        # Facts over the inputs every path starts from (initial_state).
        self.assumptions = []
        # Loop heads at which a path whose state comes round unchanged is
        # refused: such a call never returns.
        self.watch = frozenset()

    # ---- decoding ----

    def decode(self, address):
        insn = self.decoded.get(address)
        if insn is None:
            if not self.image.is_code(address):
                raise Unanalysable("execution reaches 0x%x, outside the code" % address)
            code = bytes(self.image.data.get(address + i, 0) for i in range(15))
            insn = next(self.disassembler.disasm(code, address, 1), None)
            if insn is None:
                raise Unanalysable("no instruction decodes at %s" % self.image.where(address))
            # Cut off by its section's end, an instruction's last bytes are
            # whatever the linker places next, not the layout's gap.
            if address + insn.size > self.image.region_at(address).end:
                raise Unanalysable("the instruction at %s runs past the end of its section"
                                   % self.image.where(address))
            self.decoded[address] = insn
        return insn

    # ---- the solver ----

    def remaining(self):
        """Seconds left before the deadline; OutOfTime when none are."""
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise OutOfTime("the time limit ran out")
        return left

    def check(self, *assumptions, limit=None, effort=None):
        """The solver's check, bounded by what is left of the time limit (and
        by `limit` seconds, or by `effort` of z3's resource units, after
        which it is unknown). Effort is counted in the solver's own steps,
        so a check so bounded ends the same way however loaded the machine."""
        left = self.remaining()
        seconds = left if limit is None else min(limit, left)
        self.solver.set("timeout", max(1, int(seconds * 1000)))
        if effort is not None:
            self.solver.set("rlimit", effort)
        try:
            result = self.solver.check(*assumptions)
        finally:
            if effort is not None:
                self.solver.set("rlimit", 0)
        if result == z3.unknown:
            # The solver's timeout ends a little before the deadline it was
            # given: an unknown that used what was left is the limit's.
            if seconds == left and time.monotonic() + 0.1 >= self.deadline:
                raise OutOfTime("the time limit ran out")
            self.remaining()
        return result

    def new_solver(self):
        self.solver = z3.SolverFor("QF_ABV")
        return self.solver

    def possible(self, state, condition):
        """Whether the path allows `condition`."""
        condition = z3.simplify(condition)
        if z3.is_false(condition):
            return False
        if state.model is not None and z3.is_true(state.model.eval(condition, model_completion=True)):
            return True
        self.solver_calls += 1
        self.solver.push()
        self.solver.add(condition)
        result = self.check()
        self.solver.pop()
        if result == z3.unknown:
            raise Unanalysable("the solver gave up at %s" % state.where())
        return result == z3.sat

    def assume(self, state, condition):
        condition = z3.simplify(condition)
        if z3.is_true(condition):
            return
        self.solver.add(condition)
        if state.model is not None and z3.is_true(state.model.eval(condition, model_completion=True)):
            return
        self.solver_calls += 1
        result = self.check()
        if result == z3.unknown:
            raise Unanalysable("the solver gave up at %s" % state.where())
        if result != z3.sat:
            raise Infeasible()
        state.model = self.solver.model()

    def reserved_free(self, state, address, size):
        """Records that the bytes read must lie outside the call's frame and
        the GOT. Nothing is asserted: the inputs are assumed to keep out of
        both, and a path whose terms put a string there is only one more
        placement in the same memory array, whose every read is of that
        array, so proving it as well cannot hide a fault. Counterexamples
        are asked to keep out (counterexample.py)."""
        state.reserved_free.append((address, size))

    # ---- execution ----

    def initial_state(self):
        state = PathState(self)
        for name in ("eax", "ecx", "edx") + CALLEE_SAVED:
            state.regs[name] = z3.BitVec("entry_" + name, 32)
        state.regs["esp"] = self.entry_esp
        self.initial = dict(state.regs)
        state.flags = PathState.initial_flags()
        slots = (self.return_address, self.inputs.s1, self.inputs.s2, self.inputs.n)
        for i, value in enumerate(slots):
            for b in range(4):
                state.frame[4 * i + b] = z3.simplify(z3.Extract(8 * b + 7, 8 * b, value))
            state.frame_words[4 * i] = (4, value)
        # The psABI's alignment at a call; a frame that does not wrap; the
        # object loaded apart from it, and a caller outside the object.
        esp = self.entry_esp
        self.solver.add((esp + 4) & 15 == 0,
                        z3.UGE(esp, -FRAME_LOW), z3.ULE(esp, 0xFFFFFFFF - FRAME_HIGH),
                        *self.image.placement(esp, FRAME_LOW, FRAME_HIGH, self.return_address),
                        *self.assumptions)
        if self.check() != z3.sat:
            raise Unanalysable("the call's assumptions admit no state")
        state.model = self.solver.model()
        return state

    def run(self):
        sys.setrecursionlimit(1_000_000)
        start = time.perf_counter()
        self._explore(self.initial_state())
        return time.perf_counter() - start

    def _explore(self, state):
        try:
            while True:
                if state.steps > 0 and (state.pc == self.head or state.pc in self.heads) \
                        and self.head_hook is not None and self.head_hook(state):
                    return
                if state.pc in self.watch:
                    self._comes_round(state)
                if state.steps & 255 == 0:
                    self.remaining()
                insn = self.decode(state.pc)
                state.insn = insn
                state.branch = None
                state.next_pc = insn.address + insn.size
                try:
                    semantics.execute(state, insn)
                except Unanalysable as reason:
                    if " at " in str(reason):
                        raise
                    raise Unanalysable("%s, at %s" % (reason, state.where())) from None
                state.steps += 1
                if state.steps > MAX_STEPS:
                    raise Unanalysable("no return within %d instructions, at %s"
                                       % (MAX_STEPS, state.where()))
                if state.returned:
                    self.deepest = max(self.deepest, -state.lowest)
                    self.properties.at_return(state, self.initial)
                    self.paths += 1
                    return
                if state.branch is None:
                    state.pc = state.next_pc
                    continue
                condition, taken, fallthrough = state.branch
                condition = z3.simplify(condition)
                if self.branch_hook is not None:
                    self.branch_hook(state, condition)
                sides = self._feasible_sides(state, condition, taken, fallthrough)
                if len(sides) == 1:
                    state.pc, state.model = sides[0][1], sides[0][2] or state.model
                    continue
                for constraint, pc, side_model in sides:
                    child = state.copy()
                    child.pc, child.model = pc, side_model
                    self.solver.push()
                    self.solver.add(constraint)
                    try:
                        self._explore(child)
                    finally:
                        self.solver.pop()
                return
        except Pruned:
            self.pruned += 1
        except Infeasible:
            pass
        except OutOfTime:
            raise
        except Violation as violation:
            if self.tolerant:
                self.left.append(state)
                return
            self._fails(state, violation)
            if self.failures is not None:
                self.failures.append(violation)
                return
            raise
        except Unanalysable:
            if self.tolerant:
                self.left.append(state)
                return
            raise

    def _fails(self, state, violation):
        if getattr(violation, "handled", False):
            return
        violation.handled = True
        violation.state = state
        if violation.report is None:
            if self.on_violation is not None:
                self.on_violation(state, violation)
            else:
                # Built here, while the solver still holds this path.
                violation.report = counterexample.build(self, state, violation)

    def _comes_round(self, state):
        """Refuses a path whose registers, flags and frame at a loop head are
        what they were at an earlier arrival there: the walk goes round for
        ever."""
        now = ([state.regs[r] for r in sorted(state.regs)]
               + [state.flag(f) for f in sorted(state.flags)]
               + [state.frame[a] for a in sorted(state.frame)])
        shape = (tuple(sorted(state.regs)), tuple(sorted(state.frame)),
                 tuple(sorted(state.string_reads)), tuple(sorted(state.relative_reads)),
                 state.pointer_reads)
        earlier = getattr(state, "came_round", {}).get(state.pc, [])
        for old_shape, old in earlier:
            if old_shape == shape and all(z3.eq(a, b) for a, b in zip(old, now)):
                raise Violation("result", "return", "the call never returns: the loop at %s "
                                "comes round with its state unchanged"
                                % self.image.where(state.pc))
        seen = dict(getattr(state, "came_round", {}))
        seen[state.pc] = earlier + [(shape, now)]
        state.came_round = seen

    def _feasible_sides(self, state, condition, taken, fallthrough):
        if z3.is_true(condition):
            return [(condition, taken, None)]
        if z3.is_false(condition):
            return [(condition, fallthrough, None)]
        holds = z3.is_true(state.model.eval(condition, model_completion=True))
        known, other = ((condition, taken), (z3.Not(condition), fallthrough)) if holds else \
            ((z3.Not(condition), fallthrough), (condition, taken))
        sides = [(known[0], known[1], state.model)]
        self.solver_calls += 1
        self.solver.push()
        self.solver.add(other[0])
        result = self.check()
        if result == z3.sat:
            sides.append((other[0], other[1], self.solver.model()))
        self.solver.pop()
        if result == z3.unknown:
            raise Unanalysable("the solver gave up at %s" % state.where())
        return sides
