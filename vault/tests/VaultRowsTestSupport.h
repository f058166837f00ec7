// An opened vault engine over the in-memory store, with a real logger in a temporary folder, and
// vault database rows written directly: backups, folders and file versions whose whole stream is
// stored inline (no chunk needed). The restore and listing tests build their vaults from these
// rows, which also lets them craft what no backup writes (hostile names, folder rows that leave
// their parent, streams longer than their stored length).
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AdvTestDisk.h"
#include "BackupDB.h"
#include "BlockBackupManager.h"
#include "FaultInjectingStorageRequest.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "RestoreFileList.h"
#include "ThreadTestUtil.h"
#include "VelmorLogger.h"

namespace vaultrows {

// Puts rows into a vault database through SQL text, then runs restores against them and reads the
// outcome from the logger's files. The free helpers turn names and bytes into SQL literals, build
// entry metadata and read files back. The fixture stacks the disk on a fault layer over the
// in-memory store and opens the engine on it. A test adds backups first, then versions that refer
// to them by id, fills a restore list and hands it to Restore. Restore and the engine's operation
// hook share an atomic counter, which tells the waiting test that its operation was taken.
const char* const kVault = "5c1a-restore-vault";

// Iterating as unsigned char keeps bytes from 0x80 up non-negative, so the shift gives a valid
// index: 0xAF becomes "af", high digit first.
inline std::string Hex(const std::string& bytes)
{
    static const char* const kDigits = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += kDigits[c >> 4];
        text += kDigits[c & 15];
    }
    return text;
}

// Empty input becomes SQL null, not a zero-length blob; "ab" becomes X'6162'. AddVersion therefore
// stores null as the block data of an empty file.
inline std::string BlobLiteral(const std::string& bytes)
{
    return bytes.empty() ? "null" : "X'" + Hex(bytes) + "'";
}

// Doubles each single quote so that a crafted name stays inside its literal: it's becomes 'it''s'.
// Other characters pass unchanged.
inline std::string Quoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        quoted += c;
        if (c == '\'') {
            quoted += '\'';
        }
    }
    return quoted + "'";
}

// Key/value metadata of a restored entry: mode word, owner, times and, for a link, its target.
struct Attributes {
    // Octal mode word with the file type in its high bits: a regular file, rw-r--r--. A folder or
    // link needs its own type bits here, as AddFolder does with 040755.
    unsigned mode = 0100644;
    unsigned uid = 0;
    unsigned gid = 0;
    unsigned mtime = 1600000000;
    unsigned atime = 1600000100;
    std::string target;

    // Gives the metadata blob that AddVersion stores. The change time has no field of its own and
    // repeats mtime.
    std::string Bytes() const
    {
        CStr kv;
        kv.SetKV("attr", std::to_string(mode).c_str());
        kv.SetKV("nlinks", "1");
        kv.SetKV("rdevid", "0");
        kv.SetKV("uid", std::to_string(uid).c_str());
        kv.SetKV("gid", std::to_string(gid).c_str());
        // The key is left out when there is no target, so entries that are not links carry no
        // empty one.
        if (!target.empty()) {
            kv.SetKV("target", target.c_str());
        }
        kv.SetKV("mtime", std::to_string(mtime).c_str());
        kv.SetKV("ctime", std::to_string(mtime).c_str());
        kv.SetKV("atime", std::to_string(atime).c_str());
        return std::string(kv.GetString(), kv.Len());
    }
};

// The -1 values and the empty status remain when no summary line could be parsed, which keeps
// "nothing logged" apart from a run with 0 items or 0 errors.
struct RunSummary {
    int items = -1;
    long size = -1;
    int errors = -1;
    std::string status;
};

inline std::vector<std::string> Entries(const std::string& folder)
{
    return testutil::SortedEntries(folder);
}

// A file that cannot be opened gives the text "<missing>", so a test can tell it from an empty
// file, which gives "".
inline std::string ReadAll(const std::string& path)
{
    std::string bytes;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return "<missing>";
    }
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
        bytes.append(buffer, got);
    }
    fclose(file);
    return bytes;
}

// Must return void because the ASSERT macros return from it. A failed ASSERT ends this helper but
// not its caller, which goes on unless it checks HasFailure().
inline void WriteAll(const std::string& path, const std::string& bytes)
{
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, file) << path;
    ASSERT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), file));
    fclose(file);
}

class VaultRowsTest : public ::testing::Test {
protected:
    // The last-backup id that marks a version as current; AddVersion also writes it as such a
    // version's cleanup index.
    static const int32_t kCurrent = 2000000000;

