// The monitor's selection proxies: against the service's real selection controller and job
// oracle over real folders (over HTTP and over the relay), and against canned answers made by
// the service's own remote view for the replay of every event type, an unknown event, a view
// that throws and a replay started from inside a view operation. The wire form of the calls,
// each operation's failure policy against an unreachable service, and the deletion of every
// handed-over object on every path (sanitizer runs).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BackupJobOracleProxy.h"
#include "BackupSelectionProxy.h"
#include "BackupSelectionViewRemote.h"
#include "FoundationTestUtil.h"
#include "ServiceBench.h"
#include "VFoundBackupFileList.h"

using servicebench::CannedTransport;
using servicebench::Carrier;
using servicebench::Reports;
using servicebench::ResponseText;
using servicebench::ServiceBench;

namespace {

// ASSERT_EQ returns from this helper only: a folder that cannot be made is recorded as a failure,
// but the calling test or SetUp runs on.
void MakeDir(const std::string& path)
{
    ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path;
}

// The file holds exactly `size` bytes, because the tests compare sizes: the 3 and 5 bytes made in
// SetUp come back as the oracle's total of 8.
void MakeFile(const std::string& path, size_t size)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    std::string data(size, 'x');
    ASSERT_EQ(static_cast<ssize_t>(size), write(fd, data.data(), size));
    close(fd);
}

// Includes all files and the subfolders, which is why a count of beta also takes in beta/inner.
// The base path "/base/" is only a starting value; the advanced options test replaces it with
// "/other/".
BackupDirectoryConfig* MakeFolder(const std::string& path)
{
    auto* folder = new BackupDirectoryConfig;
    folder->directoryName.value = path.c_str();
    folder->basePath.value = "/base/";
    folder->includeType.value = IncludeAllFiles;
    folder->includeSubdirs.value = true;
    return folder;
}

// Returns a raw pointer because the tests hand the job over to BackupSelectionProxy::Init or to
// the oracle proxy's constructor, which delete it even when their call fails. An empty list gives
// a job without folders. The name "Nightly" is looked for again in the job that the service gives
// back.
BackupJobConfig* MakeJob(const std::vector<std::string>& folders)
{
    auto* job = new BackupJobConfig;
    job->jobName.value = "Nightly";
    for (const std::string& path : folders) {
        job->AddBackupDirectoryConfig(MakeFolder(path));
    }
    return job;
}

// The result belongs to the caller. Init takes it over as the mount paths; for calls that only
// borrow an array the tests wrap it in a unique_ptr. An empty list gives an empty array, not null,
// so the two cases can be tested apart.
VelmorStringArray* Strings(const std::vector<std::string>& texts)
{
    auto* strings = new VelmorStringArray(4, 25);
    for (const std::string& text : texts) {
        strings->Append(text.c_str());
    }
    return strings;
}

// Null and an empty array both give an empty text, so a recorded line cannot tell them apart. The
// strings ".jpg" and ".png" give ".jpg,.png".
std::string Join(const VelmorStringArray* strings)
{
    std::string text;
    for (int i = 0; strings != nullptr && i < strings->Count(); ++i) {
        text += (i > 0 ? "," : "") + std::string(strings->GetAt(i)->GetString());
    }
    return text;
}

// The monitor's dialog: one line per view operation, and a mirror of the folder tree (id to
// path and check state).
class RecordingView : public IBackupSelectionView {
public:
    // Enums and booleans are written as their numbers, and empty texts leave their separating
    // spaces standing, so an expected line must contain those spaces too. The node's identifier is
    // returned unchanged, so the identifiers in the mirror are the ones the proxy's calls take.
    int AddFolderTreeNode(int nodeID, int parent, BackupNodeType type, const char* name, const char* path,
                          bool placeholder, BackupNodeCheckState checkState, FolderIconType folderType,
                          const char* data) override
    {
        // The mirror is updated before Add, because Add runs the hook, which may throw or start
        // another replay.
        paths[nodeID] = path;
        states[nodeID] = checkState;
        Add("AddFolderTreeNode " + std::to_string(nodeID) + " " + std::to_string(parent) + " " +
            std::to_string(type) + " " + name + " " + path + " " + std::to_string(placeholder) + " " +
            std::to_string(checkState) + " " + std::to_string(folderType) + " " + data);
        return nodeID;
    }
    void AddFile(const char* filename, int64_t size, BackupFileIncludeState state) override
    {
        Add(std::string("AddFile ") + filename + " " + std::to_string(size) + " " + std::to_string(state));
    }
    // A whole batch becomes one line, with each file as name:size:state, whereas AddFile separates
    // the same three values by spaces. A test that accepts either way of sending a file has to
    // look for both forms.
    void AddFiles(VFoundBackupFileList& files) override
    {
        std::string line = "AddFiles";
        for (VFoundBackupFile* file = files.GetFirst(); file != nullptr; file = file->m_Next[0]) {
            line += std::string(" ") + file->name.GetString() + ":" + std::to_string(file->size) + ":" +
                    std::to_string(file->includeState);
        }
        Add(line);
    }
    void ExpandDefaultTreeNode() override { Add("ExpandDefaultTreeNode"); }
    void SelectTreeNode(int nodeID) override { Add("SelectTreeNode " + std::to_string(nodeID)); }
    void SetBackupView(BackupViewType view) override { Add("SetBackupView " + std::to_string(view)); }
    void SetBackupOptionsExcludedReason(BackupNodeCheckState reason) override
    {
        Add("SetBackupOptionsExcludedReason " + std::to_string(reason));
    }
    void SetBackupOptionsIncludeType(IncludeTypeSetting includeType, bool includeSubdirs) override
    {
        Add("SetBackupOptionsIncludeType " + std::to_string(includeType) + " " + std::to_string(includeSubdirs));
    }
    void SetBackupOptionsExcludeFolder(bool excluded) override
    {
        Add("SetBackupOptionsExcludeFolder " + std::to_string(excluded));
    }
    void SetBackupOptionsNetworkShareLogin(const char* username, const char* password) override
    {
        Add(std::string("SetBackupOptionsNetworkShareLogin ") + username + " " + password);
    }
    // Leaves the mirror alone: Id still finds the nodes that were below a collapsed folder.
    void CollapseToPlaceholder(int nodeID) override { Add("CollapseToPlaceholder " + std::to_string(nodeID)); }
    void SetFolderTreeNodeCheckState(int nodeID, BackupNodeCheckState state) override
    {
        states[nodeID] = state;
        Add("SetFolderTreeNodeCheckState " + std::to_string(nodeID) + " " + std::to_string(state));
    }
    void SetFileCheckState(const char* filename, BackupFileIncludeState state) override
    {
        Add(std::string("SetFileCheckState ") + filename + " " + std::to_string(state));
    }
    void UpdateFileTypeCount(const char* typeKey, int count, int64_t size, VelmorStringArray* extensions) override
    {
        Add(std::string("UpdateFileTypeCount ") + typeKey + " " + std::to_string(count) + " " + std::to_string(size) +
            " [" + Join(extensions) + "]");
    }
    void UpdateFileTypeChecked(const char* typeKey, FileTypeCheckState state) override
    {
        Add(std::string("UpdateFileTypeChecked ") + typeKey + " " + std::to_string(state));
    }
    void ClearFileList() override { Add("ClearFileList"); }
    void ClearTypesList() override { Add("ClearTypesList"); }
    void DisplayErrorMessage(const char* message, const char* title) override
    {
        Add(std::string("DisplayErrorMessage ") + message + " | " + title);
    }

