// What the service-browsing dialogs decide without a display: the schedule slider's time, the
// vault statistics' compression and chart queries, the order of the background disk list, the
// restore source entries and the remote folder browser's path rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "BackgroundBucketLister.h"
#include "BackupScheduleTime.h"
#include "BackupVaultStatsTexts.h"
#include "CorvaneSupport.h"
#include "RemoteFolderPaths.h"
#include "RestoreSourceChoices.h"
#include "VelmorPortUnix.h"

namespace {

// A daily position counts quarter hours: 53 is 13 hours and 1 quarter, so 1:15 PM, and the day
// stays 0. A weekly position counts hours from Sunday midnight: 100 is 4 * 24 + 4, so Thursday
// 4:00 AM. The other intervals are read on the daily scale, with positions past 95 held at 95,
// which is why 167 gives 23:45.
TEST(BackupScheduleTimeTest, SliderPositionsReadAsTimes)
{
    struct Case {
        int interval;
        int position;
        int day, hour, minute;
        const char* label;
    } cases[] = {
        {BackupIntervalDaily, 0, 0, 0, 0, "12:00 AM"},
        {BackupIntervalDaily, 53, 0, 13, 15, "1:15 PM"},
        {BackupIntervalDaily, 48, 0, 12, 0, "12:00 PM"},
        {BackupIntervalDaily, 95, 0, 23, 45, "11:45 PM"},
        {BackupIntervalWeekly, 100, 4, 4, 0, "Thursday 4:00 AM"},
        {BackupIntervalWeekly, 167, 6, 23, 0, "Saturday 11:00 PM"},
        {BackupIntervalWeekly, 40, 1, 16, 0, "Monday 4:00 PM"},
        {BackupIntervalWeekly, 0, 0, 0, 0, "Sunday 12:00 AM"},
        // The hidden slider of the other intervals keeps the weekly range; the time it gives
        // stays a time of day.
        {BackupIntervalHourly, 167, 0, 23, 45, "11:45 PM"},
        {BackupInterval6Hours, 9, 0, 2, 15, "2:15 AM"},
    };
    for (const Case& c : cases) {
        // The trace names the interval and position, since one failed case can break several of
        // the expectations below it.
        SCOPED_TRACE(std::to_string(c.interval) + " at " + std::to_string(c.position));
        BackupScheduleTime time = ScheduleTimeFromSlider(c.interval, c.position);
        EXPECT_EQ(c.day, time.day);
        EXPECT_EQ(c.hour, time.hour);
        EXPECT_EQ(c.minute, time.minute);
        EXPECT_EQ(c.label, ScheduleTimeLabel(c.interval, time));
    }
}

// The reverse direction: a time becomes a position, and what the scale can't hold is dropped,
// always downwards. Daily 17:35 gives 17 * 4 + 35 / 15 = 70, and weekly day 4 at 4:59 gives 4 * 24
// + 4 = 100.
TEST(BackupScheduleTimeTest, TimesPlaceTheSliderRoundingToAQuarterHour)
{
    EXPECT_EQ(70, ScheduleSliderPosition(BackupIntervalDaily, 3, 17, 35)) << "17:35 snaps to 17:30, the day is dropped";
    // Reading position 70 back gives minute 30, so a time that is off the quarter hour doesn't
    // survive a round trip.
    EXPECT_EQ(ScheduleTimeFromSlider(BackupIntervalDaily, 70).minute, 30);
    EXPECT_EQ(100, ScheduleSliderPosition(BackupIntervalWeekly, 4, 4, 59)) << "a weekly job keeps minute 0";
    // The second argument is the maximum the slider has now. Daily and weekly replace it with 95
    // (96 quarter hours) and 167 (168 hours); the manual interval returns it unchanged.
    EXPECT_EQ(95, ScheduleSliderMaximum(BackupIntervalDaily, 167));
    EXPECT_EQ(167, ScheduleSliderMaximum(BackupIntervalWeekly, 95));
    EXPECT_EQ(95, ScheduleSliderMaximum(BackupIntervalManual, 95)) << "the other intervals leave the range";
    EXPECT_TRUE(ScheduleShowsTime(BackupIntervalDaily));
    EXPECT_TRUE(ScheduleShowsTime(BackupIntervalWeekly));
    EXPECT_FALSE(ScheduleShowsTime(BackupInterval15Minutes));
}

// Only the sizes vary between the cases. The file counts are fixed: 1,234,567 makes the labels
// show their thousands separators, and 0 covers the empty count.
BackupStats Stats(int64_t currentSize, int64_t oldSize, int64_t currentBlocks, int64_t oldBlocks, int64_t garbage)
{
    BackupStats stats;
    stats.currentBackupFiles = 1234567;
    stats.oldBackupFiles = 0;
    stats.currentBackupTotalSize = currentSize;
    stats.oldBackupTotalSize = oldSize;
    stats.currentBackupBlockSize = currentBlocks;
    stats.oldBackupBlockSize = oldBlocks;
    stats.garbageSize = garbage;
    return stats;
}

// The result is 100 less the stored share in whole percent, and never below 0: 400 of 1000 MB is
// 40, which leaves 60, while 1500 of 1000 gives 0 rather than -50. An empty vault divides 0 by the
// substituted 1 byte, hence 100.
TEST(BackupVaultStatsTextsTest, CompressionIsTheShareOfBytesSaved)
{
    const int64_t MB = 1024 * 1024;
    struct Case {
        int64_t stored, files;
        int percent;
    } cases[] = {
        {400 * MB, 1000 * MB, 60},
        {0, 0, 100},
        {1500, 1000, 0},
        {1000, 1000, 0},
        {1, 3, 67},  // 100 - 33
        {5, 0, 0},   // 0 counts as 1 byte
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.percent, StorageSavingPercent(c.stored, c.files)) << c.stored << " of " << c.files;
    }
}

