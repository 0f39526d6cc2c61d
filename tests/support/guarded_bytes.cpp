// SPDX-License-Identifier: MIT
#include "guarded_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace strncase_test {
namespace {

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

void *map_or_die(std::size_t size, int protection) {
  void *p = mmap(nullptr, size, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) std::abort();
  return p;
}

void protect_or_die(void *p, std::size_t size, int protection) {
  if (mprotect(p, size, protection) != 0) std::abort();
}

}  // namespace

GuardedBytes::GuardedBytes(const std::vector<unsigned char> &bytes, Edge flush)
    : size_(bytes.size()) {
  const std::size_t page = page_size();
  const std::size_t data_pages = (size_ + page - 1) / page + (size_ == 0);
  mapping_size_ = (data_pages + 2) * page;
  mapping_ = static_cast<unsigned char *>(map_or_die(mapping_size_, PROT_NONE));

  unsigned char *first_data_page = mapping_ + page;
  const std::size_t data_span = data_pages * page;
  protect_or_die(first_data_page, data_span, PROT_READ | PROT_WRITE);
  unsigned char *start = flush == Edge::kEnd
                             ? first_data_page + data_span - size_
                             : first_data_page;
  if (size_ != 0) std::memcpy(start, bytes.data(), size_);
  protect_or_die(first_data_page, data_span, PROT_READ);
  data_ = start;
}

GuardedBytes::~GuardedBytes() { munmap(mapping_, mapping_size_); }

const char *inaccessible_address() {
  static void *const page = map_or_die(page_size(), PROT_NONE);
  return static_cast<const char *>(page) + 17;
}

}  // namespace strncase_test
