// SPDX-License-Identifier: MIT
#include "read_tracer.h"

#if !defined(__i386__)
#error "the read tracer single-steps i386 code"
#endif

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace strncase_trace {

// The routine's pointer to the current map, given a page of its own: the
// alignment makes the object exactly one page long. The header's declaration
// names the same symbol with its real type; only this unit sees the padding.
struct alignas(4096) PointerPage {
  const std::int32_t *pointer;
};
static_assert(sizeof(PointerPage) == 4096);

PointerPage ctype_tolower_page asm("__ctype_tolower") = {nullptr};

void *ctype_pointer_page() { return &ctype_tolower_page; }

namespace {

constexpr int kTrapFlag = 0x100;
constexpr int kWriteFault = 0x2;  // page-fault error code: the access was a write
constexpr std::size_t kMaxAccesses = 1 << 16;
constexpr std::size_t kMaxRanges = 8;
// Pages one instruction may hold open at once: a string instruction or an
// unaligned load can touch two or three before it completes.
constexpr std::size_t kMaxOpenPages = 8;

struct Range {
  std::uintptr_t begin;
  std::uintptr_t end;
};

struct OpenPage {
  std::uintptr_t page;
  bool writable;
};

// Everything the handlers touch: fixed size and preallocated, since a
// handler may neither allocate nor take a lock.
struct TraceState {
  Range ranges[kMaxRanges];
  std::size_t range_count;
  Access accesses[kMaxAccesses];
  std::size_t access_count;
  bool overflowed;
  OpenPage open[kMaxOpenPages];
  std::size_t open_count;
  bool active;
  std::uintptr_t page_mask;
};

TraceState state;
struct sigaction previous_segv;
struct sigaction previous_trap;
bool installed = false;

void say(const char *message) {
  ssize_t ignored = write(STDERR_FILENO, message, std::strlen(message));
  (void)ignored;
}

[[noreturn]] void die(const char *message) {
  say(message);
  std::abort();
}

bool watched(std::uintptr_t address) {
  for (std::size_t i = 0; i < state.range_count; ++i)
    if (address >= state.ranges[i].begin && address < state.ranges[i].end)
      return true;
  return false;
}

// A fault the tracer did not cause is a real crash: let the instruction
// fault again with the default action so the process dies where it was.
void pass_on_fault(const char *why) {
  say(why);
  struct sigaction fatal {};
  fatal.sa_handler = SIG_DFL;
  sigaction(SIGSEGV, &fatal, nullptr);
}

OpenPage *find_open(std::uintptr_t page) {
  for (std::size_t i = 0; i < state.open_count; ++i)
    if (state.open[i].page == page) return &state.open[i];
  return nullptr;
}

void record(std::uintptr_t address, bool write) {
  if (state.access_count == kMaxAccesses) {
    state.overflowed = true;
    return;
  }
  state.accesses[state.access_count++] = Access{address, write};
}

// Reads open a page read-only, so that a later write by the same
// instruction faults again and is seen as a write.
bool open_page(std::uintptr_t page, bool write) {
  OpenPage *open = find_open(page);
  if (open != nullptr && (open->writable || !write)) return false;
  if (open == nullptr) {
    if (state.open_count == kMaxOpenPages) return false;
    open = &state.open[state.open_count++];
    *open = OpenPage{page, false};
  }
  open->writable = write;
  const int protection = write ? PROT_READ | PROT_WRITE : PROT_READ;
  return mprotect(reinterpret_cast<void *>(page), state.page_mask + 1,
                  protection) == 0;
}

void on_fault(int, siginfo_t *info, void *context) {
  auto *registers = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (!state.active || !watched(address)) {
    pass_on_fault("read tracer: fault outside the watched pages\n");
    return;
  }
  const bool write = (registers[REG_ERR] & kWriteFault) != 0;
  if (!open_page(address & ~state.page_mask, write)) {
    pass_on_fault("read tracer: cannot open a watched page\n");
    return;
  }
  record(address, write);
  registers[REG_EFL] |= kTrapFlag;
}

// The instruction that faulted has now completed: shut what it opened.
void on_trap(int, siginfo_t *, void *context) {
  auto *registers = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
  if (state.open_count == 0) die("read tracer: stray trap\n");
  for (std::size_t i = 0; i < state.open_count; ++i)
    if (mprotect(reinterpret_cast<void *>(state.open[i].page),
                 state.page_mask + 1, PROT_NONE) != 0)
      die("read tracer: cannot shut a watched page\n");
  state.open_count = 0;
  registers[REG_EFL] &= ~kTrapFlag;
}

void install(int signal_number, void (*handler)(int, siginfo_t *, void *),
             struct sigaction *previous) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(signal_number, &action, previous) != 0)
    die("read tracer: cannot install a handler\n");
}

void protect_ranges(int protection) {
  for (std::size_t i = 0; i < state.range_count; ++i) {
    const Range &range = state.ranges[i];
    if (mprotect(reinterpret_cast<void *>(range.begin), range.end - range.begin,
                 protection) != 0)
      die("read tracer: mprotect failed\n");
  }
}

}  // namespace

std::size_t page_size() {
  static const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

WatchedPages::WatchedPages(std::size_t page_count)
    : data_(nullptr), size_(page_count * page_size()) {
  void *pages = mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) die("read tracer: mmap failed\n");
  data_ = static_cast<unsigned char *>(pages);
}

WatchedPages::~WatchedPages() { munmap(data_, size_); }

ReadTracer::ReadTracer() {
  if (installed) die("read tracer: only one at a time\n");
  if (page_size() != sizeof(PointerPage))
    die("read tracer: the pointer's page is not one page long\n");
  state.range_count = 0;
  state.open_count = 0;
  state.active = false;
  state.page_mask = page_size() - 1;
  install(SIGSEGV, on_fault, &previous_segv);
  install(SIGTRAP, on_trap, &previous_trap);
  installed = true;
}

ReadTracer::~ReadTracer() {
  sigaction(SIGSEGV, &previous_segv, nullptr);
  sigaction(SIGTRAP, &previous_trap, nullptr);
  installed = false;
}

void ReadTracer::watch(const void *begin, std::size_t size) {
  const auto first = reinterpret_cast<std::uintptr_t>(begin);
  if (((first | size) & state.page_mask) != 0 || size == 0)
    die("read tracer: watched ranges are whole pages\n");
  if (state.range_count == kMaxRanges) die("read tracer: too many ranges\n");
  state.ranges[state.range_count++] = Range{first, first + size};
}

void ReadTracer::start() {
  state.access_count = 0;
  state.overflowed = false;
  state.open_count = 0;
  state.active = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  protect_ranges(PROT_NONE);
}

std::vector<Access> ReadTracer::stop() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  state.active = false;
  protect_ranges(PROT_READ | PROT_WRITE);
  if (state.overflowed) die("read tracer: more accesses than the trace holds\n");
  return std::vector<Access>(state.accesses,
                             state.accesses + state.access_count);
}

}  // namespace strncase_trace
