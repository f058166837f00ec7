// The start-up error dialog under Xvfb: its buttons by the caller's choices and what each
// returns, the help link for the exception's lookup code (a server's code percent-encoded), and
// the details link that opens a short-lived report window; with a screenshot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/textctrl.h>

#include "CVExceptionReport.h"
#include "CVMDebugDialog.h"
#include "CVStaticText.h"
#include "StartupExceptionDialog.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"
#include "wxHyperLink.h"

using corvane_test::WxTestHarness;

namespace {

// Runs the start-up error dialog modally through the shared harness and checks what it offers and
// returns. The two collectors walk the live window tree and turn buttons and links into plain
// strings, so a whole dialog compares against one expected vector. Each test gives the harness a
// callback that runs while the dialog is shown, copies what it sees into locals outside the
// callback, and clicks a button to end the modal loop. The comparisons of the copied values follow
// once the modal call has returned.
std::vector<std::string> ButtonsOf(wxWindow* dialog)
{
    std::vector<std::string> labels;
    // A std::function rather than an auto lambda, because the body calls itself by name; the
    // reference capture lets it reach both itself and the result vector.
    std::function<void(wxWindow*)> visit = [&](wxWindow* window) {
        if (auto* button = dynamic_cast<wxButton*>(window)) {
            // GetLabelText drops mnemonic marks, and the id is joined on so that a right label
            // with a wrong id still fails: wxID_CANCEL labelled Exit gives "Exit=5101".
            labels.push_back(Utf8Of(button->GetLabelText()) + "=" + std::to_string(button->GetId()));
        }
        // Children are visited after their parent and in the toolkit's list order, so the expected
        // vectors fix the order of the buttons as well as their presence.
        for (wxWindow* child : window->GetChildren()) {
            visit(child);
        }
    };
    visit(dialog);
    return labels;
}

// Same walk as for the buttons. A link of another class gets a prefix instead of being skipped, so
// it shows up as a mismatch in the expected list.
std::vector<std::string> LinksOf(wxWindow* dialog)
{
    std::vector<std::string> links;
    std::function<void(wxWindow*)> visit = [&](wxWindow* window) {
        if (auto* link = dynamic_cast<wxHyperlinkCtrl*>(window)) {
            // Every link is the program's own link control.
            std::string kind = dynamic_cast<wxHyperLink*>(link) != nullptr ? "" : "(not a wxHyperLink) ";
            links.push_back(kind + Utf8Of(link->GetLabel()) + " -> " + Utf8Of(link->GetURL()));
        }
        for (wxWindow* child : window->GetChildren()) {
            visit(child);
        }
    };
    visit(dialog);
    return links;
}

}  // namespace

TEST(StartupExceptionDialogTest, ButtonsAndWhatTheyReturn)
{
    WxTestHarness& harness = WxTestHarness::Get();
    struct Case {
        bool firstTimeSetup;
        bool retry;
        int clicked;
        std::vector<std::string> buttons;
    };
    // Exit is expected in every row, and each flag adds its own button. With both flags set the
    // third row expects ids 5101, 5116 and 5100 in that order, then clicks wxID_OK, which is 5100,
    // and expects that same number back.
    const std::vector<Case> cases = {
        {false, false, wxID_CANCEL, {"Exit=5101"}},
        {false, true, wxID_RETRY, {"Exit=5101", "Retry=5116"}},
        {true, true, wxID_OK, {"Exit=5101", "Retry=5116", "Restart First Time Setup=5100"}},
        {true, false, wxID_CANCEL, {"Exit=5101", "Restart First Time Setup=5100"}},
    };
    for (const Case& c : cases) {
        // A fresh dialog for each row keeps one row's result out of the next. Without an
        // exception, a link address or details, the dialog must show no links at all.
        StartupExceptionDialog dialog(nullptr, "Unable to start", "The service did not answer.", c.firstTimeSetup,
                                      nullptr, nullptr, nullptr, c.retry, false);
        std::vector<std::string> buttons;
        int result = harness.RunModal(dialog, [&](wxDialog& shown) {
            buttons = ButtonsOf(&shown);
            EXPECT_TRUE(LinksOf(&shown).empty());
            // The button is found by id, not by label, because the id is also the expected modal
            // result.
            WxTestHarness::Click(
                WxTestHarness::Find<wxButton>(&shown, [&c](wxButton* b) { return b->GetId() == c.clicked; }));
        });
        EXPECT_EQ(buttons, c.buttons);
        EXPECT_EQ(result, c.clicked);
    }
}

