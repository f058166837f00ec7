// The cache folder's move to another file system (a tmpfs this test mounts; the tests run as
// root) with writes still queued for upload on a running disk of the local Swift peer: after a
// move every queued write uploads from the new folder; a move that runs out of space stays on
// the old folder, says so, leaves nothing behind and still uploads everything.
#include <dirent.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "CVException.h"
#include "CacheFolderMove.h"
#include "CorvaneAsync.h"
#include "CorvaneAsyncTestSupport.h"
#include "LinkSwapLoop.h"
#include "ManagerTestSupport.h"
#include "VelmorOnlineCheck.h"

using namespace managertest;

namespace {

// A tmpfs of `size` mounted on a new folder, unmounted when it goes.
class TmpfsMount {
public:
    TmpfsMount(const std::string& path, const char* size) : m_Path(path)
    {
        mkdir(path.c_str(), 0700);
        const std::string options = std::string("size=") + size + ",mode=0700";
        m_Mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
        m_Error = m_Mounted ? "" : strerror(errno);
    }
    ~TmpfsMount()
    {
        if (m_Mounted) {
            umount2(m_Path.c_str(), MNT_DETACH);
        }
    }
    bool Mounted() const { return m_Mounted; }
    const std::string& Error() const { return m_Error; }

private:
    std::string m_Path;
    bool m_Mounted = false;
    std::string m_Error;
};

bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Whether the folder holds anything at all.
bool HoldsAnything(const std::string& folder)
{
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) {
        return false;
    }
    bool found = false;
    while (dirent* entry = readdir(listing)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            found = true;
        }
    }
    closedir(listing);
    return found;
}

std::string Content(int index)
{
    return std::string(150000, static_cast<char>('a' + index)) + std::to_string(index);
}

class CacheFolderMoveTest : public ManagerTest {
protected:
    static constexpr int kFiles = 3;

    // A running disk with kFiles writes queued (its write-back layer paused) in the cache folder.
    void StartWithQueuedWrites()
    {
        // The Internet check answers, so that the write-back layer uploads once it may.
        SetQuietRoutes();
        ASSERT_TRUE(VelmorOnlineCheck::Instance().IsOnlineNow(nullptr));
        bucket = NewBucket("mgr-move");
        MakeManager();
        manager->SetConfig(Settings({bucket}));
        manager->Startup();
        ASSERT_EQ(1u, manager->GetBucketManagers().size());
        CorvaneAsync* layer = dynamic_cast<CorvaneAsync*>(manager->GetBucketManagers()[0]->GetCorvane());
        ASSERT_NE(nullptr, layer);
        layer->PauseQueuedOperations();
        for (int i = 0; i < kFiles; ++i) {
            asynctest::Write(*layer, ("/queued" + std::to_string(i) + ".bin").c_str(), Content(i));
        }
        ASSERT_EQ(kFiles, layer->GetQueuedOperationCount());
    }

    void MoveCacheTo(const std::string& folder)
    {
        GlobalConfig* edited = manager->GetActiveConfiguration();
        edited->cacheDirectory.Set(folder.c_str());
        manager->Reconfigure(edited);
    }

    // Every queued write reaches the storage from the restarted disk: read past every cache.
    void ExpectEveryQueuedWriteUploads()
    {
        ASSERT_EQ(msStarted, manager->GetManagerState());
        ASSERT_EQ(1u, manager->GetBucketManagers().size());
        BucketManager* disk = manager->GetBucketManagers()[0];
        CorvaneAsync* layer = dynamic_cast<CorvaneAsync*>(disk->GetCorvane());
        ASSERT_NE(nullptr, layer);
        EXPECT_TRUE(threadtest::WaitUntil([&] { return layer->GetQueuedOperationCount() == 0; }))
            << layer->GetQueuedOperationCount() << " still queued";
        for (int i = 0; i < kFiles; ++i) {
            std::string stored;
            disk->GetCorvaneBase()->ReadFile(("/queued" + std::to_string(i) + ".bin").c_str(), asynctest::Collect,
                                             &stored, false, true, 0);
            EXPECT_TRUE(stored == Content(i)) << "file " << i << ": " << stored.size() << " bytes";
        }
    }

    // The reports of a failed move. Not every report: a loaded machine's slow answer brings
    // the write-back's retry warnings, which say nothing about the move.
    std::vector<std::string> MoveFailures()
    {
        std::vector<std::string> found;
        for (const std::string& event : events.Events("exception")) {
            if (event.find("could not be moved") != std::string::npos) {
                found.push_back(event);
            }
        }
        return found;
    }

    std::string bucket;
};

