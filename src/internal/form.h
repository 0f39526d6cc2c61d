// SPDX-License-Identifier: MIT
// The one place that chooses the routine's form, from what the build asks
// for and what the compiler can do rather than from its name.
//
//  - The assembly form needs GNU inline assembly in AT&T syntax: operands
//    named in the text (%[name], %b[name], %h[name]) and top-level asm
//    statements, which every compiler that defines __GNUC__ takes (GCC and
//    Clang both do). It keeps no capability of a particular compiler
//    version: its runs of positions are plain asm statements, with no
//    outputs carried on jump edges.
//  - The plain form, one position at a time in plain C++, for the
//    size-first build (STRNCASE_SIZE_FIRST=1: the least code) and for any
//    other compiler.
//
// STRNCASE_ASSEMBLY_FORM is 1 for the assembly form and 0 for the plain
// one. Whichever form a compiler gets, the CMake build compiles the routine
// with that compiler and its flags when it is configured and runs every
// result, so a compiler that miscompiles it is refused there.
#ifndef STRNCASE_INTERNAL_FORM_H
#define STRNCASE_INTERNAL_FORM_H

#ifndef STRNCASE_SIZE_FIRST
#define STRNCASE_SIZE_FIRST 0
#endif

#if !STRNCASE_SIZE_FIRST && defined(__GNUC__)
#define STRNCASE_ASSEMBLY_FORM 1
#else
#define STRNCASE_ASSEMBLY_FORM 0
#endif

#endif
