// Tests of the file-by-file restore task: downloads and copies on a 2.0 disk over the in-memory
// store (faults put into the store), the activity of a threaded restore (refused second start,
// cancel in the middle of a file, the summary in the backup log), the downloads of a sync run
// through a recording run, hostile names and planted links; and a restore on a real 2.0 disk on
// the local Swift peer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AdvTestDisk.h"
#include "BindingTestSupport.h"
#include "CorvaneBindings.h"
#include "DirectoryEntry.h"
#include "DiskOperationReport.h"
#include "FaultInjectingStorageRequest.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "RestoreFileList.h"
#include "RestoreTask.h"
#include "StoreCopyRelay.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "ThreadTestUtil.h"
#include "VelmorDebug.h"
#include "VelmorLogger.h"
#include "VelmorPortUnix.h"

using testutil::TempDir;

namespace {

const int64_t kRemoteTime = 1600000000;

// The in-memory store with a hook that runs after the first piece of every read was handed on
// (with the object's name), so that a test can act in the middle of a file.
class MidReadStore : public MemoryStorageRequest {
public:
    std::function<void(const std::string& name)> afterFirstPiece;

    int64_t ReadFile(const char* path, HTTPDataReceivedCallback onDataReceived, HTTPHeadersCallback onHeaders,
                     void* context, int64_t rangeStart) override
    {
        Relay relay{this, path, onDataReceived, onHeaders, context, 0};
        return MemoryStorageRequest::ReadFile(path, &Relay::Data, onHeaders != nullptr ? &Relay::Headers : nullptr,
                                              &relay, rangeStart);
    }

private:
    struct Relay {
        MidReadStore* store;
        std::string name;
        HTTPDataReceivedCallback data;
        HTTPHeadersCallback headers;
        void* context;
        int pieces;
        static void Data(const char* bytes, int length, const HTTPDataReceivedContext& received)
        {
            Relay* relay = static_cast<Relay*>(received.userData);
            HTTPDataReceivedContext inner = received;
            inner.userData = relay->context;
            relay->data(bytes, length, inner);
            if (++relay->pieces == 1 && relay->store->afterFirstPiece) {
                relay->store->afterFirstPiece(relay->name);
            }
        }
        static void Headers(int status, int64_t total, CStr headers, void* context)
        {
            Relay* relay = static_cast<Relay*>(context);
            relay->headers(status, total, headers, relay->context);
        }
    };
};

// A sync run that records what the task hands back and answers as told.
// Records the call-backs; several downloads make them at once, so each takes the lock. The
// fields are read by the test only after the run.
class RecordingSyncRun : public ISyncDownloadRun {
public:
    explicit RecordingSyncRun(const std::string& root) : root(root) {}

    CStr GetSyncLocalRoot() override { return CStr(root.c_str()); }
    bool IsSyncCancelled() override
    {
        std::lock_guard<std::mutex> guard(lock);
        return cancelAfterBytes >= 0 && downloaded > cancelAfterBytes;
    }
    void IncrementDownloadFileSize(int64_t bytes) override
    {
        std::lock_guard<std::mutex> guard(lock);
        downloaded += bytes;
    }
    bool RenameDestination(const char* localPath) override
    {
        Record(std::string("rename ") + localPath);
        return renameSucceeds && ::rename(localPath, (std::string(localPath) + ".aside").c_str()) == 0;
    }
    void ClearFileInProgress(const char* localPath) override { Record(std::string("clear ") + localPath); }
    void UpdateForSkippedFile(const char* localPath) override { Record(std::string("skipped ") + localPath); }
    void SaveToSyncDatabase(const char* localPath, const char*, int64_t time, int64_t size) override
    {
        Record(std::string("save ") + localPath + " " + std::to_string(time) + " " + std::to_string(size));
    }
    bool LocalFileAsPlanned(const char*, const struct stat*) override { return true; }

    // The calls that name `path`, in the order they came.
    std::vector<std::string> CallsFor(const std::string& path) const
    {
        std::vector<std::string> found;
        for (const std::string& call : calls) {
            const size_t space = call.find(' ');
            const std::string rest = call.substr(space + 1);
            if (rest == path || rest.compare(0, path.size() + 1, path + " ") == 0) {
                found.push_back(call);
            }
        }
        return found;
    }

