// SPDX-License-Identifier: MIT
// In assembly, so that no compiler adds a test, a save or a move of its own.
// On the cores measured, loads are what bound a short call, the calls of a
// sweep overlapping one another, and the chain that bounds its latency is
// the GOT's address, the map pointer and an entry: that chain starts first,
// the count is loaded once into a register, and nothing is loaded twice.
// The GOT's address comes from a call to the next instruction and a pop, not
// a thunk: by its timings, the core measured does not push such a call on
// its return predictor, and in the one link measured a call of one position
// took 8.2 cycles so and 11.9 with a thunk's call and return.  A call of one
// position needs only the three registers a function may use unsaved; a
// longer one needs six, so it saves three, and lays out its first four
// positions one after another (the commonest counts) before a loop over one
// cursor.  The decision floor has made its first position before it knows
// whether the call goes on, so a longer call starts from the second.
//
// Both floors are one macro.  The decision floor's tests of where k falls
// also wait for the two entries of their position: a test of them clears
// the carry flag, and the carry is then added, always 0, to what the test
// compares: the count, or in the loop its end, and never the cursor, whose
// next loads must not wait.  So the branch that ends the call, and any
// misprediction of it, resolves no sooner than the entries it would decide
// on, as in any call that learns from the data where it ends.

#include "call_floor.h"

asm(R"floor(
        # A position's two bytes and two entries, into %ebx and %esi; in
        # the decision floor, %edi then waits for both entries.
        .macro  strncase_floor_loads first, second, waits_for_entries
        movzbl  \first, %ebx
        movzbl  \second, %esi
        movzbl  (%ecx,%ebx,4), %ebx
        movzbl  (%ecx,%esi,4), %esi
        .if \waits_for_entries
        testl   %esi, %ebx
        adcl    $0, %edi
        .endif
        .endm

        # One of the first four positions, the call's positions in %edi;
        # 4f is the answer.
        .macro  strncase_floor_position at, waits_for_entries
        strncase_floor_loads \at(%eax), \at(%edx), \waits_for_entries
        cmpl    $\at+1, %edi
        je      4f
        .endm

        .macro  strncase_floor name, waits_for_entries
        .text
        .p2align 6
        .globl  \name
        .type   \name, @function
\name:
        call    1f
1:
        popl    %ecx
        addl    $_GLOBAL_OFFSET_TABLE_+(.-1b), %ecx
        .if \waits_for_entries
        movl    __ctype_tolower@GOT(%ecx), %ecx
        movl    4(%esp), %eax
        movl    8(%esp), %edx
        movl    (%ecx), %ecx
        movzbl  (%eax), %eax
        movzbl  (%edx), %edx
        movzbl  (%ecx,%eax,4), %eax
        movzbl  (%ecx,%edx,4), %edx
        subl    %edx, %eax
        testl   %eax, %eax
        movl    $0, %edx
        adcl    12(%esp), %edx
        cmpl    $1, %edx
        jne     2f
        ret
        .else
        movl    12(%esp), %edx
        movl    __ctype_tolower@GOT(%ecx), %ecx
        cmpl    $1, %edx
        movl    (%ecx), %ecx
        jne     2f
        movl    4(%esp), %eax
        movl    8(%esp), %edx
        movzbl  (%eax), %eax
        movzbl  (%edx), %edx
        movzbl  (%ecx,%eax,4), %eax
        movzbl  (%ecx,%edx,4), %edx
        subl    %edx, %eax
        ret
        .endif
2:
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    %edx, %edi
        movl    16(%esp), %eax
        movl    20(%esp), %edx
        .if \waits_for_entries == 0
        strncase_floor_position 0, 0
        .endif
        .irp    at, 1, 2, 3
        strncase_floor_position \at, \waits_for_entries
        .endr
        subl    %eax, %edx
        addl    %eax, %edi
        addl    $4, %eax
3:
        strncase_floor_loads (%eax), "(%eax,%edx)", \waits_for_entries
        incl    %eax
        cmpl    %eax, %edi
        jne     3b
4:
        movl    %ebx, %eax
        subl    %esi, %eax
        popl    %edi
        popl    %esi
        popl    %ebx
        ret
        .size   \name, .-\name
        .endm

        strncase_floor strncase_call_floor, 0
        strncase_floor strncase_decision_floor, 1
        .purgem strncase_floor
        .purgem strncase_floor_position
        .purgem strncase_floor_loads
)floor");
