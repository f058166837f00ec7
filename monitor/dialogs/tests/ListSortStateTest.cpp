// Header clicks on a sortable list: direction, sort column and previous column.
#include <gtest/gtest.h>

#include "ListSortState.h"

namespace {

TEST(ListSortStateTest, NewListSortsNothing)
{
    ListSortState state;
    EXPECT_TRUE(state.ascending);
    EXPECT_EQ(-1, state.sortColumn);
    EXPECT_EQ(0, state.previousSortColumn);
}

TEST(ListSortStateTest, ClicksInSequence)
{
    struct Step {
        int click;
        bool ascending;
        int sortColumn;
        int previousSortColumn;
    } steps[] = {
        {0, true, 0, -1},   // the first click, on column 0, remembers "no sort" as the previous column
        {0, false, 0, -1},  // the same column again: descending
        {0, true, 0, -1},   // and back
        {0, false, 0, -1},
        {2, true, 2, 0},    // another column: ascending, the first one remembered
        {2, false, 2, 0},
        {1, true, 1, 2},
        {2, true, 2, 1},    // a column sorted before starts ascending again
    };
    ListSortState state;
    for (const Step& step : steps) {
        state.ColumnClicked(step.click);
        EXPECT_EQ(step.ascending, state.ascending) << "click on " << step.click;
        EXPECT_EQ(step.sortColumn, state.sortColumn) << "click on " << step.click;
        EXPECT_EQ(step.previousSortColumn, state.previousSortColumn) << "click on " << step.click;
    }
}

}  // namespace
