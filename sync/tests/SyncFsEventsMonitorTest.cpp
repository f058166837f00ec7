// Sync change events and the remote change monitor: path mapping between a sync folder's two
// sides, and which sync events a disk's file changes raise, on a disk stand-in that is the same
// kind of observable the disk object is.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CVConfiguration.h"
#include "CVException.h"
#include "SyncFileSystemEvent.h"
#include "SyncFsEventsMonitor.h"

namespace {

// Copies by pointer and length, which gives gtest a type it compares by content and prints
// readably in a failure.
std::string Text(const CStr& s)
{
    return std::string(s.GetString(), s.GetLength());
}

// These words become the first part of each expected string in the monitor tests, so changing one
// breaks those comparisons. A value outside the four cases still yields text instead of falling
// off the end.
const char* OperationName(FileSystemOperation operation)
{
    switch (operation) {
    case fsoChanged:
        return "changed";
    case fsoDeleted:
        return "deleted";
    case fsoRenamed:
        return "renamed";
    case fsoCreated:
        return "created";
    default:
        return "unknown";
    }
}

// "<operation> <remote> -> <local>" with " (from <orig remote> -> <orig local>)" for renames,
// " recursive" when set, and "@<bucket id>".
std::string Describe(const SyncFileSystemEvent& event)
{
    // The remote path comes first whichever side the change was built from. A side that could not
    // be mapped shows up as an empty half around the arrow.
    std::string text = std::string(OperationName(event.GetOperation())) + " " + Text(event.GetRemotePath()) + " -> " +
                       Text(event.GetLocalPath());
    // One non-empty original path is enough, so a rename whose old path maps on one side only is
    // still shown as one.
    if (event.GetOriginalRemotePath().NotEmpty() || event.GetOriginalLocalPath().NotEmpty()) {
        text += " (from " + Text(event.GetOriginalRemotePath()) + " -> " + Text(event.GetOriginalLocalPath()) + ")";
    }
    if (event.IsRecursive()) {
        text += " recursive";
    }
    // Source is printed only when it is not fcsRemote. The expected strings of the monitor tests
    // carry no " source" part, so they also check that the monitor raises its events as remote
    // ones, even for a change posted with fcsLocal.
    if (event.GetSource() != fcsRemote) {
        text += " source " + std::to_string(event.GetSource());
    }
    return text + "@" + std::to_string(event.GetBucketId());
}

// Stores each event as text on arrival, so the tests compare plain strings and no event object has
// to outlive its delivery.
class RecordingObserver : public IObserver<SyncFileSystemEvent, int> {
public:
    void OnEvent(int, SyncFileSystemEvent* event) override
    {
        // The observer owns the event it is handed. Wrapping the pointer before anything else
        // frees it on every way out, including an exception from Describe or push_back.
        std::unique_ptr<SyncFileSystemEvent> owned(event);
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Seen.push_back(Describe(*event));
    }
    // Returns the recorded texts in order of arrival and leaves the list empty, so a check sees
    // only what was raised since the previous call.
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<std::string> seen;
        seen.swap(m_Seen);
        return seen;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Seen;
};

// A disk's settings with sync folders (local, remote) in order.
std::unique_ptr<BucketConfig> DiskWithFolders(int bucketId,
                                              const std::vector<std::pair<const char*, const char*>>& folders)
{
    std::unique_ptr<BucketConfig> config(new BucketConfig());
    config->bucketID.value = bucketId;
    for (const auto& folder : folders) {
        BackupDirectoryConfig* entry = new BackupDirectoryConfig();
        // In each pair the first path is the local directory and the second the remote base;
        // swapping them would turn every mapping around.
        entry->directoryName.value = folder.first;
        entry->basePath.value = folder.second;
        // Appending keeps the order of the list passed in. The tests depend on it, both for the
        // index into GetWatchFolders() and for the order of the events raised by one change.
        config->syncConfig.PutRear(entry);
    }
    return config;
}

}  // namespace

