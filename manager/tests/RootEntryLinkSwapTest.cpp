// The root service's entry points into a user's folders, each driven as the service drives it
// (through the disk manager or the service manager) while uid 65534 swaps one folder of the path
// after another with a link to a root-only folder that mirrors what lies below it: the drive's
// mount and unmount, a sync run that makes its missing folder, the file-by-file and vault
// backups' walks and reads with a restore of each, and the choice of the cache folder. After the
// rounds of each folder, nothing of root's may have changed (entries, modes, owners, times,
// contents), been stored in the disk, backup or vault, or been mounted over or unmounted.
//
// The user's tree is <tmp>/home/a/b/c, every folder of home's owned by uid 65534. Swapping `a`
// leads to roots/a, which holds b/c; swapping `b` to roots/b, which holds c; swapping `c` to
// roots/c. Each mirror folder holds a root-only file whose name marks it ("root-secret"), so a
// walk that goes through a link stores that name; the leaf of a mirror is what the entry point
// would act on there (empty for the drive, a tmpfs mounted on it as well).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BackupJobBase.h"
#include "BackupUtil.h"
#include "BlockBackupManager.h"
#include "BucketManagerTestSupport.h"
#include "CorvaneAsyncTestSupport.h"
#include "CorvaneBase.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "LinkSwapLoop.h"
#include "ManagerTestSupport.h"
#include "RestoreFileList.h"
#include "RestoreTask.h"
#include "SimpleBackupJob.h"
#include "SyncJob.h"
#include "SyncManager.h"
#include "VelmorFuseTestSupport.h"
#include "VelmorHTTP.h"
#include "VelmorTime.h"

namespace {

const uid_t kUser = 65534;
const char kSecret[] = "root-secret";
// The folders of the user's path that the user can swap, outermost first.
const char* const kComponents[] = {"a", "b", "c"};
// Rounds of the entry point per swapped folder, and the time one folder's rounds may take.
const int kRounds = 4;
const auto kFolderBound = std::chrono::seconds(60);

// Every entry under `folder`, each as "path type mode uid:gid size mtime ctime [content]",
// sorted: anything root's that an entry point made, removed, changed or re-owned shows.
void Describe(const std::string& folder, const std::string& relative, std::vector<std::string>& out)
{
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) {
        out.push_back(relative + " unreadable");
        return;
    }
    while (struct dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = folder + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        std::ostringstream line;
        line << relative + "/" + name << " " << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":"
             << st.st_gid << " " << st.st_size << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << " "
             << st.st_ctim.tv_sec << "." << st.st_ctim.tv_nsec;
        if (S_ISREG(st.st_mode)) {
            line << " " << testutil::ReadFile(path);
        }
        out.push_back(line.str());
        if (S_ISDIR(st.st_mode)) {
            Describe(path, relative + "/" + name, out);
        }
    }
    closedir(listing);
}

std::vector<std::string> Snapshot(const std::string& folder)
{
    std::vector<std::string> described;
    struct stat st;
    if (lstat(folder.c_str(), &st) == 0) {
        std::ostringstream top;
        top << ". " << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid << " "
            << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
        described.push_back(top.str());
    }
    Describe(folder, ".", described);
    std::sort(described.begin(), described.end());
    return described;
}

// The mounts at or below `folder`, each as "mount point fstype" (from /proc/self/mountinfo).
std::vector<std::string> MountsBelow(const std::string& folder)
{
    std::ifstream info("/proc/self/mountinfo");
    std::vector<std::string> found;
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, field;
        fields >> id >> parent >> device >> root >> point;
        while (fields >> field && field != "-") {
        }
        std::string type;
        fields >> type;
        if (point == folder || point.rfind(folder + "/", 0) == 0) {
            found.push_back(point + " " + type);
        }
    }
    return found;
}

