# SPDX-License-Identifier: MIT
"""A machine state on one path: registers, lazy flags, the call's stack
frame, and what the path has read so far.

Memory is two things. The call's own frame (the return slot, the incoming
argument slots and what the routine has pushed: everything from the current
stack pointer up to the last argument slot) sits at offsets from the
entry's stack pointer and may be written. Below the current stack pointer
nothing is kept: a signal handler may write there at any instruction, so a
write there is a write outside the frame, a read there is declined, and
what lay there is forgotten as the stack pointer rises past it. Everything
else is the caller's and the runtime's: one array of bytes, never written,
that the strings, the map and the map pointer all live in. Each read of that
array is classified by the properties module before it is allowed.
"""
import z3

from . import Unanalysable
from .semantics import FLAGS, split_register

# The frame is addressed by offsets from the stack pointer at entry, which
# is symbolic (entry_esp, pointing at the return address): the return slot
# is offset 0, the argument slots 4 to 15, the routine's own pushes below 0.
ARGUMENT_BYTES = 12
# Deeper than this the routine is taken to run away with the stack.
STACK_LIMIT = 0x10000
FRAME_LOW = -STACK_LIMIT
FRAME_HIGH = 4 + ARGUMENT_BYTES
RETURN_SLOT = (0, 4)
CALLEE_SAVED = ("ebx", "esi", "edi", "ebp")


class Violation(Exception):
    """A property fails on this path if `condition` can hold with it."""

    def __init__(self, prop, kind, detail, condition=None, address=None, size=None):
        super().__init__(detail)
        self.prop, self.kind, self.detail = prop, kind, detail
        self.condition = condition if condition is not None else z3.BoolVal(True)
        self.address, self.size = address, size
        self.report = None


def in_frame(offset, size):
    return FRAME_LOW <= offset and offset + size <= FRAME_HIGH


def _signed(value):
    return value - (1 << 32) if value >= 1 << 31 else value