// The names in `folder`, sorted; a sub-folder's entries follow it as "sub/name".
std::vector<std::string> TreeOf(const std::string& folder, const std::string& prefix = "")
{
    std::vector<std::string> names;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) {
        return {"(unreadable)"};
    }
    while (dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        names.push_back(prefix + name);
        struct stat info;
        if (lstat((folder + "/" + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            for (const std::string& below : TreeOf(folder + "/" + name, prefix + name + "/")) {
                names.push_back(below);
            }
        }
    }
    closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

// The move itself, within one file system and onto another: content, modes, nested folders and
// links arrive as they were (a link is moved as a link, never followed); hidden top-level
// folders and a new folder inside the old one are left where they are.
TEST(CacheFolderMove, EveryEntryArrivesAsItWas)
{
    testutil::TempDir base;
    TmpfsMount tmpfs(base.Path() + "/tmpfs", "16m");
    std::vector<std::pair<std::string, std::string>> targets = {{"same file system", base.Path() + "/new/"}};
    if (tmpfs.Mounted()) {
        targets.emplace_back("another file system", base.Path() + "/tmpfs/");
    }
    int round = 0;
    for (const auto& [name, to] : targets) {
        SCOPED_TRACE(name);
        const std::string from = base.Path() + "/old" + std::to_string(++round) + "/";
        ASSERT_EQ(0, mkdir(from.c_str(), 0700));
        ASSERT_EQ(0, mkdir((from + "disk").c_str(), 0750));
        ASSERT_EQ(0, mkdir((from + "disk/deep").c_str(), 0700));
        ASSERT_EQ(0, mkdir((from + ".hidden").c_str(), 0700));
        const std::string big(3 * 65536 + 17, 'b');
        std::ofstream(from + "disk/deep/staged.bin", std::ios::binary) << big;
        std::ofstream(from + "cache.db", std::ios::binary) << "listing";
        std::ofstream(from + ".hidden/keep") << "x";
        ASSERT_EQ(0, chmod((from + "cache.db").c_str(), 0600));
        ASSERT_EQ(0, symlink("../cache.db", (from + "disk/link").c_str()));

        cache_folder_move::MoveCacheFolder(from.c_str(), to.c_str());

        EXPECT_TRUE(testutil::ReadFile(to + "disk/deep/staged.bin") == big);
        EXPECT_EQ("listing", testutil::ReadFile(to + "cache.db"));
        struct stat info;
        ASSERT_EQ(0, lstat((to + "cache.db").c_str(), &info));
        EXPECT_EQ(0600u, info.st_mode & 07777);
        ASSERT_EQ(0, lstat((to + "disk").c_str(), &info));
        EXPECT_EQ(0750u, info.st_mode & 07777);
        ASSERT_EQ(0, lstat((to + "disk/link").c_str(), &info));
        EXPECT_TRUE(S_ISLNK(info.st_mode));
        char linkText[64] = {};
        EXPECT_EQ(11, readlink((to + "disk/link").c_str(), linkText, sizeof(linkText) - 1));
        EXPECT_STREQ("../cache.db", linkText);
        EXPECT_FALSE(Exists(to + ".hidden"));
        EXPECT_TRUE(Exists(from + ".hidden/keep"));
        EXPECT_FALSE(Exists(from + "disk"));
        EXPECT_FALSE(Exists(from + "cache.db"));

        // Into a folder inside the old one: the new folder is not moved into itself.
        std::ofstream(to + "more.txt") << "more";
        const std::string back = to + "inner/";
        cache_folder_move::MoveCacheFolder(to.c_str(), back.c_str());
        EXPECT_EQ("more", testutil::ReadFile(back + "more.txt"));
        EXPECT_EQ("listing", testutil::ReadFile(back + "cache.db"));
        EXPECT_FALSE(Exists(back + "inner"));
    }
}

// The old and the new cache folder lie in a folder another local user owns, who swaps it for a
// link to a folder of root's again and again while the cache moves back and forth between them.
// Root's folder holds a file and an empty folder under the cache folders' names: a move that
// went by the path again would list, take, fill or make something there. Each move either works
// on the real folders or refuses, and then loses nothing.
TEST(CacheFolderMove, AFolderAboveSwappedForALinkLeadsTheMoveIntoNoFolderOfRoots)
{
    const uid_t otherUser = 65534;
    testutil::TempDir base;
    ASSERT_EQ(0, chmod(base.Path().c_str(), 0755));
    const std::string home = base.Path() + "/home";
    const std::string caches = home + "/caches";
    for (const std::string& folder : {home, caches}) {
        ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
        ASSERT_EQ(0, chown(folder.c_str(), otherUser, otherUser));
    }
    // Root's folder holds, under the same names, what the cache holds: a move that went by the
    // path again would find its entries there and take them, fill root's folders or make some.
    const std::string rootOnly = base.Path() + "/root-only";
    const std::string cacheStart = caches + "/a";
    for (const std::string& top : {rootOnly, rootOnly + "/a", rootOnly + "/b", cacheStart}) {
        ASSERT_EQ(0, mkdir(top.c_str(), 0700));
    }
    for (const std::string& filled : {rootOnly + "/a", cacheStart}) {
        ASSERT_EQ(0, mkdir((filled + "/disk").c_str(), 0700));
        std::ofstream(filled + "/cache.db") << filled;
        std::ofstream(filled + "/disk/staged.bin") << "staged in " << filled;
    }
    const std::vector<std::string> cacheTree = {"cache.db", "disk", "disk/staged.bin"};
    const std::vector<std::string> rootsTree = {"a", "a/cache.db", "a/disk", "a/disk/staged.bin", "b"};
    ASSERT_EQ(rootsTree, TreeOf(rootOnly));

    std::string at = "a";
    std::string other = "b";
    int moved = 0;
    int refused = 0;
    {
        LinkSwapLoop swapping(caches, rootOnly, otherUser, otherUser);
        ASSERT_TRUE(swapping.Started());
        for (int round = 0; round < 100; ++round) {
            try {
                cache_folder_move::MoveCacheFolder((caches + "/" + at + "/").c_str(),
                                                   (caches + "/" + other + "/").c_str());
                std::swap(at, other);
                ++moved;
            } catch (CVException&) {
                ++refused;
            }
        }
    }
    EXPECT_EQ(rootsTree, TreeOf(rootOnly)) << "root's folder was changed";
    EXPECT_EQ(rootOnly + "/a", testutil::ReadFile(rootOnly + "/a/cache.db"));
    EXPECT_EQ("staged in " + rootOnly + "/a", testutil::ReadFile(rootOnly + "/a/disk/staged.bin"));
    EXPECT_EQ(cacheTree, TreeOf(caches + "/" + at)) << moved << " moves, " << refused << " refused";
    EXPECT_FALSE(HoldsAnything(caches + "/" + other));
    EXPECT_EQ(cacheStart, testutil::ReadFile(caches + "/" + at + "/cache.db"));
    EXPECT_EQ("staged in " + cacheStart, testutil::ReadFile(caches + "/" + at + "/disk/staged.bin"));
    RecordProperty("moved", moved);
    RecordProperty("refused", refused);
}

TEST_F(CacheFolderMoveTest, QueuedWritesUploadAfterAMoveToAnotherFileSystem)
{
    const std::string oldCache = home.Path() + "/cache/";
    TmpfsMount tmpfs(home.Path() + "/other-fs", "64m");
    if (!tmpfs.Mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << tmpfs.Error();
    }
    const std::string newCache = home.Path() + "/other-fs/";
    StartWithQueuedWrites();
    MoveCacheTo(newCache);

    EXPECT_EQ(CStr(newCache.c_str()), manager->GetActiveSettings()->cacheDirectory.value);
    EXPECT_TRUE(MoveFailures().empty()) << events.AllText();
    // Nothing of the cache is left in the old folder (hidden folders aside).
    DIR* listing = opendir(oldCache.c_str());
    ASSERT_NE(nullptr, listing);
    while (dirent* entry = readdir(listing)) {
        EXPECT_TRUE(entry->d_name[0] == '.') << entry->d_name << " left in the old folder";
    }
    closedir(listing);
    ExpectEveryQueuedWriteUploads();
    manager->Shutdown();
}

TEST_F(CacheFolderMoveTest, AMoveThatRunsOutOfSpaceStaysOnTheOldFolderAndLosesNothing)
{
    const std::string oldCache = home.Path() + "/cache/";
    // Smaller than the staged content alone.
    TmpfsMount tmpfs(home.Path() + "/small-fs", "128k");
    if (!tmpfs.Mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << tmpfs.Error();
    }
    const std::string newCache = home.Path() + "/small-fs/";
    StartWithQueuedWrites();
    MoveCacheTo(newCache);

    EXPECT_EQ(CStr(oldCache.c_str()), manager->GetActiveSettings()->cacheDirectory.value);
    const std::vector<std::string> reported = MoveFailures();
    ASSERT_EQ(1u, reported.size()) << events.AllText();
    EXPECT_NE(std::string::npos, reported[0].find("could not be moved to " + newCache + "; it stays at " + oldCache))
        << reported[0];
    EXPECT_FALSE(HoldsAnything(newCache)) << "the failed move left entries in the new folder";
    ExpectEveryQueuedWriteUploads();

    // The failure stands under an activity of its own until a later move works, which takes it
    // away: the line names the folder the cache has left since.
    // (The queue's own notices of its stop and start come around it.)
    const std::vector<std::string> reports = events.Events("exception");
    const std::vector<int> activities = events.Activities();
    ASSERT_EQ(reports.size(), activities.size());
    int failure = 0;
    for (size_t i = 0; i < reports.size(); ++i) {
        if (reports[i].find("could not be moved") != std::string::npos) {
            failure = activities[i];
        }
    }
    EXPECT_GT(failure, 0);
    {
        const std::vector<int> cleared = events.Cleared();
        EXPECT_EQ(0, std::count(cleared.begin(), cleared.end(), failure));
    }
    const std::string goodCache = home.Path() + "/good-cache/";
    ASSERT_EQ(0, mkdir(goodCache.c_str(), 0700));
    MoveCacheTo(goodCache);
    EXPECT_EQ(CStr(goodCache.c_str()), manager->GetActiveSettings()->cacheDirectory.value);
    const std::vector<int> cleared = events.Cleared();
    EXPECT_EQ(1, std::count(cleared.begin(), cleared.end(), failure)) << "the failed move's report stays";
    ExpectEveryQueuedWriteUploads();
    manager->Shutdown();
}

}  // namespace
