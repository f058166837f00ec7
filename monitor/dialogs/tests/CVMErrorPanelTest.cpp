// The error panel and the exception box under Xvfb: which labels, links and sections a box has,
// its texts read back from the controls, the copied details, the icon of each kind, and
// screenshots of the boxes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/collpane.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/hyperlink.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "CVMErrorPanel.h"
#include "CVStaticText.h"
#include "DialogsTestSupport.h"
#include "EmbeddedImages.h"
#include "ExceptionMessageBox.h"
#include "ImageFromVpm.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"
#include "wxHyperLink.h"

using corvane_test::WxTestHarness;

namespace {

// What a box showed, copied out while it was open so that it can be checked after it has closed.
// The table of cases also fills this struct by position for its expected values, so the order of
// the fields must match those initialisers.
struct ShownBox {
    std::string title;
    std::string message;
    bool messageBold = false;
    // Kept apart from the text because a summary label can exist and be empty, which is not the
    // same as having none.
    bool hasSummary = false;
    std::string summary;
    bool hasDetails = false;
    std::string details;
    bool hasCopyButton = false;
    // Label and address joined as "label -> address"; empty when the box has no link.
    std::string link;
};

// Reads what the modal box shows, writes its screenshot, and closes it with "OK".
ShownBox ReadAndClose(wxDialog& dialog, const std::string& screenshot)
{
    ShownBox shown;
    shown.title = Utf8Of(dialog.GetTitle());
    auto* panel = WxTestHarness::Find<CVMErrorPanel>(&dialog);
    // An EXPECT with a return by hand, because the ASSERT macros return nothing and cannot be used
    // in a function that returns a value.
    EXPECT_NE(panel, nullptr);
    if (panel == nullptr) {
        // The box has to be ended on this path too, or the call that shows it would go on waiting.
        // The result differs from wxID_OK, so the caller's check can tell.
        dialog.EndModal(wxID_ABORT);
        return shown;
    }
    // Message and summary are compared without the line breaks that wrapping puts in, so the width
    // of the box does not affect the result.
    shown.message = Unwrapped(panel->GetMessageLabel()->GetLabel());
    shown.messageBold = panel->GetMessageLabel()->GetFont().GetWeight() == wxFONTWEIGHT_BOLD;
    shown.hasSummary = panel->GetSummaryLabel() != nullptr;
    if (shown.hasSummary) {
        shown.summary = Unwrapped(panel->GetSummaryLabel()->GetLabel());
    }
    shown.hasDetails = panel->GetDetailsPane() != nullptr;
    if (shown.hasDetails) {
        shown.details = Utf8Of(panel->GetDetailsText()->GetValue());
        // The details must start closed. A caller that opens them has to close them again before
        // it comes here.
        EXPECT_TRUE(panel->GetDetailsPane()->IsCollapsed());
    }
    shown.hasCopyButton = WxTestHarness::FindChild(&dialog, [](wxWindow* w) {
                              return w->GetId() == CVMErrorPanel::ID_COPY_TO_CLIPBOARD;
                          }) != nullptr;
    // The monitor's own label and link classes.
    EXPECT_EQ(WxTestHarness::Find<wxStaticText>(
                  &dialog, [](wxStaticText* label) { return dynamic_cast<CVStaticText*>(label) == nullptr; }),
              nullptr);
    // Both searches look for a control of the stock class that is not the monitor's own, so
    // finding nothing is the passing result.
    EXPECT_EQ(WxTestHarness::Find<wxHyperlinkCtrl>(
                  &dialog, [](wxHyperlinkCtrl* link) { return dynamic_cast<wxHyperLink*>(link) == nullptr; }),
              nullptr);
    if (auto* link = WxTestHarness::Find<wxHyperLink>(&dialog)) {
        shown.link = Utf8Of(link->GetLabel()) + " -> " + Utf8Of(link->GetURL());
    }
    if (!screenshot.empty()) {
        WxTestHarness::Get().Screenshot(&dialog, screenshot);
    }
    auto* ok = WxTestHarness::Find<wxButton>(&dialog, [](wxButton* b) { return b->GetId() == wxID_OK; });
    EXPECT_NE(ok, nullptr);
    // OK must also be the default button, the one that Enter presses. The null test comes first so
    // that a missing button is reported as a failure.
    EXPECT_TRUE(ok != nullptr && dialog.GetDefaultItem() == ok);
    // The click ends the modal loop, so all reading from the controls has to be done before it.
    WxTestHarness::Click(ok);
    return shown;
}

// How many pixels of the square [from, to) x [from, to) differ between two images of one size.
// Drawing on a bitmap with transparency goes through premultiplied colours, which moves the
// colour of a partly transparent pixel by a step or two: such a pixel counts as the same.
int DifferingPixels(const wxImage& a, const wxImage& b, int from, int to)
{
    // Two steps either way still count as equal: 100 and 102 match, 100 and 103 do not.
    auto near = [](int first, int second) { return std::abs(first - second) <= 2; };
    int differing = 0;
    for (int y = from; y < to; ++y) {
        for (int x = from; x < to; ++x) {
            // The tolerance covers the colours only. Alpha has to match exactly, and an image
            // without an alpha channel counts as fully opaque, 255.
            bool same = near(a.GetRed(x, y), b.GetRed(x, y)) && near(a.GetGreen(x, y), b.GetGreen(x, y)) &&
                        near(a.GetBlue(x, y), b.GetBlue(x, y)) &&
                        (a.HasAlpha() ? a.GetAlpha(x, y) : 255) == (b.HasAlpha() ? b.GetAlpha(x, y) : 255);
            differing += same ? 0 : 1;
        }
    }
    return differing;
}

}  // namespace

