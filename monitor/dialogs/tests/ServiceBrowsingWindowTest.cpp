// The service-browsing dialogs on real windows under Xvfb, against managers that answer as the
// service does: the disk-not-found dialog and the background disk lister, the schedule panel and
// the scripts dialog on a real backup job, the restore source dialog through a vault's opening,
// and the vault statistics dialog with its charts from a fake chart service on loopback. Each
// dialog leaves a screenshot with its data.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/listbox.h>
#include <wx/mstream.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/statbmp.h>
#include <wx/textctrl.h>

#include "BackgroundBucketLister.h"
#include "BackupScriptsDialog.h"
#include "BackupVaultStatsDialog.h"
#include "BackupVaultStatsTexts.h"
#include "BucketNotFoundDialog.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVMBackupScheduleMiniPanel.h"
#include "CVMErrorPanel.h"
#include "DialogsTestSupport.h"
#include "FakeMonitorAppServices.h"
#include "FakeService.h"
#include "RestoreSourceDialog.h"
#include "StubManager.h"
#include "VelmorEncoding.h"
#include "VelmorTrustedRoots.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"

using corvane_test::WxTestHarness;

namespace {

// The file and line are those of this helper for each failure the fake managers throw, so only the
// message tells them apart.
CVException ServiceFailure(const char* message)
{
    return CVException(xFailed, __FILE__, __LINE__, "", "xFailed", nullptr, message);
}

// Answers the exception box that the code under test shows next, and records its message.
void AnswerExceptionBox(WxTestHarness& harness, std::string& message, const std::string& screenshot = "")
{
    // This only queues the answer, so it has to be called before the code that shows the box. The
    // message is held by reference and must live until the box has been answered; it stays empty
    // if the dialog has no error panel, and the caller's comparison then fails.
    harness.DriveNextModalDialog([&message, &harness, screenshot](wxDialog& box) {
        if (auto* panel = WxTestHarness::Find<CVMErrorPanel>(&box)) {
            message = Unwrapped(panel->GetMessageLabel()->GetLabel());
        }
        if (!screenshot.empty()) {
            harness.Screenshot(&box, screenshot);
        }
        // Without this the box's modal loop would go on and the code under test would never
        // return.
        box.EndModal(wxID_OK);
    });
}

// The caller, or the list the disk is put into, takes over the new object. The compatible type is
// what the dialog's rows show as "(Compatible)" after the name.
FoundBucketInfo* Disk(const char* name)
{
    auto* info = new FoundBucketInfo();
    info->fileName = name;
    info->displayName = name;
    info->type = BucketTypeCompatible;
    info->accountType = BucketAccountOwnS3;
    return info;
}

// The service of one storage account: its settings name the configured disks, its account holds
// the listed ones.
class AccountManager : public dialogs_test::StubManager {
public:
    // Builds a new configuration on each call from the names in configured, so a test can change
    // them between two dialogs.
    GlobalConfig* GetActiveConfiguration() override
    {
        auto* config = new GlobalConfig();
        for (const std::string& name : configured) {
            auto* disk = new BucketConfig();
            disk->bucketName.value = name.c_str();
            disk->accessKey.value = "AKID";
            disk->accountType.value = BucketAccountOwnS3;
            config->AddBucketConfig(disk);
        }
        return config;
    }
    // Runs on the lister's thread in the background tests and on the caller's thread in the dialog
    // tests. The failure is thrown before the gate, so a failing listing never waits, and the
    // count goes up for failed calls too.
    VelmorList<FoundBucketInfo, VNullMutex>* GetBucketList() override
    {
        ++listings;
        if (failListing) {
            throw ServiceFailure("Transport error during mgr.GetBucketList");
        }
        {
            // Setting entered under the lock tells the test that the call is in progress. The wait
            // then returns at once while the gate is open, which is its initial state.
            std::unique_lock<std::mutex> lock(gateLock);
            entered = true;
            gateOpened.wait(lock, [this] { return !gateClosed; });
        }
        // The list is built only after the gate, so the caller gets its answer after whatever the
        // test did in the meantime.
        auto* list = new VelmorList<FoundBucketInfo, VNullMutex>();
        for (const std::string& name : account) {
            list->PutRear(Disk(name.c_str()));
        }
        return list;
    }
    // The flag changes under the same lock that the waiting call holds while testing it, so the
    // wake-up can't be missed. The gate stays open until a test sets gateClosed again.
    void OpenGate()
    {
        std::lock_guard<std::mutex> lock(gateLock);
        gateClosed = false;
        gateOpened.notify_all();
    }

    std::vector<std::string> configured;
    std::vector<std::string> account;
    bool failListing = false;
    // Atomic, as is entered, because the listing may run on a worker thread while the test reads
    // them on its own.
    std::atomic<int> listings{0};
    std::atomic<bool> entered{false};
    bool gateClosed = false;
    std::mutex gateLock;
    std::condition_variable gateOpened;
};

class ServiceBrowsingWindowTest : public ::testing::Test {
protected:
    // The harness is shared by the whole process; the fixture only keeps a pointer to it.
    void SetUp() override { harness = &WxTestHarness::Get(); }

