// RestoreSourceDialog: before files of an online disk are restored, the user chooses where they
// come from: one of the disk's backup vaults, or the network drive. When a vault is chosen, "OK"
// has the service open it for restore (ICVManager::OpenBackupVaultForRestore, which downloads the
// vault's database) and polls the progress once a second before the dialog closes.
//
// States: choosing -> (OK with a vault: the GUID is fixed) downloading, "OK" disabled -> ended
// with wxID_OK (vault ready, or the network drive chosen) or wxID_CANCEL (cancelled, or the vault
// could not be opened: the error box). A manager call that fails outright shows the exception box
// and ends the dialog with wxID_CANCEL. "Cancel" during a download leaves the service's opening
// of the vault to finish.
//
// Threads: user-interface thread only; each manager call blocks.
#pragma once

#include <vector>

#include <wx/dialog.h>
#include <wx/timer.h>

#include "BackupVaultInfo.h"
#include "CStrMgr.h"

class ICVManager;
class wxButton;
class wxChoice;
class wxGauge;
class wxRadioButton;
class wxStaticText;

class RestoreSourceDialog : public wxDialog {
public:
    // manager is not owned; vaults stay the caller's. Vaults not empty, or the network drive offered.
    RestoreSourceDialog(wxWindow* parent, ICVManager* manager, int diskId,
                        VelmorList<BackupVaultInfo, VNullMutex>* vaults, bool offerNetworkDrive,
                        const char* preferredGuid);
    ~RestoreSourceDialog() override;

    bool GetRestoreFromNetworkDrive();
    // The fixed GUID, or (fixing it) the GUID of the chosen vault when the vault button is
    // selected; else empty.
    CStr GetBackupVaultGUID();

    void OnOkClick(wxCommandEvent& event);
    void OnProgressTimer(wxTimerEvent& event);

    wxGauge* GetGauge() { return m_Gauge; }
    wxTimer& GetTimer() { return m_Timer; }

private:
    // Ends the dialog after a failed open: the error box, then wxID_CANCEL.
    void EndWithOpenError();
    // Ends the dialog after a manager call that threw.
    void EndWithException(CVException& e);

    ICVManager* m_Manager;
    int m_DiskId;
    std::vector<CStr> m_VaultGuids;
    wxRadioButton* m_VaultButton = nullptr;
    wxChoice* m_VaultChoice = nullptr;
    wxRadioButton* m_NetworkDriveButton = nullptr;
    wxStaticText* m_ProgressLabel = nullptr;
    wxGauge* m_Gauge = nullptr;
    wxButton* m_OkButton = nullptr;
    wxTimer m_Timer;
    CStr m_FixedGuid;

    wxDECLARE_EVENT_TABLE();
};
