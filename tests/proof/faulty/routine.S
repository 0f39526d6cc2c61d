/* SPDX-License-Identifier: MIT */
/* A small right routine, one position a loop, for the prover's own tests.
 * Each macro below either keeps it right in another form (THUNK, ENDBR,
 * WORD_TEST, FLAGS_AT_HEAD, CLIMB) or plants one fault that a sound prover
 * refuses; the table beside this file says which, and how each must be
 * refused. */
        .text
        .globl  __strncasecmp
        .type   __strncasecmp, @function
        .weak   strncasecmp
        .type   strncasecmp, @function
__strncasecmp:
strncasecmp:
#ifdef ENDBR
        endbr32
#endif
        pushl   %ebx
        pushl   %esi
        pushl   %edi
#ifdef THUNK
        call    strncase_fixture_thunk
        addl    $_GLOBAL_OFFSET_TABLE_, %ebx
#else
        call    .Lhere
.Lhere:
        popl    %ebx
        addl    $_GLOBAL_OFFSET_TABLE_+(.-.Lhere), %ebx
#endif
#ifdef PUSHW
        pushw   $0              # two bytes on a CPU, not four
        popl    %edx
#endif
#ifdef GOT_EARLY
        movl    __ctype_tolower@GOT(%ebx), %edx
#endif
        movl    16(%esp), %esi
        movl    20(%esp), %edi
        movl    24(%esp), %ecx
#ifdef CLIMB
        /* A counter of positions that goes round 0 to 7, and a check that
         * it is below 100 that never fails: only its bound of 7 (a
         * constant the code compares with) shows that. The other
         * constants compared, 2 and 100, are the rungs below and above
         * it that the bound climbs past or widens to. */
        pushl   %ebp
        xorl    %ebp, %ebp
#endif
        xorl    %eax, %eax
        testl   %ecx, %ecx
        jz      .Lreturn
        cmpl    %esi, %edi
        je      .Lreturn
#ifdef GOT_NUMBER
        /* The GOT entry's offset as a value: the linker's to choose. */
        movl    $__ctype_tolower@GOT, %edx
        cmpl    $12, %edx
        jne     .Lreturn
#endif
#ifdef DOUBLE_RELOC
        /* One field relocated twice: linked, twice the address, less the
         * address, is the address. */
        .reloc  .+1, R_386_32, strncase_fixture_mark
        movl    $0, %edx
        .reloc  .+1, R_386_32, strncase_fixture_mark
        .reloc  .+1, R_386_32, strncase_fixture_mark
        movl    $0, %eax
        subl    %edx, %eax
        cmpl    $strncase_fixture_mark, %eax
        movl    $0, %eax
        jne     .Lreturn
#endif
#ifndef GOT_EARLY
        movl    __ctype_tolower@GOT(%ebx), %edx
#endif
#ifdef DATA_READ
        addl    strncase_fixture_word@GOTOFF(%ebx), %edx
#endif
        movl    (%edx), %ebx
#ifdef MAP_ONLY
        jmp     .Lreturn
#endif
#ifdef STORE_BELOW_ESP
        movl    %ebx, -4(%esp)
        movl    -4(%esp), %ebx
#endif
#ifdef READ_BELOW_ESP
        pushl   %ebx
        addl    $4, %esp
        movl    -4(%esp), %ebx
#endif
#ifdef STALE_SLOT
        pushl   %ebx
        addl    $4, %esp
        subl    $4, %esp
        popl    %ebx
#endif
        subl    %esi, %edi
#ifdef FLAGS_AT_HEAD
        /* The loop's head is a branch on the flags of the count, set here
         * and, each time round, before the jump back. */
        testl   %ecx, %ecx
.Lhead:
        jz      .Lreturn
#endif
.Lloop:
#ifdef CLIMB
        cmpl    $100, %ebp
        ja      .Lclimbed
        cmpl    $2, %ebp
#endif
#ifdef SECOND_FIRST
        movzbl  (%esi,%edi), %edx
        movzbl  (%esi), %eax
#else
        movzbl  (%esi), %eax
        movzbl  (%esi,%edi), %edx
#endif
        movzbl  (%ebx,%eax,4), %eax
        movzbl  (%ebx,%edx,4), %edx
#ifdef WORD_TEST
        .byte   0x66, 0x90      # xchg %ax, %ax: a no-op of 16 bits
        testw   %ax, %ax        # the folded byte is zero-extended: as good as testl
#else
        testl   %eax, %eax
#endif
        jz      .Ldiffer
        subl    %edx, %eax
        jnz     .Lreturn
        incl    %esi
