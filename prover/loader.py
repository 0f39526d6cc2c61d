# SPDX-License-Identifier: MIT
"""Lays out a relocatable i386 object, as a linker would, at addresses the
program never sees.

Every allocated section gets a place in a layout of its own, a global
offset table is made for the symbols the code reaches through it, and every
relocation of the allocated sections is applied there, so that the code
decodes and its jumps have their targets. That layout is for finding the
instructions only. Where a section and the GOT are loaded is symbolic, a
variable each, as a linker puts each section of an object where it
chooses and the program is loaded anywhere: an address of the object's own
that the code computes with (a return address its calls push, a relocated
displacement or immediate) is that variable plus the offset, so that no
branch, result or read depends on one placement of the object. The GOT
entry of the imported map pointer holds the variable's address, which is
symbolic too.
"""
from dataclasses import dataclass, field

import z3
from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationSection

from . import Unanalysable

# Where the layout starts: any address, as nothing the code computes with
# is a layout address.
IMAGE_BASE = 0x00400000
GOT_RESERVED_WORDS = 3
GOT = "the GOT"

R_386_32, R_386_PC32, R_386_GOT32, R_386_PLT32 = 1, 2, 3, 4
R_386_GOTOFF, R_386_GOTPC, R_386_GOT32X = 9, 10, 43
SHF_ALLOC, SHF_EXECINSTR = 0x2, 0x4
IMPORTED_POINTER = "__ctype_tolower"
ENTRY = "__strncasecmp"
PUBLIC_ALIAS = "strncasecmp"


@dataclass
class Region:
    """A section, or the GOT: its place in the layout, and the symbolic
    address it is loaded at."""
    name: str
    start: int
    end: int
    base: z3.BitVecRef
    code: bool


@dataclass
class Image:
    path: str
    data: dict = field(default_factory=dict)    # layout address -> byte of loaded sections
    executable: list = field(default_factory=list)  # (start, end) of code
    got_base: int = 0
    got_entries: dict = field(default_factory=dict)  # layout address -> imported name
    got_end: int = 0
    symbols: dict = field(default_factory=dict)  # name -> layout address
    entry: int = 0
    alias_facts: dict = field(default_factory=dict)
    section_of: list = field(default_factory=list)  # (start, end, name, file offset base)
    regions: list = field(default_factory=list)  # Region of every section and of the GOT
    got: Region = None
    fields_of: dict = field(default_factory=dict)
    located: dict = field(default_factory=dict)  # term id -> (term, what locate found)
    relocated: dict = field(default_factory=dict)  # layout address of a field -> its value's term
    # layout address of a PC-relative field -> the Region of its symbol
    target_sections: dict = field(default_factory=dict)

    def is_code(self, address):
        return any(lo <= address < hi for lo, hi in self.executable)

    def where(self, address):
        """Section and offset of a layout address, for messages."""
        for region in self.regions:
            if region.start <= address < region.end:
                return "%s+0x%x" % (region.name, address - region.start)
        return "0x%x" % address

    def section_of_target(self, address, place):
        """The section a direct jump or call at `address` goes into wherever
        the linker places the sections: that of the symbol its relocated
        field at `place` names, or, where the assembler fixed the distance
        (`place` None), its own. Past that section, the layout's neighbour
        is only where this layout put it."""
        if place is not None:
            return self.target_sections[place]
        return self.region_at(address)

    def region_at(self, address):
        """The region of a layout address, its end included (a call that
        ends a section pushes the end)."""
        for region in self.regions:
            if region.start <= address <= region.end:
                return region
        raise Unanalysable("layout address 0x%x lies in no section" % address)

    def term(self, address):
        """What a layout address is where the object is loaded."""
        region = self.region_at(address)
        return z3.simplify(region.base + (address - region.start))

    def locate(self, term):
        """(region, layout address) of an address of the object's own, by
        its terms, or None."""
        key = term.get_id()
        cached = self.located.get(key)
        # The term is kept with its answer, so that its id is not reused.
        if cached is not None and cached[0].eq(term):
            return cached[1]
        found = None
        for region in self.regions:
            offset = z3.simplify(term - region.base)
            if z3.is_bv_value(offset):
                value = offset.as_long()
                value = value - (1 << 32) if value >= 1 << 31 else value
                found = region, region.start + value
                break
        self.located[key] = (term, found)
        return found

    def relocations_in(self, start, end):
        """{layout address: (type, term)} of the relocated fields that meet
        start..end-1."""
        fields = self.fields_of.get((start, end))
        if fields is None:
            fields = self.fields_of[(start, end)] = {
                p: self.relocated[p] for p in range(start - 3, end) if p in self.relocated}
        return fields

    def placement(self, esp, frame_low, frame_high, return_address):
        """Facts of any load: each section and the GOT whole, none wrapping
        past the top, apart from one another and from the call's frame, and
        the caller's return address outside them."""
        facts, placed = [], [r for r in self.regions if r.end > r.start]
        for i, region in enumerate(placed):
            size = region.end - region.start
            base = region.base
            facts.append(z3.ULE(base, (1 << 32) - size))
            facts.append(z3.Or(z3.ULE(esp + frame_high, base), z3.ULE(base + size, esp + frame_low)))
            facts.append(z3.Or(z3.ULT(return_address, base), z3.UGE(return_address, base + size)))
            for other in placed[i + 1:]:
                facts.append(z3.Or(z3.ULE(base + size, other.base),
                                   z3.ULE(other.base + (other.end - other.start), base)))
        return facts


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


