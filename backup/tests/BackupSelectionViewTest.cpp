// The selection views: the local copy's tree, file table and chosen types, the event texts of
// the monitor's view written out literally, and the dual view's order (a refusal of the local
// copy never reaches the monitor).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BackupSelectionView.h"
#include "BackupSelectionViewLocal.h"
#include "BackupSelectionViewRemote.h"
#include "CVException.h"
#include "VFoundBackupFileList.h"
#include "VelmorFileTypes.h"
#include "VelmorStringArray.h"

namespace {

// The code and text of the exception fn throws; code 0 when it throws none.
template <class F> std::pair<int, std::string> Failure(F fn)
{
    // Only CVException is caught. An exception of another type leaves the helper and fails the
    // test, so a refusal that changes its exception type cannot pass for one of the expected
    // pairs.
    try {
        fn();
    } catch (CVException& e) {
        // The text goes into a std::string in the returned pair, so the caller can compare it
        // after the exception object is gone.
        return {e.code, e.errorDetails.GetString()};
    }
    return {0, ""};
}

// The children of a node as "id:name" in order.
std::vector<std::string> Children(SelectionTreeNode* node)
{
    // Siblings are linked through slot 1 of m_Next, so the walk covers one level only and leaves
    // out grandchildren. The node is dereferenced at once and must not be null.
    std::vector<std::string> names;
    for (SelectionTreeNode* child = node->m_Children.GetFirst(); child != nullptr; child = child->m_Next[1]) {
        names.push_back(std::to_string(child->nodeID) + ":" + child->name.GetString());
    }
    return names;
}

// Builds a five-node tree, root 0 > 1 > (2 > 3, 4), then checks refused calls and a collapse
// against it. The steps share one view, so each count depends on the calls before it.
TEST(BackupSelectionViewTest, LocalTreeAddsCollapsesAndRefuses)
{
    LocalSelectionView local;
    SelectionTreeNode* root = local.GetRootNode();
    // The root exists before anything is added, under id 0. The check is an ASSERT because the
    // pointer is dereferenced just below.
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(root, local.GetNodeByID(0));
    EXPECT_EQ(nodeRoot, root->type);
    EXPECT_EQ(checkNone, root->checkState);

    // Each add returns the id it was given. Parents have to come before their children, since the
    // parent id is looked up during the call: node 1 hangs on root 0, node 2 on 1, node 3 on 2.
    EXPECT_EQ(1, local.AddFolderTreeNode(1, 0, nodeAllFolders, "All Folders", "", true, checkNone, iconFolder, ""));
    EXPECT_EQ(2, local.AddFolderTreeNode(2, 1, nodeFolder, "a", "/a", true, checkUnchecked, iconDrive, ""));
    EXPECT_EQ(3, local.AddFolderTreeNode(3, 2, nodeFolder, "b", "/a/b", false, checkUnchecked, iconFolder, ""));
    EXPECT_EQ(4, local.AddFolderTreeNode(4, 1, nodeUser, "Ann", "", false, checkNone, iconFolder, "ann"));
    SelectionTreeNode* a = local.GetNodeByID(2);
    ASSERT_NE(nullptr, a);
    // Nothing passes a drive flag. Node 2 differs from node 3 here by being added with iconDrive
    // instead of iconFolder.
    EXPECT_TRUE(a->isDrive);
    EXPECT_FALSE(local.GetNodeByID(3)->isDrive);
    EXPECT_EQ("/a/b", std::string(local.GetNodeByID(3)->path));
    EXPECT_EQ("ann", std::string(local.GetNodeByID(4)->data));
    EXPECT_EQ(a, local.GetNodeByID(3)->m_Parent);
    // Children keep the order in which they were added. Node 3 is missing from this list because
    // it sits below node 2.
    EXPECT_EQ((std::vector<std::string>{"2:a", "4:Ann"}), Children(local.GetNodeByID(1)));

    // Refusals change nothing.
    EXPECT_EQ(std::make_pair(static_cast<int>(xAssertFailed), std::string("NULL != parentNode")), Failure([&] {
                  // Id 9 is free, so the unknown parent 77 is the only thing that can be refused
                  // here.
                  local.AddFolderTreeNode(9, 77, nodeFolder, "x", "/x", false, checkUnchecked, iconFolder, "");
              }));
    // The reverse case: parent 1 exists and id 3 is taken. The expected text is the failed
    // condition itself, so rewording that condition in the view breaks this comparison.
    EXPECT_EQ(
        std::make_pair(static_cast<int>(xAssertFailed), std::string("folderTreeHash.Lookup(nodeID) == NULL")),
        Failure([&] { local.AddFolderTreeNode(3, 1, nodeFolder, "x", "/x", false, checkUnchecked, iconFolder, ""); }));
    EXPECT_EQ(std::make_pair(static_cast<int>(xAssertFailed), std::string("NULL != node")),
              Failure([&] { local.SetFolderTreeNodeCheckState(55, checkChecked); }));
    // Ids 0 to 4, with the root counted. A refused add that had already stored or linked its node
    // would show up here or in the child list below.
    EXPECT_EQ(5, local.GetNodeCount());
    EXPECT_EQ("b", std::string(local.GetNodeByID(3)->name));
    EXPECT_EQ((std::vector<std::string>{"2:a", "4:Ann"}), Children(local.GetNodeByID(1)));

    local.SetFolderTreeNodeCheckState(3, checkParentChecked);
    EXPECT_EQ(checkParentChecked, local.GetNodeByID(3)->checkState);

    // -1 and unknown ids change nothing; a collapse drops every descendant, the node stays.
    local.CollapseToPlaceholder(-1);
    // An unknown id is ignored here, while SetFolderTreeNodeCheckState throws for one. Callers can
    // collapse without first checking that the node is there.
    local.CollapseToPlaceholder(99);
    EXPECT_EQ(5, local.GetNodeCount());
    // Nodes 2 and 4 go as children and node 3 as a grandchild, so 5 - 3 leaves the root and node
    // 1. The pointer a refers to a dropped node from here on and must not be used again.
    local.CollapseToPlaceholder(1);
    EXPECT_EQ(2, local.GetNodeCount());
    EXPECT_NE(nullptr, local.GetNodeByID(1));
    EXPECT_EQ(nullptr, local.GetNodeByID(2));
    EXPECT_EQ(nullptr, local.GetNodeByID(3));
    EXPECT_TRUE(Children(local.GetNodeByID(1)).empty());
    // The freed ids may come again (the controller never reuses them, the view does not care).
    EXPECT_EQ(3, local.AddFolderTreeNode(3, 1, nodeFolder, "c", "/c", false, checkUnchecked, iconFolder, ""));
}

TEST(BackupSelectionViewTest, LocalFileTable)
{
    LocalSelectionView local;
    VFoundBackupFileList files;
    files.PutRear(new VFoundBackupFile("a.txt", 5, fileIncluded));
    files.PutRear(new VFoundBackupFile("A.TXT", 6, fileExcluded));
    files.PutRear(new VFoundBackupFile("b", 0, fileNotInList));
    // The batch and the single add fill the same table: three records from the list and one from
    // AddFile give the count of 4.
    local.AddFiles(files);
    local.AddFile("c", 1, fileTypeExcluded);
    EXPECT_EQ(4, local.GetSelectedFileCount());
    ASSERT_NE(nullptr, local.GetSelectedFile("a.txt"));
    EXPECT_EQ(fileIncluded, local.GetSelectedFile("a.txt")->state);
    // Names compare exactly.
    EXPECT_EQ(fileExcluded, local.GetSelectedFile("A.TXT")->state);
    // This spelling differs from both stored names, "a.txt" and "A.TXT", so a lookup that ignored
    // case would find one of them and fail here.
    EXPECT_EQ(nullptr, local.GetSelectedFile("a.TXT"));

    local.SetFileCheckState("b", fileIncluded);
    // Setting the state of a name that is not in the table neither throws nor creates an entry, as
    // the null lookup below confirms.
    local.SetFileCheckState("missing", fileIncluded);
    EXPECT_EQ(fileIncluded, local.GetSelectedFile("b")->state);
    EXPECT_EQ(nullptr, local.GetSelectedFile("missing"));

    // Cleared and filled again many times: the pooled records start from their new values.
    for (int round = 0; round < 3; ++round) {
        // The first round clears the four entries from above, the later rounds clear 300. Every
        // round then adds the same names again, so an entry that outlived the clear would collide
        // with its successor.
        local.ClearFileList();
        EXPECT_EQ(0, local.GetSelectedFileCount());
        EXPECT_EQ(nullptr, local.GetSelectedFile("a.txt"));
        for (int i = 0; i < 300; ++i) {
            // The states cycle through the values 0 to 6, so a record reused in another position
            // is likely to have held a different state before.
            local.AddFile(("f" + std::to_string(i)).c_str(), i, static_cast<BackupFileIncludeState>(i % 7));
        }
        EXPECT_EQ(300, local.GetSelectedFileCount());
        // 299 = 42 * 7 + 2 would be wrong by hand; 42 * 7 is 294, so the last file has state 5.
        EXPECT_EQ(static_cast<BackupFileIncludeState>(299 % 7), local.GetSelectedFile("f299")->state);
        EXPECT_EQ("f17", std::string(local.GetSelectedFile("f17")->fileName));
    }
}

TEST(BackupSelectionViewTest, LocalFileTypeChoices)
{
    LocalSelectionView local;
    // The group number is looked up rather than written out, so the test does not depend on how
    // groups are numbered. Zero would mean that the extension belongs to no group.
    int pictures = GetFileGroupForFile(".jpg");
    ASSERT_NE(0, pictures);
    std::string group = "GROUP-" + std::to_string(pictures);
    // The caller owns the returned array, hence the unique_ptr. Both extensions must be members,
    // because the checks below follow .jpg and .png through the group's changes.
    std::unique_ptr<VelmorStringArray> members(GetExtensionsForGroup(pictures));
    ASSERT_TRUE(members->Contains(".jpg"));
    ASSERT_TRUE(members->Contains(".png"));

    // A key without an entry reads as typeUnchecked, just like one that was unchosen. Only
    // GetFileTypeCount shows whether an entry exists.
    EXPECT_EQ(typeUnchecked, local.GetFileTypeChecked(".never"));
    // Unchoosing what has no entry does nothing, for a group neither.
    local.UpdateFileTypeChecked(group.c_str(), typeUnchecked);
    EXPECT_EQ(0, local.GetFileTypeCount());

    // Letter case makes no difference.
    local.UpdateFileTypeChecked(".JPG", typeChecked);
    EXPECT_EQ(typeChecked, local.GetFileTypeChecked(".jpg"));
    // The entry was made as ".JPG"; choosing ".jpg" finds it again instead of adding a second one,
    // so the count stays at 1.
    local.UpdateFileTypeChecked(".jpg", typeChecked);
    EXPECT_EQ(1, local.GetFileTypeCount());

    // The group takes over its extensions, the one chosen alone too.
    local.UpdateFileTypeChecked(group.c_str(), typeChecked);
    EXPECT_EQ(typeChecked, local.GetFileTypeChecked(group.c_str()));
    EXPECT_EQ(typeCheckedByGroup, local.GetFileTypeChecked(".jpg"));
    EXPECT_EQ(typeCheckedByGroup, local.GetFileTypeChecked(".PNG"));
    // One entry for the group key and one for each member. The earlier .jpg entry is converted,
    // not added again: a group of four extensions would give 5, not 6.
    EXPECT_EQ(1 + members->Count(), local.GetFileTypeCount());
    // Asking for typeChecked keeps the group's mark.
    local.UpdateFileTypeChecked(".png", typeChecked);
    EXPECT_EQ(typeCheckedByGroup, local.GetFileTypeChecked(".png"));

    // Unchoosing the group removes it and every extension of it.
    local.UpdateFileTypeChecked(group.c_str(), typeUnchecked);
    // The separate choice of .jpg made before the group was chosen does not come back. The group's
    // mark replaced it, and unchoosing the group removes the entry.
    EXPECT_EQ(typeUnchecked, local.GetFileTypeChecked(group.c_str()));
    EXPECT_EQ(typeUnchecked, local.GetFileTypeChecked(".jpg"));
    EXPECT_EQ(0, local.GetFileTypeCount());

    // A key longer than an entry holds is kept cut, and found again by its whole text, so
    // that choosing it twice unchooses it.
    const char* longKey = ".abcdefghijklmnopqrstuvwxyz";
    // The key has 27 characters. The lookup two lines down uses its first 19 and reaches the same
    // entry, so cutting must apply to stored and searched keys alike.
    local.UpdateFileTypeChecked(longKey, typeChecked);
    EXPECT_EQ(typeChecked, local.GetFileTypeChecked(longKey));
    EXPECT_EQ(typeChecked, local.GetFileTypeChecked(".abcdefghijklmnopqr"));
    // The second choice has to find the cut entry. Comparing the full text with the stored one
    // would miss it and raise the count to 2.
    local.UpdateFileTypeChecked(longKey, typeChecked);
    EXPECT_EQ(1, local.GetFileTypeCount());
    local.UpdateFileTypeChecked(longKey, typeUnchecked);
    EXPECT_EQ(0, local.GetFileTypeCount());

    local.UpdateFileTypeChecked(".a", typeChecked);
    // The group mark can also be set directly on an extension, without any group entry.
    // ClearTypesList then has to drop both kinds of entry.
    local.UpdateFileTypeChecked(".b", typeCheckedByGroup);
    EXPECT_EQ(typeCheckedByGroup, local.GetFileTypeChecked(".b"));
    local.ClearTypesList();
    EXPECT_EQ(0, local.GetFileTypeCount());
    EXPECT_EQ(typeUnchecked, local.GetFileTypeChecked(".a"));
    // Reused records start clean.
    local.UpdateFileTypeChecked(".c", typeChecked);
    EXPECT_EQ(typeChecked, local.GetFileTypeChecked(".c"));
    EXPECT_EQ(typeUnchecked, local.GetFileTypeChecked(".a"));
}

TEST(BackupSelectionViewTest, RemoteEventTexts)
{
    RemoteSelectionView remote;
    VelmorStringArray extensions(4, 25);
    extensions.Append(".jpg");
    extensions.Append(".jpeg");
    VFoundBackupFileList files;
    // The size is above the 32-bit signed limit of 2147483647. Sizes therefore travel as a string
    // with the prefix _i8: and not as an int member.
    files.PutRear(new VFoundBackupFile("x.txt", 3000000000L, fileNotInList));

    // The calls are stored and run later, more than once each. They capture by reference, so
    // remote, files and extensions must outlive the array, and AddFiles must leave its list intact
    // to give the same text again.
    struct Case {
        std::function<void()> call;
        // The literals fix the enum values as numbers, for example 7 for nodeFolder and 6 for
        // iconFolderPage. Renumbering an enum changes the event text and fails here, even where
        // the code still compiles.
        const char* expected;
    } cases[] = {
        {[&] {
             // Markup characters are escaped in both name and path, so "a<b" arrives as "a&lt;b".
             // The placeholder flag is written as 1, not as true.
             remote.AddFolderTreeNode(7, 1, nodeFolder, "a<b", "/r/a<b", true, checkUnchecked, iconFolderPage, "d");
         },
         "<event type=\"AddFolderTreeNode\"><struct>"
         "<member><name>nodeID</name><value><int>7</int></value></member>"
         "<member><name>parent</name><value><int>1</int></value></member>"
         "<member><name>type</name><value><int>7</int></value></member>"
         "<member><name>name</name><value><string>a&lt;b</string></value></member>"
         "<member><name>path</name><value><string>/r/a&lt;b</string></value></member>"
         "<member><name>placeholder</name><value><boolean>1</boolean></value></member>"
         "<member><name>checkState</name><value><int>1</int></value></member>"
         "<member><name>folderType</name><value><int>6</int></value></member>"
         "<member><name>data</name><value><string>d</string></value></member>"
         "</struct></event>"},
        {[&] { remote.AddFile("f&g", 5000000000L, fileWildcardExcluded); },
         "<event type=\"AddFile\"><struct>"
         "<member><name>filename</name><value><string>f&amp;g</string></value></member>"
         "<member><name>size</name><value><string>_i8:5000000000</string></value></member>"
         "<member><name>checkState</name><value><int>4</int></value></member>"
         "</struct></event>"},
        {[&] { remote.AddFiles(files); },
         "<event type=\"AddFiles\"><struct><member><name>files</name><value><array><data>"
         "<value><struct>"
         "<member><name>filename</name><value><string>x.txt</string></value></member>"
         "<member><name>size</name><value><string>_i8:3000000000</string></value></member>"
         "<member><name>checkState</name><value><int>2</int></value></member>"
         "</struct></value></data></array></value></member></struct></event>"},
        {[&] { remote.ExpandDefaultTreeNode(); }, "<event type=\"ExpandDefaultTreeNode\"></event>"},
        {[&] { remote.SelectTreeNode(12); },
         "<event type=\"SelectTreeNode\"><struct><member><name>nodeID</name><value><int>12</int></value></member>"
         "</struct></event>"},
        {[&] { remote.SetBackupView(viewExcludedFolder); }, "<event type=\"SetBackupView\">6</event>"},
        {[&] { remote.SetBackupOptionsExcludedReason(checkParentManualExcluded); },
         "<event type=\"SetBackupOptionsExcludedReason\">9</event>"},
        {[&] { remote.SetBackupOptionsIncludeType(IncludeListedFiles, false); },
         "<event type=\"SetBackupOptionsIncludeType\"><struct>"
         "<member><name>includeType</name><value><int>3</int></value></member>"
         "<member><name>includeSubdirs</name><value><boolean>0</boolean></value></member>"
         "</struct></event>"},
        {[&] { remote.SetBackupOptionsExcludeFolder(true); },
         "<event type=\"SetBackupOptionsExcludeFolder\">1</event>"},
        {[&] { remote.SetBackupOptionsExcludeFolder(false); },
         "<event type=\"SetBackupOptionsExcludeFolder\">0</event>"},
        {[&] { remote.SetBackupOptionsNetworkShareLogin("u", "p\"w"); },
         "<event type=\"SetBackupOptionsNetworkShareLogin\"><struct>"
         "<member><name>username</name><value><string>u</string></value></member>"
         "<member><name>password</name><value><string>p&quot;w</string></value></member>"
         "</struct></event>"},
        {[&] { remote.CollapseToPlaceholder(-1); }, "<event type=\"CollapseToPlaceholder\">-1</event>"},
        {[&] { remote.SetFolderTreeNodeCheckState(4, checkChildChecked); },
         "<event type=\"SetFolderTreeNodeCheckState\"><struct>"
         "<member><name>nodeID</name><value><int>4</int></value></member>"
         "<member><name>checkState</name><value><int>2</int></value></member>"
         "</struct></event>"},
        {[&] { remote.SetFileCheckState("a.txt", fileExcluded); },
         "<event type=\"SetFileCheckState\"><struct>"
         "<member><name>filename</name><value><string>a.txt</string></value></member>"
         "<member><name>checkState</name><value><int>3</int></value></member>"
         "</struct></event>"},
        {[&] { remote.UpdateFileTypeCount("GROUP-5", 3, 12, &extensions); },
         "<event type=\"UpdateFileTypeCount\"><struct>"
         "<member><name>filename</name><value><string>GROUP-5</string></value></member>"
         "<member><name>count</name><value><int>3</int></value></member>"
         "<member><name>size</name><value><string>_i8:12</string></value></member>"
         "<member><name>list</name><value><array><data><value><string>.jpg</string></value>"
         "<value><string>.jpeg</string></value></data></array></value></member>"
         "</struct></event>"},
        {[&] { remote.UpdateFileTypeCount(".txt", 0, 0, nullptr); },
         "<event type=\"UpdateFileTypeCount\"><struct>"
         "<member><name>filename</name><value><string>.txt</string></value></member>"
         "<member><name>count</name><value><int>0</int></value></member>"
         "<member><name>size</name><value><string>_i8:0</string></value></member>"
         "<member><name>list</name><value><array><data></data></array></value></member>"
         "</struct></event>"},
        {[&] { remote.UpdateFileTypeChecked(".txt", typeCheckedByGroup); },
         "<event type=\"UpdateFileTypeChecked\"><struct>"
         "<member><name>filename</name><value><string>.txt</string></value></member>"
         "<member><name>checkState</name><value><int>2</int></value></member>"
         "</struct></event>"},
        {[&] { remote.ClearFileList(); }, "<event type=\"ClearFileList\"></event>"},
        {[&] { remote.ClearTypesList(); }, "<event type=\"ClearTypesList\"></event>"},
        {[&] { remote.DisplayErrorMessage("line one\nline two", "Title"); },
         "<event type=\"DisplayErrorMessage\"><struct>"
         "<member><name>message</name><value><string>line one&#xA;line two</string></value></member>"
         "<member><name>name</name><value><string>Title</string></value></member>"
         "</struct></event>"},
    };
    std::string all;
    for (const Case& c : cases) {
        // First pass: one call, then one pop, so that a mismatch points to a single event.
        c.call();
        // The limit is far above the length of these texts, so one pop returns all that is queued.
        // It also empties the queue; otherwise the next case would start with this one's text.
        std::string one = remote.PopEvents(1 << 30).GetString();
        EXPECT_EQ(std::string(c.expected), one);
        all += c.expected;
    }
    // The queue keeps every event, equal ones too, in call order.
    for (const Case& c : cases) {
        // Second pass, with nothing popped in between. The clear events are queued like the others
        // and do not remove the events queued before them.
        c.call();
    }
    // Index 5 is the SetBackupView case, so its text is queued twice with other events between.
    // The comparison below uses the same index and must change together with this one.
    cases[5].call();
    // With the 20 cases above this is 21; merging equal events would give 20.
    EXPECT_EQ(static_cast<int>(sizeof(cases) / sizeof(cases[0])) + 1, remote.GetEventCount());
    // Events are joined without a separator, so the popped text is simply the expected texts one
    // after another.
    EXPECT_EQ(all + cases[5].expected, std::string(remote.PopEvents(1 << 30).GetString()));
}

TEST(BackupSelectionViewTest, DualViewCallsTheLocalCopyFirst)
{
    // The dual view is given pointers to both views, so they are declared first and are destroyed
    // after it.
    LocalSelectionView local;
    RemoteSelectionView remote;
    DualBackupSelectionView dual(&local, &remote);
    EXPECT_EQ(5, dual.AddFolderTreeNode(5, 0, nodeAllFolders, "All Folders", "", true, checkNone, iconFolder, ""));
    EXPECT_NE(nullptr, local.GetNodeByID(5));
    // One accepted call gives one event. This is the baseline for the refusals that follow.
    EXPECT_EQ(1, remote.GetEventCount());

    // A repeated id or an unknown parent: the local copy refuses and the monitor hears nothing.
    EXPECT_EQ(xAssertFailed, Failure([&] {
                                 // Id 5 was added above, and its parent 0 exists, so the repeated
                                 // id alone causes the refusal.
                                 dual.AddFolderTreeNode(5, 0, nodeFolder, "x", "/x", false, checkUnchecked, iconFolder,
                                                        "");
                             }).first);
    // Here id 6 is free and parent 9 is unknown. If the monitor were called before the local copy,
    // its event would already be queued when the exception came.
    EXPECT_EQ(xAssertFailed, Failure([&] {
                                 dual.AddFolderTreeNode(6, 9, nodeFolder, "x", "/x", false, checkUnchecked, iconFolder,
                                                        "");
                             }).first);
    EXPECT_EQ(xAssertFailed, Failure([&] { dual.SetFolderTreeNodeCheckState(8, checkChecked); }).first);
    EXPECT_EQ(1, remote.GetEventCount());
    // The root and node 5; the refused adds left nothing behind.
    EXPECT_EQ(2, local.GetNodeCount());

    // Both stay in step.
    dual.AddFile("a", 1, fileIncluded);
    dual.SetFileCheckState("a", fileExcluded);
    dual.UpdateFileTypeChecked(".doc", typeChecked);
    // The local copy ignores -1, but the call does not throw, so it is still passed on and counts
    // as an event.
    dual.CollapseToPlaceholder(-1);
    dual.SetFolderTreeNodeCheckState(5, checkChildChecked);
    EXPECT_EQ(fileExcluded, local.GetSelectedFile("a")->state);
    EXPECT_EQ(typeChecked, local.GetFileTypeChecked(".doc"));
    EXPECT_EQ(checkChildChecked, local.GetNodeByID(5)->checkState);
    // One event from the first add plus five from the calls above, the collapse with -1 included.
    // The three refused calls add none.
    EXPECT_EQ(6, remote.GetEventCount());
}

}  // namespace
