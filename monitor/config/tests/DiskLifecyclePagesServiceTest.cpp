// The online disk pages of the configuration window against a real service (DiskPagesTestSupport.h):
// the disk page with its layout line, upgrade box, disconnect and delete; the layout upgrade
// dialog and the conversion it starts on the peer; the page of a disk the account holds that is
// not configured; the page that creates a disk; the sync folder page.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/statbox.h>
#include <wx/textdlg.h>

#include "AccountPrompts.h"
#include "AddBucketPanel.h"
#include "BucketPanel.h"
#include "BucketUpgradeDialog.h"
#include "CVMAddBucketWizard.h"
#include "CVStaticText.h"
#include "CVExceptionReport.h"
#include "CorvaneBase.h"
#include "CVMSyncFolderOptionsDialog.h"
#include "CreateBucketPage.h"
#include "DeleteBucketTask.h"
#include "DirectoryList.h"
#include "DiskPagesTestSupport.h"
#include "DisconnectedBucketPanel.h"
#include "DiskPanelRules.h"
#include "SetupWizardState.h"
#include "SyncFolderPanel.h"
#include "SyncFoldersMiniPanel.h"

using config_test::AnsweredBoxes;
using config_test::Check;
using config_test::Choose;
using config_test::FindItem;
using config_test::Label;
using config_test::Press;
using config_test::ReadErrorBox;
using corvane_test::ModalSequence;
using corvane_test::WxTestHarness;

namespace {

// The questions name the disk they are about: here the disk "Docs".
const char* const kFinalQuestion =
    "Final Confirmation: Are you REALLY sure you want to delete the online disk \"Docs\" and all of its files? You "
    "cannot recover your files once deleted.";
// Asked for when the typed word does not match. The tests compare the box's title and text as one
// string, so a change of wording or punctuation in the page has to be repeated here.
const char* const kTypeConfirm =
    "Confirmation needed: Please type CONFIRM in the confirmation box to verify that you want to delete the online "
    "disk \"Docs\".";

// Adds questions put to the manager and to the storage directly, past the window. A test presses a
// button in the dialog and then asks these helpers what the service did, so a page that merely
// looks right does not pass.
class DiskLifecyclePagesServiceTest : public config_test::DiskPagesTest {
protected:
    // True while the service runs a deletion of the disk stored under name.
    bool DeletionRuns(const std::string& name)
    {
        // The manager's own threads can add and remove tasks, so the list stays locked for the
        // whole walk along the links. The lock goes with the scope, on the early return as well.
        VPolicyLock<VelmorList<ManagerTask, VFastMutex, 0>> lock(*manager->GetManagerTasks());
        for (ManagerTask* task = manager->GetManagerTasks()->GetFirst(); task != nullptr; task = task->m_Next[0]) {
            // The list holds tasks of several kinds, and the cast gives null for those that are
            // not deletions. The name is compared whole, so the deletion of another disk does not
            // count.
            auto* deletion = dynamic_cast<DeleteBucketTask*>(task);
            if (deletion != nullptr && deletion->GetBucketName() == CStr(name.c_str())) {
                return true;
            }
        }
        return false;
    }

    bool Configured(const std::string& name)
    {
        // Each call takes a fresh copy from the manager and frees it on return, which makes this
        // usable as a condition that is polled. It shows what the service holds, not the dialog's
        // working copy with its unapplied edits.
        std::unique_ptr<GlobalConfig> active(manager->GetActiveConfiguration());
        return active->GetBucketConfigByBucketName(name.c_str()) != nullptr;
    }

    // The tree item of a disk of the account that is not configured; the account's listing is
    // taken again (bounded) while the store has not answered with it yet.
    wxTreeItemId FoundDisk(const std::string& label)
    {
        wxTreeCtrl* tree = dialog->GetTree();
        // Gives up after five rounds and then returns an invalid item, so callers check IsOk
        // before they select it.
        for (int attempt = 0; attempt < 5; ++attempt) {
            wxTreeItemId item = FindItem(tree, tree->GetRootItem(), label);
            if (item.IsOk()) {
                return item;
            }
            // Rebuilding starts a new listing, and ShowDialog waits until that listing has ended;
            // searching before then would look through a tree without the account's disks. Items
            // taken from the tree earlier must not be used after this, which is why the loop asks
            // for the root again.
            dialog->RepopulateTree();
            ShowDialog(dialog.get());
        }
        return wxTreeItemId();
    }

