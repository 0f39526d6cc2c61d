# SPDX-License-Identifier: MIT
"""What each i386 instruction form the objects use does, one small function
each, over z3 bit-vectors.

A function receives the state and the decoded instruction (capstone, Intel
operand order: destination first) and changes the state; a branch leaves
its condition and targets in `state.branch`. An instruction whose mnemonic
or operand form is not here raises Unanalysable: nothing is skipped.

Flags the architecture leaves undefined are given a fresh unconstrained
value, so that code that relied on one would be found to depend on it.
"""
import z3
from capstone import x86

from . import Unanalysable

FLAGS = ("CF", "PF", "AF", "ZF", "SF", "OF")

_REG32 = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"}
_SUBREG = {}
for _r in "abcd":
    _SUBREG[_r + "l"] = ("e%sx" % _r, 0, 8)
    _SUBREG[_r + "h"] = ("e%sx" % _r, 8, 8)
    _SUBREG[_r + "x"] = ("e%sx" % _r, 0, 16)
for _r in ("sp", "bp", "si", "di"):
    _SUBREG[_r] = ("e" + _r, 0, 16)


def split_register(name):
    """(32-bit register, low bit, width) of a register name."""
    if name in _REG32:
        return name, 0, 32
    if name in _SUBREG:
        return _SUBREG[name]
    raise Unanalysable("register %s is not modelled" % name)


def bv(value, width):
    return z3.BitVecVal(value, width)


# ---- operands -----------------------------------------------------------

# Relocation types whose value may stand as a jump's or call's target: the
# distance to a symbol, which decoding in the layout resolves to the symbol.
_TARGET_RELOCATIONS = {2, 4}  # R_386_PC32, R_386_PLT32
_GOT_ENTRY_RELOCATIONS = {3, 43}  # R_386_GOT32, R_386_GOT32X


def _relocated(state, insn, offset, size):
    """The term of a relocated field at `offset` in `insn`, or None."""
    if size != 4:
        return None
    field = state.insn_fields.get(insn.address + offset)
    return field[1] if field is not None else None


def _check_fields(state, insn):
    """Finds the relocated fields of `insn`, which must be its immediate or
    its displacement, whole: their values are terms over where the object
    is loaded, not the layout's numbers that the decoder saw."""
    fields = state.relocations_in(insn.address, insn.address + insn.size)
    for place, (kind, _) in fields.items():
        at = place - insn.address
        if not (at == insn.imm_offset and insn.imm_size == 4 or
                at == insn.disp_offset and insn.disp_size == 4):
            raise Unanalysable("relocation of type %d at %+d in %s, which is neither its "
                               "immediate nor its displacement" % (kind, at, _text(insn)))
        # A GOT entry's offset is the linker's to choose: the model's is
        # one number, so it may only address the entry a load reads, never
        # be a value the code compares or keeps.
        if kind in _GOT_ENTRY_RELOCATIONS and not (
                at == insn.disp_offset and insn.mnemonic == "mov" and len(insn.operands) == 2
                and insn.operands[1].type == x86.X86_OP_MEM):
            raise Unanalysable("a GOT entry's offset in %s, not the address of a load"
                               % _text(insn))
    state.insn_fields = fields


def operand_address(state, insn, op):
    mem = op.mem
    if mem.segment != x86.X86_REG_INVALID:
        raise Unanalysable("segment override in %s" % _text(insn))
    address = _relocated(state, insn, insn.disp_offset, insn.disp_size)
    if address is None:
        address = bv(mem.disp & 0xFFFFFFFF, 32)
    if mem.base != x86.X86_REG_INVALID:
        address = address + state.reg(insn.reg_name(mem.base))
    if mem.index != x86.X86_REG_INVALID:
        index = insn.reg_name(mem.index)
        if index != "eiz":
            address = address + state.reg(index) * mem.scale
    return z3.simplify(address)


def read(state, insn, op, width=None):
    if op.type == x86.X86_OP_REG:
        return state.reg(insn.reg_name(op.reg))
    if op.type == x86.X86_OP_IMM:
        term = _relocated(state, insn, insn.imm_offset, insn.imm_size)
        if term is not None:
            if op.size != 4:
                raise Unanalysable("a relocated %d-byte immediate in %s" % (op.size, _text(insn)))
            return term
        return bv(op.imm & ((1 << (8 * op.size)) - 1), 8 * op.size)
    if op.type == x86.X86_OP_MEM:
        return state.load(operand_address(state, insn, op), op.size)
    raise Unanalysable("operand form in %s" % _text(insn))