    // The id of the folder node of `path`, or -1.
    int Id(const std::string& path) const
    {
        // Goes through the nodes in ascending order of identifier, so if two nodes share a path
        // the lower identifier is returned.
        for (const auto& [id, nodePath] : paths) {
            if (nodePath == path) {
                return id;
            }
        }
        return -1;
    }

    // Tests may clear this to look at a single action; the two maps below keep the tree built up
    // so far.
    std::vector<std::string> lines;
    std::map<int, std::string> paths;
    // Reading with [] inserts a zero state for an unknown identifier, so the tests first assert
    // that Id did not return -1.
    std::map<int, int> states;
    // Runs after each line is recorded.
    std::function<void(const std::string&)> hook;

private:
    // The line is stored before the hook runs, so an operation whose hook throws still appears in
    // `lines`. The hook may also lead back into Add: `line` refers to the caller's string, not to
    // an element of the vector, and stays valid when the vector grows.
    void Add(const std::string& line)
    {
        lines.push_back(line);
        if (hook) {
            hook(line);
        }
    }
};

// Fetches and replays until an answer brings nothing new to the view.
void Drain(BackupSelectionProxy& proxy, const RecordingView& view)
{
    // The limit turns a service that never falls quiet into a test failure instead of a hang.
    for (int i = 0; i < 100; ++i) {
        // The number of lines is the only sign of progress: one round of fetch and replay that
        // adds none ends the loop.
        size_t before = view.lines.size();
        proxy.ThinkBackground();
        proxy.ThinkForeground();
        if (view.lines.size() == before) {
            return;
        }
    }
    // Records the failure without leaving the test, which then goes on to its own checks.
    ADD_FAILURE() << "the service kept sending events";
}

// ---------------------------------------------------------------------------------------------
// Against the service's controller and oracle

class SelectionServiceTest : public ::testing::TestWithParam<Carrier> {
protected:
    // Builds the tree that the expected numbers rest on: beta holds one.txt with 3 bytes directly
    // and two.jpg with 5 bytes one level down, so beta with its subfolders has 2 files and 8
    // bytes. The folder mnt is there to be named as a mount path and left out of the listing.
    void SetUp() override
    {
        m_Bench = std::make_unique<ServiceBench>(GetParam());
        m_Bench->Hello();
        root = m_Temp / "root";
        MakeDir(root);
        MakeDir(root + "/alpha");
        MakeDir(root + "/beta");
        MakeDir(root + "/beta/inner");
        MakeDir(root + "/mnt");
        MakeFile(root + "/beta/one.txt", 3);
        MakeFile(root + "/beta/inner/two.jpg", 5);
    }
    // Ends the service before the fixture's members are destroyed, the temporary folder among
    // them.
    void TearDown() override { m_Bench.reset(); }

    // The service's controller's check state of the folder `path`.
    BackupNodeCheckState ServiceState(BackupSelectionController* controller, const std::string& path)
    {
        // A depth-first search held in a std::function, because a lambda has no name of its own by
        // which it could call itself.
        std::function<SelectionTreeNode*(SelectionTreeNode*)> find = [&](SelectionTreeNode* node) -> SelectionTreeNode* {
            // The type is compared as well as the path, so a node of another type with the same
            // path is passed over.
            if (node->type == nodeFolder && path == node->path.GetString()) {
                return node;
            }
            // The children of a tree node are chained through m_Next[1], unlike the file list in
            // AddFiles, which is chained through m_Next[0].
            for (SelectionTreeNode* child = node->m_Children.GetFirst(); child != nullptr; child = child->m_Next[1]) {
                if (SelectionTreeNode* found = find(child)) {
                    return found;
                }
            }
            return nullptr;
        };
        SelectionTreeNode* node = find(controller->GetLocalView().GetRootNode());
        // A folder the service's tree does not hold gives checkNone, so the caller's comparison
        // fails with the path in its message instead of a null pointer being read.
        return node != nullptr ? node->checkState : checkNone;
    }

