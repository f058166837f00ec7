// What the tests that run the real setup wizards against a real service share: a service manager
// with the local Swift peer as storage and the fake account service, behind the service's real
// RPC object and reached through the monitor's manager proxy; message boxes answered in place of
// a person; and the presses and typing of a user.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "CVConfiguration.h"
#include "CVMWizard.h"
#include "FakeMonitorAppServices.h"
#include "ManagerOverRpc.h"
#include "ManagerTestSupport.h"
#include "MonitorMessageBox.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"

namespace wizard_test {

// The message boxes shown, as "caption: message", each answered by answer (OK unless the test
// says otherwise).
class AnsweredBoxes {
public:
    AnsweredBoxes()
    {
        m_Previous =
            SetMonitorMessageBoxHandlerForTesting([this](const wxString& message, const wxString& caption, long style) {
                shown.push_back(Utf8Of(caption) + ": " + Utf8Of(message));
                return answer ? answer(Utf8Of(caption), style) : wxOK;
            });
    }
    ~AnsweredBoxes() { SetMonitorMessageBoxHandlerForTesting(m_Previous); }
    AnsweredBoxes(const AnsweredBoxes&) = delete;
    AnsweredBoxes& operator=(const AnsweredBoxes&) = delete;

    std::vector<std::string> shown;
    std::function<int(const std::string& caption, long style)> answer;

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

inline int CurrentPage(CVMWizard* wizard)
{
    return wizard->GetCurrentWizardPage() != nullptr ? wizard->GetCurrentWizardPage()->GetPageId() : 0;
}

// Answers the modal dialogs that a page opens over its running wizard (the harness's sequence
// would take the wizard itself, which is modal too): each step is given the newest modal dialog
// other than the wizard and ends it. A dialog that comes when every step has run is ended with
// wxID_ABORT and counted. Make it before the action that shows the dialogs.
class DialogsOverWizard : public wxTimer {
public:
    DialogsOverWizard(wxWindow* wizard, std::vector<std::function<void(wxDialog&)>> steps)
        : m_Wizard(wizard), m_Steps(std::move(steps))
    {
        Start(20);
    }
    bool Done() const { return m_Next == m_Steps.size(); }
    int Unexpected() const { return m_Unexpected; }
    void Notify() override
    {
        wxDialog* dialog = nullptr;
        for (wxWindow* window : wxTopLevelWindows) {
            auto* candidate = dynamic_cast<wxDialog*>(window);
            if (candidate != nullptr && candidate != m_Wizard && candidate->IsModal()) {
                dialog = candidate;
            }
        }
        if (dialog == nullptr || !dialog->IsShownOnScreen()) {
            return;
        }
        if (Done()) {
            ++m_Unexpected;
            dialog->EndModal(wxID_ABORT);
            return;
        }
        m_Steps[m_Next++](*dialog);
    }

private:
    wxWindow* m_Wizard;
    std::vector<std::function<void(wxDialog&)>> m_Steps;
    size_t m_Next = 0;
    int m_Unexpected = 0;
};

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

    // The fake account service's answers: the login, the account's disk list, and what any
    // service needs besides (extraRoutes: more routes, each a JSON object, comma first).
    void Answer(const std::string& login, int loginStatus, const std::string& bucketList,
                const std::string& extraRoutes = "")
    {
        fake.SetRoutes("[" + managertest::Route("/sublogin.ashx", login, loginStatus) + ", " +
                       managertest::Route("/bucketlist.ashx", bucketList) + ", " +
                       managertest::Route("/api/bucketping", "<Success/>") + ", " +
                       managertest::Route("/manageawsaccount.ashx", "<Success><AwsAccounts/></Success>") + ", " +
                       managertest::Route("/options.txt", optionsDocument) + ", " +
                       managertest::Route("/check.txt", "OK") + extraRoutes + "]");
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

    // The server-side options the fake serves.
    std::string optionsDocument = "<options></options>";
    corvane_test::WxTestHarness* harness = nullptr;
    FakeMonitorAppServices services;
    std::unique_ptr<selection_test::ManagerOverRpc> rpc;
};

}  // namespace wizard_test