    WxTestHarness* harness = nullptr;
    FakeMonitorAppServices services;
};

// The rows are the account's disks less the configured ones, in the order the service gave them:
// "in-use" is dropped, and "spare-b" stays ahead of "Spare-a" without sorting.
TEST_F(ServiceBrowsingWindowTest, DiskNotFoundOffersOnlyUnusedDisksAndApplyNeedsASelection)
{
    AccountManager manager;
    manager.configured = {"missing-disk", "in-use"};
    manager.account = {"in-use", "spare-b", "Spare-a"};
    MessageBoxAnswers boxes(wxOK);
    // The dialog reads the configuration and the account through the manager while it is being
    // constructed, so the manager has to be filled before this.
    DesktopBucketNotFoundDialog dialog(nullptr, "missing-disk", &manager);
    FoundBucketInfo* chosen = nullptr;
    // The callback runs while the dialog is in its modal loop; RunModal returns the code the
    // dialog ended with.
    int result = harness->RunModal(dialog, [&](wxDialog& shown) {
        auto* list = WxTestHarness::Find<wxListBox>(&shown);
        ASSERT_NE(nullptr, list);
        ASSERT_EQ(2u, list->GetCount());
        EXPECT_EQ("spare-b (Compatible)", Utf8Of(list->GetString(0)));
        EXPECT_EQ("Spare-a (Compatible)", Utf8Of(list->GetString(1)));
        EXPECT_TRUE(WxTestHarness::HasText(&shown, "Apply this disk's settings to another disk"));
        harness->Screenshot(&shown);
        auto* apply = wxDynamicCast(shown.FindWindow(wxID_RESET), wxButton);
        ASSERT_NE(nullptr, apply);
        EXPECT_EQ("Apply to Online Disk", Utf8Of(apply->GetLabel()));
        // The toolkit selects the first row when the list takes the focus; without a selection:
        list->SetSelection(wxNOT_FOUND);
        WxTestHarness::Click(apply);
        // The click is handled by the event loop, so the test waits until the box has been asked
        // before it looks at the dialog.
        harness->ProcessUntil([&] { return !boxes.asked.empty(); });
        EXPECT_TRUE(shown.IsModal()) << "no selection: the dialog stays open";
        list->SetSelection(1);
        // The pointer is kept from inside the loop to show that the dialog still returns the same
        // object after it has closed.
        chosen = dialog.GetSelectedBucket();
        WxTestHarness::Click(apply);
    });
    // Apply ends the dialog with its own button's id, which tells the caller to read the selected
    // disk.
    EXPECT_EQ(wxID_RESET, result);
    EXPECT_EQ((std::vector<std::string>{"No Online Disk Selected: Please select an online disk for this configuration."}),
              boxes.asked);
    ASSERT_NE(nullptr, chosen);
    EXPECT_EQ(chosen, dialog.GetSelectedBucket());
    EXPECT_STREQ("Spare-a", dialog.GetSelectedBucket()->fileName);
}

// Three ways to end up without a list: the account holds only configured disks, the listing fails,
// or the settings don't know the missing disk. The first two still show the dialog with its other
// choices; the third shows only a message box.
TEST_F(ServiceBrowsingWindowTest, DiskNotFoundWithoutUnusedDisksOrWithoutItsSettings)
{
    AccountManager manager;
    manager.configured = {"missing-disk", "in-use"};
    manager.account = {"in-use", "missing-disk"};
    {
        DesktopBucketNotFoundDialog dialog(nullptr, "missing-disk", &manager);
        int result = harness->RunModal(dialog, [&](wxDialog& shown) {
            EXPECT_EQ(nullptr, WxTestHarness::Find<wxListBox>(&shown));
            EXPECT_EQ(nullptr, shown.FindWindow(wxID_RESET)) << "no Apply without a list";
            EXPECT_TRUE(WxTestHarness::HasText(&shown, "otherwise First Time Setup must be run."));
            harness->Screenshot(&shown);
            WxTestHarness::Click(shown.FindWindow(wxID_YES));
        });
        EXPECT_EQ(wxID_YES, result);
        // Without a list there is nothing to select, so callers have to expect null here.
        EXPECT_EQ(nullptr, dialog.GetSelectedBucket());
    }
    {
        // A failed account listing: the exception box, then the dialog without a list.
        manager.failListing = true;
        std::string shownMessage;
        // Queued before the dialog is constructed, because the constructor itself lists the disks
        // and shows the box. That is also why the message can be checked before RunModal.
        AnswerExceptionBox(*harness, shownMessage);
        DesktopBucketNotFoundDialog dialog(nullptr, "missing-disk", &manager);
        EXPECT_EQ("An error occurred while fetching the list of online disks", shownMessage);
        int result = harness->RunModal(dialog, [&](wxDialog& shown) {
            EXPECT_EQ(nullptr, shown.FindWindow(wxID_RESET));
            WxTestHarness::Click(shown.FindWindow(wxID_SETUP));
        });
        EXPECT_EQ(wxID_SETUP, result);
    }
    {
        // Settings without the missing disk: one box and 5006 without showing anything.
        MessageBoxAnswers boxes(wxOK);
        // The count is taken first and compared at the end: when the settings lack the disk, the
        // account must not be asked at all. The manager is still set to fail, so a listing would
        // bring up an exception box as well.
        int listingsBefore = manager.listings;
        DesktopBucketNotFoundDialog dialog(nullptr, "not-configured", &manager);
        // Called directly and not through RunModal, as no modal loop is entered and there would be
        // no shown dialog to drive.
        EXPECT_EQ(wxID_EXIT, dialog.ShowModal());
        EXPECT_FALSE(dialog.IsShown());
        EXPECT_EQ((std::vector<std::string>{
                      "Unexpected Error: Unable to find the configuration for the missing online disk, not-configured"}),
                  boxes.asked);
        EXPECT_EQ(listingsBefore, manager.listings);
    }
}

// Receives the lister's events on the user-interface thread.
class ListReceiver : public wxEvtHandler {
public:
    // Bound without an id, so an event with a wrong id still arrives and fails the check in OnList
    // instead of being lost.
    ListReceiver() { Bind(wxEVT_BUCKETLIST, &ListReceiver::OnList, this); }
    // The posted lists belong to the receiver. One of them may be the null of a failed listing,
    // which DeleteBucketList is handed like the others.
    ~ListReceiver() override
    {
        for (auto* list : lists) {
            DeleteBucketList(list);
        }
    }
    // The event carries only a raw pointer in its client data; storing it here is what takes over
    // the list.
    void OnList(wxCommandEvent& event)
    {
        EXPECT_EQ(-1, event.GetId());
        lists.push_back(static_cast<VelmorList<FoundBucketInfo, VNullMutex>*>(event.GetClientData()));
    }
    std::vector<VelmorList<FoundBucketInfo, VNullMutex>*> lists;
};

// The receiver and the manager are declared before the listers and so outlive them: a worker uses
// the manager, and the events it posts go to the receiver.
TEST_F(ServiceBrowsingWindowTest, BackgroundListerPostsTheSortedListOrNothingAfterStop)
{
    ListReceiver receiver;
    AccountManager manager;
    manager.account = {"b", "a", "B"};
    {
        std::unique_ptr<BackgroundBucketLister> lister(BackgroundBucketLister::Create(&manager, &receiver));
        lister->StartAsyncThread(false);
        // The worker's event is delivered by the event loop of this thread, so the list can only
        // arrive while the loop is being run.
        ASSERT_TRUE(harness->ProcessUntil([&] { return !receiver.lists.empty(); }));
    }
    ASSERT_EQ(1u, receiver.lists.size());
    ASSERT_NE(nullptr, receiver.lists[0]);
    std::vector<std::string> names;
    for (FoundBucketInfo* info = receiver.lists[0]->BeginIteration(); info != nullptr;
         info = receiver.lists[0]->NextItem(info)) {
        names.push_back(info->displayName.GetString());
    }
    // The account order was b, a, B; the capital comes first because the lister sorts by byte
    // value.
    EXPECT_EQ((std::vector<std::string>{"B", "a", "b"}), names);

    // Stopped while the service is still answering: the list it then gets is not posted.
    manager.gateClosed = true;
    // Left true by the first listing; without the reset the wait below would end before the second
    // call had begun.
    manager.entered = false;
    {
        std::unique_ptr<BackgroundBucketLister> lister(BackgroundBucketLister::Create(&manager, &receiver));
        lister->StartAsyncThread(false);
        // The stop is to hit a call already in progress, so the test waits until the worker stands
        // at the gate.
        ASSERT_TRUE(harness->ProcessUntil([&] { return manager.entered.load(); }));
        // The order matters: if the gate opened first, the worker could post its list before it
        // saw the stop.
        lister->ShutdownAsyncThread();
        // Opened while the lister still exists, so its destruction doesn't meet a worker held at
        // the gate.
        manager.OpenGate();
    }
    // Gives an event posted by mistake the chance to arrive; without this the count below would
    // prove nothing.
    harness->ProcessPending();
    EXPECT_EQ(1u, receiver.lists.size()) << "nothing posted after the stop";

    // A failed listing posts a null list.
    manager.failListing = true;
    {
        std::unique_ptr<BackgroundBucketLister> lister(BackgroundBucketLister::Create(&manager, &receiver));
        lister->StartAsyncThread(false);
        // The first list is still held, so the failed listing is the second entry. A null has to
        // be posted, or the receiver couldn't tell a failure from a listing still running.
        ASSERT_TRUE(harness->ProcessUntil([&] { return receiver.lists.size() == 2; }));
    }
    EXPECT_EQ(nullptr, receiver.lists[1]);
}

// A page that embeds the schedule panel and hears its interval changes, as the configuration
// pages do.
class SchedulePage : public wxFrame {
public:
    // The toolkit's parent owns its child windows and its sizer, so the page needs no destructor
    // for them.
    SchedulePage() : wxFrame(nullptr, wxID_ANY, "Schedule")
    {
        panel = new CVMBackupScheduleMiniPanel(this, wxID_ANY);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(panel, 1, wxEXPAND | wxALL, 8);
        SetSizer(sizer);
        // Command events travel up from the choice through the panel to this frame. Reading the
        // interval from the panel, not from the event, checks that the panel is already up to date
        // when its page hears of the change.
        Bind(wxEVT_COMBOBOX, [this](wxCommandEvent&) { heard.push_back(panel->GetBackupInterval()); },
             kBackupIntervalChoiceId);
        SetSize(560, 160);
    }
    CVMBackupScheduleMiniPanel* panel;
    std::vector<int> heard;
};

// Setting the selection sends no event of its own, so one is posted as a user's choice would
// cause. It takes effect only once the pending events are processed. The interval constant doubles
// as the row's index.
void ChooseInterval(CVMBackupScheduleMiniPanel* panel, int interval)
{
    panel->GetIntervalChoice()->SetSelection(interval);
    WxTestHarness::PostCommand(panel->GetIntervalChoice(), wxEVT_COMBOBOX, interval);
}

// SetValue sends no event either. This one is processed at once, so the time label can be checked
// straight after the call.
void MoveSlider(CVMBackupScheduleMiniPanel* panel, int position)
{
    panel->GetSlider()->SetValue(position);
    wxScrollEvent event(wxEVT_SCROLL_CHANGED, kBackupTimeSliderId, position, wxHORIZONTAL);
    event.SetEventObject(panel->GetSlider());
    panel->GetSlider()->GetEventHandler()->ProcessEvent(event);
}

// One panel goes through loading, saving, slider moves and interval changes, each step starting
// from the slider position the last one left.
TEST_F(ServiceBrowsingWindowTest, SchedulePanelReadsAndWritesTheJobsSchedule)
{
    // On the heap because a frame is deleted by the toolkit after Destroy.
    auto* page = new SchedulePage();
    CVMBackupScheduleMiniPanel* panel = page->panel;
    ASSERT_TRUE(harness->ShowAndWait(page));
    BackupJobConfig job;
    job.schedule.interval.Set(BackupIntervalDaily);
    job.schedule.dayOfWeek.Set(3);
    job.schedule.hourOfDay.Set(17);
    job.schedule.minOfHour.Set(35);
    // Daily 17:35 lands on position 17 * 4 + 2 = 70, which reads as 5:30 PM.
    panel->InitFromBackupJobConfig(&job);
    EXPECT_EQ("5:30 PM", Utf8Of(panel->GetTimeLabel()));
    EXPECT_TRUE(panel->IsTimeRowShown());
    // Saving writes what the slider shows and not what was loaded: day 3 becomes 0 and minute 35
    // becomes 30, although nobody touched the panel.
    panel->ApplyToBackupJobConfig(&job);
    EXPECT_EQ(BackupIntervalDaily, job.schedule.interval.Get());
    EXPECT_EQ(0, static_cast<int>(job.schedule.dayOfWeek));
    EXPECT_EQ(17, static_cast<int>(job.schedule.hourOfDay));
    EXPECT_EQ(30, static_cast<int>(job.schedule.minOfHour));

    MoveSlider(panel, 53);
    EXPECT_EQ("1:15 PM", Utf8Of(panel->GetTimeLabel()));
    harness->ProcessPending();
    harness->Screenshot(page, "ServiceBrowsingWindowTest.SchedulePanelDaily");

    // The weekly range has to be in force before the value is set: 4 * 24 + 4 = 100 lies beyond
    // the daily maximum of 95.
    panel->SetBackupTime(BackupIntervalWeekly, 4, 4, 0);
    EXPECT_EQ(100, panel->GetSlider()->GetValue());
    EXPECT_EQ("Thursday 4:00 AM", Utf8Of(panel->GetTimeLabel()));
    MoveSlider(panel, 167);
    EXPECT_EQ("Saturday 11:00 PM", Utf8Of(panel->GetTimeLabel()));
    harness->ProcessPending();
    harness->Screenshot(page, "ServiceBrowsingWindowTest.SchedulePanelWeekly");

    // Week at 100 to Day: the slider is limited to 95.
    MoveSlider(panel, 100);
    // On the weekly scale 100 was Thursday 4:00 AM. The position isn't converted to the same time,
    // only cut to the new range, and 95 quarter hours are 23:45.
    ChooseInterval(panel, BackupIntervalDaily);
    harness->ProcessPending();
    EXPECT_EQ(95, panel->GetSlider()->GetMax());
    EXPECT_EQ("11:45 PM", Utf8Of(panel->GetTimeLabel()));
    // Day at 40 to Week: the position stays.
    MoveSlider(panel, 40);
    // The same position 40 means 10:00 AM by quarter hours and 24 + 16 hours, Monday 4:00 PM, by
    // the week.
    ChooseInterval(panel, BackupIntervalWeekly);
    harness->ProcessPending();
    EXPECT_EQ("Monday 4:00 PM", Utf8Of(panel->GetTimeLabel()));
    // Manual only hides the row; the page hears every change.
    ChooseInterval(panel, BackupIntervalManual);
    harness->ProcessPending();
    EXPECT_FALSE(panel->IsTimeRowShown());
    // Only the three choices are heard. The slider moves and SetBackupTime must not reach the page
    // as interval changes.
    EXPECT_EQ((std::vector<int>{BackupIntervalDaily, BackupIntervalWeekly, BackupIntervalManual}), page->heard);
    // The hidden slider still at a weekly position writes a time of day.
    MoveSlider(panel, 150);
    // On the weekly scale 150 would be Saturday 6:00 AM. With the manual interval it is read in
    // quarter hours and held at 95, so 23 and 45 are written.
    panel->ApplyToBackupJobConfig(&job);
    EXPECT_EQ(BackupIntervalManual, job.schedule.interval.Get());
    EXPECT_EQ(23, static_cast<int>(job.schedule.hourOfDay));
    EXPECT_EQ(45, static_cast<int>(job.schedule.minOfHour));
    // Destroy only schedules the deletion, so the events are processed once more to carry it out
    // before the test ends.
    page->Destroy();
    harness->ProcessPending();
}

// The job changes through PersistChanges, which the caller calls after OK; the Cancel part leaves
// that call out, as a caller would.
TEST_F(ServiceBrowsingWindowTest, ScriptsDialogStoresWhatWasTypedOnlyOnOk)
{
    BackupJobConfig job;
    job.preBackupScript.Set("/usr/local/bin/mount-backup.sh");
    job.postBackupScript.Set("/usr/local/bin/unmount-backup.sh");
    job.failureBackupScript.Set("");
    {
        BackupScriptsDialog dialog(nullptr, &job);
        EXPECT_EQ("/usr/local/bin/mount-backup.sh", Utf8Of(dialog.GetPreBackupField()->GetValue()));
        int result = harness->RunModal(dialog, [&](wxDialog& shown) {
            // The bytes c3 a9 are "é" in UTF-8. They and the spaces at both ends must come back
            // unchanged: the script line is stored as typed, without trimming.
            dialog.GetFailureField()->SetValue(wxString::FromUTF8("  /opt/notify failure \xc3\xa9t\xc3\xa9 "));
            dialog.GetPostBackupField()->SetValue("");
            harness->Screenshot(&shown);
            WxTestHarness::Click(shown.FindWindow(wxID_OK));
        });
        EXPECT_EQ(wxID_OK, result);
        dialog.PersistChanges();
    }
    EXPECT_STREQ("/usr/local/bin/mount-backup.sh", job.preBackupScript.value);
    EXPECT_STREQ("", job.postBackupScript.value);
    // Compared as bytes, so a conversion to another encoding on the way would show up here.
    EXPECT_STREQ("  /opt/notify failure \xc3\xa9t\xc3\xa9 ", job.failureBackupScript.value);
    {
        BackupScriptsDialog dialog(nullptr, &job);
        int result = harness->RunModal(dialog, [&](wxDialog& shown) {
            dialog.GetPreBackupField()->SetValue("/tmp/other.sh");
            WxTestHarness::Click(shown.FindWindow(wxID_CANCEL));
        });
        EXPECT_EQ(wxID_CANCEL, result);
    }
    EXPECT_STREQ("/usr/local/bin/mount-backup.sh", job.preBackupScript.value) << "Cancel stores nothing";
}

// A service opening vaults for restore: each call takes the next scripted answer.
class VaultOpeningManager : public dialogs_test::StubManager {
public:
    // Records the call before answering, so a call that then fails is in the list too. Running out
    // of answers throws, which makes one poll too many visible instead of repeating the last
    // answer. The dialog takes 100 as ready, -1 as failed and values between as progress.
    int OpenBackupVaultForRestore(int diskId, const char* guid, bool openIfNotPresent) override
    {
        calls.push_back(std::to_string(diskId) + " " + guid + (openIfNotPresent ? " open" : " query"));
        if (answers.empty()) {
            throw ServiceFailure("Transport error during mgr.OpenBackupVaultForRestore");
        }
        int answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::deque<int> answers;
    std::vector<std::string> calls;
};

// The two "office" entries share a name on purpose, so the dialog has to add creation times. A
// test declares this before its dialog, which is given a pointer to the list.
class Vaults {
public:
    Vaults()
    {
        list.PutRear(new BackupVaultInfo("GUID-OFFICE-1", "cfg", "m1", "office", 1700000000));
        list.PutRear(new BackupVaultInfo("GUID-LAPTOP", "cfg", "m2", "laptop", 1700086400));
        list.PutRear(new BackupVaultInfo("GUID-OFFICE-2", "cfg", "m3", "office", 1700172800));
    }
    ~Vaults() { list.Clear(true); }
    VelmorList<BackupVaultInfo, VNullMutex> list;
};

// Delivers a poll at once, without waiting for the real interval. The event is built from the
// dialog's own timer and so carries the id that its handler is bound to.
void FireTimer(wxEvtHandler* dialog, wxTimer& timer)
{
    wxTimerEvent event(timer);
    dialog->ProcessEvent(event);
}

// The three answers are one opening call and two polls: 10 brings up the gauge, 55 moves it, 100
// closes the dialog with wxID_OK.
TEST_F(ServiceBrowsingWindowTest, RestoreSourceOpensTheChosenVaultWithProgress)
{
    Vaults vaults;
    VaultOpeningManager manager;
    manager.answers = {10, 55, 100};
    RestoreSourceDialog dialog(nullptr, &manager, 7, &vaults.list, true, "GUID-LAPTOP");
    auto* choice = WxTestHarness::Find<wxChoice>(&dialog);
    ASSERT_NE(nullptr, choice);
    ASSERT_EQ(3u, choice->GetCount());
    EXPECT_EQ(0, Utf8Of(choice->GetString(0)).find("office (created "));
    EXPECT_EQ(0, Utf8Of(choice->GetString(1)).find("laptop (created "));
    EXPECT_EQ(1, choice->GetSelection());
    EXPECT_FALSE(dialog.GetGauge()->IsShown());
    int result = harness->RunModal(dialog, [&](wxDialog& shown) {
        // The click is handled later by the loop, so the test waits for the manager to record the
        // opening call before it looks at the gauge.
        WxTestHarness::Click(shown.FindWindow(wxID_OK));
        ASSERT_TRUE(harness->ProcessUntil([&] { return !manager.calls.empty(); }));
        harness->ProcessPending();
        // A real tick after this point would use up the 55 and make the following checks depend on
        // timing.
        dialog.GetTimer().Stop();  // the test moves the polls on itself
        EXPECT_TRUE(dialog.GetGauge()->IsShown());
        EXPECT_EQ(10, dialog.GetGauge()->GetValue());
        // OK is disabled while a vault is opening, so a second click can't start another one.
        EXPECT_FALSE(shown.FindWindow(wxID_OK)->IsEnabled());
        // Choosing another source meanwhile changes nothing.
        choice->SetSelection(0);
        // The choice now stands on "office", yet the recorded calls still name GUID-LAPTOP: the
        // vault is fixed when OK is clicked.
        FireTimer(&shown, dialog.GetTimer());
        EXPECT_EQ(55, dialog.GetGauge()->GetValue());
        harness->ProcessPending();
        harness->Screenshot(&shown);
        FireTimer(&shown, dialog.GetTimer());
    });
    EXPECT_EQ(wxID_OK, result);
    // Only the first call asks for the vault to be opened; the polls pass false and merely query
    // it.
    EXPECT_EQ((std::vector<std::string>{"7 GUID-LAPTOP open", "7 GUID-LAPTOP query", "7 GUID-LAPTOP query"}),
              manager.calls);
    EXPECT_FALSE(dialog.GetRestoreFromNetworkDrive());
    // The GUID reported to the caller is the opened vault's, not that of the row selected last.
    EXPECT_STREQ("GUID-LAPTOP", dialog.GetBackupVaultGUID());
}

// Each block has its own manager, so the recorded calls are those of one dialog. All three end on
// the OK click itself, with no timer poll needed.
TEST_F(ServiceBrowsingWindowTest, RestoreSourceEndsAtOnceWhenReadyFailedOrNetworkDrive)
{
    Vaults vaults;
    {
        // Ready at once: no gauge, wxID_OK.
        VaultOpeningManager manager;
        // A single answer is enough; a poll after it would find none left and throw.
        manager.answers = {100};
        RestoreSourceDialog dialog(nullptr, &manager, 3, &vaults.list, false, "unknown");
        int result = harness->RunModal(dialog, [&](wxDialog& shown) { WxTestHarness::Click(shown.FindWindow(wxID_OK)); });
        EXPECT_EQ(wxID_OK, result);
        EXPECT_FALSE(dialog.GetGauge()->IsShown());
        EXPECT_EQ((std::vector<std::string>{"3 GUID-OFFICE-1 open"}), manager.calls) << "unknown preference: the first";
    }
    {
        // -1: the error box, then wxID_CANCEL.
        VaultOpeningManager manager;
        manager.answers = {-1};
        // Must exist before the click, since it answers the message box that the failed opening
        // shows inside the modal loop.
        MessageBoxAnswers boxes(wxOK);
        RestoreSourceDialog dialog(nullptr, &manager, 3, &vaults.list, true, "GUID-OFFICE-2");
        int result = harness->RunModal(dialog, [&](wxDialog& shown) { WxTestHarness::Click(shown.FindWindow(wxID_OK)); });
        EXPECT_EQ(wxID_CANCEL, result);
        EXPECT_EQ((std::vector<std::string>{"Error opening Backup Vault: An error occurred while opening your backup "
                                            "vault. See the Errors and Warnings list for more information."}),
                  boxes.asked);
        ASSERT_EQ(1u, boxes.styles.size());
        EXPECT_TRUE(boxes.styles[0] & wxICON_ERROR);
    }
    {
        // The network drive: closes at once, no vault opened, no GUID.
        VaultOpeningManager manager;
        // Left without answers: an attempt to open a vault here would be recorded and would throw.
        RestoreSourceDialog dialog(nullptr, &manager, 3, &vaults.list, true, "GUID-OFFICE-2");
        int result = harness->RunModal(dialog, [&](wxDialog& shown) {
            // There is more than one radio button to choose from, so the label picks the right
            // one.
            auto* drive = WxTestHarness::Find<wxRadioButton>(
                &shown, [](wxRadioButton* button) { return button->GetLabel() == "Network Drive"; });
            ASSERT_NE(nullptr, drive);
            drive->SetValue(true);
            WxTestHarness::Click(shown.FindWindow(wxID_OK));
        });
        EXPECT_EQ(wxID_OK, result);
        EXPECT_TRUE(manager.calls.empty());
        EXPECT_TRUE(dialog.GetRestoreFromNetworkDrive());
        // Empty even though GUID-OFFICE-2 was preselected, so a caller can't mistake the
        // preselected vault for the chosen source.
        EXPECT_STREQ("", dialog.GetBackupVaultGUID());
    }
}

// A service computing a vault's statistics: the first answer after the start is "not yet".
class StatsManager : public dialogs_test::StubManager {
public:
    // The start is the first recorded call and the first poll the second, and both return false;
    // the second poll is the third call and delivers the statistics. While it returns false, out
    // is left untouched.
    bool AsyncQueryBackupStats(int diskId, const char* guid, bool startNewQuery, BackupStats& out) override
    {
        calls.push_back(std::to_string(diskId) + " " + guid + (startNewQuery ? " start" : " poll"));
        if (startNewQuery || calls.size() < 3) {
            return false;
        }
        out = stats;
        return true;
    }
    // A test that sets nothing here gets the values of an empty vault.
    BackupStats stats;
    std::vector<std::string> calls;
};

std::string Png(int width, int height)
{
    wxImage image(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            bool inside = (x - width / 2) * (x - width / 2) * 4 + (y - height / 2) * (y - height / 2) * 16 <
                          width * width;
            image.SetRGB(x, y, inside ? 0x40 : 0xcc, inside ? 0x40 : 0xcc, inside ? 0x40 : 0xcc);
        }
    }
    wxMemoryOutputStream out;
    EXPECT_TRUE(image.SaveFile(out, wxBITMAP_TYPE_PNG));
    // The string is made as long as the stream first, because CopyTo writes into existing memory.
    // The length travels with the string, as PNG data contains zero bytes.
    std::string bytes(out.GetSize(), '\0');
    out.CopyTo(&bytes[0], bytes.size());
    return bytes;
}

// Points the chart requests at a fake service on loopback; both the trusted authority and the
// chart host are settings of the process and are put back after each test.
class VaultStatsWindowTest : public ServiceBrowsingWindowTest {
protected:
    void SetUp() override
    {
        ServiceBrowsingWindowTest::SetUp();
        // Chart addresses are https, so the fake service's own authority has to be accepted before
        // the dialog loads anything.
        VelmorTrustedRoots::SetTestAuthority(chartService.AuthorityPEM().c_str());
        std::string png = Png(250, 100);
        // The routes are given as JSON text, which can't hold the raw image bytes, so the body is
        // passed in base64.
        chartService.SetRoutes("[{\"path\": \"/chart\", \"status\": 200, \"headers\": {\"Content-Type\": \"image/png\"}, "
                               "\"body_base64\": \"" +
                               std::string(Base64EncodeStr(reinterpret_cast<const unsigned char*>(png.data()),
                                                           static_cast<int>(png.size()), kBase64Pad, kBase64Char62,
                                                           kBase64Char63)
                                               .GetString()) +
                               "\"}]");
        // Read before the host is replaced; the other way round, TearDown would restore the fake
        // host.
        previousHost = GetChartServiceHost();
        SetChartServiceHost(chartService.HostPort().c_str());
    }
    void TearDown() override
    {
        SetChartServiceHost(previousHost);
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

    corvane_test::FakeService chartService;
    CStr previousHost;
};

// Construction starts the query, the first poll finds it unfinished, and the second fills in the
// labels and loads both charts before it returns. So the checks can follow directly, without
// running the event loop.
TEST_F(VaultStatsWindowTest, PollsUntilCompleteThenShowsSizesCompressionAndCharts)
{
    const int64_t MB = 1024 * 1024;
    StatsManager manager;
    manager.stats.currentBackupFiles = 12345;
    manager.stats.oldBackupFiles = 0;
    manager.stats.currentBackupTotalSize = 1000 * MB;
    manager.stats.currentBackupBlockSize = 400 * MB;
    CStr guid("VAULT-GUID");
    // The ".invalid" domain is reserved and never resolves, yet both chart requests arrive below,
    // so requests to loopback don't go through the proxy.
    BackupVaultStatsDialog dialog(nullptr, &manager, 5, guid, "http://proxy.invalid:3128");
    dialog.GetTimer().Stop();  // the test moves the polls on itself
    // The query is started by the constructor, before the dialog is shown.
    EXPECT_EQ((std::vector<std::string>{"5 VAULT-GUID start"}), manager.calls);
    EXPECT_TRUE(WxTestHarness::HasText(&dialog, "Loading... (this may take several minutes)"));
    FireTimer(&dialog, dialog.GetTimer());
    EXPECT_TRUE(WxTestHarness::HasText(&dialog, "Loading..."));
    FireTimer(&dialog, dialog.GetTimer());
    EXPECT_EQ(3u, manager.calls.size());
    EXPECT_TRUE(WxTestHarness::HasText(&dialog, "Total size of current files: 1000 MB (12,345 files)"));
    EXPECT_TRUE(WxTestHarness::HasText(&dialog, "Total storage used for current files: 400 MB (60% compression)"));
    EXPECT_TRUE(WxTestHarness::HasText(&dialog, "Total storage used by Backup Vault: 400 MB (60% compression)"));
    auto requests = chartService.RequestsTo("/chart");
    // One request for each chart, files first and data second; the index also guards the two
    // accesses below.
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("/chart?chs=250x100&chd=t:100,0&cht=pc&chl=Current+Files|Old+Files&chf=bg,s,CCCCCC00&chco=404040,cc0000",
              requests[0].Get("path"));
    EXPECT_EQ("/chart?chs=250x100&chd=t:100,0&cht=pc&chl=Current+Data|Old+Data&chf=bg,s,FFFFFF00&chco=404040,cc0000",
              requests[1].Get("path"));
    // 250 is the width of the served PNG, which shows that the answer was decoded and put into the
    // control, not just requested.
    EXPECT_EQ(250, dialog.GetFilesChart()->GetBitmap().GetWidth());
    ASSERT_TRUE(harness->ShowAndWait(&dialog));
    harness->Screenshot(&dialog);
    // The dialog lives on the stack, so it is hidden and then ends with its scope, without
    // Destroy.
    dialog.Hide();
}

// The statistics keep their initial zeros. With nothing to divide into shares, the dialog skips
// the chart requests altogether but still fills in its labels.
TEST_F(VaultStatsWindowTest, AnEmptyVaultShowsNoChartsAndFullCompression)
{
    StatsManager manager;
    CStr guid("EMPTY");
    BackupVaultStatsDialog dialog(nullptr, &manager, 5, guid, "");
    dialog.GetTimer().Stop();
    FireTimer(&dialog, dialog.GetTimer());
    FireTimer(&dialog, dialog.GetTimer());
    EXPECT_TRUE(chartService.RequestsTo("/chart").empty());
    EXPECT_TRUE(WxTestHarness::HasText(&dialog, "Total storage used for current files: 0 bytes (100% compression)"));
    // The label text is built with "&&"; what is found in the window has the single "&" that a
    // user sees.
    EXPECT_TRUE(WxTestHarness::HasText(&dialog, "Total storage used for deleted & updated files: 0 bytes (100% compression)"));
    EXPECT_TRUE(WxTestHarness::HasText(&dialog, "Total storage used by Backup Vault: 0 bytes (100% compression)"));
    // The control may have no bitmap or one of another size; only a valid bitmap as wide as the
    // served chart would mean that a chart was loaded.
    EXPECT_FALSE(dialog.GetFilesChart()->GetBitmap().IsOk() && dialog.GetFilesChart()->GetBitmap().GetWidth() == 250);
    ASSERT_TRUE(harness->ShowAndWait(&dialog));
    harness->Screenshot(&dialog);
    dialog.Hide();
}

// Starting has to succeed so that the dialog gets as far as polling; the failure then comes with
// the first poll.
TEST_F(ServiceBrowsingWindowTest, VaultStatsStopPollingWhenTheServiceFails)
{
    class Failing : public dialogs_test::StubManager {
    public:
        bool AsyncQueryBackupStats(int, const char*, bool startNewQuery, BackupStats&) override
        {
            if (!startNewQuery) {
                throw ServiceFailure("Transport error during mgr.AsyncQueryBackupStats");
            }
            return false;
        }
    } manager;
    CStr guid("VAULT");
    BackupVaultStatsDialog dialog(nullptr, &manager, 5, guid, "");
    // Here the timer is left running, as the test is about the dialog stopping it by itself.
    EXPECT_TRUE(dialog.GetTimer().IsRunning());
    std::string shownMessage;
    // The exception box is shown inside the FireTimer call, which returns only once the box is
    // answered, so the answer is queued first.
    AnswerExceptionBox(*harness, shownMessage);
    FireTimer(&dialog, dialog.GetTimer());
    EXPECT_EQ("Error getting backup vault statistics", shownMessage);
    // If the timer kept running, each further poll would bring up the same box again.
    EXPECT_FALSE(dialog.GetTimer().IsRunning());
}

}  // namespace
