# SPDX-License-Identifier: MIT
"""The properties every path must keep, checked as the path runs and where
it returns.

Reads of the caller's memory are classified when they happen: the map
pointer's variable, a position of either string, or an entry of the map.
Anything else is refused. A path's end is checked against the contract's
walk (model.py) over exactly the positions the path read.
"""
import time

import z3

from . import model
from .state import CALLEE_SAVED, FRAME_HIGH, FRAME_LOW, Violation

PROPERTIES = (
    ("result", "the result in %eax is the contract's"),
    ("shortcuts", "equal addresses or a zero count: no read but the arguments"),
    ("pointer", "past the shortcuts, the map pointer read once, before any string byte"),
    ("string reads", "string bytes read: positions 0 to the deciding one of each, once each"),
    ("map reads", "map reads inside the entries for 0 to 255"),
    ("writes", "no write but the call's own frame and argument slots"),
    ("calling convention", "%ebx %esi %edi %ebp %esp restored, back to the caller, no other exit"),
    ("one entry", "strncasecmp and __strncasecmp are one entry"),
)
MAP_BYTES = model.MAP_ENTRIES * model.MAP_ENTRY_BYTES


class Pruned(Exception):
    """The path reads a position past the bound on calls that decide within
    it: calls that go on so far are outside the claim."""


def upper_bound(term):
    """An unsigned upper bound of a bit-vector term, or None: enough for the
    shape of a map offset (a zero-extended byte times four, plus a little)."""
    if z3.is_bv_value(term):
        return term.as_long()
    kind = term.decl().kind()
    args = term.children()
    if kind == z3.Z3_OP_ZERO_EXT:
        return (1 << args[0].size()) - 1
    if kind == z3.Z3_OP_CONCAT:
        if z3.is_bv_value(args[0]) and args[0].as_long() == 0:
            return upper_bound(z3.Concat(*args[1:])) if len(args) > 2 else upper_bound(args[1])
        return None
    if kind in (z3.Z3_OP_BADD, z3.Z3_OP_BMUL):
        bounds = [upper_bound(a) for a in args]
        if None in bounds:
            return None
        total = 0 if kind == z3.Z3_OP_BADD else 1
        for b in bounds:
            total = total + b if kind == z3.Z3_OP_BADD else total * b
        return total if total < (1 << term.size()) else None
    if kind == z3.Z3_OP_SELECT:
        return (1 << term.size()) - 1
    return None


def outside_reserved(address, size, prover):
    """The bytes at address..address+size-1 lie neither in the call's stack
    frame nor in the object's global offset table."""
    got, low = prover.image.got, prover.entry_esp + FRAME_LOW
    conditions = []
    for i in range(size):
        byte = address + i
        conditions.append(z3.UGE(byte - low, FRAME_HIGH - FRAME_LOW))
        conditions.append(z3.UGE(byte - got.base, got.end - got.start))
    return z3.And(*conditions)


