// SyncPage: loading the sync folder panel from the sync disks and saving it back.
#include "SyncPage.h"

#include <wx/sizer.h>

#include "CVConfiguration.h"
#include "CVStaticText.h"
#include "EmbeddedImages.h"
#include "MonitorMessageBox.h"
#include "StaticTextHelpers.h"
#include "SyncFoldersMiniPanel.h"

SyncPage::SyncPage(CVMSetupWizard* wizard, ICVManager* manager) : CVMSetupWizardPage(wizard, manager)
{
    Init();
}

wxBitmap SyncPage::GetPageBitmap() const
{
    return PageBitmap(filesync_vpm);
}

void SyncPage::Init()
{
    CVMSetupWizardPage::Init();
    wxBoxSizer* content = GetContentSizer();
    content->AddSpacer(10);
    content->Add(CreateStaticText(this, wxID_ANY,
                                  "Add new sync folders or select existing ones.  Any existing sync folders on this "
                                  "online disk can be checked below to enable syncing to this computer.",
                                  8, 0, 600));
    content->AddSpacer(5);
    folders = new SyncFoldersMiniPanel(this);
    content->Add(folders, 1, wxEXPAND);
    content->AddSpacer(10);
    Layout();
}

bool SyncPage::TransferDataToWindow()
{
    // The page edits the wizard's disk, the one whose sync use brought the flow here; the panel
    // holds one disk's folders, so it is loaded from that disk alone and saved back into it.
    m_Loaded = nullptr;
    WizardBucket* disk = *m_Bucket;
    if (disk == nullptr || !disk->IsSyncEnabled()) {
        return true;
    }
    if (disk->GetBucketConfig() == nullptr) {
        ShowMonitorMessageBox("Unexpected Setup Error",
                              "Corvane encountered an error during setup; please contact Corvane Support for more "
                              "information.",
                              wxOK | wxICON_INFORMATION);
        return true;
    }
    folders->LoadFrom(m_Manager, disk->GetBucketConfig()->bucketID.value, disk->GetSyncConfig());
    m_Loaded = disk;
    return true;
}

bool SyncPage::TransferDataFromWindow()
{
    // Only into the disk the panel was loaded from: a panel that could not be loaded holds no
    // disk's folders, and another disk keeps its own.
    if (m_Loaded != nullptr && m_Loaded == *m_Bucket && m_Loaded->IsSyncEnabled()) {
        folders->SaveTo(m_Loaded->GetSyncConfig());
    }
    return true;
}
