# SPDX-License-Identifier: MIT
# The best known folded block: eight positions of seven instructions, then
# the block's step and test. Per position: both bytes, the first entry, its
# zero test, and one 8-bit subtract of the second entry in memory, whose
# flags give the difference test and the answer's sign. The first string's
# byte comes first: the narrow cores start its entry's load the earlier.
# cursor %ebx, distance %edi, block end %esi, map %edx.
	.irp k, 0, 1, 2, 3, 4, 5, 6, 7
	movzbl	\k(%ebx), %ecx
	movzbl	\k(%ebx,%edi), %eax
	movzbl	(%edx,%ecx,4), %ecx
	testl	%ecx, %ecx
	je	.Lexit
	subb	(%edx,%eax,4), %cl
	jne	.Lexit
	.endr
	addl	$8, %ebx
	cmpl	%ebx, %esi
	jne	.Lexit
.Lexit:
