# SPDX-License-Identifier: MIT
"""Machine-code faults planted in copies of the routine's object, each judged.

Finds sites by disassembling the object's code (only instructions reachable
from its symbols) and writes one faulted copy per site and kind:

  condition      a jump's, move's or set's condition inverted (je -> jne)
  displacement   a memory operand's displacement off by one
  immediate      an immediate operand off by one
  scale          the scale of an indexed read changed (a map read's 4 -> 2,
                 a string read's 1 -> 2)
  base           a memory operand's base register swapped for its neighbour
  sign           a sign step of an answer dropped (sbb, cwtl, neg, movs...)
  callee-saved   a saved register's pop (or push) made one of %ecx/%edx
  drop           one instruction replaced by nops

Each copy is then judged by the behaviour check (tests/portability/
behaviour_check.c linked with it), by scripts/prove (exit 1 and a
counterexample expected), and, where the prover gives a counterexample, by
replaying it (tests/proof/replay) against the faulted copy and the object
it came from. The prover makes its default claim, every call whatever its
count and length, so a fault it proves is a defect of the prover, unless
the fault changes nothing a caller can see: see EQUIVALENT below. A fault
it declines (exit 2: not proved, or an instruction it cannot analyse) is
reported with the prover's reason.

  scripts/plant-faults build/strncase.o build-clang/strncase.o
  scripts/plant-faults --all --jobs 6 build/strncase.o      every site
  scripts/plant-faults --kinds condition,scale --no-prove OBJECT
  scripts/plant-faults --list OBJECT                        the sites only
  scripts/plant-faults --plant sign:1 --function __strncasecmp --output F OBJECT
                                 the entry's first sign fault alone, to F
  scripts/plant-faults --bounded 20 OBJECT     the bounded claim, by name only

Copies, counterexamples, the report and each verdict as it comes
(verdicts.jsonl) go to build-faults/ (--out). `--stop-after S` starts no
fault's judging after S seconds; those left are counted as not judged, and
the run exits 3. Exits 1 when the prover proves a fault not known to be
equivalent. With `--bounded B` the prover makes the older bounded claim, a
fault at a site no path within the bound reaches is reported apart, and
exit 1 is kept for faults proved at a site within the bound (one that shows
only in calls deciding past the bound is proved rightly, so each such one
wants a look).
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass, field

import capstone
from capstone import x86_const as X86
from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationSection

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BEHAVIOUR_CHECK = os.path.join(ROOT, "tests/portability/behaviour_check.c")
REPLAY_SOURCE = os.path.join(ROOT, "tests/proof/replay.c")
REPLAY_TEXT = os.path.join(ROOT, "tests/proof/counterexample-text.py")
PROVE = os.path.join(ROOT, "scripts/prove")
CC = os.environ.get("CC", "gcc")
TARGET_FLAGS = os.environ.get("TARGET_FLAGS", "-m32").split()

# Faults no caller can tell from the routine, each with its reason, matched
# by kind and the instruction as changed (objdump's AT&T text, white space
# folded), or by kind and a pattern of it; a pattern may name the
# instruction that follows the site ("... -> ... | then NEXT"), where the
# same instruction is redundant at one place and needed at another. A
# prover that proves one of these is right; one that proves any other fault
# is wrong.
EQUIVALENT = [
    ("immediate", r"^movl \$0x20, \(%esp\) -> ", "the first folded stretch's length is "
     "tuning: any length gives the same results and reads, cut to whole blocks"),
    ("immediate", r"^movl \$0x20, %e.. -> ", "the first folded stretch's length is tuning"),
    ("immediate", r"^cmpl \$0x1000, %e.. -> ", "the cap on the folded stretches' growth is tuning"),
    ("immediate", r"^cmpl \$(0x3f|0x40), %e.. -> ", "where a call leaves the entry's "
     "per-position loop for the stretches is tuning, above a block"),
    ("immediate", r"^cmpl \$7, %e.. -> cmpl \$8, ", "a raw stop with 8 positions left ends "
     "in the one-at-a-time loop instead of one more block: either serves"),
    ("condition", r"^cmovael .* -> ", "the folded stretches stop growing, or the first "
     "takes every whole block: their length is tuning"),
    ("condition", r"^cmoval .* -> cmovbel ", "the first folded stretch takes every whole "
     "block, and the raw loop then none: the stretches' length is tuning"),
    ("condition", r"^(ja|jb) .* -> (jbe|jae) ", "which loop serves the positions "
     "left is tuning: each loop gives every count's results and reads"),
    ("drop", r"^(ja|jb) ", "which loop serves the positions left is tuning"),
    ("drop", r"^jae .* \| then add", "where a call leaves the entry's per-position loop "
     "for the stretches is tuning: that loop serves any count"),
    ("condition", r"^cmovbl .* -> cmovael ", "the folded stretches never grow: their "
     "length is tuning"),
    ("drop", r"^cmovbl ", "the folded stretches never grow: their length is tuning"),
    ("drop", r"^cmpl \$0x1000, ", "the flags left by the all-agreed test stop the "
     "folded stretches' growth: their length is tuning"),
    ("drop", r"^cmoval ", "the folded stretch takes every whole block left: its length "
     "is tuning"),
    ("scale", r"^leal \((%e..), \1\), %e.. -> ", "the folded stretches' growth factor "
     "is tuning"),
    ("drop", r"^leal \((%e..), \1\), %e.. -> ", "the folded stretches' growth: left "
     "without it they take every whole block, and their length is tuning"),
    ("drop", r"^movl 0x1c\(%esp\), %esi -> .* \| then movzbl \(%edx\), %ebp",
     "the folded loop's map pointer, reloaded where the raw stretch before it left it "
     "in that register"),
    ("drop", r"^movl 0x1c\(%esp\), %esi -> .* \| then movzbl \(%eax, %ebp, 4\)",
     "the map pointer, reloaded where the folded loop left it in that register"),
    ("drop", r"^cmpl %edi, %ebp -> .* \| then je ", "after the folded loop equal bytes "
     "are both strings' ends, and the general path returns their folds' difference, 0"),
    ("drop", r"^je .* \| then movl 0x1c\(%esp\), %eax", "after the folded loop equal "
     "bytes are both strings' ends, and the general path returns their folds' "
     "difference, 0"),
    ("drop", r"^movzbl %cl, %edi -> .* \| then popl %ebx", "the second fold, "
     "widened again where its register already holds it zero-extended"),
    ("displacement", r"^movl %ebx, 8\(%esp\) -> .* \| then movl \(%esp\), %esi",
     "a spill whose one reload leads on every path to a return that does not use it; "
     "the slot it then overlaps is written before it is read"),
    ("drop", r"^movl %ebx, 8\(%esp\) -> .* \| then movl \(%esp\), %esi",
     "a spill whose one reload leads on every path to a return that does not use it"),
    ("displacement", r"^movl 8\(%esp\), %ebx -> .* \| then cmpl %edx, %esi",
     "a spill's one reload, on the one path to it, where the cursor is at the raw "
     "stretch's end: the last positions and the return follow without it"),
    ("drop", r"^cmovael ", "the first folded stretch takes every whole block: the "
     "stretches' length is tuning"),
    ("drop", r"^shll %cl, %e.. ", "the folded stretches never grow: their length is "
     "tuning"),
    ("drop", r"^testl (%e..), \1 -> .* \| then movl %ebx, %ebp", "the raw stretch's "
     "length tested again: the and that cut it to whole blocks left the same zero flag, "
     "and the lea between sets none"),
    ("drop", r"^jmp .* \| then nop", "a jump past padding onto a reload and a compare "
     "that, where the raw stretch ended, take the same jump"),
    ("drop", r"^movl 8\(%esp\), %ebx -> .* \| then cmpl %edx, %esi", "a spill's one "
     "reload, on the one path to it, where the cursor is at the raw stretch's end: the "
     "last positions and the return follow without it"),
    ("drop", r"^cmpl %edx, %esi -> .* \| then je ", "reached only where the raw "
     "stretch is empty, whose test left the zero flag that takes the same jump"),
    ("drop", r"^cmpl %edx, %ebx -> .* \| then je ", "after the raw loop equal bytes "
     "are both strings' ends, and the general path returns their folds' difference, 0"),
    ("drop", r"^je .* \| then movl 0x30\(%esp\), %ecx", "after the raw loop equal bytes "
     "are both strings' ends, and the general path returns their folds' difference, 0"),
    ("drop", r"^movl 0x30\(%esp\), %ecx -> .* \| then movzbl \(%ecx, %ebx, 4\)", "the map "
     "pointer, reloaded where the raw loop left it in that register"),
    ("drop", r"^movzbl %cl, %ecx -> .* \| then subl %ecx, %eax", "the second fold, "
     "widened again where its register already holds it zero-extended"),
    ("drop", r"^jmp .* \| then sbbb %ah, %ah", "the negated fold falls into the sign "
     "step, which leaves a value of -255..0 as it is"),
    ("condition", r"^setb %cl -> ", "the folded stretches stop growing: their length "
     "is tuning"),
    ("drop", r"^leal (0x0|0)\(%esi(, %eiz(, 1)?)?\), %esi -> ", "a nop that pads the code"),
    ("drop", r"^nop", "a nop that pads the code"),
]


# ---------------------------------------------------------------------------
# The object: its code sections, relocated bytes and symbols.

@dataclass
class Code:
    name: str
    index: int
    file_offset: int
    data: bytes
    relocated: set            # section offsets of bytes a relocation writes
    symbols: list             # (offset, name), sorted
    local: set = field(default_factory=set)   # offsets of functions local to the object


def read_object(path):
    with open(path, "rb") as f:
        elf = ELFFile(f)
        sections = {}
        for index, section in enumerate(elf.iter_sections()):
            if section["sh_type"] == "SHT_PROGBITS" and section["sh_flags"] & 0x4:
                sections[index] = Code(section.name, index, section["sh_offset"],
                                       section.data(), set(), [])
        for section in elf.iter_sections():
            if isinstance(section, RelocationSection) and section["sh_info"] in sections:
                code = sections[section["sh_info"]]
                for relocation in section.iter_relocations():
                    code.relocated.update(range(relocation["r_offset"],
                                                relocation["r_offset"] + 4))
            if section["sh_type"] == "SHT_SYMTAB":
                for symbol in section.iter_symbols():
                    index = symbol["st_shndx"]
                    if isinstance(index, int) and index in sections and \
                            symbol["st_info"]["type"] == "STT_FUNC":
                        weak = symbol["st_info"]["bind"] == "STB_WEAK"
                        if symbol["st_info"]["bind"] == "STB_LOCAL":
                            sections[index].local.add(symbol["st_value"])
                        sections[index].symbols.append((symbol["st_value"], weak,
                                                        short_name(symbol.name)))
        for code in sections.values():
            # One name an entry, the strong one where an alias shares it.
            code.symbols = sorted({o: n for o, _, n in sorted(code.symbols, reverse=True,
                                                              key=lambda s: (s[0], s[1]))}.items())
        return list(sections.values())


def short_name(symbol):
    """The function's own name out of a mangled one in an unnamed namespace."""
    nested = re.match(r"_ZN(?:\d+_GLOBAL__N_1)?(\d+)", symbol)
    if nested:
        length = int(nested.group(1))
        return symbol[nested.end():nested.end() + length]
    return symbol


