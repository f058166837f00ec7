// BucketSettingsPanel: the page "Network Drive Settings" of one online disk. It edits, in the
// configuration window's working copy, how the service validates the disk's local cache (used on
// this computer only, or on several and then how often other computers' changes are looked for)
// and how it uploads (retries, upload resume, changed portions only). Nothing reaches the
// service until the window applies its working copy.
//
// A disk with sync folders always shows, and stores, the several-computers choice: other
// clients' changes must be looked for while folders are synced, so the choice is not offered.
//
// Threads: the user-interface thread.
#pragma once

#include "CVMConfigurePanel.h"

class wxCheckBox;
class wxRadioButton;
class wxSpinCtrl;

class BucketSettingsPanel : public SettingsPanel {
public:
    // disk is the page's disk in the working copy (not owned); job is unused.
    BucketSettingsPanel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration, BucketConfig* disk,
                        BackupJobConfig* job);

    void Init() override;
    const char* GetPanelName() override;
    wxBitmap GetPanelImage() override;
    const char* GetPanelDesc() override;
    bool TransferDataToWindow() override;
    // Writes each item whose control exists; always true.
    bool TransferDataFromWindow() override;

    void OnSharedBucketRadio(wxCommandEvent& event);

    // The controls, for the window's tests; null until Init built them.
    wxRadioButton* onlyThisComputer = nullptr;
    wxRadioButton* multipleComputers = nullptr;
    wxPanel* intervalPanel = nullptr;
    wxSpinCtrl* interval = nullptr;
    wxSpinCtrl* retries = nullptr;
    wxCheckBox* uploadResume = nullptr;
    wxCheckBox* deltaUpdates = nullptr;

private:
    bool m_HasSyncFolders = false;
};
