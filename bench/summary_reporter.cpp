// SPDX-License-Identifier: MIT
#include "summary_reporter.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace bench {
namespace {

using Run = benchmark::BenchmarkReporter::Run;

// With repetitions the median stands for a benchmark: it shrugs off a
// repetition that another process on the same CPU slowed down.
bool representative(const Run &run) {
  // A benchmark repeated five times reports its five runs and then its aggregates, and only the
  // median aggregate passes here. One run without repetitions has no aggregates, so it passes
  // itself.
  return run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median"
                                           : run.repetitions <= 1;
}

// The builds of the plain loop, as the benchmark names their counters:
// each in both shapes.
const char *const kPlainBuilds[] = {
    "gcc -O2",        "gcc -O2 diff",   "gcc -O3",          "gcc -O3 diff",
    "clang -O2",      "clang -O2 diff", "clang -O3",        "clang -O3 diff",
    "clang flags",    "clang flags diff", "gcc flags",      "gcc flags diff"};

}  // namespace

void SummaryReporter::ReportRuns(const std::vector<Run> &runs) {
  std::vector<Run> shown;
  std::copy_if(runs.begin(), runs.end(), std::back_inserter(shown), representative);
  if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  // Takes the unfiltered list: the q1 and q3 aggregates are hidden from the table, but the summary
  // needs them.
  for (const Run &run : runs) keep(run);
}

void SummaryReporter::keep(const Run &run) {
  // A failed run stores nothing, so unless another run supplies its counters, print_summary finds
  // them absent and skips the case.
  if (run.error_occurred) return;
  const bool single = run.run_type != Run::RT_Aggregate && run.repetitions <= 1;
  if (run.run_type != Run::RT_Aggregate && !single) return;
  // The median, q1 and q3 aggregates arrive as separate runs under one function name, so they meet
  // in one entry. That name must match the string in cases_ exactly.
  auto &counters = figures_[run.run_name.function_name];
  for (const auto &[name, counter] : run.counters) {
    Spread &spread = counters[name];
    if (single || run.aggregate_name == "median") spread.median = counter.value;
    if (single || run.aggregate_name == "q1") spread.q1 = counter.value;
    if (single || run.aggregate_name == "q3") spread.q3 = counter.value;
  }
}

bool SummaryReporter::print_summary(std::ostream &out) const {
  // A row needs all of these, which is why the at() calls below cannot throw. The counters of
  // single plain builds are not listed, so a missing build does not cost the case its row.
  static const char *const kCounters[] = {
      "routine cyc/pos",  "plain cyc/pos",  "floor cyc/pos",       "routine cyc/call",
      "plain cyc/call",   "call floor cyc/call", "decision floor cyc/call", "routine/plain",
      "routine/floor", "routine/call floor", "routine/decision floor", "quiet"};
  char line[400];
  // Each title is as wide as the figures under it: 21 is 7+1+6+1+6 for the three costs a position,
  // and 20 is an %8.2f ratio plus 12 characters such as " (0.93-1.02)".
  std::snprintf(line, sizeof line, "%-24s %21s %29s %20s %20s %20s %20s  %-18s %7s\n",
                "cycles (medians)", "a position: r  p  f", "a call: r  p  cf  df",
                "r/plain (q1-q3)", "r/call fl. (q1-q3)", "r/dec. fl. (q1-q3)",
                "r/floor (q1-q3)", "fastest plain", "counted");
  out << line;
  bool complete = true;
  for (const std::string &case_name : cases_) {
    const auto found = figures_.find(case_name);
    const auto has = [&](const char *counter) {
      // The end() test must come first, since a case without figures has no map to look in.
      return found != figures_.end() && found->second.count(counter) != 0;
    };
    if (!std::all_of(std::begin(kCounters), std::end(kCounters), has)) {
      complete = false;
      continue;
    }
    const auto &counters = found->second;
    const auto median = [&](const std::string &counter) {
      const auto figure = counters.find(counter);
      return figure == counters.end() ? 0.0 : figure->second.median;
    };
    // The build with the least median time a call; the ratio's baseline is
    // the fastest build in each repetition, most often this one.
    const char *fastest = "";
    double least = 0.0;
    for (const char *build : kPlainBuilds) {
      const double cycles = median(std::string("plain ") + build + " cyc/call");
      // Zero means the build has no figure. Medians of 0, 31.5, 29.0 and 30.0 pick 29.0; a tie
      // keeps the earlier build, and with no figures the column stays blank.
      if (cycles > 0.0 && (*fastest == '\0' || cycles < least)) {
        fastest = build;
        least = cycles;
      }
    }
    const Spread &to_plain = counters.at("routine/plain");
    const Spread &to_call_floor = counters.at("routine/call floor");
    const Spread &to_decision_floor = counters.at("routine/decision floor");
    const Spread &to_floor = counters.at("routine/floor");
    // The arguments follow the header's column order, with the floor ratio last of the four. The
    // quiet counter is a fraction: 0.97 prints as 97%.
    std::snprintf(line, sizeof line,
                  "%-24s %7.2f %6.2f %6.2f %8.1f %6.1f %6.1f %6.1f %8.2f (%.2f-%.2f) "
                  "%8.2f (%.2f-%.2f) %8.2f (%.2f-%.2f) %8.2f (%.2f-%.2f)  %-18s %6.0f%%\n",
                  case_name.c_str(), median("routine cyc/pos"), median("plain cyc/pos"),
                  median("floor cyc/pos"), median("routine cyc/call"), median("plain cyc/call"),
                  median("call floor cyc/call"), median("decision floor cyc/call"),
                  to_plain.median, to_plain.q1, to_plain.q3, to_call_floor.median,
                  to_call_floor.q1, to_call_floor.q3, to_decision_floor.median,
                  to_decision_floor.q1, to_decision_floor.q3, to_floor.median, to_floor.q1,
                  to_floor.q3, fastest, 100.0 * median("quiet"));
    out << line;
  }
  return complete;
}

}  // namespace bench
