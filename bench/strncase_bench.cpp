// SPDX-License-Identifier: MIT
// Time per position and per call of the routine, of the plain loop as each
// of several builds makes it, of the load floor and of the two call floors,
// over the same string pairs in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "call_floor.h"
#include "cycle_clock.h"
#include "floor_kernel.h"
#include "host_probe.h"
#include "plain_loop.h"
#include "strncase.h"
#include "strncase_runtime.h"
#include "summary_reporter.h"
#include "workload.h"

namespace {

using bench::ComparePair;
using bench::Workload;
using Compare = int (*)(const char *, const char *, std::size_t) noexcept;

// Every build of the plain loop in both its shapes: the end tested first,
// and the difference first.
#define STRNCASE_PLAIN_BUILDS(build)                                     \
  build("gcc -O2", gcc_O2) build("gcc -O3", gcc_O3) build("clang -O2", clang_O2) \
  build("clang -O3", clang_O3) build("clang flags", clang_flags)
#define STRNCASE_PLAIN_NAMES(label, build) "plain " label, "plain " label " diff",
#define STRNCASE_PLAIN_ENTRIES(label, build) \
  strncase_plain_loop_##build, strncase_plain_loop_##build##_difference_first,

enum Kernel : std::size_t {
  kRoutine,
  kPlainFirst,
  kPlainLast = kPlainFirst + 11,
  kFloor,
  kCallFloor,
  kDecisionFloor,
  kKernels
};
constexpr const char *kKernelNames[kKernels] = {
    "routine", STRNCASE_PLAIN_BUILDS(STRNCASE_PLAIN_NAMES) "plain gcc flags",
    "plain gcc flags diff", "floor", "call floor", "decision floor"};

// Read afresh at every call, so that no kernel is inlined into the
// benchmark loop or has a call hoisted out of it.  The load floor is no
// call and has none.
Compare volatile entries[kKernels] = {
    __strncasecmp, STRNCASE_PLAIN_BUILDS(STRNCASE_PLAIN_ENTRIES) strncase_plain_loop,
    strncase_plain_loop_difference_first, nullptr, strncase_call_floor, strncase_decision_floor};

#undef STRNCASE_PLAIN_ENTRIES
#undef STRNCASE_PLAIN_NAMES
#undef STRNCASE_PLAIN_BUILDS

// About a fifth of a millisecond a trial: short beside any measurement, long
// beside a timer interrupt.
constexpr std::uint32_t kLocalCalibrationRounds = 6'000;
constexpr int kLocalCalibrationTrials = 3;

// The kernels take turns in slices of at least this many positions, some
// tens of microseconds each: long beside the time-stamp reads around a
// slice, short beside the spells (seconds, on a shared host) in which
// another tenant slows this CPU down, so that a spell falls on all three
// kernels at once and never on one kernel's repetitions alone.  The kernels
// do not slow alike in a spell, so the host probe sets its rotations aside.
constexpr std::size_t kSlicePositions = 8192;
// Long enough for the host probe to meet a quiet spell before the first
// measurement, on a host that has them.
constexpr double kSettleSeconds = 1.0;

constexpr std::size_t kEqualLengths[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 1024, 4096, 65536};

// Every called kernel runs through this one copy of the loop, so that they
// differ in the callee and in nothing of the caller's code or its layout;
// the call floors are given the call's positions where the others get its
// count, from the same place in each pair.  Each sweep starts on a cache
// line, as the plain loop does, so that a change of the routine's size,
// which moves everything linked after it, leaves them as they are.
__attribute__((noinline, aligned(64))) void sweep_calls(const Workload &workload,
                                                        Compare volatile *entry,
                                                        std::size_t ComparePair::*third,
                                                        std::size_t sweeps) {
  for (std::size_t i = 0; i < sweeps; ++i)
    for (const ComparePair &pair : workload.pairs())
      benchmark::DoNotOptimize((*entry)(pair.first, pair.second, pair.*third));
}

__attribute__((noinline, aligned(64))) void sweep_floor(const Workload &workload,
                                                        std::size_t sweeps) {
  const std::int32_t *map = __ctype_tolower;
  for (std::size_t i = 0; i < sweeps; ++i)
    for (const ComparePair &pair : workload.pairs())
      bench::floor_loads(pair.first, pair.second, map, pair.positions);
}

// The call floors are told where the call is decided.
bool told_positions(std::size_t kernel) {
  return kernel == kCallFloor || kernel == kDecisionFloor;
}

// The ticks one slice of a kernel takes.
std::uint64_t run_slice(Kernel kernel, const Workload &workload, std::size_t sweeps) {
  const std::uint64_t start = bench::timestamp();
  if (kernel == kFloor)
    sweep_floor(workload, sweeps);
  else
    sweep_calls(workload, &entries[kernel],
                told_positions(kernel) ? &ComparePair::positions : &ComparePair::count, sweeps);
  return bench::timestamp() - start;
}

// Probes the host before and after each rotation of kernels; one for the
// whole run, so that the quietest probe is known across every case.
bench::HostProbe *host_probe = nullptr;

// One rotation of the kernels: each one's ticks, and the slower of the two
// probes around it.
struct Rotation {
  std::uint64_t ticks[kKernels];
  std::uint64_t probe;
};

// One benchmark a case: each iteration is a rotation, a slice of every
// kernel in an order that rotates so that none always follows the same
// one.  Every kernel is charged the same positions, those the algorithm
// examines, so that time per position compares like with like; cycles a
// call are what a caller pays, whatever the positions.  The ratios come
// from the ticks themselves, so the cycle scale cannot move them.  Only
// rotations between quiet probes count; a repetition with none counts
// them all, and its "quiet" counter of 0 says so.
void compare_kernels(benchmark::State &state, const Workload *workload) {
  const std::size_t per_sweep = workload->positions_per_sweep();
  const std::size_t sweeps = std::max<std::size_t>(1, (kSlicePositions + per_sweep - 1) / per_sweep);
  std::vector<Rotation> rotations;
  rotations.reserve(static_cast<std::size_t>(state.max_iterations));
  std::size_t first = 0;
  std::uint64_t probe = host_probe->ticks();
  for (auto _ : state) {
    Rotation rotation{};
    for (std::size_t turn = 0; turn < kKernels; ++turn) {
      const Kernel kernel = static_cast<Kernel>((first + turn) % kKernels);
      rotation.ticks[kernel] = run_slice(kernel, *workload, sweeps);
    }
    const std::uint64_t probe_after = host_probe->ticks();
    rotation.probe = std::max(probe, probe_after);
    probe = probe_after;
    rotations.push_back(rotation);
    first = (first + 1) % kKernels;
  }
  const double cycles_per_tick =
      bench::calibrate_cycles(kLocalCalibrationRounds, kLocalCalibrationTrials).cycles_per_tick;

  const auto add_up = [&](std::uint64_t (&ticks)[kKernels], bool quiet_only) {
    std::size_t added = 0;
    for (const Rotation &rotation : rotations) {
      if (quiet_only && !host_probe->quiet(rotation.probe)) continue;
      for (std::size_t k = 0; k < kKernels; ++k) ticks[k] += rotation.ticks[k];
      ++added;
    }
    return added;
  };
  std::uint64_t ticks[kKernels] = {};
  const std::size_t quiet = add_up(ticks, true);
  const std::size_t counted = quiet != 0 ? quiet : add_up(ticks, false);
  state.counters["quiet"] = static_cast<double>(quiet) / static_cast<double>(rotations.size());

  const double sweeps_run = static_cast<double>(counted) * static_cast<double>(sweeps);
  const double positions = sweeps_run * static_cast<double>(per_sweep);
  const double calls = sweeps_run * static_cast<double>(workload->pairs().size());
  const auto report = [&](const std::string &name, std::uint64_t kernel_ticks) {
    const double cycles = static_cast<double>(kernel_ticks) * cycles_per_tick;
    state.counters[name + " cyc/pos"] = cycles / positions;
    state.counters[name + " cyc/call"] = cycles / calls;
  };
  for (std::size_t k = 0; k < kKernels; ++k) report(kKernelNames[k], ticks[k]);
  // The baseline is the fastest build of the plain loop in this repetition:
  // whichever build a user chose, the routine is measured against the best.
  const std::uint64_t plain = *std::min_element(ticks + kPlainFirst, ticks + kPlainLast + 1);
  report("plain", plain);
  const auto routine_over = [&](std::uint64_t other) {
    return static_cast<double>(ticks[kRoutine]) / static_cast<double>(other);
  };
  state.counters["routine/plain"] = routine_over(plain);
  state.counters["routine/floor"] = routine_over(ticks[kFloor]);
  state.counters["routine/call floor"] = routine_over(ticks[kCallFloor]);
  state.counters["routine/decision floor"] = routine_over(ticks[kDecisionFloor]);
}

std::vector<Workload> make_workloads() {
  std::vector<Workload> workloads;
  for (const bool mixed_case : {true, false})
    for (const std::size_t length : kEqualLengths)
      workloads.push_back(Workload::equal_but_for_case(length, mixed_case));
  for (Workload &workload : Workload::short_cases()) workloads.push_back(std::move(workload));
  return workloads;
}

bool agrees_on(const Workload &workload, std::size_t index, std::size_t count) {
  const ComparePair &pair = workload.pairs()[index];
  const int expected = strncase_plain_loop(pair.first, pair.second, count);
  for (std::size_t k = 0; k < kKernels; ++k) {
    if (k == kFloor || (told_positions(k) && count != pair.count)) continue;
    const std::size_t third = told_positions(k) ? pair.positions : count;
    const int actual = entries[k](pair.first, pair.second, third);
    if (actual == expected) continue;
    std::fprintf(stderr, "%s, pair %zu, count %zu: the %s returns %d, the plain loop %d\n",
                 workload.name().c_str(), index, count, kKernelNames[k], actual, expected);
    return false;
  }
  return true;
}

// A routine that is fast but wrong must not be reported as fast.  One more
// position than measured brings in the difference that lies beyond the
// count of an equal pair, so a routine that stops early is caught too.  The
// call floors, told the positions that decide, must reach the same answer:
// that checks the positions each kernel is charged.
bool kernels_agree(const std::vector<Workload> &workloads) {
  for (const Workload &workload : workloads)
    for (std::size_t i = 0; i < workload.pairs().size(); ++i)
      for (const std::size_t extra : {0, 1})
        if (!agrees_on(workload, i, workload.pairs()[i].count + extra)) return false;
  return true;
}

// The q-quantile of a benchmark's repetitions, between the two nearest
// when it falls between them.
double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const double at = q * static_cast<double>(values.size() - 1);
  const std::size_t below = static_cast<std::size_t>(at);
  if (below + 1 >= values.size()) return values.back();
  return values[below] + (at - static_cast<double>(below)) * (values[below + 1] - values[below]);
}