def disassembler():
    md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_32)
    md.detail = True
    md.syntax = capstone.CS_OPT_SYNTAX_ATT
    return md


def is_jump(insn):
    return insn.group(X86.X86_GRP_JUMP)


def ends_flow(insn):
    return insn.group(X86.X86_GRP_RET) or insn.mnemonic in ("jmp", "ud2", "hlt")


def reachable(code, md):
    """The instructions that a path from one of the section's symbols can
    run: padding between functions is no site."""
    by_offset = {i.address: i for i in md.disasm(code.data, 0)}
    seen, work = set(), [offset for offset, _ in code.symbols]
    while work:
        offset = work.pop()
        while offset in by_offset and offset not in seen:
            seen.add(offset)
            insn = by_offset[offset]
            if (is_jump(insn) or insn.group(X86.X86_GRP_CALL)) and insn.operands and \
                    insn.operands[0].type == X86.X86_OP_IMM:
                target = insn.operands[0].imm
                if target != insn.address + 1:  # a relocated call's placeholder
                    work.append(target)
            if ends_flow(insn):
                break
            offset += insn.size
    return [by_offset[o] for o in sorted(seen)]


def function_of(code, offset):
    name = code.name
    start = 0
    for symbol_offset, symbol in code.symbols:
        if symbol_offset <= offset:
            name, start = symbol, symbol_offset
    return f"{name}+0x{offset - start:x}"


