// The Unicode-normalising decorator over the in-memory layout: names given in one form reach
// files stored in the other, listings come out in the users' form, new names follow their
// folder, and ASCII names pass through untouched.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CorvaneNorm.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "ThreadTestUtil.h"

using disktest::FakeLayout;
using disktest::TextCollector;
using disktest::TextSupplier;
using disktest::ThrownCode;

namespace {

// "Café" composed and decomposed.
const std::string kNFC = "Caf\xc3\xa9";
// Here the accent is a combining mark, bytes cc 81 after a plain "e", so this form is 6 bytes long
// against 5 for the composed one. As byte strings the two differ, which lets the tests tell which
// form reached the disk.
const std::string kNFD = "Cafe\xcc\x81";

// Passes every call on and records the entry lookups and the cleanup's days.
class RecordingDisk : public CorvaneAPI {
public:
    // The wrapped disk is borrowed and not deleted here, so it has to outlive this object.
    explicit RecordingDisk(CorvaneAPI* disk) : m_Disk(disk) {}
    void CreateDirectory(const char* path, int runId) override { m_Disk->CreateDirectory(path, runId); }
    void ReadFile(const char* path, HTTPDataReceivedCallback callback, void* userData, bool untracked, bool noCache,
                  int runId) override
    {
        // Noted before the call is passed on, so a read that throws still leaves its entry, and
        // the list keeps the order in which the decorator made its calls.
        paths.push_back(std::string("read ") + path);
        m_Disk->ReadFile(path, callback, userData, untracked, noCache, runId);
    }
    void WriteFile(const char* path, int64_t size, HTTPDataSourceCallback source, void* userData, bool noCache,
                   bool untracked, const CStr* attributes, int64_t* bytesSent, CStr* etag, int runId,
                   BackupJobConfig* job) override
    {
        paths.push_back(std::string("write ") + path);
        m_Disk->WriteFile(path, size, source, userData, noCache, untracked, attributes, bytesSent, etag, runId, job);
    }
    DirectoryEntry* GetDirectoryEntry(const char* path) override
    {
        paths.push_back(std::string("entry ") + path);
        return m_Disk->GetDirectoryEntry(path);
    }
    DirectoryList* GetDirectoryListing(const char* path, bool* found) override
    {
        paths.push_back(std::string("list ") + path);
        return m_Disk->GetDirectoryListing(path, found);
    }
    // Passed on without an entry in `paths`, as are directory creation, copy or move and deletion:
    // an expectation on `paths` says nothing about these.
    void SetFileAttributes(const char* path, const CStr& attributes, int runId) override
    {
        m_Disk->SetFileAttributes(path, attributes, runId);
    }
    void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                      int runId) override
    {
        m_Disk->CopyMovePath(source, destination, overwrite, move, noCache, runId);
    }
    void Delete(const char* path, int runId, BackupJobConfig* job) override { m_Disk->Delete(path, runId, job); }
    // Stops here instead of reaching the wrapped disk; the test needs just the number that
    // arrived.
    void RunArchiveCleanup(int days) override { cleanupDays.push_back(days); }
    void RunConsistencyCheck() override {}
    CStr GetOperationReportXML() override { return m_Disk->GetOperationReportXML(); }
    OperationReport* GetOperationReport(OperationReport* report) override { return m_Disk->GetOperationReport(report); }
    bool QuickAccessCheck(int bits) override { return m_Disk->QuickAccessCheck(bits); }

    std::vector<std::string> paths;
    std::vector<int> cleanupDays;

private:
    CorvaneAPI* m_Disk;
};

// Members are destroyed in reverse order, so the disk goes before the temporary folder it was
// configured with. `SetUp` runs anew for each test, which therefore starts with its own folder and
// layout.
class CorvaneNormTest : public ::testing::Test {
protected:
    void SetUp() override { disk.Configure(folder); }

    std::string ReadText(CorvaneAPI& through, const std::string& path)
    {
        TextCollector collector;
        through.ReadFile(path.c_str(), &TextCollector::Collect, &collector, false, false, 0);
        return collector.text;
    }
    // The supplier lives on this stack frame, so the data must be fully pulled before `WriteFile`
    // returns. The size passed is in bytes, not characters, which matters for non-ASCII text.
    void WriteText(CorvaneAPI& through, const std::string& path, const std::string& data)
    {
        TextSupplier supplier(data);
        through.WriteFile(path.c_str(), static_cast<int64_t>(data.size()), &TextSupplier::Supply, &supplier, false,
                          false, nullptr, nullptr, nullptr, 0, nullptr);
    }

    threadtest::ShortSleeps shortSleeps;
    testutil::TempDir folder;
    FakeLayout disk;
};

}  // namespace

