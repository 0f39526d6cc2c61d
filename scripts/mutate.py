# SPDX-License-Identifier: MIT
"""Mutation run over the routine's source.

Makes one mutant per small change to src/string/strncase.cpp (operators,
constants, deleted statements, byte signedness, the map pointer's read, the
alias, and in the assembly: jump conditions, the sign steps, operand order,
byte loads made signed, instructions deleted, immediates, displacements and
directives' numbers, early clobbers dropped), builds each in a worker's own
copy of the tree and runs the test programs against it until the first
failure. The assembly is read as the compiler joins it: the literals of a
line with the macro parameters between them (`"movzbl " first ", " f1`),
inside macros and asm statements alike; a macro of assembly used in several
places (the folded position, the answers, the runs' exits, the assembler
macro that restores the saved registers) is mutated at its definition, for
every use, and again at each use alone, through a mutated copy of it.

A mutant that no test kills is a survivor, unless the equivalents file
lists it with the reason no test can tell it from the routine. A mutant that does not build is never equivalent:
an entry that names one fails the run. A mutant whose object is byte for
byte the routine's is built again at every level of the flag matrix (as a
runtime's own build might) and with control-flow protection (the only
build that compiles the lines under __CET__, judged by the test that builds
it so), and only when every one gives the routine's object too is it code
this build never compiles (not-here); a mutant whose source, after the
preprocessor, is the routine's in every one of those builds is not-here
without them.

With --prover, scripts/prove judges every survivor's object: a survivor is
equivalent only if the prover proves it, so a listed entry that it does not
prove fails the run, and a survivor it refutes leaves a counterexample under
build-mutate/counterexamples/ for a test to take up (tests/proof/cases/).

  scripts/mutate                 every mutant, 6 workers (about 4 minutes)
  scripts/mutate --jobs 3        fewer workers
  scripts/mutate --only 'kRaw'   mutants of lines that hold a text
  scripts/mutate --list          print the mutants and their keys, build nothing
  scripts/mutate --preset clang  the same with the Clang build's objects
  scripts/mutate --preset size-first   the size-first build, the only one of the plain form
  scripts/mutate --prover --prover-arg=--bound=100   survivors judged by the prover

Work trees go to build-mutate/ (reused by the next run when the worker's
build is still configured; each is rebuilt from the routine's own source at
the end); the report to build-mutate/report.txt. Exits nonzero when a
survivor is not listed as equivalent, or an entry is wrong, or a test fails
on the routine as it is (that test is left out of the run, which goes on).
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = "src/string/strncase.cpp"
EQUIVALENTS = "tests/string/strncase_equivalent_mutants.txt"
WORK = os.path.join(ROOT, "build-mutate")
BUILD_TIME_LIMIT = 120


# ---------------------------------------------------------------------------
# Reading the source: code apart from comments and literals.

def code_of(lines):
    """Each line with comments and the insides of literals blanked, so that
    operators are looked for in code only and columns stay as they are."""
    out = []
    in_block_comment = False
    for line in lines:
        chars = list(line)
        i = 0
        while i < len(chars):
            if in_block_comment:
                if line.startswith("*/", i):
                    chars[i] = chars[i + 1] = " "
                    in_block_comment = False
                    i += 2
                    continue
                chars[i] = " "
                i += 1
            elif line.startswith("//", i):
                for j in range(i, len(chars)):
                    chars[j] = " "
                break
            elif line.startswith("/*", i):
                chars[i] = chars[i + 1] = " "
                in_block_comment = True
                i += 2
            elif chars[i] in "\"'":
                quote = chars[i]
                i += 1
                while i < len(chars) and chars[i] != quote:
                    step = 2 if chars[i] == "\\" else 1
                    for j in range(i, min(i + step, len(chars))):
                        chars[j] = " "
                    i += step
                i += 1
            else:
                i += 1
        out.append("".join(chars))
    return out


TOKEN = re.compile(
    r"(?P<number>\b(?:0[xX][0-9a-fA-F]+|\d+)[uUlL]*\b)"
    r"|(?P<word>\b[A-Za-z_]\w*\b)"
    r"|(?P<op><<=|>>=|->\*?|::|\+\+|--|<<|>>|<=|>=|==|!=|&&|\|\||\+=|-=|\*=|/=|%=|&=|\|=|\^="
    r"|[-+*/%<>&|^!~=?:;,.(){}\[\]])")

# Each operator and what it becomes: the boundary shift and the negation
# for comparisons, the inverse for arithmetic and bit operations.
OPERATORS = {
    "==": ["!="], "!=": ["=="],
    "<": ["<=", ">="], "<=": ["<", ">"], ">": [">=", "<="], ">=": [">", "<"],
    "+": ["-"], "-": ["+"], "*": ["/"], "/": ["*"], "%": ["*"],
    "+=": ["-="], "-=": ["+="], "*=": ["/="], "/=": ["*="],
    "++": ["--"], "--": ["++"],
    "<<": [">>"], ">>": ["<<"],
    "&": ["|"], "|": ["&"], "^": ["&"],
    "&&": ["||"], "||": ["&&"],
    "~": [""], "!": [""],
}


@dataclass
class Mutant:
    line_number: int      # 1-based, for the report only
    line_text: str        # the line as written, stripped: half of the key
    occurrence: int       # which line of that text, when the text repeats
    mutation: str         # what changed, by token and its place in the line
    source: str = field(repr=False)  # the whole mutated file

    def key(self):
        return (" ".join(self.line_text.split()), self.occurrence, self.mutation)


def ordinal_mutation(token, nth, replacement):
    return f"`{token}`#{nth} -> `{replacement}`" if replacement else f"delete `{token}`#{nth}"


def skip_line(code):
    stripped = code.strip()
    return (not stripped or stripped.startswith("#") or stripped.startswith("static_assert")
            or stripped.startswith("namespace"))


def line_mutations(code):
    """(mutation, start, end, replacement) for one line of code."""
    found = []
    seen = {}

    def nth(token):
        seen[token] = seen.get(token, 0) + 1
        return seen[token]

    tokens = list(TOKEN.finditer(code))
    for index, match in enumerate(tokens):
        text = match.group(0)
        start, end = match.span()
        if match.lastgroup == "number":
            digits = re.match(r"0[xX][0-9a-fA-F]+|\d+", text).group(0)
            value = int(digits, 0)
            suffix = text[len(digits):]
            n = nth("#" + text)
            targets = [1] if value == 0 else sorted({value + 1, value - 1, 0} - {value})
            for target in targets:
                found.append((f"`{text}`#{n} -> `{target}{suffix}`", start, end,
                              f"{target}{suffix}"))
        elif match.lastgroup == "word" and text == "unsigned":
            n = nth(text)
            follows_char = code[end:].lstrip().startswith("char")
            replacement = "signed" if follows_char else "int"
            found.append((ordinal_mutation(text, n, replacement), start, end, replacement))
        elif match.lastgroup == "word" and text.startswith("__ATOMIC_"):
            n = nth(text)
            for order in ("__ATOMIC_RELAXED", "__ATOMIC_ACQUIRE", "__ATOMIC_SEQ_CST"):
                if order != text:
                    found.append((ordinal_mutation(text, n, order), start, end, order))
        elif match.lastgroup == "op" and text in OPERATORS:
            n = nth(text)
            for replacement in OPERATORS[text]:
                found.append((ordinal_mutation(text, n, replacement), start, end, replacement))
    return found


# ---------------------------------------------------------------------------
# The assembly: instructions and constraints inside string literals.

def literals(line):
    """(start, end) of the inside of each double-quoted literal on the line,
    outside comments."""
    spans = []
    i = 0
    while i < len(line):
        if line.startswith("//", i) or line.startswith("/*", i):
            break
        if line[i] == "'":
            i = line.find("'", i + 1) + 1 or len(line)
            continue
        if line[i] == '"':
            start = i + 1
            i += 1
            while i < len(line) and line[i] != '"':
                i += 2 if line[i] == "\\" else 1
            spans.append((start, i))
        i += 1
    return spans


# Conditions and their negations, for jumps, moves and sets.
CONDITIONS = {"z": "nz", "nz": "z", "e": "ne", "ne": "e", "a": "be", "be": "a",
              "b": "ae", "ae": "b", "nb": "b", "nae": "ae", "c": "nc", "nc": "c",
              "g": "le", "le": "g", "l": "ge", "ge": "l", "s": "ns", "ns": "s",
              "o": "no", "no": "o", "p": "np", "np": "p"}
# Instructions that make the sign of an answer, deleted.
SIGN_STEPS = {"sbb", "sbbl", "sbbb", "cwtl", "cwde", "cbtw", "cltd", "neg", "negl", "negb"}
# Byte loads and their signed forms.
EXTENSIONS = {"movzbl": "movsbl", "movzwl": "movswl", "movzbw": "movsbw"}
MNEMONIC = re.compile(
    r"(?:mov|movz|movs|lea|add|sub|sbb|adc|cmp|test|and|or|xor|neg|not|inc|dec|shl|shr|sar"
    r"|push|pop|cwtl|cltd|cbtw|nop|ret|call|j|set|cmov)[a-z]*")
# An instruction in the text of one line: an optional numeric label, the
# mnemonic, its operands (an assembler macro's argument, such as \\at, may
# stand in them), and the line ends.
INSTRUCTION = re.compile(
    r"^(?P<lead>(?:\\[nt]|\s)*(?:\d+:(?:\\[nt]|\s)*)?)(?P<mnemonic>[a-z]+)\b"
    r"(?P<operands>(?:[^\\]|\\\\)*?)(?P<trail>\s*(?:\\[nt])*)$")
# An assembler directive (.p2align, .irp, .set, .cfi_...) leading the text.
DIRECTIVE = re.compile(r"^(?:\\[nt]|\s)*\.[a-z_0-9]+\b")
# A number in the assembly text: an immediate, a displacement, a directive's
# argument; not a numeric label or a reference to one (1:, 1b, 3f), nor a
# digit of a name.
ASM_NUMBER = re.compile(r"(?<![\w.])(?P<digits>0[xX][0-9a-fA-F]+|\d+)(?![\w:])")
# A macro parameter or a macro's name inside the joined text of a line.
NAME_MARK = re.compile("\x00(\\w+)\x01")


def split_operands(text):
    """Top-level comma-separated operands, brackets and parentheses kept."""
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch in "([":
            depth += 1
        elif ch in ")]":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += ch
    parts.append(current)
    return parts


def literal_groups(line):
    """The line's literals as the compiler joins them: runs of literals with
    nothing between them but white space or one name (a macro's parameter or
    an object-like macro, as in `"movzbl " first ", " f1 "\\n\\t"`). Each
    group is (from, to, text): the source columns from its first opening
    quote to its last closing one, and its joined text, in which each name
    stands marked (NAME_MARK)."""
    groups = []
    spans = literals(line)
    group = None
    for start, end in spans:
        if group is not None:
            between = line[group[1]:start - 1]
            name = between.strip()
            if not name or re.fullmatch(r"[A-Za-z_]\w*", name):
                group[1] = end + 1
                group[2] += (f"\x00{name}\x01" if name else "") + line[start:end]
                continue
            groups.append(tuple(group))
        group = [start - 1, end + 1, line[start:end]]
    if group is not None:
        groups.append(tuple(group))
    return groups


def group_source(text):
    """A group's joined text written back as literals and names."""
    parts = NAME_MARK.split(text)
    out = []
    for i, part in enumerate(parts):
        if i % 2:
            out.append(part)
        elif part or i == 0 and len(parts) == 1:
            out.append(f'"{part}"')
    return " ".join(out) or '""'


