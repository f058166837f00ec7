#include "RestoreFolderChoice.h"

#include <wx/textdlg.h>

bool ChooseRemoteRestoreFolder(wxWindow* parent, ICVManager* manager, wxString& path)
{
    (void)manager;
    wxTextEntryDialog entry(parent, "Choose a remote directory to restore to:", "Select restore directory", path);
    if (entry.ShowModal() != wxID_OK) {
        return false;
    }
    path = entry.GetValue();
    return true;
}