def write(state, insn, op, value):
    if op.type == x86.X86_OP_REG:
        state.set_reg(insn.reg_name(op.reg), value)
    elif op.type == x86.X86_OP_MEM:
        state.store(operand_address(state, insn, op), value, op.size)
    else:
        raise Unanalysable("destination form in %s" % _text(insn))


def _text(insn):
    return "%s %s" % (insn.mnemonic, insn.op_str)


def _sources(state, insn):
    """Destination operand, its value, and the source's value at the
    destination's width (an 8-bit immediate of a 32-bit form is widened by
    sign, as the encoding does)."""
    dst, src = insn.operands[0], insn.operands[1]
    a = read(state, insn, dst)
    b = read(state, insn, src)
    if b.size() < a.size():
        b = z3.SignExt(a.size() - b.size(), b)
    return dst, a, b


# ---- flags --------------------------------------------------------------

def _msb(x):
    return z3.Extract(x.size() - 1, x.size() - 1, x) == 1


def _parity(x):
    low = z3.Extract(7, 0, x)
    bits = [z3.Extract(i, i, low) for i in range(8)]
    total = bits[0]
    for b in bits[1:]:
        total = total ^ b
    return total == 0


def _result_flags(res):
    return {"ZF": lambda: res == 0, "SF": lambda: _msb(res), "PF": lambda: _parity(res)}


def _aux(a, b, res):
    return lambda: z3.Extract(4, 4, a ^ b ^ res) == 1


def flags_add(a, b, res, carry_in=None):
    w = a.size()
    if carry_in is None:
        cf = lambda: z3.ULT(res, a)
    else:
        wide = z3.ZeroExt(1, a) + z3.ZeroExt(1, b) + z3.ZeroExt(w, carry_in)
        cf = lambda: z3.Extract(w, w, wide) == 1
    flags = _result_flags(res)
    flags.update(CF=cf, AF=_aux(a, b, res), OF=lambda: _msb((a ^ res) & (b ^ res)))
    return flags


def flags_sub(a, b, res, borrow_in=None):
    w = a.size()
    if borrow_in is None:
        cf = lambda: z3.ULT(a, b)
    else:
        cf = lambda: z3.ULT(z3.ZeroExt(1, a), z3.ZeroExt(1, b) + z3.ZeroExt(w, borrow_in))
    flags = _result_flags(res)
    flags.update(CF=cf, AF=_aux(a, b, res), OF=lambda: _msb((a ^ b) & (a ^ res)))
    return flags


def flags_logic(state, res):
    flags = _result_flags(res)
    flags.update(CF=z3.BoolVal(False), OF=z3.BoolVal(False), AF=state.undefined_flag("AF"))
    return flags


def carry_bit(state, width):
    return z3.If(state.flag("CF"), bv(1, width), bv(0, width))


# ---- conditions ---------------------------------------------------------

def condition(state, code):
    f = state.flag
    table = {
        "o": lambda: f("OF"), "no": lambda: z3.Not(f("OF")),
        "b": lambda: f("CF"), "ae": lambda: z3.Not(f("CF")),
        "e": lambda: f("ZF"), "ne": lambda: z3.Not(f("ZF")),
        "be": lambda: z3.Or(f("CF"), f("ZF")), "a": lambda: z3.And(z3.Not(f("CF")), z3.Not(f("ZF"))),
        "s": lambda: f("SF"), "ns": lambda: z3.Not(f("SF")),
        "p": lambda: f("PF"), "np": lambda: z3.Not(f("PF")),
        "l": lambda: f("SF") != f("OF"), "ge": lambda: f("SF") == f("OF"),
        "le": lambda: z3.Or(f("ZF"), f("SF") != f("OF")),
        "g": lambda: z3.And(z3.Not(f("ZF")), f("SF") == f("OF")),
    }
    aliases = {"c": "b", "nae": "b", "nc": "ae", "nb": "ae", "z": "e", "nz": "ne",
               "na": "be", "nbe": "a", "pe": "p", "po": "np", "nge": "l", "nl": "ge",
               "ng": "le", "nle": "g"}
    code = aliases.get(code, code)
    if code not in table:
        raise Unanalysable("condition code %s is not modelled" % code)
    return table[code]()


# ---- instructions -------------------------------------------------------

def i_mov(state, insn):
    dst, src = insn.operands
    value = read(state, insn, src)
    write(state, insn, dst, value)


