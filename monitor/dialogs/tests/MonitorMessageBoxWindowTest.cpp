// The monitor's message box on the real toolkit under Xvfb: its longest texts (the Remove
// Configuration question, "Setup Cancelled") break between words and the box fits the screen
// whole, every line shown. Run with CORVANE_TEST_SCREEN=1024x768 (or 1280x800) for the
// screenshots of a smaller screen; the names carry the screen's size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wx/display.h>
#include <wx/stattext.h>

#include "MonitorMessageBox.h"
#include "WxTestHarness.h"

namespace {

using corvane_test::WxTestHarness;

// Opens message boxes and dialogs for real, inspects each from a callback while it is modal,
// closes it and then checks the recorded rectangle and texts. The callback has to be registered
// before the call that opens the dialog, since that call returns only after EndModal(). Positions
// and sizes are held against the client area of display 0, while the last test calls the width and
// wrapping functions directly. Toolkit strings are turned into UTF-8 std::string so that gtest can
// compare and print them.
std::string Utf8(const wxString& text)
{
    return std::string(text.utf8_str());
}

TEST(MonitorMessageBoxWindowTest, LongTextsBreakBetweenWordsAndTheBoxFitsTheScreen)
{
    WxTestHarness& harness = WxTestHarness::Get();
    const wxRect screen = wxDisplay(0u).GetClientArea();
    // Becomes part of the screenshot names: the usable width and the full height, so 1024x768 on a
    // screen of that size with nothing docked at its sides.
    const std::string size =
        std::to_string(screen.GetWidth()) + "x" + std::to_string(wxDisplay(0u).GetGeometry().GetHeight());
    struct Box {
        const char* name;
        const char* caption;
        const char* message;
        long style;
    };
    // The second text contains a long path without spaces, which counts as one word when lines are
    // broken.
    const std::vector<Box> boxes = {
        {"RemoveConfiguration", "Confirm Remove Configuration",
         "Corvane will now erase its configuration from your system and start the First Time Setup Wizard.  A backup "
         "copy of your configuration will be saved.\n\nAre you sure you want to erase the Corvane configuration from "
         "this computer?",
         wxOK | wxCANCEL | wxICON_QUESTION},
        {"SetupCancelled", "Setup Cancelled",
         "The setup was cancelled. Corvane's configuration has been removed from this computer, so Corvane will now "
         "exit. A backup copy of it was kept: the newest of the files named "
         "/var/lib/corvane/data/corvaneserver-settings.xml-backup-<number>.\n\nThe next start finds no configuration "
         "and sets Corvane up anew: the First Time Setup Wizard opens, unless the command that starts Corvane makes a "
         "configuration of its own.",
         wxOK | wxICON_INFORMATION},
    };
    for (const Box& box : boxes) {
        // Declared outside the callback, because the checks after the call need them when the box
        // is already closed.
        std::vector<std::string> shownLines;
        wxRect shownRect;
        harness.DriveNextModalDialog([&](wxDialog& shown) {
            shownRect = shown.GetScreenRect();
            // Every static text shows whole: none is wider than the box's inside.
            for (wxWindow* child : shown.GetChildren()) {
                // Picks the texts out of the box's direct children and passes over buttons and
                // other controls.
                if (auto* text = dynamic_cast<wxStaticText*>(child)) {
                    wxString label = text->GetLabel();
                    shownLines.push_back(Utf8(label));
                    EXPECT_LE(text->GetTextExtent(label).GetWidth(), shown.GetClientSize().GetWidth()) << Utf8(label);
                }
            }
            harness.Screenshot(&shown, std::string("MonitorMessageBoxWindowTest.") + box.name + "." + size);
            shown.EndModal(wxID_OK);
        });
        ShowMonitorMessageBox(box.message, box.caption, box.style);
        EXPECT_TRUE(screen.Contains(shownRect)) << box.name << ": the box " << shownRect.x << "," << shownRect.y << " "
                                                << shownRect.width << "x" << shownRect.height << " on " << size;
        // The limit is 768 pixels whatever screen the test runs on, so a large screen does not
        // hide a box that is too wide for a small one.
        EXPECT_LE(shownRect.width, 1024 * 3 / 4) << box.name << ": fits a 1024-pixel screen with room beside it";
        // Broken between words only: the words, in order, are the message's.
        std::string joined;
        // The texts are joined in child order, with a break after each so that they stay apart.
        for (const std::string& line : shownLines) {
            joined += line + "\n";
        }
        std::string words;
        std::string expected;
        for (char c : joined) {
            words += c == '\n' ? ' ' : c;
        }
        for (const char* c = box.message; *c != '\0'; ++c) {
            expected += *c == '\n' ? ' ' : *c;
        }
        // Drops all spaces from both sides, so a space lost at a line break or doubled after a
        // sentence makes no difference; what is compared is the sequence of the other characters.
        auto squeeze = [](const std::string& text) {
            std::string out;
            for (char c : text) {
                if (c != ' ') {
                    out += c;
                }
            }
            return out;
        };
        // Searches instead of comparing for equality, as the box may hold other static texts
        // around the message.
        EXPECT_NE(std::string::npos, squeeze(words).find(squeeze(expected))) << words;
    }
}

// Every modal dialog lies whole on the screen, also one sized or placed for a larger screen.
TEST(MonitorMessageBoxWindowTest, AModalDialogLargerThanTheScreenIsFittedToIt)
{
    WxTestHarness& harness = WxTestHarness::Get();
    const wxRect screen = wxDisplay(0u).GetClientArea();
    // The first dialog fits at no position and has to be made smaller. The second starts about 100
    // pixels from the right edge with a width of 500, so on a screen larger than itself moving it
    // is enough.
    const struct {
        const char* name;
        wxPoint position;
        wxSize size;
    } cases[] = {
        {"wider and taller than the screen", wxPoint(40, 30),
         wxSize(screen.GetWidth() + 400, screen.GetHeight() + 300)},
        {"past the right and bottom edges", wxPoint(screen.GetRight() - 100, screen.GetBottom() - 80),
         wxSize(500, 400)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wxDialog dialog(nullptr, wxID_ANY, "Large", c.position, c.size, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
        wxRect shownRect;
        harness.DriveNextModalDialog([&](wxDialog& shown) {
            // Read while the dialog is modal, after any fitting has been done; for a top-level
            // window this rectangle is in screen coordinates.
            shownRect = shown.GetRect();
            shown.EndModal(wxID_OK);
        });
        // The code given to EndModal() has to come back through the function to its caller.
        EXPECT_EQ(wxID_OK, ShowMonitorModal(dialog));
        EXPECT_TRUE(screen.Contains(shownRect)) << shownRect.x << "," << shownRect.y << " " << shownRect.width << "x"
                                                << shownRect.height << " on " << screen.width << "x" << screen.height;
    }
}

TEST(MonitorMessageBoxWindowTest, TheWidthIsHalfTheScreenAtMostSixHundredPixels)
{
    struct Case {
        int screen;
        int width;
    };
    // Half of 1024 is 512 and stays; half of 1280 would be 640 and is cut to 600, as is half of
    // 3840.
    for (const Case& c : {Case{800, 400}, Case{1024, 512}, Case{1280, 600}, Case{3840, 600}}) {
        EXPECT_EQ(c.width, MessageBoxTextWidth(c.screen)) << c.screen;
    }
    // A word wider than the width stays whole; existing breaks stay.
    WxTestHarness::Get();
    // No word fits into 1 pixel, so the line breaks at its space, and the break before the third
    // word is kept.
    EXPECT_EQ("one\ntwo\nthree", Utf8(WrapMessageText("one two\nthree", 1)));
    // With ample width nothing is broken, and the double space must not be reduced to one.
    EXPECT_EQ("one two  three", Utf8(WrapMessageText("one two  three", 10000))) << "the spaces stay";
}

}  // namespace
