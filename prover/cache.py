# SPDX-License-Identifier: MIT
"""Proofs kept by what the prover reads of an object.

A build that makes many objects (the flag matrices, the same code from two
compiler versions) makes many that differ only in what no proof reads: the
compiler's name in `.comment`, the temporary file name an `-flto` link
records. The prover reads the ELF header, every allocated section's bytes,
every section's header, the relocations and the symbol table; a digest of
those, of the prover's own source and of the solvers and decoder it runs,
names a proof exactly. Where STRNCASE_PROOF_CACHE names a directory, a
proof that succeeds is kept there under that name, and a later object with
the same name is reported as that proof's, naming the object it was made
on. Only proofs are kept: a counterexample or a "not proved" is made
afresh each time. Two processes with one name take turns (a lock on the
name), so that the second reads the first's proof rather than making it
again beside it.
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

from . import beside

SHF_ALLOC, SHF_EXECINSTR = 0x2, 0x4
SOURCE = os.path.dirname(os.path.abspath(__file__))


def object_digest(path):
    """What the loader can read of the object, in a canonical order: the
    same for two objects whose every allocated byte, section header,
    relocation and symbol agree. A file symbol's name (a temporary file's,
    under -flto), a section that is not loaded (`.comment`) and the flags
    but for allocated and executable are left out of it: the loader reads
    none of them."""
    h = hashlib.sha256()

    def put(*fields):
        h.update(json.dumps(fields).encode() + b"\n")

    with open(path, "rb") as f:
        elf = ELFFile(f)
        put("elf", elf.elfclass, elf["e_machine"], elf["e_type"], elf.little_endian)
        for index, section in enumerate(elf.iter_sections()):
            header = section.header
            # Of the flags, the loader reads these two; the others (a
            # relocation section's link to its target) vary by compiler.
            put("section", index, section.name, header["sh_type"],
                header["sh_flags"] & (SHF_ALLOC | SHF_EXECINSTR),
                header["sh_addralign"], header["sh_info"], header["sh_link"],
                header["sh_entsize"])
            if header["sh_flags"] & SHF_ALLOC:
                put("size", header["sh_size"])
                if header["sh_type"] != "SHT_NOBITS":
                    h.update(section.data())
            if header["sh_type"] in ("SHT_REL", "SHT_RELA"):
                h.update(section.data())
            if header["sh_type"] == "SHT_SYMTAB":
                for symbol in section.iter_symbols():
                    kind = symbol["st_info"]["type"]
                    put("symbol", symbol.name if kind != "STT_FILE" else "", symbol["st_value"],
                        symbol["st_size"], kind, symbol["st_info"]["bind"],
                        symbol["st_other"]["visibility"], symbol["st_shndx"])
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
        """(the object it was made on, its report's lines) or None."""
        try:
            with open(os.path.join(self.directory, name + ".json")) as f:
                record = json.load(f)
        except FileNotFoundError:
            return None
        return record["object"], record["report"]

    def keep(self, name, path, report):
        final = os.path.join(self.directory, name + ".json")
        partial = "%s.%d" % (final, os.getpid())
        with open(partial, "w") as f:
            json.dump({"object": path, "report": report}, f)
        os.replace(partial, final)
