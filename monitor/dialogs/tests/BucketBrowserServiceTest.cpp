// The remote folder browser against a real service manager running a disk on the local Swift
// peer: the archive of old versions is hidden, a folder is read once, SearchForPath reads the two
// levels on its way, a failed listing shows the exception box and leaves the folder empty. The
// failure is injected in front of the real manager for one path.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "BucketBrowserDialog.h"
#include "BucketBrowserTreeCtrl.h"
#include "CVMErrorPanel.h"
#include "CorvaneBase.h"
#include "FakeMonitorAppServices.h"
#include "ManagerTestSupport.h"
#include "StubManager.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"

using corvane_test::WxTestHarness;

namespace {

// The real manager's listings, counted per path; one path fails as a lost service would.
class CountingListings : public dialogs_test::StubManager {
public:
    // The real manager is borrowed, not owned, and must outlive this object.
    explicit CountingListings(ICVManager* real) : m_Real(real) {}
    DirectoryList* GetDirectoryListing(int diskId, const char* path) override
    {
        // The count goes up before the failure check, so a refused listing counts as a read too.
        // The failure test relies on this to see that a refused folder is not asked for again.
        ++reads[path];
        if (failingPath == path) {
            throw CVException(xFailed, __FILE__, __LINE__, "", "xFailed", nullptr, "The listing was refused");
        }
        return m_Real->GetDirectoryListing(diskId, path);
    }
    std::map<std::string, int> reads;
    // The start value must differ from every path the tests ask for. An empty string would not do,
    // because the tree lists its root under the path "" and that listing would be refused.
    std::string failingPath = "\x01";

private:
    ICVManager* m_Real;
};

// Collects the direct children in the tree's own order, without expanding anything. The cookie
// carries the position from one call to the next, so both calls must share it.
std::vector<std::string> ChildLabels(wxTreeCtrl* tree, const wxTreeItemId& item)
{
    std::vector<std::string> labels;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree->GetFirstChild(item, cookie); child.IsOk(); child = tree->GetNextChild(item, cookie)) {
        labels.push_back(Utf8Of(tree->GetItemText(child)));
    }
    return labels;
}

// Starts a real manager with one new disk and fills it with a small folder tree. The tests work
// through the manager, wrapped in CountingListings, and the disk's id.
class BucketBrowserServiceTest : public managertest::ManagerTest {
protected:
    void SetUp() override
    {
        managertest::ManagerTest::SetUp();
        // A skip or a failed assertion in the base SetUp returns only from that function, so it
        // has to be noticed here before the manager is used.
        if (IsSkipped() || HasFailure()) {
            return;
        }
        harness = &WxTestHarness::Get();
        std::string bucket = NewBucket("browser");
        MakeManager();
        manager->SetConfig(Settings({bucket}));
        manager->Startup();
        ASSERT_EQ(1u, manager->GetBucketManagers().size());
        BucketManager* disk = manager->GetBucketManagers().at(0);
        diskId = disk->GetBucketConfig()->bucketID.value;
        CorvaneAPI& api = *disk->GetCorvaneBase();
        // Parents stand before their children in this list. The archive gets a subfolder as well,
        // so it is not just an empty folder that is hidden.
        for (const char* folder : {"/Documents", "/Documents/Letters", "/Documents/Letters/2025", "/Music", "/Empty",
                                   "/~VersionArchive", "/~VersionArchive/Documents"}) {
            api.CreateDirectory(folder, 0);
        }
    }

    WxTestHarness* harness = nullptr;
    FakeMonitorAppServices services;
    int diskId = 0;
};

TEST_F(BucketBrowserServiceTest, ReadsFoldersLazilyOnceAndHidesTheArchive)
{
    // Declared before the dialog and so destroyed after it: the tree still asks for listings when
    // folders are opened later.
    CountingListings listings(manager);
    BucketBrowserDialog dialog(nullptr, wxID_ANY, "Choose Remote Sync Path",
                               "Choose a path in the online disk for files from this sync folder:", "/ignored");
    // The lambda turns the exception into its code, with 0 standing for "nothing thrown". The
    // refused Init leaves the dialog usable, as the second Init on the same object shows.
    EXPECT_EQ(xAssertFailed, [&] {
        try {
            dialog.Init(nullptr, diskId);
        } catch (CVException& e) {
            return e.code;
        }
        return CVExceptionCode(0);
    }());
    dialog.Init(&listings, diskId);
    BucketBrowserTreeCtrl* tree = dialog.GetTree();
    wxTreeItemId root = tree->GetRootItem();
    std::vector<std::string> top = ChildLabels(tree, root);
    // Sorted so that the check does not depend on the order in which the folders were listed.
    std::sort(top.begin(), top.end());
    EXPECT_EQ((std::vector<std::string>{"Documents", "Empty", "Music"}), top) << "the archive is hidden";
    // Comparing the whole map proves that the root was read once and that no top-level folder was
    // read ahead.
    EXPECT_EQ((std::map<std::string, int>{{"", 1}}), listings.reads);
    tree->UnselectAll();
    EXPECT_EQ("", Utf8Of(dialog.GetSelectedPath())) << "nothing selected";

    // Opening a folder twice reads it once.
    wxTreeItemId documents = tree->SearchForPath(root, "/Documents");
    ASSERT_TRUE(documents.IsOk());
    // Indexing the map adds an entry of 0 for a path that was not read, so the comparison of the
    // whole map has to come before this line.
    EXPECT_EQ(0, listings.reads["/Documents"]) << "found at the top level: nothing read yet";
    int result = harness->RunModal(dialog, [&](wxDialog& shown) {
        tree->Expand(documents);
        tree->Collapse(documents);
        tree->Expand(documents);
        EXPECT_EQ((std::vector<std::string>{"Letters"}), ChildLabels(tree, documents));
        // The search finds this folder among the root's children without reading it; its single
        // read comes from the Expand below.
        wxTreeItemId empty = tree->SearchForPath(root, "/Empty");
        ASSERT_TRUE(empty.IsOk());
        tree->Expand(empty);
        EXPECT_EQ(0u, tree->GetChildrenCount(empty)) << "an empty folder shows no children";
        wxTreeItemIdValue cookie;
        tree->SelectItem(tree->GetFirstChild(documents, cookie));
        harness->ProcessPending();
        harness->Screenshot(&shown);
        WxTestHarness::Click(shown.FindWindow(wxID_OK));
    });
    EXPECT_EQ(wxID_OK, result);
    EXPECT_EQ(1, listings.reads["/Documents"]);
    EXPECT_EQ(1, listings.reads["/Empty"]);
    // The dialog has been closed but still exists, so the selection can be read after the modal
    // run, as a caller would do it.
    EXPECT_EQ("/Documents/Letters", Utf8Of(dialog.GetSelectedPath()));
}