    std::string root;
    int64_t downloaded = 0;
    int64_t cancelAfterBytes = -1;
    bool renameSucceeds = true;
    std::vector<std::string> calls;

private:
    void Record(const std::string& call)
    {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
    }
    std::mutex lock;
};

struct LocalTimes {
    int64_t mtime;
    uid_t uid;
    gid_t gid;
};

LocalTimes Stat(const std::string& path)
{
    struct stat info = {};
    lstat(path.c_str(), &info);
    return LocalTimes{static_cast<int64_t>(info.st_mtime), info.st_uid, info.st_gid};
}

// A file's content object on a 2.0 disk (directory objects are read too).
bool IsContentObject(const std::string& name)
{
    return name.compare(0, 6, "FILES/") == 0;
}

bool IsLink(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Every name below `folder` that ends as a restore's temporary file.
std::vector<std::string> TempFilesIn(const std::string& folder)
{
    std::vector<std::string> found;
    for (const std::string& name : testutil::SortedEntries(folder)) {
        if (name.find(RestoreTask::kTempSuffix) != std::string::npos) {
            found.push_back(name);
        }
    }
    return found;
}

// The pauses of a second or more (the restore's retries, the directory cache's wait after a
// write-back) are recorded and not taken; shorter ones are real.
class Pauses {
public:
    Pauses()
    {
        Taken().clear();
        m_Previous = SetThreadSleepFunctionForTesting(&Sleep);
    }
    ~Pauses() { SetThreadSleepFunctionForTesting(m_Previous); }
    Pauses(const Pauses&) = delete;
    Pauses& operator=(const Pauses&) = delete;

    // How many pauses of exactly `ms` were asked for; clears the record.
    static int Count(unsigned int ms)
    {
        std::lock_guard<std::mutex> lock(Lock());
        int count = 0;
        for (unsigned int taken : Taken()) {
            count += taken == ms ? 1 : 0;
        }
        Taken().clear();
        return count;
    }

private:
    static void Sleep(unsigned int ms)
    {
        if (ms >= 1000) {
            std::lock_guard<std::mutex> lock(Lock());
            Taken().push_back(ms);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    static std::mutex& Lock()
    {
        static std::mutex lock;
        return lock;
    }
    static std::vector<unsigned int>& Taken()
    {
        static std::vector<unsigned int> taken;
        return taken;
    }
    ThreadSleepFunction m_Previous;
};

class RestoreTaskTest : public ::testing::Test {
protected:
    RestoreTaskTest() : faults(store), relay(&faults), disk(&faults, &relay)
    {
        disk.Disk()->retryCount.value = 2;
        disk.Configure(cache.Path());
        logger.SetLogDirectory(logs.Path().c_str());
        disk.SetVelmorLogger(&logger);
        RestoreTask::SetOnlineQueryForTesting([] { return true; });
        SetDebugMonitorApp(&sink);
    }
    ~RestoreTaskTest() override
    {
        SetDebugMonitorApp(nullptr);
        RestoreTask::SetOnlineQueryForTesting(nullptr);
        disk.SetVelmorLogger(nullptr);
        store.beforeOperation = nullptr;
        store.afterFirstPiece = nullptr;
    }

    // A remote file; "mtime" stored unless time is 0, and the `stored` attributes beside it.
    void PutRemote(const std::string& path, const std::string& content, int64_t time = kRemoteTime,
                   const std::vector<std::pair<const char*, long>>& stored = {})
    {
        disk.CreateDirectoryRecursive(path.substr(0, path.rfind('/')).c_str(), 0);
        bindingtest::PatternSource source(content.empty() ? "x" : content, static_cast<int64_t>(content.size()));
        CStr attributes;
        if (time != 0) {
            attributes.SetInt64KV("mtime", static_cast<long>(time));
        }
        for (const auto& attribute : stored) {
            attributes.SetInt64KV(attribute.first, attribute.second);
        }
        disk.WriteFile(path.c_str(), source.size, bindingtest::PatternSource::Read, &source, true, true, &attributes,
                       nullptr, nullptr, 0, nullptr);
    }
    std::string RemoteContent(const std::string& path)
    {
        std::string data;
        disk.ReadFile(path.c_str(), bindingtest::AppendData, &data, true, false, 0);
        return data;
    }
    // A list of downloads of whole remote paths to whole local paths.
    RestoreFileList* NewList(const std::vector<std::pair<std::string, std::string>>& files, int options = 0,
                             const char* owner = "")
    {
        RestoreFileList* list = new RestoreFileList();
        list->restoreOptions = static_cast<BackupFileOptions>(options);
        list->defaultOwner = owner;
        for (const auto& file : files) {
            list->AddRestoreFile(file.first.c_str(), file.second.c_str(), false, false, 0, true, 0, nullptr, false, 0);
        }
        return list;
    }
    // The summary lines of restores in the backup log.
    std::vector<std::string> Summaries()
    {
        logger.FlushLogs();
        std::string text = testutil::ReadFile(logs.Path() + "/backuplog.csv");
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            std::string line = text.substr(start, end - start);
            if (line.find("RESTORE") != std::string::npos) {
                lines.push_back(line);
            }
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }
    std::vector<std::string> ReportTexts(ExceptionType type)
    {
        std::vector<std::string> texts;
        for (const auto& report : sink.reports) {
            if (report.type == type) {
                texts.push_back(report.text);
            }
        }
        return texts;
    }
    void WaitIdle(RestoreTask& task)
    {
        ASSERT_TRUE(threadtest::WaitUntil([&] { return !task.IsActive(); }, 60000)) << "the restore did not end";
    }

    testutil::CleanDebugSink clean;
    testutil::RecordingEventSink sink;
    TempDir cache;
    TempDir logs;
    TempDir local;
    Pauses pauses;
    MidReadStore store;
    FaultInjectingStorageRequest faults;
    disktest::StoreCopyRelay relay;
    disktest::AdvTestDisk disk;
    VelmorLogger logger{30};
};

// ---------------------------------------------------------------------------------------------
// Downloads

TEST_F(RestoreTaskTest, DownloadsKeepContentTimeAndOwnerAndWriteTheSummary)
{
    PutRemote("/docs/a.txt", "alpha content");
    PutRemote("/docs/deep/b.bin", std::string(10000, 'b'), kRemoteTime + 60);
    ASSERT_TRUE(testutil::WriteFile(local / "a.txt", "old a"));

    RestoreTask task(&disk);
    task.RunRestore(NewList({{"/docs/a.txt", local / "a.txt"},
                             {"/docs/deep/b.bin", local / "new/deeper/b.bin"},
                             {"/docs/gone.txt", local / "gone.txt"}},
                            0, "65534:65533"),
                    nullptr);

    EXPECT_EQ("alpha content", testutil::ReadFile(local / "a.txt"));
    EXPECT_EQ(std::string(10000, 'b'), testutil::ReadFile(local / "new/deeper/b.bin"));
    EXPECT_EQ(kRemoteTime, Stat(local / "a.txt").mtime);
    EXPECT_EQ(kRemoteTime + 60, Stat(local / "new/deeper/b.bin").mtime);
    for (const char* path : {"a.txt", "new/deeper/b.bin", "new/deeper", "new"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(65534u, Stat(local / path).uid);
        EXPECT_EQ(65533u, Stat(local / path).gid);
    }
    EXPECT_TRUE(TempFilesIn(local.Path()).empty());
    EXPECT_TRUE(TempFilesIn(local / "new/deeper").empty());
    EXPECT_EQ(2, task.GetFilesRestored());
    EXPECT_EQ(13 + 10000, task.GetBytesDone());
    EXPECT_EQ(13 + 10000, task.GetTotalBytes());
    EXPECT_EQ(1u, ReportTexts(ExceptionError).size()) << "only the file that is not there";
    std::vector<std::string> summaries = Summaries();
    ASSERT_EQ(1u, summaries.size());
    // The file that was not there is counted, and the run says it ended with errors.
    EXPECT_NE(std::string::npos, summaries[0].find(",advbucket,2,10013,0,0,1,RESTORE COMPLETE WITH ERRORS,"))
        << summaries[0];

    // The run's own log, which the history's detail pane shows: a line per file, the file that
    // was not found with its reason, and the overall line, as a vault restore writes them.
    std::unique_ptr<BackupLogList> runs(logger.LoadBackupLog());
    ASSERT_TRUE(runs != nullptr && runs->BeginIteration() != nullptr);
    std::unique_ptr<OperationLog> details(logger.LoadBackupOperationLog(runs->BeginIteration()->backupID));
    std::vector<std::string> lines;
    const auto& operations = details->GetOperations();
    for (_OperationInfo* line = operations.BeginIteration(); line != nullptr; line = operations.NextItem(line)) {
        if (line->opType != Write && line->opType != Restore) {
            continue;  // the disk's own lines of its downloads
        }
        std::string details = line->details;
        details.erase(0, details.find_first_not_of(' '));
        lines.push_back(std::to_string(static_cast<int>(line->opType)) + " " + line->remotePath + " " + line->result +
                        (details.empty() ? std::string() : " / " + details));
    }
    // In the list's order once sorted by folder and name; a run that lost a file does not end OK.
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ("1 " + local / "a.txt" + " OK", lines[0]);
    EXPECT_EQ(0u, lines[1].rfind("1 " + local / "gone.txt" + " xFileNotFound / ", 0)) << lines[1];
    EXPECT_EQ("1 " + local / "new/deeper/b.bin" + " OK", lines[2]);
    EXPECT_EQ("20 Overall restore Failed / 1 of 3 files could not be restored.", lines[3]);
}

// What a restore into a user's folder leaves: the service keeps its own files private, but a
// restored file is the user's. With owner and security attributes put back: the stored owner,
// group and permission bits (set-id bits only beside the stored owner, and only when that is the
// destination folder's owner), else the list's owner
// or, from a monitor elsewhere ("-1:-1"), the destination folder's, with the user's modes. Without
// them: the destination folder's owner and the user's modes. Folders made on the way alike.
TEST_F(RestoreTaskTest, RestoredFilesTakeTheStoredOrTheDestinationsOwnerAndTheUsersModes)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving files to other users needs root";
    }
    const mode_t previousUmask = umask(077);
    const mode_t previousUserUmask = GetUserUmask();
    SetUserUmask(022);
    PutRemote("/r/plain.txt", "plain", kRemoteTime + 1);
    PutRemote("/r/stored.txt", "stored", kRemoteTime + 2, {{"mode", 0640}, {"uid", 2000}, {"gid", 2001}});
    PutRemote("/r/setid.bin", "setid", kRemoteTime + 3, {{"mode", 06755}});
    PutRemote("/r/setidowned.bin", "owned", kRemoteTime + 4, {{"mode", 04750}, {"uid", 2000}, {"gid", 2001}});

    struct Expected {
        const char* path;
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };
    const struct {
        const char* name;
        int options;
        const char* owner;
        std::vector<Expected> expected;
    } cases[] = {
        {"attributes put back, monitor elsewhere", 0, "-1:-1",
         {{"plain.txt", 1000, 1001, 0644},
          {"sub/stored.txt", 2000, 2001, 0640},
          {"sub/deeper/setid.bin", 1000, 1001, 0755},
          {"setidowned.bin", 2000, 2001, 0750},
          {"sub", 1000, 1001, 0755},
          {"sub/deeper", 1000, 1001, 0755}}},
        {"attributes put back, monitor of user 3000", 0, "3000:3001",
         {{"plain.txt", 3000, 3001, 0644},
          {"sub/stored.txt", 2000, 2001, 0640},
          {"sub/deeper/setid.bin", 3000, 3001, 0755},
          {"sub", 3000, 3001, 0755},
          {"sub/deeper", 3000, 3001, 0755}}},
        {"attributes left alone", BackupFileOptionNoSecurity, "3000:3001",
         {{"plain.txt", 1000, 1001, 0644},
          {"sub/stored.txt", 1000, 1001, 0644},
          {"sub/deeper/setid.bin", 1000, 1001, 0644},
          {"setidowned.bin", 1000, 1001, 0644},
          {"sub", 1000, 1001, 0755},
          {"sub/deeper", 1000, 1001, 0755}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir parent;
        const std::string destination = parent / "home";
        ASSERT_EQ(0, mkdir(destination.c_str(), 0700));
        ASSERT_EQ(0, chown(destination.c_str(), 1000, 1001));
        RestoreTask task(&disk);
        task.RunRestore(NewList({{"/r/plain.txt", destination + "/plain.txt"},
                                 {"/r/stored.txt", destination + "/sub/stored.txt"},
                                 {"/r/setid.bin", destination + "/sub/deeper/setid.bin"},
                                 {"/r/setidowned.bin", destination + "/setidowned.bin"}},
                                c.options, c.owner),
                        nullptr);
        EXPECT_EQ(4, task.GetFilesRestored());
        EXPECT_EQ("stored", testutil::ReadFile(destination + "/sub/stored.txt"));
        EXPECT_EQ(kRemoteTime + 1, Stat(destination + "/plain.txt").mtime);
        EXPECT_EQ(kRemoteTime + 2, Stat(destination + "/sub/stored.txt").mtime);
        for (const Expected& e : c.expected) {
            struct stat info = {};
            ASSERT_EQ(0, lstat((destination + "/" + e.path).c_str(), &info)) << e.path;
            EXPECT_EQ(e.uid, info.st_uid) << e.path;
            EXPECT_EQ(e.gid, info.st_gid) << e.path;
            EXPECT_EQ(e.mode, info.st_mode & 07777) << e.path << " mode " << std::oct << (info.st_mode & 07777);
        }
    }
    SetUserUmask(previousUserUmask);
    umask(previousUmask);
}

// A stored version says what owner and mode it likes (owner 0 and 04755 can be made on another
// machine): restored with owners and modes into a folder of uid 65534, a set-id file keeps its
// bits only when it is that user's, and the restore warns, naming each file it took them from.
TEST_F(RestoreTaskTest, SetIdBitsStandOnlyOnAFileOfTheFoldersOwner)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving files to other users needs root";
    }
    const struct {
        const char* name;
        int uid;
        int gid;
        int stored;
        mode_t mode;
        bool warned;
    } cases[] = {
        {"suid-root.bin", 0, 0, 04755, 0755, true},
        {"sgid-root.bin", 0, 0, 02755, 0755, true},
        {"suid-theirs.bin", 65534, 65534, 04755, 04755, false},
        {"sgid-theirs.bin", 65534, 65534, 02755, 02755, false},
    };
    TempDir parent;
    ASSERT_EQ(0, chmod(parent.Path().c_str(), 0755));
    const std::string destination = parent / "home";
    ASSERT_EQ(0, mkdir(destination.c_str(), 0755));
    ASSERT_EQ(0, chown(destination.c_str(), 65534, 65534));
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& c : cases) {
        PutRemote(std::string("/s/") + c.name, "#!/bin/sh\n", kRemoteTime,
                  {{"mode", c.stored}, {"uid", c.uid}, {"gid", c.gid}});
        files.push_back({std::string("/s/") + c.name, destination + "/" + c.name});
    }
    RestoreTask task(&disk);
    task.RunRestore(NewList(files, 0, "-1:-1"), nullptr);
    EXPECT_EQ(4, task.GetFilesRestored());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat info = {};
        ASSERT_EQ(0, lstat((destination + "/" + c.name).c_str(), &info));
        EXPECT_EQ(static_cast<uid_t>(c.uid), info.st_uid);
        EXPECT_EQ(c.mode, info.st_mode & 07777) << std::oct << (info.st_mode & 07777);
        int warnings = 0;
        for (const auto& report : sink.reports) {
            warnings += report.type == ExceptionWarning && report.text.find(c.name) != std::string::npos;
        }
        EXPECT_EQ(c.warned ? 1 : 0, warnings);
    }
}

// Without owner and security attributes, a restore over a file the user already has keeps that
// file's owner, group and permission bits (set-id bits apart), whatever the storage holds.
TEST_F(RestoreTaskTest, WithoutSecurityAttributesAReplacedFileKeepsItsOwnerAndMode)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving files to other users needs root";
    }
    PutRemote("/r/private.txt", "new private", kRemoteTime, {{"mode", 0100644}, {"uid", 3000}, {"gid", 3001}});
    PutRemote("/r/setid.bin", "new setid", kRemoteTime);
    PutRemote("/r/planted.txt", "new private", kRemoteTime, {{"mode", 0100600}});
    PutRemote("/r/planted-bare.txt", "new private", kRemoteTime);
    const std::string home = local / "home";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    ASSERT_EQ(0, chown(home.c_str(), 1000, 1001));
    // The user's own files (another group) keep owner, group and mode; names another user
    // planted, open to all, hand nothing on: the user's data is the list owner's, with the
    // stored bits or the user's modes.
    const struct {
        const char* name;
        uid_t uidBefore;
        mode_t before;
        uid_t uid;
        gid_t gid;
        mode_t after;
    } cases[] = {{"private.txt", 1000, 0600, 1000, 2001, 0600},
                 {"setid.bin", 1000, 04750, 1000, 2001, 0750},
                 {"planted.txt", 65534, 0666, 1000, 1001, 0600},
                 {"planted-bare.txt", 65534, 0666, 1000, 1001, 0644}};
    for (const auto& c : cases) {
        const std::string path = home + "/" + c.name;
        ASSERT_TRUE(testutil::WriteFile(path, "the old content"));
        ASSERT_EQ(0, chown(path.c_str(), c.uidBefore, c.uidBefore == 1000 ? 2001 : c.uidBefore));
        ASSERT_EQ(0, chmod(path.c_str(), c.before));
    }
    const mode_t previousUmask = umask(077);
    const mode_t previousUserUmask = GetUserUmask();
    SetUserUmask(022);
    RestoreTask task(&disk);
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& c : cases) {
        files.push_back({std::string("/r/") + c.name, home + "/" + c.name});
    }
    task.RunRestore(NewList(files, BackupFileOptionNoSecurity, "1000:1001"), nullptr);
    SetUserUmask(previousUserUmask);
    umask(previousUmask);

    EXPECT_EQ(4, task.GetFilesRestored());
    EXPECT_EQ("new private", testutil::ReadFile(home + "/private.txt"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat info = {};
        ASSERT_EQ(0, lstat((home + "/" + c.name).c_str(), &info));
        EXPECT_EQ(c.uid, info.st_uid);
        EXPECT_EQ(c.gid, info.st_gid);
        EXPECT_EQ(c.after, info.st_mode & 07777) << std::oct << (info.st_mode & 07777);
    }
}