#ifdef CLIMB
        cmpl    $7, %ebp
        jb      .Lcount
        xorl    %ebp, %ebp
        jmp     .Lcounted
.Lcount:
        incl    %ebp
.Lcounted:
#endif
        decl    %ecx
#ifdef FLAGS_AT_HEAD
        jmp     .Lhead
#else
        jnz     .Lloop
#endif
#ifdef LOAD_ADDRESS
        call    .Lwhere
.Lwhere:
        popl    %edx
        testl   $0x100000, %edx # a bit of the address the object is loaded at
        jz      .Lreturn
        movl    $1, %eax
#endif
        jmp     .Lreturn
#ifdef CLIMB
.Lclimbed:
        movl    $5, %eax
        jmp     .Lreturn
#endif
.Ldiffer:
        subl    %edx, %eax
.Lreturn:
#ifdef WEAK_CALL
        /* A weak function of the object's own: linked beside a strong
         * one, the call is the other's. */
        call    strncase_fixture_tail
#endif
#ifdef SYMBOL_PAST
        jmp     strncase_fixture_past
#endif
#ifdef RELOC_BACK
        /* A jump by a relocation of another section's symbol, back into
         * this one: 20 bytes before that section, which in the layout is
         * the epilogue just below, and linked, whatever lies there. */
        jmp     strncase_fixture_far - 20
#endif
#ifdef RETURN_PAST
        /* The same by a return: an address of this section's, moved 16
         * bytes past its end. */
        call    .Lpushed
.Lpushed:
        addl    $(.Lend - .Lpushed + 16), (%esp)
        ret
.Lend:
        .size   __strncasecmp, .-__strncasecmp
        .size   strncasecmp, .-__strncasecmp
        .section .text.strncase_fixture_epilogue, "ax", @progbits
#endif
#ifdef CROSS_SECTION
        /* A jump 16 bytes past this section's end, a distance the
         * assembler fixes: in a layout that puts the next section of code
         * there, the epilogue; linked, whatever the linker puts there. */
        .byte   0xe9
        .long   16
        .size   __strncasecmp, .-__strncasecmp
        .size   strncasecmp, .-__strncasecmp
        .section .text.strncase_fixture_epilogue, "ax", @progbits
#endif
#ifdef CLIMB
        popl    %ebp
#endif
        popl    %edi
        popl    %esi
        popl    %ebx
#ifdef RETW
        retw                    # pops two bytes of the return address
#elif defined(TRUNCATED_RET)
        .byte   0xc2            # ret imm16, its imm16 whatever follows the section
#else
        ret
#endif
#if !defined(CROSS_SECTION) && !defined(RETURN_PAST)
        .size   __strncasecmp, .-__strncasecmp
        .size   strncasecmp, .-__strncasecmp
#endif

#ifdef THUNK
        .section .text.strncase_fixture_thunk, "ax", @progbits
        .type   strncase_fixture_thunk, @function
strncase_fixture_thunk:
        movl    (%esp), %ebx
        ret
        .size   strncase_fixture_thunk, .-strncase_fixture_thunk
#endif
#ifdef DOUBLE_RELOC
strncase_fixture_mark:
#endif
#ifdef WEAK_CALL
        .section .text.strncase_fixture_tail, "ax", @progbits
        .weak   strncase_fixture_tail
        .type   strncase_fixture_tail, @function
strncase_fixture_tail:
        ret
        .size   strncase_fixture_tail, .-strncase_fixture_tail
#endif
#ifdef RELOC_BACK
        .section .text.strncase_fixture_far, "ax", @progbits
strncase_fixture_far:
        ret
#endif
#ifdef TRUNCATED_RET
        .section .text.strncase_fixture_z, "ax", @progbits
        .byte   0x10, 0x00
#endif
#ifdef SYMBOL_PAST
        /* A hidden function of the object's own, its value 16 bytes past
         * the section's end: the next section of code in the layout. */
        .text
.Ltext_end:
        .globl  strncase_fixture_past
        .hidden strncase_fixture_past
        .set    strncase_fixture_past, .Ltext_end + 16
        .section .text.strncase_fixture_z, "ax", @progbits
        popl    %edi
        popl    %esi
        popl    %ebx
        ret
#endif
#ifdef LOCAL_MAP
        /* A word of the object's own under the imported pointer's name:
         * its GOT entry holds this word's address, not the runtime's
         * pointer. */
        .section .rodata
        .p2align 2
__ctype_tolower:
        .long   0
#endif
#ifdef DATA_READ
        .section DATA_READ
        .p2align 2
strncase_fixture_word:
        .long   0
#endif
        .section .note.GNU-stack, "", @progbits
