// The usual console table, then one line per case with the routine set
// against the plain loop and the floor from the same run.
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
  // Returns false when a case lacks a kernel's figures (filtered out, or
  // failed), so a caller can tell a partial summary from a full one.
  bool print_summary(std::ostream &out) const;

 private:
  struct Figures {
    double ns_per_position;
    double cycles_per_position;
    double cycles_per_call;
  };
  void keep(const Run &run);

  std::vector<std::string> cases_;
  std::map<std::string, std::map<std::string, Figures>> figures_;
};

}  // namespace bench

#endif
