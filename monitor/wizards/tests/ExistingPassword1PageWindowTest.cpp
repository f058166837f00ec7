// The 1.0 layout's key page on the real first-time wizard under Xvfb: the key masked unless the
// user ticks the box that shows it, the key field only with encryption chosen, an empty key
// refused on Next, and the older keys stored one per non-empty line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>

#include "CVMFirstTimeSetupWizard.h"
#include "ExistingPasswordPages.h"
#include "MonitorMessageBox.h"
#include "StubManager.h"
#include "VelmorStringUtil.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"

using corvane_test::WxTestHarness;

namespace {

// The tests need nothing more from the manager than the stub's answers and this platform value.
class LinuxManager : public dialogs_test::StubManager {
public:
    int GetPlatform() override { return 1; }
};

// Two overrides cut the wizard down to the page under test. Asked with 0 for the first page it
// gives the key page, asked from that page it gives the complete page, and finishing reports done
// without calling the base class.
class KeyPageWizard : public CVMFirstTimeSetupWizard {
public:
    using CVMFirstTimeSetupWizard::CVMFirstTimeSetupWizard;
    int GetNextPage(int currentPage) override
    {
        return currentPage == 0 ? static_cast<int>(kExistingPassword1Page) : static_cast<int>(kCompletePage);
    }
    int Finish() override { return kFinishDone; }
};

// ProcessEvent runs the handlers before it returns, so a caller can check the outcome on its next
// line. A null button is recorded as a failure, but the ASSERT leaves only this function and the
// calling test goes on.
void Press(wxWindow* button)
{
    ASSERT_NE(nullptr, button);
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

// In wxWidgets SetValue changes the box without sending an event, so the click's event is built by
// hand. Its int carries the new state, which is what IsChecked on the event reads.
void Set(wxCheckBox* box, bool value)
{
    box->SetValue(value);
    wxCommandEvent event(wxEVT_CHECKBOX, box->GetId());
    event.SetEventObject(box);
    event.SetInt(value ? 1 : 0);
    box->GetEventHandler()->ProcessEvent(event);
}

void Choose(wxRadioButton* radio)
{
    radio->SetValue(true);
    wxCommandEvent event(wxEVT_RADIOBUTTON, radio->GetId());
    event.SetEventObject(radio);
    event.SetInt(1);
    radio->GetEventHandler()->ProcessEvent(event);
}

// Gives 0 while no page is current, the same 0 that KeyPageWizard gets when asked for the first
// page, so callers can poll it without a null check of their own.
int CurrentPage(CVMWizard* wizard)
{
    return wizard->GetCurrentWizardPage() != nullptr ? wizard->GetCurrentWizardPage()->GetPageId() : 0;
}

std::vector<std::string> Keys(const WizardBucket* disk)
{
    std::vector<std::string> keys;
    for (int i = 0; i < disk->decryptionKeys.Count(); ++i) {
        keys.push_back(disk->decryptionKeys.GetAt(i)->GetString());
    }
    return keys;
}

}  // namespace

TEST(ExistingPassword1PageWindowTest, TheKeyIsMaskedUnlessShownAnEmptyKeyIsRefusedAndOlderKeysAreOnePerLine)
{
    WxTestHarness& harness = WxTestHarness::Get();
    LinuxManager manager;
    auto* wizard = new KeyPageWizard(nullptr, &manager);
    ExistingPassword1Page* page = wizard->existingPassword1Page;
    WizardBucket* disk = wizard->currentBucket;
    disk->password = "old-key";
    disk->decryptionKeys.Append("first");
    disk->decryptionKeys.Append("second");
    std::vector<std::string> boxes;
    // The handler answers in place of modal boxes, which would otherwise wait for a person, and it
    // holds references to locals of this test. The previous handler therefore has to be put back
    // before the test ends.
    MonitorMessageBoxHandler previous =
        SetMonitorMessageBoxHandlerForTesting([&](const wxString& message, const wxString& caption, long) {
            boxes.push_back(Utf8Of(caption) + ": " + Utf8Of(message));
            return wxOK;
        });
    bool reachedEnd = false;
    // Queued before Run, which blocks until the dialog closes; the body then runs while the dialog
    // is open. An ASSERT in it leaves only the lambda, so reachedEnd is checked after Run to catch
    // a body that stopped early.
    harness.DriveNextModalDialog([&](wxDialog&) {
        harness.ProcessUntil([&] { return page->IsShownOnScreen(); });
        ASSERT_EQ(SetupWizardState::kExistingPassword1Page, CurrentPage(wizard));
        EXPECT_TRUE(page->useKey->GetValue());
        EXPECT_EQ("old-key", Utf8Of(page->hiddenKey->GetValue()));
        EXPECT_TRUE(page->hiddenKey->IsShown());
        EXPECT_FALSE(page->plainKey->IsShown()) << "the key is masked at first";
        EXPECT_EQ("first\nsecond", Utf8Of(page->olderKeys->GetValue()));

        // Shown while the box is ticked, with what was typed; masked again when it is cleared.
        page->hiddenKey->ChangeValue("typed");
        Set(page->showKey, true);
        EXPECT_TRUE(page->plainKey->IsShown());
        EXPECT_FALSE(page->hiddenKey->IsShown());
        EXPECT_EQ("typed", Utf8Of(page->plainKey->GetValue()));
        harness.Screenshot(wizard, "ExistingPassword1PageWindowTest.KeyShown");
        page->plainKey->ChangeValue("");
        // The hidden field held "typed" before the box was ticked. The refusal that follows on
        // Next therefore shows that clearing the box carries the emptied text back.
        Set(page->showKey, false);
        EXPECT_TRUE(page->hiddenKey->IsShown());
        EXPECT_FALSE(page->plainKey->IsShown());

        // Encryption chosen with an empty key: refused, the page stays.
        Press(wizard->FindWindow(wxID_FORWARD));
        EXPECT_EQ((std::vector<std::string>{"No password supplied: You must enter a password if you wish to enable "
                                            "encryption.\nPlease try again."}),
                  boxes);
        EXPECT_EQ(SetupWizardState::kExistingPassword1Page, CurrentPage(wizard));

        // No personal key: the field is disabled and the key typed is dropped.
        page->hiddenKey->ChangeValue("dropped");
        Choose(page->noKey);
        EXPECT_FALSE(page->hiddenKey->IsEnabled());
        // Splitting at the newlines gives six pieces: k1, two empty ones, k2, k3 and an empty
        // tail. The three non-empty ones must be stored, and they replace "first" and "second"
        // instead of joining them.
        page->olderKeys->ChangeValue("k1\n\n\nk2\nk3\n");
        Press(wizard->FindWindow(wxID_FORWARD));
        harness.ProcessUntil([&] { return CurrentPage(wizard) == SetupWizardState::kCompletePage; });
        EXPECT_EQ(CStr(""), disk->password);
        EXPECT_EQ((std::vector<std::string>{"k1", "k2", "k3"}), Keys(disk));
        reachedEnd = true;
        Press(wizard->FindWindow(wxID_CANCEL));
    });
    wizard->Run();
    harness.ProcessPending();
    SetMonitorMessageBoxHandlerForTesting(previous);
    EXPECT_TRUE(reachedEnd);
    EXPECT_EQ(1u, boxes.size());
}

TEST(ExistingPassword1PageWindowTest, OlderKeysAreNeverJoinedIntoOneEntry)
{
    WxTestHarness& harness = WxTestHarness::Get();
    LinuxManager manager;
    auto* wizard = new KeyPageWizard(nullptr, &manager);
    ExistingPassword1Page* page = wizard->existingPassword1Page;
    WizardBucket* disk = wizard->currentBucket;
    std::string text;
    std::vector<std::string> expected;
    // Each key goes into the text with its newline and into the expected list without it, so the
    // text ends in a newline that must not yield a 26th entry.
    for (int i = 1; i <= 25; ++i) {
        text += "key" + std::to_string(i) + "\n";
        expected.push_back("key" + std::to_string(i));
    }
    bool reachedEnd = false;
    harness.DriveNextModalDialog([&](wxDialog&) {
        harness.ProcessUntil([&] { return page->IsShownOnScreen(); });
        page->olderKeys->ChangeValue(text);
        Press(wizard->FindWindow(wxID_FORWARD));
        harness.ProcessUntil([&] { return CurrentPage(wizard) == SetupWizardState::kCompletePage; });
        EXPECT_EQ(expected, Keys(disk)) << "25 keys stay 25 entries";
        reachedEnd = true;
        Press(wizard->FindWindow(wxID_CANCEL));
    });
    wizard->Run();
    harness.ProcessPending();
    EXPECT_TRUE(reachedEnd);
}
