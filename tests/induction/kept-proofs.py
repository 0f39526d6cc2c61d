# SPDX-License-Identifier: MIT
"""A kept proof is reported only for an object the same in all a proof can
depend on: copies that differ in their compiler's note or their unwind
table, which no proof reads, share the first proof; a copy with one branch
of its code inverted, and one whose public name is global rather than
weak, are judged afresh, and refused.

  kept-proofs.py OBJECT WORK_DIR
"""
import os
import shutil
import subprocess
import sys

from elftools.elf.elffile import ELFFile

from prover import cfg
from prover.executor import Prover

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from soundness import copy_with, file_offset  # noqa: E402


def section_byte(path, name):
    """The file offset of the first byte of section `name`."""
    with open(path, "rb") as stream:
        return ELFFile(stream).get_section_by_name(name)["sh_offset"]


def public_binding(path):
    """The file offset of the public name's st_info byte in the symbol
    table (Elf32_Sym: name, value, size, then info)."""
    with open(path, "rb") as stream:
        symtab = ELFFile(stream).get_section_by_name(".symtab")
        index = next(i for i, s in enumerate(symtab.iter_symbols()) if s.name == "strncasecmp")
        return symtab["sh_offset"] + index * symtab["sh_entsize"] + 12


def first_branch(path):
    """The file offset of the first conditional short jump the entry reaches."""
    prover = Prover(path, 8)
    for address, insn in sorted(cfg.reachable(prover).items()):
        if insn.mnemonic.startswith("j") and insn.mnemonic != "jmp" and insn.size == 2:
            return file_offset(path, prover.image, address), insn
    return None, None


def prove(path, kept):
    run = subprocess.run([sys.executable, "-B", "-m", "prover", "--time-limit", "120", path],
                         capture_output=True, text=True,
                         env=dict(os.environ, STRNCASE_PROOF_CACHE=kept))
    return run.returncode, (run.stdout + run.stderr).strip().splitlines()[-1:]


def main():
    path, work = sys.argv[1], sys.argv[2]
    kept = os.path.join(work, "kept")
    shutil.rmtree(kept, ignore_errors=True)
    first = shutil.copy(path, os.path.join(work, "first.o"))
    offset, branch = first_branch(first)
    if branch is None:
        print("FAILED: no conditional short jump in %s" % path)
        return 1
    copies = (
        ("the first", first, 0, False),
        ("its compiler's note changed", copy_with(
            first, os.path.join(work, "note.o"), section_byte(first, ".comment"),
            lambda b: b ^ 0x20), 0, True),
        ("its unwind table's first byte changed", copy_with(
            first, os.path.join(work, "unwind.o"), section_byte(first, ".eh_frame"),
            lambda b: b ^ 0x01), 0, True),
        ("its %s inverted" % branch.mnemonic, copy_with(
            first, os.path.join(work, "inverted.o"), offset, lambda b: b ^ 0x01), 1, False),
        # STB_WEAK (2) made STB_GLOBAL (1), in the binding's high nibble.
        ("its public name global", copy_with(
            first, os.path.join(work, "global.o"), public_binding(first),
            lambda b: (1 << 4) | (b & 0xF)), 1, False),
    )
    failed = 0
    for what, copy, want, shares in copies:
        status, last = prove(copy, kept)
        shared = any("the proof of %s," % os.path.abspath(first) in line for line in last)
        if status != want or shared != shares:
            print("FAILED: the object with %s: exit %d (not %d), %s the first proof: %s" % (
                what, status, want, "shares" if shared else "does not share", last))
            failed = 1
    if not failed:
        print("kept proofs: shared by the copies that differ only in what no proof reads; "
              "those with an inverted branch or a global public name judged afresh, and "
              "refused")
    return failed


if __name__ == "__main__":
    sys.exit(main())