// With owner and security attributes put back but no mode stored, a restore over an existing
// file never opens it wider than it was: the user's private file stays private; a new file, or
// one planted open to all, gets the user's modes.
TEST_F(RestoreTaskTest, WithSecurityAttributesAVersionWithoutAModeNeverWidensTheFileItReplaces)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving files to other users needs root";
    }
    const std::string home = local / "home";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    ASSERT_EQ(0, chown(home.c_str(), 1000, 1001));
    const struct {
        const char* name;
        uid_t uidBefore;  // 0: no file there before
        mode_t before;
        mode_t after;
    } cases[] = {{"private.txt", 1000, 0600, 0600},
                 {"shared.txt", 1000, 0640, 0640},
                 {"planted.txt", 65534, 0666, 0644},
                 {"new.txt", 0, 0, 0644}};
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& c : cases) {
        PutRemote(std::string("/m/") + c.name, "restored", kRemoteTime);
        files.push_back({std::string("/m/") + c.name, home + "/" + c.name});
        if (c.uidBefore != 0) {
            const std::string path = home + "/" + c.name;
            ASSERT_TRUE(testutil::WriteFile(path, "the old content"));
            ASSERT_EQ(0, chown(path.c_str(), c.uidBefore, c.uidBefore));
            ASSERT_EQ(0, chmod(path.c_str(), c.before));
        }
    }
    const mode_t previousUmask = umask(077);
    const mode_t previousUserUmask = GetUserUmask();
    SetUserUmask(022);
    RestoreTask task(&disk);
    task.RunRestore(NewList(files, 0, "1000:1001"), nullptr);
    SetUserUmask(previousUserUmask);
    umask(previousUmask);

    EXPECT_EQ(4, task.GetFilesRestored());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat info = {};
        ASSERT_EQ(0, lstat((home + "/" + c.name).c_str(), &info));
        EXPECT_EQ("restored", testutil::ReadFile(home + "/" + c.name));
        EXPECT_EQ(1000u, info.st_uid);
        EXPECT_EQ(c.after, info.st_mode & 07777) << std::oct << (info.st_mode & 07777);
    }
}