    void SetUp() override
    {
        disk.reset(new disktest::AdvTestDisk(&faults));
        disk->Global().configGUID.value = "cfg-this";
        disk->Global().computerName.value = "this-host";
        disk->Configure(folder.Path());
        cacheFolder = folder.Path() + "/advbucket/";
        ASSERT_EQ(0, mkdir(cacheFolder.c_str(), 0700));
        logger.SetLogDirectory(logs.Path().c_str());
        disk->SetVelmorLogger(&logger);
        engine.reset(new BlockBackupManager());
        // Set before the vault is opened, with the fixture as context, so that Hook can reach the
        // counter and the cancel flag.
        engine->SetOperationHookForTesting(&VaultRowsTest::Hook, this);
        engine->OpenBackup(disk.get(), kVault, OpenBackupCreate);
        // A vault that did not open fully stops the set-up here, before rows are written to it.
        ASSERT_EQ(100, engine->GetOpenProgress());
        job = db().GetBackupJobIDFromGUID("job-1", 30);
        destination = scratch.Path() + "/dest";
        ASSERT_EQ(0, mkdir(destination.c_str(), 0755));
        outside = scratch.Path() + "/outside";
        ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
    }
    void TearDown() override
    {
        // The engine goes first because it was opened on a raw pointer to the disk. The disk then
        // lets go of the logger and is destroyed while the logger, a later member, still exists.
        engine.reset();
        disk->SetVelmorLogger(nullptr);
        disk.reset();
    }

    BackupDB& db() { return engine->GetBackupDB(); }

    // A complete backup; its start time is `startTime` when given.
    int AddBackup(int64_t startTime = 0)
    {
        int id = db().StartNewBackup(job, engine->GetCurrentCleanupIndex());
        db().UpdateBackupState(id, BackupStateComplete);
        // Zero means "not given", so the start time that StartNewBackup recorded stays; a start
        // time of 0 cannot be asked for.
        if (startTime != 0) {
            db().Exec(("update backups set startdate=" + std::to_string(startTime) +
                       " where backupid=" + std::to_string(id) + ";")
                          .c_str());
        }
        return id;
    }

    int64_t Folder(const std::string& path) { return db().GetDirectoryID(path.c_str(), true); }

    // A folder row written as it stands, under `parentID` (rows no backup would write).
    int64_t RawFolder(const std::string& path, int64_t parentID)
    {
        // The parent id goes in unchecked, so it may contradict the path. Pass the returned row id
        // to AddVersion as folderID to put versions under this row.
        db().Exec(("insert into directories (parentdirectoryid, path) values (" + std::to_string(parentID) + ", " +
                   Quoted(path) + ");")
                      .c_str());
        return db().GetLastInsertedRowID();
    }

    // The defaults describe a current, empty regular file added by backup 1. Nothing here creates
    // that backup; `added` and `last` should name ids that AddBackup returned.
    struct Version {
        std::string folder;
        std::string name;
        int type = 0;  // BackupFileType bits
        std::string content;
        Attributes attributes;
        int added = 1;
        int last = kCurrent;
        int64_t device = 0;
        int64_t inode = 0;
        int64_t size = -1;  // stored stream length; -1: the content's
    };

    // A version whose whole stream (no extended metadata) is stored inline.
    int64_t AddVersion(const Version& v, int64_t folderID = -1)
    {
        // An explicit folder id wins and v.folder is then ignored, so no path lookup takes place.
        int64_t directory = folderID != -1 ? folderID : Folder(v.folder);
        int64_t fileID = db().GetNextFileID();
        // A size of 0 or more overrides the real length: content "abc" with size 2 states 2 bytes
        // while the blob holds 3.
        int64_t size = v.size >= 0 ? v.size : static_cast<int64_t>(v.content.size());
        // Current versions get kCurrent as cleanup index, retired ones a fixed 100. The
        // modification time column repeats the metadata's mtime, so the two agree.
        db().Exec(("insert into files (fileid, directoryid, filename, metadata, size, dataoffset, type, "
                   "lastmodified, addedinbackupid, lastbackupid, cleanupindex, backupjobid, deviceid, devicefileid, "
                   "blockdata) values (" +
                   std::to_string(fileID) + ", " + std::to_string(directory) + ", " + Quoted(v.name) + ", " +
                   BlobLiteral(v.attributes.Bytes()) + ", " + std::to_string(size) + ", 0, " + std::to_string(v.type) +
                   ", " + std::to_string(v.attributes.mtime) + ", " + std::to_string(v.added) + ", " +
                   std::to_string(v.last) + ", " + std::to_string(v.last == kCurrent ? kCurrent : 100) + ", " +
                   std::to_string(job) + ", " + std::to_string(v.device) + ", " + std::to_string(v.inode) + ", " +
                   BlobLiteral(v.content) + ");")
                      .c_str());
        return fileID;
    }
    int64_t AddFile(const std::string& folderPath, const std::string& name, const std::string& content, int added = 1,
                    int last = kCurrent)
    {
        Version v;
        v.folder = folderPath;
        v.name = name;
        v.content = content;
        v.added = added;
        v.last = last;
        return AddVersion(v);
    }
    // The folder's own version in its parent and its folder row.
    int64_t AddFolder(const std::string& parent, const std::string& name, int added = 1, unsigned mode = 040755)
    {
        // A folder needs two rows: AddFolder("/a", "b") adds the version "b" in "/a", then the
        // folder row "/a/b", whose id it returns. Give the parent without a trailing slash, since
        // one is added.
        Version v;
        v.folder = parent;
        v.name = name;
        v.type = BackupFileTypeDirectory;
        v.attributes.mode = mode;
        v.added = added;
        AddVersion(v);
        return Folder(parent + "/" + name);
    }

