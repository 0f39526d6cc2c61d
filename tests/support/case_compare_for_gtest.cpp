// SPDX-License-Identifier: MIT
// GoogleTest compares its option strings without regard to case through
// strcasecmp, which would otherwise come from the system's C library. This
// definition keeps every test program's case-insensitive comparisons in
// code of this tree. It folds ASCII letters only, all an option string
// needs, and reads no locale map: the tests point __ctype_tolower at maps of
// their own, some unreadable, while GoogleTest runs between them.

namespace {

unsigned char fold_ascii(unsigned char byte) {
  return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + ('a' - 'A')) : byte;
}

}  // namespace

extern "C" int strcasecmp(const char *s1, const char *s2) {
  const auto *a = reinterpret_cast<const unsigned char *>(s1);
  const auto *b = reinterpret_cast<const unsigned char *>(s2);
  for (;; ++a, ++b) {
    const int f1 = fold_ascii(*a), f2 = fold_ascii(*b);
    if (f1 == 0 || f1 != f2) return f1 - f2;
  }
}