    // Whether the 2.0 disk stored under name holds a folder object of that name (its objects, as
    // the storage lists them under the disk's prefix).
    bool StoresFolder(const std::string& name, const std::string& folder)
    {
        S3Request raw;
        peerS3.Configure(raw);
        // A stored 2.0 name is the bucket, a slash and the display name. For "cv2-x-us/Docs" the
        // request goes to the bucket "cv2-x-us" and lists under the prefix "Docs/". The closing
        // slash keeps a neighbour such as "Docs2" out of the listing.
        raw.SetBucket(name.substr(0, name.find('/')).c_str(), true);
        std::unique_ptr<FoundFileList> list(
            raw.GetObjectList((name.substr(name.find('/') + 1) + "/").c_str(), nullptr, 1000, nullptr));
        const std::string tail = "/dir/" + folder;
        // Without a list the loop ends at once, and the answer is that no folder was found.
        for (VFoundFile* file = list ? list->GetFirst() : nullptr; file != nullptr; file = file->m_Next[0]) {
            const std::string object = static_cast<const char*>(file->fileName);
            // Tests whether the object's name ends in the tail. With the folder "Reports" the tail
            // "/dir/Reports" has 12 characters, so "x/dir/Reports" with 13 is compared from
            // position 1. The length is tested first because the subtraction is unsigned and would
            // wrap around for a shorter name.
            if (object.size() > tail.size() && object.compare(object.size() - tail.size(), tail.size(), tail) == 0) {
                return true;
            }
        }
        return false;
    }
};

// The wizard shows page id.
bool OnPage(CVMWizard* wizard, int id)
{
    // There may be no current page yet, so null counts as not there. The page must also be visible
    // together with its parents: a page that is current but not yet on screen is not ready for
    // input.
    CVMWizardPage* page = wizard->GetCurrentWizardPage();
    return page != nullptr && page->GetPageId() == id && page->IsShownOnScreen();
}

std::string Unwrap(const wxString& text)
{
    // A wrapped label holds line breaks whose places depend on the width of the page. Turning them
    // into blanks on a copy lets the tests compare the sentence as such: "Account: peer\nOnline
    // Disk" reads "Account: peer Online Disk".
    wxString plain = text;
    plain.Replace("\n", " ");
    return Utf8Of(plain);
}

// At the window's size, nothing of the tree or the page is cut: every label of the tree (all of
// them expanded) ends inside the tree, the page needs no sideways scrolling, and every button and
// check box gets at least its own best width, inside the page area.
void ExpectNothingCut(CVMConfigureDialog* dialog)
{
    wxTreeCtrl* tree = dialog->GetTree();
    tree->ExpandAll();
    // Expanding can leave layout and scrolling events in the queue. They are handled first, so
    // that the rectangles measured below are the final ones.
    WxTestHarness::Get().ProcessPending();
    // Held in a std::function because the lambda calls itself for the children; it captures its
    // own variable by reference and so must not outlive it.
    std::function<void(const wxTreeItemId&)> labels = [&](const wxTreeItemId& parent) {
        wxTreeItemIdValue cookie;
        for (wxTreeItemId child = tree->GetFirstChild(parent, cookie); child.IsOk();
             child = tree->GetNextChild(parent, cookie)) {
            wxRect text;
            // The last argument asks for the label's rectangle without the rest of the row. The
            // call returns false for an item that is not visible at present, and such a label is
            // not measured.
            if (tree->GetBoundingRect(child, text, true)) {
                EXPECT_LE(text.GetRight(), tree->GetClientSize().GetWidth()) << Utf8Of(tree->GetItemText(child));
            }
            labels(child);
        }
    };
    labels(tree->GetRootItem());

    wxScrolledWindow* area = dialog->GetPageArea();
    // A virtual width above the client width is what makes the area scroll sideways.
    EXPECT_LE(area->GetVirtualSize().GetWidth(), area->GetClientSize().GetWidth()) << "the page scrolls sideways";
    // Taken in screen coordinates, because the controls sit in panels at different depths and
    // their own positions are relative to their parents. With the area at x = 200 and a client
    // width of 600 the last column is 799: a button 100 wide at x = 700 just fits, one 101 wide
    // does not.
    const wxRect room(area->GetScreenPosition(), area->GetClientSize());
    std::function<void(wxWindow*)> controls = [&](wxWindow* window) {
        for (wxWindow* child : window->GetChildren()) {
            // A hidden window is skipped together with everything inside it, since its children
            // may never have been laid out.
            if (!child->IsShown()) {
                continue;
            }
            if (dynamic_cast<wxButton*>(child) != nullptr || dynamic_cast<wxCheckBox*>(child) != nullptr) {
                const std::string label = Utf8Of(child->GetLabel());
                // The best width is what the control needs for its label in the current font. A
                // sizer short of room can give less, and then the text is cut.
                EXPECT_GE(child->GetSize().GetWidth(), child->GetBestSize().GetWidth()) << label;
                EXPECT_LE(child->GetScreenRect().GetRight(), room.GetRight()) << label;
            }
            controls(child);
        }
    };
    controls(dialog->GetCurrentPanel());
}

}  // namespace

// Both disks use the same panel class, so the two halves show that the upgrade box follows the
// disk and is not fixed. The button is tested with IsShownOnScreen, which also takes hidden
// parents into account, while the box is asked for its own state.
TEST_F(DiskLifecyclePagesServiceTest, TheDiskPageShowsItsLayoutAndOffersTheUpgradeOnlyForA10Disk)
{
    OpenDialog();
    auto* docs = ShowPage<BucketPanel>(kPageBucket, docsID);
    ASSERT_NE(nullptr, docs);
    EXPECT_EQ("Docs Online Disk", Utf8Of(docs->nameText->GetLabel()));
    EXPECT_EQ("Account: peer Online Disk Type: Corvane 2.0 (US)", Unwrap(docs->descriptionText->GetLabel()));
    EXPECT_FALSE(docs->upgradeBox->GetStaticBox()->IsShown());
    EXPECT_FALSE(docs->FindWindow(BucketPanel::ID_UPGRADE)->IsShownOnScreen());
    EXPECT_EQ("", Utf8Of(docs->confirmationField->GetValue()));
    ExpectNothingCut(dialog.get());
    Shoot(dialog.get(), "DiskLifecyclePagesServiceTest.DiskPage20");

    auto* legacy = ShowPage<BucketPanel>(kPageBucket, legacyID);
    ASSERT_NE(nullptr, legacy);
    EXPECT_EQ(legacyDisplayName + " Online Disk", Utf8Of(legacy->nameText->GetLabel()));
    EXPECT_EQ("Account: peer Online Disk Type: Corvane 1.0", Unwrap(legacy->descriptionText->GetLabel()));
    EXPECT_TRUE(legacy->upgradeBox->GetStaticBox()->IsShown());
    EXPECT_TRUE(legacy->FindWindow(BucketPanel::ID_UPGRADE)->IsShownOnScreen());
    ExpectNothingCut(dialog.get());
    Shoot(dialog.get(), "DiskLifecyclePagesServiceTest.DiskPage10");
}