TEST(CVMErrorPanelTest, BoxesShowTheirParts)
{
    WxTestHarness& harness = WxTestHarness::Get();
    struct Case {
        const char* what;
        const char* message;
        const char* summary;
        const char* details;
        const char* helpUrl;
        ShownBox expected;
    };
    // The expected values hold the rules for optional parts. A summary equal to the message is
    // dropped and the message is not bold, while a null summary still gives a label, an empty one,
    // and a bold message. Null details leave out the pane and the copy button, and a null or an
    // empty help address leaves out the link. Details that are given begin with the message and a
    // blank line.
    const std::vector<Case> cases = {
        {"full",
         "Unable to connect.",
         "xFailed - refused",
         "the report",
         "https://help.example/page",
         {"Login Error", "Unable to connect.", true, true, "xFailed - refused", true,
          "Unable to connect.\n\nthe report", true,
          "Check for more information in online help -> https://help.example/page"}},
        {"summary equals message",
         "Same text",
         "Same text",
         nullptr,
         "",
         {"Login Error", "Same text", false, false, "", false, "", false, ""}},
        {"no summary",
         "Only a message",
         nullptr,
         nullptr,
         nullptr,
         {"Login Error", "Only a message", true, true, "", false, "", false, ""}},
    };
    for (const Case& c : cases) {
        ShownBox shown;
        // The driver is set up before the box is shown, because ShowModalDialog does not return
        // until something closes the box.
        harness.DriveNextModalDialog([&shown, &c](wxDialog& dialog) {
            // Only "full" begins with an f, so only that case writes a screenshot. Another case
            // whose name starts with f would write to the same name.
            shown = ReadAndClose(dialog, c.what[0] == 'f' ? "CVMErrorPanelTest.FullBox" : "");
        });
        int result = CVMErrorPanel::ShowModalDialog(nullptr, "Login Error", c.message, c.summary, c.details, c.helpUrl,
                                                    ExceptionError);
        EXPECT_EQ(result, wxID_OK) << c.what;
        EXPECT_EQ(shown.title, c.expected.title) << c.what;
        EXPECT_EQ(shown.message, c.expected.message) << c.what;
        EXPECT_EQ(shown.messageBold, c.expected.messageBold) << c.what;
        EXPECT_EQ(shown.hasSummary, c.expected.hasSummary) << c.what;
        EXPECT_EQ(shown.summary, c.expected.summary) << c.what;
        EXPECT_EQ(shown.hasDetails, c.expected.hasDetails) << c.what;
        EXPECT_EQ(shown.details, c.expected.details) << c.what;
        EXPECT_EQ(shown.hasCopyButton, c.expected.hasCopyButton) << c.what;
        EXPECT_EQ(shown.link, c.expected.link) << c.what;
    }
}

TEST(CVMErrorPanelTest, CopiesTheDetailsText)
{
    WxTestHarness& harness = WxTestHarness::Get();
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Panel host");
    // The panel sits in an ordinary frame here, so copying is tried without a modal loop around
    // it.
    auto* panel = new CVMErrorPanel(frame, wxID_ANY, "What failed", "Why", "Line 1\nLine 2", nullptr, ExceptionWarning);
    ASSERT_TRUE(harness.ShowAndWait(frame));
    SetClipboardText("marker");
    auto* copy =
        WxTestHarness::FindChild(panel, [](wxWindow* w) { return w->GetId() == CVMErrorPanel::ID_COPY_TO_CLIPBOARD; });
    ASSERT_NE(copy, nullptr);
    WxTestHarness::Click(copy);
    harness.ProcessPending();
    // The copy is the message, a blank line and the details; the summary "Why" is not part of it.
    EXPECT_EQ(ClipboardText(), "What failed\n\nLine 1\nLine 2");
    EXPECT_EQ(ClipboardText(), Utf8Of(panel->GetDetailsText()->GetValue()));
    // The panel is a child of the frame and goes with it.
    frame->Destroy();
}