    // A list whose entries restore from `backupID`.
    static RestoreFileList* NewList(BackupFileOptions options = static_cast<BackupFileOptions>(0))
    {
        RestoreFileList* list = new RestoreFileList();
        list->restoreOptions = options;
        return list;
    }
    static void AddEntry(RestoreFileList* list, const std::string& remote, const std::string& local, bool isDir,
                         int backupID)
    {
        list->AddRestoreFile(remote.c_str(), local.c_str(), isDir, false, backupID, true, 0, nullptr, false, 0);
    }

    // Queues the list and waits until the engine has run it; the run's summary line.
    RunSummary Restore(RestoreFileList* list)
    {
        // The count is read before queueing, so an operation taken at once is still noticed. Both
        // conditions are needed: an idle engine alone could mean that the operation has not
        // started yet. On a timeout the test is marked failed, and the summary returned may belong
        // to an earlier run.
        int before = taken.load();
        engine->QueueRestoreOperation(list);
        EXPECT_TRUE(threadtest::WaitUntil([&] { return taken.load() > before && !engine->IsActive(); }));
        return LastSummary();
    }

    RunSummary LastSummary()
    {
        // Flushing first brings buffered log lines into the file that is read next.
        logger.FlushLogs();
        std::string text = ReadAll(logs.Path() + "/backuplog.csv");
        RunSummary summary;
        std::string line;
        std::istringstream lines(text);
        std::string last;
        while (std::getline(lines, line)) {
            if (!line.empty()) {
                last = line;
            }
        }
        // The last non-empty line is split at plain commas without regard to quoting, so a comma
        // inside a field would shift those after it.
        std::vector<std::string> fields;
        std::string field;
        std::istringstream parts(last);
        while (std::getline(parts, field, ',')) {
            fields.push_back(field);
        }
        // A shorter line, such as the "<missing>" text of an absent log, leaves the defaults. From
        // "a,b,c,d,3,120,e,f,0,ok" come items 3, size 120, errors 0 and status "ok".
        if (fields.size() >= 10) {
            summary.items = std::stoi(fields[4]);
            summary.size = std::stol(fields[5]);
            summary.errors = std::stoi(fields[8]);
            summary.status = fields[9];
        }
        return summary;
    }

    // Every run log's text together.
    std::string RunLogs()
    {
        logger.FlushLogs();
        std::string all;
        for (const std::string& name : Entries(logs.Path())) {
            // A prefix test: "backup-" takes the run logs and passes over backuplog.csv.
            if (name.rfind("backup-", 0) == 0) {
                all += ReadAll(logs.Path() + "/" + name);
            }
        }
        return all;
    }

    static void Hook(BlockBackupManager*, BackupOperation* operation, void* context)
    {
        VaultRowsTest* self = static_cast<VaultRowsTest*>(context);
        // The exchange clears the flag as it reads it, so one request cancels one operation and
        // later ones run normally.
        if (self->cancelNext.exchange(false)) {
            operation->CancelOperation();
        }
        // Raised after any cancellation, so a waiter that sees the new count knows the cancel
        // request was already made.
        self->taken++;
    }

    threadtest::ShortSleeps shortSleeps;
    testutil::TempDir folder;
    testutil::TempDir logs;
    testutil::TempDir scratch;
    MemoryStorageRequest store;
    // Holds on to `store`, so it must be declared after it; members are destroyed in reverse
    // order.
    FaultInjectingStorageRequest faults{store};
    std::unique_ptr<disktest::AdvTestDisk> disk;
    VelmorLogger logger{30};
    std::unique_ptr<BlockBackupManager> engine;
    std::string cacheFolder;
    std::string destination;
    std::string outside;
    int job = 0;
    // Atomic, like cancelNext, because the hook runs on the engine's operation thread while the
    // test thread reads or sets them.
    std::atomic<int> taken{0};
    std::atomic<bool> cancelNext{false};
};

}  // namespace vaultrows