TEST_F(BucketBrowserServiceTest, SearchForPathOpensTwoLevelsAndAFailedListingShowsABox)
{
    CountingListings listings(manager);
    // The frame owns the tree and is on the heap, because wxWidgets deletes a window itself after
    // Destroy.
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Excluded folders");
    auto* tree = new BucketBrowserTreeCtrl(frame);
    tree->Init(&listings, diskId);
    wxTreeItemId root = tree->GetRootItem();

    // Three path parts take two listings: "/Documents" to find Letters and "/Documents/Letters" to
    // find 2025. The last part is only matched by name among its parent's children and is not
    // read.
    wxTreeItemId inner = tree->SearchForPath(root, "/Documents/Letters/2025");
    ASSERT_TRUE(inner.IsOk());
    EXPECT_EQ("2025", Utf8Of(tree->GetItemText(inner)));
    EXPECT_EQ(1, listings.reads["/Documents"]);
    EXPECT_EQ(1, listings.reads["/Documents/Letters"]);
    EXPECT_EQ(0, listings.reads["/Documents/Letters/2025"]);
    EXPECT_FALSE(tree->SearchForPath(root, "/Documents/Nothing").IsOk());
    // A part must match a whole folder name: "/Doc" does not find Documents.
    EXPECT_FALSE(tree->SearchForPath(root, "/Doc").IsOk());
    EXPECT_EQ(1, listings.reads["/Documents"]) << "read folders are not read again";

    // A failed listing: the box, and the folder stays without children for good.
    listings.failingPath = "/Music";
    std::string shownMessage;
    // The handler has to be in place before the search, because the box opens inside
    // SearchForPath, which does not return until the box is closed.
    harness->DriveNextModalDialog([&](wxDialog& box) {
        if (auto* panel = WxTestHarness::Find<CVMErrorPanel>(&box)) {
            shownMessage = Unwrapped(panel->GetMessageLabel()->GetLabel());
        }
        harness->Screenshot(&box, "BucketBrowserServiceTest.FailedListingBox");
        box.EndModal(wxID_OK);
    });
    // Looking for Albums needs the listing of "/Music", which is refused. The search then ends
    // with an invalid item instead of an exception.
    EXPECT_FALSE(tree->SearchForPath(root, "/Music/Albums").IsOk());
    EXPECT_EQ("Error getting remote directory listing", shownMessage);
    wxTreeItemId music = tree->SearchForPath(root, "/Music");
    ASSERT_TRUE(music.IsOk());
    EXPECT_EQ(0u, tree->GetChildrenCount(music));
    tree->Expand(music);
    // The one read is the refused one: neither the later search nor Expand asked again.
    EXPECT_EQ(1, listings.reads["/Music"]);

    tree->SelectItem(inner);
    EXPECT_EQ("/Documents/Letters/2025", Utf8Of(tree->GetSelectedPath()));
    EXPECT_EQ(xAssertFailed, [&] {
        try {
            tree->SearchForPath(root, nullptr);
        } catch (CVException& e) {
            return e.code;
        }
        return CVExceptionCode(0);
    }());
    frame->SetSize(360, 300);
    ASSERT_TRUE(harness->ShowAndWait(frame));
    harness->Screenshot(frame);
    // Destroy only queues the frame for deletion. The pending work is run while listings, which
    // the tree uses, still exists.
    frame->Destroy();
    harness->ProcessPending();
}

TEST(BucketNameValidatorTest, OnlyLowerCaseLettersDigitsAndHyphensPass)
{
    // IsValid returns an error message, so an empty result means that the name passes. The last
    // name ends in a lower-case letter outside a to z and has to fail as well.
    wxTextValidator validator = GetBucketNameValidator();
    struct Case {
        const char* name;
        bool passes;
    } cases[] = {{"my-disk-2", true}, {"My-disk", false}, {"my disk", false}, {"disk_1", false}, {"d\xc3\xa9", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.passes, validator.IsValid(wxString::FromUTF8(c.name)).empty()) << c.name;
    }
}

}  // namespace
