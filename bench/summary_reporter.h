// SPDX-License-Identifier: MIT
// The usual console table, cut to medians, then one line per case with the
// routine set against the plain loop and the floor from the same run.
#ifndef STRNCASE_BENCH_SUMMARY_REPORTER_H
#define STRNCASE_BENCH_SUMMARY_REPORTER_H

#include <benchmark/benchmark.h>

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace bench {

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Repetitions may run shuffled: the summary keeps the cases' own order.
  SummaryReporter(std::vector<std::string> cases, OutputOptions options)
      : ConsoleReporter(options), cases_(std::move(cases)) {}
  void ReportRuns(const std::vector<Run> &runs) override;
  // Returns false when a case has no figures (filtered out, or failed), so
  // a caller can tell a partial summary from a full one.
  bool print_summary(std::ostream &out) const;

 private:
  // A counter's median over the repetitions and its interquartile range;
  // all three are the one value when the benchmark ran once.
  struct Spread {
    double q1 = 0.0, median = 0.0, q3 = 0.0;
  };
  void keep(const Run &run);

  std::vector<std::string> cases_;
  // Case, then counter.
  std::map<std::string, std::map<std::string, Spread>> figures_;
};

}  // namespace bench

#endif
