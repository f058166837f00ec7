// The wizard's disk turned into settings, without a display or a service: what an incomplete
// identity leaves alone, what the full form adds (network drive, sync folders), the backup job a
// disk gets by layout, and which disks can hold backups.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CVConfiguration.h"
#include "SetupWizardState.h"
#include "StubManager.h"
#include "VelmorStringUtil.h"

namespace {

// These tests run on a bare wizard state holding one disk, with no window, service or bucket list
// behind it. Each test sets up that disk through currentBucket, converts it with
// BucketConfigForSettings or switches its features on and off, then checks the resulting settings
// and what the state reports about its disks.
class PlainState : public SetupWizardState {
public:
    PlainState()
    {
        // The tests read the network drive back under platform 2, so this value and their casts
        // have to change together.
        platform = 2;
        // The tests use currentBucket without a null check, so the state needs its disk from the
        // start.
        AddWizardBucket(new WizardBucket(this));
    }
    bool ReadyToGetBucketList() const override { return false; }
};

}  // namespace

TEST(WizardBucketTest, AnIncompleteIdentityGivesNoSettingsAndLeavesTheGivenOnesAlone)
{
    PlainState state;
    WizardBucket* disk = state.currentBucket;
    struct Case {
        const char* name;
        BucketAccountType account;
        const char* accessKey;
    };
    // The cases are a managed disk without a name, an own-storage disk without an access key, and
    // an own-storage disk without a name. One gap is enough to get null.
    for (const Case& c : std::vector<Case>{
             {"", BucketAccountManagedS3, "KEY"}, {"disk", BucketAccountOwnS3, ""}, {"", BucketAccountOwnS3, "KEY"}}) {
        disk->SetBucket(c.name, 3, 0, "pw", c.account, c.accessKey, BucketTypeV2S3, "");
        BucketConfig given;
        given.bucketName.value = "untouched";
        // Null alone would not show that the caller's settings survived, so the marker name is
        // checked as well: a refusal must come before anything is written.
        EXPECT_EQ(nullptr, disk->BucketConfigForSettings(&given, bcfFull)) << c.name << "/" << c.accessKey;
        EXPECT_EQ(CStr("untouched"), given.bucketName.value);
        EXPECT_FALSE(disk->BucketNeedsPassword()) << "nothing to check, nothing asked";
    }
    // A disk of the account's own storage needs no access key of its own.
    disk->SetBucket("hosted", 3, 0, "", BucketAccountLoftstore, "", BucketTypeV2LS, "");
    // With no settings passed in, the call allocates them and the caller owns the result. When
    // settings are passed in, the same pointer comes back, so it must not be deleted a second
    // time.
    std::unique_ptr<BucketConfig> made(disk->BucketConfigForSettings(nullptr, bcfIdentity));
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(CStr("hosted"), made->bucketName.value);
}

TEST(WizardBucketTest, TheFullFormAddsTheNetworkDriveAndCopiesOfTheSyncFolders)
{
    PlainState state;
    WizardBucket* disk = state.currentBucket;
    disk->SetBucket("docs", 1, 4, "secret", BucketAccountOwnS3, "AKIA", BucketTypeV2S3, "plus.example");
    disk->maxCacheSize = 250;
    disk->EnableDrive(true);
    disk->mountPath = "/mnt/docs";
    disk->EnableSync(true);
    auto* folder = new BackupDirectoryConfig();
    folder->basePath.value = "/home/u/Sync/";
    disk->GetSyncConfig()->PutRear(folder);

    std::unique_ptr<BucketConfig> identity(disk->BucketConfigForSettings(nullptr, bcfIdentity));
    ASSERT_NE(nullptr, identity);
    EXPECT_EQ(CStr("docs"), identity->bucketName.value);
    EXPECT_EQ(CStr("AKIA"), identity->accessKey.value);
    EXPECT_EQ(CStr("secret"), identity->encryptionKey.value);
    EXPECT_EQ(CStr("plus.example"), identity->plusServer.value);
    EXPECT_EQ(1, identity->bucketAccess.value);
    EXPECT_EQ(4, identity->bucketDisabledFeatures.value);
    EXPECT_EQ(250, identity->maxCacheSize.value);
    // Drive and sync are both enabled on the disk by now, so the empty values show that the
    // identity form leaves them out.
    EXPECT_EQ(CStr(""), identity->networkDrive.Get(static_cast<PlatformVersion>(2)));
    EXPECT_EQ(0, identity->syncConfig.Count());

    BucketConfig full;
    // Starting with one stale folder tells replacing from appending: a count of 1 afterwards means
    // the list was cleared first, where appending would give 2.
    full.syncConfig.PutRear(new BackupDirectoryConfig());  // replaced, not kept
    ASSERT_EQ(&full, disk->BucketConfigForSettings(&full, bcfFull));
    EXPECT_EQ(CStr("/mnt/docs"), full.networkDrive.Get(static_cast<PlatformVersion>(2)));
    ASSERT_EQ(1, full.syncConfig.Count());
    EXPECT_EQ(CStr("/home/u/Sync/"), full.syncConfig.GetFirst()->basePath.value);
    EXPECT_NE(folder, full.syncConfig.GetFirst()) << "a copy: the wizard keeps its own";

    // The same settings object still holds "/mnt/docs" from the call before, so an empty value
    // proves that a disabled mount path overwrites the old drive instead of skipping it.
    disk->mountPath = WizardBucket::kDisabledMountPath;
    disk->BucketConfigForSettings(&full, bcfFull);
    EXPECT_EQ(CStr(""), full.networkDrive.Get(static_cast<PlatformVersion>(2)));
    // A real path is put back first so that the clearing done by EnableDrive(false) can be seen.
    disk->mountPath = "/mnt/docs";
    disk->EnableDrive(false);
    EXPECT_EQ(CStr(""), disk->mountPath);
    EXPECT_FALSE(state.HasDriveEnabledBucket());
    EXPECT_TRUE(state.HasSyncEnabledBucket());
    // Once sync is off GetSyncConfig returns null, so callers must check it before using the list.
    disk->EnableSync(false);
    EXPECT_EQ(nullptr, disk->GetSyncConfig());
}

