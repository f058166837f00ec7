// The remote folder chooser under Xvfb. Folders are listed and made by a real service manager on
// real temporary folders of this machine (the service's host in these tests); the manager is
// reached through a small forwarder that records the paths listed and can fail a call or claim
// a Windows-style platform. Covers: the first listing at the top with the up button disabled,
// walking down by activation and back up by the button and the combo box, "OK" with and without a
// selected row, folder creation (made on disk; an existing name gives the error box and asks
// again), the failure boxes, the Windows path form, and opening on a start folder with the
// folders sorted.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wx/textdlg.h>

#include "CVMErrorPanel.h"
#include "CVMRemoteFolderChooserDialog.h"
#include "CorvaneManager.h"
#include "DirectoryList.h"
#include "FakeMonitorAppServices.h"
#include "FolderChooserPaths.h"
#include "FoundationTestUtil.h"
#include "StubManager.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"

using corvane_test::ModalSequence;
using corvane_test::WxTestHarness;

namespace {

// The local-folder calls of a real manager, recorded; a failure or another platform on demand.
class LocalFolders : public dialogs_test::StubManager {
public:
    // Just the three calls overridden below reach the real manager; whatever else the chooser
    // might call ends in StubManager.
    LocalFolders() : m_Real(CorvaneManager::Create(nullptr, nullptr)) {}
    // The failure is tested first, so failPlatform wins over a platform that is set as well. The
    // argument of value_or is evaluated in either case, which means the real manager is asked even
    // when its answer is then replaced.
    int GetPlatform() override
    {
        if (failPlatform) {
            throw CVException(xFailed, __FILE__, __LINE__, "", "xFailed", nullptr, "The service did not answer");
        }
        return platform.value_or(m_Real->GetPlatform());
    }
    DirectoryList* GetLocalDirectoryListing(const char* path, bool includeFiles) override
    {
        // Recorded before a failure can be thrown, so a refused listing still appears in listed.
        // The suffix marks a call that asked for files: a test that compares with the bare path
        // thereby also proves that only folders were requested.
        listed.push_back(std::string(path) + (includeFiles ? " +files" : ""));
        if (failingPath == path) {
            throw CVException(xFailed, __FILE__, __LINE__, "", "xFailed", nullptr, "The listing was refused");
        }
        // One entry in the map switches every listing away from the disk. A path without an entry
        // yields an empty listing, since operator[] adds an empty vector for it, so a mistyped key
        // shows up as missing rows and not as an error.
        if (!windowsFolders.empty()) {
            auto* list = new DirectoryList();
            for (const std::string& name : windowsFolders[path]) {
                list->AddEntry(name.c_str(), true, 0, 0, 0);
            }
            return list;
        }
        return m_Real->GetLocalDirectoryListing(path, includeFiles);
    }
    bool CreateLocalDirectory(const char* path) override
    {
        // Recorded before the outcome is known, so created holds attempts, the refused ones
        // included.
        created.push_back(path);
        if (failCreate) {
            throw CVException(xFailed, __FILE__, __LINE__, "", "xFailed", nullptr, "The service refused");
        }
        return m_Real->CreateLocalDirectory(path);
    }

