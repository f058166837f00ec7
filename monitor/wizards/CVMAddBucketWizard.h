// CVMAddBucketWizard: creates one more online disk for a service that is already configured: the
// create-disk page, the new password page when the disk gets its own password, and the
// completion page; then applies the disk to the service (Finish) and hands its id back.
//
// Page flow: 0 -> 10 create disk; 10 -> 11 with high security, else 21; 11 -> 21; 21 -> 0 (the
// last page). Back never returns to the create-disk page (the disk exists once it is left) nor
// leaves the completion page.
//
// The disk is created in the storage account and registered with the service when the user
// leaves page 10 forward with standard security, or page 11 with high security; cancelling after
// that leaves it created and registered, and Run still reports its id.
//
// Run destroys the window with the toolkit's deferred destruction.
//
// Threads: user-interface thread only.
#pragma once

#include "CVMSetupWizard.h"

class CreateBucketPageAddBucket;
class NewPasswordPage;
class CompletePage;

class CVMAddBucketWizard : public CVMSetupWizard {
public:
    // Run's answers: the run ended as done, or it was cancelled or applying failed.
    static constexpr int kRunDone = 5100;
    static constexpr int kRunNotDone = 5101;

    // The wizard for parent and manager; null, after an error box, when none could be made.
    static CVMAddBucketWizard* Create(wxWindow* parent, ICVManager* manager);

    // Presets the disk from the service's settings: the first storage account of the user's own
    // when there is one (else the create-disk page settles the account type), the account name,
    // and always a 2.0 layout. A failure to read the settings is shown and the disk keeps its
    // defaults.
    CVMAddBucketWizard(wxWindow* parent, ICVManager* manager);

    // Runs the wizard; bucketId receives the current disk's id whatever the outcome (0 when no
    // disk was created). kRunDone or kRunNotDone.
    int Run(int& bucketId);

    int GetNextPage(int currentPage) override;
    using CVMSetupWizard::GetNextPage;
    bool ReadyToGetBucketList() const override { return true; }
    bool IsFirstTimeSetupWizard() const override { return false; }

    CreateBucketPageAddBucket* createBucketPage = nullptr;
    NewPasswordPage* newPasswordPage = nullptr;
    CompletePage* completePage = nullptr;
};
