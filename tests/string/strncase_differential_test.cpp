// SPDX-License-Identifier: MIT
// The routine against the reference model over seeded random maps, strings
// and counts. A failure prints the seed and the whole case, which replays it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

#include "heap_bytes.h"
#include "lower_case_map.h"
#include "strncase.h"

namespace strncase_test {
namespace {

using Bytes = std::vector<unsigned char>;
using Random = std::mt19937;

// A map with the awkward features a locale may have: high bits in entries,
// many bytes folding to one value, and now and then a nonzero byte folding
// to 0. The entry for 0 always folds to 0.
LowerCaseMap random_map(Random &random) {
  LowerCaseMap map = c_locale_map();
  std::uniform_int_distribution<int> byte(0, 255);
  const int merges = std::uniform_int_distribution<int>(0, 40)(random);
  for (int i = 0; i < merges; ++i) map[byte(random)] = byte(random);
  const int zeros = std::uniform_int_distribution<int>(0, 3)(random) == 0 ? 2 : 0;
  for (int i = 0; i < zeros; ++i) map[1 + byte(random) % 255] = 0;
  map[0] = 0;
  if (random() % 2)
    for (int32_t &entry : map)
      entry = static_cast<int32_t>((random() & 0xFFFFFF00u) | (entry & 0xFF));
  return map;
}

// The bytes that fold to each value under the map, so that a string can be
// rewritten in another case without changing what it folds to.
std::vector<Bytes> preimages(const LowerCaseMap &map) {
  std::vector<Bytes> by_fold(256);
  for (int byte = 1; byte < 256; ++byte) by_fold[map[byte] & 0xFF].push_back(byte);
  return by_fold;
}

struct Strings {
  Bytes first;   // each ends with a terminator
  Bytes second;
};

// A shared prefix that differs only in case, then a change, an early end of
// either string, or nothing at all.
Strings random_strings(Random &random, const LowerCaseMap &map) {
  const std::vector<Bytes> by_fold = preimages(map);
  std::uniform_int_distribution<int> byte(1, 255);
  const std::size_t prefix = random() % 4 == 0 ? random() % 300 : random() % 40;
  Strings s;
  for (std::size_t i = 0; i < prefix; ++i) {
    const unsigned char c = byte(random);
    const Bytes &same = by_fold[map[c] & 0xFF];
    s.first.push_back(c);
    s.second.push_back(same[random() % same.size()]);
  }
  switch (random() % 4) {
    case 0: s.first.push_back(byte(random)); s.second.push_back(byte(random)); break;
    case 1: s.second.push_back(byte(random)); break;
    case 2: s.first.push_back(byte(random)); break;
    default: break;
  }
  const std::size_t tails = random() % 3;
  for (std::size_t i = 0; i < tails; ++i) {
    s.first.push_back(byte(random));
    s.second.push_back(byte(random));
  }
  s.first.push_back(0);
  s.second.push_back(0);
  return s;
}

std::size_t random_count(Random &random, std::size_t stop) {
  switch (random() % 7) {
    case 0: return 0;
    case 1: return 1;
    case 2: return stop;
    case 3: return stop + 1;
    case 4: return stop == 0 ? 2 : stop - 1;
    case 5: return std::numeric_limits<std::size_t>::max();
    default: return random() % (stop + 8) + 1;
  }
}

// Position at which an unbounded walk stops, under the reference semantics.
std::size_t stop_position(const LowerCaseMap &map, const Strings &s) {
  for (std::size_t i = 0;; ++i) {
    const int f1 = map[s.first[i]] & 0xFF;
    if (f1 == 0 || f1 != (map[s.second[i]] & 0xFF)) return i;
  }
}

std::string hex(const unsigned char *bytes, std::size_t size) {
  std::ostringstream out;
  for (std::size_t i = 0; i < size; ++i) {
    char two[4];
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out << two;
  }
  return out.str();
}

TEST(Differential, RandomMapsStringsAndCounts) {
  const unsigned seed = ::testing::UnitTest::GetInstance()->random_seed() + 20261230u;
  Random random(seed);
  constexpr int kMaps = 200;
  constexpr int kCasesPerMap = 500;
  int failures = 0;
  for (int m = 0; m < kMaps && failures < 5; ++m) {
    const LowerCaseMap map = random_map(random);
    ScopedLowerCaseMap scope(map.data());
    for (int k = 0; k < kCasesPerMap && failures < 5; ++k) {
      const Strings s = random_strings(random, map);
      const std::size_t count = random_count(random, stop_position(map, s));
      // Only the bytes the caller owes are in the blocks: up to the
      // terminator or the count-th byte, whichever comes first.
      const HeapBytes first(s.first.data(), std::min(s.first.size(), count));
      const HeapBytes second(s.second.data(), std::min(s.second.size(), count));
      const bool same_address = random() % 64 == 0;
      const HeapBytes &other = same_address ? first : second;
      const int expected = reference_compare(map, first.bytes(), other.bytes(), count);
      const int result = __strncasecmp(first.chars(), other.chars(), count);
      if (result != expected) {
        ++failures;
        ADD_FAILURE() << "seed " << seed << ", map " << m << ", case " << k
                      << ": got " << result << ", want " << expected
                      << "\n  first  " << hex(first.bytes(), first.size())
                      << "\n  second " << hex(other.bytes(), other.size())
                      << "\n  count  " << count << (same_address ? " (same address)" : "")
                      << "\n  map    " << hex(reinterpret_cast<const unsigned char *>(map.data()),
                                              sizeof map);
      }
    }
  }
}

}  // namespace
}  // namespace strncase_test
