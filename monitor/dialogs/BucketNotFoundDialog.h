// BucketNotFoundDialog: shown when the service cannot find a configured online disk in its
// storage account. The user may apply the missing disk's settings to another disk of the account
// that no disk of the settings uses yet ("Apply to Online Disk", wxID_RESET), remove the missing
// disk ("Remove Online Disk", wxID_YES), restart the setup ("Restart Configuration", wxID_SETUP)
// or exit ("Exit", wxID_CANCEL); the caller acts on the answer and reads GetSelectedBucket()
// before destroying the dialog. DesktopBucketNotFoundDialog is the form the monitor uses; it runs
// Init in its constructor.
//
// When the missing disk's settings are not in the service's active settings, Init shows
// "Unexpected Error" and the dialog is never shown: ShowModal answers wxID_EXIT at once.
//
// Owns its copy of the active settings and its list of other disks. Threads: user-interface
// thread only.
#pragma once

#include <wx/dialog.h>

#include "CStrMgr.h"
#include "FoundBucketInfo.h"

class BucketConfig;
class GlobalConfig;
class ICVManager;
class wxListBox;

class BucketNotFoundDialog : public wxDialog {
public:
    // manager is not owned.
    BucketNotFoundDialog(wxWindow* parent, const char* bucketName, ICVManager* manager);
    ~BucketNotFoundDialog() override;

    virtual void Init();
    // The account's disks that no disk of the settings uses (caller owns), or null.
    virtual VelmorList<FoundBucketInfo, VNullMutex>* GetBucketList();

    int ShowModal() override;
    // The selected row's disk (owned by the dialog), or null.
    FoundBucketInfo* GetSelectedBucket();

    void OnButton(wxCommandEvent& event);

private:
    CStr m_BucketName;
    ICVManager* m_Manager;
    GlobalConfig* m_Config = nullptr;
    BucketConfig* m_MissingBucketConfig = nullptr;
    VelmorList<FoundBucketInfo, VNullMutex>* m_BucketList = nullptr;
    wxListBox* m_ListBox = nullptr;
    int m_ResultWithoutShowing = 0;  // non-zero: ShowModal answers this without showing

    wxDECLARE_EVENT_TABLE();
};

class DesktopBucketNotFoundDialog : public BucketNotFoundDialog {
public:
    DesktopBucketNotFoundDialog(wxWindow* parent, const char* bucketName, ICVManager* manager);
};
