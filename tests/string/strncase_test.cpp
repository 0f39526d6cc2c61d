#include "strncase.h"

#include <gtest/gtest.h>

TEST(Smoke, Basic) { EXPECT_EQ(strncasecmp("abc", "ABC", 3), 0); }
