// The first activity number of a process is 1. This runs in a child process of its own, so
// that no other test has taken a number before it.
#include <gtest/gtest.h>

#include "CVException.h"

TEST(ActivityIdDeathTest, FirstNumberOfAProcessIsOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            exit(CVException::AllocateExceptionActivityID() == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