TEST_F(DiskLifecyclePagesServiceTest, DeletingNeedsTheExactWordAndAFinalQuestionThenDisconnectsAndDeletes)
{
    OpenDialog();
    auto* page = ShowPage<BucketPanel>(kPageBucket, docsID);
    ASSERT_NE(nullptr, page);
    AnsweredBoxes boxes;
    // Wrong case, a leading blank and a trailing blank: the word is neither trimmed nor compared
    // without regard to case.
    for (const char* typed : {"confirm", " CONFIRM", "CONFIRM "}) {
        page->confirmationField->SetValue(typed);
        Press(page->FindWindow(BucketPanel::ID_DELETE));
    }
    // Three equal entries also show that the final question was not reached by any of the three
    // presses.
    EXPECT_EQ(std::vector<std::string>(3, kTypeConfirm), boxes.shown);

    // The final question declined: nothing happens.
    boxes.shown.clear();
    // One answer is queued, and the final question uses it up. The later press queues none and is
    // taken as agreed.
    boxes.answers = {wxCANCEL};
    page->confirmationField->SetValue("CONFIRM");
    Press(page->FindWindow(BucketPanel::ID_DELETE));
    EXPECT_EQ(std::vector<std::string>{kFinalQuestion}, boxes.shown);
    // The counters of the proxy show that the declined question sent nothing to the service,
    // neither a disconnect nor a deletion.
    EXPECT_EQ(0, proxy->removes + proxy->deletes);
    EXPECT_TRUE(Configured(docsName));

    // Confirmed: the disk leaves the service's configuration, then its storage is deleted.
    boxes.shown.clear();
    // Cleared before the press, because the report can arrive while the press is still being
    // handled. A configuration event found afterwards then belongs to this deletion.
    events.Clear();
    // The field still holds CONFIRM from the declined attempt, so this press goes straight to the
    // final question.
    Press(page->FindWindow(BucketPanel::ID_DELETE));
    EXPECT_EQ(std::vector<std::string>{kFinalQuestion}, boxes.shown);
    EXPECT_FALSE(Configured(docsName));
    EXPECT_EQ((std::vector<std::string>{legacyName}), RunningBuckets());
    // The deletion is a task of the manager that works on after the press returned. The disk is
    // therefore out of the configuration at this point while its files may still exist.
    EXPECT_TRUE(DeletionRuns(docsName));
    // The page asks the application for fast polling once for the confirmed deletion; the refused
    // and declined presses before it added nothing to the count.
    EXPECT_EQ(1, services.fastPolls);

    // The service's report rebuilds the tree without the disk.
    FollowTheService();
    wxTreeCtrl* tree = dialog->GetTree();
    EXPECT_FALSE(FindItem(tree, tree->GetRootItem(), "Docs Online Disk").IsOk());
    EXPECT_TRUE(FindItem(tree, tree->GetRootItem(), legacyDisplayName + " Online Disk").IsOk());
}

TEST_F(DiskLifecyclePagesServiceTest, DisconnectAsksFirstAndRemovesTheDiskFromTheServiceOnly)
{
    OpenDialog();
    auto* page = ShowPage<BucketPanel>(kPageBucket, legacyID);
    ASSERT_NE(nullptr, page);
    AnsweredBoxes boxes;
    boxes.answers = {wxCANCEL};
    Press(page->FindWindow(BucketPanel::ID_REMOVE));
    // Asserted rather than expected, since the next check reads the first element.
    ASSERT_EQ(1u, boxes.shown.size());
    EXPECT_EQ("Confirmation Needed: Are you sure you want to remove the online disk \"" + legacyDisplayName +
                  "\" from the configuration?  Any disk settings and backup job configurations will be lost.  Your "
                  "remote data will not be affected.",
              boxes.shown[0]);
    EXPECT_TRUE(Configured(legacyName));

    // No answer is queued for this second press, so the question is agreed to and the disconnect
    // goes through.
    Press(page->FindWindow(BucketPanel::ID_REMOVE));
    EXPECT_FALSE(Configured(legacyName));
    EXPECT_EQ((std::vector<std::string>{docsName}), RunningBuckets());
    EXPECT_EQ(0, proxy->deletes) << "nothing is deleted in storage";
    S3Request raw;
    peerS3.Configure(raw);
    // The storage is asked directly, not through the service. A 1.0 disk is a bucket of its own,
    // so its stored name can be passed as it is; a 2.0 name with its slash could not.
    EXPECT_TRUE(raw.CheckBucketExists(legacyName.c_str()));
    FollowTheService();
    wxTreeCtrl* tree = dialog->GetTree();
    EXPECT_FALSE(FindItem(tree, tree->GetRootItem(), legacyDisplayName + " Online Disk").IsOk());
}