    testutil::TempDir m_Temp;
    std::string root;
    std::unique_ptr<ServiceBench> m_Bench;
};

TEST_P(SelectionServiceTest, DrivesTheControllerAndReplaysItsViewOnTheDialog)
{
    std::unique_ptr<BackupSelectionProxy> proxy(BackupSelectionProxy::Create());
    int handle = proxy->GetObjectHandle();
    // The bench finds the service's own object by the handle the proxy was given, which lets the
    // test compare the state on both sides of the connection.
    auto* controller = m_Bench->ObjectOf<BackupSelectionController>(handle);
    ASSERT_NE(nullptr, controller);
    // Set before the tree is first expanded, so that "All Folders" lists the temporary tree and
    // the result does not depend on the machine's own folders.
    controller->SetAllFoldersRootForTesting(root.c_str());

    RecordingView view;
    // One mount path lies in the tree and must vanish from the listing; "/elsewhere" lies outside
    // it and must do no harm. The job and the array belong to the proxy from here on.
    proxy->Init(&view, MakeJob({root + "/beta"}), Strings({root + "/mnt", "/elsewhere"}), "nobody-here");
    Drain(*proxy, view);
    // Only the placeholder node is sent until somebody expands it. Its path and its data are
    // empty, hence the two spaces after "All Folders" and the space at the end of the line.
    ASSERT_EQ((std::vector<std::string>{"AddFolderTreeNode 1 0 4 All Folders  1 0 0 ", "ExpandDefaultTreeNode"}),
              view.lines);

    // Expanding "All Folders" lists the folders without the mount folder, beta checked.
    proxy->ExpandPlaceholderParent(1);
    Drain(*proxy, view);
    // Fatal checks, because the state lookups below would otherwise insert an entry for -1 and
    // compare that.
    ASSERT_NE(-1, view.Id(root + "/alpha"));
    ASSERT_NE(-1, view.Id(root + "/beta"));
    EXPECT_EQ(-1, view.Id(root + "/mnt"));
    EXPECT_EQ(checkUnchecked, view.states[view.Id(root + "/alpha")]);
    EXPECT_EQ(checkChecked, view.states[view.Id(root + "/beta")]);

    // A click on alpha checks it in the service and on the dialog alike.
    proxy->OnNodeChecked(view.Id(root + "/alpha"));
    Drain(*proxy, view);
    // Beta is checked again to show that the click on alpha did not disturb it. The second
    // comparison goes to the service's tree, so a dialog that merely looks right is not enough.
    for (const std::string& path : {root + "/alpha", root + "/beta"}) {
        EXPECT_EQ(checkChecked, view.states[view.Id(path)]) << path;
        EXPECT_EQ(ServiceState(controller, path), view.states[view.Id(path)]) << path;
    }
    // The service builds this job from its current tree and the caller owns the result. The click
    // on alpha must have added a folder to the one that Init sent.
    std::unique_ptr<BackupJobConfig> job(proxy->CreateBackupJobConfig());
    // A set, because the order of the folders in the job is not part of what is checked.
    std::set<std::string> folders;
    for (int i = 0; i < job->backupDirectories.Count(); ++i) {
        folders.insert(job->backupDirectories.GetAt(i)->directoryName.value.GetString());
    }
    EXPECT_EQ((std::set<std::string>{root + "/alpha", root + "/beta"}), folders);
    EXPECT_STREQ("Nightly", job->jobName.value.GetString());

    // Selecting beta lists its file (the only file directly in it) on the dialog.
    view.lines.clear();
    proxy->OnSelectedNodeChanged(view.Id(root + "/beta"), true);
    Drain(*proxy, view);
    bool listed = false;
    for (const std::string& line : view.lines) {
        // The service may send the file in a batch ("one.txt:3:0") or alone ("AddFile one.txt 3
        // 0"); both are right. The 3 is the size and the 0 is fileIncluded.
        listed = listed || line.find("one.txt:3:0") != std::string::npos || line == "AddFile one.txt 3 0";
    }
    EXPECT_TRUE(listed) << testing::PrintToString(view.lines);

    // The advanced options of beta, as the service holds them, added to what the caller has.
    CStr basePath("unchanged");
    VelmorStringArray folderWildcards(4, 25);
    VelmorStringArray fileWildcards(4, 25);
    // An entry that is there beforehand shows that the wildcards of the answer are appended
    // ("kept,*.bak"), while the base path is replaced.
    fileWildcards.Append("kept");
    // Starts as the opposite of the value sent below, so the false that is expected later can only
    // come from the answer.
    bool unchanged = true;
    // The two temporary unique_ptrs live until the end of the full expression, thus until the call
    // has returned, and then delete the arrays: this call only borrows them, unlike Init.
    proxy->OnBackupAdvancedOptionsChanged(view.Id(root + "/beta"), "/other/", *std::unique_ptr<VelmorStringArray>(
                                                                                 Strings({"cache", "tmp"})),
                                          *std::unique_ptr<VelmorStringArray>(Strings({"*.bak"})), false);
    proxy->GetBackupAdvancedOptions(view.Id(root + "/beta"), basePath, folderWildcards, fileWildcards, unchanged);
    EXPECT_STREQ("/other/", basePath.GetString());
    EXPECT_EQ("cache,tmp", Join(&folderWildcards));
    EXPECT_EQ("kept,*.bak", Join(&fileWildcards));
    EXPECT_FALSE(unchanged);

    // The proxy's destructor calls backupsel.Delete and waits for the answer, so the service's
    // object must be gone by the next line.
    proxy.reset();
    EXPECT_EQ(nullptr, m_Bench->ObjectOf<BackupSelectionController>(handle));
}

