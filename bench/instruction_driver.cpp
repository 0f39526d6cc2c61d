// SPDX-License-Identifier: MIT
// Calls for an instruction counter to watch, over the benchmark's own pairs:
//   strncase_instructions routine|plain mixed|same LENGTH
//     one comparison of strings equal but for case (mixed) or equal (same);
//   strncase_instructions routine|plain|floor|decision short CASE
//     one call on every pair of the benchmark's short case CASE (its name,
//     e.g. lengths_drawn/1-16), in order; the call floor and the decision
//     floor are given each pair's positions, the others its count.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "call_floor.h"
#include "plain_loop.h"
#include "strncase.h"
#include "workload.h"

namespace {

int usage(const char *program) {
  std::fprintf(stderr,
               "usage: %s routine|plain mixed|same LENGTH\n"
               "       %s routine|plain|floor|decision short CASE\n",
               program, program);
  return 2;
}

int call(const char *kernel, const bench::ComparePair &pair) {
  if (std::strcmp(kernel, "routine") == 0) return __strncasecmp(pair.first, pair.second, pair.count);
  if (std::strcmp(kernel, "plain") == 0)
    return strncase_plain_loop(pair.first, pair.second, pair.count);
  if (std::strcmp(kernel, "decision") == 0)
    return strncase_decision_floor(pair.first, pair.second, pair.positions);
  return strncase_call_floor(pair.first, pair.second, pair.positions);
}

// Every pair of the case once; the sum of the results, so that no call is
// dropped.
int run_short_case(const char *kernel, const char *case_name) {
  for (const bench::Workload &workload : bench::Workload::short_cases()) {
    if (workload.name() != case_name) continue;
    long sum = 0;
    for (const bench::ComparePair &pair : workload.pairs()) sum += call(kernel, pair);
    std::printf("%s %s: %zu calls, results summing to %ld\n", kernel, case_name,
                workload.pairs().size(), sum);
    return 0;
  }
  std::fprintf(stderr, "no short case %s\n", case_name);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) return usage(argv[0]);
  const char *kernel = argv[1];
  const bool floor = std::strcmp(kernel, "floor") == 0 || std::strcmp(kernel, "decision") == 0;
  if (std::strcmp(kernel, "routine") != 0 && std::strcmp(kernel, "plain") != 0 && !floor)
    return usage(argv[0]);
  if (std::strcmp(argv[2], "short") == 0) return run_short_case(kernel, argv[3]);
  if (floor) return usage(argv[0]);
  const bool mixed_case = std::strcmp(argv[2], "mixed") == 0;
  const std::size_t length = std::strtoul(argv[3], nullptr, 10);
  const bench::Workload workload = bench::Workload::equal_but_for_case(length, mixed_case);
  const bench::ComparePair &pair = workload.pairs().front();
  const int result = call(kernel, pair);
  std::printf("%s %s %zu: %d\n", kernel, argv[2], length, result);
  return result == 0 ? 0 : 1;
}
