// SPDX-License-Identifier: MIT
// Reads stay inside what the caller owes: each string and the map sit
// against inaccessible pages, on read-only pages, so that reading one byte
// too far or writing anything faults and kills the test.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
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

// Mixed-case text. The two strings of a case hold it in opposite cases, so
// that only folding keeps the walk going, or in the same case, so that the
// raw bytes agree all the way to the stop.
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

enum class Prefix { kOppositeCase, kSameCase };

// The bytes at a stop and the result they give.
struct DecidingPair {
  unsigned char first;
  unsigned char second;
  int expected;
};

// Every stop up to 200: each of the positions the entry compares itself,
// then every offset within a block of the first folded and raw stretches
// of a long call; and stops past the longer stretches, the last past the
// longest folded stretch of 4096 positions.
std::vector<std::size_t> every_early_stop() {
  std::vector<std::size_t> stops;
  for (std::size_t stop = 0; stop <= 200; ++stop) stops.push_back(stop);
  for (std::size_t stop : {1000, 4095, 4096, 4097, 4200, 10000}) stops.push_back(stop);
  return stops;
}

class GuardPages : public ::testing::TestWithParam<Prefix> {
 protected:
  Bytes second_text(std::size_t length) {
    return text(length, GetParam() == Prefix::kOppositeCase);
  }

  // Both strings end at a page edge, so the byte after the deciding
  // position of each is unreadable.
  int compare(const Bytes &first, const Bytes &second, std::size_t count) {
    const GuardedBytes a(first);
    const GuardedBytes b(second);
    return __strncasecmp(a.chars(), b.chars(), count);
  }

  // Each pair at each early stop, after text that agrees up to it.
  void expect_at_every_early_stop(std::initializer_list<DecidingPair> pairs) {
    for (std::size_t stop : every_early_stop())
      for (const DecidingPair &pair : pairs)
        EXPECT_EQ(compare(with(text(stop, false), pair.first),
                          with(second_text(stop), pair.second), kNoBound),
                  pair.expected)
            << "stop " << stop << ", bytes " << int{pair.first} << ' ' << int{pair.second};
  }

  const LowerCaseMap map_ = c_locale_map();
  ScopedLowerCaseMap scope_{map_.data()};
};

// Stops within the entry's positions, on both sides of the edges of the
// first blocks and stretches, and far into a long call.
constexpr std::size_t kStops[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31,
                                  32, 33, 63, 64, 65, 100, 255, 4095, 4096};

TEST_P(GuardPages, StopAtADifference) {
  for (std::size_t stop : kStops)
    EXPECT_EQ(compare(with(text(stop, false), 'm'), with(second_text(stop), 'N'), kNoBound),
              'm' - 'n') << "stop " << stop;
}

TEST_P(GuardPages, StopAtTheFirstStringsEnd) {
  for (std::size_t stop : kStops)
    EXPECT_EQ(compare(with(text(stop, false), 0), with(second_text(stop), 'Q'), kNoBound),
              -'q') << "stop " << stop;
}

TEST_P(GuardPages, StopAtTheSecondStringsEnd) {
  for (std::size_t stop : kStops)
    EXPECT_EQ(compare(with(text(stop, false), 'q'), with(second_text(stop), 0), kNoBound),
              'q') << "stop " << stop;
}

TEST_P(GuardPages, StopAtBothEnds) {
  for (std::size_t stop : kStops)
    EXPECT_EQ(compare(with(text(stop, false), 0), with(second_text(stop), 0), kNoBound), 0)
        << "stop " << stop;
}

TEST_P(GuardPages, StopWhenTheCountIsUsedUp) {
  for (std::size_t stop : kStops) {
    if (stop == 0) continue;
    EXPECT_EQ(compare(text(stop, false), second_text(stop), stop), 0) << "count " << stop;
  }
}

