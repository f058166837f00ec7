// CompletePage: the last page of both setup wizards. It only says that the wizard is done; the
// wizard's choices are applied when the user presses Finish.
//
// Threads: user-interface thread only.
#pragma once

#include "CVMSetupWizard.h"

// 0: the end of the first-time setup; 1 (and any other value): the end of creating a disk.
enum CompletePageType {
    cptInitialSetup = 0,
    cptBucketCreated = 1,
};

class CompletePage : public CVMSetupWizardPage {
public:
    CompletePage(CVMSetupWizard* wizard, ICVManager* manager, CompletePageType type);

    void Init() override;
    wxString GetPageTitle() const override;
    wxBitmap GetPageBitmap() const override;
    int GetPageId() const override { return SetupWizardState::kCompletePage; }
    bool TransferDataToWindow() override { return true; }
    bool TransferDataFromWindow() override { return true; }

    // The text shown for a completion type.
    static const char* TextFor(CompletePageType type);

private:
    CompletePageType m_Type;
};