    // Paths in call order. Tests compare the whole vector for an exact sequence, or back() for the
    // latest listing alone.
    std::vector<std::string> listed;
    std::vector<std::string> created;
    // The default is a control character that equals no path listed in these tests. An empty
    // default would not do: the top of the Windows-style service is listed with an empty path and
    // would be refused.
    std::string failingPath = "\x01";
    bool failPlatform = false;
    bool failCreate = false;
    // Unset, the real manager's platform is reported; the Windows-style test sets 0.
    std::optional<int> platform;
    // Set: the listings of a Windows-style service by path, instead of this machine's folders.
    std::map<std::string, std::vector<std::string>> windowsFolders;

private:
    std::unique_ptr<CorvaneManager> m_Real;
};

// Supplies the name the tests expect as the last combo box entry, the one that stands for the top
// above every folder.
class GatewayServices : public FakeMonitorAppServices {
public:
    const char* GetGatewayServiceName() const override { return "relay-box"; }
};

// Labels of the first column from top to bottom, in the order shown. A test that is not about the
// order sorts the result itself.
std::vector<std::string> Rows(wxListView* list)
{
    std::vector<std::string> rows;
    for (long i = 0; i < list->GetItemCount(); ++i) {
        rows.push_back(Utf8Of(list->GetItemText(i)));
    }
    return rows;
}

std::vector<std::string> ComboEntries(wxComboBox* combo)
{
    std::vector<std::string> entries;
    for (unsigned i = 0; i < combo->GetCount(); ++i) {
        entries.push_back(Utf8Of(combo->GetString(i)));
    }
    return entries;
}

// FindItem gives -1 for a label that is not there. The ASSERT needs a function returning void and
// leaves just this helper: the failure is recorded, but the calling test carries on.
void SelectRow(wxListView* list, const std::string& label)
{
    long row = list->FindItem(-1, wxString::FromUTF8(label));
    ASSERT_GE(row, 0) << label << " is not listed";
    list->Select(row);
}

// A double click on the row labelled label, as the toolkit reports it.
void Activate(wxListView* list, const std::string& label)
{
    // The row has to be selected first, because the event below takes its index from the
    // selection. ProcessEvent runs the handler before it returns, so the rows are already those of
    // the new folder when this function ends.
    SelectRow(list, label);
    wxListEvent event(wxEVT_LIST_ITEM_ACTIVATED, list->GetId());
    event.SetEventObject(list);
    event.m_itemIndex = list->GetFirstSelected();
    list->GetEventHandler()->ProcessEvent(event);
}

void ChooseInCombo(wxComboBox* combo, int position)
{
    // SetSelection changes the shown entry without sending an event, so the one a user's choice
    // would cause is built here and carries the same position.
    combo->SetSelection(position);
    wxCommandEvent event(wxEVT_COMBOBOX, combo->GetId());
    event.SetEventObject(combo);
    event.SetInt(position);
    combo->GetEventHandler()->ProcessEvent(event);
}

void Press(wxWindow* button)
{
    // A command event travels up to the parent windows when the button itself does not handle it,
    // so a handler bound at the dialog is reached too.
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

// The components of an absolute path.
std::vector<std::string> Components(const std::string& path)
{
    // Starts at 1 to step over the leading slash. For "/tmp/x" the first slash found is at 4,
    // giving "tmp", and the search resumes at 5; no further slash is found, so the end becomes the
    // size, 6, giving "x". A plain "/" gives no parts, and a doubled slash would give an empty
    // one.
    std::vector<std::string> parts;
    size_t start = 1;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        end = end == std::string::npos ? path.size() : end;
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// With lstat a symbolic link is judged as itself, so a link to a folder does not count as one.
bool IsFolder(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Each test gets a fresh instance, hence its own temporary tree and an empty record of calls.
// Choosers keep the address of folders and are locals of the test bodies, so they are gone before
// the members here are destroyed.
class RemoteFolderChooserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness = &WxTestHarness::Get();
        // Checked before anything is made: with an empty root the paths below would become
        // "/Music" and "/Photos" at the top of the machine's own file system.
        ASSERT_FALSE(root.Path().empty());
        // A parent stands before its child in the list, because mkdir makes a single level.
        for (const char* folder : {"/Music", "/Photos", "/Photos/2025"}) {
            ASSERT_EQ(0, mkdir((root.Path() + folder).c_str(), 0755));
        }
        // A plain file beside the folders, so that its absence from the rows means something.
        FILE* file = fopen((root.Path() + "/notes.txt").c_str(), "w");
        ASSERT_NE(file, nullptr);
        fclose(file);
    }

    // A chooser shown without a modal loop of its own, listed as ShowModal would list it, so
    // that the dialogs it opens itself are the only modal ones.
    std::unique_ptr<CVMRemoteFolderChooserDialog> ShownChooser(const char* title = "Cache Folder Selection")
    {
        auto chooser = std::make_unique<CVMRemoteFolderChooserDialog>(&folders, nullptr, -1, title,
                                                                      "Choose a remote directory:");
        // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(harness->ShowAndWait(chooser.get()));
        return chooser;
    }

    // Walks from the top down to the temporary root by activating each component's row.
    void WalkToRoot(CVMRemoteFolderChooserDialog& chooser)
    {
        // The chooser must be at the top when this starts. Each activation replaces the rows, and
        // the next component is looked up among the new ones: for a root of "/tmp/x" it activates
        // "tmp", then "x".
        for (const std::string& part : Components(root.Path())) {
            Activate(chooser.FolderList(), part);
        }
    }

    WxTestHarness* harness = nullptr;
    GatewayServices services;
    LocalFolders folders;
    testutil::TempDir root;
};

TEST_F(RemoteFolderChooserTest, ListsFromTheTopAndWalksDownAndUp)
{
    auto chooser = ShownChooser();
    EXPECT_EQ((std::vector<std::string>{"/"}), folders.listed) << "the first listing, on show, is the top, folders only";
    EXPECT_EQ((std::vector<std::string>{"relay-box"}), ComboEntries(chooser->PathCombo()));
    EXPECT_FALSE(chooser->UpButton()->IsEnabled());
    EXPECT_EQ("/", Utf8Of(chooser->GetPath()));

    WalkToRoot(*chooser);
    std::vector<std::string> rows = Rows(chooser->FolderList());
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ((std::vector<std::string>{"Music", "Photos"}), rows) << "files are not listed";
    EXPECT_EQ(root.Path(), Utf8Of(chooser->GetPath()));
    EXPECT_EQ(root.Path(), folders.listed.back());
    EXPECT_TRUE(chooser->UpButton()->IsEnabled());

    Activate(chooser->FolderList(), "Photos");
    EXPECT_EQ((std::vector<std::string>{"2025"}), Rows(chooser->FolderList()));
    // The combo box: the current folder, each ancestor, the service's name last.
    std::vector<std::string> expectedCombo = Components(root.Path() + "/Photos");
    // Components runs from the top down while the combo box starts with the current folder. For
    // "/tmp/x/Photos" the expected entries are Photos, x, tmp, relay-box.
    std::reverse(expectedCombo.begin(), expectedCombo.end());
    expectedCombo.push_back("relay-box");
    EXPECT_EQ(expectedCombo, ComboEntries(chooser->PathCombo()));
    EXPECT_EQ(0, chooser->PathCombo()->GetSelection());
    harness->ProcessPending();
    harness->Screenshot(chooser.get());

    // A position in the combo box equals the number of levels to climb, so choosing 0 has to leave
    // the path alone.
    ChooseInCombo(chooser->PathCombo(), 0);
    EXPECT_EQ(root.Path() + "/Photos", Utf8Of(chooser->GetPath())) << "position 0 stays";
    ChooseInCombo(chooser->PathCombo(), 1);
    EXPECT_EQ(root.Path(), Utf8Of(chooser->GetPath())) << "position 1 goes one level up";
    Press(chooser->UpButton());
    // The parent is the root cut at its last slash. This holds only for a temporary root at least
    // two components deep; with one, the cut would leave an empty string where the chooser answers
    // "/".
    EXPECT_EQ(root.Path().substr(0, root.Path().rfind('/')), Utf8Of(chooser->GetPath()));
    // The last position is computed from the count because the depth of the temporary root differs
    // between machines.
    ChooseInCombo(chooser->PathCombo(), static_cast<int>(chooser->PathCombo()->GetCount()) - 1);
    EXPECT_EQ("/", Utf8Of(chooser->GetPath())) << "the service's name goes to the top";
    EXPECT_FALSE(chooser->UpButton()->IsEnabled());

    // Up from one component returns to the top.
    Activate(chooser->FolderList(), Components(root.Path()).front());
    EXPECT_TRUE(chooser->UpButton()->IsEnabled());
    Press(chooser->UpButton());
    EXPECT_EQ("/", Utf8Of(chooser->GetPath()));
    EXPECT_FALSE(chooser->UpButton()->IsEnabled());
}

// The chooser opens on the folder its caller names (the cache folder in use), as far down as
// that folder's components exist, and lists folders sorted by name whatever order the service's
// listing has; a row still answers its own folder.
TEST_F(RemoteFolderChooserTest, OpensOnTheStartFolderAsFarAsItExistsWithFoldersSorted)
{
    // "Alpha" and "alpha" side by side need a file system that tells case apart; elsewhere the
    // second mkdir fails and the test stops here.
    for (const char* folder : {"/Photos/beta", "/Photos/Alpha", "/Photos/gamma", "/Photos/Zulu", "/Photos/alpha"}) {
        ASSERT_EQ(0, mkdir((root.Path() + folder).c_str(), 0755));
    }
    struct Case {
        std::string start;
        std::string opensOn;
    };
    // The third case has two missing components and must stop at the last existing one, Photos. In
    // the fourth the very first component is missing, which leaves the top.
    const std::vector<Case> cases = {
        {root.Path() + "/Photos", root.Path() + "/Photos"},
        {root.Path() + "/Photos/", root.Path() + "/Photos"},
        {root.Path() + "/Photos/not-made/cache/", root.Path() + "/Photos"},
        {"/no-such-top-folder-here/home", "/"},
        {"", "/"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.start);
        CVMRemoteFolderChooserDialog chooser(&folders, nullptr, -1, "Cache Folder Selection",
                                             "Select a folder to store the Corvane cache files:");
        chooser.SetStartFolder(wxString::FromUTF8(each.start));
        // Called directly, this fills the dialog without showing it. The record of listings is
        // shared by all the cases, so just its last entry belongs to the present chooser.
        ASSERT_TRUE(chooser.TransferDataToWindow());
        EXPECT_EQ(each.opensOn, Utf8Of(chooser.GetPath()));
        EXPECT_EQ(each.opensOn, folders.listed.back());
        EXPECT_EQ(each.opensOn != "/", chooser.UpButton()->IsEnabled());
    }
    CVMRemoteFolderChooserDialog chooser(&folders, nullptr, -1, "Cache Folder Selection",
                                         "Select a folder to store the Corvane cache files:");
    chooser.SetStartFolder(wxString::FromUTF8(root.Path() + "/Photos"));
    ASSERT_TRUE(harness->ShowAndWait(&chooser));
    // The order ignores case, with the capital first between equal names. Plain byte order would
    // put "Zulu" before "alpha".
    EXPECT_EQ((std::vector<std::string>{"2025", "Alpha", "alpha", "beta", "gamma", "Zulu"}),
              Rows(chooser.FolderList()));
    harness->Screenshot(&chooser, "RemoteFolderChooserTest.OpensOnTheCacheFolder");
    // The service may list in another order than the one shown, so this checks that a selected row
    // is resolved through the sorted list.
    SelectRow(chooser.FolderList(), "gamma");
    EXPECT_TRUE(chooser.TransferDataFromWindow());
    EXPECT_EQ(root.Path() + "/Photos/gamma", Utf8Of(chooser.GetPath()));
}

TEST(FolderChooserPathsTest, ComponentsOfAStartFolder)
{
    // Doubled and trailing separators leave no empty components. The last argument chooses the
    // backslash form, in which the drive is simply the first component.
    EXPECT_EQ((std::vector<std::string>{"home", "ann", "cache"}), FolderChooserComponents("/home//ann/cache/", false));
    EXPECT_EQ((std::vector<std::string>{}), FolderChooserComponents("/", false));
    EXPECT_EQ((std::vector<std::string>{"a\\b"}), FolderChooserComponents("/a\\b", false))
        << "a backslash is a name's own on a \"/\" service";
    EXPECT_EQ((std::vector<std::string>{"C:", "Users", "ann"}), FolderChooserComponents("C:\\Users\\ann\\", true));
}

TEST_F(RemoteFolderChooserTest, OkAnswersTheCurrentFolderOrTheSelectedSubFolder)
{
    // The same walk twice: without a selection the answer is the folder being shown, with "Music"
    // selected it is that folder's path.
    for (bool selectRow : {false, true}) {
        CVMRemoteFolderChooserDialog chooser(&folders, nullptr, -1, "Select restore directory",
                                             "Choose a remote directory to restore to:");
        int result = harness->RunModal(chooser, [&](wxDialog& shown) {
            WalkToRoot(chooser);
            if (selectRow) {
                SelectRow(chooser.FolderList(), "Music");
            }
            harness->ProcessPending();
            WxTestHarness::Click(shown.FindWindow(wxID_OK));
        });
        EXPECT_EQ(wxID_OK, result);
        EXPECT_EQ(root.Path() + (selectRow ? "/Music" : ""), Utf8Of(chooser.GetPath()));
    }
}

TEST_F(RemoteFolderChooserTest, NewFolderIsMadeOnTheServiceHostAndAnExistingNameAsksAgain)
{
    auto chooser = ShownChooser();
    WalkToRoot(*chooser);

    // An existing name: the box titled with the path, then the name dialog again with the
    // typed text, cancelled.
    MessageBoxAnswers boxes(wxOK);
    std::string askedAgainWith;
    std::string firstTitle;
    std::string firstPrompt;
    {
        // One step for each dialog, in the order they open. The error box between the two is no
        // step here: boxes answers it and keeps its text. The inner scope ends this sequence
        // before the next dialog is driven.
        ModalSequence sequence({
            [&](wxDialog& ask) {
                firstTitle = Utf8Of(ask.GetTitle());
                firstPrompt = corvane_test::WxTestHarness::HasText(&ask, "Please enter a name for the new folder:")
                                  ? "asked"
                                  : "";
                harness->Screenshot(&ask, "RemoteFolderChooserTest.NewFolderName");
                dynamic_cast<wxTextEntryDialog&>(ask).SetValue("Music");
                ask.EndModal(wxID_OK);
            },
            [&](wxDialog& again) {
                askedAgainWith = Utf8Of(dynamic_cast<wxTextEntryDialog&>(again).GetValue());
                again.EndModal(wxID_CANCEL);
            },
        });
        // The dialogs run inside the button's handler, so Press returns once the last of them has
        // closed and the checks below see the final state.
        Press(chooser->FindWindow(CVMRemoteFolderChooserDialog::ID_NEW_FOLDER));
        EXPECT_TRUE(sequence.Done());
        EXPECT_EQ(0, sequence.Unexpected());
    }
    EXPECT_EQ("New Folder", firstTitle) << "a title short enough to be read whole";
    EXPECT_EQ("asked", firstPrompt) << "the prompt asks, the title names";
    EXPECT_EQ((std::vector<std::string>{"Error Creating Remote Folder: " + root.Path() +
                                        "/Music could not be created: something of that name is there already."}),
              boxes.asked);
    EXPECT_EQ("Music", askedAgainWith);
    EXPECT_EQ(root.Path(), Utf8Of(chooser->GetPath())) << "a refused folder changes nothing";

    // A new name: made on disk, and the chooser moves into it.
    harness->DriveNextModalDialog([&](wxDialog& ask) {
        dynamic_cast<wxTextEntryDialog&>(ask).SetValue("Cache");
        ask.EndModal(wxID_OK);
    });
    Press(chooser->FindWindow(CVMRemoteFolderChooserDialog::ID_NEW_FOLDER));
    EXPECT_TRUE(IsFolder(root.Path() + "/Cache"));
    EXPECT_EQ(root.Path() + "/Cache", Utf8Of(chooser->GetPath()));
    // The move into the new folder includes a listing of it, and that listing is the latest call.
    EXPECT_EQ(root.Path() + "/Cache", folders.listed.back());
    EXPECT_TRUE(Rows(chooser->FolderList()).empty());
    // "Music" is here although it was refused: the attempt reached the manager, and the refusal
    // came from there.
    EXPECT_EQ((std::vector<std::string>{root.Path() + "/Music", root.Path() + "/Cache"}), folders.created);

    // A service that fails the call: the exception box, then the name dialog again.
    folders.failCreate = true;
    std::string failureText;
    {
        // Three steps this time, because the failure is shown in a dialog of its own with a
        // CVMErrorPanel, which the sequence has to close itself.
        ModalSequence sequence({
            [&](wxDialog& ask) {
                dynamic_cast<wxTextEntryDialog&>(ask).SetValue("Other");
                ask.EndModal(wxID_OK);
            },
            [&](wxDialog& box) {
                if (auto* panel = WxTestHarness::Find<CVMErrorPanel>(&box)) {
                    failureText = Unwrapped(panel->GetMessageLabel()->GetLabel());
                }
                box.EndModal(wxID_OK);
            },
            [&](wxDialog& again) { again.EndModal(wxID_CANCEL); },
        });
        Press(chooser->FindWindow(CVMRemoteFolderChooserDialog::ID_NEW_FOLDER));
        EXPECT_TRUE(sequence.Done());
        EXPECT_EQ(0, sequence.Unexpected());
    }
    EXPECT_EQ("Error creating new folder", failureText);
    // The chooser stands in "Cache" by now, so that is where "Other" would have been made.
    EXPECT_FALSE(IsFolder(root.Path() + "/Cache/Other"));
    EXPECT_EQ(root.Path() + "/Cache", Utf8Of(chooser->GetPath()));
}

TEST_F(RemoteFolderChooserTest, FailuresShowTheirBoxAndLeaveTheListEmpty)
{
    std::string shown;
    // Shared by both failures below, each overwriting shown. If the dialog has no error panel,
    // shown keeps its former text and the comparison that follows fails.
    auto recordBox = [&](wxDialog& box) {
        if (auto* panel = WxTestHarness::Find<CVMErrorPanel>(&box)) {
            shown = Unwrapped(panel->GetMessageLabel()->GetLabel());
        }
        box.EndModal(wxID_OK);
    };

    // Showing the dialog asks the platform; refused, nothing is listed.
    folders.failPlatform = true;
    // Has to be set up before the chooser is shown, as the box opens during that call and must be
    // answered for it to return.
    harness->DriveNextModalDialog(recordBox);
    auto chooser = ShownChooser();
    EXPECT_EQ("Error obtaining remote platform", shown);
    EXPECT_TRUE(folders.listed.empty()) << "nothing is listed without the platform";
    EXPECT_TRUE(Rows(chooser->FolderList()).empty());

    folders.failPlatform = false;
    // Filling the dialog a second time asks for the platform again and lists the top; without it
    // there would be no rows to walk down.
    ASSERT_TRUE(chooser->TransferDataToWindow());
    WalkToRoot(*chooser);
    // Set after the walk and matched exactly, so the parent can still be listed when the up button
    // is pressed later.
    folders.failingPath = root.Path() + "/Photos";
    harness->DriveNextModalDialog([&](wxDialog& box) {
        harness->Screenshot(&box, "RemoteFolderChooserTest.FailedListingBox");
        recordBox(box);
    });
    Activate(chooser->FolderList(), "Photos");
    EXPECT_EQ("Error obtaining remote directory listing", shown);
    EXPECT_TRUE(Rows(chooser->FolderList()).empty());
    EXPECT_TRUE(chooser->TransferDataFromWindow()) << "OK still answers the folder";
    // The path moves on even though its listing was refused, which is why the up button then leads
    // back to the root and not above it.
    EXPECT_EQ(root.Path() + "/Photos", Utf8Of(chooser->GetPath()));
    Press(chooser->UpButton());
    EXPECT_EQ((std::vector<std::string>{"Music", "Photos"}), [&] {
        std::vector<std::string> rows = Rows(chooser->FolderList());
        std::sort(rows.begin(), rows.end());
        return rows;
    }()) << "going up lists again";
}

TEST_F(RemoteFolderChooserTest, AWindowsServiceAnswersBackslashPathsWithoutALeadingSeparator)
{
    folders.platform = 0;
    // The keys are the exact paths the chooser is expected to ask for: empty for the top, "C:"
    // without a separator after it, then "C:\Users". As the map is not empty, this machine's
    // folders are not consulted.
    folders.windowsFolders = {{"", {"C:", "D:"}}, {"C:", {"Users", "Windows"}}, {"C:\\Users", {"ann"}}};
    auto chooser = ShownChooser();
    EXPECT_EQ("", Utf8Of(chooser->GetPath()));
    EXPECT_EQ((std::vector<std::string>{"C:", "D:"}), Rows(chooser->FolderList()));
    Activate(chooser->FolderList(), "C:");
    Activate(chooser->FolderList(), "Users");
    // The full sequence is compared, so an extra listing or a leading separator would fail here.
    EXPECT_EQ((std::vector<std::string>{"", "C:", "C:\\Users"}), folders.listed);
    // "ann" is selected but not activated, so it is not listed; its name is joined to "C:\Users"
    // when the dialog's data is taken over.
    SelectRow(chooser->FolderList(), "ann");
    EXPECT_TRUE(chooser->TransferDataFromWindow());
    EXPECT_EQ("C:\\Users\\ann", Utf8Of(chooser->GetPath()));
}

}  // namespace