// The quartiles of the repetitions beside the library's mean and median,
// for every counter: the summary, the plot and the recorded table give
// each ratio with its interquartile range.
benchmark::internal::Benchmark *with_spread(benchmark::internal::Benchmark *b) {
  return b->UseRealTime()
      ->ComputeStatistics("q1", [](const std::vector<double> &v) { return quantile(v, 0.25); })
      ->ComputeStatistics("q3", [](const std::vector<double> &v) { return quantile(v, 0.75); });
}

void register_benchmarks(const std::vector<Workload> &workloads) {
  for (const Workload &workload : workloads)
    with_spread(benchmark::RegisterBenchmark(workload.name().c_str(), compare_kernels, &workload));
}

// The core a run measured, as /proc/cpuinfo names its first processor: the
// model name, the family and model, and for AMD's recent families the core
// they denote, since a virtual machine's model name often omits it.  Runs on
// different cores are different records, never one series.
std::string core_name() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, vendor, model_name;
  int family = -1, model = -1;
  while (std::getline(cpuinfo, line) && !line.empty()) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(key.find_last_not_of(" \t") + 1);
    const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    if (key == "vendor_id") vendor = value;
    else if (key == "model name") model_name = value;
    else if (key == "cpu family") family = std::atoi(value.c_str());
    else if (key == "model") model = std::atoi(value.c_str());
  }
  if (family < 0) return "unknown (no /proc/cpuinfo)";
  // AMD's families 0x17, 0x19 and 0x1a: Zen 3 and Zen 4 share family 0x19
  // and are told apart by the model's range.
  const char *core = nullptr;
  if (vendor == "AuthenticAMD") {
    if (family == 0x17) core = model < 0x30 ? "Zen or Zen+" : "Zen 2";
    else if (family == 0x19)
      core = (model >= 0x10 && model <= 0x1f) || (model >= 0x60 && model <= 0x7f) ||
                     (model >= 0xa0 && model <= 0xaf)
                 ? "Zen 4"
                 : "Zen 3";
    else if (family == 0x1a) core = "Zen 5";
  }
  std::ostringstream name;
  name << (model_name.empty() ? vendor : model_name) << ", family " << family << " model "
       << model;
  if (core) name << " (" << core << ")";
  return name.str();
}

