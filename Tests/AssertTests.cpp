// The invariant check: where the build checks invariants, a broken one stops the program and says
// where and which; where it does not, the condition is not even evaluated, so a check costs nothing.

#include <KobalindCore/System/Assert.h>

#include <gtest/gtest.h>

namespace {

TEST(Assert, TheConditionIsEvaluatedOnlyWhereInvariantsAreChecked) {
    int evaluated = 0;
    KOBALIND_ASSERT(++evaluated == 1, "the condition runs once");
    EXPECT_EQ(evaluated, KOBALIND_ASSERTS_ON ? 1 : 0);
}

TEST(AssertDeathTest, ABrokenInvariantStopsWithItsPlaceMessageAndCondition) {
#if !KOBALIND_ASSERTS_ON
    GTEST_SKIP() << "this build does not check invariants";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int pieces = 3;
    EXPECT_DEATH(KOBALIND_ASSERT(pieces < 2, "at most one piece"),
                 "AssertTests\\.cpp:[0-9]+: Kobalind invariant broken: at most one piece \\(pieces < 2\\)");
#endif
}

} // namespace
