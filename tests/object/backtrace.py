# SPDX-License-Identifier: MIT
"""Run under gdb: a breakpoint at every instruction of the routine's code,
each taken once, and at each stop a backtrace that must reach main with no
function of the routine's code in it twice: the routine does not recurse, so
a function that is its own caller is an unwind rule that read a return
address off the wrong slot, one the routine itself pushed (a call to its own
thunk aside). The first frame
above the routine's must be a function of the program, with the callee-saved
registers the call found, as a rule that looks for the return address or a
saved register in a slot that holds something else gives neither. At each
return to the caller the unwind rules must find the return address at the
stack pointer: there gdb trusts them only when GCC made them, so they are
read from the program's unwind table. The code comes as START:END pairs of
addresses (hexadecimal) in STRNCASE_CODE.
Prints how many distinct instruction addresses were checked and which were
never reached; exits gdb with 1 if a backtrace falls short of main, the
program fails, or an instruction that is not a filler is never reached."""

import os
import re
import subprocess

import gdb

# The registers a function keeps for its caller: an unwind rule that looks
# for one in the wrong slot gives a debugger, and an unwinder that goes on
# from the caller, a wrong value there, though the backtrace still reads.
CALLEE_SAVED = ("ebx", "esi", "edi", "ebp")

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


def unwind_table(program):
    """The program's unwind rules as readelf prints them: for each FDE its
    range and rows of (address, CFA rule, return address rule), an FDE with
    no rows of its own taking its CIE's."""
    text = subprocess.run(["readelf", "-wF", program], capture_output=True, text=True,
                          check=True).stdout
    cies, fdes, rows, columns = {}, [], None, None
    for line in text.splitlines():
        cie = re.match(r"([0-9a-f]+) [0-9a-f]+ [0-9a-f]+ CIE", line)
        fde = re.match(r"[0-9a-f]+ [0-9a-f]+ [0-9a-f]+ FDE cie=([0-9a-f]+) "
                       r"pc=([0-9a-f]+)\.\.([0-9a-f]+)", line)
        if not line.strip():
            rows, columns = None, None
        elif cie:
            rows = cies.setdefault(cie.group(1), [])
        elif fde:
            rows = []
            fdes.append((int(fde.group(2), 16), int(fde.group(3), 16), rows, fde.group(1)))
        elif line.split()[:1] == ["LOC"]:
            columns = line.split()
        elif rows is not None and columns and re.match(r"[0-9a-f]{8} ", line):
            values = dict(zip(columns, line.split()))
            rows.append((int(values["LOC"], 16), values["CFA"], values.get("ra")))
    return [(start, end, rows or cies.get(cie, [])) for start, end, rows, cie in fdes]


def unwind_rule(table, pc):
    """The CFA and return address rules at pc, or None outside every FDE."""
    for start, end, rows in table:
        if start <= pc < end:
            found = [(cfa, ra) for at, cfa, ra in rows if at <= pc]
            return found[-1] if found else None
    return None


class Returns:
    """What a stop's unwinding claims for the caller's callee-saved
    registers, held until the call next reaches a return of the routine's,
    where the registers are what the caller will find. The returns'
    breakpoints are enabled only while a claim waits: the calls are many."""

    def __init__(self, code):
        self.points = [ReturnPoint(pc, self) for pc, text in code.items()
                       if re.match(r"\s*ret", text)]
        self.waiting = None
        self.broken = []
        self.arm(False)

    def arm(self, enabled):
        for point in self.points:
            point.enabled = enabled

    def claim(self, pc, claims, at_return):
        self.waiting = (pc, claims)
        if at_return:  # resuming steps over this return's own breakpoint
            self.settle()
        else:
            self.arm(True)

    def settle(self):
        pc, claims = self.waiting
        frame = gdb.newest_frame()
        wrong = ["%s unwinds to 0x%x, the call leaves 0x%x" % (name, value,
                                                                int(frame.read_register(name)))
                 for name, value in sorted(claims.items())
                 if int(frame.read_register(name)) != value]
        if wrong:
            self.broken.append("0x%x: the caller's registers: %s" % (pc, ", ".join(wrong)))
        self.waiting = None
        self.arm(False)


class ReturnPoint(gdb.Breakpoint):
    def __init__(self, pc, returns):
        super().__init__("*0x%x" % pc, internal=True)
        self.silent = True
        self.returns = returns

    def stop(self):
        if self.returns.waiting is not None:
            self.returns.settle()
        return False