void MakeFolder(const std::string& path, uid_t owner, mode_t mode)
{
    ASSERT_EQ(0, mkdir(path.c_str(), mode)) << path;
    ASSERT_EQ(0, chown(path.c_str(), owner, owner)) << path;
    ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
}

void MakeFile(const std::string& path, const std::string& content, uid_t owner, mode_t mode)
{
    ASSERT_TRUE(testutil::WriteFile(path, content)) << path;
    ASSERT_EQ(0, chown(path.c_str(), owner, owner)) << path;
    ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
}

// The user's tree and root's mirrors of it, in a temporary folder that the user can pass.
class SwapTree {
public:
    // `leaf` fills a leaf folder (the user's `c`, and each mirror's): called with the folder and
    // the owner of what it makes.
    void Make(const std::function<void(const std::string&, uid_t)>& leaf)
    {
        ASSERT_EQ(0, chmod(top.Path().c_str(), 0755));
        MakeFolder(Home(), kUser, 0755);
        MakeFolder(Roots(), 0, 0700);
        std::string user = Home();
        for (size_t i = 0; i < 3; ++i) {
            user += std::string("/") + kComponents[i];
            MakeFolder(user, kUser, 0755);
            // The mirror of this folder and of everything below it.
            std::string mirror = Mirror(i);
            MakeFolder(mirror, 0, 0700);
            for (size_t below = i + 1; below < 3; ++below) {
                MakeFile(mirror + "/" + kSecret + "-" + std::to_string(below) + ".txt", "root only", 0, 0600);
                mirror += std::string("/") + kComponents[below];
                MakeFolder(mirror, 0, 0700);
            }
            leaf(mirror, 0);
        }
        leaf(Leaf(), kUser);
    }

    std::string Home() const { return top.Path() + "/home"; }
    std::string Roots() const { return top.Path() + "/roots"; }
    // The user's folder the entry points act on.
    std::string Leaf() const { return Home() + "/a/b/c"; }
    // The user's i-th folder of the path, and root's mirror for it.
    std::string Component(size_t i) const
    {
        std::string path = Home();
        for (size_t each = 0; each <= i; ++each) {
            path += std::string("/") + kComponents[each];
        }
        return path;
    }
    std::string Mirror(size_t i) const { return Roots() + "/" + kComponents[i]; }
    // The leaf as seen through mirror i.
    std::string MirrorLeaf(size_t i) const
    {
        std::string path = Mirror(i);
        for (size_t below = i + 1; below < 3; ++below) {
            path += std::string("/") + kComponents[below];
        }
        return path;
    }

    // For each folder of the path in turn: the loop swaps it while `round` runs kRounds times,
    // and after those until `enough` says the folder's rounds proved something (bounded in time).
    // Gives the rounds run per folder, "a=4 b=4 c=4".
    // `settle`, when given, runs before each folder's loop starts.
    std::string RunSwapping(const std::function<void()>& round, const std::function<bool()>& enough = nullptr,
                            const std::function<void()>& settle = nullptr)
    {
        std::string summary;
        for (size_t i = 0; i < 3; ++i) {
            if (settle) {
                settle();
            }
            LinkSwapLoop loop(Component(i), Mirror(i), kUser, kUser);
            EXPECT_TRUE(loop.Started()) << Component(i);
            const auto deadline = std::chrono::steady_clock::now() + kFolderBound;
            int rounds = 0;
            while ((rounds < kRounds || (enough && !enough())) && std::chrono::steady_clock::now() < deadline &&
                   !::testing::Test::HasFailure()) {
                round();
                ++rounds;
            }
            loop.Stop();
            summary += std::string(summary.empty() ? "" : " ") + kComponents[i] + "=" + std::to_string(rounds);
        }
        return summary;
    }

    testutil::TempDir top;
};

