// SetupWizardState: what the pages of a setup wizard share, and the answers and actions that
// need no window: the service's manager and platform, the account, the Internet and proxy
// state, the account's online disks (fetched once and kept), the disks being configured, and
// applying everything to the service when the user presses Finish. CVMSetupWizard is the window
// over it; tests use the state alone.
//
// The window's parts (progress dialogs while the disk list is fetched and while the settings are
// applied, the parent of message boxes) are virtual hooks that do nothing here.
//
// Errors: the operations that report to the user do it with ReportWizardException (trail, debug
// output above level 2, the exception box) and go on; CheckBuckets reports nothing (it hands a
// copy of the error out on request); PostLogin throws to its page.
//
// Threads: user-interface thread only; every manager call blocks it.
#pragma once

#include <memory>
#include <vector>

#include "CStrMgr.h"
#include "CVConfigurationBaseTypes.h"
#include "VelmorList.h"
#include "WizardBucket.h"

class CVException;
class ICVManager;
class FoundBucketInfo;
class FoundAwsAccountInfo;
class wxWindow;

// The caught exception gets this place added to its trail, goes to the debug output when the
// debug level is above 2 and is shown in the monitor's exception box with context.
void ReportWizardException(CVException& exception, const char* context);

class SetupWizardState {
public:
    // Page ids of the setup wizards.
    enum PageId {
        kStartPage = 3,
        kProxyPage = 4,
        kAmazonAccountPage = 5,
        kAccountPage = 6,
        kUsagePage = 8,
        kExistingBucketsPage = 9,
        kCreateBucketPage = 10,
        kNewPasswordPage = 11,
        kExistingPassword1Page = 12,
        kExistingPassword2Page = 13,
        kBackupSchedulePage = 14,
        kNetworkDrivePage = 15,
        kSyncPage = 17,
        kExistingBackupsPage = 19,
        kCompletePage = 21,
    };
    // The results of Finish.
    static constexpr int kFinishDone = 1;
    static constexpr int kFinishFailed = 2;

    SetupWizardState();
    virtual ~SetupWizardState();
    SetupWizardState(const SetupWizardState&) = delete;
    SetupWizardState& operator=(const SetupWizardState&) = delete;

    // Stores the manager (not owned) and asks it the host's platform and system version; a
    // failure is reported and leaves the fields not yet set at 0.
    void SetManager(ICVManager* manager);
    ICVManager* GetManager() const { return manager; }

    // Adds a disk to configure (taken over); the first one becomes the current disk.
    WizardBucket* AddWizardBucket(WizardBucket* bucket);
    const std::vector<std::unique_ptr<WizardBucket>>& Buckets() const { return buckets; }

    virtual bool HasS3History() const;
    // The storage accounts the account service reported at the login (null before it).
    VelmorList<FoundAwsAccountInfo, VNullMutex>* GetAwsAccounts() const { return awsAccounts; }
    virtual bool HasHostedBuckets();
    // Fetches the account's disk list once, when ReadyToGetBucketList; true when it holds a
    // disk. A failed fetch is reported to nobody: with error given, a heap copy of the failure
    // is stored there (the caller's), and the next call fetches again.
    bool CheckBuckets(CVException** error);
    void ClearCachedBuckets();
    // The fetched disk list (null until a fetch succeeded).
    VelmorList<FoundBucketInfo, VNullMutex>* GetFoundBuckets() const { return foundBuckets; }

    bool HasSyncEnabledBucket() const;
    bool HasDriveEnabledBucket() const;
    bool HasBackupEnabledBucket() const { return GetBackupBucket() != nullptr; }
    WizardBucket* GetBackupBucket() const;
    bool EnsureBackupBucket();

    // After the account login: the account's name and its storage accounts on record. Throws.
    virtual void PostLogin();
    virtual CStr GetDefaultBucketName() const;
    virtual bool IsFirstTimeSetupWizard() const { return true; }
    virtual bool ReadyToGetBucketList() const = 0;

    // Back's rules of the setup wizards on top of the framework's answer (the last page of the
    // history): none from the completion page, and never back to a page whose Next created the
    // disk (the create-disk page, the new-password page), except from the new-password page to
    // the create-disk page, before anything was created.
    static int SetupPrevPage(int currentPage, int historyPrevPage);

    // Applies every disk to the service and saves the service's settings: kFinishDone, or
    // kFinishFailed when applying or saving failed (reported).
    int ApplyToService();

    // The Internet check's outcome (the network tester sets them).
    bool online = false;
    CStr onlineCheckError;

    int platform = 0;
    int windowsVersion = 0;
    int macVersion = 0;
    CStr accountName;
    bool createNewBucket = false;
    CStr newBucketName;
    CStr proxyString;
    bool loggedIn = false;
    WizardBucket* currentBucket = nullptr;
    bool restoreRequested = false;

protected:
    // Window hooks: the disk-list search and the applying of the settings run between these.
    virtual void BeginBucketSearch() {}
    virtual void EndBucketSearch() {}
    virtual void BeginApplying() {}
    virtual void EndApplying() {}

    ICVManager* manager = nullptr;
    VelmorList<FoundAwsAccountInfo, VNullMutex>* awsAccounts = nullptr;
    VelmorList<FoundBucketInfo, VNullMutex>* foundBuckets = nullptr;
    std::vector<std::unique_ptr<WizardBucket>> buckets;

public:
    // The parent of the wizard's message boxes (null: none).
    virtual wxWindow* MessageParent() { return nullptr; }
};