// A link comes down as a file with its target's text. Another user who can write in the folder
// swaps that temporary file for one of theirs under the same name while it comes down: the link
// still gets the stored target, read from the file the restore wrote, and what they put there
// is not taken for it.
TEST_F(RestoreTaskTest, ALinksTargetIsReadFromTheFileTheRestoreWroteNotFromItsName)
{
    const long kLinkType = S_IFLNK;
    PutRemote("/d/link", "../docs/target.txt", kRemoteTime, {{"type", kLinkType}});
    TempDir destination;
    const std::string planted = destination / "planted";
    ASSERT_TRUE(testutil::WriteFile(planted, "/etc/shadow"));
    const std::string temporary = destination / (std::string(RestoreTask::kTempPrefix) + "link" + RestoreTask::kTempSuffix);
    store.afterFirstPiece = [&](const std::string&) { rename(planted.c_str(), temporary.c_str()); };
    RestoreTask task(&disk);
    task.RunRestore(NewList({{"/d/link", destination / "link"}}), nullptr);
    store.afterFirstPiece = nullptr;

    EXPECT_FALSE(Exists(planted)) << "the swap happened";
    ASSERT_TRUE(IsLink(destination / "link"));
    char text[256] = {};
    ASSERT_LT(0, readlink((destination / "link").c_str(), text, sizeof text - 1));
    EXPECT_EQ("../docs/target.txt", std::string(text));
    EXPECT_TRUE(TempFilesIn(destination.Path()).empty());
}

TEST_F(RestoreTaskTest, OnlyMissingFilesSkipsWhatExists)
{
    PutRemote("/f/present.txt", "remote present");
    PutRemote("/f/missing.txt", "remote missing");
    ASSERT_TRUE(testutil::WriteFile(local / "present.txt", "local version"));
    // A link counts as existing: it is left as it is.
    ASSERT_EQ(0, symlink("/nonexistent/target", (local / "link.txt").c_str()));
    PutRemote("/f/link.txt", "remote link");

    RestoreTask task(&disk);
    task.RunRestore(NewList({{"/f/present.txt", local / "present.txt"},
                             {"/f/missing.txt", local / "missing.txt"},
                             {"/f/link.txt", local / "link.txt"}},
                            BackupFileOptionOnlyMissingFiles),
                    nullptr);

    EXPECT_EQ("local version", testutil::ReadFile(local / "present.txt"));
    EXPECT_EQ("remote missing", testutil::ReadFile(local / "missing.txt"));
    EXPECT_TRUE(IsLink(local / "link.txt"));
    EXPECT_EQ(1, task.GetFilesRestored());
    // The skipped sizes leave the total, so the progress reaches its maximum.
    EXPECT_EQ(14, task.GetTotalBytes());
    EXPECT_EQ(14, task.GetBytesDone());
}

TEST_F(RestoreTaskTest, TimeNotAboveZeroIsNeverSetBelowOne)
{
    PutRemote("/t/negative.txt", "n", -5);
    RestoreTask task(&disk);
    task.RunRestore(NewList({{"/t/negative.txt", local / "negative.txt"}}), nullptr);
    EXPECT_EQ("n", testutil::ReadFile(local / "negative.txt"));
    EXPECT_EQ(1, Stat(local / "negative.txt").mtime);
}

TEST_F(RestoreTaskTest, FailedDownloadsRetryOneSecondApartAndKeepTheOldTarget)
{
    struct Case {
        int failingReads;
        const char* expected;  // content of the target afterwards
        int pauses;            // one-second pauses taken
        size_t warnings;
        size_t errors;
    };
    // retryCount is 2: three attempts.
    const Case cases[] = {
        {0, "new content", 0, 0, 0},
        {2, "new content", 2, 2, 0},
        {3, "old content", 2, 2, 1},
    };
    PutRemote("/r/file.txt", "new content");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failingReads);
        ASSERT_TRUE(testutil::WriteFile(local / "file.txt", "old content"));
        sink.reports.clear();
        sink.cleared.clear();
        int reads = 0;
        store.beforeOperation = [&](const std::string& operation, const std::string& name) {
            if (operation == "ReadFile" && IsContentObject(name) && ++reads <= c.failingReads) {
                CV_THROW(xConnectFailed, "storage refused the read");
            }
        };
        Pauses::Count(1000);
        RestoreTask task(&disk);
        task.RunRestore(NewList({{"/r/file.txt", local / "file.txt"}}), nullptr);
        store.beforeOperation = nullptr;

        EXPECT_EQ(c.expected, testutil::ReadFile(local / "file.txt"));
        EXPECT_EQ(std::min(c.failingReads + 1, 3), reads);
        EXPECT_EQ(c.pauses, Pauses::Count(1000));
        EXPECT_EQ(c.warnings, ReportTexts(ExceptionWarning).size());
        std::vector<std::string> errors = ReportTexts(ExceptionError);
        ASSERT_EQ(c.errors, errors.size());
        if (c.errors != 0) {
            EXPECT_NE(std::string::npos, errors[0].find("Restore: Failed to restore")) << errors[0];
        } else {
            // A success withdraws the warnings of the entry's earlier attempts.
            EXPECT_EQ(1u, sink.cleared.size());
        }
        EXPECT_TRUE(TempFilesIn(local.Path()).empty());
        EXPECT_EQ(c.errors == 0 ? 11 : 0, task.GetBytesDone());
    }
}

TEST_F(RestoreTaskTest, MissingRemoteFileIsReportedWithoutRetry)
{
    Pauses::Count(1000);
    RestoreTask task(&disk);
    task.RunRestore(NewList({{"/nothing/here.txt", local / "here.txt"}}), nullptr);
    EXPECT_FALSE(Exists(local / "here.txt"));
    EXPECT_TRUE(TempFilesIn(local.Path()).empty());
    EXPECT_EQ(0, Pauses::Count(1000));
    std::vector<std::string> errors = ReportTexts(ExceptionError);
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find("File to restore not found: \"/nothing/here.txt\"")) << errors[0];
}

// ---------------------------------------------------------------------------------------------
// A threaded restore: activity, refusal, cancel

TEST_F(RestoreTaskTest, SecondStartIsRefusedWhileARestoreRuns)
{
    PutRemote("/s/one.txt", "one");
    std::mutex gateLock;
    std::condition_variable gateChanged;
    bool reading = false;
    bool open = false;
    store.beforeOperation = [&](const std::string& operation, const std::string& name) {
        if (operation == "ReadFile" && IsContentObject(name)) {
            std::unique_lock<std::mutex> lock(gateLock);
            reading = true;
            gateChanged.notify_all();
            gateChanged.wait(lock, [&] { return open; });
        }
    };
    RestoreTask task(&disk);
    ASSERT_TRUE(task.StartThreadedRestore(NewList({{"/s/one.txt", local / "one.txt"}})));
    {
        std::unique_lock<std::mutex> lock(gateLock);
        ASSERT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(60), [&] { return reading; }));
    }
    EXPECT_TRUE(task.IsActive());
    std::unique_ptr<RestoreFileList> second(NewList({{"/s/one.txt", local / "other.txt"}}));
    EXPECT_FALSE(task.StartThreadedRestore(second.get()));
    OperationReport report;
    task.GetActiveOperation(&report);
    ASSERT_EQ(1, report.Count());
    EXPECT_EQ(Restore, report.GetFirst()->opType);
    EXPECT_EQ(static_cast<uint32_t>(task.GetActivityOperationID()), report.GetFirst()->operationID);
    EXPECT_EQ(3, report.GetFirst()->maxProgress);
    {
        std::lock_guard<std::mutex> lock(gateLock);
        open = true;
    }
    gateChanged.notify_all();
    WaitIdle(task);
    EXPECT_EQ("one", testutil::ReadFile(local / "one.txt"));
    EXPECT_FALSE(Exists(local / "other.txt"));
    // Idle again: the next start is taken.
    store.beforeOperation = nullptr;
    ASSERT_TRUE(task.StartThreadedRestore(second.release()));
    WaitIdle(task);
    EXPECT_EQ("one", testutil::ReadFile(local / "other.txt"));
    ASSERT_EQ(2u, Summaries().size());
}

