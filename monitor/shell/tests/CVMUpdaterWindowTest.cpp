// The update prompt: which of the checker's answers reach the application (all of them for a
// check the user asked for, only an offered update for a background one), and the prompt,
// which either button closes, leaving the updater without a dialog.
#include <gtest/gtest.h>

#include <algorithm>

#include <wx/button.h>

#include "CVMConfiguration.h"
#include "CVMUpdater.h"
#include "CorvaneMonitorApp.h"
#include "VelmorServiceHosts.h"
#include "WxTestHarness.h"

namespace {

using corvane_test::WxTestHarness;

// Records the update-prompt events posted to it.
class PromptReceiver : public wxEvtHandler {
public:
    PromptReceiver()
    {
        Bind(EVT_SHOW_UPDATE_PROMPT, [this](wxCommandEvent& e) { texts.push_back(e.GetString()); });
    }
    std::vector<wxString> texts;
};

TEST(CVMUpdaterWindowTest, OnlyACheckTheUserAskedForPassesItsMessagesOn)
{
    WxTestHarness& harness = WxTestHarness::Get();
    // The update feed at a closed port: every check ends with a failure message.
    CStr previous = GetServiceHost(ServiceHostUpdate);
    SetServiceHost(ServiceHostUpdate, "127.0.0.1:9");
    CVMConfiguration settings;
    for (bool interactive : {false, true}) {
        SCOPED_TRACE(interactive ? "asked for" : "in the background");
        PromptReceiver receiver;
        CVMUpdater updater(&receiver, &settings);
        updater.StartUpdateCheck(interactive, "");
        // The check's end: the checker's thread has delivered whatever it had.
        ASSERT_TRUE(harness.ProcessUntil([&] { return !updater.Checker().AsyncThreadRunning(); }));
        harness.ProcessPending();
        if (interactive) {
            ASSERT_EQ(1u, receiver.texts.size());
            EXPECT_FALSE(receiver.texts[0].empty());
        } else {
            EXPECT_TRUE(receiver.texts.empty());
        }
        // An offered update always reaches the application, with an empty text.
        updater.OnUpdateAvailable(4242, "Corvane 4.2", "https://updates.invalid/c.deb", "/tmp/c.deb");
        harness.ProcessPending();
        ASSERT_EQ(interactive ? 2u : 1u, receiver.texts.size());
        EXPECT_TRUE(receiver.texts.back().empty());
        EXPECT_EQ(4242, updater.OfferedVersion());
        EXPECT_EQ("/tmp/c.deb", std::string(updater.DownloadedFile()));
    }
    SetServiceHost(ServiceHostUpdate, previous);
}

TEST(CVMUpdaterWindowTest, EitherButtonClosesThePromptAndTheUpdaterKeepsNoDialog)
{
    WxTestHarness& harness = WxTestHarness::Get();
    CVMConfiguration settings;
    PromptReceiver receiver;
    CVMUpdater updater(&receiver, &settings);
    updater.OnUpdateAvailable(4242, "4.2 (build 4242)", "", "/tmp/c.deb");
    for (int button : {wxID_YES, wxID_CANCEL}) {
        SCOPED_TRACE(button);
        EXPECT_FALSE(updater.IsDialogShown());
        updater.ShowUpdateDialog();
        CVMUpdateDialog* dialog = updater.Dialog();
        ASSERT_NE(nullptr, dialog);
        ASSERT_TRUE(harness.ProcessUntil([&] { return dialog->IsShownOnScreen(); }));
        EXPECT_TRUE(updater.IsDialogShown());
        EXPECT_EQ("Corvane Update Available", std::string(dialog->GetTitle().utf8_str()));
        std::string shown;
        for (std::string text : WxTestHarness::TextsOf(dialog)) {
            std::replace(text.begin(), text.end(), '\n', ' ');  // the text is wrapped at 300 pixels
            shown += text + "|";
        }
        EXPECT_NE(std::string::npos,
                  shown.find("A new version of Corvane (4.2 (build 4242)) has been downloaded and is ready to be "
                             "installed."))
            << shown;
        auto* install = dynamic_cast<wxButton*>(dialog->FindWindow(wxID_YES));
        auto* later = dynamic_cast<wxButton*>(dialog->FindWindow(wxID_CANCEL));
        ASSERT_NE(nullptr, install);
        ASSERT_NE(nullptr, later);
        EXPECT_EQ("Install", std::string(install->GetLabel().utf8_str()));
        EXPECT_EQ("Remind Me Later", std::string(later->GetLabel().utf8_str()));
        if (button == wxID_YES) {
            harness.Screenshot(dialog);
        }
        WxTestHarness::Click(button == wxID_YES ? install : later);
        ASSERT_TRUE(harness.ProcessUntil([&] { return updater.Dialog() == nullptr; }));
        EXPECT_FALSE(updater.IsDialogShown());
    }
}

}  // namespace
