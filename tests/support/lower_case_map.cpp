// SPDX-License-Identifier: MIT
#include "lower_case_map.h"

namespace strncase_test {

LowerCaseMap c_locale_map() {
  LowerCaseMap map{};
  for (int byte = 0; byte < 256; ++byte)
    map[byte] = (byte >= 'A' && byte <= 'Z') ? byte + ('a' - 'A') : byte;
  return map;
}

int reference_compare(const LowerCaseMap &map, const unsigned char *first,
                      const unsigned char *second, std::size_t count) {
  if (first == second || count == 0) return 0;
  for (std::size_t i = 0;; ++i) {
    const int f1 = map[first[i]] & 0xFF;
    const int f2 = map[second[i]] & 0xFF;
    if (f1 == 0 || f1 != f2) return f1 - f2;
    if (--count == 0) return 0;
  }
}

}  // namespace strncase_test
