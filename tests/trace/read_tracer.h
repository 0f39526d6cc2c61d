// SPDX-License-Identifier: MIT
// A tracer of memory accesses for i386 Linux.
//
// The pages under watch are made inaccessible while a traced call runs. Each
// access then faults; the fault handler notes the address, opens the page
// just long enough for the one instruction to finish (single-stepped through
// the trap flag) and shuts it again. The trace is every access to the
// watched pages, in the order the code made them.
//
// A fault gives the address of the access's first byte only, not its width:
// a four-byte load shows up as one access at the lowest address it covers.
#ifndef STRNCASE_TESTS_READ_TRACER_H
#define STRNCASE_TESTS_READ_TRACER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace strncase_trace {

struct Access {
  std::uintptr_t address;
  bool write;
};

std::size_t page_size();

// Whole pages of anonymous memory, readable and writable outside a trace.
class WatchedPages {
 public:
  explicit WatchedPages(std::size_t page_count);
  ~WatchedPages();
  WatchedPages(const WatchedPages &) = delete;
  WatchedPages &operator=(const WatchedPages &) = delete;

  unsigned char *data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  unsigned char *data_;
  std::size_t size_;
};

// The page that holds __ctype_tolower and nothing else, so that the tracer
// can watch the pointer alone.
void *ctype_pointer_page();

// Installs the fault and trap handlers for its lifetime; one at a time.
class ReadTracer {
 public:
  ReadTracer();
  ~ReadTracer();
  ReadTracer(const ReadTracer &) = delete;
  ReadTracer &operator=(const ReadTracer &) = delete;

  // Both ends must be page aligned. A handful of ranges at most.
  void watch(const void *begin, std::size_t size);
  void watch(const WatchedPages &pages) { watch(pages.data(), pages.size()); }

  // Runs `call` with the watched pages shut and returns what it touched.
  template <typename Call>
  std::vector<Access> trace(Call &&call) {
    start();
    call();
    return stop();
  }

 private:
  void start();
  std::vector<Access> stop();
};

}  // namespace strncase_trace

#endif