TEST_P(SelectionServiceTest, OracleCountsAFolderAndIsRemovedWhenDestroyed)
{
    std::unique_ptr<BackupJobOracleProxy> oracle(new BackupJobOracleProxy(MakeJob({root + "/beta"})));
    int handle = oracle->GetObjectHandle();
    ASSERT_NE(nullptr, m_Bench->ObjectOf<BackupJobOracle>(handle));

    std::unique_ptr<BackupDirectoryConfig> folder(MakeFolder(root + "/beta"));
    // The folder is only lent for the call; the unique_ptr still deletes it at the end of the
    // test.
    oracle->StartBackupEnumeration(folder.get(), true);
    // The enumeration goes on after the starting call has returned, so the test polls for its end.
    // The check is fatal because counts read earlier could be partial.
    ASSERT_TRUE(servicebench::WaitFor([&] { return !oracle->BackupEnumerationActive(); }));
    // Neither -1 can be a real count or size, so both values must have been written by the call.
    int count = -1;
    int64_t size = -1;
    oracle->GetEnumerationCounts(count, size);
    // one.txt and inner/two.jpg make 2 files, and 3 + 5 bytes make 8; without the subfolder it
    // would be 1 and 3.
    EXPECT_EQ(2, count);
    EXPECT_EQ(8, size);

    // Cancelling also discards the finished result: the counts go back from 2 and 8 to 0.
    oracle->CancelBackupEnumeration();
    oracle->GetEnumerationCounts(count, size);
    EXPECT_EQ(0, count);
    EXPECT_EQ(0, size);
    EXPECT_FALSE(oracle->BackupEnumerationActive());

    oracle.reset();
    EXPECT_EQ(nullptr, m_Bench->ObjectOf<BackupJobOracle>(handle));
}

// Runs each test of the fixture twice, once over each carrier, with the carrier's name in the name
// of the test.
INSTANTIATE_TEST_SUITE_P(Carriers, SelectionServiceTest, ::testing::Values(Carrier::HTTP, Carrier::Relay),
                         servicebench::CarrierName);

// ---------------------------------------------------------------------------------------------
// Against canned answers

class SelectionAnswerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The raw pointer is kept so that tests can queue answers and read back the calls while
        // the transport is installed.
        m_Transport = new CannedTransport();
        servicebench::InstallTransport(m_Transport);
        // Answers without parameters for the calls that happen around nearly every test: Init, and
        // the Delete that each proxy's destructor sends. Without them those calls would fail as an
        // unreachable service does.
        for (const char* method : {"backupsel.Delete", "bjo.Delete", "backupsel.Init"}) {
            m_Transport->answers[method].push_back(ResponseText({}));
        }
    }
    void TearDown() override { servicebench::InstallTransport(nullptr); }

    // A think answer holding `events` as the service's answer does.
    void QueueThink(const std::string& events) { m_Transport->answers["backupsel.Think"].push_back(Think(events)); }
    static std::string Think(const std::string& events) { return ResponseText({{"events", events}}); }

    // The events the service's remote view queues for the operations `write` calls.
    static std::string Events(const std::function<void(RemoteSelectionView&)>& write)
    {
        // The service's own writer makes the event texts, so a change to the wire form on only one
        // side shows up in these tests.
        RemoteSelectionView remote;
        write(remote);
        return remote.PopEvents(1 << 20).GetString();
    }

    CannedTransport* m_Transport;
};