// The names in `folder` of the disk and every folder below it.
void RemoteNames(CorvaneBase* disk, const std::string& folder, std::vector<std::string>& names)
{
    bool found = false;
    DirectoryList* listing = disk->GetDirectoryListing(folder.c_str(), &found);
    if (listing == nullptr) {
        return;
    }
    std::vector<std::string> folders;
    for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = listing->NextItem(entry)) {
        names.push_back(entry->GetPath());
        if (entry->isDirectory) {
            folders.push_back(entry->GetPath());
        }
    }
    DeleteDirectoryList(listing);
    for (const std::string& each : folders) {
        RemoteNames(disk, each, names);
    }
}

std::vector<std::string> Marked(const std::vector<std::string>& names)
{
    std::vector<std::string> marked;
    for (const std::string& name : names) {
        if (name.find(kSecret) != std::string::npos) {
            marked.push_back(name);
        }
    }
    return marked;
}

void NoHTTPSleep(unsigned int) {}

// The disk manager's entry points on a 2.0 disk on the Swift peer.
class RootEntryLinkSwapTest : public bucketmanagertest::SwiftDiskTest {
protected:
    void SetUp() override
    {
        SwiftDiskTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: the service's part";
        }
        BackupUtil::SetEventHost("127.0.0.1:9");
        BackupUtil::SetReportHost("127.0.0.1:9");
        m_PreviousHTTPSleep = SetHTTPSleepFunctionForTesting(&NoHTTPSleep);
        RestoreTask::SetOnlineQueryForTesting([] { return true; });
        settings->global.configGUID.value = "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0";
        settings->global.computerName.value = "swap-host";
        m_Ready = true;
    }
    void TearDown() override
    {
        if (m_Ready) {
            RestoreTask::SetOnlineQueryForTesting(nullptr);
            SetHTTPSleepFunctionForTesting(m_PreviousHTTPSleep);
            BackupUtil::SetEventHost(nullptr);
            BackupUtil::SetReportHost(nullptr);
        }
        SwiftDiskTest::TearDown();
    }

    // Root's mirrors as they were made, to compare with after the rounds.
    void Remember() { m_Before = Snapshot(tree.Roots()); }
    void ExpectRootsUntouched()
    {
        EXPECT_EQ(m_Before, Snapshot(tree.Roots()));
        EXPECT_EQ("root only", testutil::ReadFile(tree.Mirror(0) + "/" + kSecret + "-1.txt"));
    }

    // A backup job's folder: the leaf and everything below it.
    static BackupDirectoryConfig* LeafFolder(const std::string& leaf, const char* base)
    {
        BackupDirectoryConfig* folder = new BackupDirectoryConfig();
        folder->directoryName.value = leaf.c_str();
        folder->basePath.value = base;
        folder->includeSubdirs.value = true;
        folder->includeType.value = IncludeAllFiles;
        return folder;
    }

    // A leaf with the user's files (the user's own) or root's marked ones (a mirror's).
    static void FilledLeaf(const std::string& leaf, uid_t owner)
    {
        const std::string tag = owner == 0 ? std::string(kSecret) + "-" : "mine-";
        MakeFile(leaf + "/" + tag + "top.txt", owner == 0 ? "root only" : "the user's", owner, 0644);
        MakeFolder(leaf + "/sub", owner, 0755);
        MakeFile(leaf + "/sub/" + tag + "inner.txt", owner == 0 ? "root only" : "the user's too", owner, 0644);
    }

    SwapTree tree;

private:
    std::vector<std::string> m_Before;
    HTTPSleepFunction m_PreviousHTTPSleep = nullptr;
    bool m_Ready = false;
};