TEST_F(DiskLifecyclePagesServiceTest, ARefusedDisconnectOrDeleteIsShownAndARefusedDisconnectDeletesNothing)
{
    OpenDialog();
    auto* page = ShowPage<BucketPanel>(kPageBucket, docsID);
    ASSERT_NE(nullptr, page);
    AnsweredBoxes boxes;
    // Stays set for the next two presses: the disconnect button and the delete button both run
    // into the same refusal.
    proxy->refuseRemove = true;

    std::string disconnectBox;
    {
        // The sequence must exist before the press, because the press does not return until the
        // error box has been closed. The box's text is written into the string declared outside,
        // which is read after the sequence has ended.
        ModalSequence errors({ReadErrorBox(disconnectBox)});
        Press(page->FindWindow(BucketPanel::ID_REMOVE));
        EXPECT_TRUE(errors.Done());
    }
    // The box has to carry both parts: the window's own sentence on what failed and the reason
    // that came back from the proxy.
    EXPECT_NE(std::string::npos, disconnectBox.find("Unable to disconnect the online disk")) << disconnectBox;
    EXPECT_NE(std::string::npos, disconnectBox.find("The online disk is busy and cannot be removed now."))
        << disconnectBox;

    std::string deleteBox;
    page->confirmationField->SetValue("CONFIRM");
    {
        ModalSequence errors({ReadErrorBox(deleteBox)});
        Press(page->FindWindow(BucketPanel::ID_DELETE));
        EXPECT_TRUE(errors.Done());
    }
    // Deleting starts with the disconnect, so its refusal is reported in the words of the
    // disconnect, and the deletion is not sent at all.
    EXPECT_NE(std::string::npos, deleteBox.find("Unable to disconnect the online disk")) << deleteBox;
    EXPECT_EQ(0, proxy->deletes) << "a disk still configured keeps its files";
    EXPECT_TRUE(Configured(docsName));
    Shoot(dialog.get(), "DiskLifecyclePagesServiceTest.RefusedDisconnect");

    // The disconnect goes through, the deletion is refused: said, and the disk is no longer
    // configured.
    proxy->refuseRemove = false;
    proxy->refuseDelete = true;
    std::string refusedDelete;
    {
        ModalSequence errors({ReadErrorBox(refusedDelete)});
        // The typed word is still in the field. This time the first step succeeds and the second
        // fails, which leaves a disk that is out of the configuration but keeps its files in the
        // storage.
        Press(page->FindWindow(BucketPanel::ID_DELETE));
        EXPECT_TRUE(errors.Done());
    }
    EXPECT_NE(std::string::npos, refusedDelete.find("An unexpected error while deleting the online disk"))
        << refusedDelete;
    EXPECT_NE(std::string::npos, refusedDelete.find("The storage refused to delete the online disk.")) << refusedDelete;
    EXPECT_FALSE(Configured(docsName));
    EXPECT_FALSE(DeletionRuns(docsName));
}

TEST_F(DiskLifecyclePagesServiceTest, TheUpgradeDialogSendsItsFiveValuesAndTheDiskIsConvertedOnThePeer)
{
    // Something to convert: a folder of the 1.0 disk.
    manager->GetBucketByID(legacyID)->GetCorvaneBase()->CreateDirectory("/Reports", 0);
    OpenDialog();
    auto* page = ShowPage<BucketPanel>(kPageBucket, legacyID);
    ASSERT_NE(nullptr, page);
    const std::string newName = corvane_test::SwiftPeer::UniqueName("up");
    AnsweredBoxes boxes;
    std::string dialogName;
    // Runs inside the press on the upgrade button further down, while the dialog is modal. The
    // variables it writes to are therefore declared before it.
    ModalSequence upgrade({[&](wxDialog& shown) {
        auto& asked = dynamic_cast<BucketUpgradeDialog&>(shown);
        dialogName = Utf8Of(asked.nameField->GetValue());
        // The state before any input: standard security, the password part disabled, the old disk
        // kept.
        EXPECT_TRUE(asked.standardChoice->GetValue());
        EXPECT_FALSE(asked.highSecurityPanel->IsEnabled());
        EXPECT_FALSE(asked.deleteOldBox->GetValue());
        Shoot(&shown, "DiskLifecyclePagesServiceTest.UpgradeDialog");

        // The first of three refused tries: an empty name while standard security is still chosen.
        // The next has a name but an unequal repetition of the password, the last two equal but
        // empty passwords. Each must give one box, in this order.
        asked.nameField->SetValue("");
        Press(shown.FindWindow(wxID_OK));
        Choose(asked.highChoice);
        EXPECT_TRUE(asked.highSecurityPanel->IsEnabled());
        asked.nameField->SetValue(wxString::FromUTF8(newName));
        asked.passwordPanel->SetPasswords("conv-pw", "");
        Press(shown.FindWindow(wxID_OK));
        asked.passwordPanel->SetPasswords("", "");
        Press(shown.FindWindow(wxID_OK));
        EXPECT_TRUE(shown.IsModal()) << "every refusal keeps the dialog open";
        // From here on the values are valid. Both check boxes are set away from what the later
        // comparison could get by default, so a value lost on its way to the service shows up.
        asked.passwordPanel->SetPasswords("conv-pw", "conv-pw");
        Check(asked.encryptFileNamesBox, true);
        Check(asked.deleteOldBox, true);
        Shoot(&shown, "DiskLifecyclePagesServiceTest.UpgradeDialogHigh");
        Press(shown.FindWindow(wxID_OK));
    }});
    Press(page->FindWindow(BucketPanel::ID_UPGRADE));
    EXPECT_TRUE(upgrade.Done());
    EXPECT_EQ(0, upgrade.Unexpected());
    EXPECT_EQ(legacyDisplayName, dialogName) << "the old disk's display name, as it stands";
    EXPECT_EQ((std::vector<std::string>{"No online disk name entered: Please enter a name for your online disk",
                                        "Password mismatch: The passwords do not match",
                                        "No online password entered: Enter a password to protect your online disk"}),
              boxes.shown);
    // The stored name is computed with the same function the product code offers, from the display
    // name, the account key, the type and the place. The test need not know how the name is built.
    const std::string newBucket = static_cast<const char*>(GetBucketNameForType(
        newName.c_str(), Peer().s3AccessKey.c_str(), BucketTypeV2S3, BucketLocationUS, BucketAccountOwnS3));
    // A single entry shows that the three refused presses sent nothing. It begins with the id of
    // the old disk, followed by the five values from the dialog.
    EXPECT_EQ((std::vector<std::string>{std::to_string(legacyID) + " " + newBucket + " 1 conv-pw 1 1"}),
              proxy->upgrades);
    EXPECT_EQ(wxID_OK, dialog->GetReturnCode()) << "a started upgrade ends the window with OK";

    // The service converts the disk: the new one joins the configuration, the old one leaves it
    // and is deleted, and the new disk holds the old one's folder behind the password asked for.
    EXPECT_TRUE(harness->ProcessUntil(
        [&] {
            // The condition drives the conversion itself: each round gives the manager one turn of
            // its work and then looks. Both changes are awaited, because a round can fall between
            // the new disk's arrival and the old one's removal.
            manager->Think(static_cast<long>(kStart));
            return Configured(newBucket) && !Configured(legacyName);
        },
        WxTestHarness::kPatience));
    std::unique_ptr<GlobalConfig> active(manager->GetActiveConfiguration());
    BucketConfig* converted = active->GetBucketConfigByBucketName(newBucket.c_str());
    // The settings found belong to the configuration held just above, so that must stay alive
    // while they are used.
    ASSERT_NE(nullptr, converted);
    EXPECT_EQ(CStr("conv-pw"), converted->encryptionKey.value);
    // The high security asked for encrypts names: the folder is there for the disk, and its name
    // is nowhere in plain in the storage.
    std::unique_ptr<DirectoryEntry> reports(
        manager->GetBucketByID(converted->bucketID.value)->GetCorvaneBase()->GetDirectoryEntry("/Reports"));
    EXPECT_NE(nullptr, reports) << "the old disk's folder, in the new disk";
    EXPECT_FALSE(StoresFolder(newBucket, "Reports")) << "a name in plain on a disk that asked for encrypted names";
    EXPECT_TRUE(manager->CheckBucketPassword(converted, "conv-pw"));
    // The counter-check: a password that was not asked for is refused, so the acceptance before it
    // means something.
    EXPECT_FALSE(manager->CheckBucketPassword(converted, "docs-pw"));
    // The old disk's deletion runs in the background. On a loaded machine it can end, and the
    // manager let its task go, before the conversion is seen here: then its bucket is gone.
    S3Request raw;
    peerS3.Configure(raw);
    // The order of the two questions matters. If no deletion runs any more, the bucket is looked
    // up afterwards and must be gone. Asked the other way round, the deletion could end between
    // the two answers and the test would fail without cause.
    EXPECT_TRUE(DeletionRuns(legacyName) || !raw.CheckBucketExists(legacyName.c_str()))
        << "the old disk is neither being deleted nor gone";
}

