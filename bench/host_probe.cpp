// SPDX-License-Identifier: MIT
#include "host_probe.h"

#include <algorithm>

#include "cycle_clock.h"
#include "plain_loop.h"

namespace bench {
namespace {

// Read afresh, so that the probe's call is never hoisted or inlined.
int (*volatile probe_loop)(const char *, const char *, std::size_t) noexcept = strncase_plain_loop;

}  // namespace

HostProbe::HostProbe() : strings_(Workload::equal_but_for_case(kPositions, true)) {}

std::uint64_t HostProbe::ticks() {
  const ComparePair &pair = strings_.pairs().front();
  const std::uint64_t start = timestamp();
  const int result = probe_loop(pair.first, pair.second, pair.count);
  const std::uint64_t elapsed = timestamp() - start;
  asm volatile("" : : "r"(result));
  // Lowered before the caller can judge this probe, so a new minimum counts as quiet, while an
  // earlier probe may stop counting once a quieter one is seen.
  quietest_ = std::min(quietest_, elapsed);
  return elapsed;
}

void HostProbe::settle(double seconds) {
  const std::uint64_t start = timestamp();
  // One short trial gives the rate closely enough for a rough wait; the start is read first, so
  // the calibration's own time counts towards the seconds.
  const double ticks_per_second = calibrate_cycles(6'000, 1).ticks_per_ns * 1e9;
  while (static_cast<double>(timestamp() - start) < seconds * ticks_per_second) ticks();
}

}  // namespace bench
