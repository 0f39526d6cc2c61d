// Bounded case-insensitive comparison of two byte strings.
//
// The work per position is four loads: a byte of each string and the map
// entry of each. The code below is shaped so that little else happens:
//
//  - Each string is read one byte per position, in one pass, and nothing past
//    the position that decides the result is read; callers rely on that to
//    compare strings that end against an unmapped page.
//  - Both strings are addressed from one cursor and a fixed distance, so one
//    register walks both, and long stretches are unrolled so that the count
//    costs one test per block instead of one per position.
//  - Where the raw bytes agree their folded forms agree too, so only the
//    first string's entry is needed for the end test: three loads, not four.
//    Whether bytes agree is data the branch predictor cannot learn in text of
//    mixed case, so the raw stretch is tried only after a folded stretch, and
//    each folded stretch is twice as long as the one before.
//
// Addresses are carried as integers: a count larger than the string is legal,
// and the end of a block computed from it may wrap past the top of the
// address space, which integer arithmetic does exactly and pointer arithmetic
// does not promise.

#if !defined(__i386__)
#error "strncase.cpp is written for 32-bit x86 (i386) only"
#endif

#include "strncase.h"

#include <cstddef>
#include <cstdint>

#include "internal/alias.h"
#include "internal/attributes.h"

namespace {

using Byte = unsigned char;
using Address = std::uintptr_t;

// Positions compared before the longer machinery is worth its set-up: most
// calls stop within them.
constexpr std::size_t kHeadPositions = 16;
// Positions per unrolled block.
constexpr std::size_t kBlock = 8;
// Positions compared raw between two recomputations of the block bounds.
constexpr std::size_t kRawStretch = std::size_t{1} << 16;
// Folded stretches grow from the first length to the longest, so text of
// mixed case pays for a failed raw attempt only now and then.
constexpr std::size_t kFirstFoldedStretch = 64;
constexpr std::size_t kLongestFoldedStretch = 4096;

STRNCASE_SELF_CONTAINED Byte byte_at(Address address) noexcept { return *reinterpret_cast<const Byte *>(address); }

// The map's entries are 32 bits wide but only the low byte is the folded
// form; on this little-endian target that byte is the entry's first, so one
// byte load both reads the entry and drops the bits above it.
STRNCASE_SELF_CONTAINED unsigned fold(const Byte *map, unsigned byte) noexcept { return map[byte * sizeof(int32_t)]; }

STRNCASE_SELF_CONTAINED int difference(unsigned f1, unsigned f2) noexcept {
  return static_cast<int>(f1) - static_cast<int>(f2);
}

STRNCASE_SELF_CONTAINED const Byte *current_map() noexcept {
  // One load per call: another thread may switch the locale's map at any
  // time, and every byte of this call must fold through the same one.
  return reinterpret_cast<const Byte *>(
      __atomic_load_n(&__ctype_tolower, __ATOMIC_RELAXED));
}

// One position of a folded block at offset k from the cursor. The zero test
// comes first so that the difference, once computed, is the result itself.
#define FOLDED_POSITION(k)                                                     \
  {                                                                            \
    const unsigned f1 = fold(map, byte_at(cursor + (k)));                      \
    const unsigned f2 = fold(map, byte_at(cursor + distance + (k)));           \
    if (__builtin_expect(f1 == 0, 0)) return -static_cast<int>(f2);            \
    const int folded_difference = difference(f1, f2);                          \
    if (__builtin_expect(folded_difference != 0, 0)) return folded_difference; \
  }

// One position of a raw block. Bytes that differ may still fold alike, so
// they leave the block with both bytes in hand: neither is read again. Where
// they agree, the first byte's entry is tested in place, with no register
// to hold it. The empty asm on the exit side keeps the compiler from doing
// exit work inside the block: computing every exit's position so that the
// exits can share one path, or looking up the entry early for both paths.
#define RAW_POSITION(k)                                                        \
  {                                                                            \
    c1 = byte_at(cursor + (k));                                                \
    c2 = byte_at(cursor + distance + (k));                                     \
    if (__builtin_expect(c1 != c2, 0)) {                                       \
      std::size_t offset = (k);                                                \
      asm volatile("" : "+r"(offset));                                         \
      first = cursor + offset;                                                 \
      left += end - first;                                                     \
      goto raw_bytes_differ;                                                   \
    }                                                                          \
    if (__builtin_expect(fold(map, c1) == 0, 0)) return 0;                     \
  }

#define EIGHT_POSITIONS(position)                                              \
  position(0) position(1) position(2) position(3)                              \
  position(4) position(5) position(6) position(7)

static_assert(kBlock == 8, "EIGHT_POSITIONS unrolls one block");
static_assert(kHeadPositions == 2 * kBlock, "the head is two blocks");

// Compares the folded positions from cursor to end one at a time: the whole
// of a short call, and the last few positions of a long one.
STRNCASE_SELF_CONTAINED inline int compare_each(Address cursor, Address end, Address distance,
                                                const Byte *map) noexcept {
  for (; cursor != end; ++cursor) FOLDED_POSITION(0)
  return 0;
}

// The call's answer from a folded block never lies outside -255..255.
constexpr int kAllAgree = -1000;

// Folds whole blocks from cursor to end. Out of line so that its loop has
// the registers to itself: spilled, the block's end would cost a load a
// block.
STRNCASE_SELF_CONTAINED __attribute__((noinline)) int compare_folded_blocks(
    Address cursor, Address end, Address distance, const Byte *map) noexcept {
  for (; cursor != end; cursor += kBlock) {
    EIGHT_POSITIONS(FOLDED_POSITION)
  }
  return kAllAgree;
}

// Everything past the head. Kept out of line so that the short calls, which
// are most calls, need few registers and no stack frame for it.
STRNCASE_SELF_CONTAINED __attribute__((noinline)) int compare_rest(
    Address first, Address second, std::size_t left, const Byte *map) noexcept {
  const Address distance = second - first;
  std::size_t folded_stretch = kFirstFoldedStretch;
  unsigned c1, c2;

  for (;;) {
    while (left >= kBlock) {
      const std::size_t stretch = left < kRawStretch ? left & ~(kBlock - 1) : kRawStretch;
      const Address end = first + stretch;
      left -= stretch;
      for (Address cursor = first; cursor != end; cursor += kBlock) {
        EIGHT_POSITIONS(RAW_POSITION)
      }
      first = end;
    }
    return compare_each(first, first + left, distance, map);

  raw_bytes_differ: {
      const Byte *exit_map = map;
      asm("" : "+r"(exit_map));
      const unsigned f1 = fold(exit_map, c1), f2 = fold(exit_map, c2);
      if (f1 == 0 || f1 != f2) return difference(f1, f2);
      ++first;
      if (--left == 0) return 0;
    }
    if (left >= kBlock) {
      const std::size_t stretch = (left < folded_stretch ? left : folded_stretch) & ~(kBlock - 1);
      const int answer = compare_folded_blocks(first, first + stretch, distance, map);
      if (answer != kAllAgree) return answer;
      first += stretch;
      left -= stretch;
      if (folded_stretch < kLongestFoldedStretch) folded_stretch *= 2;
    }
  }
}

}  // namespace

// Aligned to a cache line so that where its short loop falls against fetch
// boundaries does not shift whenever the code before it changes.
extern "C" STRNCASE_SELF_CONTAINED __attribute__((aligned(64))) int __strncasecmp(
    const char *s1, const char *s2, std::size_t n) noexcept {
  if (s1 == s2 || n == 0) return 0;
  const Byte *map = current_map();

  const Address first = reinterpret_cast<Address>(s1);
  const Address distance = reinterpret_cast<Address>(s2) - first;
  if (n > kHeadPositions) {
    const Address cursor = first;
    EIGHT_POSITIONS(FOLDED_POSITION)
    {
      const Address cursor = first + kBlock;
      EIGHT_POSITIONS(FOLDED_POSITION)
    }
    return compare_rest(first + kHeadPositions, first + kHeadPositions + distance,
                        n - kHeadPositions, map);
  }
  return compare_each(first, first + n, distance, map);
}

#undef EIGHT_POSITIONS
#undef RAW_POSITION
#undef FOLDED_POSITION

DECLARE_WEAK_ALIAS(__strncasecmp, strncasecmp)
