# SPDX-License-Identifier: MIT
"""The instructions reachable from the entry, by direct control transfers,
and the loop heads among them (targets of a backward edge)."""
from . import Unanalysable

_ENDS = {"jmp", "ret"}


def _direct_target(insn):
    op = insn.operands[0] if insn.operands else None
    if op is not None and op.type == 2:  # capstone X86_OP_IMM
        return op.imm & 0xFFFFFFFF
    raise Unanalysable("indirect transfer at 0x%x (%s %s)" % (insn.address, insn.mnemonic, insn.op_str))


def reachable(prover):
    """{address: instruction} of everything reachable from the entry."""
    seen, work = {}, [prover.image.entry]
    while work:
        address = work.pop()
        if address in seen:
            continue
        insn = prover.decode(address)
        seen[address] = insn
        group = insn.mnemonic
        if group.startswith("j") or group == "call":
            target = _direct_target(insn)
            if prover.image.is_code(target):
                work.append(target)
        if group not in _ENDS:
            work.append(insn.address + insn.size)
    return seen


def loop_heads(instructions):
    heads = set()
    for insn in instructions.values():
        if insn.mnemonic.startswith("j"):
            target = _direct_target(insn)
            if target <= insn.address and target in instructions:
                heads.add(target)
    return sorted(heads)
