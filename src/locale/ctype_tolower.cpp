// SPDX-License-Identifier: MIT
// The C locale's lower-case map and the pointer that names the current map.
//
// A runtime with locale support of its own provides both names instead and
// links strncase.o without this object.

#include "strncase.h"

#include <array>
#include <cstdint>

namespace {

constexpr std::array<int32_t, 256> make_c_locale_tolower() {
  std::array<int32_t, 256> map{};
  for (int byte = 0; byte < 256; ++byte)
    map[byte] = (byte >= 'A' && byte <= 'Z') ? byte - 'A' + 'a' : byte;
  return map;
}

// Constant-initialised so that no constructor runs before main and the table
// lands in read-only data.
constexpr std::array<int32_t, 256> c_locale_tolower = make_c_locale_tolower();

}  // namespace

extern "C" {
// Not const: locale support switches it to another map at run time.
const int32_t *__ctype_tolower = c_locale_tolower.data();
}
