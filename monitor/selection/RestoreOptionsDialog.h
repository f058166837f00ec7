// RestoreOptionsDialog: the "Restore Options" of a restore: whether only files missing from the
// destination are restored, and whether owner, group and security attributes are put back. The
// caller hands in the current option bits and reads them back after wxID_OK; bits the two boxes
// do not stand for pass through unchanged (RestoreOptionsFromChecks).
//
// Threads: user-interface thread only.
#pragma once

#include <wx/checkbox.h>
#include <wx/dialog.h>

#include "FileSnapshotManager.h"

class RestoreOptionsDialog : public wxDialog {
public:
    RestoreOptionsDialog(wxWindow* parent, BackupFileOptions options);

    bool TransferDataToWindow() override;
    bool TransferDataFromWindow() override;

    BackupFileOptions GetRestoreOptions() const { return options; }

    wxCheckBox* MissingOnlyCheck() { return missingOnlyCheck; }
    wxCheckBox* SecurityCheck() { return securityCheck; }

private:
    wxCheckBox* missingOnlyCheck = nullptr;
    wxCheckBox* securityCheck = nullptr;
    BackupFileOptions options;
};
