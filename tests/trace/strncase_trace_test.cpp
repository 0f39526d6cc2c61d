// SPDX-License-Identifier: MIT
// Every memory access of the routine, traced: what it reads, how often and
// in what order. Each string, the map and the map pointer sit in watched
// pages with watched bytes all around them, so a read before, after or
// between the bytes that decide the result is caught with its address.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "read_tracer.h"
#include "strncase.h"

namespace strncase_trace {
namespace {

constexpr std::size_t kNoBound = std::numeric_limits<std::size_t>::max();
constexpr unsigned char kFoldsToZero = 0x7F;
constexpr std::size_t kMapOffset = 1024;  // leaves entries -1 and 256 watched

bool folds_up(int byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 0xC0 && byte <= 0xDE && byte != 0xD7);
}

// Letters fold as in Latin-1, one more byte ends the first string, and every
// entry carries bits above the low eight. The entries around the map are junk.
void fill_map(std::int32_t *entries) {
  for (int index = -256; index < 512; ++index) entries[index] = 0x3C3C3C3C;
  for (int byte = 0; byte < 256; ++byte) {
    const int folded = folds_up(byte) ? byte + 0x20 : byte;
    entries[byte] = static_cast<std::int32_t>(0x5A5A0000u | (byte << 8) | folded);
  }
  entries[kFoldsToZero] = 0x12340000;
}

enum class Target { kPointer, kFirst, kSecond, kMap, kUnknown };

// An access, told by what it fell on; the offset is in bytes from the
// string's start, the map's entry 0, or the pointer.
struct Touch {
  Target target;
  std::ptrdiff_t offset;
  bool write;
};

// Two strings, the map and the pointer under one tracer.
class TracedMemory {
 public:
  TracedMemory() {
    tracer_.watch(ctype_pointer_page(), page_size());
    tracer_.watch(first_pages_);
    tracer_.watch(second_pages_);
    tracer_.watch(map_pages_);
    fill_map(map());
    __ctype_tolower = map();
  }
  ~TracedMemory() { __ctype_tolower = nullptr; }

  // The strings start 64 bytes before a page boundary, shifted by the
  // alignment, so longer ones run across it.
  const char *place_first(const std::string &bytes, std::size_t alignment) {
    return first_ = place(first_pages_, bytes, alignment);
  }
  const char *place_second(const std::string &bytes, std::size_t alignment) {
    return second_ = place(second_pages_, bytes, alignment);
  }

  std::vector<Touch> trace_call(const char *first, const char *second,
                                std::size_t count, int &result) {
    const std::vector<Access> trace =
        tracer_.trace([&] { result = __strncasecmp(first, second, count); });
    std::vector<Touch> touches;
    for (const Access &access : trace) touches.push_back(classify(access));
    return touches;
  }

 private:
  std::int32_t *map() {
    return reinterpret_cast<std::int32_t *>(map_pages_.data() + kMapOffset);
  }

  static const char *place(WatchedPages &pages, const std::string &bytes,
                           std::size_t alignment) {
    std::fill(pages.data(), pages.data() + pages.size(), 'j');
    unsigned char *start = pages.data() + page_size() - 64 + alignment;
    std::copy(bytes.begin(), bytes.end(), start);
    return reinterpret_cast<const char *>(start);
  }

  static bool inside(std::uintptr_t address, const WatchedPages &pages) {
    const auto begin = reinterpret_cast<std::uintptr_t>(pages.data());
    return address >= begin && address - begin < pages.size();
  }

  Touch classify(const Access &access) {
    const std::uintptr_t address = access.address;
    auto from = [&](const void *origin) {
      return static_cast<std::ptrdiff_t>(address -
                                         reinterpret_cast<std::uintptr_t>(origin));
    };
    if (inside(address, first_pages_))
      return {Target::kFirst, from(first_), access.write};
    if (inside(address, second_pages_))
      return {Target::kSecond, from(second_), access.write};
    if (inside(address, map_pages_)) return {Target::kMap, from(map()), access.write};
    if (address - reinterpret_cast<std::uintptr_t>(ctype_pointer_page()) <
        page_size())
      return {Target::kPointer, from(&__ctype_tolower), access.write};
    return {Target::kUnknown, 0, access.write};
  }