TEST_F(SelectionAnswerTest, EveryEventTypeIsReplayedOnTheView)
{
    std::string events = Events([](RemoteSelectionView& v) {
        // The accented letter and the characters <&> have to survive XML escaping and parsing in
        // both the name and the path.
        v.AddFolderTreeNode(4, 1, nodeFolder, "caf\xc3\xa9 <&>", "/home/caf\xc3\xa9 <&>", true, checkChildChecked,
                            iconFolderHeart, "user");
        v.ExpandDefaultTreeNode();
        v.SelectTreeNode(4);
        v.SetBackupView(viewBackupOptions);
        v.SetBackupOptionsIncludeType(IncludeListedTypes, true);
        v.SetBackupOptionsExcludeFolder(true);
        v.SetBackupOptionsNetworkShareLogin("alice", "s3cret");
        v.SetBackupOptionsExcludedReason(checkManualExcluded);
        v.SetFolderTreeNodeCheckState(4, checkChecked);
        // 5000000000 does not fit in 32 bits. The 4294967296 below is exactly 2 to the power of 32
        // and would arrive as 0 if a size were cut to 32 bits anywhere on the way.
        v.AddFile("a.txt", 5000000000LL, fileNotInList);
        VFoundBackupFileList files;
        files.PutRear(new VFoundBackupFile("b.jpg", 7, fileIncluded));
        files.PutRear(new VFoundBackupFile("c d.png", 4294967296LL, fileFolderNotIncluded));
        v.AddFiles(files);
        v.ClearFileList();
        v.SetFileCheckState("a.txt", fileIncluded);
        std::unique_ptr<VelmorStringArray> extensions(Strings({".jpg", ".png"}));
        v.UpdateFileTypeCount("Pictures", 2, 6000000000LL, extensions.get());
        // A file type without an extension list: the replay must cope with null at the writer and
        // shows it as "[]".
        v.UpdateFileTypeCount("Other", 0, 0, nullptr);
        v.UpdateFileTypeChecked("Pictures", typeCheckedByGroup);
        v.ClearTypesList();
        v.CollapseToPlaceholder(-1);
        v.DisplayErrorMessage("Folder is gone.", "Backup");
    });
    QueueThink(events);
    RecordingView view;
    // Takes a handle directly and sends no call, whereas Create first has the service make the
    // object.
    BackupSelectionProxy proxy(5);
    proxy.Init(&view, MakeJob({}), nullptr, "alice");
    // Only fetches the answer and queues it; the view is first touched by ThinkForeground, which
    // replays what is queued.
    proxy.ThinkBackground();
    proxy.ThinkForeground();
    // The first line reads as node 4 under parent 1, type 7 (nodeFolder), placeholder 1, check
    // state 2 (checkChildChecked), icon 2 (iconFolderHeart) and data "user". The remaining lines
    // must come in the order in which the events were written.
    EXPECT_EQ((std::vector<std::string>{
                  "AddFolderTreeNode 4 1 7 caf\xc3\xa9 <&> /home/caf\xc3\xa9 <&> 1 2 2 user",
                  "ExpandDefaultTreeNode",
                  "SelectTreeNode 4",
                  "SetBackupView 1",
                  "SetBackupOptionsIncludeType " + std::to_string(IncludeListedTypes) + " 1",
                  "SetBackupOptionsExcludeFolder 1",
                  "SetBackupOptionsNetworkShareLogin alice s3cret",
                  "SetBackupOptionsExcludedReason 7",
                  "SetFolderTreeNodeCheckState 4 3",
                  "AddFile a.txt 5000000000 2",
                  "AddFiles b.jpg:7:0 c d.png:4294967296:1",
                  "ClearFileList",
                  "SetFileCheckState a.txt 0",
                  "UpdateFileTypeCount Pictures 2 6000000000 [.jpg,.png]",
                  "UpdateFileTypeCount Other 0 0 []",
                  "UpdateFileTypeChecked Pictures 2",
                  "ClearTypesList",
                  "CollapseToPlaceholder -1",
                  "DisplayErrorMessage Folder is gone. | Backup",
              }),
              view.lines);
    EXPECT_EQ(0, proxy.QueuedAnswerCount());
}

TEST_F(SelectionAnswerTest, AFailingEventEndsOnlyItsOwnAnswer)
{
    Reports reports;
    velmorDebugLevel = 2;
    const std::string select4 = Events([](RemoteSelectionView& v) { v.SelectTreeNode(4); });
    const std::string select5 = Events([](RemoteSelectionView& v) { v.SelectTreeNode(5); });
    const std::string clear = Events([](RemoteSelectionView& v) { v.ClearFileList(); });
    QueueThink(select4 + "<event type=\"Bogus\">1</event>" + select5);  // an unknown type
    QueueThink(select4 + clear + select5);                              // the view throws at ClearFileList
    QueueThink("");                                                     // no events at all
    QueueThink("<event type=\"SelectTreeNode\">7</event>" + select5);  // a struct that is missing
    QueueThink(Events([](RemoteSelectionView& v) { v.SetBackupOptionsExcludeFolder(false); }) +
               "<event type=\"SetBackupOptionsExcludeFolder\">2</event>" + select5);
    m_Transport->answers["backupsel.Think"].push_back(ResponseText({{"other", "<int>1</int>"}}));  // not queued

    RecordingView view;
    // The refusal comes after the line was recorded, so "ClearFileList" is expected among the
    // lines although the operation failed.
    view.hook = [](const std::string& line) {
        if (line == "ClearFileList") {
            throw CVException(xAccessDenied, __FILE__, __LINE__, "", "xAccessDenied", nullptr, "view refused");
        }
    };
    BackupSelectionProxy proxy(5);
    proxy.Init(&view, MakeJob({}), Strings({}), "alice");
    // All six answers are fetched before any is replayed, so the single ThinkForeground below has
    // to get past each failing answer by itself.
    for (int i = 0; i < 6; ++i) {
        proxy.ThinkBackground();
    }
    // The sixth answer has no "events" parameter and is dropped without an exception; the answer
    // with empty events still counts, which makes five.
    EXPECT_EQ(5, proxy.QueuedAnswerCount());
    proxy.ThinkForeground();
    // By answer: the first gives 4 and stops at Bogus; the second gives 4 and ClearFileList; the
    // third and the fourth give nothing; the fifth gives 0, then 0 again because the text 2 reads
    // as false, and then 5. This 5 is the only one to appear, since each earlier one stood behind
    // a failing event.
    EXPECT_EQ((std::vector<std::string>{"SelectTreeNode 4", "SelectTreeNode 4", "ClearFileList",
                                        "SetBackupOptionsExcludeFolder 0", "SetBackupOptionsExcludeFolder 0",
                                        "SelectTreeNode 5"}),
              view.lines);
    std::vector<std::string> lines = reports.Lines();
    // One report for each answer that broke off: the unknown type, the view's refusal and the
    // missing struct. The empty answer and the one without events add none.
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("2 Error: 88 event Bogus unknown", lines[0]);
    EXPECT_EQ("2 Error: " + std::to_string(xAccessDenied) + " view refused", lines[1]);
    // rfind with position 0 tests for a prefix only, because the text after the code is not fixed
    // here.
    EXPECT_EQ(0u, lines[2].rfind("2 Error: " + std::to_string(xXMLParseFailed), 0)) << lines[2];
}

