// Calls racing a switch of the map pointer: each call must fold through the
// one map it found at its start, however often the pointer moves under it.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "strncase.h"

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
// stops the walk at a different place; neither stops at 40 or 56 on its own.
//
//   position   8    24   40   56   elsewhere
//   first     '1'  '3'  '7'  '6'  'm'
//   second    '2'  '5'  '4'  '9'  'm'
//
// Map A stops at 8 with '1' - '2' = -1. Map B, which also shifts 'm', stops
// at 24 with '3' - '5' = -2. A call that changes maps partway stops at 40
// or 56 (+3, -3) or runs to the end (0); one that folds the two bytes of a
// position through different maps sees 'm' against 'p' (+3, -3).
const Map kMapA = identity_with({{'5', '3'}, {'9', '6'}});
const Map kMapB = identity_with({{'2', '1'}, {'4', '7'}, {'m', 'p'}});
constexpr int kResultUnderA = -1;
constexpr int kResultUnderB = -2;

std::string marked(char at8, char at24, char at40, char at56) {
  std::string bytes(64, 'm');
  bytes[8] = at8;
  bytes[24] = at24;
  bytes[40] = at40;
  bytes[56] = at56;
  return bytes;
}

const std::string kFirst = marked('1', '3', '7', '6');
const std::string kSecond = marked('2', '5', '4', '9');

constexpr std::size_t kNoBound = std::numeric_limits<std::size_t>::max();

int compare() { return __strncasecmp(kFirst.c_str(), kSecond.c_str(), kNoBound); }

struct Tally {
  long under_a = 0;
  long under_b = 0;
  long mixed = 0;
  int first_mixed = 0;
};

TEST(MapSwitch, EachMapAloneGivesItsOwnResult) {
  __ctype_tolower = kMapA.data();
  EXPECT_EQ(compare(), kResultUnderA);
  __ctype_tolower = kMapB.data();
  EXPECT_EQ(compare(), kResultUnderB);
}

TEST(MapSwitch, EveryCallRacingASwitchUsesOneWholeMap) {
  constexpr int kCallers = 3;
  constexpr long kCallsPerCaller = 2'000'000;
  constexpr auto kTimeLimit = std::chrono::milliseconds(1500);

  __ctype_tolower = kMapA.data();
  std::atomic<int> callers_left{kCallers};
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;

  std::thread switcher([&] {
    for (bool a = false; callers_left.load(std::memory_order_relaxed) > 0; a = !a)
      __atomic_store_n(&__ctype_tolower, a ? kMapA.data() : kMapB.data(),
                       __ATOMIC_RELEASE);
  });

  std::vector<Tally> tallies(kCallers);
  std::vector<std::thread> callers;
  for (Tally &tally : tallies) {
    callers.emplace_back([&tally, deadline] {
      for (long call = 0; call < kCallsPerCaller; ++call) {
        if (call % 1024 == 0 && std::chrono::steady_clock::now() > deadline) break;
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

}  // namespace
