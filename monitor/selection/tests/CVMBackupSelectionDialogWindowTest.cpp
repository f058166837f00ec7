// The backup selection dialog under Xvfb against the service's real selection controller over a
// real folder tree: the tree from the service with lazy loading and name order, check clicks
// with real X input, the confirmation before dropping a folder's own options, the job OK hands
// out, the folder options and file types, the worker's polling cadence, the failures of the
// background and the foreground think, and what closing remembers. Screenshots of the tree and
// the option panels go to the build folder's screenshots/.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/radiobut.h>

#include "CVConfiguration.h"
#include "CVMBackupAdvancedOptionsDialog.h"
#include "CVMConfiguration.h"
#include "FileTypesList.h"
#include "MonitorMessageBox.h"
#include "NetworkSharePanels.h"
#include "SelectedFileList.h"
#include "SelectionDialogTestSupport.h"
#include "SelectionPanels.h"
#include "VelmorDebug.h"
#include "WindowTestSupport.h"

using corvane_test::WxTestHarness;
using servicebench::Carrier;
using servicebench::ServiceBench;
using namespace selection_test;

namespace {

// A user's change of a control: the new value and its event in one step, as the toolkit delivers
// a click. Set apart (a posted event), a replay of the service's answer to the previous change
// could reset the control in between, and the handler would send the old value.
void ChangeNow(wxWindow* control, wxEventType type, int intValue = 0)
{
    // ProcessEvent runs the handlers before it returns, so no replayed answer can come between the
    // caller's new value and the event. The caller sets the control's value itself first; intValue
    // is the selection index for a combo box and stays 0 for the radio buttons.
    wxCommandEvent event(type, control->GetId());
    event.SetEventObject(control);
    event.SetInt(intValue);
    control->GetEventHandler()->ProcessEvent(event);
}

// No nested failure in the foreground failure table.
const CVExceptionCode kNoNested = static_cast<CVExceptionCode>(-1);

// Each test gets its own folder tree, service bench, recorded manager and configuration. The usual
// order is Open, then ShowWithFolders, then actions on the tree or the panels. The factory
// installed in SetUp runs inside Init and fills in controller, serviceController and
// serviceHandle, so these three mean nothing before Open has been called.
class BackupSelectionDialogWindowTest : public ::testing::Test {
protected:
    // Nothing is opened here, because several tests change the manager's platform code, the
    // factory or the default path before the dialog is initialised or shown.
    void SetUp() override
    {
        harness = &WxTestHarness::Get();
        dialogs_test::RegisterPngReader();
        bench = std::make_unique<ServiceBench>(Carrier::HTTP);
        bench->Hello();
        root = temp / "root";
        MakeDir(root);
        // The folders are made out of name order, so the sorted list the first test expects cannot
        // come from creation order. sub gets a child of its own so that one folder has something
        // to load lazily.
        for (const char* folder : {"beta", "Alpha", "gamma", "delta", "sub", "sub/inner"}) {
            MakeDir(root + "/" + folder);
        }
        // Tests count on exactly these files in beta: three rows in the file list, and a count of
        // 2 for .txt in the file types.
        MakeFile(root + "/beta/one.txt", 3);
        MakeFile(root + "/beta/two.txt", 5);
        MakeFile(root + "/beta/pic.jpg", 7);
        MakeFile(root + "/delta/d.txt", 1);
        // The dialog asks the manager for the service's platform. Tests that need a service with
        // Windows paths set this to 0 before they call Open.
        manager.intResult = kManagerPlatformCode;
        // The setter returns the factory that was in place; TearDown puts it back, because this
        // lambda captures the fixture and must not outlive it.
        previousFactory = CVMBackupSelectionDialog::SetControllerFactoryForTesting([this] {
            // The proxy's handle finds the matching object inside the service, so the test can
            // point All Folders at the temporary tree before the dialog makes its first request.
            // Otherwise the tree would not be limited to the folders made above.
            BackupSelectionProxy* proxy = BackupSelectionProxy::Create();
            serviceHandle = proxy->GetObjectHandle();
            serviceController = bench->ObjectOf<BackupSelectionController>(serviceHandle);
            EXPECT_NE(nullptr, serviceController);
            if (serviceController != nullptr) {
                serviceController->SetAllFoldersRootForTesting(root.c_str());
            }
            // The recording wrapper passes through the real proxy and notes each action as text in
            // its actions list, which Sent searches. The dialog owns it, so the pointer kept here
            // dangles once the dialog is gone.
            controller = new RecordingController(proxy);
            return controller;
        });
        // The dialog opens the remembered "All Folders".
        services.configuration.SaveIntSetting("backupselection.expandednode", 1);
    }
    void TearDown() override
    {
        // The dialog goes first, while the service still runs, because its end sends a request to
        // drop the service's controller. The bench is taken down last.
        Close();
        CVMBackupSelectionDialog::SetControllerFactoryForTesting(previousFactory);
        bench.reset();
    }

    // beta is backed up whole; delta without its sub-folders (options of its own).
    std::unique_ptr<BackupJobConfig> MakeJob(BackupJobType type = BackupJobTypeFileByFile)
    {
        auto job = std::make_unique<BackupJobConfig>();
        job->jobName.value = "Nightly";
        job->backupJobType.Set(type);
        // The last argument says whether sub-folders are included. With true, beta shows as
        // checkChecked; with false, delta shows as checkCheckedPartial, which is what makes the
        // dialog ask before delta is dropped.
        job->AddBackupDirectoryConfig(JobFolder(root + "/beta", IncludeAllFiles, true));
        job->AddBackupDirectoryConfig(JobFolder(root + "/delta", IncludeAllFiles, false));
        return job;
    }

    // The fixture keeps ownership of the job and hands Init a plain pointer. Tests that open
    // several dialogs in a loop call Close at the end of each round, so the earlier dialog is gone
    // before its job is replaced here.
    CVMBackupSelectionDialog* Open(BackupJobType type = BackupJobTypeFileByFile)
    {
        job = MakeJob(type);
        dialog = std::make_unique<CVMBackupSelectionDialog>(nullptr, wxID_ANY, "Backup Selection", wxDefaultPosition,
                                                            wxSize(800, 600));
        dialog->Init(&manager, job.get());
        return dialog.get();
    }

    // Does nothing without a dialog, so TearDown can call it after a test has closed its dialog
    // itself. Events still queued when the dialog goes are worked off before the next step.
    void Close()
    {
        if (dialog) {
            dialog->Hide();
            dialog.reset();
            harness->ProcessPending();
        }
    }

    // Shows the dialog and waits until the service's folders are in the tree.
    void ShowWithFolders()
    {
        // A failed ASSERT leaves this helper and not the test that called it, so the test runs on
        // and reports its own failures as well.
        ASSERT_TRUE(harness->ShowAndWait(dialog.get()));
        ASSERT_TRUE(harness->ProcessUntil([this] { return Item("gamma").IsOk(); }));
    }

