// SPDX-License-Identifier: MIT
// In assembly, so that no compiler adds a test, a save or a move of its own.
// The chain that bounds a call of few positions is the GOT's address, the
// map pointer, and an entry: it starts first, and the string loads overlap
// it.  Positions up to 16 are laid out one after another in the three
// registers a function may use unsaved; beyond, a loop with two saved.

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
        movl    4(%esp), %eax
        movl    8(%esp), %edx
        movl    __ctype_tolower@GOT(%ecx), %ecx
        movzbl  (%eax), %eax
        movzbl  (%edx), %edx
        movl    (%ecx), %ecx
        movzbl  (%ecx,%eax,4), %eax
        movzbl  (%ecx,%edx,4), %edx
        cmpl    $1, 12(%esp)
        jne     .Lstrncase_floor_position_1
.Lstrncase_floor_answer:
        subl    %edx, %eax
        ret
        .irp    at, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
.Lstrncase_floor_position_\at:
        movl    4(%esp), %eax
        movl    8(%esp), %edx
        movzbl  \at(%eax), %eax
        movzbl  \at(%edx), %edx
        movzbl  (%ecx,%eax,4), %eax
        movzbl  (%ecx,%edx,4), %edx
        cmpl    $\at+1, 12(%esp)
        je      .Lstrncase_floor_answer
        .endr
        pushl   %ebx
        pushl   %esi
        movl    12(%esp), %eax
        movl    16(%esp), %edx
        movl    20(%esp), %ebx
        subl    %eax, %edx
        addl    %eax, %ebx
        movl    %ebx, 20(%esp)
        addl    $16, %eax
1:
        movzbl  (%eax), %ebx
        movzbl  (%eax,%edx), %esi
        movzbl  (%ecx,%ebx,4), %ebx
        movzbl  (%ecx,%esi,4), %esi
        incl    %eax
        cmpl    %eax, 20(%esp)
        jne     1b
        movl    %ebx, %eax
        subl    %esi, %eax
        popl    %esi
        popl    %ebx
        ret
        .size   strncase_call_floor, .-strncase_call_floor
)");
