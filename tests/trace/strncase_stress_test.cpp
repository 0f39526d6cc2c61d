// SPDX-License-Identifier: MIT
// Calls racing a switch of the map pointer: each call must fold through the
// one map it found at its start, however often the pointer moves under it.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "strncase.h"
#include "strncase_runtime.h"

const std::int32_t *__ctype_tolower = nullptr;

namespace {

using Map = std::array<std::int32_t, 256>;

Map identity_with(std::initializer_list<std::pair<char, char>> folds) {
  Map map{};
  for (int byte = 0; byte < 256; ++byte) map[byte] = byte;
  for (auto [from, to] : folds) map[static_cast<unsigned char>(from)] = to;
  return map;
}

// Each map folds one pair in two of four marked positions equal, so each
// stops the walk at a different mark; neither stops at the third or fourth
// on its own.
//
//   mark       1st  2nd  3rd  4th  elsewhere
//   first     '1'  '3'  '7'  '6'  'm'
//   second    '2'  '5'  '4'  '9'  'm', or 'm' and 'M' in turn
//
// Map A stops at the first mark with '1' - '2' = -1. Map B, which also
// shifts 'm' and 'M', stops at the second with '3' - '5' = -2. A call that
// changes maps partway stops at the third or fourth mark (+3, -3) or runs to
// the end (0); one that folds the two bytes of a position through different
// maps sees 'm' against 'p' (+3, -3).
const Map kMapA = identity_with({{'5', '3'}, {'9', '6'}, {'M', 'm'}});
const Map kMapB = identity_with({{'2', '1'}, {'4', '7'}, {'m', 'p'}, {'M', 'p'}});
constexpr int kResultUnderA = -1;
constexpr int kResultUnderB = -2;

constexpr std::size_t kNoBound = std::numeric_limits<std::size_t>::max();

// Where the marks sit, and so which of the routine's paths a call under map
// B takes to the second: a short call, one just past a head, and long ones
// through stretches of folded and of raw-equal bytes.
struct Layout {
  const char *name;
  std::size_t length;
  std::array<std::size_t, 4> marks;
  std::size_t count;
  bool mixed_case;
  long calls_per_caller;
};

const Layout kLayouts[] = {
    {"Short", 16, {1, 5, 9, 13}, 16, true, 2'000'000},
    {"PastAHead", 64, {8, 24, 40, 56}, kNoBound, false, 2'000'000},
    {"LongMixedCase", 12'000, {8, 9'000, 10'000, 11'000}, kNoBound, true, 40'000},
    {"LongSameCase", 140'000, {8, 70'000, 100'000, 139'000}, kNoBound, false, 4'000},
};

void PrintTo(const Layout &layout, std::ostream *out) { *out << layout.name; }

struct Strings {
  std::string first;
  std::string second;
};

Strings marked(const Layout &layout) {
  Strings s{std::string(layout.length, 'm'), std::string(layout.length, 'm')};
  if (layout.mixed_case)
    for (std::size_t i = 1; i < layout.length; i += 2) s.second[i] = 'M';
  const char kFirstMarks[] = {'1', '3', '7', '6'};
  const char kSecondMarks[] = {'2', '5', '4', '9'};
  for (std::size_t mark = 0; mark < 4; ++mark) {
    s.first[layout.marks[mark]] = kFirstMarks[mark];
    s.second[layout.marks[mark]] = kSecondMarks[mark];
  }
  return s;
}

struct Tally {
  long under_a = 0;
  long under_b = 0;
  long mixed = 0;
  int first_mixed = 0;
};

class MapSwitch : public ::testing::TestWithParam<Layout> {
 protected:
  int compare() const {
    return __strncasecmp(strings_.first.c_str(), strings_.second.c_str(), GetParam().count);
  }

  const Strings strings_ = marked(GetParam());
};

TEST_P(MapSwitch, EachMapAloneGivesItsOwnResult) {
  __ctype_tolower = kMapA.data();
  EXPECT_EQ(compare(), kResultUnderA);
  __ctype_tolower = kMapB.data();
  EXPECT_EQ(compare(), kResultUnderB);
  __ctype_tolower = nullptr;
}

TEST_P(MapSwitch, EveryCallRacingASwitchUsesOneWholeMap) {
  constexpr int kCallers = 3;
  // Only a bound for a loaded machine: callers stop once they have made
  // their calls and seen both maps.
  constexpr auto kTimeLimit = std::chrono::seconds(5);
  const long calls_per_caller = GetParam().calls_per_caller;

  __ctype_tolower = kMapA.data();
  std::atomic<int> callers_left{kCallers};
  std::atomic<bool> switching{false};
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;

  // A new map is published with a release store, as locale support must.
  std::thread switcher([&] {
    for (bool a = false; callers_left.load(std::memory_order_relaxed) > 0; a = !a) {
      __atomic_store_n(&__ctype_tolower, a ? kMapA.data() : kMapB.data(),
                       __ATOMIC_RELEASE);
      switching.store(true, std::memory_order_relaxed);
    }
  });

  std::vector<Tally> tallies(kCallers);
  std::vector<std::thread> callers;
  for (Tally &tally : tallies) {
    callers.emplace_back([this, &tally, &switching, deadline, calls_per_caller] {
      while (!switching.load(std::memory_order_relaxed)) std::this_thread::yield();
      for (long call = 0;; ++call) {
        if (call % 256 == 0 &&
            ((call >= calls_per_caller && tally.under_a > 0 && tally.under_b > 0) ||
             std::chrono::steady_clock::now() > deadline))
          break;
        const int result = compare();
        if (result == kResultUnderA) {
          ++tally.under_a;
        } else if (result == kResultUnderB) {
          ++tally.under_b;
        } else if (tally.mixed++ == 0) {
          tally.first_mixed = result;
        }
      }
    });
  }
  for (std::thread &caller : callers) {
    caller.join();
    --callers_left;
  }
  switcher.join();
  __ctype_tolower = nullptr;

  Tally total;
  for (const Tally &tally : tallies) {
    total.under_a += tally.under_a;
    total.under_b += tally.under_b;
    if (total.mixed == 0) total.first_mixed = tally.first_mixed;
    total.mixed += tally.mixed;
  }
  EXPECT_EQ(total.mixed, 0) << "calls mixed two maps, the first giving "
                            << total.first_mixed;
  // Without both answers the switch never landed between calls, and the
  // race was not run.
  EXPECT_GT(total.under_a, 0);
  EXPECT_GT(total.under_b, 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, MapSwitch, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
