// SPDX-License-Identifier: MIT
// Test memory whose edges fault: a run of bytes between two inaccessible
// pages, itself read-only, so that a read past either edge or any write
// kills the test on the spot instead of passing unnoticed.
#ifndef STRNCASE_TESTS_GUARDED_BYTES_H
#define STRNCASE_TESTS_GUARDED_BYTES_H

#include <cstddef>
#include <vector>

namespace strncase_test {

class GuardedBytes {
 public:
  // Which edge of the bytes sits against a guard page; the other edge has
  // readable slack up to the next page.
  enum class Edge { kEnd, kStart };

  explicit GuardedBytes(const std::vector<unsigned char> &bytes,
                        Edge flush = Edge::kEnd);
  ~GuardedBytes();
  GuardedBytes(const GuardedBytes &) = delete;
  GuardedBytes &operator=(const GuardedBytes &) = delete;

  const unsigned char *bytes() const { return data_; }
  const char *chars() const { return reinterpret_cast<const char *>(data_); }
  std::size_t size() const { return size_; }

 private:
  unsigned char *mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  const unsigned char *data_ = nullptr;
  std::size_t size_ = 0;
};

// An address whose page can be neither read nor written, for calls that
// must not touch memory at all.
const char *inaccessible_address();

}  // namespace strncase_test

#endif
