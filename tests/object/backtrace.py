# SPDX-License-Identifier: MIT
"""Run under gdb: a breakpoint at every instruction of the routine's code,
each taken once, and at each stop a backtrace that must reach main with no
function of the routine's code in it twice: the routine does not recurse, so
a function that is its own caller is an unwind rule that read a return
address off the wrong slot, one the routine itself pushed. The code
comes as START:END pairs of addresses (hexadecimal) in STRNCASE_CODE.
Prints how many distinct instruction addresses were checked and which were
never reached; exits gdb with 1 if a backtrace falls short of main, the
program fails, or an instruction that is not a filler is never reached."""

import os
import re

import gdb

# Alignment fillers inside a function are jumped over, never run.
FILLER = re.compile(r"^\s*(nop\w*|xchg\s+%ax,%ax|int3|lea\s+(0x0)?\((%e[sd]i)(,%eiz,1)?\),\3|mov\s+(%e[sd]i),\5|data16|cs nop\w*)\b")
DEEPEST_FRAME = 64


def instructions(ranges):
    arch = gdb.selected_inferior().architecture()
    found = {}
    for start, end in ranges:
        pc = start
        while pc < end:
            insn = arch.disassemble(pc)[0]
            found[pc] = insn["asm"]
            pc += insn["length"]
    return found


def reaches_main(ranges):
    frame = gdb.newest_frame()
    seen = set()
    for _ in range(DEEPEST_FRAME):
        if frame is None:
            return False, "the unwinder stopped"
        # An inlined function is a frame of its own to gdb, at the same pc.
        if frame.type() != gdb.INLINE_FRAME and any(start <= frame.pc() < end
                                                    for start, end in ranges):
            function = frame.function()
            name = function.name if function else frame.name()
            if name in seen:
                return False, "%s is its own caller" % name
            seen.add(name)
        if frame.name() == "main":
            return True, ""
        try:
            frame = frame.older()
        except gdb.error as error:
            return False, str(error)
    return False, "no main within %d frames" % DEEPEST_FRAME


def backtrace_text():
    try:
        return gdb.execute("backtrace 8", to_string=True)
    except gdb.error as error:
        return str(error)


def main():
    ranges = [tuple(int(part, 16) for part in pair.split(":"))
              for pair in os.environ["STRNCASE_CODE"].split()]
    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    gdb.execute("starti", to_string=True)
    code = instructions(ranges)
    breakpoints = {pc: gdb.Breakpoint("*0x%x" % pc, internal=True) for pc in code}
    for breakpoint in breakpoints.values():
        breakpoint.silent = True
    checked, broken = set(), []
    gdb.execute("continue", to_string=True)
    while gdb.selected_inferior().pid:
        pc = gdb.newest_frame().pc()
        if pc in breakpoints:
            ok, why = reaches_main(ranges)
            if not ok:
                broken.append("0x%x %s: %s\n%s" % (pc, code[pc], why, backtrace_text()))
            checked.add(pc)
            breakpoints.pop(pc).delete()
        else:
            broken.append("stopped outside the routine at 0x%x:\n%s" % (pc, backtrace_text()))
            break
        gdb.execute("continue", to_string=True)
    status = int(gdb.parse_and_eval("$_exitcode")) if gdb.selected_inferior().pid == 0 else -1
    unreached = sorted(pc for pc in code if pc not in checked and not FILLER.match(code[pc]))
    print("backtrace: %d distinct instruction addresses checked, %d of the routine's %d "
          "instructions (fillers aside) never reached, %d backtraces short of main"
          % (len(checked), len(unreached), len(code), len(broken)))
    for line in broken[:10]:
        print("FAILED:", line)
    for pc in unreached[:20]:
        print("never reached: 0x%x %s" % (pc, code[pc]))
    if status != 0:
        print("FAILED: the program exited with %d" % status)
    gdb.execute("kill", to_string=True) if gdb.selected_inferior().pid else None
    os._exit(0 if not broken and not unreached and status == 0 else 1)


main()