# ---------------------------------------------------------------------------
# Faults: each a site and the bytes that replace the instruction's.

@dataclass
class Fault:
    kind: str
    code: Code = field(repr=False)
    offset: int
    before: str
    patched: bytes
    after: str = ""
    ident: str = ""
    equivalent: str = ""
    beyond: bool = False     # no path within the prover's bound reaches the site


def text(insn):
    return " ".join(f"{insn.mnemonic} {insn.op_str}".split())


def touches_relocation(code, insn, start, size):
    return any(o in code.relocated for o in range(insn.address + start, insn.address + start + size))


def with_bytes(insn, changes):
    raw = bytearray(insn.bytes)
    for at, value in changes.items():
        raw[at] = value & 0xFF
    return bytes(raw)


def memory_operands(insn):
    return [o for o in insn.operands if o.type == X86.X86_OP_MEM]


def condition_faults(code, insn):
    raw = insn.bytes
    if raw[0] & 0xF0 == 0x70:
        yield with_bytes(insn, {0: raw[0] ^ 1})
    elif raw[0] == 0x0F and (raw[1] & 0xF0) in (0x80, 0x40, 0x90):
        yield with_bytes(insn, {1: raw[1] ^ 1})


def displacement_faults(code, insn):
    if insn.disp_size == 0 or not memory_operands(insn) or insn.mnemonic == "lea" and \
            insn.op_str.startswith("0x0(") and "%eiz" in insn.op_str:
        return
    if touches_relocation(code, insn, insn.disp_offset, insn.disp_size):
        return
    size, at = insn.disp_size, insn.disp_offset
    value = int.from_bytes(insn.bytes[at:at + size], "little", signed=True)
    limit = 1 << (8 * size - 1)
    new = value + 1 if value + 1 < limit else value - 1
    yield with_bytes(insn, dict(zip(range(at, at + size),
                                    (new & ((1 << 8 * size) - 1)).to_bytes(size, "little"))))


