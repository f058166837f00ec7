// A folder deleted on one client while another client writes into it: the deletion removes what
// the deleting client listed, and a file the other client wrote since stays, with the folders
// that lead to it, as on a local disk `rmdir` of a folder that received files fails. The
// deletion fails with xFolderNotEmpty, also when the other client's file lands between the
// deleter's last look at the folder and the removal of the folder's pointer; a file that lands
// after the removal is moved by its writer under "/lost and found".
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AdvTestDisk.h"
#include "CVException.h"
#include "DirectoryEntry.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "FaultInjectingStorageRequest.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "TwoClientFixture.h"
#include "VelmorDebug.h"

namespace {

using disktest::AdvTestDisk;
using disktest::PointerOf;
using disktest::ReadOrWhy;
using disktest::SetUpClient;
using disktest::ThrownCode;
using disktest::Write;

const int64_t kStart = 1700300000;

// Every folder of the case is listed by the deleter before the writer writes into one of them.
void ListTree(AdvTestDisk& disk, const std::vector<std::string>& folders)
{
    for (const std::string& folder : folders) {
        ASSERT_TRUE(disk.PathExists(folder.c_str())) << folder;
        delete disk.GetDirectoryListing(folder.c_str(), nullptr);
    }
}

struct FolderDeleteCase {
    const char* name;
    // Folders made by the writer, each with the file "<folder>/seen.txt".
    std::vector<std::string> folders;
    // Where the writer's new file goes after the deleter listed everything.
    const char* newFile;
    // What the deleter deletes.
    const char* deleted;
    // Paths the deletion removes (the deleter listed them) and paths that stay.
    std::vector<std::string> gone;
    std::vector<std::string> staying;
};

class CorvaneAdvFolderDeleteTest : public disktest::TwoClientsTest<FolderDeleteCase> {
protected:
    CorvaneAdvFolderDeleteTest() : TwoClientsTest(kStart) {}
};

TEST_P(CorvaneAdvFolderDeleteTest, AFileWrittenElsewhereSinceTheListingKeepsItsFolders)
{
    const FolderDeleteCase& param = GetParam();
    for (const std::string& folder : param.folders) {
        firstClient.CreateDirectory(folder.c_str(), 0);
        if (folder != param.deleted) {
            Write(firstClient, (folder + "/seen.txt").c_str(), "seen by both");
        }
    }
    ASSERT_NO_FATAL_FAILURE(ListTree(secondClient, param.folders));

    Write(firstClient, param.newFile, "written after the listing");
    std::string message;
    EXPECT_EQ(xFolderNotEmpty, ThrownCode([&] { secondClient.Delete(param.deleted, 0, nullptr); }, &message));
    EXPECT_NE(std::string::npos, message.find(param.deleted)) << message;
    EXPECT_NE(std::string::npos, message.find("added on another computer")) << message;

    testutil::TempDir freshFolder;
    AdvTestDisk fresh(&store);
    SetUpClient(fresh, freshFolder.Path());
    EXPECT_EQ("written after the listing", ReadOrWhy(fresh, param.newFile));
    for (const std::string& path : param.gone) {
        EXPECT_FALSE(fresh.PathExists(path.c_str())) << path;
    }
    for (const std::string& path : param.staying) {
        EXPECT_TRUE(fresh.PathExists(path.c_str())) << path;
    }
    // The deleter's own view shows the file too, once it looks again.
    EXPECT_EQ("written after the listing", ReadOrWhy(secondClient, param.newFile));
    int errors = 0, fixed = 0, files = 0, directories = 0;
    fresh.RunConsistencyCheck(errors, fixed, files, directories);
    EXPECT_EQ(0, errors);
    EXPECT_EQ(0, fixed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CorvaneAdvFolderDeleteTest,
    ::testing::Values(
        FolderDeleteCase{"RmdirOfAFolderListedEmpty", {"/e"}, "/e/new.txt", "/e", {}, {"/e"}},
        FolderDeleteCase{"RecursiveDeleteOfATreeWithTwoSubfolders",
                         {"/big", "/big/d1", "/big/d2"},
                         "/big/d1/new.txt",
                         "/big",
                         {"/big/seen.txt", "/big/d1/seen.txt", "/big/d2", "/big/d2/seen.txt"},
                         {"/big", "/big/d1"}}),
    [](const ::testing::TestParamInfo<FolderDeleteCase>& info) { return std::string(info.param.name); });

// The other client's file lands after the deleter's look at the folder and before its pointer
// goes: the deleter's look right after the removal finds it and puts the folder back.
TEST(CorvaneAdvFolderDeleteRace, AFileLandingBeforeThePointerGoesBringsTheFolderBack)
{
    disktest::ShortRetryWaits waits;
    disktest::SettableClock clock(kStart);
    MemoryStorageRequest store;
    testutil::TempDir writerFolder;
    testutil::TempDir deleterFolder;
    FaultInjectingStorageRequest deleterRequests(store);
    AdvTestDisk writer(&store);
    AdvTestDisk deleter(&deleterRequests);
    SetUpClient(writer, writerFolder.Path());
    SetUpClient(deleter, deleterFolder.Path());

    writer.CreateDirectory("/e", 0);
    ASSERT_NO_FATAL_FAILURE(ListTree(deleter, {"/e"}));
    const std::string folderPointer = PointerOf(deleter, "/e");
    ASSERT_FALSE(folderPointer.empty());
    bool written = false;
    deleterRequests.beforeCall = [&](int, const std::string& operation, const std::string& name) {
        if (!written && operation == "DeleteFile" && name == folderPointer) {
            written = true;
            Write(writer, "/e/new.txt", "landed in between");
        }
    };
    EXPECT_EQ(xFolderNotEmpty, ThrownCode([&] { deleter.Delete("/e", 0, nullptr); }));
    deleterRequests.beforeCall = nullptr;
    ASSERT_TRUE(written);

    testutil::TempDir freshFolder;
    AdvTestDisk fresh(&store);
    SetUpClient(fresh, freshFolder.Path());
    EXPECT_EQ("landed in between", ReadOrWhy(fresh, "/e/new.txt"));
    EXPECT_EQ(folderPointer, PointerOf(fresh, "/e"));
    int errors = 0, fixed = 0, files = 0, directories = 0;
    fresh.RunConsistencyCheck(errors, fixed, files, directories);
    EXPECT_EQ(0, errors);
    EXPECT_EQ(0, fixed);
    EXPECT_FALSE(fresh.PathExists("/lost and found"));
}

// The other client's file lands after the deleter's last look, when the folder's pointer is
// gone: the writer finds its folder gone once its pointer stands, and puts the file under
// "/lost and found", and its user is told.
TEST(CorvaneAdvFolderDeleteRace, AFileLandingAfterTheDeletionGoesUnderLostAndFound)
{
    disktest::ShortRetryWaits waits;
    disktest::SettableClock clock(kStart);
    MemoryStorageRequest store;
    testutil::TempDir writerFolder;
    testutil::TempDir deleterFolder;
    FaultInjectingStorageRequest writerRequests(store);
    AdvTestDisk writer(&writerRequests);
    AdvTestDisk deleter(&store);
    SetUpClient(writer, writerFolder.Path());
    SetUpClient(deleter, deleterFolder.Path());
    testutil::CleanDebugSink cleanSink;
    testutil::RecordingEventSink sink;

    writer.CreateDirectory("/e", 0);
    ASSERT_NO_FATAL_FAILURE(ListTree(deleter, {"/e"}));
    std::unique_ptr<DirectoryEntry> folder(writer.GetDirectoryEntry("/e"));
    const std::string childPrefix = std::string(folder->GetMarker()) + "/";
    bool deleted = false;
    writerRequests.beforeCall = [&](int, const std::string& operation, const std::string& name) {
        if (!deleted && operation == "WriteFile" && name.compare(0, childPrefix.size(), childPrefix) == 0) {
            deleted = true;
            deleter.Delete("/e", 0, nullptr);
        }
    };
    SetDebugMonitorApp(&sink);
    Write(writer, "/e/new.txt", "landed after the deletion");
    SetDebugMonitorApp(nullptr);
    writerRequests.beforeCall = nullptr;
    ASSERT_TRUE(deleted);
    bool told = false;
    for (const auto& report : sink.reports) {
        told = told || (report.type == ExceptionError && report.text.find("/e/new.txt") != std::string::npos &&
                        report.text.find("/lost and found/new.txt") != std::string::npos);
    }
    EXPECT_TRUE(told);

    testutil::TempDir freshFolder;
    AdvTestDisk fresh(&store);
    SetUpClient(fresh, freshFolder.Path());
    EXPECT_FALSE(fresh.PathExists("/e"));
    EXPECT_EQ("landed after the deletion", ReadOrWhy(fresh, "/lost and found/new.txt"));
    EXPECT_EQ("landed after the deletion", ReadOrWhy(writer, "/lost and found/new.txt"));
    int errors = 0, fixed = 0, files = 0, directories = 0;
    fresh.RunConsistencyCheck(errors, fixed, files, directories);
    EXPECT_EQ(0, errors);
    EXPECT_EQ(0, fixed);
}

}  // namespace
