#include "summary_reporter.h"

#include <algorithm>
#include <cstdio>

namespace bench {
namespace {

const char *const kKernels[] = {"routine", "plain", "floor"};

double counter(const benchmark::BenchmarkReporter::Run &run, const char *name) {
  const auto found = run.counters.find(name);
  return found == run.counters.end() ? 0.0 : found->second.value;
}

}  // namespace

void SummaryReporter::ReportRuns(const std::vector<Run> &runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run &run : runs) keep(run);
}

// With repetitions only the median stands for a benchmark: it shrugs off a
// repetition that another process on the same CPU slowed down.
void SummaryReporter::keep(const Run &run) {
  if (run.error_occurred) return;
  const bool repeated = run.repetitions > 1;
  if (run.run_type == Run::RT_Aggregate ? run.aggregate_name != "median" : repeated)
    return;
  // Names are "<case>/<kernel>", and a case's name holds a slash itself.
  const std::string &name = run.run_name.function_name;
  const auto slash = name.rfind('/');
  if (slash == std::string::npos) return;
  const std::string case_name = name.substr(0, slash);
  const std::string kernel = name.substr(slash + 1);
  figures_[case_name][kernel] = {counter(run, "ns/pos"), counter(run, "cyc/pos"),
                                 counter(run, "cyc/call")};
}

bool SummaryReporter::print_summary(std::ostream &out) const {
  char line[256];
  std::snprintf(line, sizeof line, "%-24s %19s %19s %19s %17s %8s %8s\n", "per position",
                "routine ns  cycles", "plain ns  cycles", "floor ns  cycles",
                "cycles a call r  p", "r/plain", "r/floor");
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
    std::snprintf(line, sizeof line,
                  "%-24s %11.3f %7.2f %11.3f %7.2f %11.3f %7.2f %9.1f %7.1f %8.2f %8.2f\n",
                  case_name.c_str(), routine.ns_per_position,
                  routine.cycles_per_position, plain.ns_per_position,
                  plain.cycles_per_position, floor.ns_per_position,
                  floor.cycles_per_position, routine.cycles_per_call,
                  plain.cycles_per_call,
                  routine.cycles_per_position / plain.cycles_per_position,
                  routine.cycles_per_position / floor.cycles_per_position);
    out << line;
  }
  return complete;
}

}  // namespace bench