def immediate_faults(code, insn):
    if insn.imm_size == 0 or is_jump(insn) or insn.group(X86.X86_GRP_CALL):
        return
    if touches_relocation(code, insn, insn.imm_offset, insn.imm_size):
        return
    size, at = insn.imm_size, insn.imm_offset
    value = int.from_bytes(insn.bytes[at:at + size], "little", signed=True)
    for new in (value + 1, value - 1):
        if -(1 << (8 * size - 1)) <= new < (1 << (8 * size)):
            yield with_bytes(insn, dict(zip(range(at, at + size),
                                            (new & ((1 << 8 * size) - 1)).to_bytes(size, "little"))))


def sib_offset(insn):
    """The SIB byte's offset within the instruction, or None."""
    at = insn.modrm_offset
    if not at and insn.bytes[0] != 0x0F:
        at = None
    if at is None or at >= insn.size:
        return None
    modrm = insn.bytes[at]
    if modrm >> 6 != 3 and modrm & 7 == 4:
        return at + 1
    return None


def scale_faults(code, insn):
    memory = [o for o in memory_operands(insn) if o.mem.index != 0]
    if not memory or insn.mnemonic == "lea" and "%eiz" in insn.op_str:
        return
    at = sib_offset(insn)
    if at is None:
        return
    sib = insn.bytes[at]
    scale = sib >> 6
    new = 1 if scale == 2 else 1 if scale == 0 else 2   # 4 -> 2, 1 -> 2, 2 or 8 -> 4
    yield with_bytes(insn, {at: (new << 6) | (sib & 0x3F)})


def base_faults(code, insn):
    """The base register of a memory operand swapped for its pair
    (%eax/%ecx, %edx/%ebx, %esi/%edi): a read from the wrong string or map."""
    if not memory_operands(insn) or insn.mnemonic == "lea" and "%eiz" in insn.op_str:
        return
    at = insn.modrm_offset
    if at is None or at >= insn.size or (at == 0 and insn.bytes[0] != 0x0F and insn.size < 2):
        return
    modrm = insn.bytes[at]
    mod, rm = modrm >> 6, modrm & 7
    if mod == 3:
        return
    if rm == 4:
        sib = insn.bytes[at + 1]
        base = sib & 7
        if base in (4, 5):
            return
        yield with_bytes(insn, {at + 1: (sib & 0xF8) | (base ^ 1)})
    elif rm != 5:
        yield with_bytes(insn, {at: (modrm & 0xF8) | (rm ^ 1)})


SIGN_STEPS = ("sbb", "sbbl", "sbbb", "cwtl", "cwde", "cbtw", "cbw", "cltd", "cdq",
              "neg", "negl", "negb", "movsbl", "movswl", "movsx", "movsbw")


def sign_faults(code, insn):
    if insn.mnemonic in SIGN_STEPS and not touches_relocation(code, insn, 0, insn.size):
        yield b"\x90" * insn.size


POP = {0x5B: "ebx", 0x5D: "ebp", 0x5E: "esi", 0x5F: "edi"}


def callee_saved_faults(code, insn):
    raw = insn.bytes
    if insn.size == 1 and raw[0] in POP:
        yield bytes([0x59])       # pop %ecx
        yield bytes([0x5A])       # pop %edx
    elif insn.size == 1 and raw[0] - 8 in POP:
        yield bytes([0x51])       # push %ecx


def drop_faults(code, insn):
    if insn.group(X86.X86_GRP_RET) or touches_relocation(code, insn, 0, insn.size):
        return
    yield b"\x90" * insn.size


KINDS = {
    "condition": condition_faults,
    "displacement": displacement_faults,
    "immediate": immediate_faults,
    "scale": scale_faults,
    "base": base_faults,
    "sign": sign_faults,
    "callee-saved": callee_saved_faults,
    "drop": drop_faults,
}


def decode_one(md, raw, address):
    for insn in md.disasm(raw, address):
        return text(insn) if insn.size == len(raw) else text(insn) + " ..."
    return "(no instruction)"


def known_equivalent(kind, before, after, following=""):
    for equivalent_kind, pattern, reason in EQUIVALENT:
        if equivalent_kind == kind and re.search(pattern, f"{before} -> {after} | then {following}"):
            return reason
    return ""


