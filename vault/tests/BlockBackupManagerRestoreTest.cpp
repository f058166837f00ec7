// Restores from a vault whose versions are stored inline: what a run puts back (content, mode,
// owner, times, links, folders) under each option, which backup it restores from, hard links
// within one run, the folder depth limit, missing entries, cancellation, a stream longer than
// its stored length, and a vault database or destination crafted to make the restore write
// outside its destination folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "VaultRowsTestSupport.h"

using vaultrows::Entries;
using vaultrows::ReadAll;
using vaultrows::RunSummary;
using vaultrows::VaultRowsTest;
using vaultrows::WriteAll;

namespace {

struct stat Lstat(const std::string& path)
{
    struct stat info = {};
    EXPECT_EQ(0, lstat(path.c_str(), &info)) << path;
    return info;
}

std::string LinkTarget(const std::string& path)
{
    char buffer[4096];
    ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
    return length < 0 ? "<none>" : std::string(buffer, static_cast<size_t>(length));
}

class RestoreTest : public VaultRowsTest {
protected:
    // /data/src: a.txt (0640, owner 65534), link ln -> a.txt, sub/ (0750) with b.txt.
    void AddSourceTree(int backup)
    {
        AddFolder("/data", "src", backup, 040700);
        Version a;
        a.folder = "/data/src";
        a.name = "a.txt";
        a.content = "alpha content";
        a.attributes.mode = 0100640;
        a.attributes.uid = 65534;
        a.attributes.gid = 65534;
        a.attributes.mtime = 1500000000;
        a.attributes.atime = 1500000500;
        a.added = backup;
        AddVersion(a);
        Version link;
        link.folder = "/data/src";
        link.name = "ln";
        link.type = BackupFileTypeSymbolicLink;
        link.attributes.mode = 0120777;
        link.attributes.target = "a.txt";
        link.added = backup;
        AddVersion(link);
        AddFolder("/data/src", "sub", backup, 040750);
        Version b;
        b.folder = "/data/src/sub";
        b.name = "b.txt";
        b.content = "beta";
        b.attributes.mode = 0100600;
        b.added = backup;
        AddVersion(b);
    }
};

// ---------------------------------------------------------------------------------------------
// What is put back

TEST_F(RestoreTest, AFolderIsRestoredWithContentModeOwnerTimesAndLinksUnderEachOption)
{
    int backup = AddBackup();
    AddSourceTree(backup);
    struct Case {
        int options;
        bool securityRestored;  // mode and owner as stored
    };
    const Case cases[] = {{0, true}, {1, false}, {2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("options " + std::to_string(c.options));
        std::string target = destination + "/opt" + std::to_string(c.options);
        ASSERT_EQ(0, mkdir(target.c_str(), 0755));
        RestoreFileList* list = NewList(static_cast<BackupFileOptions>(c.options));
        AddEntry(list, "/data/src", target + "/src", true, backup);
        RunSummary summary = Restore(list);
        EXPECT_EQ("RESTORE COMPLETE", summary.status);
        EXPECT_EQ(0, summary.errors);
        EXPECT_EQ(3, summary.items);  // a.txt, ln and b.txt: the folders src and sub are no files

        // Times first: reading the file moves its access time.
        struct stat a = Lstat(target + "/src/a.txt");
        EXPECT_EQ("alpha content", ReadAll(target + "/src/a.txt"));
        EXPECT_EQ("beta", ReadAll(target + "/src/sub/b.txt"));
        EXPECT_EQ("a.txt", LinkTarget(target + "/src/ln"));
        EXPECT_EQ(1500000000, a.st_mtime);
        EXPECT_EQ(1500000500, a.st_atime);
        if (c.securityRestored) {
            EXPECT_EQ(0640u, a.st_mode & 07777);
            EXPECT_EQ(0750u, Lstat(target + "/src/sub").st_mode & 07777);
            EXPECT_EQ(0700u, Lstat(target + "/src").st_mode & 07777);
            if (geteuid() == 0) {
                EXPECT_EQ(65534u, a.st_uid);
                EXPECT_EQ(65534u, a.st_gid);
            }
        } else {
            EXPECT_EQ(geteuid(), a.st_uid);
            EXPECT_NE(0640u, a.st_mode & 07777);
        }
        // Nothing but the restored names: no temporary or ".old" file stays behind.
        EXPECT_EQ((std::vector<std::string>{"a.txt", "ln", "sub"}), Entries(target + "/src"));
    }
}

TEST_F(RestoreTest, OnlyMissingFilesLeavesExistingOnesAloneAndOtherwiseReplacesThem)
{
    int backup = AddBackup();
    AddFile("/data/src", "a.txt", "from the vault");
    AddFile("/data/src", "b.txt", "b from the vault");
    WriteAll(destination + "/a.txt", "the user's newer a");

    RestoreFileList* list = NewList(BackupFileOptionOnlyMissingFiles);
    AddEntry(list, "/data/src/a.txt", destination + "/a.txt", false, backup);
    AddEntry(list, "/data/src/b.txt", destination + "/b.txt", false, backup);
    RunSummary summary = Restore(list);
    EXPECT_EQ(1, summary.items);
    EXPECT_EQ(0, summary.errors);
    EXPECT_EQ("the user's newer a", ReadAll(destination + "/a.txt"));
    EXPECT_EQ("b from the vault", ReadAll(destination + "/b.txt"));

    list = NewList();
    AddEntry(list, "/data/src/a.txt", destination + "/a.txt", false, backup);
    summary = Restore(list);
    EXPECT_EQ(1, summary.items);
    EXPECT_EQ("from the vault", ReadAll(destination + "/a.txt"));
    EXPECT_EQ((std::vector<std::string>{"a.txt", "b.txt"}), Entries(destination));
}

TEST_F(RestoreTest, ABackupIdRestoresTheVersionThatBackupHeld)
{
    int first = AddBackup();
    int second = AddBackup();
    AddFile("/data/src", "a.txt", "old words", first, first);
    AddFile("/data/src", "a.txt", "new words", second);
    AddFile("/data/src", "later.txt", "only in the second", second);
    struct Case {
        int backup;
        const char* content;
        std::vector<std::string> names;
    };
    const Case cases[] = {{first, "old words", {"a.txt"}}, {second, "new words", {"a.txt", "later.txt"}}};
    for (const Case& c : cases) {
        std::string target = destination + "/b" + std::to_string(c.backup);
        RestoreFileList* list = NewList();
        AddEntry(list, "/data/src", target, true, c.backup);
        Restore(list);
        EXPECT_EQ(c.content, ReadAll(target + "/a.txt"));
        EXPECT_EQ(c.names, Entries(target));
    }
}

TEST_F(RestoreTest, HardLinksAreRemadeWithinOneRunOnly)
{
    int backup = AddBackup();
    Version one;
    one.folder = "/data/src";
    one.name = "one";
    one.content = "shared bytes";
    one.device = 2049;
    one.inode = 777;
    AddVersion(one);
    Version two = one;
    two.name = "two";
    AddVersion(two);

    RestoreFileList* list = NewList();
    AddEntry(list, "/data/src", destination + "/src", true, backup);
    RunSummary summary = Restore(list);
    EXPECT_EQ(1, summary.items);  // the link is not counted
    struct stat first = Lstat(destination + "/src/one");
    struct stat second = Lstat(destination + "/src/two");
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(2u, first.st_nlink);

    // A later run restoring only the second name knows nothing of the first.
    list = NewList();
    AddEntry(list, "/data/src/two", destination + "/again", false, backup);
    Restore(list);
    EXPECT_EQ("shared bytes", ReadAll(destination + "/again"));
    EXPECT_EQ(1u, Lstat(destination + "/again").st_nlink);
}

// ---------------------------------------------------------------------------------------------
// How a run ends

TEST_F(RestoreTest, AFolderHundredLevelsDownEndsTheRunNinetyNineRestore)
{
    int backup = AddBackup();
    for (int levels : {99, 100}) {
        SCOPED_TRACE(levels);
        std::string top = "/deep" + std::to_string(levels);
        std::string path = top;
        for (int i = 1; i <= levels; ++i) {
            path += "/d";
        }
        Folder(path);
        AddFile(path, "bottom.txt", "at the bottom");
        std::string target = destination + "/deep" + std::to_string(levels);
        RestoreFileList* list = NewList();
        AddEntry(list, top, target, true, backup);
        RunSummary summary = Restore(list);
        std::string local = target;
        for (int i = 1; i <= levels; ++i) {
            local += "/d";
        }
        if (levels == 99) {
            EXPECT_EQ("RESTORE COMPLETE", summary.status);
            EXPECT_EQ("at the bottom", ReadAll(local + "/bottom.txt"));
        } else {
            EXPECT_EQ("RESTORE FAILED", summary.status);
            EXPECT_EQ(1, summary.errors);
            EXPECT_NE(std::string::npos,
                      RunLogs().find("Exceeding maximum nested directories during restore: " + path));
            EXPECT_EQ("<missing>", ReadAll(local + "/bottom.txt"));
        }
    }
}

TEST_F(RestoreTest, MissingFilesAndFoldersAreOnlyLogged)
{
    int backup = AddBackup();
    AddFile("/data/src", "present.txt", "here");
    RestoreFileList* list = NewList();
    AddEntry(list, "/data/src/absent.txt", destination + "/absent.txt", false, backup);
    AddEntry(list, "/data/nowhere", destination + "/nowhere", true, backup);
    AddEntry(list, "/data/src/present.txt", destination + "/present.txt", false, backup);
    RunSummary summary = Restore(list);
    EXPECT_EQ("RESTORE COMPLETE", summary.status);
    EXPECT_EQ(0, summary.errors);
    EXPECT_EQ(1, summary.items);
    EXPECT_EQ((std::vector<std::string>{"present.txt"}), Entries(destination));
}

TEST_F(RestoreTest, AnEmptyListCompletesWithZeroCounts)
{
    RunSummary summary = Restore(NewList());
    EXPECT_EQ("RESTORE COMPLETE", summary.status);
    EXPECT_EQ(0, summary.items);
    EXPECT_EQ(0, summary.errors);
}

TEST_F(RestoreTest, ACancelledRestoreEndsAsCanceledAndWritesNothing)
{
    int backup = AddBackup();
    AddFile("/data/src", "a.txt", "alpha");
    cancelNext = true;
    RestoreFileList* list = NewList();
    AddEntry(list, "/data/src", destination + "/src", true, backup);
    RunSummary summary = Restore(list);
    EXPECT_EQ("RESTORE CANCELED", summary.status);
    EXPECT_EQ("<missing>", ReadAll(destination + "/src/a.txt"));
    // The engine takes the next restore as usual.
    list = NewList();
    AddEntry(list, "/data/src/a.txt", destination + "/a.txt", false, backup);
    EXPECT_EQ("RESTORE COMPLETE", Restore(list).status);
    EXPECT_EQ("alpha", ReadAll(destination + "/a.txt"));
}

// A stream that holds more bytes than its stored length is streamed again with the excess
// passed over; an excess that lies in the inline bytes cannot be passed over, so the file fails
// after a bounded number of attempts instead of the run repeating it for ever.
TEST_F(RestoreTest, AnExcessInTheInlineBytesFailsTheFileInsteadOfRepeatingForEver)
{
    int backup = AddBackup();
    Version v;
    v.folder = "/data/src";
    v.name = "long.txt";
    v.content = "abcdefgh";
    v.size = 3;
    AddVersion(v);
    AddFile("/data/src", "fine.txt", "fine");
    RestoreFileList* list = NewList();
    AddEntry(list, "/data/src", destination + "/src", true, backup);
    RunSummary summary = Restore(list);
    EXPECT_EQ("RESTORE COMPLETE WITH ERRORS", summary.status);
    EXPECT_EQ(1, summary.errors);
    EXPECT_EQ("fine", ReadAll(destination + "/src/fine.txt"));
    // The half-written temporary file is removed with the failure.
    EXPECT_EQ((std::vector<std::string>{"fine.txt"}), Entries(destination + "/src"));
}

// Folder names keep every character this system allows (all but "/" and NUL), including those
// that other systems refuse: "a?" and "a" stay two folders, and none pours its files into
// another or into its parent.
TEST_F(RestoreTest, FolderNamesWithCharactersOtherSystemsRefuseAreRestoredAsTheyStand)
{
    int backup = AddBackup();
    AddFile("/data/src", "f", "in src");
    const std::vector<std::string> folders = {"a", "a?", "??", "b*", "q\"", "<l>", "p|"};
    for (const std::string& name : folders) {
        AddFile("/data/src/" + name, "f", "in " + name);
    }
    RestoreFileList* list = NewList();
    AddEntry(list, "/data/src", destination + "/src", true, backup);
    RunSummary summary = Restore(list);
    EXPECT_EQ(0, summary.errors);
    EXPECT_EQ("in src", ReadAll(destination + "/src/f"));
    for (const std::string& name : folders) {
        EXPECT_EQ("in " + name, ReadAll(destination + "/src/" + name + "/f")) << name;
    }
}

// ---------------------------------------------------------------------------------------------
// Hostile names and links: nothing is written outside the destination

TEST_F(RestoreTest, CraftedNamesInTheVaultDatabaseWriteNothingOutsideTheDestination)
{
    int backup = AddBackup();
    int64_t src = Folder("/data/src");
    AddFile("/data/src", "good.txt", "good");
    // File names that are not one plain component.
    for (const char* name : {"../x", "a/b", "/abs/path", "..", "."}) {
        Version v;
        v.name = name;
        v.content = "hostile";
        AddVersion(v, src);
    }
    // Folder rows under src whose paths climb out of it or lie elsewhere.
    int64_t climbing = RawFolder("/data/src/../../escape", src);
    int64_t elsewhere = RawFolder("/elsewhere", src);
    int64_t sibling = RawFolder("/data/srcsibling", src);
    for (int64_t id : {climbing, elsewhere, sibling}) {
        Version v;
        v.name = "planted.txt";
        v.content = "hostile";
        AddVersion(v, id);
    }

    RestoreFileList* list = NewList();
    AddEntry(list, "/data/src", destination + "/src", true, backup);
    // A local name from the list that climbs out.
    AddEntry(list, "/data/src/good.txt", destination + "/..", false, backup);
    RunSummary summary = Restore(list);

    EXPECT_EQ("RESTORE COMPLETE WITH ERRORS", summary.status);
    EXPECT_EQ("good", ReadAll(destination + "/src/good.txt"));
    EXPECT_EQ((std::vector<std::string>{"dest", "outside"}), Entries(scratch.Path()));
    EXPECT_TRUE(Entries(outside).empty());
    EXPECT_EQ((std::vector<std::string>{"good.txt"}), Entries(destination + "/src"));
    // The three refused "/" names, "..", "." and the three folders, and the list's "..".
    EXPECT_EQ(9, summary.errors);
}

// The destination is looked up by its name once per run. A folder of the user's on its path
// (here the destination itself) turned into a link while the run works leads none of the later
// files there: they go on into the folder the run began in.
TEST_F(RestoreTest, ADestinationTurnedIntoALinkDuringTheRunGetsNoFileWhereItPoints)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the service's part";
    }
    int backup = AddBackup();
    AddSourceTree(backup);
    const std::string home = destination + "/home";
    const std::string chosen = home + "/restore";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    ASSERT_EQ(0, mkdir(chosen.c_str(), 0755));
    ASSERT_EQ(0, chown(home.c_str(), 65534, 65534));
    ASSERT_EQ(0, chown(chosen.c_str(), 65534, 65534));
    const std::vector<std::string> outsideBefore = Entries(outside);
    struct Unhook {
        ~Unhook() { BlockBackupManager::OnRestoreFileForTesting() = nullptr; }
    } unhook;
    std::atomic<bool> swapped{false};
    BlockBackupManager::OnRestoreFileForTesting() = [&](const char* target) {
        if (!swapped && std::string(target).find("/sub/b.txt") != std::string::npos) {
            swapped = true;
            EXPECT_EQ(0, rename(chosen.c_str(), (home + "/moved").c_str()));
            EXPECT_EQ(0, symlink(outside.c_str(), chosen.c_str()));
        }
    };
    RestoreFileList* list = NewList();
    AddEntry(list, "/data/src", chosen + "/src", true, backup);
    Restore(list);
    EXPECT_TRUE(swapped);
    EXPECT_EQ(outsideBefore, Entries(outside));
    EXPECT_EQ("alpha content", ReadAll(home + "/moved/src/a.txt"));
    EXPECT_EQ("beta", ReadAll(home + "/moved/src/sub/b.txt"));
}