TEST_F(DiskLifecyclePagesServiceTest, AFoundDiskConnectsAfterItsPasswordLoop)
{
    // A disk of the account that this configuration does not hold.
    const std::string away = corvane_test::SwiftPeer::UniqueName("away");
    // Creates the disk and its key object on the peer but does not add the settings to the
    // manager. It comes before the window opens, so that the account's first listing can already
    // hold the disk.
    BucketConfig* other = KeyedDisk("other-pw", away);
    // Copied into a string of its own, because the settings are deleted on the next line.
    const std::string otherName = other->bucketName.value.GetString();
    delete other;
    OpenDialog();
    wxTreeCtrl* tree = dialog->GetTree();
    wxTreeItemId found = FoundDisk(away);
    ASSERT_TRUE(found.IsOk()) << "the account's disk list";
    // Selecting an item changes the page through events; they are handled before the current panel
    // is read.
    tree->SelectItem(found);
    harness->ProcessPending();
    auto* page = dynamic_cast<DisconnectedBucketPanel*>(dialog->GetCurrentPanel());
    ASSERT_NE(nullptr, page);
    EXPECT_EQ(away + " Online Disk (Disconnected)", Utf8Of(page->nameText->GetLabel()));
    EXPECT_EQ("Account: peer Online Disk Type: Corvane 2.0 (US)", Unwrap(page->descriptionText->GetLabel()));
    Shoot(dialog.get(), "DiskLifecyclePagesServiceTest.DisconnectedDisk");

    // Cancelled at the first prompt: nothing changes.
    std::vector<std::string> prompts;
    auto answer = [&](const char* password, int button) {
        // The password and the button are captured by value, since the parameters of the outer
        // lambda are gone when the prompt appears. The list of prompts is captured by reference
        // and collects across all handlers.
        return [&prompts, password, button](wxDialog& shown) {
            auto& prompt = dynamic_cast<wxPasswordEntryDialog&>(shown);
            std::string texts;
            for (const std::string& text : WxTestHarness::TextsOf(&prompt)) {
                texts += text + "|";
            }
            prompts.push_back(Utf8Of(prompt.GetTitle()) + ": " + texts);
            // A cancelled prompt is left empty, so the password given to the handler plays no part
            // then.
            if (button == wxID_OK) {
                WxTestHarness::Find<wxTextCtrl>(&prompt)->SetValue(password);
            }
            // Sends the dialog the same event as a click on its button. It is processed at once,
            // and the dialog ends its modal loop with that button's id.
            wxCommandEvent click(wxEVT_BUTTON, button);
            click.SetEventObject(prompt.FindWindow(button));
            prompt.GetEventHandler()->ProcessEvent(click);
        };
    };
    {
        ModalSequence cancelled({answer("", wxID_CANCEL)});
        Press(page->FindWindow(DisconnectedBucketPanel::ID_CONNECT));
    }
    EXPECT_FALSE(Configured(otherName));

    // A wrong password asks again with the other text; the right one connects the disk.
    prompts.clear();
    {
        // The handlers serve the prompts in order: the first gets the wrong password, the second
        // the right one. Done shows that both were used, and Unexpected that no third dialog came
        // up.
        ModalSequence loop({answer("wrong-pw", wxID_OK), answer("other-pw", wxID_OK)});
        Press(page->FindWindow(DisconnectedBucketPanel::ID_CONNECT));
        EXPECT_TRUE(loop.Done());
        EXPECT_EQ(0, loop.Unexpected());
    }
    ASSERT_EQ(2u, prompts.size());
    // Position 0 means that the entry starts with this text, here the title.
    EXPECT_EQ(0u, prompts[0].find("Password Required: ")) << prompts[0];
    EXPECT_NE(std::string::npos, prompts[0].find("This online disk is encrypted.  Please enter its password."))
        << prompts[0];
    EXPECT_NE(std::string::npos, prompts[1].find("The password is incorrect.  Please try again.")) << prompts[1];
    // The test must stop here if the disk is missing, because the lines below use its settings
    // without asking for null.
    ASSERT_TRUE(Configured(otherName));
    std::unique_ptr<GlobalConfig> active(manager->GetActiveConfiguration());
    // The password that was accepted is the one stored, not the first try.
    EXPECT_EQ(CStr("other-pw"), active->GetBucketConfigByBucketName(otherName.c_str())->encryptionKey.value);
    int page0 = -1, bucket = -1, job = -1;
    dialog->GetBookmark(page0, bucket, job);
    EXPECT_EQ(active->GetBucketConfigByBucketName(otherName.c_str())->bucketID.value, bucket)
        << "the tree returns to the connected disk";
}

