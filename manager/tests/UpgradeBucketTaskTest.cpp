// The upgrade task on the local Swift peer, with a recording manager: a finished conversion adds
// the new disk, deletes the old one only when that was asked for and no file failed, and saves;
// an abort, or a new disk the manager refuses, puts the old disk back and saves; the converted
// disk reads back every file byte for byte.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BucketNames.h"
#include "CVConfiguration.h"
#include "ConversionTestSupport.h"
#include "DiskOperationReport.h"
#include "OperationType.h"
#include "RecordingManager.h"
#include "UpgradeBucketTask.h"

namespace {

using conversiontest::LegacyDisk;
using conversiontest::Pattern;

const char* const kAccessKey = "AKIDUPGRADE";

// The old disk as the source; a hook may run at its first listing.
class HookedLegacyDisk : public LegacyDisk {
public:
    using LegacyDisk::LegacyDisk;
    std::function<void()> onFirstListing;
    DirectoryList* GetDirectoryListing(const char* path, bool* found) override
    {
        if (onFirstListing) {
            auto hook = std::move(onFirstListing);
            onFirstListing = nullptr;
            hook();
        }
        return LegacyDisk::GetDirectoryListing(path, found);
    }
};

class UpgradeBucketTaskTest : public conversiontest::SwiftConversionTest, public ConversionDiskFactory {
protected:
    void SetUp() override
    {
        conversiontest::SwiftConversionTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        source = std::make_unique<HookedLegacyDisk>(&oldS3, &oldRelay);
        caches.push_back(std::make_unique<testutil::TempDir>());
        source->Configure(caches.back()->Path());
    }

    // ---- ConversionDiskFactory: the disks on the peer's two buckets; the task owns them.
    CorvaneLegacy* NewSourceDisk(BucketConfig*) override { return source.release(); }
    CorvaneAdv* NewDestinationDisk(BucketConfig*) override { return NewDestination(); }

    // The settings copy the manager hands over, with the old and the new disk.
    void StartUpgrade(UpgradeBucketTask& task, bool deleteOld)
    {
        auto* settings = new GlobalConfig();
        auto* oldDisk = new BucketConfig();
        oldDisk->bucketName.value =
            GetBucketNameForType("Photos", kAccessKey, BucketTypeV1, BucketLocationUS, BucketAccountOwnS3);
        oldDisk->accessKey.value = kAccessKey;
        settings->AddBucketConfig(oldDisk);
        auto* newDisk = new BucketConfig();
        newDisk->bucketName.value =
            GetBucketNameForType("Photos", kAccessKey, BucketTypeV2S3, BucketLocationUS, BucketAccountOwnS3);
        newDisk->accessKey.value = kAccessKey;
        settings->AddBucketConfig(newDisk);
        oldName = oldDisk->bucketName.value.GetString();
        newName = newDisk->bucketName.value.GetString();
        task.SetOnlineProbe([](bool) { return true; });
        task.UpgradeBucket(&manager, settings, oldDisk, newDisk, deleteOld);
        task.WaitForAsyncShutdown();
    }

    std::string AddOld() const { return "AddBucket(disk \"" + oldName + "\")"; }
    std::string AddNew() const { return "AddBucket(disk \"" + newName + "\")"; }
    std::string DeleteOld() const { return "DeleteBucket(0, \"" + oldName + "\", \"" + kAccessKey + "\")"; }

