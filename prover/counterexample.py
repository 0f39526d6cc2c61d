# SPDX-License-Identifier: MIT
"""A failing path made concrete: addresses, count, map pointer and the bytes
the path depends on, in the form the replay harness reads.

The solver is asked first for strings and map inside 0x20000000-0x2fffffff
and the pointer variable in 0x10000000-0x1fffffff, apart from them, so that
a harness can map each where the counterexample says; without that only if
the failure needs another placement.
"""
import z3

from . import model

HARNESS_LOW, HARNESS_HIGH = 0x20000000, 0x2FFFFFFF
VARIABLE_LOW, VARIABLE_HIGH = 0x10000000, 0x1FFFFFFF


def _within(term, low, high):
    return z3.And(z3.ULE(low, term), z3.ULE(term, high))


def _placement(prover, state):
    inputs = prover.inputs
    last = max([p for _, p in state.string_reads] + [0])
    wanted = [_within(inputs.pointer_variable, VARIABLE_LOW, VARIABLE_HIGH - 3)]
    for base in (inputs.s1, inputs.s2):
        wanted += [_within(base, HARNESS_LOW, HARNESS_HIGH - last - 64)]
    pointer = inputs.map_pointer()
    wanted.append(_within(pointer, HARNESS_LOW, HARNESS_HIGH - 1024))
    from .properties import outside_reserved
    for address, size in state.reserved_free:
        wanted.append(outside_reserved(address, size, prover))
    for address in state.memory_reads:
        wanted.append(z3.Or(_within(address, HARNESS_LOW, HARNESS_HIGH),
                            address == inputs.pointer_variable))
    return wanted


def _apart(prover, state):
    inputs = prover.inputs
    last = max([p for _, p in state.string_reads] + [0])
    ranges = [(inputs.s1, last + 64), (inputs.s2, last + 64), (inputs.map_pointer(), 1024)]
    out = []
    for i, (a, a_size) in enumerate(ranges):
        for b, b_size in ranges[i + 1:]:
            out.append(z3.Or(z3.ULE(a + a_size, b), z3.ULE(b + b_size, a)))
    return out


def _signed(value):
    return value - (1 << 32) if value >= 1 << 31 else value


def build(prover, state, violation):
    solver, inputs = prover.solver, prover.inputs
    solver.push()
    try:
        solver.add(violation.condition)
        placement = _placement(prover, state)
        # A walk that stops soon after the positions the path read, so that
        # the contract's answer is known and the harness maps few bytes.
        last = max([p for _, p in state.string_reads] + [0])
        short = z3.Or(inputs.takes_shortcut(), model.stops_within(inputs, last + 2))
        # Strings and map apart as well, where the failure allows it: a
        # harness tells a read of one from a read of another only so.
        apart = _apart(prover, state)
        for wanted in (placement + apart + [short], placement + [short], [short], placement, []):
            if solver.check(*wanted) == z3.sat:
                break
        else:
            return None
        solved = solver.model()
    finally:
        solver.pop()
    concrete = model.Concrete(solved, inputs)
    walk = concrete.walk(max(prover.bound, 1) + 64)
    variable = concrete.value(inputs.pointer_variable)
    variable_bytes = {(variable + i) & 0xFFFFFFFF for i in range(4)}
    addresses = set()
    for address in state.memory_reads:
        addresses.add(concrete.value(address))
    if walk is not None:
        addresses.update(walk[2])
    for which, base in ((1, inputs.s1), (2, inputs.s2)):
        origin = concrete.value(base)
        for (w, position) in state.string_reads:
            if w == which:
                addresses.add((origin + position) & 0xFFFFFFFF)
    # The variable is the harness's own; its bytes go in only where a string
    # or the map shares them.
    shared = {a for a in addresses & variable_bytes if a in _string_and_map_bytes(walk)}
    memory = {str(a): concrete.byte(a) for a in sorted((addresses - variable_bytes) | shared)}
    offending = None
    if violation.kind is not None:
        address = violation.address
        offending = {
            "kind": violation.kind,
            "address": concrete.value(address) if address is not None else None,
            "size": violation.size,
            "detail": violation.detail,
        }
    actual = None
    if state.returned or violation.prop in ("result",):
        actual = _signed(concrete.value(state.regs["eax"]))
    return {
        "object": prover.image.path,
        "property": violation.prop,
        "s1": concrete.value(inputs.s1),
        "s2": concrete.value(inputs.s2),
        "n": concrete.value(inputs.n),
        "ctype_tolower_value": concrete.value(inputs.map_pointer()),
        "memory": memory,
        "expected": walk[0] if walk is not None else None,
        "actual": actual,
        "offending": offending,
    }


def _string_and_map_bytes(walk):
    if walk is None:
        return set()
    return set(walk[2][4:])


def readable(report):
    lines = ["counterexample (%s):" % report["property"]]
    lines.append("  s1 = 0x%08x  s2 = 0x%08x  n = %d (0x%x)  __ctype_tolower = 0x%08x"
                 % (report["s1"], report["s2"], report["n"], report["n"],
                    report["ctype_tolower_value"]))
    memory = {int(a): b for a, b in report["memory"].items()}
    pointer = report["ctype_tolower_value"]
    for name in ("s1", "s2"):
        origin, row, k = report[name], [], 0
        while (origin + k) & 0xFFFFFFFF in memory and k < 512:
            row.append("%02x" % memory[(origin + k) & 0xFFFFFFFF])
            k += 1
        lines.append("  %s bytes: %s" % (name, " ".join(row) if row else "(none read)"))
    entries = {}
    for address, byte in memory.items():
        offset = (address - pointer) & 0xFFFFFFFF
        if offset < 1024:
            entries.setdefault(offset // 4, [0, 0, 0, 0])[offset % 4] = byte
    if entries:
        lines.append("  map entries: " + ", ".join(
            "[0x%02x] = 0x%08x" % (c, int.from_bytes(bytes(v), "little"))
            for c, v in sorted(entries.items())))
    lines.append("  expected %s, actual %s" % (report["expected"], report["actual"]))
    if report["offending"]:
        off = report["offending"]
        where = "" if off["address"] is None else " at 0x%08x" % off["address"]
        size = "" if off["size"] is None else " (%d bytes)" % off["size"]
        lines.append("  offending %s%s%s: %s" % (off["kind"], where, size, off["detail"]))
    return "\n".join(lines)