def called_inside(pc, ranges):
    """Whether pc follows a call to another place in the routine's code: the
    program counter's thunk of a build with a shadow stack, a frame of the
    routine's own that is real. A call to the next instruction, which is
    popped at once, makes no frame: a rule that reads its return address as
    the routine's is wrong."""
    insn = gdb.selected_inferior().architecture().disassemble(pc - 5)[0]
    target = re.match(r"call\s+0x([0-9a-f]+)", insn["asm"])
    return (insn["length"] == 5 and target is not None and int(target.group(1), 16) != pc
            and any(start <= int(target.group(1), 16) < end for start, end in ranges))


def reaches_main(ranges):
    """Whether the backtrace reaches main with no function of the routine's
    in it twice and the first frame above the routine's is a function of the
    program (the behaviour check is built with debug information); and that
    frame's callee-saved registers as unwound, for Returns to judge."""
    frame = gdb.newest_frame()
    seen = set()
    caller = None
    claims = {}
    for _ in range(DEEPEST_FRAME):
        if frame is None:
            return False, "the unwinder stopped", claims
        # An inlined function is a frame of its own to gdb, at the same pc.
        inside = frame.type() != gdb.INLINE_FRAME and any(start <= frame.pc() < end
                                                          for start, end in ranges)
        if inside:
            function = frame.function()
            name = function.name if function else frame.name()
            if name in seen and not called_inside(frame.pc(), ranges):
                return False, "%s is its own caller" % name, claims
            seen.add(name)
        elif seen and caller is None:
            caller = frame
            # A return address read off a slot that holds some other value
            # lands anywhere, and the unwinder may still find main from it.
            if frame.function() is None:
                return False, "the routine's caller, at 0x%x, is no function of the program" \
                    % frame.pc(), claims
            claims = {name: int(frame.read_register(name)) for name in CALLEE_SAVED}
        if frame.name() == "main":
            return True, "", claims
        try:
            frame = frame.older()
        except gdb.error as error:
            return False, str(error), claims
    return False, "no main within %d frames" % DEEPEST_FRAME, claims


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
    returns = Returns(code)
    table = unwind_table(gdb.current_progspace().filename)
    checked, broken = set(), []
    gdb.execute("continue", to_string=True)
    while gdb.selected_inferior().pid:
        pc = gdb.newest_frame().pc()
        if pc in breakpoints:
            ok, why, claims = reaches_main(ranges)
            if not ok:
                broken.append("0x%x %s: %s\n%s" % (pc, code[pc], why, backtrace_text()))
            elif claims:
                returns.claim(pc, claims, re.match(r"\s*ret", code[pc]) is not None)
            # At a return gdb unwinds by the instruction, not by the unwind
            # rules, unless GCC made them: the rules are read here, and a
            # return to the caller finds its address at the stack pointer.
            if re.match(r"\s*ret", code[pc]):
                target = int(gdb.parse_and_eval("*(unsigned int *) $esp"))
                rule = unwind_rule(table, pc)
                if not any(start <= target < end for start, end in ranges) and \
                        rule != ("esp+4", "c-4"):
                    broken.append("0x%x %s: the unwind rules say CFA %s, return address %s, "
                                  "where the return address is at the stack pointer"
                                  % ((pc, code[pc]) + (rule or ("none", "none"))))
            checked.add(pc)
            breakpoints.pop(pc).delete()
        else:
            broken.append("stopped outside the routine at 0x%x:\n%s" % (pc, backtrace_text()))
            break
        gdb.execute("continue", to_string=True)
    status = int(gdb.parse_and_eval("$_exitcode")) if gdb.selected_inferior().pid == 0 else -1
    if returns.waiting is not None:
        broken.append("0x%x: the call never reached a return of the routine's" % returns.waiting[0])
    unreached = sorted(pc for pc in code if pc not in checked and not FILLER.match(code[pc]))
    print("backtrace: %d distinct instruction addresses checked, %d of the routine's %d "
          "instructions (fillers aside) never reached, %d backtraces short of main, "
          "%d with the caller's registers unwound wrong"
          % (len(checked), len(unreached), len(code), len(broken), len(returns.broken)))
    broken += returns.broken
    for line in broken[:10]:
        print("FAILED:", line)
    for pc in unreached[:20]:
        print("never reached: 0x%x %s" % (pc, code[pc]))
    if status != 0:
        print("FAILED: the program exited with %d" % status)
    gdb.execute("kill", to_string=True) if gdb.selected_inferior().pid else None
    os._exit(0 if not broken and not unreached and status == 0 else 1)


main()