TEST_F(DiskLifecyclePagesServiceTest, AFound10DiskConnectsAtOnceWithoutAPasswordPrompt)
{
    const std::string old = corvane_test::SwiftPeer::UniqueName("o");
    S3Request raw;
    peerS3.Configure(raw);
    // Makes a bare bucket whose name follows the 1.0 scheme and puts no key object into it. The
    // name alone lets the window recognise the kind of disk.
    const std::string oldName = peerS3.NewBucket(
        raw, static_cast<const char*>(GetBucketNameForType(old.c_str(), Peer().s3AccessKey.c_str(), BucketTypeV1,
                                                           BucketLocationUS, BucketAccountOwnS3)));
    OpenDialog();
    // For a 1.0 disk that is not configured the tree adds the type to the label, so the search
    // text needs it too.
    wxTreeItemId found = FoundDisk(old + " (1.0)");
    ASSERT_TRUE(found.IsOk()) << "the account's disk list";
    dialog->GetTree()->SelectItem(found);
    harness->ProcessPending();
    auto* page = dynamic_cast<DisconnectedBucketPanel*>(dialog->GetCurrentPanel());
    ASSERT_NE(nullptr, page);
    EXPECT_EQ("Account: peer Online Disk Type: Corvane 1.0", Unwrap(page->descriptionText->GetLabel()));
    // An empty sequence expects no dialog, so a password prompt would be counted as unexpected.
    ModalSequence none({});
    Press(page->FindWindow(DisconnectedBucketPanel::ID_CONNECT));
    EXPECT_EQ(0, none.Unexpected()) << "no password is asked for";
    EXPECT_TRUE(Configured(oldName));
}

TEST_F(DiskLifecyclePagesServiceTest, DeletingAFoundDiskShowsARefusalAndReloadsOnlyAfterThePendingEditsWereApplied)
{
    const std::string gone = corvane_test::SwiftPeer::UniqueName("gone");
    BucketConfig* other = KeyedDisk("other-pw", gone);
    const std::string otherName = other->bucketName.value.GetString();
    delete other;
    OpenDialog();
    wxTreeCtrl* tree = dialog->GetTree();
    wxTreeItemId found = FoundDisk(gone);
    ASSERT_TRUE(found.IsOk());
    tree->SelectItem(found);
    harness->ProcessPending();
    auto* page = dynamic_cast<DisconnectedBucketPanel*>(dialog->GetCurrentPanel());
    ASSERT_NE(nullptr, page);

    // An edit waits in the working copy; the deletion is refused.
    dialog->GetWorkingConfiguration()->computerName.Set("edited-before-delete");
    AnsweredBoxes boxes;
    // The refusal is set on the proxy, so the dialog runs its whole course: the word, the final
    // question, applying the edits, the refused call and the reload.
    proxy->refuseDelete = true;
    page->confirmationField->SetValue("CONFIRM");
    std::string refusal;
    {
        ModalSequence errors({ReadErrorBox(refusal)});
        Press(page->FindWindow(DisconnectedBucketPanel::ID_DELETE));
        EXPECT_TRUE(errors.Done());
    }
    ASSERT_EQ(1u, boxes.shown.size());
    EXPECT_EQ(0u, boxes.shown[0].find("Final Confirmation: Are you REALLY sure you want to delete the online disk \"" +
                                      gone + "\" and all of its files?"))
        << boxes.shown[0];
    EXPECT_NE(std::string::npos, refusal.find("Unexpected error while deleting online disk")) << refusal;
    // The edit reached the service before the window reloaded from it, and nothing was removed.
    std::unique_ptr<GlobalConfig> active(manager->GetActiveConfiguration());
    // The edit was never applied by hand. That the service has it shows that the page applied it,
    // and the next line shows that the reload brought it back instead of losing it.
    EXPECT_STREQ("edited-before-delete", active->computerName.value.GetString());
    EXPECT_STREQ("edited-before-delete", dialog->GetWorkingConfiguration()->computerName.value.GetString());
    // The two disks of the fixture. The found disk was never configured, so its refused deletion
    // cannot change this number.
    EXPECT_EQ(2u, RunningBuckets().size());
    EXPECT_EQ("(none)", Label(tree, tree->GetSelection())) << "the tree was rebuilt";

    // Deleted for real: the service runs the deletion.
    proxy->refuseDelete = false;
    // The reload started a new listing, which has to end before the disk can be looked up again.
    ShowDialog(dialog.get());
    // The item, like the page found through it, belonged to the tree before the reload. Both are
    // fetched anew before the second try.
    found = FoundDisk(gone);
    ASSERT_TRUE(found.IsOk()) << "still listed while its deletion had been refused";
    tree->SelectItem(found);
    harness->ProcessPending();
    page = dynamic_cast<DisconnectedBucketPanel*>(dialog->GetCurrentPanel());
    ASSERT_NE(nullptr, page);
    page->confirmationField->SetValue("CONFIRM");
    Press(page->FindWindow(DisconnectedBucketPanel::ID_DELETE));
    EXPECT_TRUE(DeletionRuns(otherName));
}