def i_movzx(state, insn):
    dst, src = insn.operands
    value = read(state, insn, src)
    write(state, insn, dst, z3.ZeroExt(8 * dst.size - value.size(), value))


def i_movsx(state, insn):
    dst, src = insn.operands
    value = read(state, insn, src)
    write(state, insn, dst, z3.SignExt(8 * dst.size - value.size(), value))


def i_lea(state, insn):
    dst, src = insn.operands
    address = operand_address(state, insn, src)
    write(state, insn, dst, z3.Extract(8 * dst.size - 1, 0, address))


def _arith(kind):
    def run(state, insn):
        dst, a, b = _sources(state, insn)
        if kind in ("add", "adc"):
            cin = carry_bit(state, 1) if kind == "adc" else None
            res = a + b + (z3.ZeroExt(a.size() - 1, cin) if cin is not None else 0)
            flags = flags_add(a, b, res, cin)
        else:
            bin_ = carry_bit(state, 1) if kind in ("sbb",) else None
            res = a - b - (z3.ZeroExt(a.size() - 1, bin_) if bin_ is not None else 0)
            flags = flags_sub(a, b, res, bin_)
        res = z3.simplify(res)
        if kind != "cmp":
            write(state, insn, dst, res)
        state.set_flags(flags)
    return run


def _logic(kind):
    def run(state, insn):
        dst, a, b = _sources(state, insn)
        res = z3.simplify({"and": a & b, "test": a & b, "or": a | b, "xor": a ^ b}[kind])
        if kind != "test":
            write(state, insn, dst, res)
        state.set_flags(flags_logic(state, res))
    return run


def i_neg(state, insn):
    dst = insn.operands[0]
    a = read(state, insn, dst)
    zero = bv(0, a.size())
    res = z3.simplify(-a)
    write(state, insn, dst, res)
    flags = flags_sub(zero, a, res)
    flags["CF"] = lambda: a != 0
    state.set_flags(flags)


def i_not(state, insn):
    dst = insn.operands[0]
    write(state, insn, dst, z3.simplify(~read(state, insn, dst)))


def _step(kind):
    def run(state, insn):
        dst = insn.operands[0]
        a = read(state, insn, dst)
        one = bv(1, a.size())
        res = z3.simplify(a + one if kind == "inc" else a - one)
        write(state, insn, dst, res)
        flags = flags_add(a, one, res) if kind == "inc" else flags_sub(a, one, res)
        del flags["CF"]
        state.set_flags(flags)
    return run


def _shift(kind):
    def run(state, insn):
        dst = insn.operands[0]
        a = read(state, insn, dst)
        w = a.size()
        if len(insn.operands) == 1:
            count = 1
        else:
            src = insn.operands[1]
            if src.type != x86.X86_OP_IMM:
                _shift_by_register(state, insn, kind, dst, a, read(state, insn, src))
                return
            count = src.imm & 0x1F
        if count == 0:
            return
        if count > w:
            raise Unanalysable("shift wider than its operand in %s" % _text(insn))
        if kind == "shl":
            # The same as `a << count`, written as the product that a scaled
            # index makes of it (`(%edi,%ecx,4)`), so that a map entry's
            # address reads the same however the code computed it, and a
            # sum stays a sum for the facts over cursors.
            res = a * (1 << count)
            last = z3.Extract(w - count, w - count, a) == 1
            of = lambda: _msb(res) != last
        elif kind == "shr":
            res = z3.LShR(a, count)
            last = z3.Extract(count - 1, count - 1, a) == 1
            of = lambda: _msb(a)
        else:
            res = a >> count
            last = z3.Extract(count - 1, count - 1, a) == 1
            of = lambda: z3.BoolVal(False)
        res = z3.simplify(res)
        write(state, insn, dst, res)
        flags = _result_flags(res)
        flags["CF"] = last
        flags["AF"] = state.undefined_flag("AF")
        flags["OF"] = of if count == 1 else state.undefined_flag("OF")
        state.set_flags(flags)
    return run