TEST(WizardBucketTest, TheBackupJobFollowsTheLayoutAndOnlyCapableDisksGetOne)
{
    struct Case {
        BucketType type;
        BackupJobType job;
    };
    for (const Case& c : std::vector<Case>{{BucketTypeCompatible, BackupJobTypeFileByFile},
                                           {BucketTypeV1, BackupJobTypeFileByFile},
                                           {BucketTypeV2S3, BackupJobTypeVault},
                                           {BucketTypeV2LS, BackupJobTypeVault},
                                           {BucketTypeV2GS3, BackupJobTypeVault}}) {
        // Each layout gets a fresh state, because enabling backup again keeps an existing job and
        // a reused disk would carry over the previous layout's type. The layout is set before
        // backup is enabled for the same reason.
        PlainState state;
        WizardBucket* disk = state.currentBucket;
        disk->bucketType = c.type;
        disk->EnableBackup(true);
        BackupJobConfig* job = disk->GetBackupJob();
        ASSERT_NE(nullptr, job);
        EXPECT_EQ(c.job, job->backupJobType.Get()) << "layout " << c.type;
        EXPECT_EQ(GetComputerNameUTF8(), job->jobName.value);
        // The edit stands for a user's change, which creating the job anew would lose.
        job->jobName.value = "edited";
        disk->EnableBackup(true);
        EXPECT_EQ(job, disk->GetBackupJob()) << "enabling again keeps the job";
        EXPECT_EQ(disk, state.GetBackupBucket());
        disk->EnableBackup(false);
        EXPECT_EQ(nullptr, state.GetBackupBucket());
    }

    struct Capability {
        int access;
        int disabledFeatures;
        bool capable;
    };
    // Access 1 is read only and cannot hold backups, while 2 and 3 can. The disabled features
    // count as bits, with 8 standing for backup: 7 leaves that bit clear, and so does -9 (binary
    // ...10111), but -1 has every bit set and so rules backup out.
    for (const Capability& c : std::vector<Capability>{
             {3, 0, true}, {2, 7, true}, {1, 0, false}, {3, 8, false}, {3, -9, true}, {3, -1, false}}) {
        PlainState state;
        WizardBucket* disk = state.currentBucket;
        disk->SetBucket("d", c.access, c.disabledFeatures, "", BucketAccountOwnS3, "K", BucketTypeV2S3, "");
        EXPECT_EQ(c.capable, disk->HasBackupCapability()) << c.access << "/" << c.disabledFeatures;
        // Nothing here calls EnableBackup: EnsureBackupBucket switches backup on itself when the
        // disk is capable, and otherwise returns false and leaves it off.
        EXPECT_EQ(c.capable, state.EnsureBackupBucket());
        EXPECT_EQ(c.capable, disk->IsBackupEnabled()) << "nothing is enabled on a disk that cannot hold backups";
    }
}