  WatchedPages first_pages_{2};
  WatchedPages second_pages_{2};
  WatchedPages map_pages_{1};
  ReadTracer tracer_;
  const char *first_ = nullptr;
  const char *second_ = nullptr;
};

std::string describe(const std::vector<Touch> &touches) {
  static const char *const kNames[] = {"pointer", "first", "second", "map", "?"};
  std::ostringstream out;
  for (const Touch &touch : touches)
    out << kNames[static_cast<int>(touch.target)] << (touch.write ? " write " : "@")
        << touch.offset << ' ';
  return out.str();
}

// ---------------------------------------------------------------------------
// The shortcuts touch nothing, not even the pointer.

class Shortcuts : public ::testing::Test {
 protected:
  TracedMemory memory_;
};

TEST_F(Shortcuts, EqualAddressesReadNothingWhateverTheCount) {
  const char *const bytes = memory_.place_first(std::string("aBc\0", 4), 3);
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{64}, kNoBound}) {
    int result = -1;
    const std::vector<Touch> touches = memory_.trace_call(bytes, bytes, count, result);
    EXPECT_EQ(result, 0) << "count " << count;
    EXPECT_TRUE(touches.empty()) << "count " << count << ": " << describe(touches);
  }
}

TEST_F(Shortcuts, ZeroCountReadsNothing) {
  const char *const first = memory_.place_first(std::string("abc\0", 4), 0);
  const char *const second = memory_.place_second(std::string("xyz\0", 4), 1);
  int result = -1;
  const std::vector<Touch> touches = memory_.trace_call(first, second, 0, result);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(touches.empty()) << describe(touches);
}

// ---------------------------------------------------------------------------
// Calls that compare: one for each way a walk can stop, at positions chosen
// to land on every remainder that an unrolled loop by 4, 8 or 16 could
// treat apart, with both strings at several alignments. The longest run
// past a hundred bytes, so that a routine which changes its stride partway
// is watched through the change.

enum class StopKind {
  kDifference,
  kDifferenceAtLastCountedPosition,
  kFirstStringEnds,
  kSecondStringEnds,
  kCountUsedUp,
  kByteFoldingToZero,
  kBothStringsEnd,
};

// What the strings hold before the stop: bytes that fold alike but mostly
// differ as stored, or the very same bytes, which a routine may compare
// without folding both.
// kSameBytesButSomeCase stores the same bytes but now and then the other
// case, so that the same-case stretches stop at those positions and go on.
enum class Prefix { kFoldsAlike, kSameBytes, kSameBytesButSomeCase };

struct Walk {
  StopKind stop;
  Prefix prefix;
};

const std::size_t kStops[] = {0,  1,  2,  3,  4,  5,  7,  8,  9,  15, 16,  17,
                              23, 31, 32, 33, 40, 47, 48, 63, 64, 69, 95, 130};

struct Alignments {
  std::size_t first;
  std::size_t second;
};
const Alignments kAlignments[] = {{0, 0}, {1, 3}, {6, 13}, {15, 8}};

struct Comparison {
  std::string first;
  std::string second;
  std::size_t count;
  int expected;
};

// Bytes that fold equal but mostly differ as stored, so that only folding
// keeps the walk going; some above 0x7F, where a signed byte would index
// the map below its start.
char prefix_byte(std::size_t position, bool upper) {
  if (position % 7 == 6) return static_cast<char>(upper ? 0xC9 : 0xE9);
  if (position % 11 == 10) return static_cast<char>(0xFF);
  const char letter = static_cast<char>('a' + position % 26);
  return (position / 3 % 2 == 0) == upper ? letter - ('a' - 'A') : letter;
}