// The texts are compared whole because the chart service gets the query as it stands. The doubled
// ampersands are the toolkit's escape: a label shows "&&" as a single "&".
TEST(BackupVaultStatsTextsTest, LabelsAndChartQueriesAreExact)
{
    const int64_t MB = 1024 * 1024;
    BackupStats stats = Stats(1000 * MB, 0, 400 * MB, 0, 0);
    BackupVaultStatsLabels labels = BuildBackupVaultStatsLabels(stats);
    EXPECT_STREQ("Total size of current files: 1000 MB (1,234,567 files)", labels.currentFiles);
    EXPECT_STREQ("Total size of deleted && updated files: 0 bytes (0 files)", labels.oldFiles);
    EXPECT_STREQ("Total storage used for current files: 400 MB (60% compression)", labels.currentStorage);
    EXPECT_STREQ("Total storage used for deleted && updated files: 0 bytes (100% compression)", labels.oldStorage);
    EXPECT_STREQ("Total storage used by Backup Vault: 400 MB (60% compression)", labels.vaultStorage);
    EXPECT_STREQ("chs=250x100&chd=t:100,0&cht=pc&chl=Current+Files|Old+Files&chf=bg,s,CCCCCC00&chco=404040,cc0000",
                 FilesChartQuery(stats));
    EXPECT_STREQ("chs=250x100&chd=t:100,0&cht=pc&chl=Current+Data|Old+Data&chf=bg,s,FFFFFF00&chco=404040,cc0000",
                 BlocksChartQuery(stats));

    // The file shares are 300 and 700 of 1000. The block shares are 200 and 100 of 300, each cut
    // to a whole percent, so 66 and 33 don't add up to 100.
    BackupStats mixed = Stats(300, 700, 200, 100, 50);
    EXPECT_STREQ("chs=250x100&chd=t:30,70&cht=pc&chl=Current+Files|Old+Files&chf=bg,s,CCCCCC00&chco=404040,cc0000",
                 FilesChartQuery(mixed));
    EXPECT_STREQ("chs=250x100&chd=t:66,33&cht=pc&chl=Current+Data|Old+Data&chf=bg,s,FFFFFF00&chco=404040,cc0000",
                 BlocksChartQuery(mixed));
    // Garbage counts towards the vault's storage although the blocks chart leaves it out: 200 +
    // 100 + 50 = 350 bytes, which is 35 percent of the 1000 bytes of files.
    EXPECT_STREQ("Total storage used by Backup Vault: 350 bytes (65% compression)",
                 BuildBackupVaultStatsLabels(mixed).vaultStorage);

    // With both sizes 0 there is no total to divide by; the shares come out as 0,0.
    BackupStats empty = Stats(0, 0, 0, 0, 0);
    EXPECT_STREQ("chs=250x100&chd=t:0,0&cht=pc&chl=Current+Files|Old+Files&chf=bg,s,CCCCCC00&chco=404040,cc0000",
                 FilesChartQuery(empty));
    EXPECT_STREQ("Total storage used by Backup Vault: 0 bytes (100% compression)",
                 BuildBackupVaultStatsLabels(empty).vaultStorage);

    // The chart host outlives this test, so the previous one is kept and put back for the tests
    // that run after it.
    CStr previous = GetChartServiceHost();
    SetChartServiceHost("127.0.0.1:4443");
    EXPECT_STREQ("https://127.0.0.1:4443/chart?a=1", ChartUrl("a=1"));
    SetChartServiceHost(previous);
}

// The caller owns the returned list and its entries and gives them back through DeleteBucketList.
VelmorList<FoundBucketInfo, VNullMutex>* Disks(const std::vector<const char*>& names)
{
    auto* list = new VelmorList<FoundBucketInfo, VNullMutex>();
    for (const char* name : names) {
        auto* info = new FoundBucketInfo();
        info->displayName = name;
        info->fileName = name;
        list->PutRear(info);
    }
    return list;
}

// Copies the names in list order; the list stays with the caller.
std::vector<std::string> Names(VelmorList<FoundBucketInfo, VNullMutex>* list)
{
    std::vector<std::string> names;
    for (FoundBucketInfo* info = list->BeginIteration(); info != nullptr; info = list->NextItem(info)) {
        names.push_back(info->displayName.GetString());
    }
    return names;
}

