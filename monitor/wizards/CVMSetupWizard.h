// CVMSetupWizard and CVMSetupWizardPage: the window side of the two setup wizards. The wizard
// is the framework's CVMWizard over the shared state of SetupWizardState (which holds every
// decision and action that needs no window); here only the progress dialogs, the Back rules on
// the framework's history and Finish. A page gets the manager, the wizard and the wizard's
// current disk, and shows the header band (its title and picture) above its own controls.
//
// Page classes keep their ids, titles and pictures as constants: GetPageId, GetPageTitle and
// GetPageBitmap. Every page class calls the base constructor and then its own Init, which first
// calls CVMSetupWizardPage::Init and then fills the content sizer.
//
// Threads: user-interface thread only.
#pragma once

#include <wx/bitmap.h>

#include "CVMWizard.h"
#include "SetupWizardState.h"

class wxBoxSizer;
class wxComboBox;
class wxProgressDialog;
class ICVManager;

class CVMSetupWizard : public CVMWizard, public SetupWizardState {
public:
    explicit CVMSetupWizard(wxWindow* parent);
    ~CVMSetupWizard() override;

    // The Internet check with the wizard's proxy (the network tester): sets online, and on a
    // failure the stored error text.
    void UpdateOnlineStatus();

    // SetupPrevPage on the framework's history.
    int GetPrevPage(int currentPage) override;
    using CVMWizard::GetNextPage;
    using CVMWizard::GetPrevPage;
    int Finish() override;

    wxWindow* MessageParent() override { return this; }

    // The page-area sizer's minimum size of the setup wizards and the border around it.
    void SetSetupPageArea();

protected:
    void BeginBucketSearch() override;
    void EndBucketSearch() override;
    void BeginApplying() override;
    void EndApplying() override;

private:
    wxProgressDialog* m_Progress = nullptr;
};

class CVMSetupWizardPage : public CVMWizardPage {
public:
    CVMSetupWizardPage(CVMSetupWizard* wizard, ICVManager* manager);

    // The header band and the content sizer; page classes call it first from their own Init.
    virtual void Init();
    virtual wxString GetPageTitle() const { return "None"; }
    virtual wxBitmap GetPageBitmap() const { return wxBitmap(); }

    // The box's minimum width: its widest entry in its font plus margin.
    static void SetMinimumWidthFromContents(wxComboBox* box, unsigned margin);

    wxBoxSizer* GetContentSizer() const { return m_ContentSizer; }

protected:
    // The picture of an embedded image as a bitmap of the screen's depth.
    static wxBitmap PageBitmap(uint32_t* embedded);

    ICVManager* m_Manager;
    CVMSetupWizard* m_Wizard;
    // The wizard's current disk field: a page always edits the wizard's current disk.
    WizardBucket** m_Bucket;
    wxBoxSizer* m_TopSizer = nullptr;
    wxBoxSizer* m_ContentSizer = nullptr;
};