TEST_F(RestoreTaskTest, CancelInTheMiddleOfAFileKeepsTheOldTarget)
{
    const std::string content(64 * 1024, 'n');
    PutRemote("/c/big.bin", content);
    PutRemote("/c/later.txt", "later");
    ASSERT_TRUE(testutil::WriteFile(local / "big.bin", "the previous version"));
    RestoreTask task(&disk);
    std::atomic<int64_t> bytesAtCancel{-1};
    store.afterFirstPiece = [&](const std::string& name) {
        if (IsContentObject(name)) {
            bytesAtCancel = task.GetBytesDone();
            task.CancelCurrentOperation();
        }
    };
    ASSERT_TRUE(
        task.StartThreadedRestore(NewList({{"/c/big.bin", local / "big.bin"}, {"/c/later.txt", local / "later.txt"}})));
    WaitIdle(task);

    EXPECT_GT(bytesAtCancel.load(), 0) << "the cancel came before the file's first block was written";
    EXPECT_EQ("the previous version", testutil::ReadFile(local / "big.bin"));
    EXPECT_FALSE(Exists(local / "later.txt"));
    EXPECT_TRUE(TempFilesIn(local.Path()).empty());
    EXPECT_EQ(0, task.GetBytesDone());
    EXPECT_TRUE(ReportTexts(ExceptionError).empty());
    std::vector<std::string> summaries = Summaries();
    ASSERT_EQ(1u, summaries.size());
    EXPECT_NE(std::string::npos, summaries[0].find(",advbucket,0,0,0,0,0,RESTORE CANCELED,")) << summaries[0];
}

// ---------------------------------------------------------------------------------------------
// Hostile names and planted links

TEST_F(RestoreTaskTest, LocalNamesThatLeaveTheirFolderAreSkipped)
{
    PutRemote("/h/file.txt", "payload");
    // The restore folder inside a folder of the test's own, where an escape would land.
    TempDir parent;
    const std::string inside = parent / "in";
    ASSERT_EQ(0, mkdir(inside.c_str(), 0755));
    const std::string folder = inside + "/";
    // Entries as an RPC caller could send them: folder and name apart.
    struct Entry {
        const char* localName;
    };
    const Entry entries[] = {{".."}, {"."}, {""}, {"sub/../../escape.txt"}, {"../escape.txt"}};
    std::unique_ptr<RestoreFileList> list(new RestoreFileList());
    std::vector<std::string> texts;
    texts.reserve(32);
    texts.push_back("/h/");
    texts.push_back("file.txt");
    texts.push_back(folder);
    for (const Entry& entry : entries) {
        texts.push_back(entry.localName);
        list->AddRestoreFile(&texts[0][0], &texts[1][0], &texts[2][0], &texts.back()[0], false, false, 0, true, 0,
                             nullptr, false, 0);
    }
    texts.push_back("good.txt");
    list->AddRestoreFile(&texts[0][0], &texts[1][0], &texts[2][0], &texts.back()[0], false, false, 0, true, 0, nullptr,
                         false, 0);

    RestoreTask task(&disk);
    task.RunRestore(list.release(), nullptr);

    EXPECT_EQ((std::vector<std::string>{"good.txt"}), testutil::SortedEntries(inside));
    EXPECT_EQ((std::vector<std::string>{"in"}), testutil::SortedEntries(parent.Path()));
    EXPECT_EQ(5u, ReportTexts(ExceptionError).size());
    EXPECT_EQ(1, task.GetFilesRestored());
}

TEST_F(RestoreTaskTest, PlantedLinksAreReplacedNeverFollowed)
{
    PutRemote("/l/file.txt", "restored");
    TempDir outside;
    const std::string victim = outside / "victim.txt";
    struct Case {
        const char* name;
        bool linkAtTarget;  // else at the temporary name
        bool victimExists;
    };
    const Case cases[] = {
        {"target link to a file", true, true},
        {"target link to nothing", true, false},
        {"temporary name link to a file", false, true},
        {"temporary name link to nothing", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(victim.c_str());
        unlink((local / "file.txt").c_str());
        if (c.victimExists) {
            ASSERT_TRUE(testutil::WriteFile(victim, "do not touch"));
        }
        const std::string planted =
            c.linkAtTarget ? local / "file.txt" : std::string(RestoreTask::TempPathFor((local / "file.txt").c_str()));
        ASSERT_EQ(0, symlink(victim.c_str(), planted.c_str()));

        RestoreTask task(&disk);
        task.RunRestore(NewList({{"/l/file.txt", local / "file.txt"}}, 0, "65534:65534"), nullptr);

        EXPECT_FALSE(IsLink(local / "file.txt"));
        EXPECT_EQ("restored", testutil::ReadFile(local / "file.txt"));
        EXPECT_EQ(65534u, Stat(local / "file.txt").uid);
        EXPECT_EQ(kRemoteTime, Stat(local / "file.txt").mtime);
        EXPECT_EQ(c.victimExists, Exists(victim));
        if (c.victimExists) {
            EXPECT_EQ("do not touch", testutil::ReadFile(victim));
            EXPECT_EQ(0u, Stat(victim).uid);
            EXPECT_NE(kRemoteTime, Stat(victim).mtime);
        }
        EXPECT_TRUE(TempFilesIn(local.Path()).empty());
    }
}

// A restore into a folder its user owns: a link that user planted at a folder of the path
// leads the restore only into a folder of that user's own, never into someone else's.
TEST_F(RestoreTaskTest, APlantedLinkOnTheWayLeadsARestoreIntoNoOtherUsersFolder)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: a link of another user";
    }
    PutRemote("/l/file.txt", "restored");
    TempDir outside;
    const std::string home = local / "home";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    ASSERT_EQ(0, mkdir((home + "/own").c_str(), 0755));
    ASSERT_EQ(0, chown(home.c_str(), 65534, 65534));
    ASSERT_EQ(0, chown((home + "/own").c_str(), 65534, 65534));
    struct Case {
        const char* name;
        std::string target;
        std::string lands;  // empty: nowhere
    };
    const Case cases[] = {
        {"link to another user's folder", outside.Path(), ""},
        {"link to the user's own folder", home + "/own", home + "/own/deeper/file.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string planted = home + "/planted";
        unlink(planted.c_str());
        ASSERT_EQ(0, symlink(c.target.c_str(), planted.c_str()));
        ASSERT_EQ(0, lchown(planted.c_str(), 65534, 65534));
        RestoreTask task(&disk);
        task.RunRestore(NewList({{"/l/file.txt", planted + "/deeper/file.txt"}}, 0, "65534:65534"), nullptr);
        EXPECT_TRUE(testutil::SortedEntries(outside.Path()).empty());
        if (!c.lands.empty()) {
            EXPECT_EQ("restored", testutil::ReadFile(c.lands));
        }
    }
}

// A link made on the network drive is stored as its target's text with the link type; a
// restore puts it back as a link, with or without owner and security attributes, replacing a
// link planted at the target instead of writing through it, and never following the target it
// restores. A stored link without a usable target fails its entry and leaves nothing behind.
TEST_F(RestoreTaskTest, ALinkFromTheNetworkDriveIsRestoredAsALink)
{
    TempDir outside;
    const std::string victim = outside / "victim.txt";
    ASSERT_TRUE(testutil::WriteFile(victim, "do not touch"));
    const long kLinkType = S_IFLNK;
    PutRemote("/d/relative", "../docs/target.txt", kRemoteTime + 7, {{"type", kLinkType}});
    PutRemote("/d/absolute", victim, kRemoteTime + 8, {{"type", kLinkType}, {"mode", 0777}});
    PutRemote("/d/toolong", std::string(5000, 'a'), kRemoteTime, {{"type", kLinkType}});
    PutRemote("/d/empty", "", kRemoteTime, {{"type", kLinkType}});
    for (int options : {0, static_cast<int>(BackupFileOptionNoSecurity)}) {
        SCOPED_TRACE(options);
        TempDir destination;
        const bool root = geteuid() == 0;
        if (root) {
            ASSERT_EQ(0, chown(destination.Path().c_str(), 65533, 65533));
        }
        ASSERT_EQ(0, symlink(victim.c_str(), (destination / "absolute").c_str()));
        RestoreTask task(&disk);
        task.RunRestore(NewList({{"/d/relative", destination / "relative"},
                                 {"/d/absolute", destination / "absolute"},
                                 {"/d/toolong", destination / "toolong"},
                                 {"/d/empty", destination / "empty"}},
                                options, "65534:65534"),
                        nullptr);

        EXPECT_EQ(2, task.GetFilesRestored());
        for (const auto& expected : {std::make_pair(std::string("relative"), std::string("../docs/target.txt")),
                                     std::make_pair(std::string("absolute"), victim)}) {
            const std::string path = destination / expected.first;
            ASSERT_TRUE(IsLink(path)) << expected.first;
            char text[256] = {};
            ASSERT_EQ(static_cast<ssize_t>(expected.second.size()), readlink(path.c_str(), text, sizeof text));
            EXPECT_EQ(expected.second, std::string(text));
            // The list's owner, or without the attributes the destination folder's.
            if (root) {
                EXPECT_EQ(options == 0 ? 65534u : 65533u, Stat(path).uid) << expected.first;
            }
        }
        EXPECT_EQ(kRemoteTime + 7, Stat(destination / "relative").mtime);
        EXPECT_EQ(kRemoteTime + 8, Stat(destination / "absolute").mtime);
        EXPECT_EQ("do not touch", testutil::ReadFile(victim));
        EXPECT_EQ(geteuid(), Stat(victim).uid);
        EXPECT_NE(kRemoteTime + 8, Stat(victim).mtime);
        EXPECT_FALSE(Exists(destination / "toolong"));
        EXPECT_FALSE(Exists(destination / "empty"));
        EXPECT_TRUE(TempFilesIn(destination.Path()).empty());
    }
}