def asm_mutations(line):
    """(mutation, start, end, replacement) for the assembly on one line: each
    group of joined literals holding an instruction, a directive with numbers
    or an operand constraint. A change is made in the joined text and the
    group written back whole, so that an instruction spelled across literals
    and macro parameters is deleted or has its operands swapped whole."""
    found = []
    seen = {}

    def nth(token):
        seen[token] = seen.get(token, 0) + 1
        return seen[token]

    for g_from, g_to, content in literal_groups(line):
        def change(name, start, end, replacement):
            found.append((name, g_from, g_to,
                          group_source(content[:start] + replacement + content[end:])))

        if re.fullmatch(r"[=+]&[a-zA-Z]+", content):
            plain = content.replace("&", "")
            change(f"asm `{content}`#{nth(content)} -> `{plain}`", 0, len(content), plain)
            continue
        match = INSTRUCTION.match(content)
        instruction = match and MNEMONIC.fullmatch(match.group("mnemonic"))
        if instruction:
            mnemonic = match.group("mnemonic")
            n = nth(mnemonic)
            at, after = match.start("mnemonic"), match.end("mnemonic")
            for prefix in ("j", "set", "cmov"):
                condition = mnemonic[len(prefix):]
                if mnemonic.startswith(prefix) and condition in CONDITIONS and mnemonic != "jmp":
                    inverted = prefix + CONDITIONS[condition]
                    change(f"asm `{mnemonic}`#{n} -> `{inverted}`", at, after, inverted)
                    break
            if mnemonic in EXTENSIONS:
                change(f"asm `{mnemonic}`#{n} -> `{EXTENSIONS[mnemonic]}`", at, after,
                       EXTENSIONS[mnemonic])
            operands = split_operands(match.group("operands"))
            if len(operands) == 2 and operands[0].strip() and operands[1].strip() and \
                    operands[0].strip() != operands[1].strip():
                swapped = f" {operands[1].strip()}, {operands[0].strip()}"
                change(f"asm `{mnemonic}`#{n} operands swapped", match.start("operands"),
                       match.end("operands"), swapped)
            # The instruction deleted, its label and line ends kept.
            what = "sign step" if mnemonic in SIGN_STEPS else "instruction"
            change(f"asm delete {what} `{mnemonic}`#{n}", at, match.start("trail"), "")
        if instruction or DIRECTIVE.match(content):
            # Immediates, displacements and directives' arguments, as the
            # integer constants of the C++ are; a scale factor, which has no
            # neighbour the assembler takes, is left alone.
            for number in ASM_NUMBER.finditer(content):
                start, end = number.span()
                if content[start - 1:start] == "," and content[end:end + 1] == ")":
                    continue
                text = number.group(0)
                value = int(text, 0)
                n = nth("#" + text)
                targets = [1] if value == 0 else sorted({value + 1, value - 1, 0} - {value})
                for target in targets:
                    written = hex(target) if text[:2].lower() == "0x" else str(target)
                    change(f"asm `{text}`#{n} -> `{written}`", start, end, written)
    return found


