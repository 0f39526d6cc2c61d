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


def successors(insn, instructions):
    following = []
    if insn.mnemonic.startswith("j") or insn.mnemonic == "call":
        target = _direct_target(insn)
        if target in instructions:
            following.append(target)
    if insn.mnemonic not in _ENDS:
        following.append(insn.address + insn.size)
    return [a for a in following if a in instructions]


def loop_heads(instructions, entry):
    """Heads of the natural loops: targets of edges whose target dominates
    their source."""
    order = sorted(instructions)
    preds = {a: [] for a in order}
    for a in order:
        for b in successors(instructions[a], instructions):
            preds[b].append(a)
    everything = set(order)
    dominators = {a: ({a} if a == entry else set(everything)) for a in order}
    changed = True
    while changed:
        changed = False
        for a in order:
            if a == entry:
                continue
            incoming = [dominators[p] for p in preds[a]]
            new = (set.intersection(*incoming) if incoming else set()) | {a}
            if new != dominators[a]:
                dominators[a], changed = new, True
    return sorted({b for a in order for b in successors(instructions[a], instructions)
                   if b in dominators[a]})


def _depth_first(instructions, entry):
    """A depth-first walk from the entry: the targets of the edges that go
    back to an instruction still open, and the instructions in the order
    the walk finished them."""
    back, finished = set(), []
    state = {}
    stack = [(entry, iter(successors(instructions[entry], instructions)))]
    state[entry] = "open"
    while stack:
        address, following = stack[-1]
        for target in following:
            mark = state.get(target)
            if mark == "open":
                back.add(target)
            elif mark is None:
                state[target] = "open"
                stack.append((target, iter(successors(instructions[target], instructions))))
                break
        else:
            state[address] = "done"
            finished.append(address)
            stack.pop()
    return back, finished


def cut_points(instructions, entry):
    """Addresses that cut every cycle of the control flow: the natural loops'
    heads, and the target of every edge that goes back to an instruction
    still open in a depth-first walk from the entry (which also cuts a cycle
    that no single head dominates)."""
    back, _ = _depth_first(instructions, entry)
    return sorted(set(loop_heads(instructions, entry)) | back)


def flow_order(instructions, entry):
    """{address: rank}, the instructions in reverse postorder: each comes
    before those it reaches, but along an edge that closes a cycle."""
    _, finished = _depth_first(instructions, entry)
    return {address: rank for rank, address in enumerate(reversed(finished))}
