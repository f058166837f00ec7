// Clickable labels and pictures on a real window: a real click on a picture that carries a
// neighbouring button's id runs that button's handler once, from the event loop after the mouse
// handling; a label made with wxID_ANY reaches only handlers bound to any id. Also the static
// text helpers' fonts and wrapping, the transparent static text made by its class name, and the
// hyperlink's visited colour and the box that says a browser did not start. Screenshots of the
// window.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/uiaction.h>

#include "CVStaticBitmap.h"
#include "CVStaticText.h"
#include "DialogsTestSupport.h"
#include "EmbeddedImages.h"
#include "FoundationTestUtil.h"
#include "ImageFromVpm.h"
#include "StaticTextHelpers.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"
#include "wxHyperLink.h"
#include "wxTransparentStaticText.h"

using corvane_test::WxTestHarness;

namespace {

// Shared by the picture and the button, so that a click on either arrives at the same handler.
constexpr int kUseThisId = 6001;

// Builds a page with a picture and a button of one id, two labels made by the helper and a link.
// Button events travel up from the child to the panel, where two handlers record the ids they
// receive: one bound to the shared id, one to any id.
class ClickableStaticsWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness = &WxTestHarness::Get();
        dialogs_test::RegisterPngReader();
        frame = new wxFrame(nullptr, wxID_ANY, "Clickable statics", wxDefaultPosition, wxSize(460, 300));
        panel = new wxPanel(frame);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        picture = new CVStaticBitmap(panel, kUseThisId, wxBitmap(ImageFromVpm(logo48_vpm)));
        button = new wxButton(panel, kUseThisId, "Use this disk");
        row->Add(picture, 0, wxALL, 6);
        row->Add(button, 0, wxALIGN_CENTER_VERTICAL | wxALL, 6);
        sizer->Add(row);
        // The numbers are point size, weight and wrapping width.
        title = CreateStaticText(panel, wxID_ANY, "Choose how this computer uses the online disk", 13, 92, 0);
        sizer->Add(title, 0, wxALL, 6);
        // Zero for size and weight keeps the default font; 220 is the width in pixels to wrap at.
        wrapped = CreateStaticText(panel, wxID_ANY,
                                   "A long explanation that the helper wraps at the width it was given, so that "
                                   "it never runs off the side of the page.",
                                   0, 0, 220);
        sizer->Add(wrapped, 0, wxALL, 6);
        link = new wxHyperLink(panel, wxID_ANY, "Help on online disks", "https://127.0.0.1/help");
        sizer->Add(link, 0, wxALL, 6);
        panel->SetSizer(sizer);

        panel->Bind(wxEVT_BUTTON, [this](wxCommandEvent& event) { useThisClicks.push_back(event.GetId()); },
                    kUseThisId);
        // wxWidgets tries the handler bound last first, so this one sees each click before the one
        // above. Without Skip() the event would end here and the handler for the shared id would
        // never run.
        panel->Bind(wxEVT_BUTTON, [this](wxCommandEvent& event) {
            anyIdClicks.push_back(event.GetId());
            event.Skip();
        });
        ASSERT_TRUE(harness->ShowAndWait(frame));
    }
    void TearDown() override
    {
        frame->Destroy();
        // A frame is deleted from the event loop and not inside Destroy(), so pending events are
        // processed before the next test builds its own.
        harness->ProcessPending();
    }

    // Moves the actual pointer to the middle of the window and clicks there. The click may not be
    // handled yet when this returns, so callers wait for its effect with ProcessUntil.
    void RealClick(wxWindow* window)
    {
        wxUIActionSimulator simulator;
        wxSize size = window->GetSize();
        // The simulator works in screen coordinates, hence the conversion from the window's own.
        simulator.MouseMove(window->ClientToScreen(wxPoint(size.GetWidth() / 2, size.GetHeight() / 2)));
        // The move is handled before the button is pressed, so that the press goes to the window
        // now under the pointer.
        harness->ProcessPending();
        simulator.MouseClick();
    }

    WxTestHarness* harness = nullptr;
    wxFrame* frame = nullptr;
    wxPanel* panel = nullptr;
    CVStaticBitmap* picture = nullptr;
    wxButton* button = nullptr;
    CVStaticText* title = nullptr;
    CVStaticText* wrapped = nullptr;
    wxHyperLink* link = nullptr;
    std::vector<int> useThisClicks;
    std::vector<int> anyIdClicks;
};