def map_variables(code_lines):
    """Names that hold the map pointer's value within a call, each with the
    expression that read it: a use of the name re-read instead is a second
    read of the pointer."""
    readers = set()
    text = "\n".join(code_lines)
    for match in re.finditer(r"(\w+)\s*\(\s*\)\s*(?:noexcept\s*)?\{[^{}]*__ctype_tolower", text):
        readers.add(match.group(1))
    found = {}
    pattern = re.compile(r"\b(\w+)\s*=\s*([^;]*(?:__ctype_tolower|\b(?:%s)\s*\(\s*\))[^;]*);"
                         % "|".join(map(re.escape, readers or {"__ctype_tolower"})))
    for line in code_lines:
        for match in pattern.finditer(line):
            found[match.group(1)] = match.group(2).strip()
    return found


# ---------------------------------------------------------------------------
# Assembly written once and used in several places: a C macro whose body is
# assembly text (the folded position, the answers, the runs' exits) and an
# assembler macro (.macro ... .endm). A change to the body reaches every use
# at once; so that each use is mutated as if it were written out there, as
# the entry's assembly once was, each change is made again in a copy of the
# macro (NAME_MUTANT), defined after the macro itself, that one use names.

def c_templates(lines, code):
    """(name, definition's first line, its last line, body lines) of each C
    macro whose continued body holds assembly."""
    found = {}
    index = 0
    while index < len(lines):
        define = re.match(r"\s*#\s*define\s+(\w+)", lines[index])
        last = index
        while lines[last].rstrip().endswith("\\") and last + 1 < len(lines):
            last += 1
        if define:
            body = [j for j in range(index + 1, last + 1) if asm_mutations(lines[j])]
            found.setdefault(define.group(1), []).append((index, last, body))
        index = last + 1
    return [(name, *defs[0]) for name, defs in found.items() if len(defs) == 1 and defs[0][2]]


def asm_templates(lines):
    """The same for assembler macros: (name, .macro line, .endm line, body
    lines, .purgem lines)."""
    found = []
    texts = [" ".join(text for _, _, text in literal_groups(line)) for line in lines]
    for index, text in enumerate(texts):
        start = re.match(r"(?:\\[nt]|\s)*\.macro\s+(\w+)", text)
        if not start:
            continue
        end = next((j for j in range(index + 1, len(lines))
                    if re.match(r"(?:\\[nt]|\s)*\.endm\b", texts[j])), None)
        if end is None:
            continue
        name = start.group(1)
        body = [j for j in range(index + 1, end) if asm_mutations(lines[j])]
        purges = [j for j, t in enumerate(texts)
                  if re.match(r"(?:\\[nt]|\s)*\.purgem\s+%s\b" % re.escape(name), t)]
        found.append((name, index, end, body, purges))
    return found