TEST(SyncFileSystemEventTest, PathsAreMappedBetweenTheSidesOnlyWithinTheBase)
{
    // The path lies on the side named by source, and local and remote are the results expected
    // from it. An empty result means that side could not be derived.
    struct Case {
        const char* path;
        FileChangeSource source;
        const char* localBase;
        const char* remoteBase;
        const char* local;
        const char* remote;
    };
    // With base "/sync/photos" replaced by "/home/u/Photos", "/sync/photos/a.jpg" keeps its rest
    // "/a.jpg" and becomes "/home/u/Photos/a.jpg". The base must end at a path separator or at the
    // end of the path, so "/sync/photosX" does not match, and case counts, so "/Sync" does not
    // either. Joining must give exactly one "/" whether or not a base ends in one.
    const Case cases[] = {
        {"/sync/photos/a.jpg", fcsRemote, "/home/u/Photos", "/sync/photos", "/home/u/Photos/a.jpg",
         "/sync/photos/a.jpg"},
        {"/sync/photos", fcsRemote, "/home/u/Photos", "/sync/photos", "/home/u/Photos", "/sync/photos"},
        {"/home/u/Photos/x/y", fcsLocal, "/home/u/Photos", "/sync/photos", "/home/u/Photos/x/y", "/sync/photos/x/y"},
        // Bases with a trailing "/" and the roots of either side.
        {"/sync/photos/a", fcsRemote, "/home/u/Photos/", "/sync/photos/", "/home/u/Photos/a", "/sync/photos/a"},
        {"/a/b", fcsRemote, "/home/u/Disk", "/", "/home/u/Disk/a/b", "/a/b"},
        {"/home/u/Disk", fcsLocal, "/home/u/Disk", "/", "/home/u/Disk", "/"},
        {"/sync/all/z", fcsRemote, "/", "/sync/all", "/z", "/sync/all/z"},
        // Outside the base: the other side cannot be told, and is not made up from a cut path.
        {"/sync/photosX/a.jpg", fcsRemote, "/home/u/Photos", "/sync/photos", "", "/sync/photosX/a.jpg"},
        {"/sync/pho", fcsRemote, "/home/u/Photos", "/sync/photos", "", "/sync/pho"},
        {"/home/u/Photos2/a", fcsLocal, "/home/u/Photos", "/sync/photos", "/home/u/Photos2/a", ""},
        {"/Sync/photos/a", fcsRemote, "/home/u/Photos", "/sync/photos", "", "/Sync/photos/a"},
    };
    for (const Case& c : cases) {
        SyncFileSystemEvent event(7, false, fseFile, fsoChanged, c.path, c.source, c.localBase, c.remoteBase);
        EXPECT_EQ(c.local, Text(event.GetLocalPath())) << c.path;
        EXPECT_EQ(c.remote, Text(event.GetRemotePath())) << c.path;
        EXPECT_EQ(c.source, event.GetSource()) << c.path;
        // A newly built event has no original paths; they appear only once SetOriginalEntityPaths
        // is called.
        EXPECT_TRUE(event.GetOriginalLocalPath().IsEmpty());
        EXPECT_TRUE(event.GetOriginalRemotePath().IsEmpty());
    }
}

