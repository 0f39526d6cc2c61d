# SPDX-License-Identifier: MIT
"""A kept proof is reported only for an object the same in all a proof can
depend on: copies that differ in their compiler's note or their unwind
table, which no proof reads, or in the order the file lists its sections
and symbols in (laid out as the first), share the first proof; one whose
GOT relocation is of the other type, the same to the prover, is proved
afresh; a copy with one branch of its code inverted, and one whose public
name is global rather than weak, are judged afresh, and refused.

  kept-proofs.py OBJECT WORK_DIR
"""
import os
import shutil
import struct
import subprocess
import sys

from elftools.elf.elffile import ELFFile

from prover import cfg, loader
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


SHT_SYMTAB, SHT_RELA, SHT_REL, SHT_GROUP = 2, 4, 9, 17
SHF_ALLOC, SHF_INFO_LINK = 0x2, 0x40
SHN_LORESERVE = 0xFF00


def with_order_changed(path, output):
    """The object written to `output` with its first and last loaded
    sections in each other's place in the section table, and its last two
    symbols in each other's place in the symbol table, every reference to
    either made to its new place (links, a relocation section's target, the
    symbols' sections, groups and their members, relocations' symbols, the
    names' table): the same object, listed in another order, as two
    compilers' runs may list it. (Clang's table of address-significant
    symbols, which is not loaded and which no proof reads, keeps its old
    indices.)"""
    data = bytearray(open(path, "rb").read())
    shoff, = struct.unpack_from("<I", data, 0x20)
    size, count, names = struct.unpack_from("<HHH", data, 0x2E)
    header = lambda k: shoff + k * size
    field = lambda k, at: struct.unpack_from("<I", data, header(k) + at)[0]
    word = lambda at: struct.unpack_from("<I", data, at)[0]
    loaded = [k for k in range(count) if field(k, 8) & SHF_ALLOC]
    a, b = loaded[0], loaded[-1]
    section = lambda k: b if k == a else a if k == b else k
    symtab = next(k for k in range(count) if field(k, 4) == SHT_SYMTAB)
    start, length = field(symtab, 16), field(symtab, 20)
    last = length // 16 - 1
    # Locals come first in the table: both symbols moved are global.
    assert last - 1 >= field(symtab, 28), "fewer than two global symbols in %s" % path
    symbol = lambda i: last - 1 if i == last else last if i == last - 1 else i
    for k in range(count):
        kind, flags, start_k, length_k = field(k, 4), field(k, 8), field(k, 16), field(k, 20)
        struct.pack_into("<I", data, header(k) + 24, section(field(k, 24)))
        if kind in (SHT_REL, SHT_RELA) or flags & SHF_INFO_LINK:
            struct.pack_into("<I", data, header(k) + 28, section(field(k, 28)))
        if kind in (SHT_REL, SHT_RELA) and field(k, 24) == symtab:
            for at in range(start_k + 4, start_k + length_k, field(k, 36)):  # r_info
                info = word(at)
                struct.pack_into("<I", data, at, symbol(info >> 8) << 8 | info & 0xFF)
        elif kind == SHT_GROUP:
            struct.pack_into("<I", data, header(k) + 28, symbol(field(k, 28)))
            for at in range(start_k + 4, start_k + length_k, 4):
                struct.pack_into("<I", data, at, section(word(at)))
    for at in range(start + 14, start + length, 16):  # Elf32_Sym's st_shndx
        index, = struct.unpack_from("<H", data, at)
        if index < SHN_LORESERVE:
            struct.pack_into("<H", data, at, section(index))
    struct.pack_into("<H", data, 0x32, section(names))
    for (x, y), width in (((header(a), header(b)), size),
                          ((start + 16 * (last - 1), start + 16 * last), 16)):
        data[x:x + width], data[y:y + width] = data[y:y + width], data[x:x + width]
    open(output, "wb").write(bytes(data))
    return output


def import_relocation_type(path):
    """The file offset of the type byte (r_info's low byte) of the first
    relocation of the imported pointer."""
    with open(path, "rb") as stream:
        elf = ELFFile(stream)
        symbols = list(elf.get_section_by_name(".symtab").iter_symbols())
        for section in elf.iter_sections():
            if section["sh_type"] != "SHT_REL":
                continue
            for k, reloc in enumerate(section.iter_relocations()):
                if symbols[reloc["r_info_sym"]].name == "__ctype_tolower":
                    return section["sh_offset"] + k * section["sh_entsize"] + 4
    raise SystemExit("FAILED: no relocation of the imported pointer in %s" % path)


def laid_out(path):
    """All that the prover takes from the object, as the loader lays it out,
    each section's load variable named by the section (its name holds the
    file's index, which a reordered copy changes)."""
    image = loader.load(path)

    def named(text):
        for r in image.regions:
            text = text.replace(str(r.base), "load(%s)" % r.name)
        return text

    return (image.data, image.executable, image.got_entries, image.symbols, image.entry,
            [(r.name, r.start, r.end, named(str(r.base)), r.code) for r in image.regions],
            {place: (kind, named(str(term))) for place, (kind, term) in image.relocated.items()},
            {place: r.name for place, r in image.target_sections.items()})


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
    reordering = "its first and last loaded sections, and its last two symbols, listed in " \
        "each other's place"
    reordered = with_order_changed(first, os.path.join(work, "reordered.o"))
    copies = (
        ("the first", first, 0, False),
        ("its compiler's note changed", copy_with(
            first, os.path.join(work, "note.o"), section_byte(first, ".comment"),
            lambda b: b ^ 0x20), 0, True),
        ("its unwind table's first byte changed", copy_with(
            first, os.path.join(work, "unwind.o"), section_byte(first, ".eh_frame"),
            lambda b: b ^ 0x01), 0, True),
        (reordering, reordered, 0, True),
        ("its %s inverted" % branch.mnemonic, copy_with(
            first, os.path.join(work, "inverted.o"), offset, lambda b: b ^ 0x01), 1, False),
        # GOT32X (43) and GOT32 (3) are the same entry to the prover: only the
        # relocations in the digest keep the copy from sharing the proof.
        ("its pointer's GOT relocation of the other type", copy_with(
            first, os.path.join(work, "got32.o"), import_relocation_type(first),
            lambda b: 3 if b == 43 else 43), 0, False),
        # STB_WEAK (2) made STB_GLOBAL (1), in the binding's high nibble.
        ("its public name global", copy_with(
            first, os.path.join(work, "global.o"), public_binding(first),
            lambda b: (1 << 4) | (b & 0xF)), 1, False),
    )
    failed = 0
    # A digest that names two layouts alike would share a proof between
    # them: the reordered copy must be laid out as the first is.
    if laid_out(reordered) != laid_out(first):
        print("FAILED: the object with %s is laid out otherwise than the first" % reordering)
        failed = 1
    for what, copy, want, shares in copies:
        status, last = prove(copy, kept)
        shared = any("the proof of %s," % os.path.abspath(first) in line for line in last)
        if status != want or shared != shares:
            print("FAILED: the object with %s: exit %d (not %d), %s the first proof: %s" % (
                what, status, want, "shares" if shared else "does not share", last))
            failed = 1
    if not failed:
        print("kept proofs: shared by the copies that differ only in what no proof reads "
              "or in the order of their sections and symbols; one with a relocation of "
              "another type proved afresh; "
              "those with an inverted branch or a global public name judged afresh, and "
              "refused")
    return failed


if __name__ == "__main__":
    sys.exit(main())
