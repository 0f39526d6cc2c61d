// SPDX-License-Identifier: MIT
// Results of the comparison: the C locale's cases, every pair of byte values,
// and the behaviours that depend on the map's contents.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "heap_bytes.h"
#include "lower_case_map.h"
#include "strncase.h"

namespace strncase_test {
namespace {

constexpr std::size_t kNoBound = std::numeric_limits<std::size_t>::max();

// Each string carries its terminator explicitly, so a case can place bytes
// after it; the test hands the routine a heap block of exactly that size.
struct Case {
  std::string first;
  std::string second;
  std::size_t count;
  int expected;
  const char *shows;
};

std::string describe(const std::string &bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char hex[8];
    std::snprintf(hex, sizeof hex, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02x", c);
    out += hex;
  }
  return out;
}

HeapBytes heap(const std::string &bytes) {
  return HeapBytes(reinterpret_cast<const unsigned char *>(bytes.data()),
                   bytes.size());
}

using namespace std::string_literals;

const Case kCLocaleCases[] = {
    {"abc\0"s, "ABC\0"s, 3, 0, "case is disregarded"},
    {"abc\0"s, "ABD\0"s, 3, -1, "difference of the folded c and d"},
    {"abc\0"s, "ABD\0"s, 2, 0, "bytes beyond the count do not matter"},
    {"ab\0"s, "abc\0"s, 5, -99, "first string ends first"},
    {"abc\0"s, "ab\0"s, 5, 99, "second string ends first"},
    {"_\0"s, "A\0"s, 1, -2, "order of the folded forms: _ before a"},
    {"[\0"s, "a\0"s, 1, -6, "order of the folded forms: [ before a"},
    {"\xE9\0"s, "e\0"s, 1, 132, "bytes above 0x7F count as 128..255"},
    {"Hello\0"s, "hELLO world\0"s, 5, 0, "equal over the count"},
    {"Hello\0"s, "hELLO world\0"s, 6, -32, "first string's end against a space"},
    {"\0"s, "\0"s, 4, 0, "both empty"},
    {"a\0X\0"s, "A\0Y\0"s, 3, 0, "nothing after the first string's end matters"},
    {"abc\0"s, "ABC\0"s, kNoBound, 0, "the all-ones count is no bound"},
    {"abcdefghijklmnopqrstuvwxyz\0"s, "ABCDEFGHIJKLMNOPQRSTUVWXYZ\0"s, kNoBound, 0,
     "every letter folds"},
    {"x\0"s, "X\0"s, 0, 0, "a zero count compares nothing"},
    {"a\0"s, "b\0"s, 0, 0, "a zero count compares nothing, even a difference"},
    {"\0"s, "a\0"s, 1, -97, "an empty first string sorts first"},
    {"a\0"s, "\0"s, kNoBound, 97, "an empty second string sorts first"},
    {"\xFF\0"s, "\x01\0"s, 1, 254, "largest byte against the smallest nonzero"},
    {"\0"s, "\xFF\0"s, 1, -255, "the most negative result"},
    {"\xC9\0"s, "\xE9\0"s, 1, -32, "the C locale folds no byte above 0x7F"},
};

TEST(CLocale, EveryCaseGivesItsResult) {
  const LowerCaseMap map = c_locale_map();
  ScopedLowerCaseMap scope(map.data());
  for (const Case &c : kCLocaleCases) {
    const HeapBytes first = heap(c.first);
    const HeapBytes second = heap(c.second);
    EXPECT_EQ(__strncasecmp(first.chars(), second.chars(), c.count), c.expected)
        << c.shows << ": \"" << describe(c.first) << "\" vs \""
        << describe(c.second) << "\", count " << c.count;
  }
}

TEST(CLocale, EqualAddressesCompareEqualWhateverTheBytes) {
  const LowerCaseMap map = c_locale_map();
  ScopedLowerCaseMap scope(map.data());
  const HeapBytes bytes = heap("ab\xE9\0"s);
  for (std::size_t count : {std::size_t{1}, std::size_t{3}, kNoBound})
    EXPECT_EQ(__strncasecmp(bytes.chars(), bytes.chars(), count), 0) << count;
}

// One position, every pair of byte values: the result is the difference of
// the folded bytes as unsigned values, through a map whose entries carry
// high bits that must be ignored.
int fold_c_locale(int byte) {
  return byte >= 'A' && byte <= 'Z' ? byte + 32 : byte;
}

TEST(BytePairs, ResultIsTheDifferenceOfUnsignedFoldedBytes) {
  LowerCaseMap map = c_locale_map();
  for (int byte = 0; byte < 256; ++byte)
    map[byte] |= static_cast<int32_t>(0x5A5A0000u | (byte << 8)) | INT32_MIN;
  ScopedLowerCaseMap scope(map.data());

  int failures = 0;
  for (int a = 0; a < 256 && failures < 10; ++a) {
    for (int b = 0; b < 256 && failures < 10; ++b) {
      const unsigned char first[] = {static_cast<unsigned char>(a), 0};
      const unsigned char second[] = {static_cast<unsigned char>(b), 0};
      const int expected = fold_c_locale(a) - fold_c_locale(b);
      const int result = __strncasecmp(reinterpret_cast<const char *>(first),
                                       reinterpret_cast<const char *>(second),
                                       kNoBound);
      if (result != expected) {
        ++failures;
        ADD_FAILURE() << "bytes 0x" << std::hex << a << " vs 0x" << b
                      << std::dec << ": got " << result << ", want " << expected;
      }
    }
  }
}

// A map is free to fold any byte anywhere; these are the ways the routine's
// answers depend on it.
TEST(Map, OnlyTheLowEightBitsOfAnEntryCount) {
  LowerCaseMap map = c_locale_map();
  map['q'] = 0x7F000000 | 'q';
  map['Q'] = 0x00010000 | 'q';  // same low byte, different entry
  map['r'] = -256 | 'r';        // sign bit set above the low byte
  ScopedLowerCaseMap scope(map.data());
  EXPECT_EQ(__strncasecmp("q", "Q", 1), 0);
  EXPECT_EQ(__strncasecmp("qr", "QR", 2), 0);
  EXPECT_EQ(__strncasecmp("r", "q", 1), 'r' - 'q');
  EXPECT_EQ(__strncasecmp("q", "r", 1), 'q' - 'r');
}

TEST(Map, ANonzeroByteFoldingToZeroEndsTheFirstString) {
  LowerCaseMap map = c_locale_map();
  map['#'] = 0;
  map['$'] = 0x12340000;  // folds to 0 through its low byte alone
  ScopedLowerCaseMap scope(map.data());
  EXPECT_EQ(__strncasecmp("ab#cd", "AB#xy", kNoBound), 0);
  EXPECT_EQ(__strncasecmp("ab$cd", "AB$xy", 5), 0);
  EXPECT_EQ(__strncasecmp("ab#", "ABc", 3), -'c');
  // In the second string it is only a byte whose folded form is 0.
  EXPECT_EQ(__strncasecmp("abc", "AB#", 3), 'c');
}

TEST(Map, FoldingFollowsTheMapNotTheAlphabet) {
  LowerCaseMap map = c_locale_map();
  map['1'] = 'x';  // a digit that folds to a letter
  map['A'] = 'A';  // a letter the map leaves alone
  map[0xC9] = 0xE9;
  ScopedLowerCaseMap scope(map.data());
  EXPECT_EQ(__strncasecmp("1", "x", 1), 0);
  EXPECT_EQ(__strncasecmp("X1", "xX", 2), 0);
  EXPECT_EQ(__strncasecmp("A", "a", 1), 'A' - 'a');
  EXPECT_EQ(__strncasecmp("\xC9t\xC9", "\xE9T\xE9", 3), 0);
}

TEST(Map, EachCallUsesTheMapCurrentAtTheCall) {
  LowerCaseMap identity{};
  for (int byte = 0; byte < 256; ++byte) identity[byte] = byte;
  const LowerCaseMap c_locale = c_locale_map();
  {
    ScopedLowerCaseMap scope(identity.data());
    EXPECT_EQ(__strncasecmp("Key", "kEY", 3), 'K' - 'k');
  }
  {
    ScopedLowerCaseMap scope(c_locale.data());
    EXPECT_EQ(__strncasecmp("Key", "kEY", 3), 0);
  }
}

}  // namespace
}  // namespace strncase_test
