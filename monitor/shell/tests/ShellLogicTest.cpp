// The display-free parts of the shell: the bounded debug text, and which delete requests of a
// sync may act.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "CVConfiguration.h"
#include "CorvaneMonitorApp.h"
#include "FoundationTestUtil.h"
#include "MonitorDebugText.h"
#include "VelmorStartupParameters.h"

namespace {

TEST(MonitorDebugTextTest, EntriesKeepTheirOrderWithSingleLineBreaks)
{
    // Each entry comes back as the time, ": " and the text. The input mixes "\r\n" and "\n", and
    // both must come out as one "\n"; the inner line of the report gets no time of its own. The
    // two bytes of the accented letter must decode as UTF-8.
    MonitorDebugText text;
    EXPECT_TRUE(text.IsEmpty());
    text.AddWithTime("10:00:01", "service line\r\n");
    text.AddWithTime("10:00:02", "monitor line\n");
    text.AddWithTime("10:00:03", "report\r\n  second line\r\n");
    text.AddWithTime("10:00:04", "caf\xc3\xa9\n");
    EXPECT_EQ(wxString::FromUTF8("10:00:01: service line\n10:00:02: monitor line\n10:00:03: report\n  second line\n"
                                 "10:00:04: caf\xc3\xa9\n"),
              text.Take());
    EXPECT_TRUE(text.IsEmpty());
    EXPECT_EQ(wxString(), text.Take());
}

TEST(MonitorDebugTextTest, TextKeptWhileNobodyTakesItIsBoundedByDroppingTheOldestLines)
{
    MonitorDebugText text;
    const std::string line(99, 'x');
    // Each entry is 7 digits, ": ", 99 letters and a line break, 109 characters in all, so this
    // count adds roughly 3.27 times kLimit and forces dropping.
    const int count = static_cast<int>(MonitorDebugText::kLimit / 100) * 3;
    for (int i = 0; i < count; ++i) {
        text.AddWithTime(wxString::Format("%07d", i), (line + "\n").c_str());
    }
    wxString kept = text.Take();
    // The note is not counted within the limit, so the bound is kLimit plus the note's length.
    EXPECT_LE(kept.length(), MonitorDebugText::kLimit + strlen(MonitorDebugText::kDroppedNote));
    EXPECT_TRUE(kept.StartsWith(MonitorDebugText::kDroppedNote));
    // The newest line is whole and last; what is kept starts at a line's beginning.
    EXPECT_TRUE(kept.EndsWith(wxString::Format("%07d: ", count - 1) + wxString(line) + "\n"));
    wxString afterNote = kept.Mid(strlen(MonitorDebugText::kDroppedNote));
    // The zero-padded number puts the colon at index 7 of every line; a cut inside a line's run of
    // letters would leave an 'x' there.
    EXPECT_EQ(':', static_cast<char>(afterNote[7]));
    // Once taken, the next text starts afresh without the note.
    text.AddWithTime("t", "new\n");
    EXPECT_EQ("t: new\n", text.Take());
}

// The disk and its folders are handed to the configuration's lists by raw pointer and are not
// deleted here.
std::unique_ptr<GlobalConfig> ConfigWithSyncFolders(const std::vector<std::string>& folders)
{
    auto config = std::make_unique<GlobalConfig>();
    auto* disk = new BucketConfig();
    for (const std::string& path : folders) {
        auto* folder = new BackupDirectoryConfig();
        folder->basePath.Set(CStr(path.c_str()));
        disk->syncConfig.PutRear(folder);
    }
    config->AddBucketConfig(disk);
    return config;
}

TEST(ShellHelperTest, DeleteRequestsActOnlyInsideASyncFolderOfTheServiceInThisProcess)
{
    // One folder ends in a slash and the other does not. "/data/sharedother/x" begins with
    // "/data/shared", so a plain prefix comparison would wrongly allow it.
    auto config = ConfigWithSyncFolders({"/home/u/Sync/", "/data/shared"});
    struct Case {
        const char* path;
        int runMode;
        bool allowed;
    };
    // Paths with "." or ".." parts are refused, not resolved: "/home/u/Sync/./a" is denied
    // although it lies inside the folder.
    const Case cases[] = {
        {"/home/u/Sync/a.txt", rmStandalone, true},
        {"/home/u/Sync/deep/er/b", rmStandalone, true},
        {"/data/shared/x", rmStandalone, true},
        {"/home/u/Sync/a.txt", rmMonitor, false},  // a remote service names its own machine's paths
        {"/home/u/Sync", rmStandalone, false},     // the sync folder itself
        {"/home/u/Sync/", rmStandalone, false},
        {"/home/u/Syncing/a", rmStandalone, false},  // a neighbour with the same beginning
        {"/data/sharedother/x", rmStandalone, false},
        {"/home/u/Sync/../.ssh/id", rmStandalone, false},
        {"/home/u/Sync/./a", rmStandalone, false},
        {"/etc/passwd", rmStandalone, false},
        {"relative/a", rmStandalone, false},
        {"", rmStandalone, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.allowed, ShellHelper::MayDelete(c.path, c.runMode, config.get()));
    }
    // Without a configuration even the path the first row allows is refused.
    EXPECT_FALSE(ShellHelper::MayDelete("/home/u/Sync/a.txt", rmStandalone, nullptr));
}

TEST(ShellHelperTest, DeletesFilesAndTreesAndReportsWhatItCannotDelete)
{
    testutil::TempDir dir;
    std::string file = dir.Path() + "/file.txt";
    std::ofstream(file) << "x";
    std::string tree = dir.Path() + "/tree";
    mkdir(tree.c_str(), 0700);
    mkdir((tree + "/sub").c_str(), 0700);
    // A file two levels down means the tree goes only if its contents are removed first.
    std::ofstream(tree + "/sub/f") << "y";
    ShellHelper::OnMoveToTrashOrDelete(file.c_str());
    ShellHelper::OnMoveToTrashOrDelete(tree.c_str());
    struct stat info;
    // lstat does not follow links, so a nonzero result means the name itself is gone.
    EXPECT_NE(0, lstat(file.c_str(), &info));
    EXPECT_NE(0, lstat(tree.c_str(), &info));

    // What cannot be deleted stays, with a debug line and nothing thrown to the service.
    testutil::CleanDebugSink clean;
    testutil::RecordingEventSink sink;
    SetDebugMonitorApp(&sink);
    // The file was already deleted above, so this second request must fail.
    ShellHelper::OnMoveToTrashOrDelete(file.c_str());
    // The sink is a local object, so it is unregistered before it goes out of scope.
    SetDebugMonitorApp(nullptr);
    EXPECT_EQ(
        std::vector<std::string>{"Sync: Could not delete file \"" + file + "\". It may be open in another program.\n"},
        sink.lines);
}

}  // namespace