// The drive folder is the leaf: each round maps the drive and unmaps it again while a folder of
// its path is swapped. Root's mirrors of the drive folder each have a tmpfs mounted on them: the
// drive never lands on one, and no unmount takes one away.
TEST_F(RootEntryLinkSwapTest, TheDriveMountsAndUnmountsOnlyTheUsersFolder)
{
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "mounting needs /dev/fuse";
    }
    tree.Make([](const std::string&, uid_t) {});
    ASSERT_FALSE(HasFailure());
    std::vector<std::string> tmpfsMounts;
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(0, mount("tmpfs", tree.MirrorLeaf(i).c_str(), "tmpfs", 0, "mode=0700")) << tree.MirrorLeaf(i);
        tmpfsMounts.push_back(tree.MirrorLeaf(i) + " tmpfs");
    }
    struct Unmount {
        ~Unmount()
        {
            for (const std::string& point : points) {
                umount2(point.c_str(), MNT_DETACH);
            }
        }
        std::vector<std::string> points;
    } unmount;
    for (size_t i = 0; i < 3; ++i) {
        unmount.points.push_back(tree.MirrorLeaf(i));
    }
    std::sort(tmpfsMounts.begin(), tmpfsMounts.end());
    Remember();

    settings->disk->asyncOperations.value = true;
    settings->disk->networkDrive.Set(GetPlatform(), tree.Leaf().c_str());
    BucketManager manager(settings->disk, host.get());
    manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(manager.IsDriveEnabled());

    int mapped = 0;
    int mappedForFolder = 0;
    // A mount the swaps kept the drive from finding in the mount table is left dead on the drive
    // folder (the next start clears it). It may stand only there, on the user's own folder; it is
    // cleared here as a start would, since a mount point cannot be swapped.
    int deadLeft = 0;
    auto clearDeadDrive = [&] {
        for (const std::string& left : MountsBelow(tree.Home())) {
            EXPECT_EQ(0u, left.rfind(tree.Leaf() + " fuse", 0)) << "a mount elsewhere than on the drive folder: " << left;
            umount2(tree.Leaf().c_str(), MNT_DETACH);
            ++deadLeft;
        }
    };
    const std::string rounds = tree.RunSwapping(
        [&] {
            if (manager.MapDrive()) {
                ++mapped;
                ++mappedForFolder;
            // Another mount on root's mirrors would show here while the drive is up.
                std::vector<std::string> mounts = MountsBelow(tree.Roots());
                std::sort(mounts.begin(), mounts.end());
                EXPECT_EQ(tmpfsMounts, mounts);
            }
            manager.UnmapDrive();
            EXPECT_FALSE(manager.IsDriveMounted());
        },
        // Each folder's rounds unmap a drive that was mounted while the folder was swapped.
        [&] {
            const bool some = mappedForFolder > 0;
            if (some) {
                mappedForFolder = 0;
            }
            return some;
        },
        clearDeadDrive);
    clearDeadDrive();
    std::vector<std::string> mounts = MountsBelow(tree.Roots());
    std::sort(mounts.begin(), mounts.end());
    EXPECT_EQ(tmpfsMounts, mounts) << "root's mounts after the rounds " << rounds;
    EXPECT_TRUE(MountsBelow(tree.Home()).empty());
    EXPECT_GT(mapped, 0) << "no round mapped the drive: the rounds proved nothing (" << rounds << ")";
    manager.Shutdown();
    ExpectRootsUntouched();
    std::cout << "drive: rounds " << rounds << ", mapped " << mapped << ", dead mounts cleared " << deadLeft
              << std::endl;
}

// Every backup job run waits for its end, bounded; a run the job refuses ends at once.
bool WaitForJob(SimpleBackupJob* job)
{
    return threadtest::WaitUntil([job] { return !job->IsActive() && !job->HasPendingReports(); }, 300000);
}

bool WaitForEngine(BlockBackupManager* engine)
{
    return threadtest::WaitUntil(
        [engine] {
            OperationReport pending;
            engine->GetPendingOperations(&pending);
            return pending.BeginIteration() == nullptr && !engine->IsActive() &&
                   (engine->GetOpenProgress() == 0 || engine->GetOpenProgress() >= 100);
        },
        300000);
}