def restored_by_callers(code, instructions):
    """Offsets of local functions that the object only calls (never jumps
    to), each with the registers that every caller saves at its own entry:
    such a function's saved register, left changed, is restored by its
    caller before the caller returns, so a fault there is no fault."""
    callers = {}
    jumped = set()
    starts = [o for o, _ in code.symbols]
    for insn in instructions:
        if insn.operands and insn.operands[0].type == X86.X86_OP_IMM:
            target = insn.operands[0].imm
            if insn.group(X86.X86_GRP_CALL):
                caller = max((o for o in starts if o <= insn.address), default=None)
                callers.setdefault(target, set()).add(caller)
            elif is_jump(insn):
                same = max((o for o in starts if o <= insn.address), default=None)
                if target in starts and target != same:
                    jumped.add(target)
    by_offset = {i.address: i for i in instructions}
    result = {}
    for function in code.local:
        if function in jumped or function not in callers:
            continue
        saved = None
        for caller in callers[function]:
            pushes, offset = set(), caller
            for _ in range(8):
                insn = by_offset.get(offset)
                if insn is None:
                    break
                if insn.mnemonic.startswith("push") and insn.operands and \
                        insn.operands[0].type == X86.X86_OP_REG:
                    pushes.add(insn.reg_name(insn.operands[0].reg))
                offset += insn.size
            saved = pushes if saved is None else saved & pushes
        end = min((o for o in starts if o > function), default=len(code.data))
        result[(function, end)] = saved or set()
    return result


def find_faults(path, kinds):
    md = disassembler()
    faults = []
    for code in read_object(path):
        instructions = reachable(code, md)
        restored = restored_by_callers(code, instructions)
        by_offset = {i.address: i for i in md.disasm(code.data, 0)}
        previous = None
        for insn in instructions:
            # A pop straight after a call to it takes the code's own address
            # (the GOT's base), not a saved register.
            takes_address = previous is not None and previous.group(X86.X86_GRP_CALL) and \
                previous.operands and previous.operands[0].type == X86.X86_OP_IMM and \
                previous.operands[0].imm == insn.address
            previous = insn
            for kind in kinds:
                if kind == "callee-saved" and takes_address:
                    continue
                for patched in KINDS[kind](code, insn):
                    if patched == bytes(insn.bytes):
                        continue
                    after = " ".join(decode_one(md, patched, insn.address).split()) if set(patched) != {0x90} \
                        else "nop" + (f" x{len(patched)}" if len(patched) > 1 else "")
                    following = by_offset.get(insn.address + insn.size)
                    equivalent = known_equivalent(kind, text(insn), after,
                                                  text(following) if following else "")
                    if kind == "callee-saved" and insn.mnemonic.startswith("pop"):
                        register = insn.reg_name(insn.operands[0].reg)
                        for (start, end), saved in restored.items():
                            if start <= insn.address < end and register in saved:
                                equivalent = ("the function is only called, by code that saves "
                                              f"%{register} itself and restores it on return")
                    if kind == "drop" and not equivalent and lands_after_padding(insn, by_offset):
                        equivalent = ("a jump over nothing but padding, or onto a jump to "
                                      "its own target: dropped, the code gets there")
                    faults.append(Fault(kind, code, insn.address, text(insn), patched, after,
                                        equivalent=equivalent))
    return faults


def lands_after_padding(insn, by_offset):
    """An unconditional jump whose target follows it past nops alone, or
    whose next instruction past them is a jump to the same target."""
    if insn.mnemonic != "jmp" or not insn.operands or insn.operands[0].type != X86.X86_OP_IMM:
        return False
    offset, target = insn.address + insn.size, insn.operands[0].imm
    while offset < target and offset in by_offset and by_offset[offset].mnemonic == "nop":
        offset += by_offset[offset].size
    following = by_offset.get(offset)
    return offset == target or following is not None and following.mnemonic == "jmp" and \
        following.operands[0].type == X86.X86_OP_IMM and following.operands[0].imm == target


def spread(items, count):
    """Up to `count` of the items, evenly over them, the first and last
    included."""
    if count <= 0 or len(items) <= count:
        return items
    if count == 1:
        return items[:1]
    step = (len(items) - 1) / (count - 1)
    return [items[round(i * step)] for i in range(count)]


def write_copy(source, fault, target):
    raw = bytearray(open(source, "rb").read())
    at = fault.code.file_offset + fault.offset
    raw[at:at + len(fault.patched)] = fault.patched
    with open(target, "wb") as f:
        f.write(raw)


# ---------------------------------------------------------------------------
# Judges.

def run(command, limit, **kw):
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=limit,
                              errors="replace", **kw)
        return done.returncode, done.stdout + done.stderr
    except subprocess.TimeoutExpired:
        return None, "time limit"


def compile_harnesses(work):
    behaviour = os.path.join(work, "behaviour_check.o")
    commands = [[CC, *TARGET_FLAGS, "-std=c99", "-O1", "-fno-builtin", "-I" + os.path.join(ROOT, "include"),
                 "-c", BEHAVIOUR_CHECK, "-o", behaviour]]
    replay = os.path.join(work, "replay.o")
    if os.path.exists(REPLAY_SOURCE):
        commands.append([CC, *TARGET_FLAGS, "-std=c99", "-O1", "-fno-builtin", "-Wall", "-Wextra",
                         "-I" + os.path.join(ROOT, "include"), "-c", REPLAY_SOURCE, "-o", replay])
    else:
        replay = None
    for command in commands:
        code, output = run(command, 120)
        if code != 0:
            sys.exit(f"`{' '.join(command)}` failed:\n{output}")
    return behaviour, replay


