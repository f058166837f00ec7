// NetworkSettingsPanel: the configuration window's "Network Settings" page: whether the service
// reaches the Loftstore object store over the private Tarnlink network, and the proxy server
// through which all its connections go. Ticking Tarnlink asks the service to test it at once (a
// failed or impossible test clears the box again); "Verify" checks the page's proxy from the
// monitor's own machine with one Internet check.
//
// Applying the page always turns "useSSL" on. Nothing is validated: the host is written even
// with the proxy off, and the proxy fields keep their texts while disabled.
//
// Threads: the user-interface thread; both tests block it while they run.
#pragma once

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/panel.h>
#include <wx/textctrl.h>

#include "CVMConfigurePanel.h"

class NetworkSettingsPanel : public SettingsPanel {
public:
    enum { ID_TARNLINK = 10260, ID_PROXY_ENABLED, ID_VERIFY };

    NetworkSettingsPanel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration, BucketConfig* disk,
                         BackupJobConfig* job);

    void Init() override;
    bool TransferDataToWindow() override;
    bool TransferDataFromWindow() override;

    const char* GetPanelName() override { return "Network Settings"; }
    wxBitmap GetPanelImage() override;
    const char* GetPanelDesc() override
    {
        return "These settings control all network connections made by Corvane.\nCorvane makes only outgoing TCP "
               "connections on ports 80 and 443.";
    }

    void OnTarnlink(wxCommandEvent& event);
    void OnProxyCheckbox(wxCommandEvent& event);
    void OnVerifyProxy(wxCommandEvent& event);

    wxCheckBox* tarnlinkBox = nullptr;
    wxCheckBox* proxyBox = nullptr;
    wxPanel* proxyFields = nullptr;  // the type list, the three fields, their labels and "Verify"
    wxComboBox* proxyTypeList = nullptr;
    wxTextCtrl* hostField = nullptr;
    wxTextCtrl* userField = nullptr;
    wxTextCtrl* passwordField = nullptr;
    wxButton* verifyButton = nullptr;

private:
    wxDECLARE_EVENT_TABLE();
};
