// AccountPanel: the configuration window's "Corvane Account" page: the storage accounts group
// (AmazonAccountsMiniPanel.h), which applies its own changes at once, and the button that erases
// the whole configuration. The page itself edits no settings item, so leaving it never fails.
//
// Threads: the user-interface thread.
#pragma once

#include <wx/button.h>

#include "CVMConfigurePanel.h"

class AmazonAccountsMiniPanel;

class AccountPanel : public SettingsPanel {
public:
    enum { ID_LOGOUT = 10240 };

    AccountPanel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration, BucketConfig* disk,
                 BackupJobConfig* job);

    void Init() override;
    // Both pass on the storage accounts group's answer (always true).
    bool TransferDataToWindow() override;
    bool TransferDataFromWindow() override;

    const char* GetPanelName() override { return "Corvane Account"; }
    wxBitmap GetPanelImage() override;
    const char* GetPanelDesc() override
    {
        return "The storage accounts that your online disks use, and the removal of this computer's Corvane "
               "configuration.";
    }

    virtual void OnLogout(wxCommandEvent& event);

    AmazonAccountsMiniPanel* accounts = nullptr;
    wxButton* logoutButton = nullptr;

private:
    wxDECLARE_EVENT_TABLE();
};