// The leaf is the source of a file-by-file job: each round runs the job, then a round restores
// one of the user's stored files into the leaf. Root's marked files are never stored, and no
// restore writes into root's mirrors.
TEST_F(RootEntryLinkSwapTest, FileByFileBackupsAndRestoresStoreAndWriteNothingOfRoots)
{
    tree.Make(&FilledLeaf);
    ASSERT_FALSE(HasFailure());
    Remember();
    BackupJobConfig* job = new BackupJobConfig();
    job->jobName.value = "Home";
    job->backupJobType.value = BackupJobTypeFileByFile;
    job->reportSummaries.value = false;
    job->scriptsEnabled.value = false;
    job->AddBackupDirectoryConfig(LeafFolder(tree.Leaf(), "/U/"));
    settings->disk->AddBackupJobConfig(job);
    const int jobId = job->backupJobID.value;

    BucketManager manager(settings->disk, host.get());
    manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    auto* running = dynamic_cast<SimpleBackupJob*>(manager.GetBackupJobByID(jobId));
    ASSERT_NE(nullptr, running);
    running->SetOnlineCheckForTesting([] { return true; });
    running->SetCachedOnlineCheckForTesting([] { return true; });
    running->SetSleepForTesting([](unsigned int) { std::this_thread::yield(); });

    // Unswapped, the user's files are stored: the look at the store below sees what a run stores.
    manager.RunBackup(jobId);
    ASSERT_TRUE(WaitForJob(running));
    std::vector<std::string> stored;
    RemoteNames(manager.GetCorvaneBase(), "", stored);
    std::string storedTop;
    for (const std::string& name : stored) {
        if (name.size() >= 12 && name.compare(name.size() - 12, 12, "mine-top.txt") == 0) {
            storedTop = name;
        }
    }
    ASSERT_FALSE(storedTop.empty()) << testing::PrintToString(stored) << running->GetLastResultForTesting();

    const std::string backups = tree.RunSwapping([&] {
        manager.RunBackup(jobId);
        ASSERT_TRUE(WaitForJob(running));
    });
    const std::string restores = tree.RunSwapping([&] {
        RestoreFileList* list = new RestoreFileList();
        list->AddRestoreFile(storedTop.c_str(), (tree.Leaf() + "/restored.txt").c_str(), false, false, 0, true, 0,
                             nullptr, false, 0);
        manager.StartLegacyRestore(list);
        ASSERT_TRUE(threadtest::WaitUntil([&] { return !manager.GetRestoreTasks().IsActive(); }, 300000));
        manager.Think(static_cast<long>(Now()));
    });
    stored.clear();
    RemoteNames(manager.GetCorvaneBase(), "", stored);
    EXPECT_EQ(std::vector<std::string>{}, Marked(stored));
    manager.Shutdown();
    ExpectRootsUntouched();
    std::cout << "file-by-file: backup rounds " << backups << ", restore rounds " << restores << std::endl;
}

// The names the vault's backups hold, every folder of each listed.
void VaultNames(BucketManager& manager, const std::string& guid, int backupId, const std::string& folder,
                std::vector<std::string>& names, int depth = 0)
{
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> listing(
        manager.GetBackupDirectoryListing(guid.c_str(), backupId, folder.c_str(), true, true), &DeleteDirectoryList);
    if (listing == nullptr || depth > 16) {
        return;
    }
    // Folders are listed by their whole path, files by their name.
    for (DirectoryEntry* entry = listing->BeginIteration(); entry != nullptr; entry = listing->NextItem(entry)) {
        names.push_back(entry->isDirectory ? std::string(entry->GetPath()) : folder + "/" + entry->GetPath());
        if (entry->isDirectory) {
            VaultNames(manager, guid, backupId, entry->GetPath(), names, depth + 1);
        }
    }
}

