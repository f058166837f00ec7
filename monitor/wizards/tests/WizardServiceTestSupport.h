// What the wizard tests against a real service share: a service manager with the local Swift
// peer as storage and the fake account service, behind the service's real RPC object and
// reached through the monitor's manager proxy; message boxes answered in place of a person; and
// the presses, typing and choices a user makes on the real wizard's pages.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <wx/radiobut.h>
#include <wx/textctrl.h>

#include "CVConfiguration.h"
#include "CVMWizard.h"
#include "FakeMonitorAppServices.h"
#include "ManagerOverRpc.h"
#include "ManagerTestSupport.h"
#include "MonitorMessageBox.h"
#include "ThreadTestUtil.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"

namespace wizard_test {

// The message boxes shown, as "caption: message", each answered with OK.
class AnsweredBoxes {
public:
    AnsweredBoxes()
    {
        m_Previous =
            SetMonitorMessageBoxHandlerForTesting([this](const wxString& message, const wxString& caption, long) {
                shown.push_back(Utf8Of(caption) + ": " + Utf8Of(message));
                return wxOK;
            });
    }
    ~AnsweredBoxes() { SetMonitorMessageBoxHandlerForTesting(m_Previous); }
    AnsweredBoxes(const AnsweredBoxes&) = delete;
    AnsweredBoxes& operator=(const AnsweredBoxes&) = delete;
    std::vector<std::string> shown;

private:
    MonitorMessageBoxHandler m_Previous;
};

// Presses a button of the wizard as a click does.
inline void Press(wxWindow* button)
{
    ASSERT_NE(nullptr, button);
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

inline void Type(wxTextCtrl* field, const std::string& text)
{
    field->ChangeValue(wxString::FromUTF8(text));
}

inline void Choose(wxRadioButton* radio)
{
    radio->SetValue(true);
    wxCommandEvent event(wxEVT_RADIOBUTTON, radio->GetId());
    event.SetEventObject(radio);
    event.SetInt(1);
    radio->GetEventHandler()->ProcessEvent(event);
}

inline int CurrentPage(CVMWizard* wizard)
{
    return wizard->GetCurrentWizardPage() != nullptr ? wizard->GetCurrentWizardPage()->GetPageId() : 0;
}

class WizardServiceTest : public managertest::ManagerTest {
protected:
    void SetUp() override
    {
        managertest::ManagerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        harness = &corvane_test::WxTestHarness::Get();
        Answer(LoginReply(""), 200, "<Success></Success>");
        MakeManager();
    }
    void TearDown() override
    {
        rpc.reset();
        managertest::ManagerTest::TearDown();
    }

    // The account service's answers to the login and the disk list; the rest succeed plainly.
    void Answer(const std::string& login, int loginStatus, const std::string& bucketList)
    {
        fake.SetRoutes("[" + managertest::Route("/sublogin.ashx", login, loginStatus) + ", " +
                       managertest::Route("/bucketlist.ashx", bucketList) + ", " +
                       managertest::Route("/api/bucketping", "<Success/>") + ", " +
                       managertest::Route("/manageawsaccount.ashx", "<Success><AwsAccounts/></Success>") + ", " +
                       managertest::Route("/options.txt", "<options></options>") + ", " +
                       managertest::Route("/check.txt", "OK") + "]");
    }

    // Settings with no login and no storage account of the user's own: what a new service has
    // once the wizard's start page ran.
    GlobalConfig* NewServiceSettings()
    {
        GlobalConfig* config = Settings({});
        config->loginAccount.userName.value = "";
        config->loginAccount.password.value = "";
        config->amazonAccounts.Clear(true);
        return config;
    }

    ICVManager* Serve()
    {
        rpc = std::make_unique<selection_test::ManagerOverRpc>(manager);
        return rpc->proxy.get();
    }

    // Waits until page id is current and shown.
    void WaitForPage(CVMWizard* wizard, int id)
    {
        harness->ProcessUntil(
            [&] { return CurrentPage(wizard) == id && wizard->GetCurrentWizardPage()->IsShownOnScreen(); });
        ASSERT_EQ(id, CurrentPage(wizard));
    }

    // Only this thread's sleeps move the test clock. The service's background threads (the
    // sync managers' loops) sleep all the time; on the shared clock their sleeps would count as
    // time the RPC server waited for a request body, and a settings copy that arrives in two
    // reads would be refused as too slow.
    threadtest::FakeThreadClock ownClock{threadtest::FakeThreadClock::OwnThreadOnly};
    corvane_test::WxTestHarness* harness = nullptr;
    FakeMonitorAppServices services;
    std::unique_ptr<selection_test::ManagerOverRpc> rpc;
};

}  // namespace wizard_test
