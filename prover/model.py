# SPDX-License-Identifier: MIT
"""The comparison's contract, as a walk over the caller's memory.

Written from the contract alone: equal addresses or a zero count answer 0
with nothing read; otherwise one read of the map pointer, then position by
position both bytes folded through the map's low byte, stopping where the
first folded byte is 0 or the two differ (the answer is their difference),
or where the count is used up (the answer is 0).

Inputs are z3 terms over one memory array (address -> byte), so strings,
map and pointer variable may overlap one another or wrap past the top of
the address space. `Concrete` walks a solved model the same way, for
counterexamples.
"""
from dataclasses import dataclass

import z3

ADDRESS = z3.BitVecSort(32)
BYTE = z3.BitVecSort(8)
MAP_ENTRY_BYTES = 4
MAP_ENTRIES = 256


@dataclass
class Inputs:
    s1: z3.BitVecRef
    s2: z3.BitVecRef
    n: z3.BitVecRef
    pointer_variable: z3.BitVecRef  # where __ctype_tolower lives
    memory: z3.ArrayRef

    def __post_init__(self):
        self.terms = {}  # the walk's terms, built once a call of the prover

    def cached(self, key, build):
        term = self.terms.get(key)
        if term is None:
            term = self.terms[key] = build()
        return term

    @classmethod
    def fresh(cls):
        return cls(z3.BitVec("s1", 32), z3.BitVec("s2", 32), z3.BitVec("n", 32),
                   z3.BitVec("ctype_tolower_address", 32), z3.Array("memory", ADDRESS, BYTE))

    def byte(self, address):
        return z3.Select(self.memory, address)

    def word(self, address):
        return z3.Concat(*[self.byte(address + i) for i in (3, 2, 1, 0)])

    def map_pointer(self):
        return self.cached("pointer", lambda: z3.simplify(self.word(self.pointer_variable)))

    def folded(self, byte):
        """The low 8 bits of the map's entry for `byte`."""
        return self.byte(self.map_pointer() + MAP_ENTRY_BYTES * z3.ZeroExt(24, byte))

    def takes_shortcut(self):
        return z3.Or(self.s1 == self.s2, self.n == 0)


def position(inputs, k):
    """Folded bytes of position k of both strings."""
    return inputs.cached(("position", k), lambda: (
        inputs.folded(inputs.byte(inputs.s1 + k)), inputs.folded(inputs.byte(inputs.s2 + k))))


def walks_on(inputs, k):
    """Position k neither decides nor uses up the count."""
    def build():
        f1, f2 = position(inputs, k)
        return z3.And(f1 != 0, f1 == f2, inputs.n != k + 1)
    return inputs.cached(("walks on", k), build)


def stops_at(inputs, d):
    """The walk, past the shortcuts, stops at position d exactly."""
    return z3.And(*[walks_on(inputs, k) for k in range(d)], z3.Not(walks_on(inputs, d)))


def stops_within(inputs, positions):
    """The walk, past the shortcuts, stops at one of positions 0..positions-1."""
    return z3.Not(z3.And(*[walks_on(inputs, k) for k in range(positions)]))


def answer_at(inputs, d):
    """The answer of a walk that stops at position d: the difference of its
    folded bytes, whichever way it stops. Where the count is used up there,
    they agree, and the difference is the 0 the contract gives. Written as
    the difference alone, the answer is a routine's result by its very
    terms, where the result subtracts the two bytes it read, and no
    solver is asked to see it."""
    f1, f2 = position(inputs, d)
    return z3.ZeroExt(24, f1) - z3.ZeroExt(24, f2)


class Concrete:
    """The same walk over a solved model, as Python integers."""

    def __init__(self, model, inputs):
        self.model, self.inputs = model, inputs

    def value(self, term):
        return self.model.eval(term, model_completion=True).as_long()

    def byte(self, address):
        return self.value(self.inputs.byte(z3.BitVecVal(address & 0xFFFFFFFF, 32)))

    def walk(self, limit):
        """(answer, stopping position, addresses it reads) or None if the walk
        goes on past `limit` positions."""
        s1, s2, n = (self.value(t) for t in (self.inputs.s1, self.inputs.s2, self.inputs.n))
        if s1 == s2 or n == 0:
            return 0, None, []
        v = self.value(self.inputs.pointer_variable)
        pointer = sum(self.byte(v + i) << (8 * i) for i in range(4))
        read = [v + i for i in range(4)]
        for k in range(limit):
            c1, c2 = self.byte(s1 + k), self.byte(s2 + k)
            e1, e2 = pointer + 4 * c1, pointer + 4 * c2
            f1, f2 = self.byte(e1), self.byte(e2)
            read += [(s1 + k) & 0xFFFFFFFF, (s2 + k) & 0xFFFFFFFF]
            read += [(e + i) & 0xFFFFFFFF for e in (e1, e2) for i in range(4)]
            if f1 == 0 or f1 != f2:
                return f1 - f2, k, read
            if n == k + 1:
                return 0, k, read
        return None
