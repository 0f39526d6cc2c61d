# SPDX-License-Identifier: MIT
"""llvm-mca's cycles for the hot loops found in the shipped object's
disassembly, for the reference blocks in bench/model/ and for the short calls
that bench/path_trace.cpp records, and the loads a position of the hot loops
of the GCC and the Clang objects; run by scripts/mca, which prepares WORK.

usage: mca.py LLVM_MCA_14 LLVM_MCA_16 WORK [--figures]
"""
import re, subprocess, sys

mca14, mca16, work, mode = sys.argv[1:5]
cores = ["znver2", "znver3", "znver4", "skylake", "alderlake", "goldmont", "silvermont", "btver2",
         "bonnell"]
# llvm-mca 14 has no znver4; each core keeps the one release that models it,
# so that a figure moves only when the code does.
tool = {core: mca16 if core == "znver4" else mca14 for core in cores}
line_re = re.compile(r"^\s*([0-9a-f]+):\s+(\S.*)$")
symbol_re = re.compile(r"^([0-9a-f]+) <(.+)>:$")

def disassembly(path):
    """[(address, function, instruction)] in address order."""
    out, function = [], None
    for line in open(path):
        line = line.rstrip()
        if m := symbol_re.match(line):
            function = m.group(2)
        elif (m := line_re.match(line)) and function:
            out.append((int(m.group(1), 16), function, m.group(2).split("#")[0].strip()))
    return out

def for_mca(instructions):
    """Branch targets become one label; padding goes."""
    body = []
    for text in instructions:
        if text.startswith(("nop", "xchg   %ax,%ax")) or re.match(r"lea\s+0x0\(%esi(,%eiz,1)?\),%esi", text):
            continue
        text = re.sub(r"^(j\w+|call)\s+[0-9a-f]+ <[^>]*>", r"\1 .Lout", text)
        body.append(text)
    return "\n".join(body + [".Lout:"]) + "\n"

def cycles(source, iterations):
    path = f"{work}/kernel.s"
    open(path, "w").write(source)
    result = {}
    for core in cores:
        report = subprocess.run([tool[core], "-mtriple=i386-linux-gnu", f"-mcpu={core}",
                                 f"-iterations={iterations}", path],
                                capture_output=True, text=True, check=True).stdout
        total = int(re.search(r"Total Cycles:\s+(\d+)", report).group(1))
        result[core] = total / iterations
    return result

def string_loads(instructions):
    """Byte loads from the strings: movzbl from an address not scaled by 4."""
    return sum(1 for t in instructions if t.startswith("movzbl") and ",4)" not in t and "(" in t)

def operands(text):
    """An instruction's operands, split at the commas outside brackets."""
    out, depth, current = [], 0, ""
    for char in text.partition(" ")[2].strip():
        depth += {"(": 1, ")": -1}.get(char, 0)
        if char == "," and depth == 0:
            out.append(current.strip())
            current = ""
        else:
            current += char
    return out + [current.strip()] if current.strip() else out

def memory_reads(instructions):
    """Memory operands read: every one but lea's and the destination of a
    move or a set, which are only written (a read-modify-write counts)."""
    count = 0
    for text in instructions:
        mnemonic, found = text.split()[0], operands(text)
        if mnemonic.startswith(("lea", "nop")):
            continue
        if mnemonic.startswith(("mov", "set")):
            found = found[:-1]
        count += sum(1 for o in found if "(" in o)
    return count

def hot_loops(code):
    """[(kind, positions, instructions)]: each backward branch around string
    loads closes a loop of positions; one around calls, returns or jumps is
    the control around the loops, not one of them."""
    loops = []
    for index, (address, function, text) in enumerate(code):
        m = re.match(r"j(?!mp)\w+\s+([0-9a-f]+) <", text)
        if not m or int(m.group(1), 16) >= address:
            continue
        start = int(m.group(1), 16)
        body = [t for a, f, t in code[:index + 1] if a >= start and f == function]
        if not string_loads(body) or any(t.startswith(("call", "ret", "jmp")) for t in body):
            continue
        positions = string_loads(body) // 2
        if any(t.startswith("cmpb   $0x0") for t in body):
            kind = "raw block"
        elif positions > 1:
            kind = "folded block"
        elif "strncasecmp" in function or "compare_rest" in function:
            kind = "short-call loop"
        else:
            kind = "last positions"
        loops.append((kind, positions, body))
    return loops

rows = []  # (name, positions, cycles per core)
code = disassembly(f"{work}/object.dis")
for kind, positions, body in hot_loops(code):
    rows.append((kind, positions, {c: v / positions for c, v in cycles(for_mca(body), 400).items()}))
