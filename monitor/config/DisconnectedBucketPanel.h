// DisconnectedBucketPanel: the configuration window's page of an online disk that the account
// holds but this configuration does not. The user connects it (the window's AddBucket, after the
// disk's password was asked for as long as the service refuses it) or deletes it with all its
// files (the typed CONFIRM and a final question, as on the page of a configured disk).
//
// The page's disk is the window's own found-disk settings, not the working copy's: only its
// "encryptionKey" is written, by the password prompt, and the window's AddBucket hands a copy to
// the service. After a deletion, whether or not the service accepted it (a refusal is shown), the
// window applies the pending edits and then reloads the service's configuration, so the tree no
// longer lists a deleted disk and a stale working copy is never applied over the reload.
//
// Threads: the user-interface thread; each service call blocks it until the service answers.
#pragma once

#include <wx/textctrl.h>

#include "CVMConfigurePanel.h"

class DisconnectedBucketPanel : public SettingsPanel {
public:
    enum { ID_CONNECT = 10200, ID_DELETE = 10201 };

    DisconnectedBucketPanel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration,
                            BucketConfig* disk, BackupJobConfig* job);

    void Init() override;
    const char* GetPanelName() override { return "Disconnected Online Disk"; }
    wxBitmap GetPanelImage() override;
    const char* GetPanelDesc() override { return ""; }
    bool TransferDataToWindow() override;

    void OnConnectBucket(wxCommandEvent& event);
    void OnDeleteBucket(wxCommandEvent& event);

    wxTextCtrl* confirmationField = nullptr;

private:
    wxDECLARE_EVENT_TABLE();
};