// Each kind of stop with the count ending one to eight positions after it:
// for every stop past the entry's positions some count puts it among the
// last positions of a long call, those after its whole blocks of eight,
// which are compared one at a time. Where both strings end there, the
// folded bytes agree and the count goes on, but the walk must stop: the
// next byte of each lies past a guard page.
TEST_P(GuardPages, StopAmongTheLastPositionsOfTheCount) {
  const DecidingPair pairs[] = {{'m', 'N', 'm' - 'n'}, {0, 'Q', -'q'}, {'q', 0, 'q'}, {0, 0, 0}};
  for (std::size_t stop : kStops)
    for (std::size_t after = 1; after <= 8; ++after)
      for (const DecidingPair &pair : pairs)
        EXPECT_EQ(compare(with(text(stop, false), pair.first),
                          with(second_text(stop), pair.second), stop + after),
                  pair.expected)
            << "stop " << stop << ", count " << stop + after << ", bytes " << int{pair.first}
            << ' ' << int{pair.second};
}

TEST_P(GuardPages, StringsOfDifferentAlignments) {
  // The second string's page offset moves against the first's.
  for (std::size_t shift = 0; shift < 16; ++shift) {
    for (std::size_t stop : {std::size_t{5}, std::size_t{37}}) {
      const Bytes first = with(text(stop, false), 0);
      const Bytes second = with(second_text(stop + shift), 0);
      const int expected = shift == 0 ? 0 : -static_cast<int>(map_[second[stop]] & 0xFF);
      EXPECT_EQ(compare(first, second, kNoBound), expected)
          << "stop " << stop << ", shift " << shift;
    }
  }
}

// Strings that agree to the end of the count, whose last owed byte sits
// against the guard page, with counts around 64 Ki and 128 Ki positions:
// long calls whose last positions, those left after the whole blocks, take
// every number a block allows, and in same-case text raw blocks that run
// tens of thousands of positions with the count tested only at their end.
// The last owed byte also decides once, so a walk that stops short of it
// shows too.
TEST_P(GuardPages, CountsAroundTheLongestStretch) {
  constexpr std::size_t kLongest = std::size_t{1} << 16;
  std::vector<std::size_t> counts;
  for (std::size_t count = kLongest - 40; count <= kLongest + 80; ++count)
    counts.push_back(count);
  for (std::size_t count = 2 * kLongest - 8; count <= 2 * kLongest + 72; count += 3)
    counts.push_back(count);
  const Bytes first = text(counts.back(), false);
  const Bytes second = second_text(counts.back());
  for (std::size_t count : counts) {
    Bytes a(first.begin(), first.begin() + count);
    Bytes b(second.begin(), second.begin() + count);
    EXPECT_EQ(compare(a, b, count), 0) << "count " << count;
    a.back() = 'm';
    b.back() = 'N';
    EXPECT_EQ(compare(a, b, count), 'm' - 'n') << "count " << count;
  }
}

// The largest results, from the byte pair that decides them: an answer that
// a block keeps apart from "all agree" must not be mistaken for it.
TEST_P(GuardPages, ExtremeResultsAtEveryStop) {
  expect_at_every_early_stop({{0, 0xFF, -255}, {0xFF, 0, 255}, {0x01, 0xFF, -254},
                              {0xFF, 0x01, 254}});
}

// Bytes that differ as stored but both fold to 0 end the first string: the
// walk stops there with 0 and reads no further, where a routine that tests
// only for a difference once raw bytes disagree would run on.
TEST_P(GuardPages, DifferentBytesFoldingToZeroEndTheWalk) {
  LowerCaseMap map = c_locale_map();
  map['#'] = 0;
  map['$'] = 0x100;  // folds to 0 through its low byte alone
  ScopedLowerCaseMap scope(map.data());
  expect_at_every_early_stop({{'#', '$', 0}, {'$', '#', 0}, {'#', 0, 0}, {0, '$', 0},
                              {'#', 'q', -'q'}, {'q', '$', 'q'}});
}

