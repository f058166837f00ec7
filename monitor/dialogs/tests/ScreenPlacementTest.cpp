// The display-free placement arithmetic: a window's frame rectangle centred on its parent, cut
// and moved into the work area, and the part of the window manager's frame that the toolkit's
// reported size does not hold yet. No display is needed.
#include <gtest/gtest.h>

#include "ScreenPlacement.h"

namespace {

// A 1024x768 screen less a 32-pixel panel along its bottom edge.
const wxRect kWorkArea(0, 0, 1024, 736);

TEST(ScreenPlacementTest, AFrameIsCutToTheAreaThenMovedTheLeastDistanceIntoIt)
{
    struct Case {
        const char* what;
        wxRect frame;
        wxRect area;
        wxRect placed;
    } cases[] = {
        {"inside already", {100, 100, 400, 300}, kWorkArea, {100, 100, 400, 300}},
        {"under the panel", {84, 169, 856, 614}, kWorkArea, {84, 122, 856, 614}},
        {"past the right edge", {900, 10, 300, 200}, kWorkArea, {724, 10, 300, 200}},
        {"above and left of the screen", {-40, -15, 300, 200}, kWorkArea, {0, 0, 300, 200}},
        {"taller than the area", {50, 200, 600, 900}, kWorkArea, {50, 0, 600, 736}},
        {"larger both ways", {-10, -10, 1300, 1000}, kWorkArea, {0, 0, 1024, 736}},
        {"exactly the area", {0, 0, 1024, 736}, kWorkArea, {0, 0, 1024, 736}},
        {"a panel on the left and a second screen", {1030, 700, 400, 300}, {1064, 0, 1216, 1024},
         {1064, 700, 400, 300}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.placed, PlacedWithin(c.frame, c.area)) << c.what;
    }
}

TEST(ScreenPlacementTest, AFrameIsCentredOnItsParentWithItsSizeKept)
{
    struct Case {
        wxRect frame;
        wxRect over;
        wxRect centred;
    } cases[] = {
        {{0, 0, 200, 100}, {100, 100, 400, 300}, {200, 200, 200, 100}},
        {{0, 0, 862, 553}, {260, 380, 500, 340}, {79, 274, 862, 553}},
        // An odd difference leaves the extra pixel to the right and below.
        {{5, 5, 101, 51}, {0, 0, 200, 100}, {49, 24, 101, 51}},
        // Larger than the parent: it stands out on every side.
        {{0, 0, 600, 400}, {300, 300, 200, 100}, {100, 150, 600, 400}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.centred, CentredOn(c.frame, c.over)) << c.over.x << "," << c.over.y;
    }
    // Centred on a parent low on the screen, then moved up out of the panel's strip.
    EXPECT_EQ(wxRect(79, 183, 862, 553), PlacedWithin(CentredOn(wxRect(0, 0, 862, 553), wxRect(260, 380, 500, 340)),
                                                      kWorkArea));
}

TEST(ScreenPlacementTest, OnlyTheFrameTheReportedSizeDoesNotHoldIsAdded)
{
    const FrameExtents drawn{1, 22, 1, 2};  // borders, a title bar, a handle at the bottom
    struct Case {
        const char* what;
        wxSize outer;
        wxSize client;
        FrameExtents uncounted;
    } cases[] = {
        {"nothing counted yet", {862, 529}, {862, 529}, {1, 22, 1, 2}},
        {"all counted", {864, 553}, {862, 529}, {0, 0, 0, 0}},
        {"counted more than is drawn", {866, 560}, {862, 529}, {0, 0, 0, 0}},
        {"the title bar only", {862, 551}, {862, 529}, {1, 0, 1, 2}},
        {"part of the title bar", {864, 539}, {862, 529}, {0, 12, 0, 2}},
    };
    for (const Case& c : cases) {
        const FrameExtents got = UncountedExtents(c.outer, c.client, drawn);
        EXPECT_EQ(c.uncounted.left, got.left) << c.what;
        EXPECT_EQ(c.uncounted.top, got.top) << c.what;
        EXPECT_EQ(c.uncounted.right, got.right) << c.what;
        EXPECT_EQ(c.uncounted.bottom, got.bottom) << c.what;
    }

    // The whole frame of a window whose title bar is not counted, fitted, and back: the window
    // itself moves up by the title bar too.
    const FrameExtents titleBar{0, 22, 0, 0};
    const wxRect window(84, 169, 856, 614);
    const wxRect frame = FrameOfWindow(window, titleBar);
    EXPECT_EQ(wxRect(84, 169, 856, 636), frame);
    EXPECT_EQ(wxRect(84, 100, 856, 614), WindowOfFrame(PlacedWithin(frame, kWorkArea), titleBar));
    // A window taller than the area keeps room for its frame.
    EXPECT_EQ(wxRect(0, 0, 600, 714), WindowOfFrame(PlacedWithin(FrameOfWindow({0, 50, 600, 900}, titleBar), kWorkArea),
                                                    titleBar));
}

}  // namespace
