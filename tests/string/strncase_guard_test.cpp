// Reads stay inside what the caller owes: each string and the map sit
// against inaccessible pages, on read-only pages, so that reading one byte
// too far or writing anything faults and kills the test.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "guarded_bytes.h"
#include "lower_case_map.h"
#include "strncase.h"

namespace strncase_test {
namespace {

using Bytes = std::vector<unsigned char>;
constexpr std::size_t kNoBound = std::numeric_limits<std::size_t>::max();

// Mixed-case text, so that long equal runs exercise the folding path.
Bytes text(std::size_t length, bool upper) {
  Bytes bytes;
  for (std::size_t i = 0; i < length; ++i) {
    const char letter = static_cast<char>('a' + (i * 7) % 26);
    bytes.push_back(upper != (i % 3 == 0) ? letter - 32 : letter);
  }
  return bytes;
}

Bytes with(Bytes bytes, unsigned char last) {
  bytes.push_back(last);
  return bytes;
}

class GuardPages : public ::testing::Test {
 protected:
  // Both strings end at a page edge, so the byte after the deciding
  // position of each is unreadable.
  int compare(const Bytes &first, const Bytes &second, std::size_t count) {
    const GuardedBytes a(first);
    const GuardedBytes b(second);
    return __strncasecmp(a.chars(), b.chars(), count);
  }

  const LowerCaseMap map_ = c_locale_map();
  ScopedLowerCaseMap scope_{map_.data()};
};

// Stop positions from the first byte to past what an unrolled loop handles
// in one step, at every alignment.
constexpr std::size_t kStops[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31,
                                  32, 33, 63, 64, 65, 100, 255, 4095, 4096};

TEST_F(GuardPages, StopAtADifference) {
  for (std::size_t stop : kStops)
    EXPECT_EQ(compare(with(text(stop, false), 'm'), with(text(stop, true), 'N'), kNoBound),
              'm' - 'n') << "stop " << stop;
}

TEST_F(GuardPages, StopAtTheFirstStringsEnd) {
  for (std::size_t stop : kStops)
    EXPECT_EQ(compare(with(text(stop, false), 0), with(text(stop, true), 'Q'), kNoBound),
              -'q') << "stop " << stop;
}

TEST_F(GuardPages, StopAtTheSecondStringsEnd) {
  for (std::size_t stop : kStops)
    EXPECT_EQ(compare(with(text(stop, false), 'q'), with(text(stop, true), 0), kNoBound),
              'q') << "stop " << stop;
}

TEST_F(GuardPages, StopAtBothEnds) {
  for (std::size_t stop : kStops)
    EXPECT_EQ(compare(with(text(stop, false), 0), with(text(stop, true), 0), kNoBound), 0)
        << "stop " << stop;
}

TEST_F(GuardPages, StopWhenTheCountIsUsedUp) {
  for (std::size_t stop : kStops) {
    if (stop == 0) continue;
    EXPECT_EQ(compare(text(stop, false), text(stop, true), stop), 0) << "count " << stop;
  }
}

TEST_F(GuardPages, StringsOfDifferentAlignments) {
  // The second string's page offset moves against the first's.
  for (std::size_t shift = 0; shift < 16; ++shift) {
    for (std::size_t stop : {std::size_t{5}, std::size_t{37}}) {
      const Bytes first = with(text(stop, false), 0);
      const Bytes second = with(text(stop + shift, true), 0);
      const int expected = shift == 0 ? 0 : -static_cast<int>(map_[second[stop]] & 0xFF);
      EXPECT_EQ(compare(first, second, kNoBound), expected)
          << "stop " << stop << ", shift " << shift;
    }
  }
}

TEST(NoReads, EqualAddressesAnswerZeroUnread) {
  const char *nowhere = inaccessible_address();
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, kNoBound})
    EXPECT_EQ(__strncasecmp(nowhere, nowhere, count), 0) << count;
}

TEST(NoReads, ZeroCountAnswersZeroUnread) {
  const char *nowhere = inaccessible_address();
  EXPECT_EQ(__strncasecmp(nowhere, nowhere + 1, 0), 0);
  EXPECT_EQ(__strncasecmp(nowhere, nullptr, 0), 0);
}

TEST(NoReads, ShortcutsDoNotReadTheMap) {
  ScopedLowerCaseMap unreadable(reinterpret_cast<const int32_t *>(inaccessible_address()));
  const char *nowhere = inaccessible_address();
  EXPECT_EQ(__strncasecmp("a", "b", 0), 0);
  EXPECT_EQ(__strncasecmp(nowhere, nowhere, kNoBound), 0);
}

// The map has exactly 256 entries, against a guard page on one side and the
// other: reading entry 256 or entry -1 faults.
TEST(GuardedMap, OnlyEntriesZeroTo255AreRead) {
  const LowerCaseMap c_locale = c_locale_map();
  Bytes entries(sizeof c_locale);
  std::memcpy(entries.data(), c_locale.data(), sizeof c_locale);

  Bytes all_bytes;
  for (int byte = 255; byte >= 1; --byte) all_bytes.push_back(byte);
  Bytes all_upper = all_bytes;
  for (unsigned char &c : all_upper) c = c >= 'a' && c <= 'z' ? c - 32 : c;
  all_bytes.push_back(0);
  all_upper.push_back(0);

  for (auto edge : {GuardedBytes::Edge::kEnd, GuardedBytes::Edge::kStart}) {
    const GuardedBytes map(entries, edge);
    ScopedLowerCaseMap scope(reinterpret_cast<const int32_t *>(map.bytes()));
    EXPECT_EQ(__strncasecmp(reinterpret_cast<const char *>(all_bytes.data()),
                            reinterpret_cast<const char *>(all_upper.data()), kNoBound),
              0);
    EXPECT_EQ(__strncasecmp("\xFF", "\x01", 1), 254);
    EXPECT_EQ(__strncasecmp("", "\xFF", 1), -255);
  }
}

}  // namespace
}  // namespace strncase_test
