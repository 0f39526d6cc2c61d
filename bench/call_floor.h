// SPDX-License-Identifier: MIT
// The least work a call must do that is decided at its k-th position, in
// this ABI and in position-independent code: reach the GOT through the
// program counter, load the map pointer from it, then per position load a
// byte of each string and the map entry of each, and at the k-th form the
// difference of the two entries and return it.  It tests nothing but where
// k falls, which it is told (the call's positions, not its count).
//
// Instructions from entry to return: 16 for k = 1; 20 + 6 k for k = 2 to 4;
// 47 + 7 (k - 4) from 5 on.
//
// A call that is not told k learns it from the bytes and the entries it
// loads, and its last branch cannot resolve before them; where k moves from
// call to call, that branch is mispredicted, and the call floor, which
// leaves on its count, learns of that misprediction an entry's latency
// sooner than any such call can.  The decision floor does the same work
// but has every test of where k falls wait for its position's entries, two
// instructions more a position: 18 for k = 1; 29 + 8 (k - 1) for k = 2 to 4;
// 56 + 9 (k - 4) from 5 on.
#ifndef STRNCASE_BENCH_CALL_FLOOR_H
#define STRNCASE_BENCH_CALL_FLOOR_H

#include <cstddef>

extern "C" int strncase_call_floor(const char *s1, const char *s2,
                                   std::size_t positions) noexcept;
extern "C" int strncase_decision_floor(const char *s1, const char *s2,
                                       std::size_t positions) noexcept;

#endif
