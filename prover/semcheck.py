# SPDX-License-Identifier: MIT
"""The modelled semantics checked against a CPU.

Every instruction reachable in the given objects runs, from many random
states, once through semantics.py and once under unicorn's x86 emulator;
the registers, the six status flags (less those the architecture leaves
undefined for the form, as the disassembler's tables say, and those the
model itself leaves unconstrained, which covers any value), the next
instruction's address and the bytes written must agree.

    python3 -m prover.semcheck [--trials N] OBJECT...
"""
import argparse
import random
import sys

import capstone.x86_const as cx
import unicorn
import unicorn.x86_const as ux
import z3

from . import Unanalysable, cfg, semantics
from .executor import Prover
from .semantics import split_register

REGISTERS = {"eax": ux.UC_X86_REG_EAX, "ecx": ux.UC_X86_REG_ECX, "edx": ux.UC_X86_REG_EDX,
             "ebx": ux.UC_X86_REG_EBX, "esp": ux.UC_X86_REG_ESP, "ebp": ux.UC_X86_REG_EBP,
             "esi": ux.UC_X86_REG_ESI, "edi": ux.UC_X86_REG_EDI}
FLAG_BITS = {"CF": 0, "PF": 2, "AF": 4, "ZF": 6, "SF": 7, "OF": 11}
UNDEFINED = {"CF": cx.X86_EFLAGS_UNDEFINED_CF, "PF": cx.X86_EFLAGS_UNDEFINED_PF,
             "AF": cx.X86_EFLAGS_UNDEFINED_AF, "ZF": cx.X86_EFLAGS_UNDEFINED_ZF,
             "SF": cx.X86_EFLAGS_UNDEFINED_SF, "OF": cx.X86_EFLAGS_UNDEFINED_OF}
PAGE = 0x1000
STACK_BASE = 0x70000000
STACK_PAGES = 2
INTERESTING = (0, 1, 2, 0x7F, 0x80, 0xFF, 0x100, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFF80)


class Mismatch(Exception):
    pass


class ConcreteState:
    """The interface semantics.py works on, over concrete values."""

    def __init__(self, regs, flags, memory, insn):
        self.regs = {name: z3.BitVecVal(value, 32) for name, value in regs.items()}
        self.flags = {name: z3.BoolVal(value) for name, value in flags.items()}
        self.memory, self.insn = memory, insn
        self.writes = {}
        self.undefined = set()
        self.branch, self.next_pc, self.target = None, None, None

    def reg(self, name):
        full, low, width = split_register(name)
        return z3.simplify(z3.Extract(low + width - 1, low, self.regs[full]))

    def set_reg(self, name, value):
        full, low, width = split_register(name)
        value = z3.simplify(value)
        old = self.regs[full].as_long() if width < 32 else 0
        mask = ((1 << width) - 1) << low
        new = (old & ~mask) | (value.as_long() << low)
        self.regs[full] = z3.BitVecVal(new & 0xFFFFFFFF, 32)

    def flag(self, name):
        value = self.flags[name]
        value = z3.simplify(value() if callable(value) else value)
        self.flags[name] = value
        return value

    def set_flags(self, flags):
        self.flags.update(flags)

    def undefined_flag(self, name):
        self.undefined.add(name)
        return z3.BoolVal(False)

    def load(self, address, size):
        a = z3.simplify(address).as_long()
        value = 0
        for i in range(size):
            byte = self.writes.get((a + i) & 0xFFFFFFFF)
            if byte is None:
                byte = self.memory((a + i) & 0xFFFFFFFF)
            value |= byte << (8 * i)
        return z3.BitVecVal(value, 8 * size)

    def store(self, address, value, size):
        a = z3.simplify(address).as_long()
        v = z3.simplify(value).as_long()
        for i in range(size):
            self.writes[(a + i) & 0xFFFFFFFF] = (v >> (8 * i)) & 0xFF

    def push(self, value):
        esp = (self.regs["esp"].as_long() - 4) & 0xFFFFFFFF
        self.regs["esp"] = z3.BitVecVal(esp, 32)
        self.store(z3.BitVecVal(esp, 32), value, 4)

    def pop(self):
        esp = self.regs["esp"].as_long()
        value = self.load(z3.BitVecVal(esp, 32), 4)
        self.regs["esp"] = z3.BitVecVal((esp + 4) & 0xFFFFFFFF, 32)
        return value

    def section_of_target(self, address, place):
        """None: one instruction run alone lies in no section."""
        return None

    def jump(self, target):
        self.target = target

    def jump_to_value(self, value):
        self.target = z3.simplify(value).as_long()

    def code_address(self, address):
        # The emulator runs the code where the layout puts it.
        return z3.BitVecVal(address, 32)

    def relocations_in(self, start, end):
        # The emulator runs the layout's bytes, relocated values included.
        return {}

    def where(self):
        return "0x%x" % self.insn.address


