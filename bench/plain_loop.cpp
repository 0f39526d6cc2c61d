// SPDX-License-Identifier: MIT
// Built several ways (bench/CMakeLists.txt), each under its own names, so
// that the routine is set against the loop a user would write as any of
// the usual compilers and levels would make it.  Each function starts on a
// cache line wherever the link puts it: the routine's objects come first in
// the benchmark's link, and the loop's speed must not move with the
// routine's size.

#include "plain_loop.h"

#include <cstddef>
#include <cstdint>

#include "strncase.h"
#include "strncase_runtime.h"

#ifndef STRNCASE_PLAIN_LOOP_NAME
#define STRNCASE_PLAIN_LOOP_NAME strncase_plain_loop
#endif
#define STRNCASE_PLAIN_LOOP_SUFFIXED(name, suffix) name##suffix
#define STRNCASE_PLAIN_LOOP_WITH(name, suffix) STRNCASE_PLAIN_LOOP_SUFFIXED(name, suffix)

extern "C" __attribute__((noinline, aligned(64))) int STRNCASE_PLAIN_LOOP_NAME(
    const char *s1, const char *s2, std::size_t n) noexcept {
  if (s1 == s2 || n == 0) return 0;
  const std::int32_t *map = __ctype_tolower;
  const auto *first = reinterpret_cast<const unsigned char *>(s1);
  const auto *second = reinterpret_cast<const unsigned char *>(s2);
  for (;;) {
    const unsigned f1 = map[*first++] & 0xff;
    const unsigned f2 = map[*second++] & 0xff;
    if (f1 == 0 || f1 != f2) return static_cast<int>(f1) - static_cast<int>(f2);
    if (--n == 0) return 0;
  }
}

extern "C" __attribute__((noinline, aligned(64))) int STRNCASE_PLAIN_LOOP_WITH(
    STRNCASE_PLAIN_LOOP_NAME, _difference_first)(const char *s1, const char *s2,
                                                 std::size_t n) noexcept {
  if (s1 == s2) return 0;
  const std::int32_t *map = __ctype_tolower;
  const auto *first = reinterpret_cast<const unsigned char *>(s1);
  const auto *second = reinterpret_cast<const unsigned char *>(s2);
  for (; n != 0; --n, ++first, ++second) {
    const int f1 = map[*first] & 0xff;
    const int difference = f1 - (map[*second] & 0xff);
    if (difference != 0) return difference;
    if (f1 == 0) break;
  }
  return 0;
}
