// AddBucketPanel: the configuration window's page "Create an online disk...". Its one button runs
// the add-online-disk wizard (CVMAddBucketWizard.h), which creates the disk and adds it to the
// service; the page then asks the service to save its settings and shows the new disk's page.
//
// The pending edits of the working copy are applied before the wizard runs: the working copy
// does not know the disk the wizard adds, and applying it afterwards would take that disk out of
// the service again. The new disk's page is shown at once when the working copy already has the
// disk, and otherwise once the service's report of the change has rebuilt the tree.
//
// Threads: the user-interface thread; the wizard runs modally on it.
#pragma once

#include "CVMConfigurePanel.h"

class AddBucketPanel : public SettingsPanel {
public:
    enum { ID_ADD = 10210 };

    AddBucketPanel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration, BucketConfig* disk,
                   BackupJobConfig* job);

    void Init() override;
    const char* GetPanelName() override { return "Create an Online Disk"; }
    wxBitmap GetPanelImage() override;
    const char* GetPanelDesc() override;

    void OnAddBucket(wxCommandEvent& event);

private:
    wxDECLARE_EVENT_TABLE();
};
