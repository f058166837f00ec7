// What a killed restore left, removed at the next run: exactly the temporary files its log
// names (not a kept one, not through a link, not a folder), and every cached chunk file of the
// vault, nothing of another vault's or else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FoundationTestUtil.h"
#include "RestoreLeftovers.h"

namespace {

using testutil::TempDir;

// A killed run is played by a RestoreLeftovers object that is destroyed without EndRun, and a
// second object then begins a run with the same cache folder and guid. The log found through these
// two values is all that passes the noted names on. Order matters: the files are created only
// after the first run has noted them, so whatever disappears was removed by the second BeginRun.
// Exists looks at a link itself, not at its target.
bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

TEST(RestoreLeftoversTest, TheNextRunRemovesWhatAKilledRunNoted)
{
    TempDir cache;
    TempDir home;
    TempDir elsewhere;
    const std::string cacheFolder = cache.Path() + "/";
    const std::string root = home.Path() + "/restored";
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    ASSERT_EQ(0, mkdir((root + "/a").c_str(), 0755));
    ASSERT_EQ(0, mkdir((root + "/a/b").c_str(), 0755));
    const char* const guid = "vault-1";
    // Only the first two names are the guid followed by a number and the exact ending. The others
    // each miss in one way: a letter for the number, another vault, an extra ending, an unrelated
    // file.
    for (const char* name : {"vault-1-1.chunk", "vault-1-22.chunk", "vault-1-x.chunk", "vault-2-1.chunk",
                             "vault-1-3.chunk.keep", "notes.db"}) {
        ASSERT_TRUE(testutil::WriteFile(cacheFolder + name, "cached"));
    }
    {
        RestoreLeftovers killed;
        EXPECT_EQ(2, killed.BeginRun(cacheFolder.c_str(), guid)) << "the vault's two chunk files";
        // A temporary file is noted as root, folder below the root and name; an empty folder means
        // the root itself.
        killed.NoteTemporary(root.c_str(), "a/b", "file.1");
        killed.NoteTemporary(root.c_str(), "", "top.2");
        killed.NoteTemporary(root.c_str(), "a", "kept.3");
        // The same three parts as in the note before, which this one cancels.
        killed.NoteKept(root.c_str(), "a", "kept.3");
        killed.NoteTemporary(root.c_str(), "link", "outside.4");
        killed.NoteTemporary(root.c_str(), "", "folder.5");
        killed.NoteTemporary(root.c_str(), "a", "renamed.6");
        // Destroyed without EndRun, as by a kill.
    }
    ASSERT_TRUE(Exists(RestoreLeftovers::LogPath(cacheFolder.c_str(), guid).GetString()));
    {
        // A record cut by the kill.
        int log = open(RestoreLeftovers::LogPath(cacheFolder.c_str(), guid).GetString(), O_WRONLY | O_APPEND);
        ASSERT_GE(log, 0);
        const char cut[] = "t\0/\0\0etc";
        // The text contains zero bytes, so its length comes from sizeof, less the literal's own
        // ending zero: 8 bytes, stopping right after "etc".
        ASSERT_EQ(static_cast<ssize_t>(sizeof cut - 1), write(log, cut, sizeof cut - 1));
        close(log);
    }
    for (const std::string& path : {root + "/a/b/file.1", root + "/top.2", root + "/a/kept.3", root + "/etc",
                                    elsewhere.Path() + "/outside.4"}) {
        ASSERT_TRUE(testutil::WriteFile(path, "half")) << path;
    }
    // The noted "link/outside.4" now leads out of the root to a file that really exists.
    ASSERT_EQ(0, symlink(elsewhere.Path().c_str(), (root + "/link").c_str()));
    // A folder stands where a temporary file was noted. The noted "renamed.6" is never created,
    // and its absence must not disturb the run.
    ASSERT_EQ(0, mkdir((root + "/folder.5").c_str(), 0755));
    ASSERT_TRUE(testutil::WriteFile(cacheFolder + "vault-1-7.chunk", "decoded plain bytes"));

    RestoreLeftovers next;
    // file.1, top.2 and vault-1-7.chunk; names that were noted but not removed do not count.
    EXPECT_EQ(3, next.BeginRun(cacheFolder.c_str(), guid)) << "two temporary files and one chunk";
    EXPECT_FALSE(Exists(root + "/a/b/file.1"));
    EXPECT_FALSE(Exists(root + "/top.2"));
    EXPECT_FALSE(Exists(cacheFolder + "vault-1-7.chunk"));
    EXPECT_TRUE(Exists(root + "/a/kept.3")) << "the user was told this whole file is kept";
    EXPECT_TRUE(Exists(elsewhere.Path() + "/outside.4")) << "removed through a link";
    EXPECT_TRUE(Exists(root + "/folder.5"));
    EXPECT_TRUE(Exists(root + "/etc"));
    for (const char* name : {"vault-1-x.chunk", "vault-2-1.chunk", "vault-1-3.chunk.keep", "notes.db"}) {
        EXPECT_TRUE(Exists(cacheFolder + name)) << name;
    }
    // The new run's log starts empty and goes with the run's end.
    EXPECT_TRUE(Exists(RestoreLeftovers::LogPath(cacheFolder.c_str(), guid).GetString()));
    next.EndRun();
    EXPECT_FALSE(Exists(RestoreLeftovers::LogPath(cacheFolder.c_str(), guid).GetString()));
    RestoreLeftovers after;
    // After a proper end there is neither a log nor a chunk file of this vault left to remove.
    EXPECT_EQ(0, after.BeginRun(cacheFolder.c_str(), guid));
    after.EndRun();
}

}  // namespace