TEST(CVMErrorPanelTest, IconOfEachKind)
{
    // Called for its effect alone: wxWidgets has to be running before bitmaps are made.
    WxTestHarness::Get();
    wxImage logo = ImageFromVpm(logo48_vpm);
    // The comparisons below read pixels up to index 47 in both images, so the size is settled
    // first.
    ASSERT_EQ(logo.GetWidth(), 48);
    std::vector<wxImage> icons;
    // The first three kinds land at the index equal to their value, which lets the loop below use
    // icons[kind]. 7 stands for a kind other than those three and ends up at index 3.
    for (int kind : {0, 1, 2, 7}) {
        wxImage icon = CVMErrorPanel::MakeIcon(static_cast<ExceptionType>(kind)).ConvertToImage();
        EXPECT_EQ(icon.GetWidth(), 48) << kind;
        EXPECT_EQ(icon.GetHeight(), 48) << kind;
        icons.push_back(icon);
    }
    // Another kind shows the embedded product logo alone; the three kinds draw their message-box
    // icon over its top-left corner and leave the rest of the logo to be seen.
    EXPECT_TRUE(dialogs_test::SamePixels(icons[3], logo));
    // Two squares on the diagonal are compared with the plain logo: 0 to 15 at the top left must
    // have changed, 36 to 47 at the bottom right must not.
    for (int kind : {0, 1, 2}) {
        EXPECT_GT(DifferingPixels(icons[kind], logo, 0, 16), 0) << kind;
        EXPECT_EQ(DifferingPixels(icons[kind], logo, 36, 48), 0) << kind;
    }
    EXPECT_GT(DifferingPixels(icons[1], icons[2], 0, 32), 0) << "warning and error look alike";
}

TEST(CVMErrorPanelTest, ExceptionBoxShowsTheFixedServiceMessage)
{
    WxTestHarness& harness = WxTestHarness::Get();
    // The inner exception is handed over by address, so it is declared first and lives until the
    // box has closed.
    CVException nested(xConnectFailed, "Test.cpp", 1, "", "xConnectFailed", nullptr, "Connection refused");
    CVException failure(xServiceTransport, "Test.cpp", 2, "", "xServiceTransport", &nested,
                        "Transport error during mgr.GetConfig");
    ShownBox shown;
    harness.DriveNextModalDialog([&shown](wxDialog& dialog) {
        // The details opened, for the screenshot of the whole report.
        auto* panel = WxTestHarness::Find<CVMErrorPanel>(&dialog);
        ASSERT_NE(panel, nullptr);
        // The dialog does not necessarily grow with its pane, so it is fitted again after opening
        // and after closing the details.
        panel->GetDetailsPane()->Expand();
        dialog.Fit();
        WxTestHarness::Get().ProcessPending();
        WxTestHarness::Get().Screenshot(&dialog, "CVMErrorPanelTest.ExceptionBoxWithDetails");
        // Closed again because ReadAndClose expects the details to be collapsed.
        panel->GetDetailsPane()->Collapse();
        dialog.Fit();
        shown = ReadAndClose(dialog, "CVMErrorPanelTest.ExceptionBox");
    });
    ShowExceptionMessageBox(ExceptionError, failure, "Unable to read the settings.", nullptr);
    EXPECT_EQ(shown.title, "Corvane Error");
    // For this transport failure the fixed text takes the place of the message that was passed in,
    // "Unable to read the settings."
    EXPECT_EQ(shown.message,
              "Corvane is unable to communicate with the service.  Please ensure that the service is running.");
    EXPECT_EQ(shown.summary, "xServiceTransport - Transport error during mgr.GetConfig");
    EXPECT_TRUE(shown.messageBold);
    // The expected report is built with the formatter itself, so this comparison covers how the
    // message and the report are joined, not the wording of the report.
    std::string expectedDetails =
        shown.message + "\n\n" +
        std::string(FormatExceptionDetailed(ExceptionError, &failure,
                                            "xServiceTransport - Transport error during mgr.GetConfig"));
    EXPECT_EQ(shown.details, expectedDetails);
    // Checked separately, since the comparison above would also hold if the formatter left out the
    // nested exception.
    EXPECT_NE(shown.details.find("Connection refused"), std::string::npos);
    EXPECT_EQ(shown.link, "");
}
