// RestoreFolderChoice: how a restore dialog asks the user for a destination folder on the
// service's machine when the service is reached through the relay: that machine's folders, not
// this one's, are the ones that count.
//
// Threads: user-interface thread only; the listings block it while they run.
#pragma once

#include <wx/string.h>

class ICVManager;
class wxWindow;

// Shows the folder chooser of the service's machine; true with the chosen folder in `path` when
// the user confirmed one, false (path unchanged) when they cancelled. manager is not owned.
bool ChooseRemoteRestoreFolder(wxWindow* parent, ICVManager* manager, wxString& path);