TEST_F(CorvaneNormTest, AFileStoredDecomposedIsReachedUnderItsComposedName)
{
    disk.PutDirectory("/d");
    // Put straight into the layout, past the decorator, so the stored name stays decomposed.
    disk.PutFile("/d/" + kNFD, "stored decomposed");
    CorvaneNorm norm(&disk, NormalFormNFC, NormalFormNFC);
    const std::string composed = "/d/" + kNFC;

    EXPECT_EQ(ReadText(norm, composed), "stored decomposed");

    std::unique_ptr<DirectoryEntry> entry(norm.GetDirectoryEntry(composed.c_str()));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::string(entry->GetPath()), composed);

    bool found = false;
    // A listing is released through `DeleteDirectoryList`, hence the custom deleter, while the
    // single entry above is released with plain `delete`.
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> listing(norm.GetDirectoryListing("/d", &found),
                                                                     &DeleteDirectoryList);
    EXPECT_TRUE(found);
    ASSERT_EQ(listing->Count(), 1);
    EXPECT_EQ(std::string(listing->GetFirst()->GetPath()), composed);

    WriteText(norm, composed, "rewritten");
    // The write has to land on the existing decomposed file; a composed twin beside it would mean
    // the lookup of the stored form was skipped.
    EXPECT_EQ(disk.Data("/d/" + kNFD), "rewritten");
    EXPECT_FALSE(disk.Has(composed));

    // The two paths are treated differently: the source must resolve to the stored decomposed
    // name, while the destination does not exist yet and gets the form for new names.
    norm.CopyMovePath(composed.c_str(), ("/d/renamed " + kNFC).c_str(), false, true, false, 0);
    EXPECT_FALSE(disk.Has("/d/" + kNFD));
    // The new name follows the folder (ASCII), so newForm: composed.
    EXPECT_EQ(disk.Data("/d/renamed " + kNFC), "rewritten");

    norm.Delete(("/d/renamed " + kNFC).c_str(), 0, nullptr);
    // The folder itself is part of the result, so a lone "/d" means that nothing is left inside
    // it.
    EXPECT_EQ(disk.PathsUnder("/d"), std::vector<std::string>{"/d"});
}

TEST_F(CorvaneNormTest, NewNamesFollowTheFormOfTheirFolder)
{
    disk.PutDirectory("/" + kNFD);
    disk.PutDirectory("/ascii");
    CorvaneNorm norm(&disk, NormalFormNFC, NormalFormNFC);

    // Both parts of the path are given composed. The folder resolves to its stored decomposed
    // name, and the new file takes that form too, although the decorator's form for new names is
    // composed.
    WriteText(norm, "/" + kNFC + "/new " + kNFC, "in a decomposed folder");
    EXPECT_EQ(disk.Data("/" + kNFD + "/new " + kNFD), "in a decomposed folder");

    // A name in the users' form is used as given.
    WriteText(norm, "/ascii/" + kNFC, "in an ASCII folder");
    EXPECT_EQ(disk.Data("/ascii/" + kNFC), "in an ASCII folder");

    // A decorator whose new names are decomposed.
    CorvaneNorm decomposing(&disk, NormalFormNFC, NormalFormNFD);
    // An ASCII folder shows no form to follow, so the third constructor argument decides. The
    // "other " prefix keeps the name from matching the file written just above.
    WriteText(decomposing, "/ascii/other " + kNFC, "x");
    EXPECT_TRUE(disk.Has("/ascii/other " + kNFD));
}

TEST_F(CorvaneNormTest, ASCIINamesPassWithoutLookups)
{
    disk.PutFile("/plain", "p");
    RecordingDisk recording(&disk);
    CorvaneNorm norm(&recording, NormalFormNFC, NormalFormNFC);
    EXPECT_EQ(ReadText(norm, "/plain"), "p");
    WriteText(norm, "/plain", "q");
    // The whole list is compared, so one extra "entry" or "list" call made to look for another
    // form would fail the test.
    EXPECT_EQ(recording.paths, (std::vector<std::string>{"read /plain", "write /plain"}));
    EXPECT_EQ(norm.GetPathToUse(""), CStr(""));
}

TEST_F(CorvaneNormTest, AMissingUnicodeDirectoryIsAskedForTwice)
{
    RecordingDisk recording(&disk);
    CorvaneNorm norm(&recording, NormalFormNFC, NormalFormNFC);
    // Starts as true so that the check below proves the call itself cleared it.
    bool found = true;
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> listing(
        norm.GetDirectoryListing(("/" + kNFC).c_str(), &found), &DeleteDirectoryList);
    EXPECT_FALSE(found);
    // A missing directory yields an empty list rather than null, and the caller still has to
    // release it.
    ASSERT_NE(listing, nullptr);
    EXPECT_EQ(listing->Count(), 0);
    // The name is tried as given first, and the decomposed form follows only after that misses.
    EXPECT_EQ(recording.paths, (std::vector<std::string>{"list /" + kNFC, "list /" + kNFD}));
}

TEST_F(CorvaneNormTest, ArchiveCleanupKeepsTheDaysItIsGiven)
{
    RecordingDisk recording(&disk);
    CorvaneNorm norm(&recording, NormalFormNFC, NormalFormNFC);
    norm.RunArchiveCleanup(30);
    norm.RunArchiveCleanup(-1);
    EXPECT_EQ(recording.cleanupDays, (std::vector<int>{30, -1}));
}

TEST_F(CorvaneNormTest, ADiskIsRequired)
{
    std::string message;
    // The message is the text of the asserted expression, so renaming the constructor's parameter
    // or rewording its check changes what this test expects.
    EXPECT_EQ(ThrownCode([] { CorvaneNorm norm(nullptr, NormalFormNFC, NormalFormNFC); }, &message), xAssertFailed);
    EXPECT_EQ(message, "NULL != onlineDisk");
}