def link(harness, obj, program):
    code, output = run([CC, *TARGET_FLAGS, harness, obj, "-o", program], 120)
    return code == 0, output


def behaviour_verdict(harness, obj, program, limit):
    linked, output = link(harness, obj, program)
    if not linked:
        return "link refused"
    code, output = run([program], limit)
    if code is None:
        return "caught (hangs)"
    if code == 0:
        return "missed"
    if code < 0:
        return f"caught (signal {-code})"
    first = output.strip().splitlines()[0] if output.strip() else f"exit {code}"
    return "caught: " + first[:60]


def prover_verdict(obj, counterexample, limit, extra):
    code, output = run([PROVE, *extra, "--counterexample", counterexample, obj], limit, cwd=ROOT)
    lines = output.strip().splitlines()
    last = lines[-1] if lines else ""
    if code is None:
        return "time limit", last
    if code == 2:
        # The reason, not the hint after it that the bounded claim remains.
        reasons = [l for l in lines if ": not proved: " in l or ": cannot analyse: " in l]
        last = reasons[-1].split(": ", 1)[1] if reasons else last
        return "declined", last
    return {0: "PROVED", 1: "refuted"}.get(code, f"exit {code}"), last


def replay_verdict(replay, obj, counterexample, program):
    """The counterexample replayed against one object: `wrong`, `fault`,
    `right`, or why it could not be replayed."""
    if not replay or not os.path.exists(counterexample):
        return "-"
    textual = counterexample + ".txt"
    code, output = run([sys.executable, REPLAY_TEXT, counterexample, textual], 60)
    if code != 0:
        return "unreadable: " + output.strip()[-60:]
    linked, output = link(replay, obj, program)
    if not linked:
        return "link refused"
    code, output = run([program, textual], 60)
    word = {0: "right", 1: "wrong", 3: "fault", 77: "skipped"}.get(code, f"exit {code}")
    if code is None:
        word = "hangs"
    detail = output.strip().splitlines()[-1] if output.strip() else ""
    return f"{word}" + (f" ({detail[:70]})" if word in ("wrong", "fault", "skipped") else "")


# ---------------------------------------------------------------------------

@dataclass
class Judgement:
    tests: str = "-"
    prover: str = "-"
    prover_line: str = ""
    replay_faulted: str = "-"
    replay_good: str = "-"
    seconds: float = 0.0


def judge(fault, source, work, harnesses, args, stop_at):
    started = time.monotonic()
    if stop_at is not None and started > stop_at:
        return Judgement(tests="not judged", prover="not judged")
    directory = os.path.join(work, fault.ident)
    os.makedirs(directory, exist_ok=True)
    faulted = os.path.join(directory, "strncase.o")
    write_copy(source, fault, faulted)
    verdict = Judgement()
    behaviour, replay = harnesses
    if not args.no_tests:
        verdict.tests = behaviour_verdict(behaviour, faulted, os.path.join(directory, "behaviour"),
                                          args.test_limit)
    if not args.no_prove:
        counterexample = os.path.join(directory, "counterexample.json")
        if os.path.exists(counterexample):
            os.remove(counterexample)
        verdict.prover, verdict.prover_line = prover_verdict(
            faulted, counterexample, args.prove_limit, args.prove_args)
        if verdict.prover == "refuted":
            verdict.replay_faulted = replay_verdict(replay, faulted, counterexample,
                                                    os.path.join(directory, "replay"))
            verdict.replay_good = replay_verdict(replay, source, counterexample,
                                                 os.path.join(directory, "replay-unfaulted"))
    verdict.seconds = time.monotonic() - started
    return verdict


def bound_of(prove_args):
    """The bound of a bounded claim the prover is asked for, or None for its
    default claim, every call."""
    for i, arg in enumerate(prove_args):
        if arg.startswith(("--bound=", "--bounded=")):
            return int(arg.split("=", 1)[1])
        if arg in ("--bound", "--bounded") and i + 1 < len(prove_args):
            return int(prove_args[i + 1])
    return None


def reached_sites(source, prove_args):
    """The (section, offset) of every instruction the prover's run over the
    unfaulted object reaches within its bound, or None where that cannot be
    told: a fault elsewhere lies outside a bounded claim, and a prover that
    proves it is no wrong."""
    try:
        sys.path.insert(0, ROOT)
        from prover.executor import Prover
        prover = Prover(source, bound_of(prove_args))
        prover.run()
        sites = set()
        for address in prover.decoded:
            where = prover.image.where(address)
            name, _, offset = where.rpartition("+0x")
            if name:
                sites.add((name, int(offset, 16)))
        return sites
    except Exception as problem:   # the prover's own failure is reported by its run
        print(f"{source}: the prover's reach is unknown ({problem})", flush=True)
        return None


