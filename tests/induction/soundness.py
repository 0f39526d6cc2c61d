# SPDX-License-Identifier: MIT
"""The induction's own machinery judged on a one-loop object: facts that a
path refutes must not survive to the invariant, true ones must, a pass
that starts from fewer states than the invariant admits must be refused,
and an object whose loop never ends must be refused; a relocation is of
its own symbol, not of another that shares its name; and the second
solver's answers, alone, on a fact of sums that holds and one that does
not.

  soundness.py OBJECT WORK_DIR
"""
import struct
import subprocess
import sys
import time

import z3
from elftools.elf.elffile import ELFFile

from prover import beside, cfg, induction


class Planted(induction.Induction):
    """Proposes, beside the code's own candidates, some written here: one
    false where the loop is first reached, two true there but not kept by
    the loop's pass, and one invariant."""

    def _propose(self, head, state, values, position):
        out = super()._propose(head, state, values, position)
        inputs, p = self.inputs, head.p
        self.planted = {
            "false at the first arrival": induction.Candidate(
                z3.Or(*[head.const[("reg", r)] == inputs.s2 + 12345 for r in induction.REGISTERS]),
                "planted: a register is s2 + 12345"),
            "not inductive": induction.Candidate(z3.ULE(p, 8), "planted: p <= 8"),
            # True in the models a path is likely to come with: only a proof
            # finds the p = 4 whose next position is 5.
            "not inductive, with a hole": induction.Candidate(p != 5, "planted: p != 5"),
            "inductive": induction.Candidate(z3.ULE(p, inputs.n), "planted: p <= n"),
        }
        return out + list(self.planted.values())


def facts_judged(path):
    proof = Planted(path, time.monotonic() + 120)
    proof.run()
    kept = {id(c) for h in proof.heads.values() for c in h.candidates}
    failed = 0
    for name, candidate in proof.planted.items():
        survives = id(candidate) in kept
        if survives != (name == "inductive"):
            print("FAILED: the planted fact that is %s %s" % (
                name, "survived to the invariant" if survives else "was dropped"))
            failed = 1
    return failed


class Narrowed(induction.Induction):
    """Starts each pass with one register that the facts leave free pinned
    to a constant: a pass from fewer states than the invariant admits."""

    pinned = None

    def _assumed(self, head):
        values, facts = super()._assumed(head)
        mentioned = set()
        for fact in facts:
            mentioned |= induction.symbols(fact)
        for key in head.keys:
            free = head.const[key]
            if key[0] == "reg" and z3.eq(values[key], free) and \
                    free.decl().name() not in mentioned:
                values = dict(values)
                values[key] = z3.BitVecVal(0x5A5A5A5A, 32)
                self.pinned = induction.key_text(key)
                break
        return values, facts


def narrowed_pass_refused(path):
    proof = Narrowed(path, time.monotonic() + 120)
    try:
        proof.run()
    except induction.NotInductive as reason:
        if "fewer states than its invariant admits" in str(reason):
            return 0
        print("FAILED: a pass with %s pinned is refused for another reason: %s"
              % (proof.pinned, reason))
        return 1
    print("FAILED: a pass with %s pinned, from fewer states than the invariant admits, "
          "is taken for a proof" % proof.pinned if proof.pinned else
          "FAILED: no register is free at the loop's head of %s to pin" % path)
    return 1


def file_offset(path, image, address):
    from elftools.elf.elffile import ELFFile
    region = next(r for r in image.regions if r.start <= address < r.end)
    with open(path, "rb") as stream:
        section = ELFFile(stream).get_section_by_name(region.name)
        return section["sh_offset"] + address - region.start


def copy_with(path, output, offset, change):
    """The object written to `output` with its file's byte at `offset`
    made `change` of it."""
    data = bytearray(open(path, "rb").read())
    data[offset] = change(data[offset])
    open(output, "wb").write(bytes(data))
    return output


def patched_copy(path, image, address, byte, output):
    """The object written to `output` with its code's byte at `address`
    made `byte`."""
    return copy_with(path, output, file_offset(path, image, address), lambda _: byte)


