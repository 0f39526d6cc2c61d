// Bounded case-insensitive comparison of two byte strings.

#if !defined(__i386__)
#error "strncase.cpp is written for 32-bit x86 (i386) only"
#endif

#include "strncase.h"

#include <cstddef>
#include <cstdint>

#include "internal/alias.h"

namespace {

using Byte = unsigned char;

// The map's entries are 32 bits wide but only the low byte is the folded
// form; on this little-endian target that byte is the entry's first, so one
// byte load both reads the entry and discards the bits above it.
inline unsigned fold(const Byte *map_bytes, Byte byte) {
  return map_bytes[std::size_t{byte} * sizeof(int32_t)];
}

}  // namespace

extern "C" int __strncasecmp(const char *s1, const char *s2,
                             std::size_t n) noexcept {
  if (s1 == s2 || n == 0) return 0;

  // One load per call: another thread may switch the locale's map at any
  // time, and every byte of this call must fold through the same one.
  const auto *map_bytes = reinterpret_cast<const Byte *>(
      __atomic_load_n(&__ctype_tolower, __ATOMIC_RELAXED));

  const auto *first = reinterpret_cast<const Byte *>(s1);
  const auto *second = reinterpret_cast<const Byte *>(s2);
  for (std::size_t i = 0;; ++i) {
    const unsigned f1 = fold(map_bytes, first[i]);
    const unsigned f2 = fold(map_bytes, second[i]);
    if (f1 == 0 || f1 != f2) return static_cast<int>(f1) - static_cast<int>(f2);
    if (--n == 0) return 0;
  }
}

DECLARE_WEAK_ALIAS(__strncasecmp, strncasecmp)
