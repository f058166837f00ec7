// What the tests that run the real first-time wizard against a real service share: a service
// manager with the local Swift peer as storage and the fake account and online-check services,
// behind the service's real RPC object and reached through the monitor's manager proxy; the
// wizard's buttons pressed as a click does; message boxes answered in place of a person.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "CVConfiguration.h"
#include "CVMFirstTimeSetupWizard.h"
#include "CorvaneAccountPage.h"
#include "FakeMonitorAppServices.h"
#include "ManagerOverRpc.h"
#include "ManagerTestSupport.h"
#include "MonitorMessageBox.h"
#include "SetupWizardState.h"
#include "UsageSelectionPage.h"
#include "ThreadTestUtil.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"

namespace wizard_test {

// The message boxes shown, as "caption: message"; each is answered with the next of answers,
// and once they are used up by answer (when set), else OK.
class AnsweredBoxes {
public:
    AnsweredBoxes()
    {
        m_Previous =
            SetMonitorMessageBoxHandlerForTesting([this](const wxString& message, const wxString& caption, long style) {
                shown.push_back(Utf8Of(caption) + ": " + Utf8Of(message));
                if (answers.empty()) {
                    return answer ? answer(Utf8Of(caption), style) : static_cast<int>(wxOK);
                }
                const int next = answers.front();
                answers.pop_front();
                return next;
            });
    }
    ~AnsweredBoxes() { SetMonitorMessageBoxHandlerForTesting(m_Previous); }
    AnsweredBoxes(const AnsweredBoxes&) = delete;
    AnsweredBoxes& operator=(const AnsweredBoxes&) = delete;
    std::vector<std::string> shown;
    std::deque<int> answers;
    std::function<int(const std::string& caption, long style)> answer;

private:
    MonitorMessageBoxHandler m_Previous;
};

// Ends, with step, the first modal dialog that opens after it is made, over the modal windows
// already open (a box over the wizard, a dialog over a dialog); the harness's own helpers take
// the first modal window of all, which there is the one below. Make it before the action that
// opens the dialog; a timer looks for it from inside the dialog's own modal loop.
class NestedDialogAnswer : public wxTimer {
public:
    explicit NestedDialogAnswer(std::function<void(wxDialog&)> step) : m_Step(std::move(step))
    {
        for (wxWindow* window : wxTopLevelWindows) {
            m_Before.push_back(window);
        }
        Start(20);
    }
    void Notify() override
    {
        for (wxWindow* window : wxTopLevelWindows) {
            auto* dialog = dynamic_cast<wxDialog*>(window);
            if (dialog == nullptr || !dialog->IsModal() || !dialog->IsShownOnScreen() ||
                std::find(m_Before.begin(), m_Before.end(), window) != m_Before.end()) {
                continue;
            }
            Stop();
            done = true;
            m_Step(*dialog);
            return;
        }
    }
    bool done = false;

private:
    std::function<void(wxDialog&)> m_Step;
    std::vector<wxWindow*> m_Before;
};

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

// The account service's and online check's answers.
struct Answers {
    std::string login = "<Success><LoginTicket>TICKET-1</LoginTicket></Success>";
    int loginStatus = 200;
    std::string bucketList = "<Success></Success>";
    std::string awsAccounts = "<Success><AwsAccounts/></Success>";
    std::string check = "OK";
    // More routes, each a JSON object, comma first.
    std::string extraRoutes;
};

class FirstTimeWizardTest : public managertest::ManagerTest {
protected:
    void SetUp() override
    {
        managertest::ManagerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        harness = &corvane_test::WxTestHarness::Get();
        Answer(Answers());
        MakeManager();
    }
    void TearDown() override
    {
        rpc.reset();
        managertest::ManagerTest::TearDown();
    }