TEST_F(DiskLifecyclePagesServiceTest, TheAddDiskPageRunsTheWizardAndShowsTheNewDisk)
{
    OpenDialog();
    wxTreeCtrl* tree = dialog->GetTree();
    tree->SelectItem(FindItem(tree, tree->GetRootItem(), "Create an online disk..."));
    harness->ProcessPending();
    auto* page = dynamic_cast<AddBucketPanel*>(dialog->GetCurrentPanel());
    ASSERT_NE(nullptr, page);
    Shoot(dialog.get(), "DiskLifecyclePagesServiceTest.AddDiskPage");
    // A pending edit is applied before the wizard adds a disk the working copy does not know.
    dialog->GetWorkingConfiguration()->computerName.Set("edited-before-wizard");

    const std::string fresh = corvane_test::SwiftPeer::UniqueName("cfg-new");
    AnsweredBoxes boxes;
    boxes.answers = {wxYES};
    ModalSequence wizardRun({[&](wxDialog& shown) {
        auto* wizard = dynamic_cast<CVMAddBucketWizard*>(&shown);
        ASSERT_NE(nullptr, wizard);
        // A failed assertion in this lambda leaves the lambda alone, not the test; the checks
        // after the press still run.
        ASSERT_TRUE(harness->ProcessUntil([&] { return OnPage(wizard, SetupWizardState::kCreateBucketPage); }));
        // ChangeValue sets the text without sending a text event, unlike SetValue.
        wizard->createBucketPage->nameField->ChangeValue(wxString::FromUTF8(fresh));
        Press(wizard->FindWindow(wxID_FORWARD));
        // The new disk is made between the two pages, so the wait covers the work with the service
        // as well.
        ASSERT_TRUE(harness->ProcessUntil([&] { return OnPage(wizard, SetupWizardState::kCompletePage); }));
        Press(wizard->FindWindow(wxID_FORWARD));
    }});
    Press(page->FindWindow(AddBucketPanel::ID_ADD));
    EXPECT_TRUE(wizardRun.Done());
    const std::string made = static_cast<const char*>(GetBucketNameForType(
        fresh.c_str(), Peer().s3AccessKey.c_str(), BucketTypeV2S3, BucketLocationUS, BucketAccountOwnS3));
    ASSERT_TRUE(Configured(made));
    // Read from the settings file, so it shows what would survive a restart and not merely what
    // the manager holds in memory.
    std::unique_ptr<GlobalConfig> saved = SavedSettings();
    EXPECT_NE(nullptr, saved->GetBucketConfigByBucketName(made.c_str())) << "the service saved its settings";
    EXPECT_STREQ("edited-before-wizard", saved->computerName.value.GetString());

    FollowTheService();
    EXPECT_EQ(fresh + " Online Disk", Label(tree, tree->GetSelection()));
    EXPECT_NE(nullptr, dynamic_cast<BucketPanel*>(dialog->GetCurrentPanel()));
    // Applying the window now keeps the new disk.
    Apply();
    // Applying sends the window's working copy to the service. If that copy had not been reloaded
    // with the new disk, this would take the disk out again.
    EXPECT_TRUE(Configured(made));
}

// The wizard runs the event loop: configuration changes replayed meanwhile rebuild the tree
// and retire the add-disk page more often than the window keeps retired pages. The page's
// handler still ends its work once the wizard is done.
TEST_F(DiskLifecyclePagesServiceTest, ChangesArrivingDuringTheAddDiskWizardLeaveItsPageAlive)
{
    OpenDialog();
    wxTreeCtrl* tree = dialog->GetTree();
    tree->SelectItem(FindItem(tree, tree->GetRootItem(), "Create an online disk..."));
    harness->ProcessPending();
    auto* page = dynamic_cast<AddBucketPanel*>(dialog->GetCurrentPanel());
    ASSERT_NE(nullptr, page);

    const std::string fresh = corvane_test::SwiftPeer::UniqueName("cfg-busy");
    AnsweredBoxes boxes;
    boxes.answers = {wxYES};
    ModalSequence wizardRun({[&](wxDialog& shown) {
        auto* wizard = dynamic_cast<CVMAddBucketWizard*>(&shown);
        ASSERT_NE(nullptr, wizard);
        ASSERT_TRUE(harness->ProcessUntil([&] { return OnPage(wizard, SetupWizardState::kCreateBucketPage); }));
        // Three rebuilds are one more than the two retired pages that the count at the end of the
        // test allows, so the page opened first would be the first to go.
        for (int change = 0; change < 3; ++change) {
            dialog->OnConfigurationChanged(nullptr);
        }
        // The page whose button handler is still running below the wizard is no longer the current
        // one. The pointers are compared here without touching the page.
        EXPECT_NE(page, dialog->GetCurrentPanel());
        wizard->createBucketPage->nameField->ChangeValue(wxString::FromUTF8(fresh));
        Press(wizard->FindWindow(wxID_FORWARD));
        ASSERT_TRUE(harness->ProcessUntil([&] { return OnPage(wizard, SetupWizardState::kCompletePage); }));
        Press(wizard->FindWindow(wxID_FORWARD));
    }});
    Press(page->FindWindow(AddBucketPanel::ID_ADD));
    EXPECT_TRUE(wizardRun.Done());
    const std::string made = static_cast<const char*>(GetBucketNameForType(
        fresh.c_str(), Peer().s3AccessKey.c_str(), BucketTypeV2S3, BucketLocationUS, BucketAccountOwnS3));
    ASSERT_TRUE(Configured(made));

    // The page went with the next rebuild; the window shows the new disk.
    FollowTheService();
    EXPECT_EQ(fresh + " Online Disk", Label(tree, tree->GetSelection()));
    // Keeping the page alive was for the time of its handler. Once that has returned, the usual
    // limit holds again.
    EXPECT_LE(dialog->GetRetiredPanelCount(), 2u);
}