def label(source):
    return re.sub(r"[^A-Za-z0-9]+", "-", os.path.relpath(os.path.abspath(source), ROOT)).strip("-")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("objects", nargs="*", default=["build/strncase.o", "build-clang/strncase.o"])
    parser.add_argument("--kinds", default=",".join(KINDS), help="comma-separated kinds")
    parser.add_argument("--per-kind", type=int, default=6,
                        help="sites per kind and object, spread over the code (default 6)")
    parser.add_argument("--all", action="store_true", help="every site")
    parser.add_argument("--list", action="store_true", help="print the faults, judge none")
    parser.add_argument("--no-tests", action="store_true", help="skip the behaviour check")
    parser.add_argument("--no-prove", action="store_true", help="skip the prover")
    parser.add_argument("--prove-arg", action="append", default=[], dest="prove_args",
                        help="an argument passed to scripts/prove (repeatable)")
    parser.add_argument("--bounded", type=int, metavar="B",
                        help="the prover's bounded claim, calls deciding within B positions, "
                             "instead of its default, every call")
    parser.add_argument("--prove-limit", type=float, default=1800,
                        help="seconds per proof, past the prover's own --time-limit")
    parser.add_argument("--stop-after", type=float, metavar="S",
                        help="start judging no fault after S seconds (exit 3 if any is left)")
    parser.add_argument("--test-limit", type=float, default=60, help="seconds per behaviour check")
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--out", default=os.path.join(ROOT, "build-faults"))
    parser.add_argument("--plant", metavar="KIND:N",
                        help="write the Nth site of KIND alone (to --output), judge nothing")
    parser.add_argument("--output", help="the faulted copy --plant writes")
    parser.add_argument("--function", default="", help="only sites in this function")
    args = parser.parse_args()
    if args.bounded is not None:
        if bound_of(args.prove_args) is not None:
            parser.error("give the bound once: --bounded B")
        args.prove_args += ["--bounded", str(args.bounded)]
    bounded = bound_of(args.prove_args)
    kinds = [k for k in args.kinds.split(",") if k]
    unknown = [k for k in kinds if k not in KINDS]
    if unknown:
        parser.error(f"unknown kinds {unknown}; kinds are {', '.join(KINDS)}")
    if args.plant:
        kind, _, nth = args.plant.partition(":")
        if kind not in KINDS or len(args.objects) != 1 or not args.output:
            parser.error("--plant KIND:N takes one object and --output")
        sites = [f for f in find_faults(args.objects[0], [kind]) if not f.equivalent and
                 function_of(f.code, f.offset).startswith((args.function or "") + "+")
                 or not args.function and not f.equivalent]
        index = int(nth or 1) - 1
        if not 0 <= index < len(sites):
            sys.exit(f"{args.objects[0]}: no site {index + 1} of kind {kind} ({len(sites)} sites)")
        fault = sites[index]
        write_copy(args.objects[0], fault, args.output)
        print(f"{function_of(fault.code, fault.offset)}: `{fault.before}` -> `{fault.after}`")
        return 0

    planted = []
    for source in args.objects:
        found = [f for f in find_faults(source, kinds)
                 if not args.function or function_of(f.code, f.offset).startswith(args.function + "+")]
        for kind in kinds:
            sites = [f for f in found if f.kind == kind]
            for n, fault in enumerate(sites if args.all else spread(sites, args.per_kind), 1):
                fault.ident = f"{label(source)}/{kind}-{fault.offset:x}-{n}"
                planted.append((source, fault))
    if args.list:
        for source, f in planted:
            print(f"{f.ident:48} {function_of(f.code, f.offset):40} {f.before:36} -> {f.after}"
                  + (f"   [equivalent: {f.equivalent}]" if f.equivalent else ""))
        print(f"{len(planted)} faults")
        return 0
    if not args.no_prove and not os.path.exists(PROVE):
        parser.error(f"{os.path.relpath(PROVE, ROOT)} is missing: give --no-prove")

    os.makedirs(args.out, exist_ok=True)
    harnesses = compile_harnesses(args.out)
    for source in args.objects:
        good = behaviour_verdict(harnesses[0], source, os.path.join(args.out, label(source) + ".behaviour"),
                                 args.test_limit)
        if good != "missed":
            sys.exit(f"{source} itself fails the behaviour check: {good}")
    unproved = []
    if not args.no_prove:
        for source in args.objects:
            verdict, line = prover_verdict(source, os.path.join(args.out, label(source) + ".json"),
                                           args.prove_limit, args.prove_args)
            print(f"{source} unfaulted: {verdict}: {line}", flush=True)
            if verdict != "PROVED":
                unproved.append(source)
            reach = reached_sites(source, args.prove_args) if bounded else None
            if reach is not None:
                for s_, fault in planted:
                    if s_ == source and (fault.code.name, fault.offset) not in reach:
                        fault.beyond = True
    print(f"{len(planted)} faults in {len(args.objects)} object(s); judging with {args.jobs} jobs",
          flush=True)
    started = time.monotonic()
    stop_at = started + args.stop_after if args.stop_after is not None else None
    results = {}
    # Judged in turn over the kinds, so that a run stopped early has judged
    # some of each.
    by_kind = [[p for p in planted if p[1].kind == kind] for kind in kinds]
    order = [group[i] for i in range(max(map(len, by_kind), default=0))
             for group in by_kind if i < len(group)]
    log = open(os.path.join(args.out, "verdicts.jsonl"), "w")
    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
        futures = {pool.submit(judge, f, s, args.out, harnesses, args, stop_at): (s, f)
                   for s, f in order}
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            source, fault = futures[future]
            verdict = future.result()
            results[fault.ident] = verdict
            log.write(json.dumps({"ident": fault.ident, "object": source, "kind": fault.kind,
                                  "site": function_of(fault.code, fault.offset),
                                  "before": fault.before, "after": fault.after,
                                  "equivalent": fault.equivalent, "beyond": fault.beyond,
                                  **verdict.__dict__}) + "\n")
            log.flush()
            if verdict.prover == "not judged":
                continue
            print(f"[{done}/{len(planted)}] {fault.ident}: tests {verdict.tests}; "
                  f"prover {verdict.prover} ({verdict.seconds:.0f} s)", flush=True)

    rows = ["| fault | site | change | tests | prover | replay: faulted / unfaulted |",
            "|---|---|---|---|---|---|"]
    if args.no_prove:
        rows = ["| fault | site | change | tests | known equivalent |", "|---|---|---|---|---|"]
    defects = []
    for source, fault in planted:
        v = results[fault.ident]
        prover = v.prover
        if v.prover == "PROVED":
            if fault.equivalent:
                prover = "proved (equivalent: " + fault.equivalent + ")"
            elif fault.beyond:
                prover = "proved: the site lies past the bound"
            elif bounded:
                defects.append(fault)
                prover = ("**PROVED** at a site within the bound: a prover defect, unless the "
                          "fault shows only in calls that decide past the bound")
            else:
                defects.append(fault)
                prover = "**PROVED** for every call: a prover defect, unless it is equivalent"
        elif v.prover in ("declined", "time limit"):
            prover = f"{v.prover}: {v.prover_line}"
        site = f"| {fault.ident} | {function_of(fault.code, fault.offset)} | " \
               f"`{fault.before}` -> `{fault.after}` | {v.tests} | "
        rows.append(site + (f"{fault.equivalent or '-'} |" if args.no_prove else
                            f"{prover} | {v.replay_faulted} / {v.replay_good} |"))
    judged = [(s_, f) for s_, f in planted if results[f.ident].prover != "not judged"]
    left = len(planted) - len(judged)
    columns = ["faults", "tests catch", "prover refutes", "replayed"]
    if bounded:
        columns.append("proved: past the bound")
    columns += ["proved: equivalent", "proved: flagged", "declined"]

    def counts(faults):
        v = [results[f.ident] for f in faults]
        row = [len(faults), sum(1 for x in v if x.tests != "missed"),
               sum(1 for x in v if x.prover == "refuted"),
               sum(1 for x in v if x.replay_faulted.split()[0] in ("wrong", "fault")
                   and x.replay_good.startswith("right"))]
        proved = [f for f in faults if results[f.ident].prover == "PROVED"]
        if bounded:
            row.append(sum(1 for f in proved if not f.equivalent and f.beyond))
        row += [sum(1 for f in proved if f.equivalent), sum(1 for f in proved if f in defects),
                sum(1 for x in v if x.prover in ("declined", "time limit"))]
        return row
    table = ["| kind | " + " | ".join(columns) + " |", "|---|" + "---:|" * len(columns)]
    for kind in kinds + ["all"]:
        faults = [f for _, f in judged if kind == "all" or f.kind == kind]
        if faults:
            table.append(f"| {kind} | " + " | ".join(map(str, counts(faults))) + " |")
    claim = (f"bounded claim, B = {bounded}" if bounded else "every call")
    summary = (f"{len(judged)} faults judged, prover's claim: {claim}"
               + (f"; {left} NOT JUDGED (--stop-after)" if left else "")
               + ("; the prover not run" if args.no_prove else ""))
    if unproved:
        summary += (f"; NOT PROVED UNFAULTED with these arguments: {', '.join(unproved)}, so its "
                    f"faults' refutations count only where replayed")
    summary += f"; {time.monotonic() - started:.0f} s"
    report = "\n".join(rows + [""] + table + ["", summary])
    with open(os.path.join(args.out, "report.md"), "w") as f:
        f.write(report + "\n")
    print("\n" + report)
    print(f"report: {os.path.relpath(os.path.join(args.out, 'report.md'), os.getcwd())}")
    return 1 if defects else 3 if left else 0


if __name__ == "__main__":
    sys.exit(main())
