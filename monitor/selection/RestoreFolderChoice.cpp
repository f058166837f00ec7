/*
 * Runs the remote folder chooser as a modal dialog on the stack and reads its path before it is
 * destroyed, writing to the caller's string only after wxID_OK.
 */
#include "RestoreFolderChoice.h"

#include "CVMRemoteFolderChooserDialog.h"
#include "MonitorMessageBox.h"

bool ChooseRemoteRestoreFolder(wxWindow* parent, ICVManager* manager, wxString& path)
{
    CVMRemoteFolderChooserDialog chooser(manager, parent, -1, "Select restore directory",
                                         "Choose a remote directory to restore to:", wxDefaultPosition,
                                         wxSize(400, 400), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
    if (ShowMonitorModal(chooser) != wxID_OK) {
        return false;
    }
    path = chooser.GetPath();
    return true;
}