TEST(StartupExceptionDialogTest, LinksAndTheDetailsWindow)
{
    WxTestHarness& harness = WxTestHarness::Get();
    CVException failure(xHTTPBadResult, "Test.cpp", 1, "", "xHTTPBadResult", nullptr, "Account locked (403)");
    // The code holds characters with a meaning in a URL: a raw & would start another parameter and
    // a raw # would start the fragment. The expected link therefore carries %26, %3D, %20 and %23
    // in their place.
    failure.serverCode = "Locked&x=1 #2";
    StartupExceptionDialog dialog(nullptr, "Your account is locked", "Corvane could not log in to your account.", true,
                                  &failure, "https://status.example/", "Service status", true, true);
    std::vector<std::string> links;
    std::string detailsTitle;
    std::string detailsText;
    bool detailsDestroyOnClose = false;
    int result = harness.RunModal(dialog, [&](wxDialog& shown) {
        links = LinksOf(&shown);
        auto* heading = WxTestHarness::Find<CVStaticText>(
            &shown, [](CVStaticText* label) { return label->GetLabel() == "Your account is locked"; });
        // ASSERT leaves only this callback, not the test, and guards the font checks that
        // dereference the heading.
        ASSERT_NE(heading, nullptr) << "the heading is one of the monitor's labels";
        EXPECT_EQ(heading->GetFont().GetPointSize(), 12);
        EXPECT_EQ(heading->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
        EXPECT_NE(WxTestHarness::Find<CVStaticText>(&shown,
                                                    [](CVStaticText* label) {
                                                        return label->GetLabel() ==
                                                               "Corvane could not log in to your account.";
                                                    }),
                  nullptr);
        harness.Screenshot(&shown, "StartupExceptionDialogTest.Dialog");
        auto* detailsLink = WxTestHarness::FindChild(
            &shown, [](wxWindow* w) { return w->GetId() == StartupExceptionDialog::ID_ERROR_DETAILS; });
        ASSERT_NE(detailsLink, nullptr);
        wxHyperlinkEvent click(detailsLink, StartupExceptionDialog::ID_ERROR_DETAILS, wxEmptyString);
        // AddPendingEvent queues a copy and returns at once, so the handler runs only when events
        // are next processed, which the wait below does.
        detailsLink->GetEventHandler()->AddPendingEvent(click);
        CVMDebugDialog* details = nullptr;
        // The search is repeated on each pass because the report window does not exist until the
        // queued click is handled. It is looked for beneath the dialog, so it must be a descendant
        // of it.
        EXPECT_TRUE(harness.ProcessUntil([&] {
            details = WxTestHarness::Find<CVMDebugDialog>(&shown);
            return details != nullptr && details->IsShownOnScreen();
        }));
        // EXPECT does not stop the callback, so a wait that failed can leave this null. The values
        // are copied before Close, since the window may be destroyed after it.
        if (details != nullptr) {
            detailsTitle = Utf8Of(details->GetTitle());
            detailsText = Utf8Of(details->text->GetValue());
            detailsDestroyOnClose = details->destroyOnClose;
            details->Close();
        }
        WxTestHarness::Click(
            WxTestHarness::Find<wxButton>(&shown, [](wxButton* b) { return b->GetId() == wxID_RETRY; }));
    });
    EXPECT_EQ(result, wxID_RETRY);
    EXPECT_EQ(links, (std::vector<std::string>{
                         "Service status -> https://status.example/",
                         "Click here for more information about this error -> "
                         "http://www.corvane.com/redir.ashx?urlindex=Locked%26x%3D1%20%232",
                         // The toolkit gives a link without an address its label as address; the
                         // dialog handles the click itself, so no browser opens it.
                         "Click here for detailed error information -> Click here for detailed error information",
                     }));
    EXPECT_EQ(detailsTitle, "Error Details");
    EXPECT_TRUE(detailsDestroyOnClose);
    // The expected text is built from the same exception object that the dialog was given, so the
    // test follows the formatter instead of repeating its output.
    EXPECT_EQ(detailsText,
              std::string(FormatExceptionDetailed(ExceptionInformational, &failure, "Startup error details")));
}
