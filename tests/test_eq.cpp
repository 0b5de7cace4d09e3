#include <gtest/gtest.h>
#include "eq.h"
TEST(Eq, Smoke) { EXPECT_TRUE(true); }
