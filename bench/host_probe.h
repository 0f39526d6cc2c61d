// SPDX-License-Identifier: MIT
// Whether the core ran alone.  The host is shared: while another tenant
// keeps the same physical core busy, every kernel here slows down, and not
// alike (code of many instructions a position the most), so the ratios of
// such a spell are not those of a core to itself.  The probe is a fixed
// stretch of the plain loop whose time rises by half or more in those
// spells; a measurement taken between two quiet probes is counted, the
// others are set aside.
#ifndef STRNCASE_BENCH_HOST_PROBE_H
#define STRNCASE_BENCH_HOST_PROBE_H

#include <cstddef>
#include <cstdint>

#include "workload.h"

namespace bench {

class HostProbe {
 public:
  HostProbe();
  // The ticks of one probe; also lowers the quietest seen.
  std::uint64_t ticks();
  // Probes for about `seconds`, so that the quietest is known before the
  // first measurement.
  void settle(double seconds);
  // A probe within kQuietMargin of the quietest seen so far.
  bool quiet(std::uint64_t probe_ticks) const {
    return static_cast<double>(probe_ticks) <= kQuietMargin * static_cast<double>(quietest_);
  }
  std::uint64_t quietest() const { return quietest_; }

  static constexpr double kQuietMargin = 1.15;
  // Some microseconds of the plain loop: long beside the time-stamp reads,
  // short beside the rotation of kernels a probe brackets.
  static constexpr std::size_t kPositions = 4096;

 private:
  Workload strings_;
  std::uint64_t quietest_ = UINT64_MAX;
};

}  // namespace bench

#endif
