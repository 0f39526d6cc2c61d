// SPDX-License-Identifier: MIT
// Lower-case maps for tests, and the plain model of the comparison that the
// routine's results are checked against.
#ifndef STRNCASE_TESTS_LOWER_CASE_MAP_H
#define STRNCASE_TESTS_LOWER_CASE_MAP_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "strncase.h"
#include "strncase_runtime.h"

namespace strncase_test {

using LowerCaseMap = std::array<int32_t, 256>;

// A to Z fold to a to z; every other byte folds to itself.
LowerCaseMap c_locale_map();

// Written straight from the algorithm, one position at a time, so that it
// shares no shortcut with the routine under test.
int reference_compare(const LowerCaseMap &map, const unsigned char *first,
                      const unsigned char *second, std::size_t count);

// Points __ctype_tolower at a map for the life of the scope.
class ScopedLowerCaseMap {
 public:
  explicit ScopedLowerCaseMap(const int32_t *entries)
      : saved_(__ctype_tolower) {
    __ctype_tolower = entries;
  }
  ~ScopedLowerCaseMap() { __ctype_tolower = saved_; }
  ScopedLowerCaseMap(const ScopedLowerCaseMap &) = delete;
  ScopedLowerCaseMap &operator=(const ScopedLowerCaseMap &) = delete;

 private:
  const int32_t *saved_;
};

}  // namespace strncase_test

#endif
