// The sync folder page of an online disk (SyncFolderPanel.h).
#include "SyncFolderPanel.h"

#include "CVConfiguration.h"
#include "CVException.h"
#include "CVMConfigureDialog.h"
#include "DiskPanelRules.h"
#include "EmbeddedImages.h"
#include "ImageFromVpm.h"
#include "PanelFailure.h"
#include "SyncFoldersMiniPanel.h"

// Shows one disk's sync folders in an embedded list and writes the edited list back to the disk's
// settings. Loading fills the list through the window's manager and records whether that worked.
// Saving relies on that record, so a list that could not be filled never replaces the stored one,
// and a save before the first load stores nothing.
SyncFolderPanel::SyncFolderPanel(wxWindow* parent, CVMConfigureDialog* owner, GlobalConfig* config,
                                 BucketConfig* pageDisk, BackupJobConfig* pageJob)
    : SettingsPanel(parent, owner, config, pageDisk, pageJob)
{
    SyncFolderPanel::Init();
}

wxBitmap SyncFolderPanel::GetPanelImage()
{
    return wxBitmap(ImageFromVpm(filesync_vpm));
}

const char* SyncFolderPanel::GetPanelDesc()
{
    return "These are the sync folders on this online disk. Checked folders are currently synced to a local folder "
           "on this computer.";
}

void SyncFolderPanel::Init()
{
    SettingsPanel::Init();
    syncFolders = new SyncFoldersMiniPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "panel");
    currentSizer->Add(syncFolders, 1, wxEXPAND | wxRIGHT, 10);
}

bool SyncFolderPanel::TransferDataToWindow()
{
    try {
        syncFolders->LoadFrom(dialog->GetManager(), disk->bucketID.value, &disk->syncConfig);
        // Reached only when LoadFrom did not throw, so a later load that succeeds allows saving
        // again.
        m_Loaded = true;
    } catch (CVException& e) {
        // The list is empty now: saving it would drop every sync folder of the disk.
        m_Loaded = false;
        ReportPanelFailure(e, "SyncFolderPanel", "Unable to list the sync folders of this online disk", __LINE__,
                           "TransferDataToWindow");
    }
    return true;
}

bool SyncFolderPanel::TransferDataFromWindow()
{
    if (!m_Loaded) {
        return true;
    }
    syncFolders->SaveTo(&disk->syncConfig);
    // Runs after SaveTo because the interval rule depends on the sync folders just stored in the
    // disk.
    ApplySyncFolderCheckInterval(*disk);
    return true;
}
