// SPDX-License-Identifier: MIT
// The one place that chooses the form of a folded position, from what the
// compiler can do rather than from its name.
//
// The fast form is an asm goto whose outputs are read on its jump edges as
// well as on the fall-through. Only compilers that carry outputs on every
// edge may build it:
//  - GCC from version 11, which brought outputs to asm goto at all (before
//    it, an asm goto with outputs does not compile);
//  - a compiler that reports the extension gnu_asm_goto_with_outputs_full.
// A compiler that reports only gnu_asm_goto_with_outputs keeps outputs on
// the fall-through alone and leaves garbage in them on a jump edge; it gets
// the plain form even if it also claims a GCC version of 11 or later. So
// does every compiler that reports neither and is not GCC 11 or later by
// its version macros, whatever else it defines or leaves out.
//
// The size-first build (STRNCASE_SIZE_FIRST=1) takes the plain form too: it
// is the smaller.
//
// STRNCASE_FOLDED_ASM is 1 for the asm goto form and 0 for the plain one. A
// build may set it itself, to force a form. Whichever form a compiler gets,
// the build compiles the routine with that compiler and its flags when it
// is configured and runs every result, so a compiler that claims the
// feature and miscompiles it is refused there.
#ifndef STRNCASE_INTERNAL_FOLDED_FORM_H
#define STRNCASE_INTERNAL_FOLDED_FORM_H

#ifndef STRNCASE_SIZE_FIRST
#define STRNCASE_SIZE_FIRST 0
#endif

#ifndef STRNCASE_FOLDED_ASM
#if STRNCASE_SIZE_FIRST
#define STRNCASE_FOLDED_ASM 0
#elif defined(__has_extension)
#if __has_extension(gnu_asm_goto_with_outputs_full)
#define STRNCASE_FOLDED_ASM 1
#elif __has_extension(gnu_asm_goto_with_outputs)
#define STRNCASE_FOLDED_ASM 0
#endif
#endif
#endif

#ifndef STRNCASE_FOLDED_ASM
#if defined(__GNUC__) && __GNUC__ >= 11 && !defined(__clang__)
#define STRNCASE_FOLDED_ASM 1
#else
#define STRNCASE_FOLDED_ASM 0
#endif
#endif

#endif