    wxTreeItemId AllFolders() { return dialog->TopLevelItem(nodeAllFolders); }
    wxTreeItemId Item(const std::string& name)
    {
        // Gives an invalid item while All Folders is still missing, so the lookup can be used as a
        // waiting condition before the tree has been filled.
        wxTreeItemId all = AllFolders();
        return all.IsOk() ? ChildNamed(dialog->Tree(), all, name) : wxTreeItemId();
    }
    // Looks the folder up by its label on each call. Tests call it again after each wait instead
    // of keeping the pointer, since a collapse removes the nodes below it. The folder has to be in
    // the tree.
    FolderTreeNode* Node(const std::string& name) { return dialog->GetTreeNodeData(Item(name)); }
    // Compares whole entries, arguments included, so "OnBackupOptionsChanged 3 0" does not match
    // an entry with other values. The search covers all that was recorded since the dialog was
    // opened or the list was last cleared, so an older identical action counts too.
    bool Sent(const std::string& action)
    {
        return std::find(controller->actions.begin(), controller->actions.end(), action) != controller->actions.end();
    }
    // Selects a folder as a click on its name does and waits for the controller's answer.
    void SelectFolder(const std::string& name, wxWindow* expectedPanel)
    {
        // The panel changes when the controller's view operation is replayed, so its arrival shows
        // that the selection went to the service and back. If expectedPanel is already the current
        // one, the wait proves nothing.
        dialog->Tree()->SelectItem(Item(name));
        ASSERT_TRUE(harness->ProcessUntil([&] { return dialog->CurrentPanel() == expectedPanel; })) << name;
    }

