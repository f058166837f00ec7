// AppOptionsPanel: the configuration window's "Application Settings" page. It edits what applies
// to the whole service: the computer's name, how long the activity log is kept, the folder that
// holds every online disk's local caches and, for a service on Windows only, the automatic
// installation of updates; and it carries the button that erases the whole configuration.
//
// The cache folder lives on the service's machine: a new one is accepted only when the service
// finds it empty (GlobalSettingsRules.h), because the service moves the caches only into an empty
// folder and otherwise keeps the old one. A refused folder keeps the user on the page, and none
// of the page's values is written in that pass.
//
// Values reach the working copy in TransferDataFromWindow and the service when the window
// applies its copy.
//
// Threads: the user-interface thread; Init asks the service's platform, the transfer may ask the
// service to list a folder, and both block until it answers.
#pragma once

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/textctrl.h>

#include "CVMConfigurePanel.h"

class AppOptionsPanel : public SettingsPanel {
public:
    enum { ID_BROWSE_CACHE = 10200, ID_LOGOUT };

    AppOptionsPanel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration, BucketConfig* disk,
                    BackupJobConfig* job);

    void Init() override;
    bool TransferDataToWindow() override;
    // False only when the cache folder is refused (the box "Invalid Cache Directory" says why) or
    // the service could not be asked about it (its error box says why).
    bool TransferDataFromWindow() override;

    const char* GetPanelName() override { return "Application Settings"; }
    wxBitmap GetPanelImage() override;
    const char* GetPanelDesc() override { return "These settings apply to all online disks and backup jobs."; }

    void OnBrowseCacheDir(wxCommandEvent& event);
    void OnLogout(wxCommandEvent& event);

    wxTextCtrl* computerNameField = nullptr;
    wxComboBox* logDurationList = nullptr;
    wxTextCtrl* cacheDirectoryField = nullptr;
    wxButton* browseButton = nullptr;
    wxButton* logoutButton = nullptr;
    wxCheckBox* updateInstallBox = nullptr;  // only for a service on platform 0

private:
    wxDECLARE_EVENT_TABLE();
};