class Properties:
    def __init__(self, prover):
        self.prover = prover
        self.seconds = {name: 0.0 for name, _ in PROPERTIES}
        self.paths = {name: 0 for name, _ in PROPERTIES}

    def _timed(self, name, function, *args):
        start = time.perf_counter()
        try:
            return function(*args)
        finally:
            self.seconds[name] += time.perf_counter() - start

    # ---- reads, as they happen ----

    def shortcuts_decided(self, state, address, size, what=None):
        """Until the path has decided against both shortcuts, nothing is
        read but the call's frame: not the GOT, not the pointer, no byte."""
        if state.past_shortcuts:
            return
        shortcut = self.prover.inputs.takes_shortcut()
        if self.prover.possible(state, shortcut):
            raise Violation("shortcuts", "read", "read of %s where a shortcut may yet be taken, "
                            "at %s" % (what or address, state.where()),
                            condition=shortcut, address=address, size=size)
        state.past_shortcuts = True

    def allow_read(self, state, address, size):
        """Classifies the read, or refuses it; returns the address to read
        at: `address`, or the same address on this path as its string's
        base plus the offset the path fixes, so that the bytes read show
        the position they are (and a result made of them is the contract's
        answer by its terms, not by the solver's arithmetic)."""
        inputs = self.prover.inputs
        address = z3.simplify(address)
        self._timed("shortcuts", self.shortcuts_decided, state, address, size)
        if self._is(address, inputs.pointer_variable):
            self._timed("pointer", self._pointer_read, state, address, size)
            return address
        if state.prefix is not None:
            for which, base in ((1, inputs.s1), (2, inputs.s2)):
                offset = z3.simplify(address - base - state.prefix)
                if z3.is_bv_value(offset):
                    self._timed("string reads", self._pass_read, state, which,
                                offset.as_long(), address, size)
                    return address
        for which, base in ((1, inputs.s1), (2, inputs.s2)):
            offset = z3.simplify(address - base)
            if z3.is_bv_value(offset):
                if state.prefix is not None:
                    raise Violation("string reads", "read", "the loop's pass reads position %d "
                                    "of string %d, which may be before p, at %s"
                                    % (offset.as_long(), which, state.where()),
                                    address=address, size=size)
                self._timed("string reads", self._string_read, state, which,
                            offset.as_long(), address, size)
                return address
        if state.pointer_reads:
            offset = z3.simplify(address - inputs.map_pointer())
            bound = upper_bound(offset)
            if bound is not None and bound + size <= MAP_BYTES:
                self._timed("map reads", self._map_read, state, address, size)
                return address
        # The string whose offset the path's model makes smallest is the
        # likelier one: tried first, the other costs no solver call.
        bases = sorted(((1, inputs.s1), (2, inputs.s2)), key=lambda wb: state.model.eval(
            z3.simplify(address - wb[1]), model_completion=True).as_long())
        for which, base in bases:
            offset = self._timed("string reads", self._fixed_offset, state, address, base)
            if offset is not None:
                shown = z3.simplify(base + offset)
                self._timed("string reads", self._string_read, state, which, offset, shown, size)
                return shown
        if state.pointer_reads:
            self._timed("map reads", self._map_read, state, address, size)
            return address
        raise Violation("pointer" if not state.pointer_reads else "map reads", "read",
                        "read of %s before the map pointer, at %s" % (address, state.where()),
                        address=address, size=size)

    def _fixed_offset(self, state, address, base):
        """The offset of `address` from `base` where the path fixes it,
        though the terms do not show it (an end computed from the count that
        a cursor has met): the registers and frame slots holding the address
        are then rewritten as base plus the offset, equal on this path."""
        offset = z3.simplify(address - base)
        value = state.model.eval(offset, model_completion=True).as_long()
        if value >= 1 << 31 or self.prover.possible(state, offset != value):
            return None
        state.rewrite(address, z3.simplify(base + value))
        return value

    @staticmethod
    def _is(a, b):
        return z3.is_bv_value(z3.simplify(a - b)) and z3.simplify(a - b).as_long() == 0

    def _pointer_read(self, state, address, size):
        if size != 4:
            raise Violation("pointer", "read", "%d-byte read of the map pointer at %s"
                            % (size, state.where()), address=address, size=size)
        if state.pointer_reads:
            raise Violation("pointer", "read", "second read of the map pointer at %s"
                            % state.where(), address=address, size=size)
        if state.string_reads:
            raise Violation("pointer", "read", "map pointer read after a string byte, at %s"
                            % state.where(), address=address, size=size)
        state.pointer_reads = 1
        self.prover.reserved_free(state, address, size)

    def _string_read(self, state, which, offset, address, size):
        if offset >= 1 << 31:
            raise Violation("string reads", "read", "read before string %d's first byte at %s"
                            % (which, state.where()), address=address, size=size)
        if not state.pointer_reads:
            raise Violation("pointer", "read", "string byte read before the map pointer at %s"
                            % state.where(), address=address, size=size)
        for position in range(offset, offset + size):
            if (which, position) in state.string_reads:
                raise Violation("string reads", "read", "position %d of string %d read again at %s"
                                % (position, which, state.where()), address=address, size=size)
            if which == 2 and (1, position) not in state.string_reads:
                raise Violation("string reads", "read", "position %d of string 2 read before "
                                "string 1's, at %s" % (position, state.where()),
                                address=address, size=size)
            state.string_reads[(which, position)] = 1
            self._walks_on_before(state, position, address, size)
        self.prover.reserved_free(state, address, size)

    def _walks_on_before(self, state, position, address, size):
        """A read of `position` is allowed only where the walk goes on past
        every position before it. Each position is proved once a path, when
        the path first reads past it; a read at the bound or beyond, on a
        path whose walk goes on past the bound, leaves the claim."""
        inputs, bound = self.prover.inputs, self.prover.bound
        goes_on = z3.Not(inputs.takes_shortcut())
        for k in range(state.walks_past + 1, min(position, bound)):
            stops = z3.And(goes_on, z3.Not(model.walks_on(inputs, k)))
            if self.prover.possible(state, stops):
                raise Violation("string reads", "read",
                                "position %d read where the walk can stop at %d, at %s"
                                % (position, k, state.where()),
                                condition=stops, address=address, size=size)
            state.walks_past = k
        if position >= bound:
            raise Pruned()

    def _pass_read(self, state, which, offset, address, size):
        """A read in the loop's pass, at the symbolic position reached plus
        `offset`: only the position reached itself, once."""
        if offset != 0 or size != 1 or (which, 0) in state.relative_reads:
            raise Violation("string reads", "read", "the loop's pass reads position p%+d of "
                            "string %d at %s" % (offset, which, state.where()),
                            address=address, size=size)
        if which == 2 and (1, 0) not in state.relative_reads:
            raise Violation("string reads", "read", "the loop's pass reads position p of string 2 "
                            "before string 1's, at %s" % state.where(), address=address, size=size)
        state.relative_reads[(which, 0)] = 1

    def _map_read(self, state, address, size):
        offset = z3.simplify(address - self.prover.inputs.map_pointer())
        bound = upper_bound(offset)
        if bound is None or bound + size > MAP_BYTES:
            outside = z3.UGT(offset, MAP_BYTES - size)
            if self.prover.possible(state, outside):
                raise Violation("map reads", "read", "read outside the map's entries 0 to 255 at %s"
                                % state.where(), condition=outside, address=address, size=size)
        self.prover.reserved_free(state, address, size)

    # ---- a path's end ----

    def at_return(self, state, initial):
        for name, _ in PROPERTIES[:-1]:
            self.paths[name] += 1
        self._timed("calling convention", self._registers, state, initial)
        inputs = self.prover.inputs
        shortcut = inputs.takes_shortcut()
        if state.prefix is not None:
            self._timed("result", self._pass_return, state, shortcut)
            return
        # A path that has read anything but its frame has decided against
        # both shortcuts by then (shortcuts_decided).
        if not state.string_reads:
            # Past the shortcuts the walk reads position 0 of both strings,
            # whatever else the path has read.
            self._timed("shortcuts", self._quiet_return, state, shortcut)
            return
        self._timed("string reads", self._read_exactly, state, shortcut)
        self._timed("result", self._result, state, shortcut)

    def _pass_return(self, state, shortcut):
        """A return from the loop's pass: the walk stops at position p."""
        from . import induction
        if set(state.relative_reads) != {(1, 0), (2, 0)}:
            raise Violation("string reads", "return", "the loop's pass returns having read %s of "
                            "position p, at %s" % (sorted(state.relative_reads), state.where()))
        goes_on, _, _ = induction.walks_on(self.prover.inputs, state.prefix)
        if self.prover.possible(state, goes_on):
            raise Violation("string reads", "return", "return at position p where the walk goes "
                            "on, at %s" % state.where(), condition=goes_on)
        wrong = state.regs["eax"] != model.answer_at(self.prover.inputs, state.prefix)
        if self.prover.possible(state, wrong):
            raise Violation("result", "register", "%%eax is not the contract's answer at "
                            "position p, at %s" % state.where(), condition=wrong)

    def _registers(self, state, initial):
        for name in CALLEE_SAVED:
            changed = z3.simplify(state.regs[name] != initial[name])
            if not z3.is_false(changed) and self.prover.possible(state, changed):
                raise Violation("calling convention", "register",
                                "%%%s not restored on return at %s" % (name, state.where()),
                                condition=changed)

    def _quiet_return(self, state, shortcut):
        wrong = z3.And(shortcut, state.regs["eax"] != 0)
        if self.prover.possible(state, wrong):
            raise Violation("result", "register", "a shortcut answers other than 0, at %s"
                            % state.where(), condition=wrong)
        if self.prover.possible(state, z3.Not(shortcut)):
            raise Violation("string reads", "return", "return without reading position 0, at %s"
                            % state.where(), condition=z3.Not(shortcut))

    def _read_exactly(self, state, shortcut):
        last = max(position for _, position in state.string_reads)
        for which in (1, 2):
            read = sorted(p for w, p in state.string_reads if w == which)
            if read != list(range(last + 1)):
                raise Violation("string reads", "read",
                                "string %d's positions read are %s, not 0 to %d, returning at %s"
                                % (which, _ranges(read), last, state.where()),
                                condition=z3.Not(shortcut))
        # The walk goes on past 0..last-1, as the reads of `last` proved.
        goes_on = z3.And(z3.Not(shortcut), model.walks_on(self.prover.inputs, last))
        if self.prover.possible(state, goes_on):
            raise Violation("string reads", "return",
                            "return after position %d where the walk goes on, at %s"
                            % (last, state.where()), condition=goes_on)

    def _result(self, state, shortcut):
        last = max(position for _, position in state.string_reads)
        wrong = z3.And(z3.Not(shortcut), state.regs["eax"] != model.answer_at(self.prover.inputs, last))
        if self.prover.possible(state, wrong):
            raise Violation("result", "register", "%%eax is not the contract's answer, at %s"
                            % state.where(), condition=wrong)

    # ---- the symbols ----

    def one_entry(self, image):
        start = time.perf_counter()
        facts = image.alias_facts
        problems = []
        for name in ("__strncasecmp", "strncasecmp"):
            if name not in facts:
                problems.append("no symbol %s" % name)
        if not problems:
            a, b = facts["__strncasecmp"], facts["strncasecmp"]
            for key in ("section", "value", "size", "type"):
                if a[key] != b[key]:
                    problems.append("%s differs: %s against %s" % (key, a[key], b[key]))
            if a["type"] != "STT_FUNC":
                problems.append("__strncasecmp is not a function")
            if a["bind"] != "STB_GLOBAL" or b["bind"] != "STB_WEAK":
                problems.append("bindings %s and %s, not global and weak" % (a["bind"], b["bind"]))
        self.paths["one entry"] = 1
        self.seconds["one entry"] += time.perf_counter() - start
        return problems


def _ranges(positions):
    if not positions:
        return "none"
    return ",".join(str(p) for p in positions[:12]) + (",..." if len(positions) > 12 else "")
