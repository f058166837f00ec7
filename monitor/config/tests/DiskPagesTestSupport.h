// What the tests of the online disk pages share: a running service with a 2.0 disk "Docs" whose
// key object holds a password and an empty 1.0 disk, both on the local Swift peer, reached
// through a manager proxy that can refuse the disconnect and the deletion of a disk and a listing
// (the only faults put in; everything else is the service's own answer); the real configuration window
// on that proxy; message boxes and error boxes answered in place of a person.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/timer.h>

#include "BucketNames.h"
#include "CVExceptionReport.h"
#include "CVManagerProxy.h"
#include "ConfigServiceTestSupport.h"
#include "MonitorMessageBox.h"
#include "WindowTestSupport.h"

namespace config_test {

// The monitor's proxy to the test's service; RemoveBucket, DeleteBucket and GetDirectoryListing
// refuse while told to, and the upgrade's values are recorded on their way through.
class ScriptedProxy : public CVManagerProxy {
public:
    explicit ScriptedProxy(CorvaneManagerEvents* events) : CVManagerProxy(events) { Retain(); }

    void RemoveBucket(int bucketID) override
    {
        ++removes;
        if (refuseRemove) {
            CV_THROW(xFailed, "The online disk is busy and cannot be removed now.");
        }
        CVManagerProxy::RemoveBucket(bucketID);
    }
    void DeleteBucket(BucketAccountType accountType, const char* name, const char* accessKey) override
    {
        ++deletes;
        if (refuseDelete) {
            CV_THROW(xFailed, "The storage refused to delete the online disk.");
        }
        CVManagerProxy::DeleteBucket(accountType, name, accessKey);
    }
    DirectoryList* GetDirectoryListing(int bucketID, const char* path) override
    {
        if (refuseListing) {
            CV_THROW(xFailed, "The online disk could not be listed.");
        }
        return CVManagerProxy::GetDirectoryListing(bucketID, path);
    }
    void UpgradeBucket(int bucketID, const char* name, bool highSecurity, const char* password, bool encryptFilenames,
                       bool deleteOld) override
    {
        upgrades.push_back(std::to_string(bucketID) + " " + name + " " + std::to_string(highSecurity) + " " +
                           password + " " + std::to_string(encryptFilenames) + " " + std::to_string(deleteOld));
        CVManagerProxy::UpgradeBucket(bucketID, name, highSecurity, password, encryptFilenames, deleteOld);
    }

