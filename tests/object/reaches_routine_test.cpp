// SPDX-License-Identifier: MIT
// A test program linked like every other in this tree calls this routine when
// it names strncasecmp: no other library's version would fold through a map
// that the program installs, and the public name is the entry's own address.

#include <gtest/gtest.h>
// In C++ the public name is declared by the platform's header alone.
#include <strings.h>

#include <cstdint>

#include "strncase.h"
#include "strncase_runtime.h"
#include "x_folds_to_y.h"

namespace {

class InstalledMap : public testing::Test {
 protected:
  void SetUp() override { __ctype_tolower = map_; }
  void TearDown() override { __ctype_tolower = saved_; }

 private:
  const int32_t *saved_ = __ctype_tolower;
  const int32_t *map_ = x_folds_to_y();
};

TEST_F(InstalledMap, StrncasecmpFoldsThroughTheProgramsMap) {
  EXPECT_EQ(strncasecmp("x", "y", 1), 0);
  EXPECT_EQ(strncasecmp("A", "a", 1), 'A' - 'a');
}

TEST(PublicName, IsTheEntrysAddress) {
  // Through volatile, so the compiler cannot decide the comparison itself.
  decltype(&strncasecmp) volatile public_name = &strncasecmp;
  decltype(&__strncasecmp) volatile entry = &__strncasecmp;
  EXPECT_EQ(public_name, entry);
}

}  // namespace