    void Answer(const Answers& answers)
    {
        fake.SetRoutes("[" + managertest::Route("/sublogin.ashx", answers.login, answers.loginStatus) + ", " +
                       managertest::Route("/bucketlist.ashx", answers.bucketList) + ", " +
                       managertest::Route("/api/bucketping", "<Success/>") + ", " +
                       managertest::Route("/manageawsaccount.ashx", answers.awsAccounts) + ", " +
                       managertest::Route("/options.txt", optionsDocument) + ", " +
                       managertest::Route("/check.txt", answers.check) + answers.extraRoutes + "]");
    }
    void Answer(const std::string& login, int loginStatus, const std::string& bucketList,
                const std::string& extraRoutes = "")
    {
        Answers answers;
        answers.login = login;
        answers.loginStatus = loginStatus;
        answers.bucketList = bucketList;
        answers.extraRoutes = extraRoutes;
        Answer(answers);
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

    // Waits until page id is current and shown; another page stops the driver that waits.
    void WaitForPage(CVMWizard* wizard, int id)
    {
        harness->ProcessUntil(
            [&] { return CurrentPage(wizard) == id && wizard->GetCurrentWizardPage()->IsShownOnScreen(); });
        if (CurrentPage(wizard) != id) {
            ADD_FAILURE() << "page " << CurrentPage(wizard) << " shown where page " << id << " was awaited";
            throw corvane_test::StopDriving();
        }
    }

    // The usage page, which stops to offer the drive (checked), left by Next without one.
    void LeaveUsagePageWithoutDrive(CVMFirstTimeSetupWizard* wizard)
    {
        WaitForPage(wizard, SetupWizardState::kUsagePage);
        wizard->usagePage->driveBox->SetValue(false);
        wxWindow* next = wizard->FindWindow(wxID_FORWARD);
        wxCommandEvent press(wxEVT_BUTTON, next->GetId());
        press.SetEventObject(next);
        next->GetEventHandler()->ProcessEvent(press);
    }

    // From the start page through the login page with a login the fake accepts.
    void LogIn(CVMFirstTimeSetupWizard* wizard);

    // Only this thread's sleeps move the test clock. The service's background threads (the
    // sync managers' loops) sleep all the time; on the shared clock their sleeps would count as
    // time the RPC server waited for a request body, and a settings copy that arrives in two
    // reads would be refused as too slow.
    threadtest::FakeThreadClock ownClock{threadtest::FakeThreadClock::OwnThreadOnly};
    // The server-side options the fake serves (read when Answer sets the routes).
    std::string optionsDocument = "<options></options>";
    corvane_test::WxTestHarness* harness = nullptr;
    FakeMonitorAppServices services;
    std::unique_ptr<selection_test::ManagerOverRpc> rpc;
};

// The real wizard whose flow ends at the completion page right after the page under test, and
// may be sent to a page the flow would not choose for the test's account.
class WizardEndingAfter : public CVMFirstTimeSetupWizard {
public:
    WizardEndingAfter(ICVManager* manager, int lastPage) : CVMFirstTimeSetupWizard(nullptr, manager), m_Last(lastPage)
    {
    }
    int GetNextPage(int currentPage) override
    {
        if (currentPage == m_Last) {
            return kCompletePage;
        }
        if (currentPage == kAccountPage && afterAccount != 0) {
            return afterAccount;
        }
        return CVMFirstTimeSetupWizard::GetNextPage(currentPage);
    }
    int afterAccount = 0;

private:
    int m_Last;
};

inline void FirstTimeWizardTest::LogIn(CVMFirstTimeSetupWizard* wizard)
{
    WaitForPage(wizard, SetupWizardState::kStartPage);
    Press(wizard->FindWindow(wxID_FORWARD));
    WaitForPage(wizard, SetupWizardState::kAccountPage);
    Type(wizard->accountPage->userNameField, "anna@example.com");
    Type(wizard->accountPage->passwordField, "right");
    Press(wizard->FindWindow(wxID_FORWARD));
}

}  // namespace wizard_test
