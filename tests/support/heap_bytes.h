// SPDX-License-Identifier: MIT
// Bytes in a heap block of exactly their size, so that an address sanitizer
// reports a read of even one byte past them; an empty block has no byte to
// read at all.
#ifndef STRNCASE_TESTS_HEAP_BYTES_H
#define STRNCASE_TESTS_HEAP_BYTES_H

#include <cstddef>
#include <cstring>
#include <memory>

namespace strncase_test {

class HeapBytes {
 public:
  HeapBytes(const unsigned char *bytes, std::size_t size)
      : block_(new unsigned char[size]), size_(size) {
    if (size != 0) std::memcpy(block_.get(), bytes, size);
  }
  const unsigned char *bytes() const { return block_.get(); }
  const char *chars() const { return reinterpret_cast<const char *>(block_.get()); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<unsigned char[]> block_;
  std::size_t size_;
};

}  // namespace strncase_test

#endif
