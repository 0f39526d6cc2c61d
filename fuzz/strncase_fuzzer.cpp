// SPDX-License-Identifier: MIT
// Differential fuzzer: the routine against the reference model, with both
// strings in heap blocks of exactly the bytes a caller owes, so that ASan
// reports a read of even one byte too many, and the map in a block of
// exactly 256 entries.
//
// Input layout (a short input reads as if padded with zero bytes):
//   flags        bit 0: pass the first string as both arguments
//                bit 1: derive the second string from the first
//                bits 2-3: count is 0 small (one byte), 1 all ones, 2 zero,
//                          3 the raw 32-bit value
//                bit 4: scatter bits above the low 8 over every map entry
//                bit 5: repeat the first string's bytes (see copies)
//   count        4 bytes, little-endian
//   noise        1 byte, seeds the high bits of bit 4
//   edits        1 byte n (low 4 bits), then n triples: byte, folded byte,
//                high byte; several bytes may fold alike, nonzero ones to 0
//   length       2 bytes, little-endian: how many of the following bytes
//                the first string takes
//   copies       1 byte c: with bit 5, the first string is those bytes
//                1 + c times over (at most kLongest bytes), long enough for
//                every stretch an unrolled routine may take; kept apart from
//                the common case, where long strings would only slow the
//                search
//   first        the first string's bytes; it ends at its first zero
//   rest         the second string's bytes; or, when derived: a rotation
//                byte r that turns position i into the (r * i)-th next byte
//                folding alike (0 keeps the first string's bytes), a cut
//                position (4 bytes, little-endian), and bytes that replace
//                the tail from the cut

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "lower_case_map.h"
#include "strncase.h"
#include "strncase_runtime.h"

extern "C" {
const int32_t *__ctype_tolower;
}

namespace {

using Bytes = std::vector<unsigned char>;
using strncase_test::LowerCaseMap;

class Input {
 public:
  Input(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}

  unsigned char byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t word() {
    uint32_t value = 0;
    for (int shift = 0; shift < 32; shift += 8) value |= uint32_t{byte()} << shift;
    return value;
  }
  Bytes take(std::size_t n) {
    n = std::min(n, size_ - at_);
    Bytes bytes(data_ + at_, data_ + at_ + n);
    at_ += n;
    return bytes;
  }
  std::size_t left() const { return size_ - at_; }

 private:
  const uint8_t *data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

constexpr std::size_t kLongest = std::size_t{1} << 17;

enum Flag : unsigned {
  kSameAddress = 1u << 0,
  kDerived = 1u << 1,
  kHighBits = 1u << 4,
  kRepeat = 1u << 5,
};

std::size_t read_count(unsigned flags, Input &in) {
  const uint32_t raw = in.word();
  switch ((flags >> 2) & 3) {
    case 0: return raw & 0xFF;
    case 1: return std::numeric_limits<std::size_t>::max();
    case 2: return 0;
    default: return raw;
  }
}

unsigned fold(const LowerCaseMap &map, unsigned char byte) { return map[byte] & 0xFF; }

LowerCaseMap read_map(unsigned flags, Input &in) {
  LowerCaseMap map = strncase_test::c_locale_map();
  const uint32_t noise = in.byte();
  if (flags & kHighBits)
    for (uint32_t byte = 0; byte < 256; ++byte)
      map[byte] |= static_cast<int32_t>((byte * 2654435761u + noise * 16777619u) & 0xFFFFFF00u);
  const unsigned edits = in.byte() & 0xF;
  for (unsigned i = 0; i < edits; ++i) {
    const unsigned char byte = in.byte();
    const uint32_t folded = in.byte();
    const uint32_t high = in.byte();
    map[byte] = static_cast<int32_t>(folded | high << 8 | high << 24);
  }
  // The one promise the routine asks of a map: the terminator folds to 0.
  map[0] &= ~0xFF;
  return map;
}

// The bytes grouped by what they fold to, in byte order within a group,
// laid out flat: no allocation per group, which under ASan would cost more
// than the whole comparison.
class FoldGroups {
 public:
  explicit FoldGroups(const LowerCaseMap &map) {
    std::array<unsigned, 257> next{};
    for (int byte = 0; byte < 256; ++byte) ++next[fold(map, byte) + 1];
    for (int f = 0; f < 256; ++f) next[f + 1] += next[f];
    start_ = next;
    for (int byte = 0; byte < 256; ++byte) {
      const unsigned f = fold(map, byte);
      rank_[byte] = next[f] - start_[f];
      bytes_[next[f]++] = byte;
    }
    for (int byte = 0; byte < 256; ++byte) group_[byte] = fold(map, byte);
  }