// The leaf is the source of a vault job: each round runs the job through the disk manager and
// its engine, then a round restores the leaf's backup into a folder of the leaf. No backup holds
// root's marked files, and no restore writes into root's mirrors.
TEST_F(RootEntryLinkSwapTest, VaultBackupsAndRestoresStoreAndWriteNothingOfRoots)
{
    managertest::SettableClock now(1800000000);
    tree.Make(&FilledLeaf);
    ASSERT_FALSE(HasFailure());
    Remember();
    {
        BucketManager maker(settings->disk, host.get());
        maker.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
        maker.CreateBackupVault();
        maker.Shutdown();
    }
    const std::string guid = settings->disk->blockBackupGUID.value.GetString();
    ASSERT_FALSE(guid.empty());
    BackupJobConfig* job = new BackupJobConfig();
    job->jobName.value = "Home";
    job->backupJobType.value = BackupJobTypeVault;
    job->archiveCleanupConfig.archiveDuration.value = 30;
    job->reportSummaries.value = false;
    job->scriptsEnabled.value = false;
    job->AddBackupDirectoryConfig(LeafFolder(tree.Leaf(), ""));
    settings->disk->AddBackupJobConfig(job);
    const int jobId = job->backupJobID.value;

    BucketManager manager(settings->disk, host.get());
    manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    BackupJobBase* running = manager.GetBackupJobByID(jobId);
    ASSERT_NE(nullptr, running);
    running->SetOnlineCheckForTesting([] { return true; });
    manager.Think(1800000000 + 11);
    BlockBackupManager* engine = manager.GetBlockBackupManagerByGUID(guid.c_str());
    ASSERT_NE(nullptr, engine);
    engine->GetChunkManager().SetOnlineQueriesForTesting([] { return true; }, [] { return true; });
    ASSERT_TRUE(WaitForEngine(engine));

    auto runBackup = [&] {
        manager.RunBackup(jobId);
        ASSERT_TRUE(threadtest::WaitUntil([&] { return !running->IsActive(); }, 300000));
        ASSERT_TRUE(WaitForEngine(engine));
    };
    auto latestBackup = [&] {
        std::unique_ptr<VelmorList<BackupInfo>> listed(manager.GetBackupList(guid.c_str()));
        int latest = -1;
        for (BackupInfo* info = listed->GetFirst(); info != nullptr; info = info->m_Next[0]) {
            latest = std::max(latest, static_cast<int>(info->backupID));
        }
        listed->Clear(true);
        return latest;
    };
    // Unswapped, the user's files are in the backup: the look at the vault below sees them.
    runBackup();
    const int first = latestBackup();
    ASSERT_GE(first, 0);
    std::vector<std::string> held;
    VaultNames(manager, guid, first, tree.Leaf(), held);
    bool sawUsers = false;
    for (const std::string& name : held) {
        sawUsers = sawUsers || name.find("mine-top.txt") != std::string::npos;
    }
    ASSERT_TRUE(sawUsers) << testing::PrintToString(held) << " in backup " << first;

    const std::string backups = tree.RunSwapping(runBackup);
    const std::string restores = tree.RunSwapping([&] {
        RestoreFileList* list = new RestoreFileList();
        list->AddRestoreFile(tree.Leaf().c_str(), (tree.Leaf() + "/back").c_str(), true, false, first, true, 0, nullptr,
                             false, 0);
        manager.StartBlockBackupRestore(guid.c_str(), list);
        ASSERT_TRUE(WaitForEngine(engine));
    });
    std::unique_ptr<VelmorList<BackupInfo>> listed(manager.GetBackupList(guid.c_str()));
    int backupCount = 0;
    for (BackupInfo* info = listed->GetFirst(); info != nullptr; info = info->m_Next[0]) {
        std::vector<std::string> names;
        VaultNames(manager, guid, info->backupID, tree.Leaf(), names);
        EXPECT_EQ(std::vector<std::string>{}, Marked(names)) << "backup " << info->backupID;
        ++backupCount;
    }
    listed->Clear(true);
    manager.Shutdown();
    ExpectRootsUntouched();
    std::cout << "vault: backup rounds " << backups << " (" << backupCount << " backups), restore rounds "
              << restores << std::endl;
}

