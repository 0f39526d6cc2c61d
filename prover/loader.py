# SPDX-License-Identifier: MIT
"""Lays out a relocatable i386 object at fixed addresses, as a linker would.

Every allocated section gets an address of its own, a global offset table
is made for the symbols the code reaches through it, and every relocation
of the allocated sections is applied. The GOT entry of the imported map
pointer holds a symbol, not a number: the executor reads it as the
variable's address, which may be anywhere.
"""
from dataclasses import dataclass, field

from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationSection

from . import Unanalysable

# The object's image sits low in the address space, the stack frame high;
# nothing in the proof depends on either choice except that they are apart.
IMAGE_BASE = 0x00400000
GOT_RESERVED_WORDS = 3

R_386_32, R_386_PC32, R_386_GOT32, R_386_PLT32 = 1, 2, 3, 4
R_386_GOTOFF, R_386_GOTPC, R_386_GOT32X = 9, 10, 43
IMPORTED_POINTER = "__ctype_tolower"
ENTRY = "__strncasecmp"
PUBLIC_ALIAS = "strncasecmp"


@dataclass
class Image:
    path: str
    data: dict = field(default_factory=dict)    # address -> byte of loaded sections
    executable: list = field(default_factory=list)  # (start, end) of code
    got_base: int = 0
    got_entries: dict = field(default_factory=dict)  # address -> imported name
    got_end: int = 0
    symbols: dict = field(default_factory=dict)  # name -> address
    entry: int = 0
    alias_facts: dict = field(default_factory=dict)
    section_of: list = field(default_factory=list)  # (start, end, name, file offset base)

    def is_code(self, address):
        return any(lo <= address < hi for lo, hi in self.executable)

    def in_image(self, address):
        return any(lo <= address < hi for lo, hi, _, _ in self.section_of) or \
            self.got_base <= address < self.got_end

    def where(self, address):
        """Section and offset of an address, for messages."""
        for lo, hi, name, _ in self.section_of:
            if lo <= address < hi:
                return "%s+0x%x" % (name, address - lo)
        return "0x%x" % address


def load(path):
    image = Image(path=path)
    with open(path, "rb") as f:
        elf = ELFFile(f)
        if elf.elfclass != 32 or elf["e_machine"] != "EM_386" or elf["e_type"] != "ET_REL":
            raise Unanalysable("%s: not an i386 relocatable object" % path)
        placed = _place_sections(elf, image)
        symtab = elf.get_section_by_name(".symtab")
        if symtab is None:
            raise Unanalysable("%s: no symbol table" % path)
        symbols = list(symtab.iter_symbols())
        _make_got(elf, image, placed, symbols)
        _define_symbols(image, placed, symbols)
        _relocate(elf, image, placed, symbols)
        image.alias_facts = _alias_facts(symbols)
    if ENTRY not in image.symbols:
        raise Unanalysable("%s: no symbol %s" % (path, ENTRY))
    image.entry = image.symbols[ENTRY]
    return image


def _place_sections(elf, image):
    placed = {}
    address = IMAGE_BASE
    for index, section in enumerate(elf.iter_sections()):
        flags = section["sh_flags"]
        if not flags & 0x2:  # SHF_ALLOC
            continue
        align = max(section["sh_addralign"], 1)
        address = (address + align - 1) // align * align
        size = section["sh_size"]
        contents = section.data() if section["sh_type"] != "SHT_NOBITS" else bytes(size)
        for offset, byte in enumerate(contents):
            image.data[address + offset] = byte
        placed[index] = address
        image.section_of.append((address, address + size, section.name, 0))
        if flags & 0x4:  # SHF_EXECINSTR
            image.executable.append((address, address + size))
        address += size + 16
    image.got_base = (address + 15) // 16 * 16
    return placed


def _make_got(elf, image, placed, symbols):
    entry = image.got_base + 4 * GOT_RESERVED_WORDS
    for section in elf.iter_sections():
        if not isinstance(section, RelocationSection):
            continue
        for reloc in section.iter_relocations():
            if reloc["r_info_type"] in (R_386_GOT32, R_386_GOT32X):
                name = symbols[reloc["r_info_sym"]].name
                if name not in image.got_entries.values():
                    image.got_entries[entry] = name
                    entry += 4
    image.got_end = entry


def _define_symbols(image, placed, symbols):
    for symbol in symbols:
        shndx = symbol["st_shndx"]
        if isinstance(shndx, int) and shndx in placed and symbol.name:
            image.symbols[symbol.name] = placed[shndx] + symbol["st_value"]
    image.symbols["_GLOBAL_OFFSET_TABLE_"] = image.got_base


def _symbol_value(image, placed, symbol, where):
    if symbol["st_info"]["type"] == "STT_SECTION":
        return placed[symbol["st_shndx"]]
    if symbol.name in image.symbols:
        return image.symbols[symbol.name]
    raise Unanalysable("relocation at %s against %s, which the object does not define"
                       % (where, symbol.name or "?"))


def _relocate(elf, image, placed, symbols):
    for section in elf.iter_sections():
        if not isinstance(section, RelocationSection):
            continue
        target = section["sh_info"]
        if target not in placed:
            continue  # debugging information and the like are never loaded
        base = placed[target]
        target_name = elf.get_section(target).name
        for reloc in section.iter_relocations():
            place = base + reloc["r_offset"]
            where = "%s+0x%x" % (target_name, reloc["r_offset"])
            kind = reloc["r_info_type"]
            symbol = symbols[reloc["r_info_sym"]]
            addend = int.from_bytes(bytes(image.data[place + i] for i in range(4)), "little")
            if kind in (R_386_GOT32, R_386_GOT32X):
                slot = next(a for a, n in image.got_entries.items() if n == symbol.name)
                value = slot - image.got_base + addend
            elif kind == R_386_GOTPC:
                value = image.got_base + addend - place
            elif kind == R_386_GOTOFF:
                value = _symbol_value(image, placed, symbol, where) + addend - image.got_base
            elif kind in (R_386_PC32, R_386_PLT32):
                value = _symbol_value(image, placed, symbol, where) + addend - place
            elif kind == R_386_32:
                value = _symbol_value(image, placed, symbol, where) + addend
            else:
                raise Unanalysable("relocation type %d at %s against %s is not modelled"
                                   % (kind, where, symbol.name))
            for i, byte in enumerate((value & 0xFFFFFFFF).to_bytes(4, "little")):
                image.data[place + i] = byte


def _alias_facts(symbols):
    facts = {}
    for symbol in symbols:
        if symbol.name in (ENTRY, PUBLIC_ALIAS):
            facts[symbol.name] = dict(
                section=symbol["st_shndx"], value=symbol["st_value"],
                size=symbol["st_size"], type=symbol["st_info"]["type"],
                bind=symbol["st_info"]["bind"])
    return facts