def template_mutants(lines, code, occurrence_of):
    """(site line, occurrence, mutation, mutated source) for every use of a
    macro of assembly that has more than one, and every change to its body."""
    out = []
    copies = []   # (name, definition lines, body lines, sites, extra lines after)
    for name, first, last, body in c_templates(lines, code):
        sites = [(i, m.start(), m.end()) for i, c in enumerate(code)
                 if not (first <= i <= last) and not c.lstrip().startswith("#")
                 for m in re.finditer(r"\b%s\b" % re.escape(name), c)]
        copies.append((name, first, last, body, sites, None))
    for name, first, last, body, purges in asm_templates(lines):
        sites = []
        for i, line in enumerate(lines):
            for g_from, g_to, text in literal_groups(line):
                if re.fullmatch(r"(?:\\[nt]|\s)*%s(?:\\[nt]|\s)*" % re.escape(name), text):
                    at = line.index(name, g_from)
                    sites.append((i, at, at + len(name)))
        copies.append((name, first, last, body, sites, purges))
    for name, first, last, body, sites, purges in copies:
        if len(sites) < 2:
            continue
        copy_name = name + "_MUTANT"
        renamed = re.sub(r"\b%s\b" % re.escape(name), copy_name, lines[first], count=1)
        if purges is not None:
            # The assembler macro's first line may open the asm statement:
            # the copy takes its literal only.
            opening = next(g for g in literal_groups(lines[first]) if ".macro" in g[2])
            renamed = "    " + re.sub(r"\b%s\b" % re.escape(name), copy_name,
                                      lines[first][opening[0]:opening[1]], count=1)
        for j in body:
            where = " ".join(lines[j].rstrip().rstrip("\\").split())
            for mutation, start, end, replacement in asm_mutations(lines[j]):
                mutated_body = lines[j][:start] + replacement + lines[j][end:]
                copy = [renamed] + [mutated_body if k == j else lines[k]
                                    for k in range(first + 1, last + 1)]
                for number, (site, s_from, s_to) in enumerate(sites):
                    on_line = sum(1 for other in sites[:number] if other[0] == site)
                    again = f"#{on_line + 1} " if on_line else ""
                    changed = {site: lines[site][:s_from] + copy_name + lines[site][s_to:]}
                    after = {last: copy}
                    for p in purges or []:
                        after[p] = [re.sub(r"\b%s\b" % re.escape(name), copy_name, lines[p],
                                           count=1)]
                    source = []
                    for k, line in enumerate(lines):
                        source.append(changed.get(k, line))
                        source.extend(after.get(k, []))
                    out.append((site, f"{name} {again}here: {mutation} [{where}]",
                                "\n".join(source)))
    return out


def make_mutants(source_text):
    lines = source_text.split("\n")
    code = code_of(lines)
    mutants = []
    text_counts = {}
    occurrence_of = []
    for line in lines:
        key = " ".join(line.split())
        text_counts[key] = text_counts.get(key, 0) + 1
        occurrence_of.append(text_counts[key])
    rereads = map_variables(code)

    def add(index, mutation, new_line):
        if new_line == lines[index]:
            return
        mutated = lines[:index] + [new_line] + lines[index + 1:]
        mutants.append(Mutant(index + 1, lines[index].strip(), occurrence_of[index],
                              mutation, "\n".join(mutated)))

    for index, line_code in enumerate(code):
        line = lines[index]
        alias = re.match(r"\s*(DECLARE_\w*ALIAS)\s*\(\s*(\w+)\s*,\s*(\w+)\s*\)", line_code)
        if alias:
            target, public = alias.group(2), alias.group(3)
            add(index, "delete the alias", "")
            add(index, "strong alias",
                f'extern "C" decltype({target}) {public} __attribute__((alias("{target}")));')
            add(index, "weak separate entry",
                f'extern "C" __attribute__((weak)) int {public}(const char *a, const char *b, '
                f'__SIZE_TYPE__ n) noexcept {{ return {target}(a, b, n); }}')
            continue
        if skip_line(line_code):
            continue
        for mutation, start, end, replacement in line_mutations(line_code) + asm_mutations(line):
            add(index, mutation, line[:start] + replacement + line[end:])
        for name, expression in rereads.items():
            uses = [m for m in re.finditer(r"(?<=[(,=])\s*\b%s\b(?=\s*[,);])" % re.escape(name),
                                           line_code)]
            for n, use in enumerate(uses, 1):
                add(index, f"`{name}`#{n} -> re-read",
                    line[:use.start()] + f" ({expression})" + line[use.end():])
        # A statement on a line of its own, deleted; a macro line keeps its
        # continuation.
        body = line_code.rstrip()
        continued = body.endswith("\\")
        body = body[:-1].rstrip() if continued else body
        if body.endswith(";") and not re.match(r"\s*(constexpr|const\b|extern|return\b)", body):
            indent = line[:len(line) - len(line.lstrip())]
            add(index, "delete statement", indent + ";" + (" \\" if continued else ""))
    for index, mutation, source in template_mutants(lines, code, occurrence_of):
        mutants.append(Mutant(index + 1, lines[index].strip(), occurrence_of[index],
                              mutation, source))
    return mutants


# ---------------------------------------------------------------------------
# The equivalents file: blocks of `line:`, optional `occurrence:`,
# `mutation:`, optional `preset:` and `reason:`, separated by blank lines. An
# entry with a preset holds in that preset's runs only: a mutant the two
# forms of the folded position tell apart differently.

def read_equivalents(path):
    entries = {}
    if not os.path.exists(path):
        return entries
    block, last = {}, None
    with open(path) as f:
        for raw in list(f) + [""]:
            line = raw.rstrip("\n")
            if line.startswith("#"):
                continue
            if not line.strip():
                if block:
                    if not {"line", "mutation", "reason"} <= block.keys():
                        sys.exit(f"{path}: an entry lacks line, mutation or reason: {block}")
                    key = (" ".join(block["line"].split()), int(block.get("occurrence", 1)),
                           block["mutation"])
                    if block.get("preset", PRESET) == PRESET:
                        entries[key] = block["reason"]
                block = {}
                continue
            if line[:1].isspace() and last:
                block[last] += " " + line.strip()
                continue
            name, _, value = line.partition(":")
            last = name.strip()
            block[last] = value.strip()
    return entries


# ---------------------------------------------------------------------------
# Workers: each a copy of the tree with its own build.

def tree_files():
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            cwd=ROOT, check=True, capture_output=True).stdout
    return [f for f in listed.decode().split("\0")
            if f and not f.startswith("build") and os.path.isfile(os.path.join(ROOT, f))]


def binary_dir(preset):
    """The preset's build directory, relative to the tree."""
    with open(os.path.join(ROOT, "CMakePresets.json")) as f:
        presets = {p["name"]: p for p in json.load(f)["configurePresets"]}
    while "binaryDir" not in presets[preset]:
        preset = presets[preset]["inherits"]
    return presets[preset]["binaryDir"].replace("${sourceDir}/", "")