TEST_F(ClickableStaticsWindowTest, PictureClickRunsTheNeighbouringButtonsHandlerOnce)
{
    RealClick(picture);
    ASSERT_TRUE(harness->ProcessUntil([&] { return !useThisClicks.empty(); }));
    // Waiting stops at the first click recorded. Processing what is left gives a second, unwanted
    // event the chance to show up before the list is compared.
    harness->ProcessPending();
    EXPECT_EQ(std::vector<int>{kUseThisId}, useThisClicks);
    harness->Screenshot(frame);

    // The button event is queued: nothing has run when the mouse handling returns.
    useThisClicks.clear();
    wxMouseEvent release(wxEVT_LEFT_UP);
    release.SetEventObject(picture);
    // True means that a handler took the event without skipping it.
    EXPECT_TRUE(picture->GetEventHandler()->ProcessEvent(release)) << "the release is consumed";
    // A handler called directly from the mouse handling would already have recorded the click
    // here.
    EXPECT_TRUE(useThisClicks.empty());
    ASSERT_TRUE(harness->ProcessUntil([&] { return !useThisClicks.empty(); }));
    harness->ProcessPending();
    EXPECT_EQ(std::vector<int>{kUseThisId}, useThisClicks);
}

TEST_F(ClickableStaticsWindowTest, LabelMadeWithAnyIdReachesOnlyHandlersOfAnyId)
{
    // For wxID_ANY wxWidgets picks an id itself; the test means something only if that is not the
    // shared one.
    ASSERT_NE(kUseThisId, title->GetId());
    RealClick(title);
    ASSERT_TRUE(harness->ProcessUntil([&] { return !anyIdClicks.empty(); }));
    harness->ProcessPending();
    // The event carries the id that was picked for the label, not wxID_ANY.
    EXPECT_EQ(std::vector<int>{title->GetId()}, anyIdClicks);
    EXPECT_TRUE(useThisClicks.empty());
}

TEST_F(ClickableStaticsWindowTest, StaticTextHelpersSetFontsAndWrap)
{
    EXPECT_EQ(wxString("staticText"), title->GetName());
    EXPECT_EQ(wxFONTWEIGHT_BOLD, title->GetFont().GetWeight()) << "92 is bold";
    EXPECT_EQ(13, title->GetFont().GetPointSize());
    // Wrapping puts line breaks into the label itself, so one can be looked for in its text.
    EXPECT_NE(wxNOT_FOUND, wrapped->GetLabel().Find('\n')) << "wrapped at 220 pixels";
    EXPECT_LE(wrapped->GetSize().GetWidth(), 220);

    struct Case {
        int pointSize;
        int weight;
        int style;
    } cases[] = {{0, 0, 0}, {0, 0, wxFONTSTYLE_ITALIC}, {17, 0, 0}, {0, wxFONTWEIGHT_LIGHT, 0},
                 {0, 92, 0}, {-4, -1, -1}};
    // Each value takes effect only when it is positive; zero and negative ones keep what the label
    // had. So {17, 0, 0} changes the size alone, and {-4, -1, -1} leaves the font as it was.
    for (const Case& c : cases) {
        auto* label = new wxStaticText(panel, wxID_ANY, "sample");
        wxFont before = label->GetFont();
        SetStaticTextFont(label, c.pointSize, c.weight, c.style);
        wxFont after = label->GetFont();
        EXPECT_EQ(c.pointSize > 0 ? c.pointSize : before.GetPointSize(), after.GetPointSize());
        // Old weight constants are converted before comparing: 92 becomes the numeric weight of
        // bold, 700, while a modern constant stays as it is.
        EXPECT_EQ(c.weight > 0 ? wxFont::ConvertFromLegacyWeightIfNecessary(c.weight) : before.GetNumericWeight(),
                  after.GetNumericWeight());
        EXPECT_EQ(c.style > 0 ? c.style : before.GetStyle(), after.GetStyle());
        if (c.pointSize <= 0 && c.weight <= 0 && c.style <= 0) {
            EXPECT_TRUE(before == after);
        }
        // The sample is not in the sizer and is removed at once, so the samples do not pile up on
        // the page for the screenshot.
        label->Destroy();
    }
    harness->Screenshot(frame);
}

TEST_F(ClickableStaticsWindowTest, TransparentStaticTextIsMadeByItsClassName)
{
    // The class is looked up by its name in the wxWidgets class registry, which gives null for a
    // name that is not registered.
    wxObject* made = wxCreateDynamicObject("wxTransparentStaticText");
    auto* text = dynamic_cast<wxTransparentStaticText*>(made);
    ASSERT_NE(nullptr, text);
    // The object was made by its default constructor, so the window itself comes into being only
    // with Create. The panel becomes its parent and owner, and the last argument arrives as the
    // extra flags.
    ASSERT_TRUE(text->Create(panel, wxID_ANY, "Over the picture", wxDefaultPosition, wxDefaultSize, 0, 0x5));
    EXPECT_EQ(0x5, text->GetExtraFlags());
    EXPECT_EQ(wxString("Over the picture"), text->GetLabel());
    EXPECT_EQ(wxString("staticText"), text->GetName());
}

