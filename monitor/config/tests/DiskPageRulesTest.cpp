// The display-free rules of an online disk's drive pages: the cache-check interval in whole
// minutes, the limits behind check boxes, the excluded file types as typed, and which drive
// targets the drive mapping page refuses for each service platform.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "CorvaneManager.h"
#include "DiskPageRules.h"
#include "FoundationTestUtil.h"
#include "MountPathRules.h"

TEST(DiskPageRulesTest, CacheCheckIntervalIsShownAndStoredInWholeMinutes)
{
    const struct {
        int stored;
        bool syncFolders;
        bool onlyThisComputer;
        int minutes;
        int storedBack;
    } cases[] = {
        {90, false, false, 1, 60},  // rounded down to whole minutes
        {-1, false, true, 2, -1},   // this computer only; the field keeps its 2 minutes
        {-1, true, false, 2, 120},  // sync folders: several computers, whatever is stored
        {600, true, false, 10, 600}, {7199, false, false, 119, 7140},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stored << (c.syncFolders ? " with sync folders" : ""));
        const CacheValidationChoice shown = ShowCacheCheckInterval(c.stored, c.syncFolders);
        EXPECT_EQ(c.onlyThisComputer, shown.onlyThisComputer);
        EXPECT_EQ(c.minutes, shown.minutes);
        EXPECT_EQ(c.storedBack, StoreCacheCheckInterval(shown));
    }
    // Choosing this computer only stores -1 whatever the field shows.
    EXPECT_EQ(-1, StoreCacheCheckInterval(CacheValidationChoice{true, 45}));
}

TEST(DiskPageRulesTest, ALimitIsCheckedWhenAboveZeroAndTheFieldKeepsItsValueOtherwise)
{
    const struct {
        int stored;
        int field;
        bool checked;
        int value;
    } cases[] = {
        {95, 60, true, 95},
        {-1, 60, false, 60},
        {0, 5, false, 5},
        {1, 1, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        const LimitChoice shown = ShowLimit(c.stored, c.field);
        EXPECT_EQ(c.checked, shown.checked);
        EXPECT_EQ(c.value, shown.value);
    }
    EXPECT_EQ(60, StoreLimit(LimitChoice{true, 60}, -1));
    EXPECT_EQ(-1, StoreLimit(LimitChoice{false, 60}, -1));
    EXPECT_EQ(0, StoreLimit(LimitChoice{false, 5000}, 0));
}

TEST(DiskPageRulesTest, ExcludedTypesAreTrimmedAndBlankLinesDropped)
{
    const struct {
        const char* text;
        std::vector<std::string> types;
    } cases[] = {
        {"", {}},
        {"\n \n\t\n", {}},
        {"*.bak\n", {"*.bak"}},
        {"  *.bak \t\r\n\n*.tmp", {"*.bak", "*.tmp"}},
        {"*.bak\n*.bak\n", {"*.bak", "*.bak"}},  // a type entered twice stays twice
        {"my file?.doc\n", {"my file?.doc"}},    // blanks inside a pattern stay
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.types, ParseExcludedTypes(c.text));
    }
}

TEST(DiskPageRulesTest, DriveTargetFollowsTheServicePlatformAndSkipsTheFolderOfTheStoredValue)
{
    testutil::TempDir temp;
    const std::string used = temp / "used";
    ASSERT_EQ(0, mkdir(used.c_str(), 0700));
    std::ofstream(used + "/file") << "x";
    ASSERT_TRUE(MatchesMountPointPattern(used)) << used;
    // The folder is the service's: the real service engine lists it.
    std::unique_ptr<CorvaneManager> service(CorvaneManager::Create(nullptr, nullptr));

    const struct {
        int platform;
        std::string text;
        std::string stored;
        const char* message;
    } cases[] = {
        {PlatformLinux, "/mnt/backup", "", nullptr},
        {PlatformLinux, "/mnt/", "", kMountPointPatternMessage},
        {PlatformLinux, "/mnt/", "/mnt/", kMountPointPatternMessage},  // the pattern holds for a stored value too
        {PlatformLinux, "", "/mnt/backup", nullptr},                   // empty: the drive is turned off
        {PlatformLinux, "Backup", "", kMountPointPatternMessage},
        {PlatformLinux, used, "", kMountPointNotEmptyMessage},
        {PlatformLinux, used, used, nullptr},
        {PlatformMac, "Backup.1", "", nullptr},
        {PlatformMac, "my disk", "", kVolumeNamePatternMessage},
        {PlatformMac, "/Volumes/", "", kMountPointPatternMessage},
        {PlatformMac, used, "", kMountPointNotEmptyMessage},
        {PlatformWindows, "/mnt/", "", nullptr},
        {7, "any thing?", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.platform << " '" << c.text << "' stored '" << c.stored << "'");
        EXPECT_EQ(c.message != nullptr ? c.message : "", CheckDriveTarget(c.platform, c.text, c.stored, service.get()));
    }
}