// Both strings run on, equal, after the stop, so a read past it finds
// plausible bytes rather than an end.
Comparison make_comparison(Walk walk, std::size_t stop) {
  Comparison c;
  for (std::size_t i = 0; i < stop; ++i) {
    c.first += prefix_byte(i, false);
    c.second += prefix_byte(i, walk.prefix == Prefix::kFoldsAlike ||
                                   (walk.prefix == Prefix::kSameBytesButSomeCase && i % 10 == 9));
  }
  auto stop_with = [&](char first, char second, std::size_t count, int expected) {
    c.first += first;
    c.second += second;
    c.count = count;
    c.expected = expected;
  };
  switch (walk.stop) {
    case StopKind::kDifference:
      stop_with('m', 'R', kNoBound, 'm' - 'r');
      break;
    case StopKind::kDifferenceAtLastCountedPosition:
      stop_with('W', 'b', stop + 1, 'w' - 'b');
      break;
    case StopKind::kFirstStringEnds:
      stop_with('\0', 'K', kNoBound, -'k');
      break;
    case StopKind::kSecondStringEnds:
      stop_with('k', '\0', stop + 20, 'k');
      break;
    case StopKind::kCountUsedUp:
      stop_with('x', 'X', stop + 1, 0);
      break;
    case StopKind::kByteFoldingToZero:
      stop_with(static_cast<char>(kFoldsToZero), 'Q', kNoBound, -'q');
      break;
    case StopKind::kBothStringsEnd:
      stop_with('\0', '\0', kNoBound, 0);
      break;
  }
  c.first += "ThEn SoMe MoRe";
  c.second += "tHeN sOmE mOrE";
  c.first += '\0';
  c.second += '\0';
  return c;
}

// One traced call for each stop position and alignment, for a kind of stop.
struct TracedCase {
  std::size_t stop;
  Alignments alignments;
  Comparison comparison;
  int result;
  std::vector<Touch> touches;
};

std::string describe(const TracedCase &c) {
  std::ostringstream out;
  out << "stop " << c.stop << ", alignments " << c.alignments.first << '/'
      << c.alignments.second << ", count " << c.comparison.count
      << "\n  trace: " << describe(c.touches);
  return out.str();
}

class StoppedWalk : public ::testing::TestWithParam<Walk> {
 protected:
  // Traced once per kind of walk and shared by the tests of that kind:
  // single-stepping every access is the slow part.
  const std::vector<TracedCase> &trace_every_case() {
    static std::map<std::pair<StopKind, Prefix>, std::vector<TracedCase>> traced;
    const Walk walk = GetParam();
    std::vector<TracedCase> &cases = traced[{walk.stop, walk.prefix}];
    if (!cases.empty()) return cases;
    for (std::size_t stop : kStops) {
      for (const Alignments &alignments : kAlignments) {
        TracedCase c{stop, alignments, make_comparison(walk, stop), 0, {}};
        const char *first = memory_.place_first(c.comparison.first, alignments.first);
        const char *second =
            memory_.place_second(c.comparison.second, alignments.second);
        c.touches = memory_.trace_call(first, second, c.comparison.count, c.result);
        cases.push_back(std::move(c));
      }
    }
    return cases;
  }

  TracedMemory memory_;
};

std::vector<std::ptrdiff_t> offsets_in(const std::vector<Touch> &touches,
                                       Target target) {
  std::vector<std::ptrdiff_t> offsets;
  for (const Touch &touch : touches)
    if (touch.target == target) offsets.push_back(touch.offset);
  return offsets;
}