    WxTestHarness* harness = nullptr;
    testutil::TempDir temp;
    // Holds no trailing slash; tests append "/beta" and the like and compare the result with the
    // directory names in the job.
    std::string root;
    std::unique_ptr<ServiceBench> bench;
    testsupport::RecordingManager manager;
    // Holds the settings the dialog reads when it opens and writes when it closes. It lives as
    // long as the fixture, so a second dialog in one test finds what the first one stored.
    FakeMonitorAppServices services;
    std::unique_ptr<BackupJobConfig> job;
    // Declared after the bench, the manager, the services and the job, so that it is destroyed
    // before them even if TearDown has not closed it.
    std::unique_ptr<CVMBackupSelectionDialog> dialog;
    RecordingController* controller = nullptr;               // owned by the dialog
    BackupSelectionController* serviceController = nullptr;  // the service's
    // Kept so that a test which has shut the server down can still remove the service's object by
    // its handle.
    int serviceHandle = 0;
    CVMBackupSelectionDialog::ControllerFactory previousFactory;
};

// The test expands nothing before it checks the first level: the remembered node stored in SetUp
// makes the dialog open All Folders by itself.
TEST_F(BackupSelectionDialogWindowTest, OpensAllFoldersFromTheServiceInNameOrderAndLoadsFoldersLazily)
{
    Open();
    // No size has been stored yet, so the one given to the constructor holds.
    // ClosingRemembersTheOpenNodeTheGeometryAndTheColumnWidths covers the case where a stored size
    // wins.
    EXPECT_EQ(wxSize(800, 600), dialog->GetSize());
    ShowWithFolders();
    EXPECT_EQ(0, controller->mountPathCount) << "a job without a settings tree has no network drives";
    EXPECT_FALSE(controller->systemUser.empty());

    wxTreeItemId all = AllFolders();
    EXPECT_EQ("All Folders", dialog->Tree()->GetItemText(all).ToStdString());
    EXPECT_TRUE(dialog->Tree()->IsExpanded(all));
    EXPECT_EQ((std::vector<std::string>{"Alpha", "beta", "delta", "gamma", "sub"}), ChildLabels(dialog->Tree(), all));
    // Opening All Folders selected it: the service's text about all folders is shown.
    ASSERT_TRUE(harness->ProcessUntil([&] { return !dialog->Information()->GetText().empty(); }));
    EXPECT_TRUE(dialog->Information()->GetText().StartsWith("The All Folders list allows you to browse"));
    EXPECT_EQ(dialog->Information(), dialog->CurrentPanel());
    // The three states follow from the job: beta is in it with its sub-folders, delta without
    // them, and gamma is not in it at all.
    EXPECT_EQ(checkChecked, Node("beta")->checkState);
    EXPECT_EQ(checkCheckedPartial, Node("delta")->checkState);
    EXPECT_EQ(checkUnchecked, Node("gamma")->checkState);

    // A folder with sub-folders waits behind a placeholder until it is opened.
    wxTreeItemId sub = Item("sub");
    EXPECT_TRUE(dialog->IsPlaceHolderNode(sub));
    // Expanding only sends the request; the children come with a later answer, hence the wait. The
    // exact list with just "inner" also shows that the placeholder has been removed.
    dialog->Tree()->Expand(sub);
    ASSERT_TRUE(harness->ProcessUntil([&] { return ChildNamed(dialog->Tree(), sub, "inner").IsOk(); }));
    EXPECT_EQ((std::vector<std::string>{"inner"}), ChildLabels(dialog->Tree(), sub));
    EXPECT_TRUE(dialog->Tree()->IsExpanded(sub));
    harness->Screenshot(dialog.get(), "BackupSelectionDialog.Tree");
}

// Uses real mouse and key input, so the hit testing of the tree is covered too. The other tests
// send the check event directly and skip that part.
TEST_F(BackupSelectionDialogWindowTest, TheCheckBoxHalfOfAPictureTogglesAndTheFolderHalfOnlySelects)
{
    Open();
    ShowWithFolders();
    // Simulated clicks go to whatever window lies under the pointer, so the dialog has to be on
    // top and the change worked off before the first click.
    dialog->Raise();
    harness->ProcessPending();
    CheckTreeCtrl* tree = dialog->Tree();

    wxPoint alpha = PictureOrigin(tree, Item("Alpha"));
    // A negative x would mean there is no usable picture position, and the clicks below would miss
    // the item.
    ASSERT_GE(alpha.x, 0);
    // The picture holds the check box on its left and the folder on its right. With an origin at x
    // = 40, a click at 64 lands on the folder and selects, while the click at 48 further down
    // lands on the check box and toggles.
    ClickTree(*harness, tree, wxPoint(alpha.x + 24, alpha.y));
    ASSERT_TRUE(harness->ProcessUntil([&] { return tree->GetSelection() == Item("Alpha"); }));
    ASSERT_TRUE(harness->ProcessUntil([&] { return dialog->CurrentPanel() == dialog->FolderOptions(); }));
    // Checked after the options panel has arrived, so a check sent along with the selection would
    // already be in the record.
    EXPECT_FALSE(Sent("OnNodeChecked " + std::to_string(Node("Alpha")->nodeID)));
    EXPECT_EQ(checkUnchecked, Node("Alpha")->checkState);

    wxPoint gamma = PictureOrigin(tree, Item("gamma"));
    ClickTree(*harness, tree, wxPoint(gamma.x + 8, gamma.y));
    ASSERT_TRUE(harness->ProcessUntil([&] { return Node("gamma")->checkState == checkChecked; }));
    EXPECT_EQ(Item("gamma"), tree->GetSelection()) << "the click also selects";
    // The picture index is made from node type, check state and icon together, so this shows that
    // the tree draws the new state and does not merely store it in the node.
    EXPECT_EQ(tree->GetItemImage(Item("gamma")), dialog->GetIconIndexForNode(nodeFolder, checkChecked, iconFolder));
    harness->Screenshot(dialog.get(), "BackupSelectionDialog.CheckedByClick");

    // The space bar toggles the selected folder back.
    tree->SetFocus();
    // Simulated keys go to the window that has the keyboard focus, and SetFocus may take effect
    // later. Without this wait the space could reach another control.
    ASSERT_TRUE(harness->ProcessUntil([&] { return tree->HasFocus(); }));
    wxUIActionSimulator keys;
    keys.Char(WXK_SPACE);
    ASSERT_TRUE(harness->ProcessUntil([&] { return Node("gamma")->checkState == checkUnchecked; }));
    // The caller owns the job that CreateBackupJobConfig returns. It may hold beta and delta;
    // gamma must be gone, since it was checked and then unchecked again.
    std::unique_ptr<BackupJobConfig> result(dialog->CreateBackupJobConfig());
    for (int i = 0; i < result->backupDirectories.Count(); ++i) {
        EXPECT_NE(root + "/gamma", result->backupDirectories.GetAt(i)->directoryName.value.GetString());
    }
}

TEST_F(BackupSelectionDialogWindowTest, DroppingAFolderWithOptionsOfItsOwnAsksFirst)
{
    Open();
    ShowWithFolders();
    // Looks delta up on each call and runs the handler before it returns, so the question and the
    // recorded action can be tested right after it without waiting.
    auto sendCheck = [&] {
        wxTreeEvent check(EVT_TREECHECK_CLICKED, dialog->Tree(), Item("delta"));
        dialog->Tree()->GetEventHandler()->ProcessEvent(check);
    };
    std::string action = "OnNodeChecked " + std::to_string(Node("delta")->nodeID);
    {
        // Answers the question with No instead of showing a box, and notes caption, text and
        // style. The block ends its hold on the message boxes before the next answer is put in
        // place.
        MessageBoxAnswers no(wxNO);
        sendCheck();
        EXPECT_EQ((std::vector<std::string>{"Confirmation required: Are you sure you no longer want to backup delta?"}),
                  no.asked);
        EXPECT_EQ(wxYES_NO | wxICON_QUESTION | wxCENTRE, no.styles.at(0));
    }
    // The same folder and the same event are used for both answers, so the difference between this
    // line and the check after Yes is due to the answer alone.
    EXPECT_FALSE(Sent(action));
    {
        MessageBoxAnswers yes(wxYES);
        sendCheck();
        EXPECT_EQ(1u, yes.asked.size());
    }
    EXPECT_TRUE(Sent(action));
    // The action is recorded at once, but the node's state changes when the service's answer is
    // replayed, so this part has to wait.
    ASSERT_TRUE(harness->ProcessUntil([&] { return Node("delta")->checkState != checkCheckedPartial; }));
    // An unchecked folder is checked without a question.
    MessageBoxAnswers none(wxNO);
    wxTreeEvent check(EVT_TREECHECK_CLICKED, dialog->Tree(), Item("Alpha"));
    dialog->Tree()->GetEventHandler()->ProcessEvent(check);
    // No was ready as the answer, so a question would have shown up in this list and also kept
    // Alpha from being checked.
    EXPECT_TRUE(none.asked.empty());
}

// The question is a nested event loop: the service's view operations replayed meanwhile may
// collapse the folder's parent. The answer still names the folder that was asked about.
TEST_F(BackupSelectionDialogWindowTest, AFolderCollapsedWhileItsQuestionIsOpenIsStillTheOneChecked)
{
    Open();
    ShowWithFolders();
    // Both IDs are read before the event, because the collapse inside the question removes delta's
    // node and it can't be looked up afterwards.
    const int delta = Node("delta")->nodeID;
    const int allFolders = dialog->GetTreeNodeData(AllFolders())->nodeID;
    std::vector<std::string> asked;
    // Stands in for the message box and does, while the question is open, what a replayed view
    // operation could do in the box's own event loop. It answers Yes, so the check has to go on
    // with the folder already out of the tree.
    MonitorMessageBoxHandler previous =
        SetMonitorMessageBoxHandlerForTesting([&](const wxString& message, const wxString&, long) {
            asked.push_back(std::string(message.utf8_str()));
            dialog->CollapseToPlaceholder(allFolders);
            return static_cast<int>(wxYES);
        });
    wxTreeEvent check(EVT_TREECHECK_CLICKED, dialog->Tree(), Item("delta"));
    dialog->Tree()->GetEventHandler()->ProcessEvent(check);
    // The handler refers to locals of this test, so the previous one is put back before they go
    // out of scope.
    SetMonitorMessageBoxHandlerForTesting(previous);
    EXPECT_EQ(std::vector<std::string>{"Are you sure you no longer want to backup delta?"}, asked);
    // Confirms that the collapse really took delta out of the tree. The action below can therefore
    // only carry an ID the dialog had noted before it asked.
    EXPECT_FALSE(Item("delta").IsOk());
    EXPECT_TRUE(Sent("OnNodeChecked " + std::to_string(delta)));
}

TEST_F(BackupSelectionDialogWindowTest, OkHandsOutAJobWithTheCheckedFolderAndTheChosenFileTypes)
{
    Open();
    std::string typesShot;
    // The steps run while the dialog's modal loop is active, and the click on OK at their end is
    // what makes RunModal return. The job is fetched afterwards, from a dialog that is closed but
    // not yet destroyed.
    int answer = harness->RunModal(*dialog, [&](wxDialog&) {
        ASSERT_TRUE(harness->ProcessUntil([this] { return Item("gamma").IsOk(); }));
        wxTreeEvent check(EVT_TREECHECK_CLICKED, dialog->Tree(), Item("gamma"));
        dialog->Tree()->GetEventHandler()->ProcessEvent(check);
        ASSERT_TRUE(harness->ProcessUntil([&] { return Node("gamma")->checkState == checkChecked; }));

        SelectFolder("beta", dialog->FolderOptions());
        wxComboBox* choice = dialog->FolderOptions()->Choice();
        // SetSelection changes the combo box without sending an event, so ChangeNow has to follow.
        // Index 1 is the choice that ends up as IncludeListedTypes in the job.
        choice->SetSelection(1);
        ChangeNow(choice, wxEVT_COMBOBOX, 1);
        FileTypesList* types = dialog->FileTypes();
        ASSERT_TRUE(
            harness->ProcessUntil([&] { return dialog->FileTypesShown() && types->Table().Find(".txt") != nullptr; }));
        EXPECT_EQ("File types to backup", dialog->FileTypesLabel()->GetLabel().ToStdString());
        // one.txt and two.txt make 2; pic.jpg is counted under its own type.
        EXPECT_EQ(2, types->Table().Find(".txt")->count);
        int row = 0;
        // The row is searched because the order of the list is not part of this test. The loop has
        // no upper bound and relies on the wait above, which made sure that .txt is in the table.
        while (std::string(types->GetFileExt(row).GetString()) != ".txt") {
            ++row;
        }
        wxListEvent clicked(EVT_LISTCHECK_CLICKED, types->GetId());
        clicked.SetEventObject(types);
        // The handler learns the clicked row from m_itemIndex, so it has to be set by hand in an
        // event that no real click produced.
        clicked.m_itemIndex = row;
        types->GetEventHandler()->ProcessEvent(clicked);
        ASSERT_TRUE(harness->ProcessUntil([&] { return types->Table().Find(".txt")->checkState == typeChecked; }));
        typesShot = harness->Screenshot(dialog.get(), "BackupSelectionDialog.FileTypes");
        WxTestHarness::Click(dialog->FindWindow(wxID_OK));
    });
    ASSERT_EQ(wxID_OK, answer);
    EXPECT_TRUE(Sent("OnFileTypeChecked .txt"));

    std::unique_ptr<BackupJobConfig> result(dialog->CreateBackupJobConfig());
    std::set<std::string> folders;
    for (int i = 0; i < result->backupDirectories.Count(); ++i) {
        BackupDirectoryConfig* folder = result->backupDirectories.GetAt(i);
        // A set makes the comparison independent of the order in which the service lists the
        // directories.
        folders.insert(folder->directoryName.value.GetString());
        if (root + "/beta" == folder->directoryName.value.GetString()) {
            // Just .txt was checked, so the list must hold one entry, and .jpg must not slip in
            // although beta contains such a file.
            EXPECT_EQ(IncludeListedTypes, folder->includeType.value);
            ASSERT_EQ(1, folder->fileList.values.Count());
            EXPECT_STREQ(".txt", folder->fileList.values.GetAt(0)->GetString());
        }
    }
    EXPECT_EQ((std::set<std::string>{root + "/beta", root + "/delta", root + "/gamma"}), folders);
    EXPECT_STREQ("Nightly", result->jobName.value.GetString());
}

// Each change is sent to the service, whose answer sets the panel again. A step therefore waits
// for the recorded action and for the controls together; waiting for the action alone could let
// the answer to one step overwrite the next.
TEST_F(BackupSelectionDialogWindowTest, FolderOptionsKeepTheirControlsConsistentAndReachTheService)
{
    Open();
    ShowWithFolders();
    SelectFolder("beta", dialog->FolderOptions());
    BackupSelectionPanel* panel = dialog->FolderOptions();
    // beta comes with its sub-folders included. Waiting for that value makes sure the first answer
    // has reached the panel before the test starts to change it.
    ASSERT_TRUE(harness->ProcessUntil([&] { return panel->GetIncludeSubdirs(); }));

    // Each step waits for the service's answer too: it sets the panel again with what it keeps.
    // "Only the files I select" never includes sub-folders.
    panel->Choice()->SetSelection(3);
    // The recorded numbers are the include type and the sub-folders flag, not the index of the
    // choice: index 3 sends "3 0", whereas index 0 below sends "2 0".
    ChangeNow(panel->Choice(), wxEVT_COMBOBOX, 3);
    ASSERT_TRUE(harness->ProcessUntil([&] {
        return Sent("OnBackupOptionsChanged 3 0") && !panel->IncludeSubdirsBox()->GetValue() &&
               !panel->IncludeSubdirsBox()->IsEnabled() && panel->Choice()->GetSelection() == 3;
    }));
    harness->Screenshot(dialog.get(), "BackupSelectionDialog.OnlySelectedFiles");

    // Back to all files: the box can be checked again but stays cleared.
    panel->Choice()->SetSelection(0);
    ChangeNow(panel->Choice(), wxEVT_COMBOBOX, 0);
    ASSERT_TRUE(harness->ProcessUntil([&] {
        return Sent("OnBackupOptionsChanged 2 0") && panel->IncludeSubdirsBox()->IsEnabled() &&
               panel->Choice()->GetSelection() == 0;
    }));
    // Choosing the third option's stricter rule cleared the box, and the value before that is not
    // brought back. A folder that had its sub-folders included needs the box checked again by
    // hand.
    EXPECT_FALSE(panel->IncludeSubdirsBox()->GetValue());

    // "Do not backup this folder" disables the rest and hides the advanced button.
    panel->ExcludeRadio()->SetValue(true);
    ChangeNow(panel->ExcludeRadio(), wxEVT_RADIOBUTTON);
    ASSERT_TRUE(harness->ProcessUntil([&] {
        // The tree is updated through the same round trip, so the excluded folder loses its check
        // mark along with the change in the panel.
        return Sent("OnBackupOptionsChanged 4 0") && Node("beta")->checkState == checkUnchecked &&
               panel->ExcludeRadio()->GetValue();
    }));
    EXPECT_FALSE(panel->Choice()->IsEnabled());
    EXPECT_FALSE(panel->IncludeSubdirsBox()->IsEnabled());
    EXPECT_FALSE(panel->AdvancedButton()->IsShown());

    // The service's "not backed up" keeps the choice of files and shows the sub-folders value.
    int choice = panel->Choice()->GetSelection();
    // Calls the panel directly with the values a service answer would bring. The box shows the
    // given true although it is disabled, and the choice of files is left alone, so it is still
    // there when the user goes back to "Backup:".
    panel->SetIncludeType(IncludeNoOwnFiles, true);
    EXPECT_TRUE(panel->ExcludeRadio()->GetValue());
    EXPECT_EQ(choice, panel->Choice()->GetSelection());
    EXPECT_TRUE(panel->IncludeSubdirsBox()->GetValue());
    EXPECT_FALSE(panel->IncludeSubdirsBox()->IsEnabled());

    // "Backup:" checks the sub-folders again.
    panel->IncludeRadio()->SetValue(true);
    ChangeNow(panel->IncludeRadio(), wxEVT_RADIOBUTTON);
    ASSERT_TRUE(harness->ProcessUntil([&] {
        // "2 1" is the type for all files with sub-folders included: the flag is 1 again although
        // the last value sent was 0.
        return Sent("OnBackupOptionsChanged 2 1") && panel->IncludeRadio()->GetValue() &&
               panel->AdvancedButton()->IsShown();
    }));
    EXPECT_TRUE(panel->GetIncludeSubdirs());
    harness->Screenshot(dialog.get(), "BackupSelectionDialog.FolderOptions");
}

// Both job types take the same path, with different fields in the dialog: a file by file job has
// the remote path and no unchanged box, a vault job has it the other way round.
TEST_F(BackupSelectionDialogWindowTest, AdvancedOptionsSendTheWildcardsAndARootRemotePath)
{
    for (BackupJobType type : {BackupJobTypeFileByFile, BackupJobTypeVault}) {
        SCOPED_TRACE(type);
        Open(type);
        ShowWithFolders();
        SelectFolder("beta", dialog->FolderOptions());
        bool sawRemotePath = false;
        // Has to be set up before the click, because the click opens a modal dialog and does not
        // return until that dialog has ended.
        harness->DriveNextModalDialog([&](wxDialog& shown) {
            // The cast to a reference throws if another dialog turns up, such as an error box, so
            // the steps below never run on the wrong window.
            auto& advanced = dynamic_cast<CVMBackupAdvancedOptionsDialog&>(shown);
            sawRemotePath = advanced.RemotePathField() != nullptr;
            EXPECT_EQ(type == BackupJobTypeVault, advanced.UnchangedBox() != nullptr);
            if (advanced.RemotePathField() != nullptr) {
                // An empty remote path must reach the service as "/". A vault job has no field to
                // clear, and the same "/" is expected for it below.
                advanced.RemotePathField()->SetValue("");
            }
            // Each line is one wildcard and blank lines are dropped: this text gives the two
            // entries "cache" and "*.tmp", and "*.bak" with its line end gives one entry and no
            // empty second one.
            advanced.FolderWildcardsField()->SetValue("cache\r\n\r\n*.tmp");
            advanced.FileWildcardsField()->SetValue("*.bak\n");
            harness->Screenshot(&shown, std::string("BackupSelectionDialog.AdvancedOptions") +
                                            (type == BackupJobTypeVault ? "Vault" : "FileByFile"));
            advanced.EndModal(wxID_OK);
        });
        WxTestHarness::Click(dialog->FolderOptions()->AdvancedButton());
        ASSERT_TRUE(harness->ProcessUntil([&] { return Sent("OnBackupAdvancedOptionsChanged /"); }));
        EXPECT_EQ(type == BackupJobTypeFileByFile, sawRemotePath);

        CStr remotePath;
        VelmorStringArray folderWildcards(4, 25);
        VelmorStringArray fileWildcards(4, 25);
        bool unchanged = true;
        // Reads the options back through the controller, so the check is on what the service keeps
        // and not on what the panel still remembers.
        dialog->Controller()->GetBackupAdvancedOptions(Node("beta")->nodeID, remotePath, folderWildcards, fileWildcards,
                                                       unchanged);
        EXPECT_STREQ("/", remotePath.GetString());
        ASSERT_EQ(2, folderWildcards.Count());
        EXPECT_STREQ("cache", folderWildcards.GetAt(0)->GetString());
        EXPECT_STREQ("*.tmp", folderWildcards.GetAt(1)->GetString());
        ASSERT_EQ(1, fileWildcards.Count());
        EXPECT_STREQ("*.bak", fileWildcards.GetAt(0)->GetString());
        Close();
    }
}

// Options the service cannot hand out are never shown as empty ones: OK on an empty dialog would
// replace the folder's remote path and wildcards.
TEST_F(BackupSelectionDialogWindowTest, AdvancedOptionsThatCannotBeReadOpenNothingAndChangeNothing)
{
    Open();
    ShowWithFolders();
    SelectFolder("beta", dialog->FolderOptions());
    // The service refuses to read this folder's options; everything else reaches it.
    struct RefusingTransport : VXRTransport {
        std::unique_ptr<VXRTransport> inner;
        void Perform(VXRMethodCall* call, VXRMethodResponse* response, unsigned timeout) override
        {
            if (call->GetMethodName() == "backupsel.GetBackupAdvancedOptions") {
                throw CVException(xFailed, __FILE__, __LINE__, "", "xFailed", "%s", "The folder is not in the job.");
            }
            inner->Perform(call, response, timeout);
        }
    };
    auto* transport = new RefusingTransport();
    // inner is set before the transport is installed, because Perform uses it without a check and
    // the worker may send a call at once.
    transport->inner = std::make_unique<VXRHTTPTransport>("127.0.0.1", bench->port, "/xmlrpc");
    servicebench::InstallTransport(transport);
    bool advancedOpened = false;
    std::string errorTexts;
    {
        // Expects exactly one dialog after the click, which should be the error box. Done turns
        // true when it has been handled, and a further dialog would be counted by Unexpected.
        corvane_test::ModalSequence boxes({[&](wxDialog& shown) {
            advancedOpened = dynamic_cast<CVMBackupAdvancedOptionsDialog*>(&shown) != nullptr;
            for (const std::string& text : WxTestHarness::TextsOf(&shown)) {
                errorTexts += text + "\n";
            }
            harness->Screenshot(&shown, "BackupSelectionDialog.AdvancedOptionsUnreadable");
            // OK is the answer that would send the empty values if the advanced options had been
            // opened after all, so the check of the recorded actions below covers the harmful
            // case.
            shown.EndModal(wxID_OK);
        }});
        WxTestHarness::Click(dialog->FolderOptions()->AdvancedButton());
        EXPECT_TRUE(harness->ProcessUntil([&] { return boxes.Done(); }));
        EXPECT_EQ(0, boxes.Unexpected());
    }
    // Shows that the dialog did try to read the options, so the error comes from the refused call
    // and not from some earlier step.
    EXPECT_TRUE(Sent("GetBackupAdvancedOptions"));
    EXPECT_FALSE(advancedOpened);
    EXPECT_NE(std::string::npos, errorTexts.find("Unable to read the advanced options of this folder")) << errorTexts;
    EXPECT_NE(std::string::npos, errorTexts.find("The folder is not in the job.")) << errorTexts;
    for (const std::string& action : controller->actions) {
        // rfind with position 0 gives 0 only if the entry begins with this name, so a change would
        // be noticed whatever remote path follows it.
        EXPECT_NE(0u, action.rfind("OnBackupAdvancedOptionsChanged", 0)) << action;
    }
}

TEST_F(BackupSelectionDialogWindowTest, AnActionMakesTheWorkerAskAtOnceThenFiveFastRoundsThenSlowly)
{
    Open();
    ShowWithFolders();
    // Wait for the worker to be back at its slow pace after the opening actions.
    ASSERT_TRUE(harness->ProcessUntil([&] {
        // A last round of 1000 ms that was not woken means the burst set off by opening the dialog
        // is over. Counting from an earlier point would mix those rounds into the ones checked
        // here.
        auto rounds = dialog->ThinkRoundsForTesting();
        return !rounds.empty() && rounds.back().intervalMs == 1000 && !rounds.back().woken;
    }));
    // Marks where the new rounds begin. The next six, at the positions before to before + 5, are
    // compared; later ones are ignored, so extra rounds during the wait do no harm.
    size_t before = dialog->ThinkRoundsForTesting().size();
    dialog->Tree()->SelectItem(Item("gamma"));
    ASSERT_TRUE(harness->ProcessUntil([&] { return dialog->ThinkRoundsForTesting().size() >= before + 6; }));
    auto rounds = dialog->ThinkRoundsForTesting();
    std::vector<std::pair<int, bool>> seen;
    for (size_t i = before; i < before + 6; ++i) {
        seen.emplace_back(rounds[i].intervalMs, rounds[i].woken);
    }
    using Round = std::pair<int, bool>;
    // The selection interrupts a slow wait, so the first round still carries 1000 ms but is marked
    // as woken. Four waits of 200 ms follow, none of them woken, and then the worker is back at
    // 1000 ms.
    EXPECT_EQ((std::vector<Round>{Round(1000, true), Round(200, false), Round(200, false), Round(200, false),
                                  Round(200, false), Round(1000, false)}),
              seen);
}

TEST_F(BackupSelectionDialogWindowTest, AFailingForegroundThinkEndsTheDialogAndTellsTheApplicationByCode)
{
    // One failure and what the application must be told: the code thrown, the code of the
    // exception nested in it or kNoNested, and the handler calls expected in order.
    struct Case {
        CVExceptionCode code;
        CVExceptionCode nested;
        std::vector<std::string> calls;
    };
    // A bad object handle means a stolen manager, even when it is nested in a transport error:
    // xServiceTransport alone gives "invalidate 0 0", but with xBadObjectHandle inside it gives
    // "stolen". A code of neither kind ends the dialog without any call.
    const Case cases[] = {
        {xServiceTransport, xBadObjectHandle, {"stolen"}},
        {xBadObjectHandle, kNoNested, {"stolen"}},
        {xServiceTransport, kNoNested, {"invalidate 0 0"}},
        {xGatewayTransport, kNoNested, {"invalidate 0 0"}},
        {xNotSupported, kNoNested, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + "/" + std::to_string(c.nested));
        // Fresh for each case, since the handlers append to it by reference. The previous handlers
        // are put back before it goes out of scope.
        std::vector<std::string> calls;
        SelectionServiceLossHandlers handlers;
        handlers.invalidateStolenManager = [&] { calls.push_back("stolen"); };
        handlers.invalidateManagerHandle = [&](bool quiet, bool force) {
            calls.push_back("invalidate " + std::to_string(quiet) + " " + std::to_string(force));
        };
        SelectionServiceLossHandlers previous = CVMBackupSelectionDialog::SetServiceLossHandlersForTesting(handlers);
        Open();
        // The steps never close the dialog; they only plant the failure for the next foreground
        // think. That RunModal returns at all, and with wxID_CANCEL, is the dialog's own doing.
        int answer = harness->RunModal(*dialog, [&](wxDialog&) {
            ASSERT_TRUE(harness->ProcessUntil([this] { return AllFolders().IsOk(); }));
            if (c.nested != kNoNested) {
                CVException inner(c.nested, __FILE__, __LINE__, "", "inner", nullptr, "inner failure");
                controller->foregroundFailure.emplace(c.code, __FILE__, __LINE__, "", "outer", &inner, "outer failure");
            } else {
                controller->foregroundFailure.emplace(c.code, __FILE__, __LINE__, "", "outer", nullptr, "failure");
            }
        });
        EXPECT_EQ(wxID_CANCEL, answer);
        EXPECT_EQ(c.calls, calls);
        CVMBackupSelectionDialog::SetServiceLossHandlersForTesting(previous);
        // Has to come before Close, because the dialog owns the controller and destroys it there.
        controller->foregroundFailure.reset();
        Close();
    }
}

TEST_F(BackupSelectionDialogWindowTest, AFailingBackgroundThinkEndsOnlyTheWorker)
{
    // Collects the lines written to the debug log. The worker's failure shows no box to the user,
    // so the log is where the test can see it.
    servicebench::Reports reports;
    velmorDebugLevel = 2;
    Open();
    ShowWithFolders();
    // The service goes away: the next fetch fails.
    bench->server.Shutdown();
    dialog->Overdrive();
    ASSERT_TRUE(harness->ProcessUntil([&] { return !dialog->AsyncThreadRunning(); }));
    bool reported = false;
    for (const std::string& line : reports.Lines()) {
        reported = reported || line.find("Background operation failed") != std::string::npos;
    }
    EXPECT_TRUE(reported) << testing::PrintToString(reports.Lines());
    harness->ProcessPending();
    // Unlike a failure in the foreground think, this one must leave the dialog open, without the
    // Cancel that the foreground case sets as its return code.
    EXPECT_TRUE(dialog->IsShown());
    EXPECT_NE(wxID_CANCEL, dialog->GetReturnCode());
    // OK still asks the service for the job, and its failure reaches the caller.
    EXPECT_THROW(delete dialog->CreateBackupJobConfig(), CVException);
    // The dialog's request to drop the service's controller cannot arrive any more.
    Close();
    // Takes the service's controller out by the handle noted in the factory, doing here what the
    // lost request would have done.
    bench->host.dispatcher.UnregisterCallable(serviceHandle, true);
}

TEST_F(BackupSelectionDialogWindowTest, ClosingRemembersTheOpenNodeTheGeometryAndTheColumnWidths)
{
    // Covers both values of the remembered node: 1 when All Folders is left open, and 0 when it
    // was collapsed before closing.
    for (bool leaveOpen : {true, false}) {
        SCOPED_TRACE(leaveOpen);
        // Closing writes this setting, so it is put back to give both rounds the same start, with
        // All Folders opened by the dialog.
        services.configuration.SaveIntSetting("backupselection.expandednode", 1);
        Open();
        ShowWithFolders();
        if (!leaveOpen) {
            dialog->Tree()->Collapse(AllFolders());
        }
        // Differs from the 800 by 600 given to the constructor, so the size found in the settings
        // can't be the initial one.
        dialog->SetSize(wxSize(760, 540));
        dialog->FileList()->SetColumnWidth(0, 210);
        dialog->FileTypes()->SetColumnWidth(3, 140);
        harness->ProcessPending();
        Close();
        // The default of -1 keeps a setting that was never written apart from the valid values 0
        // and 1.
        EXPECT_EQ(leaveOpen ? 1 : 0, services.configuration.GetIntSetting("backupselection.expandednode", -1));
        EXPECT_EQ(wxSize(760, 540), services.configuration.GetSettingSize("backupselection.size", wxSize()));
        // The widths are stored as one comma-separated text. Column 0 has to stand at the very
        // beginning, hence position 0 for "210,", while column 3 comes after a comma and is
        // searched as ",140".
        EXPECT_EQ(
            0, std::string(services.configuration.GetSetting("backupselection.selectedFiles.cwidths", "").GetString())
                   .find("210,"));
        EXPECT_NE(std::string::npos,
                  std::string(services.configuration.GetSetting("backupselection.fileTypes.cwidths", "").GetString())
                      .find(",140"));
    }
    // The next dialog comes back at the stored size.
    Open();
    EXPECT_EQ(wxSize(760, 540), dialog->GetSize());
}

// Calls the view operations on the dialog directly, without a round trip, so the panels can be
// checked immediately after each call.
TEST_F(BackupSelectionDialogWindowTest, OptionPanelsFollowTheViewTheControllerChooses)
{
    Open();
    ShowWithFolders();
    dialog->SetBackupView(viewCommonFolders);
    wxString common = dialog->Information()->GetText();
    EXPECT_TRUE(common.StartsWith("These folders are the most common folders"));
    // The neutral view keeps the text it had.
    dialog->SetBackupView(viewInformation);
    EXPECT_EQ(common, dialog->Information()->GetText());
    EXPECT_EQ(dialog->Information(), dialog->CurrentPanel());

    dialog->SetBackupView(viewBackupOptions);
    dialog->SetBackupOptionsIncludeType(ExcludeListedTypes, true);
    EXPECT_TRUE(dialog->FileTypesShown());
    EXPECT_EQ("File types to exclude", dialog->FileTypesLabel()->GetLabel().ToStdString());
    EXPECT_TRUE(dialog->FileList()->IsShown());
    harness->ProcessPending();
    harness->Screenshot(dialog.get(), "BackupSelectionDialog.FileTypesToExclude");
    dialog->SetBackupOptionsIncludeType(IncludeListedFiles, false);
    EXPECT_FALSE(dialog->FileTypesShown());
    // The list of types is hidden for this include type and its label is left as it was, so the
    // old text is still there and is no sign that the list is shown.
    EXPECT_EQ("File types to exclude", dialog->FileTypesLabel()->GetLabel().ToStdString());

    // A view, the panel that must be current after it, and whether the list of files stays visible
    // beside that panel.
    struct Case {
        BackupViewType view;
        wxWindow* panel;
        bool files;
    };
    const Case cases[] = {
        {viewChildFolder, dialog->ChildFolder(), true},
        {viewExcludedFolder, dialog->ExcludedFolder(), true},
        {viewAddNetworkShare, dialog->AddSharePanel(), false},
        // An unknown view keeps the panel and still hides the lists.
        {static_cast<BackupViewType>(9), dialog->FolderOptions(), false},
    };
    for (const Case& c : cases) {
        // Starts each round on the folder options with the file types shown. The hiding checked
        // below is then due to the view under test, and for the unknown view the panel that must
        // be kept is known.
        dialog->SetBackupView(viewBackupOptions);
        dialog->SetBackupOptionsIncludeType(IncludeListedTypes, true);
        dialog->SetBackupView(c.view);
        EXPECT_EQ(c.panel, dialog->CurrentPanel()) << c.view;
        EXPECT_TRUE(c.panel->IsShown()) << c.view;
        EXPECT_EQ(c.files, dialog->FileList()->IsShown()) << c.view;
        EXPECT_FALSE(dialog->FileTypesShown()) << c.view;
        EXPECT_FALSE(dialog->FileTypes()->IsShown()) << c.view;
        EXPECT_FALSE(dialog->ShareLoginPanel()->IsShown()) << "this system's services have no share logins";
        harness->ProcessPending();
        if (c.view == viewChildFolder || c.view == viewExcludedFolder || c.view == viewAddNetworkShare) {
            harness->Screenshot(dialog.get(), "BackupSelectionDialog.View" + std::to_string(c.view));
        }
    }
    // The same panel serves several reasons, and its text has to follow the reason given last.
    dialog->SetBackupOptionsExcludedReason(checkWildcardExcluded);
    EXPECT_TRUE(dialog->ExcludedFolder()->GetText().Contains("wildcard rule"));
    dialog->SetBackupOptionsExcludedReason(checkParentManualExcluded);
    EXPECT_TRUE(dialog->ExcludedFolder()->GetText().Contains("manually excluded"));
}

TEST_F(BackupSelectionDialogWindowTest, TreeOperationsRefuseUnknownNodesAndChangeNothing)
{
    Open();
    ShowWithFolders();
    size_t children = ChildLabels(dialog->Tree(), AllFolders()).size();
    // Turns the result of an operation into text: the code and details of a CVException, or "none"
    // if nothing was thrown. Exceptions of other types are not caught and fail the test.
    auto failure = [](const std::function<void()>& action) {
        try {
            action();
        } catch (const CVException& e) {
            return std::to_string(e.code) + " " + e.errorDetails.GetString();
        }
        return std::string("none");
    };
    const std::string assertCode = std::to_string(xAssertFailed) + " ";
    // The details carry the text of the condition that failed, which tells the refusals apart
    // although they share one code. Here the parent 8999 does not exist.
    EXPECT_EQ(assertCode + "parentNode", failure([&] {
                  dialog->AddFolderTreeNode(9000, 8999, nodeFolder, "x", "/x", false, checkUnchecked, iconFolder, "");
              }));
    int gamma = Node("gamma")->nodeID;
    // The parent is valid this time, but gamma's ID is already in use. A second node under it
    // would make lookups by ID ambiguous.
    EXPECT_EQ(assertCode + "folderTreeNodes.Lookup(nodeID) == NULL", failure([&] {
                  dialog->AddFolderTreeNode(gamma, Node("beta")->nodeID, nodeFolder, "x", "/x", false, checkUnchecked,
                                            iconFolder, "");
              }));
    EXPECT_EQ(assertCode + "node", failure([&] { dialog->SelectTreeNode(8999); }));
    EXPECT_EQ(assertCode + "NULL != node", failure([&] { dialog->CollapseToPlaceholder(8999); }));
    // -1 stands for no node and is accepted without effect, in contrast to an unknown ID such as
    // 8999.
    EXPECT_EQ("none", failure([&] { dialog->CollapseToPlaceholder(-1); }));
    EXPECT_EQ(children, ChildLabels(dialog->Tree(), AllFolders()).size());

    // A folder with an icon of its own goes after the plain ones, in arrival order.
    int all = dialog->GetTreeNodeData(AllFolders())->nodeID;
    // Beaver has the plain folder icon and is sorted in between Alpha and beta. Aardvark would
    // come first by name, but its music icon puts it behind sub.
    dialog->AddFolderTreeNode(9002, all, nodeFolder, "Beaver", "/b", false, checkUnchecked, iconFolder, "");
    dialog->AddFolderTreeNode(9001, all, nodeFolder, "Aardvark", "/a", false, checkUnchecked, iconFolderMusic, "");
    EXPECT_EQ((std::vector<std::string>{"Alpha", "Beaver", "beta", "delta", "gamma", "sub", "Aardvark"}),
              ChildLabels(dialog->Tree(), AllFolders()));
    // A state beyond 9 shows the folder without a check box.
    dialog->SetFolderTreeNodeCheckState(9002, static_cast<BackupNodeCheckState>(12));
    EXPECT_EQ(dialog->GetIconIndexForNode(nodeFolder, checkNone, iconFolder),
              dialog->Tree()->GetItemImage(Item("Beaver")));

    // Collapsing a node under the selection drops its children and selects it.
    wxTreeItemId sub = Item("sub");
    dialog->Tree()->Expand(sub);
    ASSERT_TRUE(harness->ProcessUntil([&] { return ChildNamed(dialog->Tree(), sub, "inner").IsOk(); }));
    wxTreeItemId inner = ChildNamed(dialog->Tree(), sub, "inner");
    // Read before the collapse, since the node and its data are gone afterwards.
    int innerId = dialog->GetTreeNodeData(inner)->nodeID;
    dialog->Tree()->SelectItem(inner);
    dialog->CollapseToPlaceholder(Node("sub")->nodeID);
    EXPECT_TRUE(dialog->IsPlaceHolderNode(sub));
    // The node must leave the table of IDs together with the tree; otherwise a later answer that
    // brings inner again would be refused as a duplicate.
    EXPECT_EQ(nullptr, dialog->LookupNode(innerId));
    EXPECT_EQ(sub, dialog->Tree()->GetSelection());
}

TEST_F(BackupSelectionDialogWindowTest, NetworkSharesFailWithNetworkErrorOnThisSystemsServices)
{
    for (int platform : {kManagerPlatformCode, 0}) {
        SCOPED_TRACE(platform);
        manager.intResult = platform;
        // The manager outlives the dialogs of this loop, so calls from the first platform would
        // otherwise be taken for calls of the second.
        manager.calls.clear();
        Open();
        ShowWithFolders();
        dialog->SetBackupView(viewAddNetworkShare);
        AddNetworkSharePanel* add = dialog->AddSharePanel();
        MessageBoxAnswers boxes(wxOK);

        // An empty path does nothing, also through Enter in the login panel's fields.
        WxTestHarness::Click(add->AddButton());
        // Enter in the login panel's field is handled like a click on the Add button, so the empty
        // path has to be caught on this way as well.
        wxCommandEvent enter(wxEVT_TEXT_ENTER, idSelectionShareField);
        enter.SetEventObject(dialog->ShareLoginPanel()->UsernameField());
        dialog->ShareLoginPanel()->UsernameField()->GetEventHandler()->ProcessEvent(enter);
        harness->ProcessPending();
        EXPECT_TRUE(boxes.asked.empty());

        add->PathField()->SetValue("  \\\\server\\share  ");
        add->UsernameField()->SetValue("ann");
        add->PasswordField()->SetValue("secret");
        harness->ProcessPending();
        harness->Screenshot(dialog.get(), "BackupSelectionDialog.AddShare" + std::to_string(platform));
        WxTestHarness::Click(add->AddButton());
        ASSERT_TRUE(harness->ProcessUntil([&] { return !boxes.asked.empty(); }));
        EXPECT_EQ((std::vector<std::string>{"Network Error: Corvane cannot access the network share.\n\nThere may be a "
                                            "typo in the UNC path, or the username and password may be incorrect."}),
                  boxes.asked);
        EXPECT_EQ(wxOK | wxICON_ERROR | wxCENTRE, boxes.styles.at(0));
        for (const std::string& action : controller->actions) {
            // The failure is found before the controller is involved, so no share action may have
            // been recorded for either platform.
            EXPECT_EQ(std::string::npos, action.find("NetworkShare")) << action;
        }
        bool cancelled = std::find(manager.calls.begin(), manager.calls.end(),
                                   "NetCancelConnection(\"  \\\\server\\share\")") != manager.calls.end();
        // Just the platform code 0 leads to the Windows connection call through the manager; with
        // the other code the same error appears without it.
        EXPECT_EQ(platform == 0, cancelled) << testing::PrintToString(manager.calls);
        // What the user typed stays.
        EXPECT_EQ("ann", add->UsernameField()->GetValue().ToStdString());
        Close();
    }
}

TEST_F(BackupSelectionDialogWindowTest, ADefaultPathOpensTheFoldersAlongItInsteadOfTheRememberedNode)
{
    Open();
    // Set before the dialog is shown, because showing it starts the opening of nodes. SetUp has
    // stored a remembered node too, so the test also shows which of the two wins.
    dialog->SetDefaultTreeNodePath((root + "/sub/inner").c_str());
    ASSERT_TRUE(harness->ShowAndWait(dialog.get()));
    ASSERT_TRUE(harness->ProcessUntil([&] {
        wxTreeItemId selected = dialog->Tree()->GetSelection();
        // inner can be selected only after All Folders and sub have been loaded one after the
        // other, so this single condition waits for the whole path.
        return selected.IsOk() && dialog->Tree()->GetItemText(selected) == "inner";
    }));
    EXPECT_TRUE(Sent("ExpandPath " + root + "/sub/inner"));
    EXPECT_FALSE(Sent("ExpandPlaceholderParent")) << "the remembered node was not opened by the dialog";
    EXPECT_TRUE(dialog->Tree()->IsExpanded(Item("sub")));
}

TEST_F(BackupSelectionDialogWindowTest, AFileCheckReachesTheServiceAndComesBackAsTheFilesState)
{
    Open();
    ShowWithFolders();
    SelectFolder("beta", dialog->FolderOptions());
    SelectedFileList* files = dialog->FileList();
    ASSERT_TRUE(harness->ProcessUntil([&] { return files->GetItemCount() == 3; }));
    int row = 0;
    while (std::string(files->GetFilename(row).GetString()) != "one.txt") {
        // Steps to the next row and at the same time ends the test if one.txt is in none of the
        // three rows, which keeps the loop from running past the list.
        ASSERT_LT(++row, 3);
    }
    // The picture index stands for the file's state: 1 before the click, and 2 once the service
    // has answered that the file is excluded.
    EXPECT_EQ(1, files->OnGetItemImage(row)) << "backed up";
    wxListEvent clicked(EVT_LISTCHECK_CLICKED, files->GetId());
    clicked.SetEventObject(files);
    clicked.m_itemIndex = row;
    files->GetEventHandler()->ProcessEvent(clicked);
    EXPECT_TRUE(Sent("OnFileChecked one.txt"));
    ASSERT_TRUE(harness->ProcessUntil([&] { return files->OnGetItemImage(row) == 2; })) << "excluded by hand";
    harness->Screenshot(dialog.get(), "BackupSelectionDialog.FileExcluded");

    std::unique_ptr<BackupJobConfig> result(dialog->CreateBackupJobConfig());
    bool excluded = false;
    for (int i = 0; i < result->backupDirectories.Count(); ++i) {
        const VelmorStringArray& names = result->backupDirectories.GetAt(i)->excludeFiles.values;
        for (int j = 0; j < names.Count(); ++j) {
            // Searches for the name inside each entry, so an entry that carries a path in front of
            // it is found as well.
            excluded = excluded || std::string(names.GetAt(j)->GetString()).find("one.txt") != std::string::npos;
        }
    }
    EXPECT_TRUE(excluded);
}

TEST_F(BackupSelectionDialogWindowTest, ATimerTickWhileAViewOperationShowsAMessageBoxDoesNothing)
{
    Open();
    ShowWithFolders();
    // -1 means the hook has not run yet. The wait below ends once it has stored a real difference,
    // and 0 is the one that is wanted.
    int nestedCalls = -1;
    // Runs inside a foreground think, where replayed view operations may open a message box. The
    // tick sent from that box would start a second think within the first one if the dialog did
    // not hold it back.
    controller->duringForeground = [&] {
        int before = controller->foregroundCalls;
        MessageBoxAnswers boxes(wxOK);
        auto previous = SetMonitorMessageBoxHandlerForTesting([&](const wxString&, const wxString&, long) {
            // The box's own loop lets the timer fire.
            wxTimerEvent tick;
            // The tick is built by hand so that it arrives exactly while the box is open, instead
            // of hoping for the real timer to fire in that moment.
            tick.SetId(idSelectionTimer);
            tick.SetEventType(wxEVT_TIMER);
            dialog->GetEventHandler()->ProcessEvent(tick);
            return wxOK;
        });
        dialog->DisplayErrorMessage("The folder could not be read.", "Backup Selection");
        SetMonitorMessageBoxHandlerForTesting(previous);
        nestedCalls = controller->foregroundCalls - before;
    };
    ASSERT_TRUE(harness->ProcessUntil([&] { return nestedCalls >= 0; }));
    EXPECT_EQ(0, nestedCalls);
    // The timer goes on afterwards.
    int after = controller->foregroundCalls;
    // The block on nested ticks must end with the box; if it stayed, the dialog would never replay
    // another answer.
    ASSERT_TRUE(harness->ProcessUntil([&] { return controller->foregroundCalls > after; }));
}

TEST_F(BackupSelectionDialogWindowTest, AShareLoginTheUserChangedIsSavedWhenTheSelectionMovesOrOkTakesTheJob)
{
    // Shares exist only for services with Windows paths; the nodes are put in as the controller
    // of such a service would send them.
    manager.intResult = 0;
    Open();
    ShowWithFolders();
    int rootId = 0;
    // The parent has to be added first, since a node with an unknown parent is refused. The IDs
    // are the test's own and must not meet one the service has given out.
    dialog->AddFolderTreeNode(7000, rootId, nodeNetworkShares, "Network Shares", "", false, checkNone, iconFolder, "");
    dialog->AddFolderTreeNode(7001, 7000, nodeFolder, "\\\\server\\share", "\\\\server\\share", false, checkUnchecked,
                              iconDrive, "");
    UpdateNetworkSharePanel* login = dialog->ShareLoginPanel();
    // Selecting the share by its ID puts the login panel in play; the login itself comes from the
    // separate call below, as it would from the controller.
    dialog->SelectTreeNode(7001);
    EXPECT_TRUE(dialog->IsNetworkShareNodeSelected());
    dialog->SetBackupOptionsNetworkShareLogin("ann", "old");
    dialog->SetBackupView(viewBackupOptions);
    EXPECT_TRUE(login->IsShown());
    harness->ProcessPending();
    harness->Screenshot(dialog.get(), "BackupSelectionDialog.ShareLogin");

    // A login only set by the controller is not sent back.
    dialog->Tree()->SelectItem(Item("gamma"));
    harness->ProcessPending();
    for (const std::string& action : controller->actions) {
        EXPECT_EQ(std::string::npos, action.find("UpdateNetworkShare")) << action;
    }

    dialog->SelectTreeNode(7001);
    dialog->SetBackupOptionsNetworkShareLogin("ann", "old");
    login->PasswordField()->SetValue("new  ");
    // SetValue from code leaves a text field marked as unmodified. MarkDirty sets the mark that
    // typing would set, and without it the login would count as unchanged.
    login->PasswordField()->MarkDirty();
    EXPECT_TRUE(login->IsDirty());
    dialog->Tree()->SelectItem(Item("gamma"));
    // No waiting here: the login is sent while the selection change is being handled, before the
    // panel can be filled for another node. The blanks after "new" are not sent.
    EXPECT_TRUE(Sent("UpdateNetworkShare \\\\server\\share ann new"));

    dialog->SelectTreeNode(7001);
    login->UsernameField()->SetValue("bob");
    login->UsernameField()->MarkDirty();
    // Leaves just the actions of the coming call in the list, so positions 0 and 1 below show
    // their order.
    controller->actions.clear();
    std::unique_ptr<BackupJobConfig> result(dialog->CreateBackupJobConfig());
    ASSERT_GE(controller->actions.size(), 2u);
    // The login has to be saved before the job is built, so that the service already knows it by
    // then. The password is still "new" from the step before, since just the name was changed.
    EXPECT_EQ("UpdateNetworkShare \\\\server\\share bob new", controller->actions[0]);
    EXPECT_EQ("CreateBackupJobConfig", controller->actions[1]);
}

TEST_F(BackupSelectionDialogWindowTest, ADialogWhoseServiceCannotBeReachedFailsInitAndIsDestroyedSafely)
{
    // No service answers: making the controller fails.
    servicebench::InstallTransport(new servicebench::CannedTransport());
    // Takes the fixture's factory out, so that Init makes its controller in the regular way and
    // meets the transport installed above. TearDown restores the earlier factory as usual.
    CVMBackupSelectionDialog::SetControllerFactoryForTesting(nullptr);
    job = MakeJob();
    dialog = std::make_unique<CVMBackupSelectionDialog>(nullptr, wxID_ANY, "Backup Selection", wxDefaultPosition,
                                                        wxSize(800, 600));
    try {
        dialog->Init(&manager, job.get());
        ADD_FAILURE() << "Init went through without a service";
    } catch (const CVException& e) {
        EXPECT_EQ(xServiceTransport, e.code);
    }
    // The destructor that runs next has no controller to talk to and must not count on one.
    EXPECT_EQ(nullptr, dialog->Controller());
    dialog.reset();
    // What an earlier dialog remembered stays.
    EXPECT_EQ(1, services.configuration.GetIntSetting("backupselection.expandednode", -1));
    // A dialog whose Init failed writes no geometry, so the setting is still missing and the
    // default given here comes back.
    EXPECT_EQ("", std::string(services.configuration.GetSetting("backupselection.size", "").GetString()));
}

}  // namespace