class PathState:
    def __init__(self, prover):
        self.prover = prover
        self.regs, self.flags, self.frame = {}, {}, {}
        self.frame_words = {}      # address -> (size, value) of the last store there
        self.pc = prover.image.entry
        self.steps = 0
        self.string_reads = {}     # (string 1 or 2, position) -> times read
        self.pointer_reads = 0
        self.walks_past = -1       # the path has the walk go on past 0..this
        self.prefix = None         # a symbolic count of positions read before the loop's pass
        self.relative_reads = {}   # (string, j) -> 1: position prefix + j read in the pass
        self.memory_reads = []     # address terms of the caller's memory read
        self.reserved_free = []    # (address, size) that must avoid frame and GOT
        self.lowest = 0            # lowest frame offset touched
        self.model = None
        self.insn = None
        self.branch = None
        self.next_pc = None
        self.returned = False
        self.fresh_count = 0
        self.esp_term, self.esp_offset = None, None
        self.insn_fields = {}
        self.past_shortcuts = False  # the path has decided against both shortcuts

    def copy(self):
        other = PathState.__new__(PathState)
        other.__dict__.update(self.__dict__)
        other.regs, other.flags, other.frame = dict(self.regs), dict(self.flags), dict(self.frame)
        other.frame_words = dict(self.frame_words)
        other.string_reads = dict(self.string_reads)
        other.relative_reads = dict(self.relative_reads)
        other.memory_reads = list(self.memory_reads)
        other.reserved_free = list(self.reserved_free)
        return other

    # ---- registers and flags ----

    def reg(self, name):
        full, low, width = split_register(name)
        value = self.regs[full]
        return value if width == 32 else z3.simplify(z3.Extract(low + width - 1, low, value))

    def set_reg(self, name, value):
        full, low, width = split_register(name)
        if value.size() != width:
            raise Unanalysable("a %d-bit value for %s at %s" % (value.size(), name, self.where()))
        old = self.regs[full]
        if width == 32:
            self.regs[full] = z3.simplify(value)
        else:
            parts = []
            if low + width < 32:
                parts.append(z3.Extract(31, low + width, old))
            parts.append(value)
            if low > 0:
                parts.append(z3.Extract(low - 1, 0, old))
            self.regs[full] = z3.simplify(z3.Concat(*parts))
        if full == "esp":
            self._stack_moved(old)

    def flag(self, name):
        value = self.flags[name]
        value = z3.simplify(value() if callable(value) else value)
        self.flags[name] = value
        return value

    def set_flags(self, flags):
        self.flags.update(flags)

    def undefined_flag(self, name):
        self.fresh_count += 1
        return z3.Bool("undefined_%s_%x_%d" % (name, self.insn.address, self.fresh_count))

    # ---- memory ----

    def frame_offset(self, address):
        """The offset from the entry's stack pointer where the terms show
        one, else None."""
        offset = z3.simplify(address - self.prover.entry_esp)
        return _signed(offset.as_long()) if z3.is_bv_value(offset) else None

    def load(self, address, size):
        offset = self.frame_offset(address)
        if offset is not None and in_frame(offset, size):
            if offset < self._esp():
                raise Unanalysable("read at %%esp%+d, below the stack pointer, where a signal "
                                   "handler may have written, at %s"
                                   % (offset - self._esp(), self.where()))
            return self._frame_bytes(offset, size)
        image = self.prover.image
        located = image.locate(address) if not z3.is_bv_value(address) else None
        if located is not None:
            region, a = located
            if region is image.got and region.start <= a and a + size <= region.end:
                return self._got_bytes(a, size)
            # The object's own code and data: none of what the routine may
            # read, and what a program may have written there is not the
            # bytes of the file.
            raise Unanalysable("%d-byte read of the object's own %s+0x%x at %s"
                               % (size, region.name, a - region.start, self.where()))
        address = self.prover.properties.allow_read(self, address, size)
        self.memory_reads.append(address)
        inputs = self.prover.inputs
        return z3.Concat(*[inputs.byte(address + i) for i in reversed(range(size))]) \
            if size > 1 else inputs.byte(address)

    def _frame_bytes(self, a, size):
        self.lowest = min(self.lowest, a)
        stored = self.frame_words.get(a)
        if stored is not None and stored[0] == size:
            # The value as stored: its bytes put back together would be a
            # term the simplifier does not always fold back into it.
            return stored[1]
        parts = []
        for i in reversed(range(size)):
            if a + i not in self.frame:
                self.fresh_count += 1
                self.frame[a + i] = z3.BitVec("stack_%d_%d" % (a + i, self.fresh_count), 8)
            parts.append(self.frame[a + i])
        return z3.simplify(z3.Concat(*parts)) if size > 1 else parts[0]

    def _got_bytes(self, a, size):
        image = self.prover.image
        self.prover.properties.shortcuts_decided(self, image.term(a), size, "the GOT")
        words = []
        for i in reversed(range(size)):
            slot = (a + i) & ~3
            name = image.got_entries.get(slot)
            if name is None:
                raise Unanalysable("read of the GOT's reserved words at %s" % self.where())
            if name != "__ctype_tolower":
                raise Unanalysable("GOT entry of %s read at %s" % (name, self.where()))
            value = self.prover.inputs.pointer_variable
            shift = 8 * ((a + i) - slot)
            words.append(z3.Extract(shift + 7, shift, value))
        return z3.simplify(z3.Concat(*words)) if size > 1 else z3.simplify(words[0])

    def store(self, address, value, size):
        a = self.frame_offset(address)
        if a is None:
            raise Violation("writes", "write", "write to a computed address %s at %s"
                            % (address, self.where()), address=address, size=size)
        if not in_frame(a, size) or a < RETURN_SLOT[1] and a + size > RETURN_SLOT[0]:
            raise Violation("writes", "write", "write outside the call's frame at %s" % self.where(),
                            address=address, size=size)
        if a < self._esp():
            raise Violation("writes", "write", "write at %%esp%+d, below the stack pointer, "
                            "outside the call's frame, at %s" % (a - self._esp(), self.where()),
                            address=address, size=size)
        self.lowest = min(self.lowest, a)
        for i in range(size):
            self.frame[a + i] = z3.simplify(z3.Extract(8 * i + 7, 8 * i, value))
        for start in range(a - 3, a + size):
            word = self.frame_words.get(start)
            if word is not None and start < a + size and start + word[0] > a:
                del self.frame_words[start]
        self.frame_words[a] = (size, value)

    def rewrite(self, old, new):
        """Replaces every register and frame word that is `old` plus a
        constant by `new` plus that constant: `old` equals `new` on the path."""
        def canonical(term):
            if term.size() != 32:
                return None
            difference = z3.simplify(term - old)
            return z3.simplify(new + difference) if z3.is_bv_value(difference) else None
        for name, term in self.regs.items():
            replaced = canonical(term)
            if replaced is not None:
                self.regs[name] = replaced
        for address, (size, term) in list(self.frame_words.items()):
            replaced = canonical(term) if size == 4 else None
            if replaced is not None:
                self.frame_words[address] = (size, replaced)
                for i in range(4):
                    self.frame[address + i] = z3.simplify(z3.Extract(8 * i + 7, 8 * i, replaced))

    def push(self, value):
        self._set_esp(self._esp() - 4)
        self.store(self.regs["esp"], value, 4)

    def pop(self):
        esp = self._esp()
        value = self.load(self.regs["esp"], 4)
        self._set_esp(esp + 4)
        return value

    def _set_esp(self, offset):
        before = self._esp()
        self.regs["esp"] = z3.simplify(self.prover.entry_esp + offset)
        self.esp_term, self.esp_offset = self.regs["esp"], offset
        if offset > before:
            self._forget_below(offset)

    def _esp(self):
        """The stack pointer's offset from the entry's."""
        esp = self.regs["esp"]
        if self.esp_term is not esp:
            offset = self.frame_offset(esp)
            if offset is None:
                raise Unanalysable("the stack pointer is computed (%s) at %s" % (esp, self.where()))
            self.esp_term, self.esp_offset = esp, offset
        return self.esp_offset

    def _stack_moved(self, old):
        """Forgets what the stack pointer has risen past: from here on a
        signal handler may write it."""
        before = self.esp_offset if old is self.esp_term else self.frame_offset(old)
        now = self._esp()
        if before is None or now <= before:
            return
        self._forget_below(now)

    def _forget_below(self, now):
        for a in [a for a in self.frame if a < now]:
            del self.frame[a]
        for a in [a for a in self.frame_words if a < now]:
            del self.frame_words[a]

    # ---- control ----

    def jump(self, target):
        if not self.prover.image.is_code(target):
            raise Violation("calling convention", "return",
                            "transfer to 0x%x, outside the object, at %s" % (target, self.where()),
                            address=z3.BitVecVal(target, 32))
        self.next_pc = target

    def jump_to_value(self, value):
        value = z3.simplify(value)
        if z3.eq(value, self.prover.return_address):
            if self._esp() != 4:
                raise Violation("calling convention", "register",
                                "%%esp is the entry's %+d, not +4, on return at %s"
                                % (self._esp(), self.where()))
            self.returned = True
            return
        located = self.prover.image.locate(value)
        if located is None or not located[0].code:
            raise Violation("calling convention", "return",
                            "return to a computed address at %s" % self.where())
        region, target = located
        if not region.start <= target < region.end:
            # The executor adds where.
            raise Unanalysable("a return to outside %s: where it goes is wherever the "
                               "linker places what follows" % region.name)
        self.jump(target)

    def code_address(self, address):
        """The term of a layout address of the object's, where it is loaded."""
        return self.prover.image.term(address)

    def relocations_in(self, start, end):
        return self.prover.image.relocations_in(start, end)

    def section_of_target(self, address, place):
        return self.prover.image.section_of_target(address, place)

    def where(self):
        insn = self.insn
        if insn is None:
            return "?"
        return "%s (%s %s)" % (self.prover.image.where(insn.address), insn.mnemonic, insn.op_str)

    @staticmethod
    def initial_flags():
        return {name: z3.Bool("entry_" + name) for name in FLAGS}
