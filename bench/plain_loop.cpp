// SPDX-License-Identifier: MIT
// Built with the routine's own flags and kept out of line, so that the
// routine and this loop differ in their code and in nothing else.  It
// starts on a cache line wherever the link puts it: the routine's objects
// come first in the benchmark's link, and the loop's speed must not move
// with the routine's size.

#include "plain_loop.h"

#include <cstddef>
#include <cstdint>

#include "strncase.h"
#include "strncase_runtime.h"

extern "C" __attribute__((noinline, aligned(64))) int strncase_plain_loop(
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