TEST(SyncFileSystemEventTest, EqualityLooksAtPathsKindAndSourceOnly)
{
    SyncFileSystemEvent base(1, false, fseFolder, fsoChanged, "/s/a", fcsRemote, "/l", "/s");
    // Differs from base in bucket id and in the recursive flag, and must still compare equal.
    SyncFileSystemEvent otherDiskAndDepth(2, true, fseFolder, fsoChanged, "/s/a", fcsRemote, "/l", "/s");
    EXPECT_TRUE(base.IsEqualTo(&otherDiskAndDepth));
    EXPECT_FALSE(base.IsEqualTo(nullptr));

    SyncFileSystemEvent copy(base);
    EXPECT_TRUE(copy.IsEqualTo(&base));
    // Original paths are mapped by the same base rule: "/s/b" under "/s" gives "/l/b". They take
    // part in equality, so the copy stops matching base although its current paths are unchanged.
    copy.SetOriginalEntityPaths("/s/b", fcsRemote, "/l", "/s");
    EXPECT_EQ("/l/b", Text(copy.GetOriginalLocalPath()));
    EXPECT_FALSE(copy.IsEqualTo(&base));

    // The entries vary, in order, the entity kind, the operation, the source, the path and the
    // local base. The third uses "/l/a" as a local path, which maps to "/s/a", so both of its
    // paths equal those of base and the source alone makes the difference. The last keeps the
    // remote path but maps to "/m/a".
    const SyncFileSystemEvent different[] = {
        SyncFileSystemEvent(1, false, fseFile, fsoChanged, "/s/a", fcsRemote, "/l", "/s"),
        SyncFileSystemEvent(1, false, fseFolder, fsoDeleted, "/s/a", fcsRemote, "/l", "/s"),
        SyncFileSystemEvent(1, false, fseFolder, fsoChanged, "/l/a", fcsLocal, "/l", "/s"),
        SyncFileSystemEvent(1, false, fseFolder, fsoChanged, "/s/b", fcsRemote, "/l", "/s"),
        SyncFileSystemEvent(1, false, fseFolder, fsoChanged, "/s/a", fcsRemote, "/m", "/s"),
    };
    for (const SyncFileSystemEvent& each : different) {
        EXPECT_FALSE(base.IsEqualTo(&each)) << Describe(each);
    }
}

class CloudMonitorTest : public ::testing::Test {
protected:
    void SetUp() override { monitor.AddObserver(&seen, 0); }
    // Stop comes first so that the monitor lets go of its disks before its observer is removed.
    // Both steps must happen here, because members are destroyed in reverse order and seen goes
    // before monitor.
    void TearDown() override
    {
        monitor.Stop();
        monitor.RemoveObserver(&seen);
    }

    // A change posted by the disk stand-in, as the disk object posts its own.
    void Post(const char* path, const char* from, FileSystemEntity entity, FileSystemOperation operation,
              FileChangeSource source = fcsLocal)
    {
        // The tests read seen right after posting, so they count on delivery being finished when
        // NotifyObservers returns.
        disk.NotifyObservers(FileChangeEvent(path, from, entity, operation, source));
    }

    // Declared before the monitor and therefore destroyed after it. A disk local to a test is gone
    // before TearDown runs, so such a test has to end the watch itself.
    VObservable<FileChangeEvent, int> disk;
    CloudSyncFsEventsMonitor monitor;
    RecordingObserver seen;
};