def loaded_sections(elf):
    """(index, section) of each section that is loaded, in the order the
    layout places them: code first, then by name, and only then by where
    the file lists them. The file's order is the compiler's choice (GCC
    writes its PC thunk's section after the data without -flto and before
    it with), so that a layout in that order would make the same code two
    layouts, and two proofs (prover/cache.py names a proof by this order
    too)."""
    loaded = [(index, section) for index, section in enumerate(elf.iter_sections())
              if section["sh_flags"] & SHF_ALLOC]
    return sorted(loaded, key=lambda pair: (not pair[1]["sh_flags"] & SHF_EXECINSTR,
                                            pair[1].name, pair[0]))


def _place_sections(elf, image):
    placed = {}
    address = IMAGE_BASE
    for index, section in loaded_sections(elf):
        flags = section["sh_flags"]
        align = max(section["sh_addralign"], 1)
        address = (address + align - 1) // align * align
        size = section["sh_size"]
        contents = section.data() if section["sh_type"] != "SHT_NOBITS" else bytes(size)
        for offset, byte in enumerate(contents):
            image.data[address + offset] = byte
        placed[index] = address
        image.section_of.append((address, address + size, section.name, 0))
        # Named by the file's index, as before the layout had an order of
        # its own: z3's choices follow the names, and under names by place
        # four faults of the README line's objects took three to five times
        # as long to refute (docs/proof.md, Kept proofs).
        image.regions.append(Region(section.name, address, address + size,
                                    z3.BitVec("load_%d_%s" % (index, section.name), 32),
                                    bool(flags & SHF_EXECINSTR)))
        if flags & SHF_EXECINSTR:
            image.executable.append((address, address + size))
        address += size + 16
    image.got_base = (address + 15) // 16 * 16
    return placed


def _make_got(elf, image, placed, symbols):
    """A slot for each symbol the loaded sections reach through the GOT, in
    the order of their relocations; debugging information and the like,
    never loaded, make none."""
    entry = image.got_base + 4 * GOT_RESERVED_WORDS
    for section in relocations_of_loaded(elf, placed):
        for reloc in section.iter_relocations():
            if reloc["r_info_type"] in (R_386_GOT32, R_386_GOT32X):
                where = "%s+0x%x" % (elf.get_section(section["sh_info"]).name, reloc["r_offset"])
                name = _imported(symbols[reloc["r_info_sym"]], where)
                if name not in image.got_entries.values():
                    image.got_entries[entry] = name
                    entry += 4
    image.got_end = entry
    image.got = Region(GOT, image.got_base, image.got_end, z3.BitVec("load_GOT", 32), False)
    image.regions.append(image.got)


def relocations_of_loaded(elf, placed):
    """The relocation sections of the loaded sections, in the layout's order
    of the sections they apply to (`placed`: index -> layout address)."""
    found = [section for section in elf.iter_sections()
             if isinstance(section, RelocationSection) and section["sh_info"] in placed]
    return sorted(found, key=lambda section: placed[section["sh_info"]])


def _define_symbols(image, placed, symbols):
    for symbol in symbols:
        section = _defining_section(image, placed, symbol)
        # A file symbol names a source file, never a place in the object.
        if section is not None and symbol.name:
            image.symbols[symbol.name] = section.start + symbol["st_value"]
    image.symbols["_GLOBAL_OFFSET_TABLE_"] = image.got_base


def _defining_section(image, placed, symbol):
    """The Region of the loaded section a symbol the object defines lies in,
    or None (a file symbol, or one undefined, absolute or in a section not
    loaded). A value past its section's end lies wherever the linker
    places what follows: exit 2."""
    kind, shndx = symbol["st_info"]["type"], symbol["st_shndx"]
    if kind == "STT_FILE" or not isinstance(shndx, int) or shndx not in placed:
        return None
    section = image.region_at(placed[shndx])
    if kind != "STT_SECTION" and symbol["st_value"] > section.end - section.start:
        raise Unanalysable("symbol %s lies past the end of its section, %s"
                           % (symbol.name or "?", section.name))
    return section


