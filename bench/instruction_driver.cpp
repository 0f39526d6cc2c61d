// SPDX-License-Identifier: MIT
// One comparison for an instruction counter to watch:
//   strncase_instructions routine|plain mixed|same LENGTH
// over the benchmark's own pair of strings equal but for case.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plain_loop.h"
#include "strncase.h"
#include "workload.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s routine|plain mixed|same LENGTH\n", argv[0]);
    return 2;
  }
  const bool use_routine = std::strcmp(argv[1], "routine") == 0;
  const bool mixed_case = std::strcmp(argv[2], "mixed") == 0;
  const std::size_t length = std::strtoul(argv[3], nullptr, 10);
  const bench::Workload workload = bench::Workload::equal_but_for_case(length, mixed_case);
  const bench::ComparePair &pair = workload.pairs().front();

  const int result = use_routine ? __strncasecmp(pair.first, pair.second, pair.count)
                                 : strncase_plain_loop(pair.first, pair.second, pair.count);
  std::printf("%s %s %zu: %d\n", argv[1], argv[2], length, result);
  return result == 0 ? 0 : 1;
}
