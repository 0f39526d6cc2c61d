/* SPDX-License-Identifier: MIT */
/* An object shaped like the routine's, for the object check's placement
 * rules: each macro moves one piece of code where the check must find it. */
	.text
	.globl	__strncasecmp
	.type	__strncasecmp, @function
	.weak	strncasecmp
	.type	strncasecmp, @function
	.p2align 4
__strncasecmp:
strncasecmp:
#ifndef NO_UNWIND_ENTRY
	.cfi_startproc
#endif
	xorl	%eax, %eax
	testl	%ecx, %ecx
	jnz	1f
#ifdef STUB_IN_LATER_SUBSECTION
	.subsection 1
1:	movl	$1, %eax
	ret
	.previous
#else
1:	call	helper
#endif
	ret
#ifdef STUB_PAST_SIZE
	.size	__strncasecmp, .-__strncasecmp
	.size	strncasecmp, .-strncasecmp
	movl	$2, %eax
	ret
#endif
#ifndef NO_UNWIND_ENTRY
	.cfi_endproc
#endif
#ifndef STUB_PAST_SIZE
	.size	__strncasecmp, .-__strncasecmp
	.size	strncasecmp, .-strncasecmp
#endif

/* A second function after the padding that aligns it. */
	.p2align 4
	.type	helper, @function
helper:
	.cfi_startproc
	movl	$3, %eax
	ret
	.cfi_endproc
	.size	helper, .-helper
#if defined(CODE_AFTER_PADDING) || defined(MOVE_AFTER_PADDING)
#ifdef CODE_AFTER_PADDING
	movl	$4, %eax
#else
	/* Shaped like a filler, but it writes another register. */
	movl	%esi, %eax
#endif
	.p2align 4
	.type	last, @function
last:
	.cfi_startproc
	ret
	.cfi_endproc
	.size	last, .-last
#endif

	.section .note.GNU-stack, "", @progbits