TEST_F(SelectionAnswerTest, AReplayStartedFromInsideTheViewReturnsAndOrderHolds)
{
    QueueThink(Events([](RemoteSelectionView& v) {
        v.SelectTreeNode(1);
        v.DisplayErrorMessage("Folder is gone.", "Backup");
        v.SelectTreeNode(2);
    }));
    QueueThink(Events([](RemoteSelectionView& v) { v.SelectTreeNode(3); }));
    RecordingView view;
    BackupSelectionProxy proxy(5);
    proxy.Init(&view, MakeJob({}), nullptr, "alice");
    proxy.ThinkBackground();
    proxy.ThinkBackground();
    // A modal message box runs the dialog's timer, which replays again.
    view.hook = [&](const std::string& line) {
        // This inner call must return without replaying anything. If it took the second answer
        // from the queue, node 3 would be selected before node 2.
        if (line.rfind("DisplayErrorMessage", 0) == 0) {
            proxy.ThinkForeground();
        }
    };
    proxy.ThinkForeground();
    // The outer replay resumes after the message box with node 2 and only then goes on to the
    // second answer, so the order of the service is kept.
    EXPECT_EQ((std::vector<std::string>{"SelectTreeNode 1", "DisplayErrorMessage Folder is gone. | Backup",
                                        "SelectTreeNode 2", "SelectTreeNode 3"}),
              view.lines);
}

TEST_F(SelectionAnswerTest, AnswersFetchedOnTheWorkerThreadAreReplayedInOrderWhileItFetches)
{
    const int kAnswers = 300;
    // All answers are queued before the worker starts, so the test does not change the transport's
    // answers while the worker draws on them.
    for (int i = 0; i < kAnswers; ++i) {
        QueueThink(Events([i](RemoteSelectionView& v) { v.SelectTreeNode(i); }));
    }
    RecordingView view;
    BackupSelectionProxy proxy(5);
    proxy.Init(&view, MakeJob({}), nullptr, "alice");
    // The worker only fetches. The view is touched by ThinkForeground alone, which the waiting
    // condition calls, so `lines` needs no lock; what the two threads share is the proxy's queue
    // of answers.
    std::thread worker([&] {
        for (int i = 0; i < kAnswers; ++i) {
            proxy.ThinkBackground();
        }
    });
    // Not a fatal check: returning here would destroy a thread that has not been joined, and that
    // ends the whole process.
    EXPECT_TRUE(servicebench::WaitFor([&] {
        proxy.ThinkForeground();
        return view.lines.size() >= static_cast<size_t>(kAnswers);
    }));
    worker.join();
    // The wait above accepts more lines than wanted, so the exact number is checked here, fatally
    // because the loop below indexes by it.
    ASSERT_EQ(static_cast<size_t>(kAnswers), view.lines.size());
    for (int i = 0; i < kAnswers; ++i) {
        EXPECT_EQ("SelectTreeNode " + std::to_string(i), view.lines[i]);
    }
}

TEST_F(SelectionAnswerTest, CallsCarryTheHandleAndTheParametersTheServiceReads)
{
    BackupSelectionProxy proxy(5);
    RecordingView view;
    // The first Init sends an empty array and the second sends two paths, one with a space in it,
    // to fix both forms of the "mountPaths" parameter.
    proxy.Init(&view, MakeJob({"/data"}), Strings({}), "alice");
    proxy.Init(&view, MakeJob({}), Strings({"/mnt/a", "/mnt/b c"}), "bob");
    proxy.OnSelectedNodeChanged(9, true);
    CStr type("Pictures");
    proxy.OnFileTypeChecked(type);

    auto param = [](const std::string& name, const std::string& value) {
        return "<param name=\"" + name + "\"><value>" + value + "</value></param>";
    };
    const std::string head = "<?xml version=\"1.0\"?><methodCall><methodName>";
    const std::string handle = param("objectHandle", "<int>5</int>");
    // Two Init calls and two actions: the constructor sent nothing, and the destructor's Delete
    // comes only after these checks.
    ASSERT_EQ(4u, m_Transport->texts.size());
    // The two parameters are searched for as one text, which also fixes their order. An empty list
    // of mount paths is sent as an empty string, not left out.
    EXPECT_NE(std::string::npos, m_Transport->texts[0].find(param("mountPaths", "<string></string>") +
                                                            param("systemUsername", "<string>alice</string>")));
    // The job travels as an XML document inside a string parameter, so its opening bracket arrives
    // escaped.
    EXPECT_NE(std::string::npos, m_Transport->texts[0].find("&lt;document"));
    // Several paths are joined with "|" and the space inside a path is left as it is.
    EXPECT_NE(std::string::npos, m_Transport->texts[1].find(param("mountPaths", "<string>/mnt/a|/mnt/b c</string>")));
    // The whole text is compared, so the parameter names count letter by letter,
    // "resfreshFileList" included: a spelling changed in the proxy alone fails here.
    EXPECT_EQ(head + "backupsel.OnSelectedNodeChanged</methodName><params>" + handle +
                  param("nodeID", "<int>9</int>") + param("resfreshFileList", "<boolean>1</boolean>") +
                  "</params></methodCall>",
              m_Transport->texts[2]);
    // The file type goes out under the parameter name "filename", just as the expected text has
    // it.
    EXPECT_EQ(head + "backupsel.OnFileTypeChecked</methodName><params>" + handle +
                  param("filename", "<string>Pictures</string>") + "</params></methodCall>",
              m_Transport->texts[3]);
    for (const std::string& call : m_Transport->calls) {
        EXPECT_EQ(" 60", call.substr(call.size() - 3)) << call;
    }
}