# Loads a position of each hot loop, for the GCC object and the Clang one:
# a folded position needs four (a byte of each string, the entry of each),
# a raw one three; anything more is a reload, of the map pointer or of a
# bound, that the block pays at every step.
# Of two loops of one kind, the one with more.
loads = {}
for build, path in (("gcc", "object.dis"), ("clang", "clang.dis")):
    for kind, positions, body in hot_loops(disassembly(f"{work}/{path}")):
        loads[build, kind] = max(loads.get((build, kind), 0), memory_reads(body) / positions)
loads = [(build, kind, per_position) for (build, kind), per_position in loads.items()]

for name in ["folded_block", "raw_block"]:
    source = open(f"bench/model/{name}.s").read()
    rows.append((f"best {name.replace('_', ' ')}", 8, {c: v / 8 for c, v in cycles(source, 400).items()}))

# The routine's own instructions in the program: its object's functions and,
# for a build that reads the program counter through one, the thunk.
own = {f for a, f, t in code} | {"__x86.get_pc_thunk.ax", "__x86.get_pc_thunk.bx",
                                  "__x86.get_pc_thunk.cx", "__x86.get_pc_thunk.dx"}
linked = disassembly(f"{work}/program.dis")
program = {a: t for a, f, t in linked if f in own or f == "__strncasecmp"}
entry = next(a for a, f, t in linked if f == "__strncasecmp")
# Where the commonest call runs, one whose first position differs: the
# entry's offset in its cache line, and the bytes from the entry to the end
# of that call's last instruction, which fit one line when the entry starts
# one. The trace holds the caller's steps too; only the routine's count.
addresses = sorted(program)
following = dict(zip(addresses, addresses[1:]))
first_position = [entry + s for s in (int(l, 16) for l in open(f"{work}/path.differ.1").read().split())
                  if entry + s in program]
layout = {"entry-offset-in-line": entry % 64,
          "first-difference-bytes": following[max(first_position)] - entry}
calls = []
for kind in ["agree", "differ"]:
    for positions in [1, 2, 3, 4]:
        steps = [int(l, 16) for l in open(f"{work}/path.{kind}.{positions}").read().split()]
        path = [program[entry + s] for s in steps if entry + s in program]
        name = f"call, {positions} {'agreeing' if kind == 'agree' else 'the last differing'}"
        calls.append((name, len(path), cycles(for_mca(path), 100)))

if mode == "--figures":
    for kind, positions, per_core in rows:
        if kind.startswith("best"):
            continue
        for core in cores:
            print(f"mca.{kind.replace(' ', '-')}.{core} {per_core[core]:.3f}")
    for name, count, per_core in calls:
        key = name.replace(", ", ".").replace(" ", "-")
        print(f"instructions.{key} {count}")
        for core in cores:
            print(f"mca.{key}.{core} {per_core[core]:.2f}")
    for name, value in layout.items():
        print(f"layout.{name} {value}")
    for build, kind, per_position in loads:
        print(f"loads.{kind.replace(' ', '-')}.{build} {per_position:.3f}")
    sys.exit(0)

print("llvm-mca cycles per position, hot loops of build/strncase.o and the best known blocks")
print(f"{'loop':<18} " + " ".join(f"{c:>10}" for c in cores))
best = {r[0].split()[1]: r[2] for r in rows if r[0].startswith("best")}
for kind, positions, per_core in rows:
    print(f"{kind:<18} " + " ".join(f"{per_core[c]:>10.2f}" for c in cores))
for kind, positions, per_core in rows:
    reference = best.get(kind.split()[0])
    if reference and not kind.startswith("best"):
        print(f"{kind + ' / best':<18} " + " ".join(f"{per_core[c] / reference[c]:>10.3f}" for c in cores))
print()
print("Memory reads a position of each hot loop, build/strncase.o (gcc) and build-clang/strncase.o (clang)")
for build, kind, per_position in loads:
    print(f"{build:<6} {kind:<18} {per_position:>6.3f}")
print()
print(f"A call whose first position differs: the entry {layout['entry-offset-in-line']} bytes "
      f"into its cache line, {layout['first-difference-bytes']} bytes from the entry to the return")
print()
print("llvm-mca cycles per short call (the call, entry to return), and its instructions")
print(f"{'call':<30} {'instr':>5} " + " ".join(f"{c:>10}" for c in cores))
for name, count, per_core in calls:
    print(f"{name:<30} {count:>5} " + " ".join(f"{per_core[c]:>10.2f}" for c in cores))
