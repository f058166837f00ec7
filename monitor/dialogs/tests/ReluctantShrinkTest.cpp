// The size a reluctant sizer keeps: held for the delay after the last mark, then shrunk to 70
// percent every 30 ms until both sides are 1 pixel or less.
#include <gtest/gtest.h>

#include <vector>

#include "ReluctantShrink.h"

namespace {

// Fires until the shrink asks to stop (at most 100 times); the kept heights after each firing.
std::vector<int> HeightsUntilStop(ReluctantShrink& shrink, std::vector<ReluctantShrink::TimerAction>* actions = nullptr)
{
    std::vector<int> heights;
    for (int i = 0; i < 100; ++i) {
        ReluctantShrink::TimerAction action = shrink.Fire();
        heights.push_back(shrink.KeptHeight());
        if (actions != nullptr) {
            actions->push_back(action);
        }
        if (action == ReluctantShrink::StopTimer) {
            break;
        }
    }
    return heights;
}

TEST(ReluctantShrinkTest, MarkedHeightShrinksBySeventyPercentStepsAfterTheDelay)
{
    ReluctantShrink shrink(1500);
    EXPECT_EQ(0, shrink.KeptWidth());
    EXPECT_EQ(0, shrink.KeptHeight());
    shrink.Mark(0, 300);
    EXPECT_EQ(300, shrink.KeptHeight()) << "the height is kept until the delay ends";

    std::vector<ReluctantShrink::TimerAction> actions;
    std::vector<int> heights = HeightsUntilStop(shrink, &actions);
    EXPECT_EQ((std::vector<int>{210, 147, 102, 71, 49, 34, 23, 16, 11, 7, 4, 2, 1}), heights);
    ASSERT_EQ(heights.size(), actions.size());
    EXPECT_EQ(ReluctantShrink::RepeatEvery30Ms, actions.front()) << "the delay's end starts the 30 ms steps";
    for (size_t i = 1; i + 1 < actions.size(); ++i) {
        EXPECT_EQ(ReluctantShrink::KeepTimer, actions[i]) << i;
    }
    EXPECT_EQ(ReluctantShrink::StopTimer, actions.back());
    EXPECT_EQ(0, shrink.KeptWidth());
}

TEST(ReluctantShrinkTest, MarksKeepTheLargestSizeInEachDirection)
{
    ReluctantShrink shrink(1500);
    shrink.Mark(100, 300);
    shrink.Mark(250, 40);
    EXPECT_EQ(250, shrink.KeptWidth());
    EXPECT_EQ(300, shrink.KeptHeight());
    // A side that is already small stops nothing while the other one is still shrinking.
    std::vector<int> heights = HeightsUntilStop(shrink);
    EXPECT_EQ(13u, heights.size());
    EXPECT_LE(shrink.KeptWidth(), 1);
}

TEST(ReluctantShrinkTest, MarkWhileShrinkingStartsOverFromTheDelay)
{
    ReluctantShrink shrink(30);  // a delay as long as the steps themselves
    shrink.Mark(0, 300);
    EXPECT_EQ(ReluctantShrink::RepeatEvery30Ms, shrink.Fire());
    EXPECT_EQ(ReluctantShrink::KeepTimer, shrink.Fire());
    EXPECT_EQ(147, shrink.KeptHeight());

    shrink.Mark(0, 200);  // larger than what is kept now
    EXPECT_EQ(200, shrink.KeptHeight());
    std::vector<ReluctantShrink::TimerAction> actions;
    std::vector<int> heights = HeightsUntilStop(shrink, &actions);
    EXPECT_EQ(140, heights.front());
    EXPECT_EQ(ReluctantShrink::RepeatEvery30Ms, actions.front());
    EXPECT_EQ(ReluctantShrink::StopTimer, actions.back()) << "the timer ends although delay and step are equal";
}

TEST(ReluctantShrinkTest, NothingKeptStopsAtTheFirstStep)
{
    ReluctantShrink shrink(1500);
    shrink.Mark(1, 1);
    EXPECT_EQ(ReluctantShrink::RepeatEvery30Ms, shrink.Fire());
    EXPECT_EQ(ReluctantShrink::StopTimer, shrink.Fire());
}

}  // namespace