TEST_F(CloudMonitorTest, ChangesRaiseEventsOfTheSyncFoldersThatHoldThem)
{
    // The three folders overlap on purpose: "/sync/photo" is a text prefix of "/sync/photos", and
    // "/sync" contains both.
    std::unique_ptr<BucketConfig> config = DiskWithFolders(
        42, {{"/home/u/Photos", "/sync/photos/"}, {"/home/u/Photo", "/sync/photo"}, {"/home/u/All", "/sync"}});
    monitor.StartWatching(config.get(), &disk);
    ASSERT_EQ(3u, monitor.GetWatchFolders().size());
    // The configured base was "/sync/photos/"; the watch folder holds it without the trailing
    // slash.
    EXPECT_EQ("/sync/photos", Text(monitor.GetWatchFolders()[0].remotePath));

    // Here path and from are remote paths, with from null unless the change is a rename. The
    // expected texts are compared in order, which follows the configured folder order.
    struct Case {
        const char* path;
        const char* from;
        FileSystemEntity entity;
        FileSystemOperation operation;
        FileChangeSource source;
        std::vector<std::string> expected;
    };
    // Each folder judges a rename by which ends it holds. For "/sync/photos/c" to "/sync/photo/c",
    // the first folder holds just the old path and reports a delete, the second just the new path
    // and reports a create, and "/sync" holds both and reports a rename. A folder moved out is
    // reported as a plain delete, without the recursive mark a changed folder gets.
    const Case cases[] = {
        // "/sync/photo" does not take the changes of "/sync/photos"; the nested folder "/sync"
        // raises its own event.
        {"/sync/photos/a.jpg",
         nullptr,
         fseFile,
         fsoCreated,
         fcsLocal,
         {"created /sync/photos/a.jpg -> /home/u/Photos/a.jpg@42",
          "created /sync/photos/a.jpg -> /home/u/All/photos/a.jpg@42"}},
        {"/sync/photo/b.jpg",
         nullptr,
         fseFile,
         fsoDeleted,
         fcsLocal,
         {"deleted /sync/photo/b.jpg -> /home/u/Photo/b.jpg@42",
          "deleted /sync/photo/b.jpg -> /home/u/All/photo/b.jpg@42"}},
        // A changed folder is synced with its sub-folders; other notices of other clients too.
        {"/sync/photos",
         nullptr,
         fseFolder,
         fsoChanged,
         fcsRemote,
         {"changed /sync/photos -> /home/u/Photos recursive@42",
          "changed /sync/photos -> /home/u/All/photos recursive@42"}},
        // Renames within, into and out of a folder.
        {"/sync/photos/b",
         "/sync/photos/a",
         fseFile,
         fsoRenamed,
         fcsLocal,
         {"renamed /sync/photos/b -> /home/u/Photos/b (from /sync/photos/a -> /home/u/Photos/a)@42",
          "renamed /sync/photos/b -> /home/u/All/photos/b (from /sync/photos/a -> /home/u/All/photos/a)@42"}},
        {"/sync/photos/a",
         "/other/a",
         fseFile,
         fsoRenamed,
         fcsRemote,
         {"created /sync/photos/a -> /home/u/Photos/a@42", "created /sync/photos/a -> /home/u/All/photos/a@42"}},
        {"/other/a",
         "/sync/photos/a",
         fseFolder,
         fsoRenamed,
         fcsLocal,
         {"deleted /sync/photos/a -> /home/u/Photos/a@42", "deleted /sync/photos/a -> /home/u/All/photos/a@42"}},
        // Between two folders that are neighbours by text only.
        {"/sync/photo/c",
         "/sync/photos/c",
         fseFile,
         fsoRenamed,
         fcsLocal,
         {"deleted /sync/photos/c -> /home/u/Photos/c@42", "created /sync/photo/c -> /home/u/Photo/c@42",
          "renamed /sync/photo/c -> /home/u/All/photo/c (from /sync/photos/c -> /home/u/All/photos/c)@42"}},
        // Temporary files of sync runs, and paths outside every folder, raise nothing.
        {"/sync/photos/a.jpg.$$$syncing$$$", nullptr, fseFile, fsoChanged, fcsLocal, {}},
        {"/sync/photos/.a.jpg.$$$restoring$$$", nullptr, fseFile, fsoCreated, fcsLocal, {}},
        {"/syncing/x", nullptr, fseFile, fsoChanged, fcsLocal, {}},
        {"/other/x", "/other/y", fseFile, fsoRenamed, fcsLocal, {}},
    };
    for (const Case& c : cases) {
        Post(c.path, c.from, c.entity, c.operation, c.source);
        // Taking after each post empties the recorder, so one failing case does not spill its
        // events into the next.
        EXPECT_EQ(c.expected, seen.Take()) << c.path;
    }
}

