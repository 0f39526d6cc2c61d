# SPDX-License-Identifier: MIT
# The best known raw block: eight positions of six instructions, then the
# block's step and test. Both bytes stay in registers, since an exit may not
# read either again; where they agree only the first entry is read, tested
# in place.
# cursor %ebx, distance %ecx, block end %esi, map %edi.
	.irp k, 0, 1, 2, 3, 4, 5, 6, 7
	movzbl	\k(%ebx), %eax
	movzbl	\k(%ebx,%ecx), %edx
	cmpl	%edx, %eax
	jne	.Lexit
	cmpb	$0, (%edi,%eax,4)
	je	.Lexit
	.endr
	addl	$8, %ebx
	cmpl	%ebx, %esi
	jne	.Lexit
.Lexit:
