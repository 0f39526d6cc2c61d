// SPDX-License-Identifier: MIT
// The tracer itself: code whose accesses are known in advance must come out
// as exactly those accesses, in order, or the routine's traces mean nothing.

#include "read_tracer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "strncase.h"
#include "strncase_runtime.h"

namespace strncase_trace {
namespace {

std::uintptr_t address_of(const volatile void *p) {
  return reinterpret_cast<std::uintptr_t>(p);
}

class ReadTracerTest : public ::testing::Test {
 protected:
  ReadTracerTest() { tracer_.watch(pages_); }

  // Straddles the boundary between the two pages.
  volatile unsigned char *bytes() { return pages_.data() + page_size() - 13; }

  WatchedPages pages_{2};
  ReadTracer tracer_;
};

TEST_F(ReadTracerTest, RecordsEachReadOfALoopInOrder) {
  constexpr std::size_t kLength = 40;
  volatile unsigned char *const bytes = this->bytes();
  volatile unsigned char unwatched = 7;
  unsigned sum = 0;

  const std::vector<Access> trace = tracer_.trace([&] {
    for (std::size_t i = 0; i < kLength; ++i) sum += bytes[i] + unwatched;
  });

  ASSERT_EQ(trace.size(), kLength);
  for (std::size_t i = 0; i < kLength; ++i) {
    EXPECT_EQ(trace[i].address, address_of(bytes + i)) << "read " << i;
    EXPECT_FALSE(trace[i].write) << "read " << i;
  }
  EXPECT_EQ(sum, kLength * 7);
}

TEST_F(ReadTracerTest, RecordsTheSameByteEachTimeItIsRead) {
  volatile unsigned char *const byte = bytes();
  const std::vector<Access> trace = tracer_.trace([&] {
    for (int i = 0; i < 3; ++i) (void)*byte;
  });
  ASSERT_EQ(trace.size(), 3u);
  for (const Access &access : trace) EXPECT_EQ(access.address, address_of(byte));
}

// One load that needs both pages: the second fault arrives before the
// instruction completes, so both pages are open together.
TEST_F(ReadTracerTest, RecordsBothPagesOfAStraddlingLoad) {
  const std::uintptr_t boundary = address_of(pages_.data()) + page_size();
  auto *const word =
      reinterpret_cast<volatile const std::uint32_t *>(boundary - 2);
  std::uint32_t value = 0;

  const std::vector<Access> trace = tracer_.trace([&] { value = *word; });

  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].address, boundary - 2);
  EXPECT_EQ(trace[1].address, boundary);
  EXPECT_EQ(value, 0u);
}

TEST_F(ReadTracerTest, TellsAWriteFromARead) {
  volatile unsigned char *const byte = bytes();
  const std::vector<Access> trace = tracer_.trace([&] {
    *byte = 42;
    (void)*byte;
  });
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_TRUE(trace[0].write);
  EXPECT_FALSE(trace[1].write);
  EXPECT_EQ(*byte, 42);
}

TEST(ReadTracerPointerPage, HoldsTheMapPointerAlone) {
  const std::int32_t map[256] = {};
  __ctype_tolower = map;
  ReadTracer tracer;
  tracer.watch(ctype_pointer_page(), page_size());

  const std::int32_t *seen = nullptr;
  const std::vector<Access> trace = tracer.trace([&] {
    seen = __atomic_load_n(&__ctype_tolower, __ATOMIC_RELAXED);
  });

  EXPECT_EQ(ctype_pointer_page(), static_cast<const void *>(&__ctype_tolower));
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].address, address_of(&__ctype_tolower));
  EXPECT_EQ(seen, map);
  __ctype_tolower = nullptr;
}

}  // namespace
}  // namespace strncase_trace