def endless_loop(path, work):
    """The object with a jump back to its loop's head made a jump to
    itself: a pass that reads no position and changes nothing."""
    proof = induction.Induction(path, time.monotonic() + 60)
    image, prover = proof.prover.image, proof.prover
    instructions = cfg.reachable(prover)
    site = None
    for address, insn in sorted(instructions.items()):
        if insn.mnemonic.startswith("j") and insn.size == 2 and insn.operands[0].type == 2 \
                and (insn.operands[0].imm & 0xFFFFFFFF) in proof.cuts \
                and (insn.operands[0].imm & 0xFFFFFFFF) <= address:
            site = insn
            break
    if site is None:
        print("FAILED: no short jump back to a loop head in %s" % path)
        return 1
    faulted = patched_copy(path, image, site.address + 1, 0xFE, "%s/endless.o" % work)
    run = subprocess.run([sys.executable, "-B", "-m", "prover", "--time-limit", "60", faulted],
                         capture_output=True, text=True)
    if run.returncode != 1 or "never returns" not in run.stdout:
        print("FAILED: a jump to itself at %s is not refused as a call that never returns "
              "(exit %d): %s" % (image.where(site.address), run.returncode,
                                 (run.stdout + run.stderr).strip().splitlines()[-1:]))
        return 1
    return 0


def file_symbol_as_import(path, work):
    """The object with the GOT relocation of the imported pointer made one
    of the file's symbol, and that symbol given the pointer's name: linked,
    the GOT entry holds no pointer of the runtime's (a file symbol's value,
    0), so a loader that took the symbol by its name would prove it."""
    with open(path, "rb") as stream:
        elf = ELFFile(stream)
        symtab = elf.get_section_by_name(".symtab")
        symbols = list(symtab.iter_symbols())
        files = [i for i, s in enumerate(symbols) if s["st_info"]["type"] == "STT_FILE"]
        imported = [i for i, s in enumerate(symbols) if s.name == "__ctype_tolower"]
        sites = [(section["sh_offset"] + section["sh_entsize"] * k, reloc["r_info_type"])
                 for section in elf.iter_sections() if section["sh_type"] == "SHT_REL"
                 for k, reloc in enumerate(section.iter_relocations())
                 if imported and reloc["r_info_sym"] == imported[0]]
    if not files or not sites:
        print("FAILED: no file symbol, or no relocation of the imported pointer, in %s" % path)
        return 1
    data = bytearray(open(path, "rb").read())
    for offset, kind in sites:
        struct.pack_into("<I", data, offset + 4, files[0] << 8 | kind)  # Elf32_Rel's r_info
    name = symbols[imported[0]]["st_name"]
    struct.pack_into("<I", data, symtab["sh_offset"] + symtab["sh_entsize"] * files[0], name)
    faulted = "%s/file-symbol.o" % work
    open(faulted, "wb").write(bytes(data))
    run = subprocess.run([sys.executable, "-B", "-m", "prover", "--time-limit", "60", faulted],
                         capture_output=True, text=True)
    if run.returncode != 2 or "not a symbol the object imports" not in run.stdout + run.stderr:
        print("FAILED: the GOT relocation of a file symbol named as the import is not refused "
              "(exit %d): %s" % (run.returncode,
                                 (run.stdout + run.stderr).strip().splitlines()[-1:]))
        return 1
    return 0


def second_solver_judged():
    """cvc5's answer taken alone (no z3 beside it): a bound of a sum that
    follows from its terms' bounds, and one that does not."""
    if not beside.available():
        print("soundness: no cvc5 here: the second solver is not judged")
        return 0
    x, y = z3.BitVecs("x y", 32)
    bounded = [z3.ULE(x, 100), z3.ULE(y, 100)]
    failed = 0
    for bound, holds in ((200, True), (150, False)):
        result = beside.solve(bounded + [z3.Not(z3.ULE(x + y, bound))], (), 30)
        if result != (z3.unsat if holds else z3.sat):
            print("FAILED: cvc5 answers %s for x + y <= %d from x, y <= 100" % (result, bound))
            failed = 1
    return failed


def main():
    path, work = sys.argv[1], sys.argv[2]
    sys.setrecursionlimit(100000)
    failed = facts_judged(path) | narrowed_pass_refused(path) | endless_loop(path, work) | \
        file_symbol_as_import(path, work) | second_solver_judged()
    if not failed:
        print("soundness: refuted facts dropped, the inductive one kept, a pass from fewer "
              "states than the invariant refused, an endless loop refused, a file symbol "
              "named as the import refused, the second solver's answers right")
    return failed


if __name__ == "__main__":
    sys.exit(main())
