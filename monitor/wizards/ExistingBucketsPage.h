// ExistingBucketsPage: the first-time wizard's choice between one of the account's online disks
// and a new one. Its rows are rebuilt from the wizard's cached disk list each time it is shown
// (sorted by their text without regard to case); an account without disks passes the page over
// with the create-new flag set. Leaving it sets the wizard's current disk and create-new flag,
// removing from the service a disk registered on an earlier visit that is no longer chosen;
// Next on an existing disk of the 2.0 layouts prepares the disk for the password pages, or
// registers it with the service when its password is already known.
//
// Threads: user-interface thread only; the manager calls block it.
#pragma once

#include <string>
#include <vector>

#include <wx/string.h>

#include "CVMSetupWizard.h"
#include "VelmorList.h"

class FoundBucketInfo;
class wxComboBox;
class wxCommandEvent;
class wxRadioButton;
class wxWizardEvent;

class ExistingBucketsPage : public CVMSetupWizardPage {
public:
    // One entry of the disk list: its text and the found disk it stands for (owned by the
    // wizard's cached list).
    struct Row {
        wxString text;
        FoundBucketInfo* found;
    };

    ExistingBucketsPage(CVMSetupWizard* wizard, ICVManager* manager);

    void Init() override;
    bool TransferDataToWindow() override;
    bool TransferDataFromWindow() override;
    wxString GetPageTitle() const override { return "Online Disk Selection"; }
    wxBitmap GetPageBitmap() const override;
    int GetPageId() const override { return SetupWizardState::kExistingBucketsPage; }

    // "Display name (layout)" for each disk of found, sorted by that text without regard to case.
    static std::vector<Row> SortedRows(VelmorList<FoundBucketInfo, VNullMutex>* found);
    void PopulateSortList();
    // True when the page is passed over for that many disks: none.
    virtual bool SkipIfBuckets(int count) { return count == 0; }

    void OnRadioChanged(wxCommandEvent& event);
    virtual void OnWizardPageChanging(wxWizardEvent& event);
    void OnWizardPageChanged(wxWizardEvent& event);

    wxRadioButton* useExisting = nullptr;
    wxRadioButton* createNew = nullptr;
    wxComboBox* bucketList = nullptr;
    std::vector<Row> rows;

private:
    bool m_Built = false;
};