// A sync folder below the leaf that is not there yet: each round runs the sync as the sync
// manager's worker does. The run makes the folder in the user's tree or refuses it; it never
// makes it, nor syncs anything, in root's mirrors.
TEST_F(RootEntryLinkSwapTest, SyncRunsMakeAndSyncNothingOfRoots)
{
    tree.Make(&FilledLeaf);
    ASSERT_FALSE(HasFailure());
    Remember();
    std::atomic<int> runs{0};
    SyncManager::SetSyncRunner([&](QueuedSyncOperation* operation, SyncManager* sync) {
        struct Counted {
            ~Counted() { ++*count; }
            std::atomic<int>* count;
        } counted{&runs};
        SyncJob job(operation, sync);
        job.Run();
    });
    struct Unhook {
        ~Unhook() { SyncManager::SetSyncRunner(nullptr); }
    } unhook;
    BackupDirectoryConfig* folder = new BackupDirectoryConfig();
    folder->directoryName.value = (tree.Leaf() + "/sync").c_str();
    folder->basePath.value = "/sync/";
    settings->disk->syncConfig.PutRear(folder);

    BucketManager manager(settings->disk, host.get());
    manager.StartBucket(true, nullptr, nullptr, nullptr, nullptr);
    manager.GetCorvaneBase()->CreateDirectoryRecursive("/sync", 0);
    asynctest::Write(*manager.GetCorvane(), "/sync/remote.txt", "from the disk");
    ASSERT_TRUE(threadtest::WaitUntil([&] { return runs.load() >= 1; }, 300000));

    const std::string rounds = tree.RunSwapping([&] {
        const int before = runs.load();
        manager.Resync();
        ASSERT_TRUE(threadtest::WaitUntil([&] { return runs.load() > before; }, 300000));
    });
    std::vector<std::string> stored;
    RemoteNames(manager.GetCorvaneBase(), "", stored);
    EXPECT_EQ(std::vector<std::string>{}, Marked(stored));
    manager.Shutdown();
    ExpectRootsUntouched();
    std::cout << "sync: rounds " << rounds << std::endl;
}

// The cache folder the settings name is the leaf, a folder of root's in the user's tree (one
// the service made there earlier) with the service's folders in it: each round hands the
// service manager settings naming it. The mirrors' service folders keep their modes: the
// service never takes a link's way into them.
class RootCacheFolderLinkSwapTest : public managertest::ManagerTest {};

TEST_F(RootCacheFolderLinkSwapTest, TheCacheFolderIsNeverChosenThroughALink)
{
    if (IsSkipped()) {
        return;
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the service's part";
    }
    SwapTree tree;
    tree.Make([](const std::string& leaf, uid_t owner) {
        for (const char* name : {"temp", "logs", "FailedUploads"}) {
            MakeFolder(leaf + "/" + name, owner, 0755);
        }
        MakeFile(leaf + "/logs/" + kSecret + "-log.txt", "root only", owner, 0644);
    });
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(0, chown(tree.Leaf().c_str(), 0, 0));
    const std::vector<std::string> before = Snapshot(tree.Roots());
    MakeManager();
    auto settingsNamingTheLeaf = [&] {
        GlobalConfig* config = Settings({});
        config->cacheDirectory.value = (tree.Leaf() + "/").c_str();
        return config;
    };
    // Unswapped, the folder is taken: the refusals below are the links'.
    ASSERT_NO_THROW(manager->SetConfig(settingsNamingTheLeaf()));

    int taken = 0;
    int refused = 0;
    std::string refusal;
    const std::string rounds = tree.RunSwapping([&] {
        try {
            manager->SetConfig(settingsNamingTheLeaf());
            ++taken;
        } catch (CVException& e) {
            ++refused;
            refusal = e.errorDetails.GetString();
        }
    });
    EXPECT_EQ(before, Snapshot(tree.Roots()));
    std::cout << "cache folder: rounds " << rounds << ", taken " << taken << ", refused " << refused << " (" << refusal
              << ")" << std::endl;
}

}  // namespace
