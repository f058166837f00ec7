// The first-time setup wizard's page flow (the table is in the header).
#include "FirstTimeSetupFlow.h"

#include "CVException.h"
#include "SetupWizardState.h"

namespace {

using Page = SetupWizardState::PageId;

// The tail of the chain of page rules. The helpers stand in reverse page order because each one
// falls back on the one above it. With only sync on and no backup started or continued, usage
// passes through all four to here and gives page 17.
int AfterNetworkDrive(SetupWizardState& state)
{
    return state.currentBucket->IsSyncEnabled() ? Page::kSyncPage : Page::kCompletePage;
}

int AfterBackupSchedule(SetupWizardState& state)
{
    return state.currentBucket->IsDriveEnabled() ? Page::kNetworkDrivePage : AfterNetworkDrive(state);
}

// Reached from page 19 itself and from usage with backup off, so the backup disk may be null here
// and is tested first.
int AfterExistingBackups(SetupWizardState& state)
{
    WizardBucket* backup = state.GetBackupBucket();
    if (backup != nullptr && (backup->newBackup || backup->replaceBackup)) {
        return Page::kBackupSchedulePage;
    }
    return AfterBackupSchedule(state);
}

int AfterUsage(SetupWizardState& state)
{
    if (state.currentBucket->IsBackupEnabled()) {
        // Used without a null test, so GetBackupBucket must return a disk whenever the current one
        // has backup enabled.
        WizardBucket* backup = state.GetBackupBucket();
        return backup->HasExistingBackups() ? Page::kExistingBackupsPage : Page::kBackupSchedulePage;
    }
    return AfterExistingBackups(state);
}

int AfterExistingBuckets(SetupWizardState& state)
{
    // Tested first, so that the current disk's layout plays no part when the user is creating a
    // new one.
    if (state.createNewBucket) {
        return Page::kCreateBucketPage;
    }
    WizardBucket* disk = state.currentBucket;
    switch (disk->bucketType) {
    case BucketTypeV1:
        return Page::kExistingPassword1Page;
    case BucketTypeV2S3:
    case BucketTypeV2LS:
    case BucketTypeV2GS3:
        return disk->BucketNeedsPassword() ? Page::kExistingPassword2Page : Page::kUsagePage;
    default:
        return Page::kUsagePage;
    }
}

}  // namespace

// Page id 0 has two meanings: as input it asks for the first page, as a result it says that none
// follows.
int FirstTimeSetupNextPage(int currentPage, SetupWizardState& state)
{
    switch (currentPage) {
    case 0:
        return Page::kStartPage;
    case Page::kStartPage:
    case Page::kProxyPage:
        return state.online ? Page::kAccountPage : Page::kProxyPage;
    case Page::kAmazonAccountPage:
        return Page::kExistingBucketsPage;
    case Page::kAccountPage:
        // The storage account question comes first, so the hosted disks are asked for only when
        // there is no such history.
        if (state.HasS3History()) {
            return Page::kAmazonAccountPage;
        }
        return state.HasHostedBuckets() ? Page::kExistingBucketsPage : Page::kCreateBucketPage;
    case Page::kExistingBucketsPage:
        return AfterExistingBuckets(state);
    case Page::kCreateBucketPage:
        return state.currentBucket->highSecurity ? Page::kNewPasswordPage : Page::kUsagePage;
    case Page::kNewPasswordPage:
    case Page::kExistingPassword1Page:
    case Page::kExistingPassword2Page:
        return Page::kUsagePage;
    case Page::kUsagePage:
        return AfterUsage(state);
    case Page::kExistingBackupsPage:
        return AfterExistingBackups(state);
    case Page::kBackupSchedulePage:
        return AfterBackupSchedule(state);
    case Page::kNetworkDrivePage:
        return AfterNetworkDrive(state);
    case Page::kSyncPage:
        return Page::kCompletePage;
    case Page::kCompletePage:
        return 0;
    default:
        CV_THROW(xAssertFailed, "0 && currentPage");
    }
}
