# SPDX-License-Identifier: MIT
"""Proofs kept by what the prover reads of an object.

A build that makes many objects (the flag matrices, the same code from two
compiler versions) makes many that differ only in what no proof reads: the
compiler's name in `.comment`, the build id an `-flto` link notes. A
digest of what a proof can depend on (`object_digest`), of the prover's
own source and of the solvers and decoder it runs names a proof exactly.
Where STRNCASE_PROOF_CACHE names a directory, a proof that succeeds is
kept there under that name, and a later object with the same name is
reported as that proof's, naming the object it was made on. Only proofs
are kept: a counterexample or a "not proved" is made afresh each time.
Two processes with one name take turns (a lock on the name), so that the
second reads the first's proof rather than making it again beside it.
"""
import fcntl
import hashlib
import json
import os
import subprocess
import time

import capstone
import elftools
import z3
from elftools.elf.elffile import ELFFile

from . import beside, loader
from .loader import SHF_ALLOC, SHF_EXECINSTR

SOURCE = os.path.dirname(os.path.abspath(__file__))


def object_digest(path):
    """What a proof can depend on of the object: the same for two objects
    whose loaded sections (in the layout's order, with their sizes, and the
    code's bytes), the relocations of those sections and the symbols the
    loader defines agree. Left out is what no proof reads, which varies
    between compilers and builds: the sections that are not loaded
    (`.comment`, debugging information) and their relocations, the bytes of
    loaded sections that are not code (an unwind table, the note of a build
    id), file symbols, section symbols but as relocations name them, the
    order the file lists its sections and symbols in, where each lies in
    the file, and the flags but for allocated and executable. A section is
    named by its place in the layout."""
    h = hashlib.sha256()

    def put(*fields):
        h.update(json.dumps(fields).encode() + b"\n")

    with open(path, "rb") as f:
        elf = ELFFile(f)
        put("elf", elf.elfclass, elf["e_machine"], elf["e_type"], elf.little_endian)
        loaded = {}
        for index, section in loader.loaded_sections(elf):
            header = section.header
            loaded[index] = len(loaded)
            put("section", section.name, header["sh_type"],
                header["sh_flags"] & (SHF_ALLOC | SHF_EXECINSTR), header["sh_addralign"],
                header["sh_size"])
            # Only code is read as bytes: a read of any other section of the
            # object's own is exit 2 whatever it holds, so that what an
            # unwind table or a build-id note holds is no part of a proof.
            if header["sh_flags"] & SHF_EXECINSTR and header["sh_type"] != "SHT_NOBITS":
                h.update(section.data())
        symtab = elf.get_section_by_name(".symtab")
        symbols = list(symtab.iter_symbols()) if symtab is not None else []

        def symbol_fields(symbol):
            kind, shndx = symbol["st_info"]["type"], symbol["st_shndx"]
            place = ("loaded", loaded[shndx]) if shndx in loaded else shndx
            return (symbol.name if kind != "STT_FILE" else "", symbol["st_value"],
                    symbol["st_size"], kind, symbol["st_info"]["bind"],
                    symbol["st_other"]["visibility"], place)

        # By name: the loader looks a symbol up by its name, the last of a
        # name standing (a stable sort keeps those of one name in order). A
        # section's symbol without a name is only a relocation's, which
        # names it by its fields below; a file symbol defines nothing.
        named = [symbol_fields(symbol) for symbol in symbols
                 if symbol["st_info"]["type"] not in ("STT_SECTION", "STT_FILE") or
                 symbol["st_info"]["type"] == "STT_SECTION" and symbol.name]
        for fields in sorted(named, key=lambda fields: fields[0]):
            put("symbol", *fields)
        for section in loader.relocations_of_loaded(elf, loaded):
            put("relocations", loaded[section.header["sh_info"]])
            for reloc in section.iter_relocations():
                put("relocation", reloc["r_offset"], reloc["r_info_type"],
                    reloc["r_addend"] if reloc.is_RELA() else None,
                    symbol_fields(symbols[reloc["r_info_sym"]]))
    return h.hexdigest()


def _tools():
    """The prover's own source and the versions of what it runs."""
    h = hashlib.sha256()
    for name in sorted(os.listdir(SOURCE)):
        if name.endswith(".py"):
            with open(os.path.join(SOURCE, name), "rb") as f:
                h.update(name.encode() + b"\0" + f.read() + b"\0")
    cvc5 = "none"
    if beside.available():
        cvc5 = subprocess.run([beside.CVC5, "--version"], capture_output=True, text=True,
                              check=False).stdout.split("\n", 1)[0]
    h.update(json.dumps([z3.get_version_string(), capstone.__version__, elftools.__version__,
                         cvc5]).encode())
    return h.hexdigest()


class Cache:
    """The directory of kept proofs, or None where none is named."""

    def __init__(self, directory, claim):
        self.directory = directory
        self.claim = claim
        self.tools = _tools()

    @classmethod
    def from_environment(cls, claim):
        directory = os.environ.get("STRNCASE_PROOF_CACHE")
        return cls(directory, claim) if directory else None

    def name(self, path):
        return hashlib.sha256(json.dumps([self.tools, self.claim, object_digest(path)])
                              .encode()).hexdigest()

    def lock(self, name, deadline):
        """Holds the name's lock until the returned file is closed; None if
        the deadline passes first."""
        os.makedirs(self.directory, exist_ok=True)
        f = open(os.path.join(self.directory, name + ".lock"), "w")
        while True:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return f
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    f.close()
                    return None
                time.sleep(0.2)

    def kept(self, name):
        """(the object it was made on, its path as given then, its report)
        or None."""
        try:
            with open(os.path.join(self.directory, name + ".json")) as f:
                record = json.load(f)
        except FileNotFoundError:
            return None
        return record["object"], record["given"], record["report"]

    def keep(self, name, path, report):
        final = os.path.join(self.directory, name + ".json")
        partial = "%s.%d" % (final, os.getpid())
        with open(partial, "w") as f:
            json.dump({"object": os.path.abspath(path), "given": path, "report": report}, f)
        os.replace(partial, final)