  // The n-th byte after `byte` among those folding like it, cyclically.
  unsigned char nth_alike(unsigned char byte, std::size_t n) const {
    const unsigned f = group_[byte];
    const unsigned size = start_[f + 1] - start_[f];
    return bytes_[start_[f] + (rank_[byte] + n) % size];
  }

 private:
  std::array<unsigned char, 256> bytes_{};
  std::array<unsigned, 257> start_{};
  std::array<unsigned, 256> rank_{};
  std::array<unsigned char, 256> group_{};
};

// A second string that folds like the first up to a cut, then goes its own
// way: equal, a difference, or an earlier or later end, at any position.
Bytes derive_second(const LowerCaseMap &map, const Bytes &first, Input &in) {
  const FoldGroups groups(map);
  const unsigned rotation = in.byte();
  const std::size_t cut = in.word() % (first.size() + 1);
  Bytes second(first.size());
  for (std::size_t i = 0; i < first.size(); ++i)
    second[i] = groups.nth_alike(first[i], rotation * i);
  if (in.left() != 0) {
    second.resize(cut);
    const Bytes tail = in.take(in.left());
    second.insert(second.end(), tail.begin(), tail.end());
  }
  return second;
}

Bytes read_first(unsigned flags, Input &in) {
  const std::size_t length = in.byte() | std::size_t{in.byte()} << 8;
  const std::size_t c = in.byte();
  const std::size_t copies = (flags & kRepeat) ? 1 + c : 1;
  const Bytes once = in.take(length);
  Bytes first;
  for (std::size_t i = 0; i < copies && first.size() < kLongest; ++i)
    first.insert(first.end(), once.begin(), once.end());
  if (first.size() > kLongest) first.resize(kLongest);
  return first;
}

// The string ends at its first zero byte; the block holds only what the
// caller owes, up to that terminator or the count-th byte, so that even a
// zero count leaves an empty block.
std::unique_ptr<unsigned char[]> owed_block(Bytes bytes, std::size_t count,
                                            std::size_t &size) {
  bytes.push_back(0);
  const std::size_t terminator = std::find(bytes.begin(), bytes.end(), 0) - bytes.begin();
  size = std::min(terminator + 1, count);
  std::unique_ptr<unsigned char[]> block(new unsigned char[size]);
  std::memcpy(block.get(), bytes.data(), size);
  return block;
}

void print_bytes(const char *name, const unsigned char *bytes, std::size_t size) {
  std::fprintf(stderr, "  %-7s", name);
  for (std::size_t i = 0; i < size; ++i) std::fprintf(stderr, "%02x", bytes[i]);
  std::fprintf(stderr, " (%zu bytes)\n", size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  Input in(data, size);
  const unsigned flags = in.byte();
  const std::size_t count = read_count(flags, in);
  const auto map = std::make_unique<LowerCaseMap>(read_map(flags, in));

  const Bytes first = read_first(flags, in);
  const Bytes second = (flags & kDerived) ? derive_second(*map, first, in) : in.take(in.left());

  std::size_t first_size, second_size;
  const auto first_block = owed_block(first, count, first_size);
  const auto second_block = owed_block(second, count, second_size);
  const unsigned char *s1 = first_block.get();
  const unsigned char *s2 = (flags & kSameAddress) ? s1 : second_block.get();
  if (s2 == s1) second_size = first_size;

  __ctype_tolower = map->data();
  const int want = strncase_test::reference_compare(*map, s1, s2, count);
  const int got = __strncasecmp(reinterpret_cast<const char *>(s1),
                                reinterpret_cast<const char *>(s2), count);
  if (got != want) {
    std::fprintf(stderr, "strncase_fuzzer: got %d, want %d\n  count  %zu%s\n", got, want,
                 count, s1 == s2 ? " (same address)" : "");
    print_bytes("first", s1, first_size);
    print_bytes("second", s2, second_size);
    print_bytes("map", reinterpret_cast<const unsigned char *>(map->data()), sizeof *map);
    std::abort();
  }
  return 0;
}