// Each position 0..stop read exactly once, nothing else.
::testing::AssertionResult reads_up_to_stop_once(const std::vector<std::ptrdiff_t> &offsets,
                                                 std::size_t stop) {
  std::vector<int> times(stop + 1);
  std::ostringstream faults;
  for (std::ptrdiff_t offset : offsets) {
    if (offset < 0 || static_cast<std::size_t>(offset) > stop)
      faults << " read at " << offset << ';';
    else
      ++times[offset];
  }
  for (std::size_t position = 0; position <= stop; ++position)
    if (times[position] != 1)
      faults << " position " << position << " read " << times[position] << " times;";
  if (faults.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << faults.str();
}

TEST_P(StoppedWalk, GivesTheResultOfTheStop) {
  for (const TracedCase &c : trace_every_case())
    EXPECT_EQ(c.result, c.comparison.expected) << describe(c);
}

TEST_P(StoppedWalk, ReadsEachStringUpToTheStopExactlyOnce) {
  for (const TracedCase &c : trace_every_case()) {
    EXPECT_TRUE(reads_up_to_stop_once(offsets_in(c.touches, Target::kFirst), c.stop))
        << "first string, " << describe(c);
    EXPECT_TRUE(reads_up_to_stop_once(offsets_in(c.touches, Target::kSecond), c.stop))
        << "second string, " << describe(c);
  }
}

TEST_P(StoppedWalk, ReadsThePointerOnceBeforeAnyByte) {
  for (const TracedCase &c : trace_every_case()) {
    const std::vector<std::ptrdiff_t> reads = offsets_in(c.touches, Target::kPointer);
    ASSERT_EQ(reads.size(), 1u) << describe(c);
    EXPECT_EQ(reads[0], 0) << describe(c);
    ASSERT_FALSE(c.touches.empty());
    EXPECT_EQ(c.touches.front().target, Target::kPointer) << describe(c);
  }
}

// Only entries 0..255, whole entries from their first byte, and only those
// of bytes the walk compared: an entry of a byte at no read position means
// a lookup of a byte the routine had no business reading. The second
// string's entry may be skipped where the raw bytes are equal; the first
// string's at the stop decides the result and cannot be.
TEST_P(StoppedWalk, LooksUpOnlyTheEntriesOfComparedBytes) {
  for (const TracedCase &c : trace_every_case()) {
    std::set<std::ptrdiff_t> compared;
    for (std::size_t i = 0; i <= c.stop; ++i) {
      compared.insert(static_cast<unsigned char>(c.comparison.first[i]));
      compared.insert(static_cast<unsigned char>(c.comparison.second[i]));
    }
    const std::vector<std::ptrdiff_t> reads = offsets_in(c.touches, Target::kMap);
    for (std::ptrdiff_t offset : reads) {
      EXPECT_EQ(offset % 4, 0) << "map byte " << offset << ", " << describe(c);
      const std::ptrdiff_t entry = offset >= 0 ? offset / 4 : (offset - 3) / 4;
      EXPECT_TRUE(compared.count(entry) == 1) << "entry " << entry << ", " << describe(c);
    }
    EXPECT_LE(reads.size(), 2 * (c.stop + 1)) << "more than one lookup per byte, "
                                              << describe(c);
    const auto stop_byte = static_cast<unsigned char>(c.comparison.first[c.stop]);
    EXPECT_NE(std::find(reads.begin(), reads.end(), 4 * std::ptrdiff_t{stop_byte}),
              reads.end())
        << "no lookup of the first string's byte at the stop, " << describe(c);
  }
}

// One lookup per byte: the map reads made after a position's bytes and
// before the next position's belong to that position, and may be only the
// entries of its two bytes, each once. A routine that folds a byte it has
// already folded reads no wrong memory and returns the right answer, so
// only this count tells it apart.
::testing::AssertionResult looks_up_each_byte_once(const TracedCase &c) {
  std::ostringstream faults;
  std::ptrdiff_t position = -1;
  std::map<std::ptrdiff_t, std::multiset<std::ptrdiff_t>> entries_at;
  for (const Touch &touch : c.touches) {
    if (touch.target == Target::kFirst || touch.target == Target::kSecond)
      position = std::max(position, touch.offset);
    else if (touch.target == Target::kMap)
      entries_at[position].insert(touch.offset >= 0 ? touch.offset / 4 : (touch.offset - 3) / 4);
  }
  for (const auto &[at, entries] : entries_at) {
    if (at < 0 || static_cast<std::size_t>(at) > c.stop) {
      faults << " lookup before any byte or past the stop, at " << at << ';';
      continue;
    }
    std::multiset<std::ptrdiff_t> bytes = {
        static_cast<unsigned char>(c.comparison.first[at]),
        static_cast<unsigned char>(c.comparison.second[at])};
    for (std::ptrdiff_t entry : entries) {
      const auto match = bytes.find(entry);
      if (match == bytes.end()) {
        faults << " position " << at << " looks up entry " << entry << " once too often;";
      } else {
        bytes.erase(match);
      }
    }
  }
  if (faults.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << faults.str();
}

TEST_P(StoppedWalk, LooksUpEachComparedByteAtMostOnce) {
  for (const TracedCase &c : trace_every_case())
    EXPECT_TRUE(looks_up_each_byte_once(c)) << describe(c);
}

TEST_P(StoppedWalk, WritesNothing) {
  for (const TracedCase &c : trace_every_case())
    for (const Touch &touch : c.touches) EXPECT_FALSE(touch.write) << describe(c);
}

std::string name_of(const ::testing::TestParamInfo<Walk> &info) {
  static const char *const kNames[] = {
      "Difference",      "DifferenceAtLastCountedPosition",
      "FirstStringEnds", "SecondStringEnds",
      "CountUsedUp",     "ByteFoldingToZero",
      "BothStringsEnd"};
  return std::string(kNames[static_cast<int>(info.param.stop)]) +
         (info.param.prefix == Prefix::kSameBytes               ? "AfterSameBytes"
          : info.param.prefix == Prefix::kSameBytesButSomeCase ? "AfterSameBytesButSomeCase"
                                                               : "");
}

std::vector<Walk> every_walk() {
  std::vector<Walk> walks;
  for (Prefix prefix : {Prefix::kFoldsAlike, Prefix::kSameBytes})
    for (StopKind stop : {StopKind::kDifference, StopKind::kDifferenceAtLastCountedPosition,
                          StopKind::kFirstStringEnds, StopKind::kSecondStringEnds,
                          StopKind::kCountUsedUp, StopKind::kByteFoldingToZero,
                          StopKind::kBothStringsEnd})
      walks.push_back({stop, prefix});
  for (StopKind stop : {StopKind::kDifference, StopKind::kCountUsedUp})
    walks.push_back({stop, Prefix::kSameBytesButSomeCase});
  return walks;
}

INSTANTIATE_TEST_SUITE_P(EveryStop, StoppedWalk, ::testing::ValuesIn(every_walk()),
                         name_of);

// ---------------------------------------------------------------------------
// Long calls, with only the pointer watched so that they run at full speed
// between its reads: each stop kind, after stretches long enough that the
// routine has changed its stride and recomputed its bounds many times, still
// reads the pointer once.

class LongCall : public ::testing::Test {
 protected:
  LongCall() : entries_(3 * 256) {
    fill_map(map());
    tracer_.watch(ctype_pointer_page(), page_size());
    __ctype_tolower = map();
  }
  ~LongCall() override { __ctype_tolower = nullptr; }

  // fill_map writes the junk entries on either side of the map as well.
  std::int32_t *map() { return entries_.data() + 256; }

  std::vector<std::int32_t> entries_;
  ReadTracer tracer_;
};

TEST_F(LongCall, ReadsThePointerOnceWhereverItStops) {
  for (const Walk &walk : every_walk()) {
    for (std::size_t stop : {std::size_t{200}, std::size_t{5000}, std::size_t{65600},
                             std::size_t{140000}}) {
      const Comparison c = make_comparison(walk, stop);
      int result = 0;
      const std::vector<Access> trace = tracer_.trace(
          [&] { result = __strncasecmp(c.first.c_str(), c.second.c_str(), c.count); });
      const ::testing::TestParamInfo<Walk> named(walk, 0);
      EXPECT_EQ(result, c.expected) << name_of(named) << ", stop " << stop;
      EXPECT_EQ(trace.size(), 1u) << name_of(named) << ", stop " << stop;
      for (const Access &access : trace) EXPECT_FALSE(access.write);
    }
  }
}

// The same stops with the count ending a few positions after them, so that
// the stop falls among a long call's last positions, which are compared one
// at a time after the blocks: the end of the first string there is an exit
// of its own.
TEST_F(LongCall, ReadsThePointerOnceWhereTheLastPositionsStop) {
  for (StopKind kind : {StopKind::kFirstStringEnds, StopKind::kByteFoldingToZero,
                        StopKind::kBothStringsEnd, StopKind::kDifference}) {
    for (std::size_t stop : {std::size_t{200}, std::size_t{5000}}) {
      for (std::size_t after = 1; after <= 8; ++after) {
        Comparison c = make_comparison({kind, Prefix::kFoldsAlike}, stop);
        c.count = stop + after;
        int result = 0;
        const std::vector<Access> trace = tracer_.trace(
            [&] { result = __strncasecmp(c.first.c_str(), c.second.c_str(), c.count); });
        const ::testing::TestParamInfo<Walk> named({kind, Prefix::kFoldsAlike}, 0);
        EXPECT_EQ(result, c.expected) << name_of(named) << ", stop " << stop << ", count " << c.count;
        EXPECT_EQ(trace.size(), 1u) << name_of(named) << ", stop " << stop << ", count " << c.count;
      }
    }
  }
}

}  // namespace
}  // namespace strncase_trace
