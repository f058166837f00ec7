// SetupWizardState: the setup wizards' shared state and the work that needs no window.
#include "SetupWizardState.h"

#include <memory>

#include "BucketNameRules.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "ExceptionMessageBox.h"
#include "FoundBucketInfo.h"
#include "ICVManager.h"
#include "MonitorAppServices.h"
#include "VelmorDebug.h"
#include "VelmorWebServices.h"

void ReportWizardException(CVException& exception, const char* context)
{
    exception.AddStackTrace(__FILE__, __LINE__, "ReportWizardException");
    VELMOR_DEBUG_EXCEPTION(3, ExceptionError, exception, context);
    ShowExceptionMessageBox(ExceptionError, exception, context, nullptr);
}

SetupWizardState::SetupWizardState() = default;

SetupWizardState::~SetupWizardState()
{
    if (awsAccounts != nullptr) {
        DeleteAwsAccountList(awsAccounts);
    }
    ClearCachedBuckets();
}

void SetupWizardState::SetManager(ICVManager* newManager)
{
    manager = newManager;
    try {
        platform = manager->GetPlatform();
        windowsVersion = 0;
        macVersion = 0;
        if (platform == 0) {
            windowsVersion = manager->GetWindowsVersion();
        } else if (platform == 1) {
            macVersion = manager->GetMacVersion();
        }
    } catch (CVException& e) {
        ReportWizardException(e, "Error obtaining platform from service.");
    }
}

WizardBucket* SetupWizardState::AddWizardBucket(WizardBucket* bucket)
{
    buckets.emplace_back(bucket);
    if (currentBucket == nullptr) {
        currentBucket = bucket;
    }
    return bucket;
}

bool SetupWizardState::HasS3History() const
{
    return awsAccounts != nullptr && awsAccounts->Count() > 0;
}

bool SetupWizardState::HasHostedBuckets()
{
    return CheckBuckets(nullptr);
}

bool SetupWizardState::CheckBuckets(CVException** error)
{
    if (foundBuckets == nullptr && ReadyToGetBucketList()) {
        BeginBucketSearch();
        try {
            foundBuckets = manager->GetBucketList();
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Searching for the account's online disks failed");
            if (error != nullptr) {
                *error = e.Copy();
            }
            ClearCachedBuckets();
        }
        EndBucketSearch();
    }
    return foundBuckets != nullptr && foundBuckets->Count() > 0;
}

void SetupWizardState::ClearCachedBuckets()
{
    if (foundBuckets != nullptr) {
        DeleteBucketList(foundBuckets);
    }
    foundBuckets = nullptr;
}

bool SetupWizardState::HasSyncEnabledBucket() const
{
    for (const auto& bucket : buckets) {
        if (bucket->IsSyncEnabled()) {
            return true;
        }
    }
    return false;
}

bool SetupWizardState::HasDriveEnabledBucket() const
{
    for (const auto& bucket : buckets) {
        if (bucket->IsDriveEnabled()) {
            return true;
        }
    }
    return false;
}

WizardBucket* SetupWizardState::GetBackupBucket() const
{
    for (const auto& bucket : buckets) {
        if (bucket->IsBackupEnabled()) {
            return bucket.get();
        }
    }
    return nullptr;
}

bool SetupWizardState::EnsureBackupBucket()
{
    if (HasBackupEnabledBucket()) {
        return true;
    }
    for (const auto& bucket : buckets) {
        if (bucket->HasBackupCapability()) {
            bucket->EnableBackup(true);
            return true;
        }
    }
    return false;
}

void SetupWizardState::PostLogin()
{
    loggedIn = true;
    std::unique_ptr<GlobalConfig> config;
    try {
        config.reset(manager->GetActiveConfiguration());
        accountName = config->loginAccount.userName.value;
        CStr ticket = config->loginTicket.value;
        CStr proxy = config->proxyServer.GetPackedString();
        IMonitorAppServices* app = GetMonitorAppServices();
        if (app != nullptr && *app->GetGatewayLoginTicket() != '\0') {
            ticket = app->GetGatewayLoginTicket();
            accountName = app->GetGatewayServiceName();
        }
        FoundAwsAccountList* accounts = CVWebServices::GetAwsAccounts(ticket, proxy);
        if (awsAccounts != nullptr) {
            DeleteAwsAccountList(awsAccounts);
        }
        awsAccounts = accounts;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

CStr SetupWizardState::GetDefaultBucketName() const
{
    return BucketNameFromAccountName(accountName);
}

int SetupWizardState::SetupPrevPage(int currentPage, int historyPrevPage)
{
    if (currentPage == kCompletePage) {
        return 0;
    }
    // Leaving the create-disk page forward (standard security) or the new-password page after it
    // (high security) created the disk: returning to either would create a second one. Only the
    // new-password page itself may go back, since nothing has been created while it shows.
    if (historyPrevPage == kNewPasswordPage ||
        (historyPrevPage == kCreateBucketPage && currentPage != kNewPasswordPage)) {
        return 0;
    }
    return historyPrevPage;
}

int SetupWizardState::ApplyToService()
{
    BeginApplying();
    try {
        for (const auto& bucket : buckets) {
            bucket->ConfigureExistingBucket(bcfFull);
        }
        // Continuing an existing computer backup: the disk's settings name the backup's GUID
        // before its job is added, so that the job continues that backup.
        try {
            std::unique_ptr<GlobalConfig> config(manager->GetActiveConfiguration());
            bool changed = false;
            for (const auto& bucket : buckets) {
                if (!bucket->IsBackupEnabled() || !bucket->replaceBackup) {
                    continue;
                }
                BucketConfig* disk = config->GetBucketConfigByID(bucket->bucketID);
                if (disk == nullptr) {
                    CV_THROW(xAssertFailed, "tmpBucketConfig != NULL");
                }
                disk->blockBackupGUID.Set(bucket->replaceBackupGUID);
                changed = true;
            }
            if (changed) {
                manager->Reconfigure(config.release());
            }
            for (const auto& bucket : buckets) {
                if (bucket->IsBackupEnabled() && bucket->replaceBackup) {
                    manager->AddBackupJob(bucket->bucketID, new BackupJobConfig(*bucket->GetBackupJob(), true));
                }
            }
        } catch (CVException& e) {
            ReportWizardException(e, "Error applying replaced backup settings");
        }
        manager->SaveConfig(kNoUserInteraction);
    } catch (CVException& e) {
        EndApplying();
        ReportWizardException(e, "Error applying new configuration");
        return kFinishFailed;
    }
    EndApplying();
    return kFinishDone;
}