INSTANTIATE_TEST_SUITE_P(BothCases, GuardPages,
                         ::testing::Values(Prefix::kOppositeCase, Prefix::kSameCase),
                         [](const ::testing::TestParamInfo<Prefix> &info) {
                           return info.param == Prefix::kSameCase ? "SameCase"
                                                                  : "OppositeCase";
                         });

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

// The highest pages the process can map, found by stepping down from the
// top of the 32-bit address space: a string there ends within a block of
// 4 GiB, so the end of a block computed from a large count wraps past it.
class TopOfAddressSpace {
 public:
  static constexpr std::size_t kMostPages = 4;

  TopOfAddressSpace() {
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    for (std::uintptr_t at = -page; at >= 0xF0000000u; at -= page) {
      if (map_at(at, page)) {
        start_ = reinterpret_cast<unsigned char *>(at);
        end_ = start_ + page;
        break;
      }
    }
    while (start_ != nullptr && size() < kMostPages * page &&
           map_at(reinterpret_cast<std::uintptr_t>(start_) - page, page))
      start_ -= page;
  }
  ~TopOfAddressSpace() {
    if (start_ != nullptr) munmap(start_, size());
  }
  TopOfAddressSpace(const TopOfAddressSpace &) = delete;
  TopOfAddressSpace &operator=(const TopOfAddressSpace &) = delete;

  bool mapped() const { return start_ != nullptr; }
  std::size_t size() const { return static_cast<std::size_t>(end_ - start_); }

  // Writes bytes so that the last one is the last byte of the mapping.
  const char *place(const Bytes &bytes) {
    protect(PROT_READ | PROT_WRITE);
    unsigned char *at = end_ - bytes.size();
    std::memcpy(at, bytes.data(), bytes.size());
    protect(PROT_READ);
    return reinterpret_cast<const char *>(at);
  }

 private:
  // Without MAP_FIXED_NOREPLACE an older kernel takes the address as a hint.
  static bool map_at(std::uintptr_t at, std::uintptr_t size) {
    void *want = reinterpret_cast<void *>(at);
    void *got = mmap(want, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == want) return true;
    if (got != MAP_FAILED) munmap(got, size);
    return false;
  }
  void protect(int protection) {
    ASSERT_EQ(mprotect(start_, size(), protection), 0);
  }

  unsigned char *start_ = nullptr;
  unsigned char *end_ = nullptr;
};

TEST(TopOfAddressSpace, LargeCountsStopAtStringsThatEndThere) {
  TopOfAddressSpace top;
  if (!top.mapped()) GTEST_SKIP() << "no page free near the top of the address space";
  const LowerCaseMap map = c_locale_map();
  ScopedLowerCaseMap scope(map.data());

  const std::size_t counts[] = {kNoBound, kNoBound - 7, 0xFFFF0000u, 0x80000000u,
                                (std::size_t{1} << 16) + 17};
  for (std::size_t length : {std::size_t{5}, std::size_t{17}, std::size_t{100},
                             std::size_t{4000}, top.size() - 1}) {
    const char *high = top.place(with(text(length, false), 0));
    for (bool upper : {false, true}) {
      const Bytes low_text = with(text(length, upper), 0);
      const GuardedBytes low(low_text);
      const Bytes longer_text = with(with(text(length, upper), 'q'), 0);
      const GuardedBytes longer(longer_text);
      for (std::size_t count : counts) {
        EXPECT_EQ(__strncasecmp(high, low.chars(), count), 0) << length << ' ' << count;
        EXPECT_EQ(__strncasecmp(low.chars(), high, count), 0) << length << ' ' << count;
        EXPECT_EQ(__strncasecmp(high, longer.chars(), count), -'q') << length << ' ' << count;
        EXPECT_EQ(__strncasecmp(longer.chars(), high, count), 'q') << length << ' ' << count;
      }
    }
  }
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
