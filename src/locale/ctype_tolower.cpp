// SPDX-License-Identifier: MIT
// The C locale's lower-case map and the pointer that names the current map.
//
// A runtime with locale support of its own provides both names instead and
// links strncase.o without this object.

#include "strncase.h"

namespace {

constexpr int kBytes = 256;

// An aggregate, so that a constexpr function can build and return the
// whole array.
struct LowerCaseMap {
  int32_t entries[kBytes];
};

constexpr LowerCaseMap make_c_locale_tolower() {
  LowerCaseMap map{};
  for (int byte = 0; byte < kBytes; ++byte)
    map.entries[byte] = (byte >= 'A' && byte <= 'Z') ? byte - 'A' + 'a' : byte;
  return map;
}

// Constant-initialised so that no constructor runs before main and the table
// lands in read-only data.
constexpr LowerCaseMap c_locale_tolower = make_c_locale_tolower();

}  // namespace

extern "C" {
// Not const: locale support switches it to another map at run time.
const int32_t *__ctype_tolower = c_locale_tolower.entries;
}
