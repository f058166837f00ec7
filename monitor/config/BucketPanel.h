// BucketPanel: the configuration window's page of one configured online disk. It shows the disk's
// account and layout and offers three actions on the disk as a whole, none of which edits the
// working copy: upgrade a 1.0-layout disk to the 2.0 layout (BucketUpgradeDialog.h asks how),
// disconnect the disk from this configuration, and delete it with all its files.
//
// Deleting needs the word CONFIRM typed exactly and a final question. The disk then leaves the
// configuration first (the window's RemoveBucket: pending edits applied, the service asked), and
// only once it left is the storage deleted; a refusal of either step is shown, and a refused
// disconnect deletes nothing.
//
// The delete box and its two questions are shared with the page of a disk that is not
// configured (DisconnectedBucketPanel.h).
//
// Threads: the user-interface thread; each service call blocks it until the service answers.
#pragma once

#include <string>

#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "CVMConfigurePanel.h"

class BucketPanel : public SettingsPanel {
public:
    enum { ID_REMOVE = 10150, ID_DELETE = 10151, ID_UPGRADE = 10152 };

    // disk is required (xAssertFailed without one); nothing is owned.
    BucketPanel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration, BucketConfig* disk,
                BackupJobConfig* job);

    void Init() override;
    const char* GetPanelName() override { return "Online Disk"; }
    wxBitmap GetPanelImage() override;
    const char* GetPanelDesc() override { return ""; }
    // The disk's title and its account and layout lines; the upgrade box only for a 1.0 disk.
    bool TransferDataToWindow() override;

    virtual void OnRemoveBucket(wxCommandEvent& event);
    virtual void OnDeleteBucket(wxCommandEvent& event);
    virtual void OnUpgradeBucket(wxCommandEvent& event);

    // "Online Disk Type: ..." of a disk (DiskPanelRules.h), for this page and the disconnected one.
    static std::string GetBucketTypeFieldString(BucketConfig* disk);

    // The "Delete Online Disk" box of a disk page, added to sizer; its button has deleteId. Returns
    // the confirmation field.
    static wxTextCtrl* AddDeleteBox(wxWindow* panel, wxSizer* sizer, int deleteId);
    // The two questions before a deletion: the typed word, then the final question. True when
    // the user confirmed both.
    static bool ConfirmDeletion(wxTextCtrl* confirmation, const BucketConfig& disk);

    wxTextCtrl* confirmationField = nullptr;
    wxStaticText* disconnectText = nullptr;
    wxStaticBoxSizer* upgradeBox = nullptr;

private:
    wxDECLARE_EVENT_TABLE();
};