// Byte order puts capitals before small letters, so "Photos" comes before "a", and a name comes
// before its own extension: "photos", then "photos-2".
TEST(BackgroundBucketListerTest, SortsByDisplayNameByteWise)
{
    auto* list = Disks({"b", "a", "B", "photos-2", "Photos", "photos"});
    SortBucketListByDisplayName(list);
    EXPECT_EQ((std::vector<std::string>{"B", "Photos", "a", "b", "photos", "photos-2"}), Names(list));
    DeleteBucketList(list);
    // A null list is accepted and ignored; a failed listing has no list to sort.
    SortBucketListByDisplayName(nullptr);
    CStr untouched("as it was");
    // The call reports failure and must leave its third argument as it was passed in.
    EXPECT_FALSE(NetAddConnectionSmart(nullptr, "\\\\server\\share", untouched, "user"));
    EXPECT_STREQ("as it was", untouched);
}

// Creation times become local time texts, so each test runs in UTC and the process gets its former
// zone back afterwards.
class RestoreSourceChoicesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* zone = getenv("TZ");
        if (zone != nullptr) {
            // The text is copied because setenv may invalidate the pointer that getenv returned.
            savedZone = zone;
            hadZone = true;
        }
        setenv("TZ", "UTC", 1);
        // The C library takes over a changed TZ reliably only after tzset, here and again in
        // TearDown.
        tzset();
    }
    void TearDown() override
    {
        // An unset TZ and an empty one mean different things, so the flag decides between
        // restoring and unsetting.
        if (hadZone) {
            setenv("TZ", savedZone.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
        vaults.Clear(true);
    }
    void Add(const char* guid, const char* computer, int64_t created)
    {
        vaults.PutRear(new BackupVaultInfo(guid, "config", "machine", computer, created));
    }

    VelmorList<BackupVaultInfo, VNullMutex> vaults;
    std::string savedZone;
    bool hadZone = false;
};

// One repeated name is enough to date all the entries: "office" occurs twice, and the single
// "laptop" gets its creation time as well. The texts and guids run in parallel, and the selection
// is an index into both.
TEST_F(RestoreSourceChoicesTest, SharedComputerNamesAddTheCreationTime)
{
    Add("g1", "office", 1700000000);
    Add("g2", "laptop", 1700086400);
    Add("g3", "office", 1700172800);
    RestoreSourceChoices choices = BuildRestoreSourceChoices(&vaults, "g2");
    ASSERT_EQ(3u, choices.texts.size());
    // The expected time comes from the same formatting function, so this checks where the time
    // goes and not how it is written.
    EXPECT_EQ("office (created " + std::string(GetDateTimeString(int64_t(1700000000)).GetString()) + ")",
              choices.texts[0]);
    EXPECT_EQ(0u, choices.texts[1].find("laptop (created "));
    EXPECT_EQ((std::vector<std::string>{"g1", "g2", "g3"}), choices.guids);
    EXPECT_EQ(1, choices.selection);
}

// The shared GUID "g2" is deliberate: the names still differ, so no times are added, but the
// preference matches entries 1 and 2 and the later one wins. An unknown or null preference falls
// back to 0.
TEST_F(RestoreSourceChoicesTest, DistinctNamesStandAloneAndAnUnknownPreferenceSelectsTheFirst)
{
    Add("g1", "office", 1700000000);
    Add("g2", "laptop", 1700086400);
    Add("g2", "laptop-again", 1700086400);
    RestoreSourceChoices choices = BuildRestoreSourceChoices(&vaults, "nowhere");
    EXPECT_EQ((std::vector<std::string>{"office", "laptop", "laptop-again"}), choices.texts);
    EXPECT_EQ(0, choices.selection);
    EXPECT_EQ(2, BuildRestoreSourceChoices(&vaults, "g2").selection) << "the last vault with the preferred GUID";
    EXPECT_EQ(0, BuildRestoreSourceChoices(&vaults, nullptr).selection);
}

// The label is what follows the last slash, so a trailing slash leaves it empty. A folder covers
// itself and paths that continue with a slash after it: "/a" covers "/a/b" but not "/ab". Case
// counts, and an empty folder doesn't cover "/a".
TEST(RemoteFolderPathsTest, LabelsAndTheFoldersOnTheWayToAPath)
{
    EXPECT_STREQ("Photos", RemoteFolderLabel("/Pictures/Photos"));
    EXPECT_STREQ("top", RemoteFolderLabel("/top"));
    EXPECT_STREQ("", RemoteFolderLabel("/trailing/"));
    struct Case {
        const char* folder;
        const char* path;
        bool covers;
    } cases[] = {
        {"/a", "/a", true},         {"/a", "/a/b", true},  {"/a", "/ab", false},
        {"/a/b", "/a", false},      {"", "/a", false},     {"/Docs", "/docs/x", false},
        {"/a b", "/a b/c", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.covers, RemoteFolderCovers(c.folder, c.path)) << c.folder << " / " << c.path;
    }
    EXPECT_STREQ("/~VersionArchive", kVersionArchivePath);
}

}  // namespace