TEST_F(RestoreTaskTest, FoldersAboveTheTargetMayBeLinks)
{
    PutRemote("/u/file.txt", "through the user's link");
    TempDir real;
    ASSERT_EQ(0, symlink(real.Path().c_str(), (local / "linked").c_str()));
    RestoreTask task(&disk);
    task.RunRestore(NewList({{"/u/file.txt", local / "linked/file.txt"}}), nullptr);
    EXPECT_EQ("through the user's link", testutil::ReadFile(real / "file.txt"));
    EXPECT_EQ(kRemoteTime, Stat(real / "file.txt").mtime);
}

TEST_F(RestoreTaskTest, AFileWhereAFolderOfTheTargetIsNeededIsKeptAndTheEntryFails)
{
    PutRemote("/u/a/b.txt", "inside a folder");
    PutRemote("/u/c.txt", "beside it");
    ASSERT_TRUE(testutil::WriteFile(local / "a", "the user's own file"));
    RestoreTask task(&disk);
    task.RunRestore(NewList({{"/u/a/b.txt", local / "a/b.txt"}, {"/u/c.txt", local / "c.txt"}}), nullptr);
    EXPECT_EQ("the user's own file", testutil::ReadFile(local / "a"));
    EXPECT_EQ("beside it", testutil::ReadFile(local / "c.txt"));
    EXPECT_EQ(1, task.GetFilesRestored());
    EXPECT_FALSE(ReportTexts(ExceptionError).empty());
}

// ---------------------------------------------------------------------------------------------
// The downloads of a sync run

class RestoreTaskSyncTest : public RestoreTaskTest {
protected:
    RestoreTaskSyncTest() : root(local / "sync"), run(root) { mkdir(root.c_str(), 0755); }

    // A sync download list: remote folder and name, local folder and name apart, as a sync run
    // adds them.
    RestoreFileList* SyncList(const std::vector<std::vector<std::string>>& entries, bool rename = false)
    {
        RestoreFileList* list = new RestoreFileList();
        for (const auto& entry : entries) {
            list->AddRestoreFile((entry[0] + "/" + entry[1]).c_str(), (entry[2] + "/" + entry[3]).c_str(), false, false,
                                 kRemoteTime, true, 0, reinterpret_cast<SyncJob*>(&run), rename, 0);
        }
        return list;
    }

    std::string root;
    RecordingSyncRun run;
};

TEST_F(RestoreTaskSyncTest, DownloadsReportBackToTheRun)
{
    PutRemote("/S/a.txt", "sync a", kRemoteTime + 5);
    RestoreTask task(&disk);
    task.RunRestore(SyncList({{"/S", "a.txt", root, "a.txt"}}), &run);

    EXPECT_EQ("sync a", testutil::ReadFile(root + "/a.txt"));
    EXPECT_EQ(kRemoteTime + 5, Stat(root + "/a.txt").mtime);
    EXPECT_EQ(6, run.downloaded);
    EXPECT_EQ((std::vector<std::string>{"clear " + root + "/a.txt",
                                        "save " + root + "/a.txt " + std::to_string(kRemoteTime + 5) + " 6"}),
              run.calls);
    // A sync run writes no restore summary.
    EXPECT_TRUE(Summaries().empty());
}

// A sync download is the sync folder owner's file, never with wider permission bits than the
// local file it replaces had, nor than those it was uploaded with; a new file gets the stored
// bits the user's umask leaves, else the user's modes. The folders it makes get the user's
// folder mode.
TEST_F(RestoreTaskSyncTest, DownloadsAreTheSyncFolderOwnersAndNeverWiderThanTheReplacedOrStoredModes)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving files to other users needs root";
    }
    const struct {
        const char* name;
        long stored;   // -1: no mode stored
        mode_t local;  // 0: no local file
        mode_t expected;
    } cases[] = {
        {"private-both.txt", 0100600, 0600, 0600},   {"private-locally.txt", 0100644, 0600, 0600},
        {"private-stored.txt", 0100600, 0644, 0600}, {"local-only.txt", -1, 0640, 0640},
        {"setuid-local.txt", -1, 04755, 0755},       {"new-private.txt", 0100600, 0, 0600},
        {"new-executable.txt", 0100775, 0, 0755},    {"new-plain.txt", -1, 0, 0644},
    };
    ASSERT_EQ(0, chown(root.c_str(), 1000, 1001));
    ASSERT_EQ(0, mkdir((root + "/in").c_str(), 0755));
    std::vector<std::vector<std::string>> entries;
    for (const auto& c : cases) {
        std::vector<std::pair<const char*, long>> stored = {{"uid", 2000}, {"gid", 2001}};
        if (c.stored >= 0) {
            stored.push_back({"mode", c.stored});
        }
        PutRemote(std::string("/S/in/") + c.name, "sync a", kRemoteTime, stored);
        if (c.local != 0) {
            const std::string path = root + "/in/" + c.name;
            ASSERT_TRUE(testutil::WriteFile(path, "the user's old content"));
            ASSERT_EQ(0, chown(path.c_str(), 1000, 1001));
            ASSERT_EQ(0, chmod(path.c_str(), c.local));
        }
        entries.push_back({"/S/in", c.name, root + "/in", c.name});
    }
    PutRemote("/S/made/b.txt", "in a new folder");
    entries.push_back({"/S/made", "b.txt", root + "/made", "b.txt"});
    RestoreFileList* list = SyncList(entries);
    list->defaultOwner = "1000:1001";

    const mode_t previousUmask = umask(077);
    const mode_t previousUserUmask = GetUserUmask();
    SetUserUmask(022);
    RestoreTask task(&disk);
    task.RunRestore(list, &run);
    SetUserUmask(previousUserUmask);
    umask(previousUmask);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root + "/in/" + c.name;
        EXPECT_EQ("sync a", testutil::ReadFile(path));
        struct stat info = {};
        ASSERT_EQ(0, lstat(path.c_str(), &info));
        EXPECT_EQ(1000u, info.st_uid);
        EXPECT_EQ(1001u, info.st_gid);
        EXPECT_EQ(c.expected, info.st_mode & 07777) << std::oct << (info.st_mode & 07777);
    }
    for (const auto& expected : {std::make_pair("/made/b.txt", 0644u), std::make_pair("/made", 0755u)}) {
        struct stat info = {};
        ASSERT_EQ(0, lstat((root + expected.first).c_str(), &info)) << expected.first;
        EXPECT_EQ(1000u, info.st_uid) << expected.first;
        EXPECT_EQ(1001u, info.st_gid) << expected.first;
        EXPECT_EQ(expected.second, info.st_mode & 07777) << expected.first;
    }
}