TEST_F(CloudMonitorTest, OnlyWatchedDisksRaiseEventsUntilTheyAreNoLongerWatched)
{
    // Both disks sync the same remote base "/s", so only the bucket id and the local path show
    // which disk an event came from.
    std::unique_ptr<BucketConfig> first = DiskWithFolders(1, {{"/l/one", "/s"}});
    std::unique_ptr<BucketConfig> second = DiskWithFolders(2, {{"/l/two", "/s"}});
    std::unique_ptr<BucketConfig> none = DiskWithFolders(3, {});
    VObservable<FileChangeEvent, int> otherDisk;
    VObservable<FileChangeEvent, int> unsyncedDisk;

    // A change of a disk that is not watched raises nothing.
    Post("/s/a", nullptr, fseFile, fsoChanged);
    EXPECT_TRUE(seen.Take().empty());

    monitor.StartWatching(first.get(), &disk);
    monitor.StartWatching(second.get(), &otherDisk);
    monitor.StartWatching(none.get(), &unsyncedDisk);
    EXPECT_EQ(1, disk.GetObserverCount());
    EXPECT_EQ(0, unsyncedDisk.GetObserverCount());  // nothing to watch on a disk without sync folders

    Post("/s/a", nullptr, fseFile, fsoDeleted);
    // Sent directly because Post always goes through the fixture's own disk.
    otherDisk.NotifyObservers(FileChangeEvent("/s/b", nullptr, fseFile, fsoDeleted, fcsRemote));
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ((std::vector<std::string>{"deleted /s/a -> /l/one/a@1", "deleted /s/b -> /l/two/b@2"}), seen.Take());

    // Ends the watch of the first disk alone; the folder of bucket 2 must remain.
    monitor.StopWatching(first.get(), &disk);
    EXPECT_EQ(0, disk.GetObserverCount());
    Post("/s/a", nullptr, fseFile, fsoDeleted);
    EXPECT_TRUE(seen.Take().empty());
    ASSERT_EQ(1u, monitor.GetWatchFolders().size());
    EXPECT_EQ(2, monitor.GetWatchFolders()[0].bucketId);

    // Stopping a disk that is not watched is no error; Stop forgets every disk.
    monitor.StopWatching(first.get(), &disk);
    monitor.Stop();
    EXPECT_EQ(0, otherDisk.GetObserverCount());
    EXPECT_TRUE(monitor.GetWatchFolders().empty());
    otherDisk.NotifyObservers(FileChangeEvent("/s/b", nullptr, fseFile, fsoDeleted, fcsRemote));
    EXPECT_TRUE(seen.Take().empty());

    // A reconfigured disk is watched again with its new folders.
    first->syncConfig.GetFirst()->basePath.value = "/t";
    // Watching again after Stop picks up the changed base, so "/t/x" maps to "/l/one/x" while
    // "/s/x", under the former base, raises nothing.
    monitor.StartWatching(first.get(), &disk);
    Post("/t/x", nullptr, fseFile, fsoCreated);
    Post("/s/x", nullptr, fseFile, fsoCreated);
    EXPECT_EQ((std::vector<std::string>{"created /t/x -> /l/one/x@1"}), seen.Take());
}

TEST_F(CloudMonitorTest, MissingDiskIsRefused)
{
    std::unique_ptr<BucketConfig> config = DiskWithFolders(1, {{"/l", "/s"}});
    // Each call passes exactly one null argument, so both parameters of both methods are checked
    // separately.
    const std::function<void()> calls[] = {
        [&] { monitor.StartWatching(nullptr, &disk); },
        [&] { monitor.StartWatching(config.get(), nullptr); },
        [&] { monitor.StopWatching(nullptr, &disk); },
        [&] { monitor.StopWatching(config.get(), nullptr); },
    };
    for (const auto& call : calls) {
        try {
            call();
            // Records a failure without leaving the test, so the remaining calls are still tried.
            ADD_FAILURE() << "no exception";
        } catch (CVException& e) {
            EXPECT_EQ(xAssertFailed, e.code);
            // The same condition text is expected whether the settings or the disk is null, so the
            // message does not tell which argument was missing.
            EXPECT_STREQ("bucket != NULL", e.errorDetails.GetString());
        }
    }
}
