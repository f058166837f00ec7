// The proxy prompt of the monitor: CVMProxyPanel holds the three fields (server, user name,
// password), CVMProxyDialog wraps it with a message and "Verify"/"Exit" and moves the packed
// proxy string (ConfigProxyServer::GetPackedString) in and out of the fields. The conversion is
// display-free (ProxyFieldsFromPackedString / PackedStringFromProxyFields) and always produces
// an HTTP proxy, whatever type the loaded string named.
//
// Threads: the user-interface thread (the conversions: any).
#pragma once

#include <wx/dialog.h>
#include <wx/panel.h>
#include <wx/textctrl.h>

#include "CStrMgr.h"

struct ProxyFields {
    CStr server;  // host, optionally ":" and a port
    CStr userName;
    CStr password;
};

// The fields shown for a packed proxy string ("" shows three empty fields).
ProxyFields ProxyFieldsFromPackedString(const CStr& packed);
// "" when the server is empty (no proxy, whatever the other fields hold); else an HTTP proxy
// with the user name and password when the user name is not empty.
CStr PackedStringFromProxyFields(const ProxyFields& fields);

class CVMProxyPanel : public wxPanel {
public:
    explicit CVMProxyPanel(wxWindow* parent);

    wxTextCtrl* proxyServer;
    wxTextCtrl* proxyUsername;
    wxTextCtrl* proxyPassword;  // password style: the proxy password is a secret
};

class CVMProxyDialog : public wxDialog {
public:
    CVMProxyDialog(wxWindow* parent, wxString title, wxString message);

    bool TransferDataToWindow() override;
    bool TransferDataFromWindow() override;

    CStr proxyString;  // the packed proxy string: set before showing, read after "Verify"
    CVMProxyPanel* panel;
};