TEST_F(RestoreTaskSyncTest, NamesThatLeaveTheSyncFolderAreSkippedAndReported)
{
    PutRemote("/S/x.txt", "x");
    TempDir outside;
    // Sync lists carry names from remote listings; each of these would land outside the folder.
    RestoreFileList* list = new RestoreFileList();
    std::vector<std::string> texts;
    texts.reserve(32);
    auto add = [&](const std::string& remoteFolder, const std::string& remoteName, const std::string& localFolder,
                   const std::string& localName) {
        texts.push_back(remoteFolder);
        char* rf = &texts.back()[0];
        texts.push_back(remoteName);
        char* rn = &texts.back()[0];
        texts.push_back(localFolder);
        char* lf = &texts.back()[0];
        texts.push_back(localName);
        char* ln = &texts.back()[0];
        list->AddRestoreFile(rf, rn, lf, ln, false, false, kRemoteTime, true, 0, reinterpret_cast<SyncJob*>(&run),
                             false, 0);
    };
    add("/S/", "..", root + "/", "..");
    add("/S/", ".", root + "/", ".");
    add("/S/", "a/b", root + "/", "a/b");
    add("/S/", "x.txt", root + "/../", "x.txt");
    add("/S/", "x.txt", root + "/sub/../../", "x.txt");
    add("/S/", "x.txt", outside.Path() + "/", "x.txt");
    add("/S/", "x.txt", root + "-other/", "x.txt");
    add("/S/", "x.txt", root + "/", "x.txt");

    RestoreTask task(&disk);
    task.RunRestore(list, &run);

    EXPECT_EQ("x", testutil::ReadFile(root + "/x.txt"));
    EXPECT_TRUE(testutil::SortedEntries(outside.Path()).empty());
    EXPECT_EQ((std::vector<std::string>{"sync"}), testutil::SortedEntries(local.Path()));
    EXPECT_EQ((std::vector<std::string>{"x.txt"}), testutil::SortedEntries(root));
    EXPECT_EQ(7u, ReportTexts(ExceptionError).size());
    size_t skipped = 0;
    for (const std::string& call : run.calls) {
        skipped += call.compare(0, 8, "skipped ") == 0 ? 1 : 0;
    }
    EXPECT_EQ(7u, skipped);
}

TEST_F(RestoreTaskSyncTest, AConflictWhoseLocalFileCannotMoveAsideIsNotDownloaded)
{
    PutRemote("/S/c.txt", "remote version");
    for (bool renameSucceeds : {false, true}) {
        SCOPED_TRACE(renameSucceeds);
        unlink((root + "/c.txt.aside").c_str());
        ASSERT_TRUE(testutil::WriteFile(root + "/c.txt", "local change"));
        run.calls.clear();
        run.downloaded = 0;
        run.renameSucceeds = renameSucceeds;
        RestoreTask task(&disk);
        task.RunRestore(SyncList({{"/S", "c.txt", root, "c.txt"}}, true), &run);
        if (renameSucceeds) {
            EXPECT_EQ("remote version", testutil::ReadFile(root + "/c.txt"));
            EXPECT_EQ("local change", testutil::ReadFile(root + "/c.txt.aside"));
            EXPECT_EQ(14, run.downloaded);
        } else {
            EXPECT_EQ("local change", testutil::ReadFile(root + "/c.txt"));
            EXPECT_EQ(0, run.downloaded);
            EXPECT_EQ((std::vector<std::string>{"rename " + root + "/c.txt", "skipped " + root + "/c.txt"}), run.calls);
        }
        EXPECT_TRUE(TempFilesIn(root).empty());
    }
}

TEST_F(RestoreTaskSyncTest, CancelOfTheSyncInTheMiddleOfAFileKeepsTheLocalFile)
{
    PutRemote("/S/big.bin", std::string(64 * 1024, 'r'));
    ASSERT_TRUE(testutil::WriteFile(root + "/big.bin", "local"));
    run.cancelAfterBytes = 0;
    RestoreTask task(&disk);
    task.RunRestore(SyncList({{"/S", "big.bin", root, "big.bin"}}), &run);
    EXPECT_EQ("local", testutil::ReadFile(root + "/big.bin"));
    EXPECT_TRUE(TempFilesIn(root).empty());
    EXPECT_EQ(0, run.downloaded);
    EXPECT_EQ((std::vector<std::string>{"skipped " + root + "/big.bin"}), run.calls);
}

// A folder of a sync download that is a link (planted after the plan) is never entered; the
// folders a download makes below the sync folder are real ones.
TEST_F(RestoreTaskSyncTest, AFolderOfASyncDownloadThatIsALinkIsNeverEntered)
{
    PutRemote("/S/x/f.txt", "through the link");
    PutRemote("/S/new/deeper/g.txt", "in new folders");
    TempDir outside;
    ASSERT_EQ(0, symlink(outside.Path().c_str(), (root + "/x").c_str()));
    RestoreTask task(&disk);
    task.RunRestore(
        SyncList({{"/S/x", "f.txt", root + "/x", "f.txt"}, {"/S/new/deeper", "g.txt", root + "/new/deeper", "g.txt"}}),
        &run);
    EXPECT_TRUE(testutil::SortedEntries(outside.Path()).empty());
    EXPECT_TRUE(IsLink(root + "/x"));
    EXPECT_EQ("in new folders", testutil::ReadFile(root + "/new/deeper/g.txt"));
    EXPECT_EQ((std::vector<std::string>{"clear " + root + "/new/deeper/g.txt",
                                        "save " + root + "/new/deeper/g.txt " + std::to_string(kRemoteTime) + " 14"}),
              run.CallsFor(root + "/new/deeper/g.txt"));
    EXPECT_EQ((std::vector<std::string>{"skipped " + root + "/x/f.txt"}), run.CallsFor(root + "/x/f.txt"));
    EXPECT_EQ(3u, run.calls.size());
}

// A name close to the file system's 255-byte limit has no room for the usual temporary name:
// it comes down through a shorter one in the same folder, a stale one of which is replaced too.
TEST_F(RestoreTaskSyncTest, NamesNearTheLengthLimitAreRestoredAndSynced)
{
    const std::string name = std::string(251, 'n') + ".txt";
    ASSERT_EQ(255u, name.size());
    PutRemote("/L/" + name, "long named");
    RestoreTask restore(&disk);
    restore.RunRestore(NewList({{"/L/" + name, local / name}}), nullptr);
    EXPECT_EQ("long named", testutil::ReadFile(local / name));
    EXPECT_EQ(kRemoteTime, Stat(local / name).mtime);
    EXPECT_TRUE(TempFilesIn(local.Path()).empty());

    const std::string temp(RestoreTask::TempPathFor((root + "/" + name).c_str()));
    ASSERT_LE(temp.size() - temp.rfind('/') - 1, 255u);
    ASSERT_TRUE(testutil::WriteFile(temp, "left over from an interrupted download"));
    RestoreTask download(&disk);
    download.RunRestore(SyncList({{"/L", name, root, name}}), &run);
    EXPECT_EQ("long named", testutil::ReadFile(root + "/" + name));
    EXPECT_TRUE(TempFilesIn(root).empty());
    EXPECT_EQ((std::vector<std::string>{"clear " + root + "/" + name,
                                        "save " + root + "/" + name + " " + std::to_string(kRemoteTime) + " 10"}),
              run.calls);
}

// ---------------------------------------------------------------------------------------------
// Copies within the disk

TEST_F(RestoreTaskTest, ACopyWithinTheDiskReadsBackWithItsRestoredContent)
{
    PutRemote("/Backups/old/report.txt", "restored version");
    PutRemote("/Drive/report.txt", "current version");
    PutRemote("/Drive/keep.txt", "keep me");
    PutRemote("/Backups/old/keep.txt", "older keep");
    // Read once, so that the disk holds the current content in its cache.
    ASSERT_EQ("current version", RemoteContent("/Drive/report.txt"));

    RestoreFileList* list = new RestoreFileList();
    list->AddRestoreFile("/Backups/old/report.txt", "/Drive/report.txt", false, false, 0, false, 0, nullptr, false, 0);
    list->AddRestoreFile("/Backups/old/report.txt", "/Drive/new/folder/report.txt", false, false, 0, false, 0, nullptr,
                         false, 0);
    RestoreTask task(&disk);
    task.RunRestore(list, nullptr);

    EXPECT_EQ("restored version", RemoteContent("/Drive/report.txt"));
    EXPECT_EQ("restored version", RemoteContent("/Drive/new/folder/report.txt"));
    EXPECT_EQ(2, task.GetFilesRestored());

    // Only the missing ones with option 4.
    PutRemote("/Backups/old/other.txt", "other");
    list = new RestoreFileList();
    list->restoreOptions = BackupFileOptionOnlyMissingFiles;
    list->AddRestoreFile("/Backups/old/keep.txt", "/Drive/keep.txt", false, false, 0, false, 0, nullptr, false, 0);
    list->AddRestoreFile("/Backups/old/other.txt", "/Drive/other.txt", false, false, 0, false, 0, nullptr, false, 0);
    RestoreTask second(&disk);
    second.RunRestore(list, nullptr);
    EXPECT_EQ("keep me", RemoteContent("/Drive/keep.txt"));
    EXPECT_EQ("other", RemoteContent("/Drive/other.txt"));
    EXPECT_EQ(1, second.GetFilesRestored());
}