PRESET = "default"


def preset_variable(preset, name):
    """A cache variable of the preset, through what it inherits."""
    with open(os.path.join(ROOT, "CMakePresets.json")) as f:
        presets = {p["name"]: p for p in json.load(f)["configurePresets"]}
    while preset:
        value = presets[preset].get("cacheVariables", {}).get(name)
        if value:
            return value
        preset = presets[preset].get("inherits")
    return None


def prepare_worker(number, original):
    tree = os.path.join(WORK, f"{PRESET}-{number}")
    for name in tree_files():
        target = os.path.join(tree, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        source = os.path.join(ROOT, name)
        if not os.path.exists(target) or open(source, "rb").read() != open(target, "rb").read():
            shutil.copy2(source, target)
    with open(os.path.join(tree, SOURCE), "w") as f:
        f.write(original)
    log = os.path.join(tree, "prepare.log")
    with open(log, "w") as out:
        for command in (["cmake", "--preset", PRESET, "-DBUILD_TESTING=ON"],
                        ["cmake", "--build", binary_dir(PRESET), "-j", "1"]):
            if subprocess.run(command, cwd=tree, stdout=out, stderr=subprocess.STDOUT).returncode:
                sys.exit(f"worker {number}: `{' '.join(command)}` failed, see {log}")
    return tree


def test_programs(tree):
    """The GoogleTest programs ctest knows, and the names of the other tests."""
    listing = subprocess.run(["ctest", "--test-dir", binary_dir(PRESET), "--show-only=json-v1"],
                             cwd=tree, check=True, capture_output=True).stdout
    programs, others = [], []
    for test in json.loads(listing)["tests"]:
        command = test.get("command", [])
        if any(a.startswith("--gtest_filter") for a in command):
            if command[0] not in programs:
                programs.append(command[0])
        elif command:
            others.append(test["name"])
    return programs, others


@dataclass
class Outcome:
    status: str            # killed, survived, no-build, not-here
    by: str = ""           # the killing test or check
    seconds: float = 0.0
    proof: str = ""        # the prover's verdict on a survivor: proved, refuted, ...
    counterexample: str = ""


def failing_test(output):
    failed = re.findall(r"^\[  FAILED  \] ([^\s,]+)", output, re.M)
    if failed:
        return failed[0]
    started = re.findall(r"^\[ RUN      \] ([^\s,]+)", output, re.M)
    return started[-1] if started else "(before any test)"


def run_program(program, limit, cwd):
    try:
        run = subprocess.run([program, "--gtest_fail_fast", "--gtest_brief=1"], cwd=cwd,
                             capture_output=True, text=True, timeout=limit, errors="replace")
    except subprocess.TimeoutExpired as expired:
        output = expired.stdout.decode(errors="replace") if isinstance(expired.stdout, bytes) \
            else (expired.stdout or "")
        return f"time limit, in {failing_test(output)}"
    if run.returncode == 0:
        return None
    how = "" if run.returncode > 0 else f" (signal {-run.returncode})"
    return failing_test(run.stdout) + how


def routine_object(tree):
    """The build's own object of the routine's source, as a ninja target."""
    build = os.path.join(tree, binary_dir(PRESET))
    name = os.path.basename(SOURCE) + ".o"
    for directory, _, files in os.walk(build):
        if name in files:
            return os.path.relpath(os.path.join(directory, name), build)
    sys.exit(f"no {name} in {build}")


def object_bytes(tree, plan):
    """The object without its debug information: Clang's names a checksum of
    the source file, which every mutant changes, even one in code it never
    compiles."""
    built = os.path.join(tree, binary_dir(PRESET), plan["object"])
    stripped = built + ".stripped"
    subprocess.run(["objcopy", "--strip-debug", built, stripped], check=True)
    with open(stripped, "rb") as f:
        return f.read()


def build_step(tree, command):
    try:
        run = subprocess.run(command, cwd=tree, capture_output=True, text=True,
                             timeout=BUILD_TIME_LIMIT, errors="replace")
        return run.returncode == 0, run.stdout
    except subprocess.TimeoutExpired:
        return False, "build time limit"


def evaluate(tree, source_text, plan):
    started = time.monotonic()
    with open(os.path.join(tree, SOURCE), "w") as f:
        f.write(source_text)
    # A mutant that does not compile is no mutant; one that compiles but that
    # the build then refuses (the object check, a link) is killed by it.
    compiled, _ = build_step(tree, ["ninja", "-C", binary_dir(PRESET), plan["object"]])
    if not compiled:
        return Outcome("no-build", "", time.monotonic() - started)
    # An object whose code is byte for byte the routine's own is a change to
    # code this build never compiles (the other form of the folded position),
    # which the other preset's run judges, or one the compiler turns into the
    # same code (a type that only the debug information names): no test of
    # this build can see it.
    if object_bytes(tree, plan) == plan["original_object"]:
        # The same object at this build's flags: a runtime's own flags may
        # still make a different one (an early clobber dropped is wrong in
        # the source, and only register allocation may hide it).
        return other_levels(tree, plan, source_text, started)
    built, output = build_step(tree, ["cmake", "--build", binary_dir(PRESET), "-j", "1"])
    if not built:
        failed = re.findall(r"^FAILED: (\S+)", output, re.M)
        return Outcome("killed", "build: " + (failed[0] if failed else output.strip()[-80:]),
                       time.monotonic() - started)
    for program, limit in plan["programs"]:
        failure = run_program(program, limit, tree)
        if failure:
            return Outcome("killed", f"{os.path.basename(program)}: {failure}",
                           time.monotonic() - started)
    if plan["others"]:
        try:
            run = subprocess.run(["ctest", "--test-dir", binary_dir(PRESET), "--stop-on-failure",
                                  "-R", plan["others"]], cwd=tree, capture_output=True,
                                 text=True, errors="replace", timeout=plan["others_limit"])
        except subprocess.TimeoutExpired:
            return Outcome("killed", "time limit, in the other tests", time.monotonic() - started)
        if run.returncode != 0:
            failed = re.findall(r"\d+ - (\S+) \(", run.stdout)
            return Outcome("killed", failed[0] if failed else "ctest",
                           time.monotonic() - started)
    outcome = Outcome("survived", "", time.monotonic() - started)
    if PROVER:
        outcome.proof, outcome.by, outcome.counterexample = prove(tree, plan, source_text)
        outcome.seconds = time.monotonic() - started
    return outcome


MATRIX_LIMIT = 600


def target_flags():
    """The flags the flag matrix is given: the target's, and the size-first
    build's form where the preset asks for it."""
    size_first = (preset_variable(PRESET, "STRNCASE_SIZE_FIRST") or "").upper()
    return ["-m32"] + (["-DSTRNCASE_SIZE_FIRST=1"] if size_first in ("ON", "1", "TRUE", "YES")
                       else [])


# The flag matrix's builds, as tests/portability/flag-matrix makes them, for
# the preprocessor only: the levels and protectors define macros of their
# own (__OPTIMIZE__, __OPTIMIZE_SIZE__, __SSP_STRONG__, ...).
MATRIX_FLAG_SETS = [[level] + extra for level in ("-O0", "-O1", "-O2", "-O3", "-Os")
                    for extra in ([], ["-fstack-protector-strong"], ["-fstack-protector-all"],
                                  ["-ffixed-ebp", "-ffixed-edi"])]


# The build with control-flow protection, as tests/object/protection-check
# makes it: the only one that compiles the lines under __CET__ (the landing
# pad, the program counter's thunk), which no level of the matrix does.
PROTECTED_FLAGS = ["-std=c++17", "-O2", "-fPIC", "-fno-exceptions", "-fno-rtti",
                   "-fno-stack-protector", "-fno-builtin", "-fasynchronous-unwind-tables",
                   "-Wa,--noexecstack", "-fcf-protection=full"]
PROTECTED_TEST = "object.control_flow_protection"


def protected_object(tree):
    """The tree's routine built with protection: its bytes (None when it does
    not build) and where it is."""
    compiler = preset_variable(PRESET, "CMAKE_CXX_COMPILER") or "g++"
    out = os.path.join(binary_dir(PRESET), "mutate-protected.o")
    built, _ = build_step(tree, [compiler] + target_flags() + PROTECTED_FLAGS
                          + ["-Iinclude", "-Isrc", "-c", SOURCE, "-o", out])
    if not built:
        return None, os.path.join(tree, out)
    with open(os.path.join(tree, out), "rb") as f:
        return f.read(), os.path.join(tree, out)


def preprocessed_units(tree):
    """The routine's source unit in the tree after the preprocessor, at each
    of the flag matrix's builds: a mutant whose units are all the routine's
    changes only lines that no build of this form compiles (the protected
    build's unit is the last)."""
    compiler = preset_variable(PRESET, "CMAKE_CXX_COMPILER") or "g++"
    units = []
    for flags in MATRIX_FLAG_SETS + [PROTECTED_FLAGS]:
        run = subprocess.run([compiler] + target_flags() + ["-fPIC", "-fasynchronous-unwind-tables"]
                             + flags + ["-I" + os.path.join(tree, "include"),
                                        "-I" + os.path.join(tree, "src"), "-E", "-P",
                                        os.path.join(tree, SOURCE)],
                             capture_output=True, errors="replace")
        units.append(run.stdout if run.returncode == 0 else None)
    return units


def run_matrix(tree, out):
    """The flag matrix over the tree's source: None when every object gives
    every result, else its first failure."""
    command = [os.path.join(tree, "tests/portability/flag-matrix"), tree, out,
               " ".join(target_flags()),
               preset_variable(PRESET, "CMAKE_CXX_COMPILER") or "g++",
               preset_variable(PRESET, "CMAKE_C_COMPILER") or "gcc"]
    try:
        run = subprocess.run(command, cwd=tree, capture_output=True, text=True,
                             errors="replace", timeout=MATRIX_LIMIT)
    except subprocess.TimeoutExpired:
        return "flag matrix: time limit"
    if run.returncode == 0:
        return None
    failed = re.findall(r"^FAILED: .*?-fPIC (.*)$", run.stdout, re.M)
    return "flag matrix: " + (failed[0] if failed else (run.stdout + run.stderr).strip()[-80:])


def other_levels(tree, plan, source_text, started):
    """A mutant whose object at this build's flags is the routine's own,
    judged at every level of the flag matrix: not-here when every level
    makes the routine's object, killed when a level's object fails, and
    otherwise a survivor (the prover, with --prover, judges the objects
    that differ)."""
    if not plan.get("matrix"):
        return Outcome("not-here", "", time.monotonic() - started)
    # Lines that the preprocessor drops at every level need no build there.
    if None not in plan["units"] and preprocessed_units(tree) == plan["units"]:
        return Outcome("not-here", "", time.monotonic() - started)
    out = os.path.join(tree, binary_dir(PRESET), "mutate-matrix")
    failure = run_matrix(tree, out)
    if failure:
        return Outcome("killed", failure, time.monotonic() - started)
    differing = []
    for name in sorted(os.listdir(plan["matrix"])):
        if name.endswith(".o"):
            mine = os.path.join(out, name)
            if open(mine, "rb").read() != open(os.path.join(plan["matrix"], name), "rb").read():
                differing.append(mine)
    # Built with protection, which compiles lines of its own: the test that
    # builds the routine so judges it, as the other tests judge the build's
    # own object.
    protected, protected_path = protected_object(tree)
    if protected != plan["protected"] and PROTECTED_TEST not in plan["broken"]:
        if protected is None:
            return Outcome("killed", "build with -fcf-protection=full",
                           time.monotonic() - started)
        try:
            run = subprocess.run(["ctest", "--test-dir", binary_dir(PRESET), "-R",
                                  "^" + re.escape(PROTECTED_TEST) + "$"], cwd=tree,
                                 capture_output=True, text=True, errors="replace",
                                 timeout=plan["others_limit"])
            failed = run.returncode != 0
        except subprocess.TimeoutExpired:
            failed = True
        if failed:
            return Outcome("killed", PROTECTED_TEST, time.monotonic() - started)
        differing.append(protected_path)
    if not differing:
        return Outcome("not-here", "", time.monotonic() - started)
    outcome = Outcome("survived", "", time.monotonic() - started)
    levels = ", ".join("-fcf-protection=full" if d == protected_path
                       else os.path.basename(d)[len("strncase"):-2] for d in differing)
    if PROVER:
        for obj in differing:
            outcome.proof, outcome.by, outcome.counterexample = prove_object(obj, source_text)
            if outcome.proof != "proved":
                break
        outcome.by += f" (at {levels}: objects not this build's)"
    else:
        outcome.by = f"objects differ at {levels}"
    outcome.seconds = time.monotonic() - started
    return outcome


PROVER = None   # the prover's command and arguments, with --prover
PROVE_LIMIT = 1800


def prove(tree, plan, source_text):
    return prove_object(os.path.join(tree, binary_dir(PRESET), plan["object"]), source_text)


def prove_object(obj, source_text):
    """The prover's verdict on a survivor's object, its last line and, when it
    refutes the object, where the counterexample is."""
    directory = os.path.join(WORK, "counterexamples")
    os.makedirs(directory, exist_ok=True)
    name = hashlib.sha1((source_text + obj).encode()).hexdigest()[:16] + ".json"
    counterexample = os.path.join(directory, name)
    try:
        run = subprocess.run(PROVER + ["--counterexample", counterexample, obj], cwd=ROOT,
                             capture_output=True, text=True, errors="replace",
                             timeout=PROVE_LIMIT)
    except subprocess.TimeoutExpired:
        return "time limit", "prover: time limit", ""
    lines = (run.stdout + run.stderr).strip().splitlines()
    verdict = {0: "proved", 1: "refuted", 2: "cannot analyse"}.get(run.returncode,
                                                                  f"exit {run.returncode}")
    fails = [line for line in lines if "FAILS" in line or "cannot analyse" in line]
    detail = (fails or lines or [""])[-1].split(": ", 1)[-1][:160]
    return verdict, f"prover: {detail}", counterexample if verdict == "refuted" else ""


def baseline_plan(tree):
    """Times each program on the routine as it is (each must pass), so that
    the quick ones run first and each has a time limit from its own pace."""
    programs, others = test_programs(tree)
    timed = []
    for program in programs:
        started = time.monotonic()
        failure = run_program(program, 600, tree)
        if failure:
            sys.exit(f"the routine as it is fails {os.path.basename(program)}: {failure}")
        timed.append((time.monotonic() - started, program))
    timed.sort()
    # The other tests once on the routine as it is, as a mutant runs them: one
    # that fails here would kill every mutant that reaches it, so it is left
    # out of the run, and the run fails (a test of the suite is broken).
    broken, limit = [], 300.0
    if others:
        started = time.monotonic()
        try:
            run = subprocess.run(["ctest", "--test-dir", binary_dir(PRESET), "-R",
                                  "|".join("^" + re.escape(n) + "$" for n in others)],
                                 cwd=tree, capture_output=True, text=True, errors="replace",
                                 timeout=1800)
        except subprocess.TimeoutExpired:
            sys.exit("the routine as it is: the other tests ran past 1800 s")
        broken = re.findall(r"^\s*\d+ - (\S+) \(", run.stdout, re.M)
        limit = max(limit, 3 * (time.monotonic() - started))
        for name in broken:
            print(f"the routine as it is fails {name}: left out of this run", flush=True)
    others = [n for n in others if n not in broken]
    plan = {"programs": [(p, max(20.0, 10 * t)) for t, p in timed],
            "others": "|".join("^" + re.escape(n) + "$" for n in others),
            "others_limit": limit, "object": routine_object(tree), "matrix": None,
            "broken": broken}
    if LEVELS:
        matrix = os.path.join(WORK, f"{PRESET}-matrix")
        failure = run_matrix(tree, matrix)
        if failure:
            sys.exit(f"the routine as it is fails the {failure}")
        plan["matrix"] = matrix
        plan["units"] = preprocessed_units(tree)
        plan["protected"], _ = protected_object(tree)
    return plan


LEVELS = True   # judge mutants whose object is the routine's at every level


# ---------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--jobs", type=int, default=6, help="workers (at most 6)")
    parser.add_argument("--only", default="", help="only mutants of lines holding this text")
    parser.add_argument("--mutation", default="", help="only mutations matching this pattern")
    parser.add_argument("--list", action="store_true", help="print the mutants only")
    parser.add_argument("--preset", default="default",
                        help="the configure preset the workers build (clang, size-first: the plain form)")
    parser.add_argument("--no-levels", action="store_true",
                        help="count a mutant whose object is the routine's as not-here without "
                             "building it at the flag matrix's other levels")
    parser.add_argument("--prover", action="store_true",
                        help="judge each survivor by scripts/prove: equivalent only when proved")
    parser.add_argument("--prover-arg", action="append", default=[], dest="prover_args",
                        help="an argument for scripts/prove, such as --bound=100 (repeatable)")
    parser.add_argument("--prove-limit", type=float, default=1800, help="seconds per proof")
    args = parser.parse_args()
    global PRESET, PROVER, PROVE_LIMIT, LEVELS
    PRESET = args.preset
    LEVELS = not args.no_levels
    if args.prover:
        PROVER = [os.path.join(ROOT, "scripts", "prove")] + args.prover_args
        PROVE_LIMIT = args.prove_limit
    jobs = max(1, min(args.jobs, 6))

    original = open(os.path.join(ROOT, SOURCE)).read()
    mutants = [m for m in make_mutants(original)
               if args.only in m.line_text and re.search(args.mutation, m.mutation)]
    equivalents = read_equivalents(os.path.join(ROOT, EQUIVALENTS))
    if args.list:
        for m in mutants:
            print(f"{SOURCE}:{m.line_number}: {m.mutation}  [{m.line_text}]")
        print(f"{len(mutants)} mutants")
        return 0

    os.makedirs(WORK, exist_ok=True)
    print(f"{len(mutants)} mutants of {SOURCE}; preparing {jobs} workers", flush=True)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        trees = list(pool.map(lambda n: prepare_worker(n, original), range(jobs)))
    plan = baseline_plan(trees[0])
    # Each worker's own object: its debug information names its own tree.
    plan_for = {tree: {**plan, "programs": [(p.replace(trees[0], tree), limit)
                                            for p, limit in plan["programs"]],
                       "original_object": object_bytes(tree, plan)}
                for tree in trees}

    free = list(trees)
    results = [None] * len(mutants)
    started = time.monotonic()

    def work(index):
        tree = free.pop()
        try:
            return index, evaluate(tree, mutants[index].source, plan_for[tree])
        finally:
            free.append(tree)

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = [pool.submit(work, i) for i in range(len(mutants))]
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            index, outcome = future.result()
            results[index] = outcome
            m = mutants[index]
            label = outcome.status + (" (listed)" if m.key() in equivalents else "") \
                + (f", {outcome.proof}" if outcome.proof else "")
            print(f"[{done}/{len(mutants)}] {label:18} {SOURCE}:{m.line_number} "
                  f"{m.mutation}  {outcome.by}", flush=True)
    # The workers' builds as they were found: the routine's own object, not
    # the last mutant's.
    def restore(tree):
        with open(os.path.join(tree, SOURCE), "w") as f:
            f.write(original)
        built, output = build_step(tree, ["cmake", "--build", binary_dir(PRESET), "-j", "1"])
        return tree, built and object_bytes(tree, plan_for[tree]) == plan_for[tree]["original_object"]

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        unrestored = [tree for tree, ok in pool.map(restore, trees) if not ok]

    report = []
    killed = [i for i, r in enumerate(results) if r.status == "killed"]
    built = [i for i, r in enumerate(results) if r.status not in ("no-build", "not-here")]
    elsewhere = [i for i, r in enumerate(results) if r.status == "not-here"]
    survivors = [i for i, r in enumerate(results) if r.status == "survived"]
    listed = [i for i in survivors if mutants[i].key() in equivalents]
    unlisted = [i for i in survivors if mutants[i].key() not in equivalents]
    wrongly_listed = [i for i in killed if mutants[i].key() in equivalents]
    # A mutant that does not build is no mutant, so never an equivalent one.
    unbuilt_listed = [i for i, r in enumerate(results)
                      if r.status == "no-build" and mutants[i].key() in equivalents]
    # With the prover as judge, a survivor is equivalent only when proved.
    listed_unproved = [i for i in listed if PROVER and results[i].proof != "proved"]
    refuted = [i for i in unlisted if results[i].proof == "refuted"]
    keys = {m.key() for m in mutants}
    stale = [k for k in equivalents if k not in keys] if not (args.only or args.mutation) else []

    def describe(i):
        m = mutants[i]
        again = f"\noccurrence: {m.occurrence}" if m.occurrence > 1 else ""
        return f"line: {m.line_text}{again}\nmutation: {m.mutation}\n(at line {m.line_number})"

    for i in killed:
        report.append(f"killed    {SOURCE}:{mutants[i].line_number} {mutants[i].mutation}"
                      f"  by {results[i].by}")
    for i in listed:
        proof = f"; {results[i].proof} by the prover" if PROVER else ""
        report.append(f"survived  {SOURCE}:{mutants[i].line_number} {mutants[i].mutation}"
                      f"  (equivalent{proof}: {equivalents[mutants[i].key()]})")
    report.append("")
    for i in unlisted:
        proof = ""
        if results[i].proof == "refuted":
            proof = (f"refuted by the prover, a case no test has ({results[i].by}); "
                     f"counterexample {os.path.relpath(results[i].counterexample, ROOT)}:\n")
        elif results[i].proof:
            proof = f"the prover: {results[i].proof} ({results[i].by}):\n"
        report.append("SURVIVOR, not listed as equivalent" + (", " + proof if proof else ":\n")
                      + describe(i) + "\n")
    for i in listed_unproved:
        report.append(f"listed as equivalent but not proved ({results[i].proof}: "
                      f"{results[i].by}):\n" + describe(i) + "\n")
    for i in unbuilt_listed:
        report.append("listed as equivalent but does not build (remove the entry):\n"
                      + describe(i) + "\n")
    for i in wrongly_listed:
        report.append("listed as equivalent but killed by " + results[i].by + ":\n"
                      + describe(i) + "\n")
    for line, occurrence, mutation in stale:
        report.append(f"equivalents entry that matches no mutant:\nline: {line}\n"
                      f"mutation: {mutation}\n")
    non_equivalent = len(built) - len(listed)
    for tree in unrestored:
        report.append(f"worker {tree}: its build could not be restored to the routine's object")
    for name in plan["broken"]:
        report.append(f"{name} fails on the routine as it is: left out of this run")
    if PROVER:
        proved = sum(1 for i in survivors if results[i].proof == "proved")
        report.append(f"the prover judged {len(survivors)} survivors: {proved} proved, "
                      f"{sum(1 for i in survivors if results[i].proof == 'refuted')} refuted, "
                      f"{len(survivors) - proved - sum(1 for i in survivors if results[i].proof == 'refuted')} "
                      f"neither")
    report.append(f"{len(mutants)} mutants, {len(built)} built, "
                  f"{len(elsewhere)} in code this build does not compile or compiles to the same code, "
                  f"{len(killed)} killed, "
                  f"{len(survivors)} survived ({len(listed)} listed equivalent); "
                  f"score {len(killed)}/{non_equivalent} non-equivalent killed; "
                  f"{time.monotonic() - started:.0f} s")
    text = "\n".join(report)
    with open(os.path.join(WORK, "report.txt"), "w") as f:
        f.write(text + "\n")
    print("\n" + text.split("\n\n", 1)[-1])
    print(f"full report: {os.path.relpath(os.path.join(WORK, 'report.txt'), os.getcwd())}")
    return 1 if unlisted or wrongly_listed or unbuilt_listed or listed_unproved or unrestored \
        or plan["broken"] else 0


if __name__ == "__main__":
    sys.exit(main())