def _shift_by_register(state, insn, kind, dst, a, cl):
    """A shift by %cl: the count is taken modulo 32, and a count of 0
    leaves every flag as it was."""
    w = a.size()
    if w != 32:
        raise Unanalysable("shift of a %d-bit operand by a register in %s" % (w, _text(insn)))
    count = z3.ZeroExt(24, cl) & 0x1F
    if kind == "shl":
        res = a << count
        last = z3.Extract(0, 0, z3.LShR(a, 32 - count)) == 1
        of1 = _msb(res) != last
    elif kind == "shr":
        res = z3.LShR(a, count)
        last = z3.Extract(0, 0, z3.LShR(a, count - 1)) == 1
        of1 = _msb(a)
    else:
        res = a >> count
        last = z3.Extract(0, 0, a >> (count - 1)) == 1
        of1 = z3.BoolVal(False)
    res = z3.simplify(res)
    write(state, insn, dst, res)
    zero, one = count == 0, count == 1
    old = {name: state.flag(name) for name in FLAGS}
    new = {"ZF": res == 0, "SF": _msb(res), "PF": _parity(res), "CF": last,
           "AF": state.undefined_flag("AF"),
           "OF": z3.If(one, of1, state.undefined_flag("OF"))}
    state.set_flags({name: z3.simplify(z3.If(zero, old[name], new[name])) for name in FLAGS})


def i_imul(state, insn):
    ops = insn.operands
    if len(ops) == 2:
        dst, a, b = ops[0], read(state, insn, ops[0]), read(state, insn, ops[1])
    elif len(ops) == 3:
        dst, a, b = ops[0], read(state, insn, ops[1]), read(state, insn, ops[2])
        if b.size() < a.size():
            b = z3.SignExt(a.size() - b.size(), b)
    else:
        raise Unanalysable("one-operand imul in %s" % _text(insn))
    w = a.size()
    wide = z3.SignExt(w, a) * z3.SignExt(w, b)
    res = z3.simplify(z3.Extract(w - 1, 0, wide))
    write(state, insn, dst, res)
    overflow = lambda: z3.SignExt(w, res) != wide
    state.set_flags({"CF": overflow, "OF": overflow,
                     "ZF": state.undefined_flag("ZF"), "SF": state.undefined_flag("SF"),
                     "PF": state.undefined_flag("PF"), "AF": state.undefined_flag("AF")})


def i_cwde(state, insn):
    state.set_reg("eax", z3.SignExt(16, state.reg("ax")))


def i_cdq(state, insn):
    state.set_reg("edx", z3.simplify(state.reg("eax") >> 31))


def i_xchg(state, insn):
    a_op, b_op = insn.operands
    a, b = read(state, insn, a_op), read(state, insn, b_op)
    write(state, insn, a_op, b)
    write(state, insn, b_op, a)


def i_push(state, insn):
    op = insn.operands[0]
    value = read(state, insn, op)
    if value.size() < 32:
        value = z3.SignExt(32 - value.size(), value)
    state.push(value)


def i_pop(state, insn):
    op = insn.operands[0]
    if op.size != 4:
        raise Unanalysable("pop of %d bytes in %s" % (op.size, _text(insn)))
    value = state.pop()
    write(state, insn, op, value)


def i_leave(state, insn):
    state.set_reg("esp", state.reg("ebp"))
    state.set_reg("ebp", state.pop())


def i_nop(state, insn):
    pass


def _target(state, insn):
    """A direct target, as the layout has it: the code jumps to the same
    instruction wherever it is loaded, if the target lies in the section
    the distance is counted from."""
    op = insn.operands[0]
    if op.type != x86.X86_OP_IMM:
        raise Unanalysable("indirect transfer in %s" % _text(insn))
    place = insn.address + insn.imm_offset
    field = state.insn_fields.get(place)
    if field is not None and field[0] not in _TARGET_RELOCATIONS:
        raise Unanalysable("a target relocated by type %d in %s" % (field[0], _text(insn)))
    target = op.imm & 0xFFFFFFFF
    section = state.section_of_target(insn.address, place if field is not None else None)
    if section is not None and not section.start <= target < section.end:
        # The executor adds where.
        raise Unanalysable("the target lies outside %s: where it goes is wherever the "
                           "linker places what follows" % section.name)
    return target


def i_jmp(state, insn):
    state.jump(_target(state, insn))


def i_call(state, insn):
    target = _target(state, insn)
    # The return address is the object's own, where it is loaded.
    state.push(state.code_address(insn.address + insn.size))
    state.jump(target)


def i_ret(state, insn):
    target = state.pop()
    if insn.operands:
        state.set_reg("esp", state.reg("esp") + (insn.operands[0].imm & 0xFFFF))
    state.jump_to_value(target)


def _jcc(code):
    def run(state, insn):
        state.branch = (condition(state, code), _target(state, insn), insn.address + insn.size)
    return run


