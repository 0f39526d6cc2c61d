// SPDX-License-Identifier: MIT
// The comparison written the obvious way, one byte of each string per
// position, as the yardstick for the routine's own code.
#ifndef STRNCASE_BENCH_PLAIN_LOOP_H
#define STRNCASE_BENCH_PLAIN_LOOP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int strncase_plain_loop(const char *s1, const char *s2, size_t n)
#ifdef __cplusplus
    noexcept
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif
