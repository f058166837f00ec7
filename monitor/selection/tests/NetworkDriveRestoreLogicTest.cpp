// The network-drive restore dialog's decisions without a display: where a remote folder goes
// back to (the local backup folder with the longest base path, a default "/backups/" path read
// back per platform, the place inside the disk), the as-of time boxes, and the local place of
// each file met while a whole folder is added.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CVException.h"
#include "NetworkDriveRestoreLogic.h"

namespace {

const char* const kArchive = "/~VersionArchive";

std::string Location(const char* path, bool remote, int type, const std::vector<BackupFolderMapping>& folders,
                     int platform)
{
    CStr location = NetworkDriveAutoRestoreLocation(path, remote, type, kArchive, folders, platform);
    return location.GetString() != nullptr ? location.GetString() : "";
}

TEST(NetworkDriveRestoreLogicTest, AutomaticLocationPerModePlatformAndBackupFolders)
{
    const std::vector<BackupFolderMapping> none;
    const std::vector<BackupFolderMapping> unix = {{"/srv", "/backups/"}, {"/home", "/backups/host/home/"}};
    const std::vector<BackupFolderMapping> windows = {{"C:\\Users\\ann\\", "/backups/PC/C/Users/ann/"}};
    const std::vector<BackupFolderMapping> docs = {{"/data/docs", "/b/docs/"}};
    struct Case {
        const char* path;
        bool remote;
        int type;
        const std::vector<BackupFolderMapping>* folders;
        int platform;
        const char* expected;
    };
    const Case cases[] = {
        // No backup folder: a default base path is read back, on Windows as a drive path.
        {"/backups/PC1/c/Users/ann/doc", false, 0, &none, 0, "c:\\Users\\ann\\doc"},
        {"/backups/PC1/c", false, 0, &none, 0, "c:\\"},
        {"/backups/PC1/c/", false, 0, &none, 0, ""},
        {"/backups/PC1/1/x", false, 0, &none, 0, ""},
        {"/backups/PC1", false, 0, &none, 2, ""},
        {"/backups/PC1/c/Users/ann/doc", false, 0, &none, 2, "/c/Users/ann/doc"},
        {"/docs/a", false, 0, &none, 2, ""},
        // The longest base path wins; the rest follows it with one separator.
        {"/backups/host/home/ann/x", false, 0, &unix, 2, "/home/ann/x"},
        {"/backups/other/y", false, 0, &unix, 2, "/srv/other/y"},
        {"/backups/host/home", false, 0, &unix, 2, "/home/"},
        {"/backups/PC/C/Users/ann/doc/z", false, 0, &windows, 0, "C:\\Users\\ann\\doc\\z"},
        // A base path holds only whole components.
        {"/b/docsold/x", false, 0, &docs, 2, ""},
        {"/b/docs/x", false, 0, &docs, 2, "/data/docs/x"},
        // As of a time: an archived folder stands for its original; remote keeps the disk path.
        {"/~VersionArchive/b/docs/x", false, 1, &docs, 2, "/data/docs/x"},
        {"/~VersionArchiveX/b/docs/x", false, 1, &docs, 2, ""},
        {"/~VersionArchive/b/docs/x", true, 1, &docs, 2, "/b/docs/x/"},
        {"/b/docs/x", true, 1, &docs, 2, "/b/docs/x/"},
        // The archive itself: its own path stripped.
        {"/~VersionArchive/b/docs", true, 2, &docs, 2, "/b/docs/"},
        {"/~VersionArchive/b/docs/q", false, 2, &docs, 2, "/data/docs/q"},
        // Current mode has no place inside the disk: remote falls back to the local folder.
        {"/b/docs/x", true, 0, &docs, 2, "/data/docs/x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, Location(c.path, c.remote, c.type, *c.folders, c.platform))
            << c.path << " remote " << c.remote << " type " << c.type << " platform " << c.platform;
    }
}

TEST(NetworkDriveRestoreLogicTest, AnArchivePathShorterThanTheArchiveIsRefused)
{
    try {
        NetworkDriveAutoRestoreLocation("/docs", false, 2, kArchive, {}, 2);
        FAIL() << "no exception";
    } catch (const CVException& e) {
        EXPECT_EQ(xAssertFailed, e.code);
    }
}

TEST(NetworkDriveRestoreLogicTest, TimeBoxesStartAtTheClockAndTwelveAmIsMidnight)
{
    SnapshotTimeChoices twelve = SnapshotTimeChoicesFor(0, 59, false);
    ASSERT_EQ(12u, twelve.hours.size());
    EXPECT_EQ("1", twelve.hours.front());
    EXPECT_EQ("12", twelve.hours[twelve.hourIndex]);
    EXPECT_EQ(0, twelve.pmIndex);
    ASSERT_EQ(12u, twelve.minutes.size());
    EXPECT_EQ("55", twelve.minutes[twelve.minuteIndex]);

    SnapshotTimeChoices afternoon = SnapshotTimeChoicesFor(13, 4, false);
    EXPECT_EQ("1", afternoon.hours[afternoon.hourIndex]);
    EXPECT_EQ(1, afternoon.pmIndex);
    EXPECT_EQ("00", afternoon.minutes[afternoon.minuteIndex]);
    SnapshotTimeChoices noon = SnapshotTimeChoicesFor(12, 30, false);
    EXPECT_EQ("12", noon.hours[noon.hourIndex]);
    EXPECT_EQ(1, noon.pmIndex);

    SnapshotTimeChoices day = SnapshotTimeChoicesFor(7, 10, true);
    ASSERT_EQ(24u, day.hours.size());
    EXPECT_EQ("00", day.hours.front());
    EXPECT_EQ("07", day.hours[day.hourIndex]);
    EXPECT_EQ(-1, day.pmIndex);

    struct Case {
        int value, pm, hour;
    };
    for (const Case& c : {Case{12, 0, 0}, Case{1, 0, 1}, Case{11, 0, 11}, Case{12, 1, 12}, Case{1, 1, 13},
                          Case{11, 1, 23}, Case{0, -1, 0}, Case{23, -1, 23}}) {
        EXPECT_EQ(c.hour, SnapshotHourOfDay(c.value, c.pm)) << c.value << " pm " << c.pm;
    }
}

TEST(NetworkDriveRestoreLogicTest, FilesOfAnAddedFolderMirrorTheirPlaceAndTakeOriginalNames)
{
    struct Case {
        const char* destination;
        const char* folder;
        const char* entry;
        char separator;
        const char* expected;
    };
    const Case cases[] = {
        {"/r", "/docs", "/docs/a.txt", '/', "/r/a.txt"},
        {"/r", "/docs", "/docs/sub/b.txt", '/', "/r/sub/b.txt"},
        {"/r", "", "/docs/a.txt", '/', "/r/docs/a.txt"},
        {"/r", "/", "/docs/a.txt", '/', "/r/docs/a.txt"},
        // As of a time: an archived copy below the archive, under its original name.
        {"/r", "/docs", "/~VersionArchive/docs/sub/ARCHIVE0001700000000-b.txt", '/', "/r/sub/b.txt"},
        {"/r", "/docs", "/~VersionArchive/docs/._ARCHIVE0001700000000-b.txt", '/', "/r/._b.txt"},
        {"C:\\r", "/docs", "/docs/sub/b.txt", '\\', "C:\\r\\sub\\b.txt"},
        // A listing that would climb out of the destination gives nothing.
        {"/r", "/docs", "/docs/../x", '/', ""},
        {"/r", "/docs", "/docs/ARCHIVE1-..", '/', "/r/ARCHIVE1-.."},
        {"/r", "/docs", "/~VersionArchive/docs/ARCHIVE1-..", '/', ""},
        {"/r", "/docs", "/docs", '/', ""},
    };
    for (const Case& c : cases) {
        CStr local = FolderWalkLocalPath(c.destination, c.folder, c.entry, kArchive, c.separator);
        EXPECT_EQ(c.expected, std::string(local.GetString() != nullptr ? local.GetString() : ""))
            << c.folder << " " << c.entry;
    }
}

}  // namespace
