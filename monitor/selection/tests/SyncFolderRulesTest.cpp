// The display-free rules of the sync folder windows: the names folders are shown by, the remote
// path a typed name stands for, the name a new folder takes from its local folder, and the
// overlap checks against the disk's other sync folders.
#include <gtest/gtest.h>

#include "SyncFolderRules.h"

namespace {

// The prefix goes only as a whole name, so /syncthing/x is left alone. Doubled and trailing
// slashes inside the sync folder vanish, so /sync//Docs// shows as Docs. The sync folder itself
// shows as an empty string, while a path elsewhere keeps its full text.
TEST(SyncFolderRulesTest, DisplayNamesStripTheSyncFolderOnly)
{
    struct Case {
        const char* path;
        const char* shown;
    } cases[] = {
        {"/sync/Documents/", "Documents"}, {"/sync/Documents", "Documents"}, {"/sync/a/b", "a/b"},
        {"/sync//Docs//", "Docs"},         {"/sync", ""},                    {"/sync/", ""},
        {"/sync///", ""},                  {"/Work/Shared", "/Work/Shared"}, {"/syncthing/x", "/syncthing/x"},
        {"", ""},                          {"photos", "photos"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.shown, DisplaySyncFolderName(c.path)) << c.path;
    }
}

TEST(SyncFolderRulesTest, ANewFolderIsNamedAfterTheLastPartOfItsLocalFolder)
{
    struct Case {
        const char* local;
        const char* name;
    } cases[] = {
        {"/home/u/Pictures", "Pictures"}, {"/home/u/", ""}, {"Pictures", ""}, {"", ""},
        {"D:", "d"},                      {"E:\\", "e"},    {"/", ""},        {"/home/u/My Files", "My Files"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.name, AutoSyncFolderName(c.local)) << c.local;
    }
}

TEST(SyncFolderRulesTest, RemoteNamesBecomeSyncFoldersAndPathsStayAsTheyAre)
{
    std::string path = "unchanged";
    EXPECT_FALSE(RemotePathForName("Pictures", path).Refused());
    EXPECT_EQ("/sync/Pictures", path);
    EXPECT_FALSE(RemotePathForName("/Projects/Shared", path).Refused());
    EXPECT_EQ("/Projects/Shared", path);

    // The marker shows whether the out parameter was written. A refusal has to leave it alone, so
    // a caller can go on using the path it had.
    path = "unchanged";
    SyncFolderRefusal nested = RemotePathForName("a/b", path);
    EXPECT_EQ("You cannot nest folders inside the sync folder.", nested.message);
    EXPECT_EQ("Cannot nest in sync folder", nested.title);
    EXPECT_EQ("unchanged", path);
}

TEST(SyncFolderRulesTest, LocalFoldersMayNeitherRepeatNorNest)
{
    // The peer without a local path is a folder known only on the disk. It has to be passed over,
    // or its empty text could count as a parent or a repeat.
    const std::vector<SyncFolderPeer> peers = {
        {"/home/u", "/sync/u"},
        {"", "/sync/FoundOnDisk"},
        {"/data/photos", "/sync/photos"},
    };
    struct Case {
        const char* local;
        const char* title;
        const char* message;
    } cases[] = {
        {"/home/u/Docs", "Cannot nest sync folders",
         "This folder on your local system conflicts with \"/home/u\" which you are already syncing."},
        {"/data", "Cannot nest sync folders",
         "This folder on your local system conflicts with \"/data/photos\" which you are already syncing."},
        {"/home/u", "Already syncing", "You are already syncing \"/home/u\""},
        // Only whole names nest; a path that climbs out with ".." is not inside.
        {"/home/user", "", ""},
        {"/home/u/../v", "", ""},
        {"/data/photos2", "", ""},
    };
    for (const Case& c : cases) {
        // Nesting is refused both ways: /home/u/Docs lies inside a peer, and /data contains one.
        // The message names the peer, not the folder asked about. Empty title and message mean no
        // objection.
        SyncFolderRefusal refusal = CheckLocalOverlap(peers, c.local);
        EXPECT_EQ(c.title, refusal.title) << c.local;
        EXPECT_EQ(c.message, refusal.message) << c.local;
    }
}

TEST(SyncFolderRulesTest, RemotePathsAreComparedNormalisedAndUnsyncedFoldersNeverObject)
{
    // Docs carries a trailing slash here although the expected messages print /sync/Docs, so the
    // peer's path is normalised as well as the path under test.
    const std::vector<SyncFolderPeer> peers = {
        {"/home/u/Docs", "/sync/Docs/"},
        {"", "/sync/FoundOnDisk"},
        {"/home/u/Work", "/Projects/Shared"},
    };
    struct Case {
        const char* remote;
        const char* title;
        const char* message;
    } cases[] = {
        {"/sync/Docs", "Already syncing", "You are already syncing \"/sync/Docs\""},
        {"/sync//Docs/", "Already syncing", "You are already syncing \"/sync/Docs\""},
        {"/sync/Docs/old", "Cannot nest sync folders",
         "This folder on your online disk conflicts with \"/sync/Docs\" which you are already syncing."},
        {"/Projects", "Cannot nest sync folders",
         "This folder on your online disk conflicts with \"/Projects/Shared\" which you are already syncing."},
        {"/sync/FoundOnDisk", "", ""},
        {"/sync/Docs2", "", ""},
    };
    for (const Case& c : cases) {
        // /sync/FoundOnDisk equals a peer's remote path exactly and still passes, because that
        // peer has no local folder.
        SyncFolderRefusal refusal = CheckRemoteOverlap(peers, c.remote);
        EXPECT_EQ(c.title, refusal.title) << c.remote;
        EXPECT_EQ(c.message, refusal.message) << c.remote;
    }
}

}  // namespace
