// The page that creates an online disk (AddBucketPanel.h).
#include "AddBucketPanel.h"

#include <wx/button.h>

#include "CVException.h"
#include "CVMAddBucketWizard.h"
#include "CVMConfigureDialog.h"
#include "EmbeddedImages.h"
#include "ICVManager.h"
#include "ImageFromVpm.h"
#include "PanelFailure.h"
#include "VelmorSecurityUtil.h"

// clang-format off
wxBEGIN_EVENT_TABLE(AddBucketPanel, SettingsPanel)
    EVT_BUTTON(AddBucketPanel::ID_ADD, AddBucketPanel::OnAddBucket)
wxEND_EVENT_TABLE()
// clang-format on

AddBucketPanel::AddBucketPanel(wxWindow* parent, CVMConfigureDialog* owner, GlobalConfig* config,
                               BucketConfig* pageDisk, BackupJobConfig* pageJob)
    : SettingsPanel(parent, owner, config, pageDisk, pageJob)
{
    // Virtual calls do not reach a further derived class during construction, so naming the class
    // states plainly which Init builds the page.
    AddBucketPanel::Init();
}

wxBitmap AddBucketPanel::GetPanelImage()
{
    return wxBitmap(ImageFromVpm(trashcan_add_vpm));
}

const char* AddBucketPanel::GetPanelDesc()
{
    return "Corvane allows you to connect to multiple online disks at the same time. Each disk can have its own "
           "network drive and automatic backup settings. Use the button below to create an online disk.";
}

void AddBucketPanel::Init()
{
    // The base part comes first because currentSizer, which receives the button below, is a member
    // the page inherits.
    SettingsPanel::Init();
    currentSizer->Add(new wxButton(this, ID_ADD, "Create an Online Disk"), 0, wxALL, 20);
}

void AddBucketPanel::OnAddBucket(wxCommandEvent&)
{
    // The wizard runs the event loop; configuration changes it brings rebuild the tree and
    // retire this page, which must outlive this handler.
    RunningAction running(this);
    // A false result ends the action before a wizard exists, so no disk is created while edits are
    // still pending.
    if (!dialog->ApplyBeforeAction()) {
        return;
    }
    try {
        ICVManager* manager = dialog->GetManager();
        CVMAddBucketWizard* wizard = CVMAddBucketWizard::Create(dialog, manager);
        if (wizard == nullptr) {
            return;
        }
        int bucketID = 0;
        // Run reports the new disk through bucketID. With a result other than kRunDone the id is
        // not used, nothing is saved here and no page is shown.
        if (wizard->Run(bucketID) != CVMAddBucketWizard::kRunDone) {
            return;
        }
        // If this throws, the handler reports the failure and skips the page switch, although the
        // wizard has already finished.
        manager->SaveConfig(kNoUserInteraction);
        dialog->ShowBucketPanelWhenConfigured(bucketID);
    } catch (CVException& e) {
        ReportPanelFailure(e, "AddBucketPanel", "Unable to create the online disk", __LINE__, "OnAddBucket");
    }
}