void describe_calibration(const char *when, const bench::CycleCalibration &c) {
  std::printf("cycles %s: time-stamp counter %.4f GHz, core %.4f GHz, %.4f cycles per tick\n",
              when, c.ticks_per_ns, c.core_ghz(), c.cycles_per_tick);
}

// Defaults that keep a full run to about a minute; flags given on the
// command line come later and win.  Repetitions run in a shuffled order, so
// that the cases share out whatever state the machine drifts through over
// the run rather than one case meeting it in all of its repetitions.
std::vector<char *> arguments_with_defaults(int argc, char **argv) {
  static char min_time[] = "--benchmark_min_time=0.06";
  static char repetitions[] = "--benchmark_repetitions=9";
  static char interleaving[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates_only[] = "--benchmark_report_aggregates_only=true";
  std::vector<char *> arguments{argv[0], min_time, repetitions, interleaving,
                                aggregates_only};
  arguments.insert(arguments.end(), argv + 1, argv + argc);
  arguments.push_back(nullptr);
  return arguments;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<char *> arguments = arguments_with_defaults(argc, argv);
  int count = static_cast<int>(arguments.size()) - 1;
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 2;

  const std::vector<Workload> workloads = make_workloads();
  if (!kernels_agree(workloads)) return 1;

  bench::HostProbe probe;
  host_probe = &probe;
  probe.settle(kSettleSeconds);
  const bench::CycleCalibration before = bench::calibrate_cycles();
  benchmark::AddCustomContext("cycles_per_tsc_tick", std::to_string(before.cycles_per_tick));
  benchmark::AddCustomContext("tsc_ghz", std::to_string(before.ticks_per_ns));
  benchmark::AddCustomContext("core_ghz", std::to_string(before.core_ghz()));
  benchmark::AddCustomContext("core", core_name());
  register_benchmarks(workloads);

  std::vector<std::string> cases;
  for (const Workload &workload : workloads) cases.push_back(workload.name());
  // Colour only for a terminal: a saved run stays plain text.
  const auto options = isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                             : benchmark::ConsoleReporter::OO_Tabular;
  bench::SummaryReporter reporter(std::move(cases), options);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const bench::CycleCalibration after = bench::calibrate_cycles();

  std::printf("\nCycles are time-stamp counter ticks scaled by the core's rate, which a chain\n"
              "of dependent adds (one cycle each) measures against the counter right after\n"
              "each measurement: the processor's own cycle counters cannot be read here.\n");
  describe_calibration("before", before);
  describe_calibration("after ", after);
  std::printf("Medians of the repetitions; in brackets, the interquartile range of the ratios,\n"
              "each formed within one repetition, in which the kernels took turns.  The second\n"
              "string of a long pair is one byte off the first's alignment.  Counted: the\n"
              "median share of a repetition's rotations of kernels that ran between two host\n"
              "probes within %.0f%% of the quietest, %.2f ticks a position of the plain loop\n"
              "(0%% means none did, and all were counted).\n\n",
              (bench::HostProbe::kQuietMargin - 1.0) * 100.0,
              static_cast<double>(probe.quietest()) / bench::HostProbe::kPositions);
  std::fflush(stdout);
  const bool complete = reporter.print_summary(std::cout);
  if (!complete) std::cout << "(cases without figures are left out)\n";
  benchmark::Shutdown();
  return 0;
}