def _random_word(rng):
    if rng.random() < 0.3:
        return rng.choice(INTERESTING)
    if rng.random() < 0.3:
        return rng.randrange(0, 0x200)
    return rng.getrandbits(32)


def _memory_operand_addresses(insn, regs):
    addresses = []
    for op in insn.operands:
        if op.type == cx.X86_OP_MEM and insn.mnemonic not in ("lea", "nop"):
            a = op.mem.disp
            if op.mem.base != cx.X86_REG_INVALID:
                a += regs[split_register(insn.reg_name(op.mem.base))[0]]
            if op.mem.index != cx.X86_REG_INVALID and insn.reg_name(op.mem.index) != "eiz":
                a += regs[split_register(insn.reg_name(op.mem.index))[0]] * op.mem.scale
            addresses.append((a & 0xFFFFFFFF, op.size))
    return addresses


def _overlaps(a, size, low, high):
    return a < high and a + size > low


def _inside(a, size, low, high):
    return low <= a and a + size <= high


def one_trial(insn, code, code_base, rng):
    """Runs `insn` from one random state both ways; raises Mismatch."""
    code_low = code_base & ~(PAGE - 1)
    code_high = (code_base + len(code) + PAGE) & ~(PAGE - 1)
    for _ in range(100):
        regs = {name: _random_word(rng) for name in REGISTERS}
        regs["esp"] = STACK_BASE + PAGE + rng.randrange(0, PAGE // 2, 4)
        operands = _memory_operand_addresses(insn, regs)
        if all(not _overlaps(a, s, code_low, code_high) and a + s <= 0xFFFFFFFF and
               (_inside(a, s, STACK_BASE, STACK_BASE + STACK_PAGES * PAGE) or
                not _overlaps(a, s, STACK_BASE, STACK_BASE + STACK_PAGES * PAGE)) for a, s in operands):
            break
    else:
        return False
    flags = {name: rng.random() < 0.5 for name in FLAG_BITS}
    emu = unicorn.Uc(unicorn.UC_ARCH_X86, unicorn.UC_MODE_32)
    emu.mem_map(code_low, code_high - code_low)
    emu.mem_write(code_base, code)
    emu.mem_map(STACK_BASE, STACK_PAGES * PAGE)
    emu.mem_write(STACK_BASE, rng.randbytes(STACK_PAGES * PAGE))
    # A return lands back in the code, where the emulator can stop.
    emu.mem_write(regs["esp"], (code_base).to_bytes(4, "little"))
    pages = set(range(STACK_BASE, STACK_BASE + STACK_PAGES * PAGE, PAGE))
    for a, s in operands:
        for page in range(a & ~(PAGE - 1), a + s, PAGE):
            if page not in pages:
                pages.add(page)
                emu.mem_map(page, PAGE)
                emu.mem_write(page, rng.randbytes(PAGE))
    for name, value in regs.items():
        emu.reg_write(REGISTERS[name], value)
    eflags = 0x2 | sum(1 << FLAG_BITS[f] for f, v in flags.items() if v)
    emu.reg_write(ux.UC_X86_REG_EFLAGS, eflags)
    before = {}

    def memory(address):
        if address not in before:
            before[address] = emu.mem_read(address, 1)[0]
        return before[address]

    state = ConcreteState(regs, flags, memory, insn)
    for a, s in operands:
        for i in range(s):
            memory((a + i) & 0xFFFFFFFF)
    for i in range(-16, 16):
        memory(regs["esp"] + i)
    semantics.execute(state, insn)
    emu.emu_start(insn.address, 0xFFFFFFFF, count=1)

    problems = []
    for name, reg in REGISTERS.items():
        got, want = state.regs[name].as_long(), emu.reg_read(reg)
        if got != want:
            problems.append("%s: model 0x%x, CPU 0x%x" % (name, got, want))
    cpu_flags = emu.reg_read(ux.UC_X86_REG_EFLAGS)
    for name, bit in FLAG_BITS.items():
        if insn.eflags & UNDEFINED[name]:
            continue
        if name in state.undefined:
            # The model gives the flag a fresh value on the prover's paths,
            # which covers whatever a CPU leaves there.
            continue
        got, want = z3.is_true(state.flag(name)), bool(cpu_flags >> bit & 1)
        if got != want:
            problems.append("%s: model %d, CPU %d" % (name, got, want))
    if state.branch is not None:
        condition, taken, fallthrough = state.branch
        next_pc = taken if z3.is_true(z3.simplify(condition)) else fallthrough
    elif state.target is not None:
        next_pc = state.target
    else:
        next_pc = insn.address + insn.size
    if next_pc != emu.reg_read(ux.UC_X86_REG_EIP):
        problems.append("next instruction: model 0x%x, CPU 0x%x"
                        % (next_pc, emu.reg_read(ux.UC_X86_REG_EIP)))
    for address in sorted(set(before) | set(state.writes)):
        want = emu.mem_read(address, 1)[0]
        got = state.writes.get(address, before.get(address))
        if got != want:
            problems.append("byte at 0x%x: model 0x%x, CPU 0x%x" % (address, got, want))
    if problems:
        raise Mismatch("; ".join(problems))
    return True


def check(paths, trials, seed):
    rng = random.Random(seed)
    forms, failures, encodings = {}, 0, set()
    for path in paths:
        prover = Prover(path, 1)
        instructions = cfg.reachable(prover)
        for address, insn in sorted(instructions.items()):
            form = "%s %s" % (insn.mnemonic, insn.op_str)
            # One encoding is one form: a relative target is the same
            # computation wherever the instruction sits.
            if bytes(insn.bytes) in encodings:
                continue
            encodings.add(bytes(insn.bytes))
            done = 0
            for _ in range(trials):
                try:
                    done += one_trial(insn, bytes(insn.bytes), address, rng)
                except Mismatch as mismatch:
                    print("MISMATCH %s at %s: %s" % (form, prover.image.where(address), mismatch))
                    failures += 1
                    break
            if done == 0 and failures == 0:
                print("NO STATE for %s at %s" % (form, prover.image.where(address)))
                failures += 1
            forms.setdefault(insn.mnemonic, set()).add(form)
        print("%s: %d reachable instructions" % (path, len(instructions)))
    print("mnemonics: " + " ".join("%s(%d)" % (m, len(v)) for m, v in sorted(forms.items())))
    print("%d mnemonics, %d encodings, each from %d random states: %s"
          % (len(forms), len(encodings), trials, "FAILED" if failures else "model and CPU agree"))
    return 1 if failures else 0


def main(argv):
    parser = argparse.ArgumentParser(prog="check-semantics")
    parser.add_argument("objects", nargs="+", metavar="OBJECT")
    parser.add_argument("--trials", type=int, default=200)
    parser.add_argument("--seed", type=int, default=18)
    options = parser.parse_args(argv)
    try:
        return check(options.objects, options.trials, options.seed)
    except Unanalysable as reason:
        print("cannot check: %s" % reason, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