TEST_F(DiskLifecyclePagesServiceTest, TheSyncPageSavesItsFoldersAndTurnsACheckOnlyHereIntoTwoMinutes)
{
    // The 2.0 disk may sync folders; it is checked only on this computer.
    ChangeService([&](GlobalConfig& config) { config.GetBucketConfigByID(docsID)->cacheCheckInterval.Set(-1); });
    manager->GetBucketByID(docsID)->GetCorvaneBase()->CreateDirectory("/sync", 0);
    testutil::TempDir local;
    const std::string folder = local.Path() + "/Pictures";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    OpenDialog();
    auto* page = ShowPage<SyncFolderPanel>(kPageSyncFolders, docsID);
    ASSERT_NE(nullptr, page) << "the disk allows sync folders";
    EXPECT_EQ(0, page->syncFolders->List()->GetItemCount());
    Shoot(dialog.get(), "DiskLifecyclePagesServiceTest.SyncPage");

    ModalSequence add({[&](wxDialog& shown) {
        auto& options = dynamic_cast<CVMSyncFolderOptionsDialog&>(shown);
        options.LocalFolderField()->SetValue(wxString::FromUTF8(folder));
        Press(shown.FindWindow(wxID_OK));
    }});
    Press(page->syncFolders->AddButton());
    EXPECT_TRUE(add.Done());
    // The new folder is so far in the page's list alone; the working copy gets it when the page is
    // left.
    ASSERT_EQ(1, page->syncFolders->List()->GetItemCount());

    // Leaving the page writes the folder and the interval into the working copy.
    dialog->JumpTo(kPageEncryption, docsID, 0);
    BucketConfig* docs = dialog->GetWorkingConfiguration()->GetBucketConfigByID(docsID);
    ASSERT_EQ(1, docs->syncConfig.Count());
    // The interval began as -1, the setting for checking on this computer alone. With a sync
    // folder present, leaving the page turns it into 120 seconds.
    EXPECT_EQ(120, docs->cacheCheckInterval.value);
    Apply();
    // Fetched from the manager after applying, because the settings looked at above belong to the
    // window's working copy.
    std::unique_ptr<GlobalConfig> active(manager->GetActiveConfiguration());
    EXPECT_EQ(120, active->GetBucketConfigByID(docsID)->cacheCheckInterval.value) << "the change reached the service";
    EXPECT_EQ(1, active->GetBucketConfigByID(docsID)->syncConfig.Count());

    // Any other interval is kept.
    ChangeService([&](GlobalConfig& config) { config.GetBucketConfigByID(docsID)->cacheCheckInterval.Set(300); });
    // The window takes over the 300 from the service first; otherwise the page would still work on
    // the 120 of the old working copy.
    FollowTheService();
    page = ShowPage<SyncFolderPanel>(kPageSyncFolders, docsID);
    ASSERT_NE(nullptr, page);
    EXPECT_EQ(1, page->syncFolders->List()->GetItemCount());
    // Called directly in place of leaving the page: it is the step that writes the page's values
    // into the working copy.
    EXPECT_TRUE(page->TransferDataFromWindow());
    // A folder is configured here too, so it is the interval of -1 that triggers the change to
    // 120, not the folder by itself.
    EXPECT_EQ(300, dialog->GetWorkingConfiguration()->GetBucketConfigByID(docsID)->cacheCheckInterval.value);
}

TEST_F(DiskLifecyclePagesServiceTest, ASyncPageWhoseListingFailedKeepsTheDisksSyncFolders)
{
    testutil::TempDir local;
    ChangeService([&](GlobalConfig& config) {
        auto* folder = new BackupDirectoryConfig();
        folder->directoryName.Set(CStr(local.Path().c_str()));
        folder->basePath.Set("/sync/Kept/");
        config.GetBucketConfigByID(docsID)->syncConfig.PutRear(folder);
    });
    OpenDialog();
    // Set after the window has opened, so the refusal meets the listing the sync page asks for.
    proxy->refuseListing = true;
    std::string refusal;
    SyncFolderPanel* page = nullptr;
    {
        ModalSequence errors({ReadErrorBox(refusal)});
        // The error box appears while the page is being shown, so the sequence has to be in place
        // before. The page pointer is declared outside because the checks below need it.
        page = ShowPage<SyncFolderPanel>(kPageSyncFolders, docsID);
        EXPECT_TRUE(errors.Done());
    }
    ASSERT_NE(nullptr, page);
    EXPECT_NE(std::string::npos, refusal.find("Unable to list the sync folders of this online disk")) << refusal;
    // The configuration holds one folder, yet the list is empty. If the page saved this list, the
    // folder would be lost, which is what the rest of the test rules out.
    EXPECT_EQ(0, page->syncFolders->List()->GetItemCount());

    // Leaving the page writes nothing over the folder it could not show.
    proxy->refuseListing = false;
    dialog->JumpTo(kPageEncryption, docsID, 0);
    BucketConfig* docs = dialog->GetWorkingConfiguration()->GetBucketConfigByID(docsID);
    ASSERT_EQ(1, docs->syncConfig.Count());
    EXPECT_STREQ("/sync/Kept/", docs->syncConfig.GetFirst()->basePath.value.GetString());
    // Leaving the page did not even mark the working copy as changed, so there is nothing to apply
    // because of it.
    EXPECT_FALSE(dialog->GetWorkingConfiguration()->Modified());
}