    std::unique_ptr<HookedLegacyDisk> source;
    testsupport::RecordingManager manager;
    std::string oldName;
    std::string newName;
};

TEST_F(UpgradeBucketTaskTest, AFinishedUpgradeAddsTheNewDiskDeletesTheOldAndReadsBackByteForByte)
{
    const std::vector<std::pair<std::string, std::string>> files = {
        {"/a.txt", "alpha"},
        {"/photos/2019/beach.jpg", Pattern(700000, 2)},
        {"/photos/empty.dat", ""},
        {"/notes/todo.md", Pattern(4099, 3)},
    };
    source->CreateDirectory("/photos", 0);
    source->CreateDirectory("/photos/2019", 0);
    source->CreateDirectory("/notes", 0);
    for (const auto& file : files) {
        source->WriteText(file.first.c_str(), file.second);
    }

    UpgradeBucketTask task(this);
    EXPECT_EQ(3, task.GetTaskType());
    StartUpgrade(task, true);

    EXPECT_TRUE(task.Succeeded());
    EXPECT_EQ(4u, task.GetFilesDone());
    EXPECT_EQ(0u, task.GetErrorCount());
    EXPECT_EQ((std::vector<std::string>{AddNew(), DeleteOld(), "SaveConfig(2)"}), manager.calls);
    EXPECT_STREQ("Photos", task.GetDisplayName().GetString());

    // The report row: file total from the old disk's check, files done as progress.
    OperationReport report;
    task.GetActiveOperation(&report);
    ASSERT_LE(1, report.Count());
    EXPECT_EQ(OperationType::UpgradeBucket, report.GetFirst()->opType);
    EXPECT_EQ(4, report.GetFirst()->maxProgress);
    EXPECT_EQ(4, report.GetFirst()->totalProgress);
    EXPECT_STREQ("Photos", report.GetFirst()->path);

    std::unique_ptr<disktest::AdvTestDisk> reader(NewDestination());
    for (const auto& file : files) {
        EXPECT_EQ(file.second, Read(*reader, file.first.c_str())) << file.first;
    }
}

TEST_F(UpgradeBucketTaskTest, AFileThatFailedToCopyKeepsTheOldDisk)
{
    source->WriteText("/kept.txt", "kept");
    source->WriteText("/gone.txt", "gone");
    LoseSourceObject(*source, "/gone.txt");

    UpgradeBucketTask task(this);
    StartUpgrade(task, true);

    EXPECT_TRUE(task.Succeeded());
    EXPECT_EQ(1u, task.GetErrorCount());
    EXPECT_EQ((std::vector<std::string>{AddNew(), "SaveConfig(2)"}), manager.calls);
}

TEST_F(UpgradeBucketTaskTest, AnAbortOrARefusedNewDiskPutsTheOldDiskBack)
{
    source->WriteText("/one.txt", "one");
    {
        SCOPED_TRACE("aborted");
        UpgradeBucketTask task(this);
        source->onFirstListing = [&task] { task.CancelCurrentOperation(); };
        StartUpgrade(task, true);
        EXPECT_FALSE(task.Succeeded());
        EXPECT_EQ((std::vector<std::string>{AddOld(), "SaveConfig(2)"}), manager.calls);
    }
    {
        SCOPED_TRACE("new disk refused");
        manager.calls.clear();
        manager.failOperation = "AddBucket";
        source = std::make_unique<HookedLegacyDisk>(&oldS3, &oldRelay);
        caches.push_back(std::make_unique<testutil::TempDir>());
        source->Configure(caches.back()->Path());
        UpgradeBucketTask task(this);
        StartUpgrade(task, true);
        EXPECT_FALSE(task.Succeeded());
        // No deletion of the old disk: it is tried again into the settings, and they are saved.
        EXPECT_EQ((std::vector<std::string>{AddNew(), AddOld(), "SaveConfig(2)"}), manager.calls);
    }
}

TEST_F(UpgradeBucketTaskTest, DisksOfTheWrongLayoutAreRefused)
{
    UpgradeBucketTask task(this);
    auto* settings = new GlobalConfig();
    auto* oldDisk = new BucketConfig();
    oldDisk->bucketName.value = "plainbucket";
    oldDisk->accessKey.value = kAccessKey;
    settings->AddBucketConfig(oldDisk);
    auto* newDisk = new BucketConfig(*oldDisk, true);
    settings->AddBucketConfig(newDisk);
    try {
        task.UpgradeBucket(&manager, settings, oldDisk, newDisk, false);
        FAIL() << "a compatible disk was taken for an upgrade";
    } catch (CVException& e) {
        EXPECT_EQ(xAssertFailed, e.code);
    }
    EXPECT_FALSE(task.IsActive());
    EXPECT_TRUE(manager.calls.empty());
}

}  // namespace
