// DriveMappingPanel: the page "Local Drive Mapping" of one online disk. It edits, in the
// configuration window's working copy, where the disk's network drive appears on the machine
// that runs the service (a mount point on Linux, a volume name or mount point on a Mac, a drive
// letter on Windows), the size of the disk's local cache, background uploads and whether other
// system users may use the drive. The page is laid out for the service's platform, which it asks
// the manager for; the monitor's own host does not matter.
//
// Leaving the page checks the mount point (DiskPageRules' CheckDriveTarget): a refused value
// keeps the user on the page with the text as typed and stores no target, though the cache size,
// background-upload and allow-others values are already written. An empty value turns the drive
// off. Once the window applies the working copy, the service remaps the drive at the new place.
//
// Failures: a CVException of the manager (platform, free drives) is not caught here; it passes
// to the window code that made the panel or asked for the transfer.
//
// Threads: the user-interface thread; each manager call blocks until the service answers.
#pragma once

#include "CVMConfigurePanel.h"

class ICVManager;
class wxCheckBox;
class wxComboBox;
class wxSpinCtrl;
class wxTextCtrl;

class DriveMappingPanel : public SettingsPanel {
public:
    // disk is the page's disk in the working copy (not owned); job is unused. Asks the service's
    // platform and Windows version through the dialog's manager.
    DriveMappingPanel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration, BucketConfig* disk,
                      BackupJobConfig* job);

    void Init() override;
    const char* GetPanelName() override;
    wxBitmap GetPanelImage() override;
    const char* GetPanelDesc() override;
    bool TransferDataToWindow() override;
    // False (after a "Validation Error" box) when the mount point is refused.
    bool TransferDataFromWindow() override;

    void OnDriveChanged(wxCommandEvent& event);

    // The entry that turns a Windows service's drive off.
    static const char* const kDisabledEntry;

    // The controls, for the window's tests; each stays null when the service's platform does not
    // get it.
    wxTextCtrl* mountPoint = nullptr;
    wxComboBox* driveLetter = nullptr;
    wxSpinCtrl* cacheSize = nullptr;
    wxCheckBox* asyncOperations = nullptr;
    wxCheckBox* allowOthers = nullptr;

private:
    ICVManager* Manager() const;
};
