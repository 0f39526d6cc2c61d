// SPDX-License-Identifier: MIT
// Core cycles from the time-stamp counter.  The processor's cycle counters
// cannot be read here, and the time-stamp counter ticks at a fixed rate
// whatever the core's clock, so its ticks are turned into cycles by timing a
// chain of dependent adds, each of which takes exactly one core cycle.
#ifndef STRNCASE_BENCH_CYCLE_CLOCK_H
#define STRNCASE_BENCH_CYCLE_CLOCK_H

#include <cstdint>
#include <x86intrin.h>

namespace bench {

inline std::uint64_t timestamp() { return __rdtsc(); }

struct CycleCalibration {
  double ticks_per_ns;      // the time-stamp counter's rate
  double cycles_per_tick;   // core cycles per time-stamp tick
  double core_ghz() const { return ticks_per_ns * cycles_per_tick; }
};

// Best of several trials: interference only ever makes a trial slower.
// The core's clock wanders with load and temperature, so a measurement is
// best scaled by a calibration taken right beside it.
CycleCalibration calibrate_cycles(std::uint32_t rounds_of_100_adds = 400'000,
                                  int trials = 7);

}  // namespace bench

#endif
