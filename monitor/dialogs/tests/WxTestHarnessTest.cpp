// The window-test harness itself: a real window on the private X server is driven by posted
// events, its texts are read back, a modal dialog is driven and a forgotten one is ended, and a
// screenshot is written as a PNG of the window.
#include <gtest/gtest.h>

#include <fstream>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "WxTestHarness.h"

using corvane_test::WxTestHarness;

// Two tests run the harness against real wxWidgets windows. The first shows a small frame, clicks
// its controls, lets events run until a handler has changed the label, then holds the PNG written
// for the frame against the frame's own size. The second passes dialogs on the stack to RunModal,
// once with an action that presses the button and once with one that does nothing. Both get the
// harness from WxTestHarness::Get.
TEST(WxTestHarnessTest, DrivesAWindowAndWritesItsScreenshot)
{
    WxTestHarness& harness = WxTestHarness::Get();
    EXPECT_EQ(harness.Display().substr(0, 1), ":");

    auto* frame = new wxFrame(nullptr, wxID_ANY, "Harness window", wxDefaultPosition, wxSize(320, 160));
    auto* panel = new wxPanel(frame);
    auto* label = new wxStaticText(panel, wxID_ANY, "Not clicked");
    auto* button = new wxButton(panel, wxID_ANY, "Press");
    auto* check = new wxCheckBox(panel, wxID_ANY, "Option");
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(label, 0, wxALL, 8);
    sizer->Add(button, 0, wxALL, 8);
    sizer->Add(check, 0, wxALL, 8);
    panel->SetSizer(sizer);
    button->Bind(wxEVT_BUTTON, [label](wxCommandEvent&) { label->SetLabel("Clicked"); });
    int checkEvents = 0;
    // Adds 1 for a click that ticks the box and 100 for one that unticks it, so the later check
    // for exactly 1 also catches repeats: a tick and an untick would give 101.
    check->Bind(wxEVT_CHECKBOX, [&checkEvents](wxCommandEvent& event) { checkEvents += event.GetInt() ? 1 : 100; });

    ASSERT_TRUE(harness.ShowAndWait(frame));
    WxTestHarness::Click(button);
    WxTestHarness::Click(check);
    EXPECT_TRUE(harness.ProcessUntil([label] { return label->GetLabel() == "Clicked"; }));
    EXPECT_EQ(checkEvents, 1);
    EXPECT_TRUE(check->GetValue());
    EXPECT_TRUE(WxTestHarness::HasText(frame, "Harness window"));
    EXPECT_TRUE(WxTestHarness::HasText(frame, "Clicked"));
    EXPECT_EQ(WxTestHarness::Find<wxButton>(frame), button);

    std::string path = harness.Screenshot(frame);
    EXPECT_NE(path.find("/screenshots/WxTestHarnessTest.DrivesAWindowAndWritesItsScreenshot.png"), std::string::npos);
    wxImage shot;
    ASSERT_TRUE(shot.LoadFile(path, wxBITMAP_TYPE_PNG));
    EXPECT_EQ(shot.GetWidth(), frame->GetSize().GetWidth());
    EXPECT_EQ(shot.GetHeight(), frame->GetSize().GetHeight());
    // Drawn text and controls: the picture is not one flat colour.
    bool varied = false;
    for (int y = 0; y < shot.GetHeight() && !varied; ++y) {
        for (int x = 0; x < shot.GetWidth() && !varied; ++x) {
            // One pixel whose red or green differs from the top left pixel is enough and ends both
            // loops; blue is not compared.
            varied = shot.GetRed(x, y) != shot.GetRed(0, 0) || shot.GetGreen(x, y) != shot.GetGreen(0, 0);
        }
    }
    EXPECT_TRUE(varied);
    frame->Destroy();
}

TEST(WxTestHarnessTest, DrivesAModalDialogAndEndsAForgottenOne)
{
    WxTestHarness& harness = WxTestHarness::Get();
    wxDialog dialog(nullptr, wxID_ANY, "Modal");
    auto* ok = new wxButton(&dialog, wxID_OK, "OK");
    (void)ok;
    int result = harness.RunModal(dialog, [](wxDialog& shown) {
        EXPECT_TRUE(shown.IsShownOnScreen());
        // The button's id is wxID_OK, which wxDialog handles itself by ending the modal loop with
        // that id, so no handler is bound.
        WxTestHarness::Click(WxTestHarness::Find<wxButton>(&shown));
    });
    EXPECT_EQ(result, wxID_OK);

    wxDialog forgotten(nullptr, wxID_ANY, "Forgotten");
    // The action leaves the dialog open, so the 300 ms limit has to end it; wxID_ABORT tells that
    // end from a pressed button.
    int ended = harness.RunModal(
        forgotten, [](wxDialog&) {}, std::chrono::milliseconds(300));
    EXPECT_EQ(ended, wxID_ABORT);
}