def _setcc(code):
    def run(state, insn):
        write(state, insn, insn.operands[0], z3.If(condition(state, code), bv(1, 8), bv(0, 8)))
    return run


def _cmovcc(code):
    def run(state, insn):
        dst, src = insn.operands
        old = read(state, insn, dst)
        new = read(state, insn, src)  # a memory source is read whatever the condition
        write(state, insn, dst, z3.simplify(z3.If(condition(state, code), new, old)))
    return run


HANDLERS = {
    "mov": i_mov, "movzx": i_movzx, "movsx": i_movsx, "lea": i_lea,
    "add": _arith("add"), "adc": _arith("adc"), "sub": _arith("sub"),
    "sbb": _arith("sbb"), "cmp": _arith("cmp"),
    "and": _logic("and"), "or": _logic("or"), "xor": _logic("xor"), "test": _logic("test"),
    "neg": i_neg, "not": i_not, "inc": _step("inc"), "dec": _step("dec"),
    "shl": _shift("shl"), "sal": _shift("shl"), "shr": _shift("shr"), "sar": _shift("sar"),
    "imul": i_imul, "cwde": i_cwde, "cdq": i_cdq, "xchg": i_xchg,
    "push": i_push, "pop": i_pop, "leave": i_leave, "nop": i_nop,
    "jmp": i_jmp, "call": i_call, "ret": i_ret,
}
_CODES = ("o", "no", "b", "ae", "e", "ne", "be", "a", "s", "ns", "p", "np", "l", "ge", "le", "g")
for _c in _CODES:
    HANDLERS["j" + _c] = _jcc(_c)
    HANDLERS["set" + _c] = _setcc(_c)
    HANDLERS["cmov" + _c] = _cmovcc(_c)

# Flags each form leaves undefined, which a comparison with the CPU masks.
UNDEFINED_FLAGS = {"and": {"AF"}, "or": {"AF"}, "xor": {"AF"}, "test": {"AF"},
                   "shl": {"AF"}, "sal": {"AF"}, "shr": {"AF"}, "sar": {"AF"},
                   "imul": {"ZF", "SF", "PF", "AF"}}


# The legacy prefixes, read from the instruction's own bytes: the
# disassembler's record of them leaves some out (a rep before ret).
_PREFIX_BYTES = {0xF0, 0xF2, 0xF3, 0x2E, 0x36, 0x3E, 0x26, 0x64, 0x65, 0x66, 0x67}
_SEGMENT_PREFIXES = {0x2E, 0x36, 0x3E, 0x26, 0x64, 0x65}
# Forms whose handlers take every width from the operands the disassembler
# gives, so that the operand-size prefix is followed exactly (the semantics
# check holds each encoding reached to the CPU). Not among them: push, pop,
# call, ret, leave and the jumps, whose 16-bit forms move the stack pointer
# or the program counter by other amounts than the model's.
_OPERAND_SIZED = {"mov", "movzx", "movsx", "lea", "add", "adc", "sub", "sbb", "cmp",
                  "and", "or", "xor", "test", "neg", "not", "inc", "dec",
                  "shl", "sal", "shr", "sar", "imul", "xchg"} | \
                 {"cmov" + _c for _c in _CODES}
# A no-op of the indirect-branch tracking, with which -fcf-protection
# starts every function; it has this one encoding in 32-bit code.
_ENDBR32 = b"\xf3\x0f\x1e\xfb"


def prefixes(insn):
    """The legacy prefix bytes before the opcode."""
    found = []
    for byte in insn.bytes:
        if byte not in _PREFIX_BYTES:
            break
        found.append(byte)
    return found


def _honoured(insn, prefix):
    if insn.mnemonic == "nop":
        # The long no-ops carry a size and a segment prefix and touch nothing.
        return prefix == 0x66 or prefix == 0x67 or prefix in _SEGMENT_PREFIXES
    return prefix == 0x66 and insn.mnemonic in _OPERAND_SIZED


def execute(state, insn):
    if insn.mnemonic == "endbr32" and bytes(insn.bytes) == _ENDBR32:
        return
    handler = HANDLERS.get(insn.mnemonic)
    if handler is None:
        raise Unanalysable("instruction %s is not modelled" % _text(insn))
    for prefix in prefixes(insn):
        if not _honoured(insn, prefix):
            raise Unanalysable("prefix 0x%02x of %s is not modelled" % (prefix, _text(insn)))
    _check_fields(state, insn)
    handler(state, insn)