TEST_F(SelectionAnswerTest, AnUnreachableServiceIsReportedByTheActionsAndThrownByTheRest)
{
    Reports reports;
    velmorDebugLevel = 2;
    // Removes the answers from SetUp too, so that every call fails as if nobody were listening,
    // the Delete calls of the destructors among them.
    m_Transport->answers.clear();
    RecordingView view;
    // Gives the code of the CVException that the action threw, or 0 if it returned normally.
    auto code = [](const std::function<void()>& action) {
        try {
            action();
        } catch (const CVException& e) {
            return static_cast<int>(e.code);
        }
        return 0;
    };
    // The delete matters only if the creation unexpectedly succeeds; then the object is not
    // leaked.
    EXPECT_EQ(xServiceTransport, code([] { delete BackupSelectionProxy::Create(); }));
    EXPECT_EQ(xServiceTransport, code([] { delete new BackupJobOracleProxy(MakeJob({"/data"})); }));
    // A failed creation is thrown and not reported as well. No object came into being, so no
    // destructor ran that could have reported a failing Delete.
    EXPECT_EQ(0u, reports.Lines().size());
    {
        // The block makes the proxy's destructor run, and report, before the lines are counted
        // below.
        BackupSelectionProxy proxy(5);
        // The job and the mount paths are deleted although the call failed (sanitizer runs).
        EXPECT_EQ(xServiceTransport, code([&] { proxy.Init(&view, MakeJob({"/data"}), Strings({"/mnt"}), "a"); }));
        EXPECT_EQ(xServiceTransport, code([&] { delete proxy.CreateBackupJobConfig(); }));
        EXPECT_EQ(xServiceTransport, code([&] { proxy.ThinkBackground(); }));
        EXPECT_EQ(xServiceTransport, code([&] { delete proxy.GetPlatformCommonFoldersList("alice"); }));
        // A fetch that failed leaves nothing behind for a later replay.
        EXPECT_EQ(0, proxy.QueuedAnswerCount());

        CStr name("a.txt");
        std::unique_ptr<VelmorStringArray> none(Strings({}));
        // The user's actions, which report a failure instead of throwing it. Each is run through
        // code() below and must give 0; the eleven entries account for the first eleven report
        // lines.
        const std::vector<std::function<void()>> reported = {
            [&] { proxy.ExpandPlaceholderParent(1); },
            [&] { proxy.ExpandPath("/data"); },
            [&] { proxy.OnSelectedNodeChanged(1, false); },
            [&] { proxy.OnNodeChecked(1); },
            [&] { proxy.OnFileChecked(name); },
            [&] { proxy.OnFileTypeChecked(name); },
            [&] { proxy.OnBackupOptionsChanged(1, IncludeAllFiles, true); },
            [&] { proxy.OnBackupAdvancedOptionsChanged(1, "/b/", *none, *none, true); },
            [&] { proxy.OnFolderExcludedChanged(1, true); },
            [&] { proxy.AddNetworkShare("//host/share", "alice", "pw"); },
            [&] { proxy.UpdateNetworkShare("//host/share", "alice", "pw"); },
        };
        for (const auto& action : reported) {
            EXPECT_EQ(0, code(action));
        }
        CStr basePath("mine");
        VelmorStringArray folders(4, 25);
        bool unchanged = true;
        EXPECT_EQ(xServiceTransport,
                  code([&] { proxy.GetBackupAdvancedOptions(1, basePath, folders, folders, unchanged); }));
        // The caller's values must be just as they were set before the failing call, with nothing
        // appended to the arrays.
        EXPECT_STREQ("mine", basePath.GetString());
        EXPECT_EQ(0, folders.Count());
        EXPECT_TRUE(unchanged);

        BackupJobOracleProxy* oracle = nullptr;
        // Lets this one creation succeed with handle 8, because the oracle's other calls can only
        // be tried on an existing proxy. The answer is erased right afterwards, so everything that
        // follows fails again.
        m_Transport->answers["bjo.Create"].push_back(ResponseText({{"objectHandle", "<int>8</int>"}}));
        oracle = new BackupJobOracleProxy(MakeJob({"/data"}));
        m_Transport->answers.erase("bjo.Create");
        // Values that differ from each other and from zero, so that a reset or a swap would show.
        int count = 4;
        int64_t size = 5;
        EXPECT_EQ(xServiceTransport, code([&] { oracle->GetEnumerationCounts(count, size); }));
        EXPECT_EQ(4, count);
        EXPECT_EQ(5, size);
        std::unique_ptr<BackupDirectoryConfig> folder(MakeFolder("/data"));
        EXPECT_EQ(xServiceTransport, code([&] { oracle->StartBackupEnumeration(folder.get(), false); }));
        EXPECT_EQ(xServiceTransport, code([&] { oracle->CancelBackupEnumeration(); }));
        EXPECT_EQ(xServiceTransport, code([&] { oracle->BackupEnumerationActive(); }));
        delete oracle;
    }
    // Eleven reported actions, then the two destructors.
    std::vector<std::string> lines = reports.Lines();
    // 11 + 2 = 13, so none of the thrown failures was reported in addition.
    ASSERT_EQ(13u, lines.size());
    for (const std::string& line : lines) {
        EXPECT_EQ(0u, line.rfind("2 Error: 110 Transport error during ", 0)) << line;
    }
    EXPECT_EQ("2 Error: 110 Transport error during bjo.Delete", lines[11]);
    EXPECT_EQ("2 Error: 110 Transport error during backupsel.Delete", lines[12]);

    // The calls the proxy does not make.
    BackupSelectionProxy proxy(6);
    bool abort = false;
    // The first pass calls OnFile and the second OnDirectory. Both must throw before the line that
    // records "no failure" is reached.
    for (int which = 0; which < 2; ++which) {
        try {
            which == 0 ? proxy.OnFile("/data", nullptr, fileIncluded, abort)
                       : proxy.OnDirectory("/data", nullptr, fileIncluded, abort);
            ADD_FAILURE() << "no failure";
        } catch (const CVException& e) {
            EXPECT_EQ(xNotSupported, e.code);
            EXPECT_STREQ("Should not be called in the proxy.", e.errorDetails.GetString());
        }
    }
}

