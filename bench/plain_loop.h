// SPDX-License-Identifier: MIT
// The comparison written the obvious way, one byte of each string per
// position, as the yardstick for the routine's own code.  Written in two
// shapes a user might choose, and built the ways a user builds it: each
// shape of each build is its own function.
#ifndef STRNCASE_BENCH_PLAIN_LOOP_H
#define STRNCASE_BENCH_PLAIN_LOOP_H

#include <stddef.h>

#ifdef __cplusplus
#define STRNCASE_PLAIN_LOOP_DECLARE(name) \
  extern "C" int name(const char *s1, const char *s2, size_t n) noexcept;
#else
#define STRNCASE_PLAIN_LOOP_DECLARE(name) int name(const char *s1, const char *s2, size_t n);
#endif

// Tests the first string's end, then the difference: built with the
// routine's own flags and compiler, the probe's loop and the instruction
// counter's.
STRNCASE_PLAIN_LOOP_DECLARE(strncase_plain_loop)
// Tests the difference, then the end; the same build.
STRNCASE_PLAIN_LOOP_DECLARE(strncase_plain_loop_difference_first)

// The other builds, each under its name with both shapes: Clang with the
// routine's flags, and each compiler with nothing but an optimisation level
// and its own defaults.
#define STRNCASE_PLAIN_LOOP_BUILD(build)                  \
  STRNCASE_PLAIN_LOOP_DECLARE(strncase_plain_loop_##build) \
  STRNCASE_PLAIN_LOOP_DECLARE(strncase_plain_loop_##build##_difference_first)
STRNCASE_PLAIN_LOOP_BUILD(clang_flags)
STRNCASE_PLAIN_LOOP_BUILD(gcc_O2)
STRNCASE_PLAIN_LOOP_BUILD(gcc_O3)
STRNCASE_PLAIN_LOOP_BUILD(clang_O2)
STRNCASE_PLAIN_LOOP_BUILD(clang_O3)
#undef STRNCASE_PLAIN_LOOP_BUILD
#undef STRNCASE_PLAIN_LOOP_DECLARE

#endif
