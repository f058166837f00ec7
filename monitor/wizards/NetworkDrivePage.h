// NetworkDrivePage: where the network drive of the wizard's current disk appears on the
// service's host, and how much local cache the disk may use. A Linux service gets a mount point
// field, a Mac service a volume name field, a Windows service a list of its free drive letters
// (or, on a Windows too old for the drive, a note). The values go to the disk's mountPath and
// maxCacheSize; the wizard's Finish writes them into the disk's settings.
//
// The mount path rules run when Next is pressed (an error box, and the page stays with what was
// typed); leaving the page with Back stores the text unchecked. The suggested mount point and the
// rules follow the monitor's own host, the label follows the service's.
//
// Threads: user-interface thread only; building the page asks the service its free drives when
// it is a Windows service.
#pragma once

#include <wx/string.h>

#include "CVMSetupWizard.h"
#include "VelmorPlatform.h"

class wxComboBox;
class wxTextCtrl;

class NetworkDrivePage : public CVMSetupWizardPage {
public:
    NetworkDrivePage(CVMSetupWizard* wizard, ICVManager* manager);

    void Init() override;
    bool TransferDataToWindow() override;
    bool Validate() override;
    bool TransferDataFromWindow() override;
    wxString GetPageTitle() const override { return "Network Drive"; }
    wxBitmap GetPageBitmap() const override;
    int GetPageId() const override { return SetupWizardState::kNetworkDrivePage; }

    // The cache size in MB that a choice's text stands for: its leading number 1, 10, 100 or
    // 500 gives 1000, 10000, 100 or 500; anything else 5000.
    static int CacheSizeFromText(const wxString& text);
    // The choice's text for a size in MB: one of the five sizes, "5 GB" for any other.
    static wxString CacheTextFromSize(int megabytes);
    // The mount point offered for a disk without one on a monitor of the given platform code:
    // "Corvane" on a Mac, else $HOME (or "/tmp") followed by "/corvane".
    static wxString DefaultMountPath(PlatformVersion monitorPlatform);

    // One of them is null: the letter list for a Windows service, the field otherwise (both
    // null on a Windows service too old for the drive).
    wxComboBox* driveLetters = nullptr;
    wxTextCtrl* mountField = nullptr;
    wxComboBox* cacheSize = nullptr;
};
