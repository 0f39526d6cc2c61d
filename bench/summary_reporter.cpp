#include "summary_reporter.h"

#include <algorithm>
#include <cstdio>

namespace bench {
namespace {

using Run = benchmark::BenchmarkReporter::Run;

const char *const kKernels[] = {"routine", "plain", "floor"};

double counter(const Run &run, const char *name) {
  const auto found = run.counters.find(name);
  return found == run.counters.end() ? 0.0 : found->second.value;
}

// With repetitions the median stands for a benchmark: it shrugs off a
// repetition that another process on the same CPU slowed down.
bool representative(const Run &run) {
  return run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median"
                                           : run.repetitions <= 1;
}

// Repetitions run shuffled, so the two kernels' repetitions do not pair up:
// the ratio's range is where it lies while both kernels stay within their
// interquartile ranges.
struct Ratio {
  double low, median, high;
};
template <typename Spread>
Ratio ratio(const Spread &numerator, const Spread &denominator) {
  return {numerator.q1 / denominator.q3, numerator.median / denominator.median,
          numerator.q3 / denominator.q1};
}

}  // namespace

void SummaryReporter::ReportRuns(const std::vector<Run> &runs) {
  std::vector<Run> shown;
  std::copy_if(runs.begin(), runs.end(), std::back_inserter(shown), representative);
  if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  for (const Run &run : runs) keep(run);
}

void SummaryReporter::keep(const Run &run) {
  if (run.error_occurred) return;
  const bool single = run.run_type != Run::RT_Aggregate && run.repetitions <= 1;
  if (run.run_type != Run::RT_Aggregate && !single) return;
  // Names are "<case>/<kernel>", and a case's name holds a slash itself.
  const std::string &name = run.run_name.function_name;
  const auto slash = name.rfind('/');
  if (slash == std::string::npos) return;
  Figures &figures = figures_[name.substr(0, slash)][name.substr(slash + 1)];
  const auto set = [&](double Spread::*field) {
    figures.cycles_per_position.*field = counter(run, "cyc/pos");
    figures.cycles_per_call.*field = counter(run, "cyc/call");
  };
  if (single || run.aggregate_name == "median") set(&Spread::median);
  if (single || run.aggregate_name == "q1") set(&Spread::q1);
  if (single || run.aggregate_name == "q3") set(&Spread::q3);
}

bool SummaryReporter::print_summary(std::ostream &out) const {
  char line[256];
  std::snprintf(line, sizeof line, "%-24s %21s %17s %20s %20s\n", "cycles (medians)",
                "a position: r  p  f", "a call: r  p", "r/plain (q1-q3)",
                "r/floor (q1-q3)");
  out << line;
  bool complete = true;
  for (const std::string &case_name : cases_) {
    const auto found = figures_.find(case_name);
    if (found == figures_.end()) {
      complete = false;
      continue;
    }
    const auto &kernels = found->second;
    if (!std::all_of(std::begin(kKernels), std::end(kKernels),
                     [&](const char *k) { return kernels.count(k) != 0; })) {
      complete = false;
      continue;
    }
    const Figures &routine = kernels.at("routine");
    const Figures &plain = kernels.at("plain");
    const Figures &floor = kernels.at("floor");
    const Ratio to_plain = ratio(routine.cycles_per_position, plain.cycles_per_position);
    const Ratio to_floor = ratio(routine.cycles_per_position, floor.cycles_per_position);
    std::snprintf(line, sizeof line,
                  "%-24s %7.2f %6.2f %6.2f %9.1f %7.1f %8.2f (%.2f-%.2f) %8.2f (%.2f-%.2f)\n",
                  case_name.c_str(), routine.cycles_per_position.median,
                  plain.cycles_per_position.median, floor.cycles_per_position.median,
                  routine.cycles_per_call.median, plain.cycles_per_call.median,
                  to_plain.median, to_plain.low, to_plain.high, to_floor.median,
                  to_floor.low, to_floor.high);
    out << line;
  }
  return complete;
}

}  // namespace bench