TEST_F(SelectionAnswerTest, AFolderListThatBreaksOffKeepsTheFoldersReadBeforeIt)
{
    Reports reports;
    velmorDebugLevel = 2;
    // The first entry is a complete folder, the second is a number where a struct belongs, and the
    // third is there to show that reading does not resume behind the bad entry.
    m_Transport->answers["backupsel.GetPlatformCommonFoldersList"].push_back(ResponseText(
        {{"folders", "<array><data>"
                     "<value><struct><member><name>displayName</name><value><string>Home</string></value></member>"
                     "<member><name>path</name><value><string>/home/alice</string></value></member>"
                     "<member><name>ftype</name><value><int>2</int></value></member></struct></value>"
                     "<value><int>3</int></value>"
                     "<value><struct><member><name>path</name><value><string>/never</string></value></member>"
                     "</struct></value>"
                     "</data></array>"}}));
    BackupSelectionProxy proxy(5);
    std::unique_ptr<CommonFolderList> folders(proxy.GetPlatformCommonFoldersList("alice"));
    ASSERT_NE(nullptr, folders);
    // Fatal, because the checks below read the first folder.
    ASSERT_EQ(1, folders->Count());
    EXPECT_STREQ("/home/alice", folders->GetFirst()->path.GetString());
    EXPECT_STREQ("Home", folders->GetFirst()->displayName.GetString());
    EXPECT_EQ(iconFolderHeart, folders->GetFirst()->folderType);
    // The break is reported once and not thrown, so the caller can show the shortened list.
    ASSERT_EQ(1u, reports.Lines().size());
    EXPECT_EQ(0u, reports.Lines()[0].rfind("2 Error: ", 0));
}

TEST_F(SelectionAnswerTest, AHalfAnswerChangesNoneOfTheCallersValues)
{
    Reports reports;
    velmorDebugLevel = 2;
    // The path and the folder wildcards are present and readable but the rest is missing. The
    // proxy therefore has to read the entire answer before it changes any of the caller's values.
    m_Transport->answers["backupsel.GetBackupAdvancedOptions"].push_back(
        ResponseText({{"path", "<string>/theirs/</string>"},
                      {"folderWildcards", "<array><data><value><string>tmp</string></value></data></array>"}}));
    m_Transport->answers["bjo.Create"].push_back(ResponseText({{"objectHandle", "<int>8</int>"}}));
    m_Transport->answers["bjo.GetEnumerationCounts"].push_back(ResponseText({{"count", "<int>3</int>"}}));

    BackupSelectionProxy proxy(5);
    CStr basePath("mine");
    std::unique_ptr<VelmorStringArray> folders(Strings({"a"}));
    std::unique_ptr<VelmorStringArray> files(Strings({"b"}));
    bool unchanged = true;
    // The half answer is the caller's failure to show: nothing of it is taken.
    int thrown = 0;
    try {
        proxy.GetBackupAdvancedOptions(1, basePath, *folders, *files, unchanged);
    } catch (CVException& e) {
        thrown = e.code;
    }
    EXPECT_EQ(xXMLParseFailed, thrown);
    EXPECT_STREQ("mine", basePath.GetString());
    // Still just "a": the "tmp" that did arrive was not appended.
    EXPECT_EQ("a", Join(folders.get()));
    EXPECT_EQ("b", Join(files.get()));
    EXPECT_TRUE(unchanged);
    // The failure reaches the caller as an exception only; a report as well would show it twice.
    EXPECT_TRUE(reports.Lines().empty());

    BackupJobOracleProxy oracle(MakeJob({"/data"}));
    int count = 4;
    int64_t size = 5;
    // The answer holds a count of 3 but no size. The caller keeps 4 and 5 rather than a new count
    // beside an old size.
    EXPECT_THROW(oracle.GetEnumerationCounts(count, size), CVException);
    EXPECT_EQ(4, count);
    EXPECT_EQ(5, size);
}

}  // namespace