// Every storage call of a copy within the disk refused, answered but lost, or the storage gone
// from there on: afterwards a fresh disk finds the source whole and the target with its old or
// its new content, and a copy reported as done is done.
TEST(RestoreTaskFaultTest, ACopyUnderStorageFaultsLosesNothing)
{
    testutil::CleanDebugSink clean;
    Pauses pauses;
    RestoreTask::SetOnlineQueryForTesting([] { return true; });
    auto put = [](disktest::AdvTestDisk& disk, const char* path, const std::string& content) {
        std::string text(path);
        disk.CreateDirectoryRecursive(text.substr(0, text.rfind('/')).c_str(), 0);
        bindingtest::PatternSource source(content, static_cast<int64_t>(content.size()));
        disk.WriteFile(path, source.size, bindingtest::PatternSource::Read, &source, true, true, nullptr, nullptr,
                       nullptr, 0, nullptr);
    };
    auto read = [](disktest::AdvTestDisk& disk, const char* path) {
        std::string data;
        try {
            disk.ReadFile(path, bindingtest::AppendData, &data, true, true, 0);
        } catch (CVException& e) {
            return std::string("failed: ") + e.errorDetails.GetString();
        }
        return data;
    };
    // One case: a fresh disk state, the copy with the fault armed, the disk's directories
    // written back once the storage is back, and a look through a disk that starts afresh.
    auto runCase = [&](FaultInjectingStorageRequest::Fault fault, int index, int& calls) {
        MemoryStorageRequest store;
        FaultInjectingStorageRequest faults(store);
        disktest::StoreCopyRelay relay(&faults);
        TempDir cache;
        disktest::AdvTestDisk disk(&faults, &relay);
        disk.Disk()->retryCount.value = 0;
        disk.Configure(cache.Path());
        put(disk, "/B/src.txt", "new content");
        put(disk, "/D/dst.txt", "old content");
        disk.GetDirectoryCache()->FlushDirtyDirectories();
        faults.Arm(fault, index);
        RestoreFileList* list = new RestoreFileList();
        list->AddRestoreFile("/B/src.txt", "/D/dst.txt", false, false, 0, false, 0, nullptr, false, 0);
        RestoreTask task(&disk);
        task.RunRestore(list, nullptr);
        calls = faults.Calls();
        faults.Disarm();
        disk.GetDirectoryCache()->FlushDirtyDirectories();
        disk.Shutdown();

        TempDir freshCache;
        disktest::AdvTestDisk fresh(&faults, &relay);
        fresh.Configure(freshCache.Path());
        EXPECT_EQ("new content", read(fresh, "/B/src.txt"));
        std::string target = read(fresh, "/D/dst.txt");
        EXPECT_TRUE(target == "old content" || target == "new content") << target;
        if (task.GetFilesRestored() == 1) {
            EXPECT_EQ("new content", target);
        }
        fresh.Shutdown();
    };
    int calls = 0;
    runCase(FaultInjectingStorageRequest::Fault::None, 0, calls);
    ASSERT_GT(calls, 0);
    for (auto fault : {FaultInjectingStorageRequest::Fault::Refuse, FaultInjectingStorageRequest::Fault::LoseAnswer,
                       FaultInjectingStorageRequest::Fault::StorageDown}) {
        for (int index = 1; index <= calls; ++index) {
            SCOPED_TRACE(std::string(FaultInjectingStorageRequest::FaultName(fault)) + " at call " +
                         std::to_string(index));
            int ignored = 0;
            runCase(fault, index, ignored);
        }
    }
    RestoreTask::SetOnlineQueryForTesting(nullptr);
}

// ---------------------------------------------------------------------------------------------
// On a real 2.0 disk on the local Swift peer

class RestoreTaskSwiftTest : public corvane_test::SwiftPeerTest {
protected:
    void SetUp() override
    {
        corvane_test::SwiftPeerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        peerS3.Open(Peer());
        peerS3.Configure(raw);
        bucket = peerS3.NewBucket(raw, corvane_test::SwiftPeer::UniqueName("restoretask"));
        RestoreTask::SetOnlineQueryForTesting([] { return true; });
    }
    void TearDown() override
    {
        RestoreTask::SetOnlineQueryForTesting(nullptr);
        peerS3.Close();
    }

    corvane_test::SwiftS3Session peerS3;
    S3Request raw;
    std::string bucket;
};

TEST_F(RestoreTaskSwiftTest, RestoresDownloadsAndCopiesOnARealDisk)
{
    TempDir cache;
    TempDir logs;
    TempDir local;
    bindingtest::DiskSettings settings(cache.Path() + "/", bucket, Peer().s3AccessKey, Peer().s3SecretKey,
                                       BucketAccountOwnS3, "");
    CorvaneAdvS3 disk;
    disk.SetInitialConfiguration(settings.disk, nullptr, nullptr);
    ASSERT_TRUE(disk.Configured());
    VelmorLogger logger(30);
    logger.SetLogDirectory(logs.Path().c_str());
    disk.SetVelmorLogger(&logger);
    auto put = [&](const char* path, const std::string& content, int64_t time) {
        std::string text(path);
        disk.CreateDirectoryRecursive(text.substr(0, text.rfind('/')).c_str(), 0);
        bindingtest::PatternSource source(content, static_cast<int64_t>(content.size()));
        CStr attributes;
        attributes.SetInt64KV("mtime", static_cast<long>(time));
        disk.WriteFile(path, source.size, bindingtest::PatternSource::Read, &source, true, true, &attributes, nullptr,
                       nullptr, 0, nullptr);
    };
    put("/Drive/a.txt", "first", kRemoteTime);
    put("/Drive/sub/b.bin", std::string(300000, 'b'), kRemoteTime + 7);
    put("/Drive/c.txt", "current", kRemoteTime);
    put("/Old/c.txt", "restored c", kRemoteTime - 100);
    std::string before;
    disk.ReadFile("/Drive/c.txt", bindingtest::AppendData, &before, true, false, 0);
    ASSERT_EQ("current", before);

    RestoreFileList* list = new RestoreFileList();
    list->AddRestoreFile("/Drive/a.txt", (local / "a.txt").c_str(), false, false, 0, true, 0, nullptr, false, 0);
    list->AddRestoreFile("/Drive/sub/b.bin", (local / "sub/b.bin").c_str(), false, false, 0, true, 0, nullptr, false,
                         0);
    list->AddRestoreFile("/Old/c.txt", "/Drive/c.txt", false, false, 0, false, 0, nullptr, false, 0);
    {
        RestoreTask task(&disk);
        ASSERT_TRUE(task.StartThreadedRestore(list));
        ASSERT_TRUE(threadtest::WaitUntil([&] { return !task.IsActive(); }, 120000));
        EXPECT_EQ(3, task.GetFilesRestored());
    }
    EXPECT_EQ("first", testutil::ReadFile(local / "a.txt"));
    EXPECT_EQ(std::string(300000, 'b'), testutil::ReadFile(local / "sub/b.bin"));
    EXPECT_EQ(kRemoteTime, Stat(local / "a.txt").mtime);
    EXPECT_EQ(kRemoteTime + 7, Stat(local / "sub/b.bin").mtime);
    std::string after;
    disk.ReadFile("/Drive/c.txt", bindingtest::AppendData, &after, true, false, 0);
    EXPECT_EQ("restored c", after);
    logger.FlushLogs();
    EXPECT_NE(std::string::npos, testutil::ReadFile(logs.Path() + "/backuplog.csv").find("RESTORE COMPLETE"));
    disk.SetVelmorLogger(nullptr);
    disk.Shutdown();
}

}  // namespace
