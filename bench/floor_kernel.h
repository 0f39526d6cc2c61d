// SPDX-License-Identifier: MIT
// The least work any byte-at-a-time comparison must do: per position, load a
// byte of each string and the map entry of each, and nothing more.  Written
// in assembly so the compiler can neither drop the unused loads nor add
// work of its own; the loop counter is stepped once per eight positions so
// that what is left is the cost of the loads themselves.
#ifndef STRNCASE_BENCH_FLOOR_KERNEL_H
#define STRNCASE_BENCH_FLOOR_KERNEL_H

#include <cstddef>
#include <cstdint>

namespace bench {

#define STRNCASE_FLOOR_POSITION(at)                  \
  "movzbl " #at "(%[end1],%[index]), %[folded1]\n\t" \
  "movzbl " #at "(%[end2],%[index]), %[folded2]\n\t" \
  "movzbl (%[map],%[folded1],4), %[folded1]\n\t"     \
  "movzbl (%[map],%[folded2],4), %[folded2]\n\t"

// Each loop walks a negative index up to zero from the end of its stretch,
// so that the index step also sets the flags the branch tests.
inline void floor_loads(const char *s1, const char *s2, const std::int32_t *map,
                        std::size_t positions) {
  const std::size_t blocked = positions / 8 * 8;
  std::intptr_t index = -static_cast<std::intptr_t>(blocked);
  unsigned folded1, folded2;
  if (blocked != 0)
    asm volatile(
        "1:\n\t"
        STRNCASE_FLOOR_POSITION(0) STRNCASE_FLOOR_POSITION(1)
        STRNCASE_FLOOR_POSITION(2) STRNCASE_FLOOR_POSITION(3)
        STRNCASE_FLOOR_POSITION(4) STRNCASE_FLOOR_POSITION(5)
        STRNCASE_FLOOR_POSITION(6) STRNCASE_FLOOR_POSITION(7)
        "add $8, %[index]\n\t"
        "jnz 1b"
        : [index] "+r"(index), [folded1] "=&r"(folded1), [folded2] "=&r"(folded2)
        : [end1] "r"(s1 + blocked), [end2] "r"(s2 + blocked), [map] "r"(map)
        : "memory", "cc");
  index = -static_cast<std::intptr_t>(positions - blocked);
  if (index != 0)
    asm volatile(
        "1:\n\t"
        STRNCASE_FLOOR_POSITION(0)
        "add $1, %[index]\n\t"
        "jnz 1b"
        : [index] "+r"(index), [folded1] "=&r"(folded1), [folded2] "=&r"(folded2)
        : [end1] "r"(s1 + positions), [end2] "r"(s2 + positions), [map] "r"(map)
        : "memory", "cc");
}

#undef STRNCASE_FLOOR_POSITION

}  // namespace bench

#endif