    bool refuseRemove = false;
    bool refuseDelete = false;
    bool refuseListing = false;
    int removes = 0;
    int deletes = 0;
    std::vector<std::string> upgrades;
};

// The plain message boxes shown, as "caption: message"; each is answered with the next of
// answers, OK once they are used up.
class AnsweredBoxes {
public:
    AnsweredBoxes()
    {
        m_Previous = SetMonitorMessageBoxHandlerForTesting([this](const wxString& message, const wxString& caption,
                                                                  long) {
            shown.push_back(Utf8Of(caption) + ": " + Utf8Of(message));
            if (answers.empty()) {
                return static_cast<int>(wxOK);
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

private:
    MonitorMessageBoxHandler m_Previous;
};

// A step of a modal sequence that ends the error box it is given, keeping its texts (one per
// line) in texts.
inline std::function<void(wxDialog&)> ReadErrorBox(std::string& texts)
{
    return [&texts](wxDialog& box) {
        for (const std::string& text : corvane_test::WxTestHarness::TextsOf(&box)) {
            texts += text + "\n";
        }
        box.EndModal(wxID_OK);
    };
}

// A click on a button, a radio button's choice and a check box's change, each with its event.
inline void Press(wxWindow* button)
{
    ASSERT_NE(nullptr, button);
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

inline void Choose(wxRadioButton* radio)
{
    radio->SetValue(true);
    wxCommandEvent event(wxEVT_RADIOBUTTON, radio->GetId());
    event.SetEventObject(radio);
    event.SetInt(1);
    radio->GetEventHandler()->ProcessEvent(event);
}

inline void Check(wxCheckBox* box, bool value)
{
    box->SetValue(value);
    wxCommandEvent event(wxEVT_CHECKBOX, box->GetId());
    event.SetEventObject(box);
    event.SetInt(value ? 1 : 0);
    box->GetEventHandler()->ProcessEvent(event);
}

// A drop-down list's choice (by position or by text) and a number field's change, each with the
// event a user's change sends.
inline void ChooseEntry(wxComboBox* list, int index)
{
    list->SetSelection(index);
    wxCommandEvent event(wxEVT_COMBOBOX, list->GetId());
    event.SetEventObject(list);
    event.SetInt(index);
    list->GetEventHandler()->ProcessEvent(event);
}

inline void Choose(wxComboBox* list, const wxString& entry)
{
    ChooseEntry(list, list->FindString(entry));
}

inline void SetNumber(wxSpinCtrl* field, int value)
{
    field->SetValue(value);
    wxSpinEvent event(wxEVT_SPINCTRL, field->GetId());
    event.SetEventObject(field);
    event.SetPosition(value);
    field->GetEventHandler()->ProcessEvent(event);
}

// Ends a modal dialog that nothing of the test answered within the harness's patience, and fails
// the test with its texts: a box the test did not expect then shows what it said instead of
// hanging the test.
class StuckDialogGuard : public wxTimer {
public:
    StuckDialogGuard() { Start(500); }
    void Notify() override
    {
        wxDialog* open = corvane_test::WxTestHarness::CurrentModalDialog();
        if (open != m_Seen) {
            m_Seen = open;
            m_Since = std::chrono::steady_clock::now();
            return;
        }
        if (open == nullptr || std::chrono::steady_clock::now() - m_Since < corvane_test::WxTestHarness::kPatience) {
            return;
        }
        std::string texts;
        for (const std::string& text : corvane_test::WxTestHarness::TextsOf(open)) {
            texts += text + "|";
        }
        ADD_FAILURE() << "a dialog nobody answered: " << Utf8Of(open->GetTitle()) << ": " << texts;
        m_Seen = nullptr;
        open->EndModal(wxID_ABORT);
    }

private:
    wxDialog* m_Seen = nullptr;
    std::chrono::steady_clock::time_point m_Since;
};

class DiskPagesTest : public ConfigServiceTest {
protected:
    static constexpr const char* kDocsPassword = "docs-pw";

    void SetUp() override
    {
        ConfigServiceTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        stuckDialogs = std::make_unique<StuckDialogGuard>();
        MakeManager();
        try {
            manager->SetConfig(Settings({}));
            manager->Startup();
            BucketConfig* docs = KeyedDisk(kDocsPassword);
            docsName = docs->bucketName.value.GetString();
            docsID = manager->AddBucket(docs);
            // A 1.0 disk: its own bucket, named after the storage account's access key.
            legacyDisplayName = corvane_test::SwiftPeer::UniqueName("o");
            S3Request raw;
            peerS3.Configure(raw);
            legacyName = peerS3.NewBucket(
                raw, static_cast<const char*>(GetBucketNameForType(legacyDisplayName.c_str(),
                                                                   Peer().s3AccessKey.c_str(), BucketTypeV1,
                                                                   BucketLocationUS, BucketAccountOwnS3)));
            legacyID = manager->AddBucket(DiskConfig(legacyName));
            ASSERT_NE(0, docsID);
            ASSERT_NE(0, legacyID);
            rpc = std::make_unique<selection_test::ManagerOverRpc>(manager);
            proxy = std::make_unique<ScriptedProxy>(&proxyEvents);
            proxy->SaveConfig(kNoUserInteraction);
        } catch (CVException& e) {
            FAIL() << "the service could not be set up: " << e.codeString.GetString() << " "
                   << e.errorDetails.GetString();
        }
    }
    void TearDown() override
    {
        dialog.reset();
        stuckDialogs.reset();
        proxy.reset();
        rpc.reset();
        ConfigServiceTest::TearDown();
    }

    // The real window on the proxy, shown, with the account's disks listed.
    CVMConfigureDialog* OpenDialog()
    {
        dialog.reset(CVMConfigureDialog::Create(nullptr, wxID_ANY, "Corvane Configuration"));
        dialog->Init(proxy.get());
        ShowDialog(dialog.get());
        return dialog.get();
    }

    // The page of (kind, disk) as the window shows it after a jump, or null when it is of
    // another class.
    template <class Page> Page* ShowPage(int pageKind, int bucketID)
    {
        dialog->JumpTo(pageKind, bucketID, 0);
        harness->ProcessPending();
        return dynamic_cast<Page*>(dialog->GetCurrentPanel());
    }

    // The service reported its change: the window follows it, as the main window makes it.
    void FollowTheService()
    {
        ASSERT_TRUE(ConfigurationChangeArrives());
        events.Clear();
        dialog->OnConfigurationChanged(nullptr);
        harness->ProcessPending();
    }

    // The window's pending edits applied as OK applies them; a failure is the test's.
    void Apply()
    {
        try {
            dialog->PersistConfigChanges(0, 0, 0);
        } catch (CVException& e) {
            ADD_FAILURE() << "applying failed: " << FormatExceptionDetailed(ExceptionError, &e, "apply").GetString();
        }
    }

    // Changes the service's settings behind the window, as another client would.
    void ChangeService(const std::function<void(GlobalConfig&)>& change)
    {
        try {
            std::unique_ptr<GlobalConfig> config(manager->GetActiveConfiguration());
            change(*config);
            manager->Reconfigure(new GlobalConfig(*config, true));
        } catch (CVException& e) {
            ADD_FAILURE() << "the service refused the change: "
                          << FormatExceptionDetailed(ExceptionError, &e, "reconfigure").GetString();
        }
    }

    void Shoot(wxWindow* window, const std::string& name)
    {
        harness->ProcessPending();
        harness->Screenshot(window, name);
    }

    managertest::RecordingEvents proxyEvents;
    std::unique_ptr<StuckDialogGuard> stuckDialogs;  // made once the toolkit runs
    std::unique_ptr<selection_test::ManagerOverRpc> rpc;
    std::unique_ptr<ScriptedProxy> proxy;
    std::unique_ptr<CVMConfigureDialog> dialog;
    std::string docsName;
    int docsID = 0;
    std::string legacyDisplayName;
    std::string legacyName;
    int legacyID = 0;
};

}  // namespace config_test
