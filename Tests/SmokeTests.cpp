/*
 * Checks only that the test binary builds, links and runs.
 */
#include <gtest/gtest.h>
TEST(Smoke, BuildRuns) { EXPECT_EQ(1 + 1, 2); }