TEST_F(ClickableStaticsWindowTest, ClickedLinkKeepsTheColourOfAnUnvisitedOne)
{
    EXPECT_EQ(wxString("https://127.0.0.1/help"), link->GetURL());
    std::vector<wxString> opened;
    panel->Bind(wxEVT_HYPERLINK, [&opened](wxHyperlinkEvent& event) { opened.push_back(event.GetURL()); });
    // Marked as visited beforehand, so that the check below proves the click resets the mark and
    // does not merely find it never set.
    link->SetVisited(true);
    wxHyperlinkEvent click(link, link->GetId(), link->GetURL());
    // The event is sent straight to the link. The handler bound on the panel takes it, so no
    // browser is started.
    link->GetEventHandler()->ProcessEvent(click);
    EXPECT_FALSE(link->GetVisited());
    EXPECT_EQ(std::vector<wxString>{"https://127.0.0.1/help"}, opened) << "the owner still gets the click";
}

// A click on a link whose window has no handler for it opens the address itself: with no
// browser to start, the user is told in the box (a dialog's link, as the main window's do). A
// window that handles the click takes it alone.
TEST_F(ClickableStaticsWindowTest, AnUnhandledLinkClickSaysWhenNoBrowserStarts)
{
    testutil::TempDir bin;
    const std::string opener = bin.Path() + "/xdg-open";
    {
        std::ofstream script(opener);
        // The script stands in for the desktop's opener: it notes the address it was given and
        // fails with status 3. It appends, so a second start would leave a second line.
        script << "#!/bin/sh\necho \"$1\" >> '" << bin.Path() << "/asked'\nexit 3\n";
    }
    ASSERT_EQ(0, chmod(opener.c_str(), 0755));
    const char* path = getenv("PATH");
    // Copied into a string because the pointer from getenv may no longer be valid once the
    // variable is changed.
    const std::string previousPath = path != nullptr ? path : "";
    const char* browser = getenv("BROWSER");
    const std::string previousBrowser = browser != nullptr ? browser : "";
    // The path now holds only the temporary directory, so the script is the only xdg-open that can
    // be found there.
    setenv("PATH", bin.Path().c_str(), 1);
    unsetenv("BROWSER");
    MessageBoxAnswers boxes(wxOK);
    // Nothing on the panel handles link clicks yet, so the link opens the address itself.
    link->SendEvent();
    // The outcome is kept and asserted only after the environment is restored, because a failed
    // ASSERT leaves the test at once and later tests would run with the changed PATH.
    const bool told = harness->ProcessUntil([&] { return !boxes.asked.empty(); }, std::chrono::seconds(20));

    std::vector<wxString> handled;
    // From here on the panel handles the click, so the second SendEvent must neither run the
    // opener nor bring up another box.
    panel->Bind(wxEVT_HYPERLINK, [&handled](wxHyperlinkEvent& event) { handled.push_back(event.GetURL()); });
    link->SendEvent();
    harness->ProcessPending();
    setenv("PATH", previousPath.c_str(), 1);
    if (browser != nullptr) {
        setenv("BROWSER", previousBrowser.c_str(), 1);
    }

    ASSERT_TRUE(told) << "no box said that no browser started";
    EXPECT_EQ((std::vector<std::string>{"No Web Browser: No web browser could be started. To see this page, open its "
                                        "address in a browser:\n\nhttps://127.0.0.1/help"}),
              boxes.asked);
    // One line only: the opener ran for the first click and not for the second.
    EXPECT_EQ("https://127.0.0.1/help\n", testutil::ReadFile(bin.Path() + "/asked"));
    EXPECT_EQ(std::vector<wxString>{"https://127.0.0.1/help"}, handled);
}

// The desktop's opener that fails at once (no browser set up, or one that cannot run as this
// user) is said in a box with the address, once the opener has ended; it was given the address.
TEST_F(ClickableStaticsWindowTest, ABrowserThatDoesNotStartIsSaidWithTheAddress)
{
    testutil::TempDir bin;
    const std::string opener = bin.Path() + "/xdg-open";
    {
        std::ofstream script(opener);
        script << "#!/bin/sh\necho \"$1\" > '" << bin.Path() << "/asked'\nexit 3\n";
    }
    ASSERT_EQ(0, chmod(opener.c_str(), 0755));
    const char* path = getenv("PATH");
    const std::string previousPath = path != nullptr ? path : "";
    setenv("PATH", bin.Path().c_str(), 1);
    MessageBoxAnswers boxes(wxOK);
    // The call reports true although the opener goes on to fail, as that is known only when the
    // opener has ended; the user learns of it from the box.
    EXPECT_TRUE(wxHyperLink::ExecuteLink("http://127.0.0.1:8080/disk"));
    setenv("PATH", previousPath.c_str(), 1);
    // The box comes after the opener has ended, so the address it wrote can be read from the file
    // once this wait is over.
    ASSERT_TRUE(harness->ProcessUntil([&] { return !boxes.asked.empty(); }));
    EXPECT_EQ((std::vector<std::string>{"No Web Browser: No web browser could be started. To see this page, open its "
                                        "address in a browser:\n\nhttp://127.0.0.1:8080/disk"}),
              boxes.asked);
    EXPECT_EQ("http://127.0.0.1:8080/disk\n", testutil::ReadFile(bin.Path() + "/asked"));
}

}  // namespace