TEST_F(RestoreTest, ALinkAtTheDestinationOrRestoredEarlierIsNeverWrittenThrough)
{
    int backup = AddBackup();
    AddFolder("/data", "src", backup);
    AddFile("/data/src", "a.txt", "alpha");
    // The vault holds a link "esc" to the outside folder, restored first, and (crafted) a
    // folder of the same name with a file in it, restored after.
    Version link;
    link.folder = "/data/src";
    link.name = "esc";
    link.type = BackupFileTypeSymbolicLink;
    link.attributes.mode = 0120777;
    link.attributes.target = outside;
    AddVersion(link);
    AddFile("/data/src/esc", "through.txt", "through the link");

    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;
    };
    const Case cases[] = {
        {"nothing planted", [](const std::string&) {}},
        // The restored folder itself is a link to the outside folder.
        {"folder link", [&](const std::string& target) { ASSERT_EQ(0, symlink(outside.c_str(), target.c_str())); }},
        // The file target is a link to a file outside: the link is replaced, the file untouched.
        {"file link",
         [&](const std::string& target) {
             ASSERT_EQ(0, mkdir(target.c_str(), 0755));
             WriteAll(outside + "/victim", "victim");
             ASSERT_EQ(0, symlink((outside + "/victim").c_str(), (target + "/a.txt").c_str()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string target = destination + "/" + std::to_string(&c - cases);
        c.plant(target);
        std::vector<std::string> outsideBefore = Entries(outside);
        RestoreFileList* list = NewList();
        AddEntry(list, "/data/src", target, true, backup);
        RunSummary summary = Restore(list);
        EXPECT_EQ("RESTORE COMPLETE WITH ERRORS", summary.status);
        EXPECT_EQ(outsideBefore, Entries(outside));
        EXPECT_EQ("<missing>", ReadAll(outside + "/through.txt"));
        if (std::string(c.name) == "file link") {
            EXPECT_EQ("victim", ReadAll(outside + "/victim"));
            EXPECT_EQ("alpha", ReadAll(target + "/a.txt"));
            EXPECT_TRUE(S_ISREG(Lstat(target + "/a.txt").st_mode));
        }
    }
}

}  // namespace
