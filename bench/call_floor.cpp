// SPDX-License-Identifier: MIT
// In assembly, so that no compiler adds a test, a save or a move of its own.
// On the cores measured, loads are what bound a short call, the calls of a
// sweep overlapping one another, and the chain that bounds its latency is
// the GOT's address, the map pointer and an entry: that chain starts first,
// the count is loaded once into a register, and nothing is loaded twice.
// A call of one position needs only the three registers a function may use
// unsaved; a longer one needs six, so it saves three, and lays out its
// first four positions one after another (the commonest counts) before a
// loop over one cursor.

#include "call_floor.h"

asm(R"(
        .section .text.__x86.get_pc_thunk.cx,"axG",@progbits,__x86.get_pc_thunk.cx,comdat
        .globl  __x86.get_pc_thunk.cx
        .hidden __x86.get_pc_thunk.cx
        .type   __x86.get_pc_thunk.cx, @function
__x86.get_pc_thunk.cx:
        movl    (%esp), %ecx
        ret
        .size   __x86.get_pc_thunk.cx, .-__x86.get_pc_thunk.cx

        .text
        .p2align 6
        .globl  strncase_call_floor
        .type   strncase_call_floor, @function
strncase_call_floor:
        call    __x86.get_pc_thunk.cx
        addl    $_GLOBAL_OFFSET_TABLE_, %ecx
        movl    12(%esp), %edx
        movl    __ctype_tolower@GOT(%ecx), %ecx
        cmpl    $1, %edx
        movl    (%ecx), %ecx
        jne     .Lstrncase_floor_more_positions
        movl    4(%esp), %eax
        movl    8(%esp), %edx
        movzbl  (%eax), %eax
        movzbl  (%edx), %edx
        movzbl  (%ecx,%eax,4), %eax
        movzbl  (%ecx,%edx,4), %edx
        subl    %edx, %eax
        ret
.Lstrncase_floor_more_positions:
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    %edx, %edi
        movl    16(%esp), %eax
        movl    20(%esp), %edx
        .irp    at, 0, 1, 2, 3
        movzbl  \at(%eax), %ebx
        movzbl  \at(%edx), %esi
        movzbl  (%ecx,%ebx,4), %ebx
        movzbl  (%ecx,%esi,4), %esi
        cmpl    $\at+1, %edi
        je      .Lstrncase_floor_answer
        .endr
        subl    %eax, %edx
        addl    %eax, %edi
        addl    $4, %eax
1:
        movzbl  (%eax), %ebx
        movzbl  (%eax,%edx), %esi
        movzbl  (%ecx,%ebx,4), %ebx
        movzbl  (%ecx,%esi,4), %esi
        incl    %eax
        cmpl    %eax, %edi
        jne     1b
.Lstrncase_floor_answer:
        movl    %ebx, %eax
        subl    %esi, %eax
        popl    %edi
        popl    %esi
        popl    %ebx
        ret
        .size   strncase_call_floor, .-strncase_call_floor
)");
