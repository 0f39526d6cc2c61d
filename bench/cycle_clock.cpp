// SPDX-License-Identifier: MIT
#include "cycle_clock.h"

#include <chrono>

namespace bench {
namespace {

constexpr std::uint32_t kAddsPerRound = 100;

// The loop's own decrement and branch run beside the chain on other ALUs,
// so each round costs kAddsPerRound cycles.
void dependent_adds(std::uint32_t rounds) {
  // Each add needs the sum before it, so the adds cannot overlap. The count must be at least 1:
  // from 0 the decrement wraps and the loop runs 2^32 rounds.
  std::uint32_t chain = 0;
  asm volatile(
      "1:\n\t"
      ".rept 100\n\t"
      "add $1, %[chain]\n\t"
      ".endr\n\t"
      "dec %[rounds]\n\t"
      "jnz 1b"
      : [chain] "+r"(chain), [rounds] "+r"(rounds)
      :
      : "cc");
}
static_assert(kAddsPerRound == 100, "the .rept count above");

}  // namespace

CycleCalibration calibrate_cycles(std::uint32_t rounds, int trials) {
  using Clock = std::chrono::steady_clock;
  CycleCalibration best{0.0, 0.0};
  double fewest_ticks = 0.0;
  for (int trial = 0; trial < trials; ++trial) {
    const auto start_time = Clock::now();
    const std::uint64_t start_ticks = timestamp();
    dependent_adds(rounds);
    const std::uint64_t end_ticks = timestamp();
    const auto end_time = Clock::now();
    const double ticks = static_cast<double>(end_ticks - start_ticks);
    const double ns = std::chrono::duration<double, std::nano>(end_time - start_time).count();
    // Both rates come from the one trial with the fewest ticks, so they belong together; with no
    // trials both stay 0.
    if (trial == 0 || ticks < fewest_ticks) {
      fewest_ticks = ticks;
      best.ticks_per_ns = ticks / ns;
      // Multiplied as double, so a large round count cannot overflow 32 bits: 6,000 rounds are
      // 600,000 cycles, which over 400,000 ticks give 1.5.
      best.cycles_per_tick = double{kAddsPerRound} * rounds / ticks;
    }
  }
  return best;
}

}  // namespace bench
