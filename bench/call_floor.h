// SPDX-License-Identifier: MIT
// The least work a call must do that is decided at its k-th position, in
// this ABI and in position-independent code: reach the GOT through the
// program counter, load the map pointer from it, then per position load a
// byte of each string and the map entry of each, and at the k-th form the
// difference of the two entries and return it.  It tests nothing but where
// k falls, which it is told (the call's positions, not its count).
//
// Instructions from entry to return, the thunk's included: 17 for k = 1;
// 21 + 6 k for k = 2 to 4; 48 + 7 (k - 4) from 5 on.
#ifndef STRNCASE_BENCH_CALL_FLOOR_H
#define STRNCASE_BENCH_CALL_FLOOR_H

#include <cstddef>

extern "C" int strncase_call_floor(const char *s1, const char *s2,
                                   std::size_t positions) noexcept;

#endif
