// SPDX-License-Identifier: MIT
// Prints every instruction that one call of the routine executes, as its
// distance in bytes from __strncasecmp's entry, one a line in signed hex,
// for a model to replay:
//   strncase_path_trace agree|differ POSITIONS
// "agree" compares POSITIONS letters equal but for case with the count
// POSITIONS; "differ" makes the last of them differ. The trap flag steps the
// call one instruction at a time; addresses outside the routine (this
// program's own, around the call) are left for the reader to drop.

#include <signal.h>
#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "strncase.h"

namespace {

constexpr unsigned kTrapFlag = 0x100;
constexpr std::size_t kMostSteps = 4096;
volatile std::size_t steps = 0;
unsigned long addresses[kMostSteps];

void on_trap(int, siginfo_t *, void *context) {
  const auto *machine = &static_cast<ucontext_t *>(context)->uc_mcontext;
  if (steps < kMostSteps) addresses[steps] = machine->gregs[REG_EIP];
  steps = steps + 1;
}

void set_trap_flag() { asm volatile("pushf\n\torl %0, (%%esp)\n\tpopf" : : "i"(kTrapFlag) : "memory", "cc"); }
void clear_trap_flag() { asm volatile("pushf\n\tandl %0, (%%esp)\n\tpopf" : : "i"(~kTrapFlag) : "memory", "cc"); }

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3 || (std::strcmp(argv[1], "agree") != 0 && std::strcmp(argv[1], "differ") != 0)) {
    std::fprintf(stderr, "usage: %s agree|differ POSITIONS\n", argv[0]);
    return 2;
  }
  const std::size_t positions = std::strtoul(argv[2], nullptr, 10);
  if (positions == 0 || positions > 64) return 2;
  char first[80], second[80];
  for (std::size_t i = 0; i < positions; ++i) {
    first[i] = static_cast<char>('a' + i % 26);
    second[i] = static_cast<char>('A' + i % 26);
  }
  first[positions] = second[positions] = '\0';
  if (std::strcmp(argv[1], "differ") == 0) second[positions - 1] = '#';

  struct sigaction action {};
  action.sa_sigaction = on_trap;
  action.sa_flags = SA_SIGINFO;
  sigaction(SIGTRAP, &action, nullptr);
  int (*volatile routine)(const char *, const char *, std::size_t) = __strncasecmp;
  set_trap_flag();
  const int result = routine(first, second, positions);
  clear_trap_flag();
  if (steps > kMostSteps) return 1;
  const auto entry = reinterpret_cast<unsigned long>(&__strncasecmp);
  for (std::size_t i = 0; i < steps; ++i) {
    const long distance = static_cast<long>(addresses[i] - entry);
    std::printf("%s%lx\n", distance < 0 ? "-" : "", distance < 0 ? -distance : distance);
  }
  std::fprintf(stderr, "result %d\n", result);
  return 0;
}