def _symbol_value(image, placed, symbol, where):
    """The layout address a relocation's symbol stands for: a symbol the
    object defines, by its own section and value (not by its name, which
    another of its symbols may share, as the linker does not take it by
    name either); of those it does not, only the GOT's."""
    section = _symbol_section(image, placed, symbol, where)
    if section is not None:
        return section.start + (symbol["st_value"] if symbol["st_info"]["type"] != "STT_SECTION"
                                else 0)
    if _is_got_symbol(symbol):
        return image.got_base
    raise Unanalysable("relocation at %s against %s, which the object does not define"
                       % (where, symbol.name or "?"))


def _symbol_section(image, placed, symbol, where):
    """The section of a relocation's symbol, as `_defining_section`. The
    linker can let another object's definition stand for a weak symbol, or
    one that a program may interpose (global, of default visibility): a
    relocation of either is exit 2."""
    section = _defining_section(image, placed, symbol)
    if section is not None and symbol["st_info"]["type"] != "STT_SECTION":
        bind, visibility = symbol["st_info"]["bind"], symbol["st_other"]["visibility"]
        if bind == "STB_WEAK" or bind == "STB_GLOBAL" and visibility == "STV_DEFAULT":
            raise Unanalysable("relocation at %s against %s, a definition that another may "
                               "stand for (%s, %s)" % (where, symbol.name, bind, visibility))
    return section


def _is_got_symbol(symbol):
    return symbol["st_shndx"] == "SHN_UNDEF" and symbol.name == "_GLOBAL_OFFSET_TABLE_"


def _imported(symbol, where):
    """The name of the import a GOT relocation reaches: a symbol the object
    leaves undefined. The linker fills a GOT entry of a symbol the object
    defines (or of a file's name) with that symbol's own address, which is
    no import's entry whatever its name."""
    if symbol["st_shndx"] != "SHN_UNDEF" or not symbol.name or \
            symbol["st_info"]["type"] in ("STT_FILE", "STT_SECTION"):
        raise Unanalysable("GOT entry at %s for %s, not a symbol the object imports: the linker "
                           "fills it with that symbol's own address" % (where, symbol.name or "?"))
    return symbol.name


def _symbol_term(image, placed, symbol, where):
    value = _symbol_value(image, placed, symbol, where)
    if _is_got_symbol(symbol):
        return image.got.base
    return image.term(value)


def _relocate(elf, image, placed, symbols):
    # Debugging information and the like are never loaded, nor relocated.
    for section in relocations_of_loaded(elf, placed):
        target = section["sh_info"]
        base = placed[target]
        target_name = elf.get_section(target).name
        for reloc in section.iter_relocations():
            place = base + reloc["r_offset"]
            where = "%s+0x%x" % (target_name, reloc["r_offset"])
            kind = reloc["r_info_type"]
            symbol = symbols[reloc["r_info_sym"]]
            # A field relocated twice would take the first value, a layout
            # number, as the second's addend.
            if any(p in image.relocated for p in range(place - 3, place + 4)):
                raise Unanalysable("two relocations meet at %s" % where)
            addend = int.from_bytes(bytes(image.data[place + i] for i in range(4)), "little")
            # The value in the layout, and the term of the value where the
            # object is loaded: the same sum over the regions' variables.
            got = image.got.base
            if kind in (R_386_GOT32, R_386_GOT32X):
                slot = next(a for a, n in image.got_entries.items() if n == symbol.name)
                value = slot - image.got_base + addend
                term = z3.BitVecVal(value & 0xFFFFFFFF, 32)
            elif kind == R_386_GOTPC:
                value = image.got_base + addend - place
                term = got + addend - image.term(place)
            elif kind == R_386_GOTOFF:
                value = _symbol_value(image, placed, symbol, where) + addend - image.got_base
                term = _symbol_term(image, placed, symbol, where) + addend - got
            elif kind in (R_386_PC32, R_386_PLT32):
                value = _symbol_value(image, placed, symbol, where) + addend - place
                # Of the GOT's own symbol, no code: the jump is refused as such.
                image.target_sections[place] = _symbol_section(image, placed, symbol, where) \
                    or image.got
                term = _symbol_term(image, placed, symbol, where) + addend - image.term(place)
            elif kind == R_386_32:
                value = _symbol_value(image, placed, symbol, where) + addend
                term = _symbol_term(image, placed, symbol, where) + addend
            else:
                raise Unanalysable("relocation type %d at %s against %s is not modelled"
                                   % (kind, where, symbol.name))
            for i, byte in enumerate((value & 0xFFFFFFFF).to_bytes(4, "little")):
                image.data[place + i] = byte
            image.relocated[place] = (kind, z3.simplify(term))


def _alias_facts(symbols):
    facts = {}
    for symbol in symbols:
        if symbol["st_info"]["type"] in ("STT_FILE", "STT_SECTION"):
            continue
        if symbol.name in (ENTRY, PUBLIC_ALIAS):
            facts[symbol.name] = dict(
                section=symbol["st_shndx"], value=symbol["st_value"],
                size=symbol["st_size"], type=symbol["st_info"]["type"],
                bind=symbol["st_info"]["bind"])
    return facts
