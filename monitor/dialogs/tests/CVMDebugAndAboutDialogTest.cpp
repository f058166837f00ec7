// The debug window and the about box under Xvfb: hidden and shown again with its text, a
// short-lived window destroyed on close, verbose logging levels, clearing the debug log (Cancel
// keeps file and text), copying, and the about box's texts; with screenshots of both.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/hyperlink.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "CVMAboutDialog.h"
#include "CVMDebugDialog.h"
#include "CVStaticText.h"
#include "DialogsTestSupport.h"
#include "EmbeddedImages.h"
#include "FakeMonitorAppServices.h"
#include "FoundationTestUtil.h"
#include "ImageFromVpm.h"
#include "MonitorMessageBox.h"
#include "VelmorDebug.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"
#include "wxHyperLink.h"

using corvane_test::WxTestHarness;

namespace {

// The debug log window as the application makes and opens it.
CVMDebugDialog* MakeDebugLogWindow()
{
    // The window is allocated on the heap and has no parent that would delete it, so each test
    // that makes one here ends it with Destroy().
    auto* window = new CVMDebugDialog(nullptr, wxID_ANY, "Corvane Debug Log", wxDefaultPosition, wxSize(600, 400),
                                      wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMINIMIZE_BOX | wxRESIZE_BORDER);
    // With false the "Verbose logging" box is offered; the test that passes true shows it being
    // held back.
    window->PrepareAsDebugLog(false);
    return window;
}

bool IsOpenWindow(wxWindow* window)
{
    // The search compares addresses and never touches the window itself, so it may be asked about
    // a window that has already been deleted.
    for (wxWindow* open : wxTopLevelWindows) {
        if (open == window) {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST(CVMDebugDialogTest, HiddenOnCloseAndShownAgainWithItsText)
{
    WxTestHarness& harness = WxTestHarness::Get();
    FakeMonitorAppServices services;
    CVMDebugDialog* window = MakeDebugLogWindow();
    window->text->AppendText("00:00:01: Connecting to the service\n");
    window->text->AppendText("00:00:02: Connected to backup-server\n");
    ASSERT_TRUE(harness.ShowAndWait(window));
    EXPECT_EQ(window->GetSize(), wxSize(600, 400));
    EXPECT_TRUE(WxTestHarness::HasText(window, "Corvane Debug Log"));
    for (const char* label : {"Copy to Clipboard", "Clear", "Verbose logging", "Close"}) {
        EXPECT_TRUE(WxTestHarness::HasText(window, label)) << label;
    }
    harness.Screenshot(window, "CVMDebugDialogTest.DebugLog");

    window->Close();
    // The condition is checked while events are processed, so the test does not depend on the
    // hiding being finished when Close() returns.
    EXPECT_TRUE(harness.ProcessUntil([window] { return !window->IsShown(); }));
    // Everything below uses the pointer again, so a window that was destroyed instead of hidden
    // has to end the test here.
    ASSERT_TRUE(IsOpenWindow(window));
    ASSERT_TRUE(harness.ShowAndWait(window));
    EXPECT_EQ(Utf8Of(window->text->GetValue()),
              "00:00:01: Connecting to the service\n00:00:02: Connected to backup-server\n");

    // "Close" hides it too.
    auto* close = WxTestHarness::Find<wxButton>(window, [](wxButton* b) { return b->GetId() == wxID_OK; });
    ASSERT_NE(close, nullptr);
    WxTestHarness::Click(close);
    EXPECT_TRUE(harness.ProcessUntil([window] { return !window->IsShown(); }));
    EXPECT_TRUE(IsOpenWindow(window));
    // Neither way of closing gets rid of this window, so the test has to destroy it explicitly.
    window->Destroy();
}

TEST(CVMDebugDialogTest, ShortLivedWindowIsDestroyedOnClose)
{
    WxTestHarness& harness = WxTestHarness::Get();
    auto* details = new CVMDebugDialog(nullptr, wxID_ANY, "Error Details");
    // This flag alone turns the same Close() from hiding into destroying. PrepareAsDebugLog is not
    // called for this window, which is why the two controls checked below stay hidden.
    details->destroyOnClose = true;
    details->text->AppendText("Startup error details");
    ASSERT_TRUE(harness.ShowAndWait(details));
    // Only the application's own window shows "Clear" and "Verbose logging".
    EXPECT_FALSE(details->clearButton->IsShown());
    EXPECT_FALSE(details->verboseLogging->IsShown());
    // No size was given to the constructor, so only lower bounds are checked here, not an exact
    // size as for the debug log window.
    EXPECT_GE(details->GetSize().GetWidth(), 490);
    EXPECT_GE(details->GetSize().GetHeight(), 175);
    details->Close();
    // The pointer may dangle by now, so the condition asks only whether its address is still in
    // the list of top-level windows; calling IsShown() as the other tests do would read freed
    // memory.
    EXPECT_TRUE(harness.ProcessUntil([details] { return !IsOpenWindow(details); }));
}

TEST(CVMDebugDialogTest, VerboseLoggingIsOfferedUnlessTheServiceIsInDebugMode)
{
    WxTestHarness& harness = WxTestHarness::Get();
    auto* window = new CVMDebugDialog(nullptr, wxID_ANY, "Corvane Debug Log", wxDefaultPosition, wxSize(600, 400));
    // True means that the service is in debug mode: "Clear" stays, while the verbose logging box
    // is hidden.
    window->PrepareAsDebugLog(true);
    ASSERT_TRUE(harness.ShowAndWait(window));
    EXPECT_TRUE(window->clearButton->IsShown());
    EXPECT_FALSE(window->verboseLogging->IsShown());
    // The second call works on the window that is already open, so preparing it again has to bring
    // the box back and not only leave it as it was.
    window->PrepareAsDebugLog(false);
    EXPECT_TRUE(window->verboseLogging->IsShown());
    window->Destroy();
}

TEST(CVMDebugDialogTest, VerboseLoggingSetsFiveThenThree)
{
    WxTestHarness& harness = WxTestHarness::Get();
    FakeMonitorAppServices services;
    CVMDebugDialog* window = MakeDebugLogWindow();
    ASSERT_TRUE(harness.ShowAndWait(window));
    // The first click ticks the box and asks for level 5, the second unticks it and goes back to
    // 3. Events are processed after each click so that the two are handled one at a time.
    WxTestHarness::Click(window->verboseLogging);
    harness.ProcessPending();
    WxTestHarness::Click(window->verboseLogging);
    harness.ProcessPending();
    // Comparing the whole list also catches an extra call, for example one made while the window
    // was being opened.
    EXPECT_EQ(services.debugLevels, (std::vector<int>{5, 3}));
    window->Destroy();
}

TEST(CVMDebugDialogTest, ClearAsksFirstAndCancelKeepsEverything)
{
    WxTestHarness& harness = WxTestHarness::Get();
    testutil::CleanDebugSink cleanSink;
    testutil::TempDir home;
    // The log path is derived from this identity, so the temporary directory as home keeps the
    // test away from the log of the user who runs it.
    DebugSinkSetIdentityForTesting(1000, home.Path().c_str());
    // The log lies in a subdirectory that a fresh temporary home does not have yet.
    ASSERT_EQ(mkdir((home / ".corvane").c_str(), 0700), 0);
    std::string logPath = std::string(GetDebugLogPath());
    // A later step makes the window delete the file at this path, so a path outside the temporary
    // home must stop the test before that.
    ASSERT_EQ(logPath, home / ".corvane/corvaneservermonitor.log");
    // The file has to exist beforehand, or its absence at the end would prove nothing.
    ASSERT_TRUE(testutil::WriteFile(logPath, "old lines\n"));

    CVMDebugDialog* window = MakeDebugLogWindow();
    window->text->AppendText("old lines\n");
    ASSERT_TRUE(harness.ShowAndWait(window));
    {
        // The block ends the Cancel answer before the OK answer is made below. The asked list
        // holds each box as title, message and buttons.
        MessageBoxAnswers cancel(wxCANCEL);
        WxTestHarness::Click(window->clearButton);
        harness.ProcessPending();
        EXPECT_EQ(cancel.asked,
                  (std::vector<std::string>{"Clear Debug Log: This will clear all debug log messages. [OK/Cancel]"}));
    }
    struct stat info;
    // A result of 0 means that the file is still there after Cancel.
    EXPECT_EQ(stat(logPath.c_str(), &info), 0);
    EXPECT_EQ(Utf8Of(window->text->GetValue()), "old lines\n");
    {
        MessageBoxAnswers ok(wxOK);
        WxTestHarness::Click(window->clearButton);
        harness.ProcessPending();
        EXPECT_EQ(ok.asked.size(), 1u);
    }
    // The stat call has to fail now: the file is removed, since one that was merely emptied would
    // still give 0.
    EXPECT_NE(stat(logPath.c_str(), &info), 0);
    EXPECT_EQ(Utf8Of(window->text->GetValue()), "");
    window->Destroy();
}

TEST(CVMDebugDialogTest, CopiesTheWholeText)
{
    WxTestHarness& harness = WxTestHarness::Get();
    CVMDebugDialog* window = MakeDebugLogWindow();
    // The bytes c3 a9 are one accented letter in UTF-8, so the copy is also tried with text
    // outside ASCII.
    window->text->AppendText("line one\nline two \xc3\xa9\n");
    ASSERT_TRUE(harness.ShowAndWait(window));
    // A known text goes on the clipboard first, so that contents left by an earlier test cannot
    // pass for a successful copy.
    SetClipboardText("marker");
    auto* copy =
        WxTestHarness::FindChild(window, [](wxWindow* w) { return w->GetId() == CVMDebugDialog::ID_COPY_CLIPBOARD; });
    ASSERT_NE(copy, nullptr);
    WxTestHarness::Click(copy);
    harness.ProcessPending();
    EXPECT_EQ(ClipboardText(), Utf8Of(window->text->GetValue()));
    window->Destroy();
}

TEST(CVMAboutDialogTest, ShowsNameVersionAndAddress)
{
    WxTestHarness& harness = WxTestHarness::Get();
    // The box lives on the stack and is shown modally. The callback copies what it needs into the
    // locals while the box is open, and the checks follow once RunModal has returned.
    CVMAboutDialog about(nullptr, wxID_ANY, "About Corvane", wxDefaultPosition, wxSize(300, 320));
    std::vector<std::string> texts;
    std::vector<std::string> labels;
    std::string link;
    wxImage logo;
    int result = harness.RunModal(about, [&](wxDialog& shown) {
        texts = WxTestHarness::TextsOf(&shown);
        // The callback returns false for each window, so the search never stops at a match and
        // serves as a walk over all the children.
        WxTestHarness::FindChild(&shown, [&labels](wxWindow* window) {
            if (auto* label = dynamic_cast<wxStaticText*>(window)) {
                // A label that is not a CVStaticText gets the prefix "(plain) ", which makes the
                // comparison of the labels below fail and shows which one it was.
                labels.push_back((dynamic_cast<CVStaticText*>(label) != nullptr ? "" : "(plain) ") +
                                 Utf8Of(label->GetLabel()));
            }
            return false;
        });
        if (auto* hyperlink = WxTestHarness::Find<wxHyperLink>(&shown)) {
            link = Utf8Of(hyperlink->GetLabel()) + " -> " + Utf8Of(hyperlink->GetURL());
        }
        if (auto* picture = WxTestHarness::Find<wxStaticBitmap>(&shown)) {
            logo = picture->GetBitmap().ConvertToImage();
        }
        harness.Screenshot(&shown, "CVMAboutDialogTest.AboutBox");
        // Pressing OK ends the modal loop, and its id becomes the result that RunModal returns.
        WxTestHarness::Click(WxTestHarness::Find<wxButton>(&shown, [](wxButton* b) { return b->GetId() == wxID_OK; }));
    });
    EXPECT_EQ(result, wxID_OK);
    std::string version = "Version: " + Utf8Of(CVMAboutDialog::VersionText());
    // Searching backwards from position 0 can match only at the very start, so this is a "starts
    // with" test; what follows "Linux " is left open.
    EXPECT_EQ(version.rfind("Version: 1.0.0 Linux ", 0), 0u);
    std::vector<std::string> expected = {"About Corvane", "Corvane Monitor", version};
    // The range taken below runs to begin() + 3, which would pass the end of a shorter list.
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 3), expected);
    EXPECT_EQ(labels, (std::vector<std::string>{"Corvane Monitor", version}));
    EXPECT_EQ(link, "http://www.corvane.com -> http://www.corvane.com");
    EXPECT_TRUE(dialogs_test::SamePixels(logo, ImageFromVpm(logo128_vpm))) << "the product logo";
}
