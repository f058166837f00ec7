// The configuration window's "Network Settings" page (NetworkSettingsPanel.h).
#include "NetworkSettingsPanel.h"

#include <memory>

#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "CVConfiguration.h"
#include "CVException.h"
#include "CVExceptionReport.h"
#include "CVMConfigureDialog.h"
#include "CVStaticText.h"
#include "EmbeddedImages.h"
#include "ExceptionMessageBox.h"
#include "ICVManager.h"
#include "ImageFromVpm.h"
#include "MonitorMessageBox.h"
#include "ProxyPageSettings.h"
#include "StaticTextHelpers.h"
#include "VelmorDebug.h"
#include "VelmorOnlineCheck.h"

namespace {

// Converts the toolkit's text to the UTF-8 form in which the configuration holds its texts;
// TransferDataToWindow goes the other way with wxString::FromUTF8. The buffer from utf8_str() may
// be a temporary that lives only until the end of the return expression, so its pointer must not
// be kept in a variable and used later.
CStr Utf8(const wxString& text)
{
    return CStr(static_cast<const char*>(text.utf8_str()));
}

}  // namespace

// Events are routed by control id, so the ids given to the two check boxes and the button in Init
// must be the ones named here. A control made with another id would still be drawn, but its
// handler would not run.
wxBEGIN_EVENT_TABLE(NetworkSettingsPanel, SettingsPanel)
    EVT_CHECKBOX(NetworkSettingsPanel::ID_TARNLINK, NetworkSettingsPanel::OnTarnlink)
        EVT_CHECKBOX(NetworkSettingsPanel::ID_PROXY_ENABLED, NetworkSettingsPanel::OnProxyCheckbox)
            EVT_BUTTON(NetworkSettingsPanel::ID_VERIFY, NetworkSettingsPanel::OnVerifyProxy) wxEND_EVENT_TABLE()

                NetworkSettingsPanel::NetworkSettingsPanel(wxWindow* parent, CVMConfigureDialog* owner,
                                                           GlobalConfig* config, BucketConfig* pageDisk,
                                                           BackupJobConfig* pageJob)
    : SettingsPanel(parent, owner, config, pageDisk, pageJob)
{
    // The class is named because a virtual call from a constructor cannot reach an override in a
    // derived class. The controls have to exist after this, since both transfer methods use them.
    NetworkSettingsPanel::Init();
}

wxBitmap NetworkSettingsPanel::GetPanelImage()
{
    return wxBitmap(ImageFromVpm(network_vpm));
}

void NetworkSettingsPanel::Init()
{
    // The base class goes first: all that follows is added to currentSizer, which this method uses
    // but does not create.
    SettingsPanel::Init();
    currentSizer->AddSpacer(10);
    tarnlinkBox = new wxCheckBox(this, ID_TARNLINK, "Use Tarnlink for connection to Loftstore");
    currentSizer->Add(tarnlinkBox);
    currentSizer->AddSpacer(5);
    currentSizer->Add(CreateStaticText(this, wxID_ANY,
                                       "Customers located in Pelbrook datacenters with access to Tarnlink can connect "
                                       "to Loftstore via Tarnlink instead of their public network interface.",
                                       8, 0, 400),
                      0, wxLEFT, 20);
    currentSizer->AddSpacer(30);

    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Proxy Server Configuration");
    box->SetMinSize(wxSize(400, -1));
    // Controls shown inside a static box are made children of the box's own window rather than of
    // the page.
    wxWindow* boxWindow = box->GetStaticBox();
    proxyBox = new wxCheckBox(boxWindow, ID_PROXY_ENABLED, "Connect using a proxy server");
    box->Add(proxyBox);

    // The fields sit on a panel of their own so that one Enable call greys or frees them together.
    // The check box stays outside it, or it could not be ticked again once the panel is disabled.
    proxyFields = new wxPanel(boxWindow, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
    auto* grid = new wxFlexGridSizer(3, 10, 10);
    grid->AddGrowableCol(1);
    const int labelFlags = wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL;
    // The labels are added in table order and the list is not sorted, so a selected position is
    // also an index into kProxyTypeEntries. TransferDataFromWindow relies on this.
    wxArrayString types;
    for (int i = 0; i < kProxyTypeEntryCount; ++i) {
        types.Add(kProxyTypeEntries[i].label);
    }
    grid->Add(new wxStaticText(proxyFields, wxID_ANY, "Proxy Server Type:"), 0, labelFlags);
    proxyTypeList =
        new wxComboBox(proxyFields, wxID_ANY, types[0], wxDefaultPosition, wxDefaultSize, types, wxCB_READONLY);
    grid->Add(proxyTypeList, 0, wxEXPAND);
    // The grid fills its three columns from left to right, so a row with only a label and a field
    // needs an empty third cell. Without it the next label would land at the end of this row and
    // shift everything after it.
    grid->AddSpacer(0);
    grid->Add(new wxStaticText(proxyFields, wxID_ANY, "Hostname or IP:"), 0, labelFlags);
    hostField = new wxTextCtrl(proxyFields, wxID_ANY);
    grid->Add(hostField, 0, wxEXPAND);
    grid->Add(new wxStaticText(proxyFields, wxID_ANY, "(required)"), 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(new wxStaticText(proxyFields, wxID_ANY, "Proxy Username:"), 0, labelFlags);
    userField = new wxTextCtrl(proxyFields, wxID_ANY);
    grid->Add(userField, 0, wxEXPAND);
    grid->AddSpacer(0);
    grid->Add(new wxStaticText(proxyFields, wxID_ANY, "Proxy Password:"), 0, labelFlags);
    passwordField = new wxTextCtrl(proxyFields, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    grid->Add(passwordField, 0, wxEXPAND);
    verifyButton = new wxButton(proxyFields, ID_VERIFY, "Verify");
    grid->Add(verifyButton, 0, wxALIGN_CENTER_VERTICAL);
    proxyFields->SetSizer(grid);
    box->Add(proxyFields, 0, wxEXPAND | wxALL, 5);
    currentSizer->Add(box, 0);
}

// Setting a check box from code sends no check box event, so loading the page does not start the
// Tarnlink test. For the same reason OnProxyCheckbox does not run, and the enabled state of the
// fields is set here explicitly.
bool NetworkSettingsPanel::TransferDataToWindow()
{
    const ConfigProxyServer& proxy = configuration->proxyServer;
    tarnlinkBox->SetValue(configuration->useTarnlink.value);
    proxyBox->SetValue(proxy.enabled.value);
    // ChangeValue, unlike SetValue, replaces the text without sending a text-changed event.
    hostField->ChangeValue(wxString::FromUTF8(proxy.proxyServer.value));
    userField->ChangeValue(wxString::FromUTF8(proxy.userName.value));
    passwordField->ChangeValue(wxString::FromUTF8(proxy.password.value));
    proxyTypeList->SetSelection(ProxyTypeEntryIndex(proxy.proxyType.Get()));
    proxyFields->Enable(proxyBox->GetValue());
    return true;
}

bool NetworkSettingsPanel::TransferDataFromWindow()
{
    configuration->useSSL.Set(true);
    if (tarnlinkBox != nullptr) {
        configuration->useTarnlink.Set(tarnlinkBox->GetValue());
    }
    ConfigProxyServer& proxy = configuration->proxyServer;
    proxy.enabled.Set(proxyBox->GetValue());
    proxy.proxyServer.Set(Utf8(hostField->GetValue()));
    proxy.userName.Set(Utf8(userField->GetValue()));
    proxy.password.Set(Utf8(passwordField->GetValue()));
    if (proxyTypeList != nullptr) {
        const int entry = proxyTypeList->GetSelection();
        // With nothing selected GetSelection gives wxNOT_FOUND, which is -1. The range check then
        // leaves the stored proxy type as it was instead of reading outside the table.
        if (entry >= 0 && entry < kProxyTypeEntryCount) {
            proxy.proxyType.Set(kProxyTypeEntries[entry].type);
        }
    }
    return true;
}

void NetworkSettingsPanel::OnProxyCheckbox(wxCommandEvent&)
{
    proxyFields->Enable(proxyBox->GetValue());
}

void NetworkSettingsPanel::OnTarnlink(wxCommandEvent&)
{
    // Only switching the option on is tested; switching it off is accepted at once.
    if (!tarnlinkBox->GetValue()) {
        return;
    }
    bool working = false;
    try {
        // The progress window lives inside the try block, so it is gone before any message box
        // opens, also when the test throws. It is moved to 50 before the call because the test
        // blocks this thread and nothing could update it meanwhile.
        wxProgressDialog progress("Checking Tarnlink Connection", "Checking your connection to Tarnlink...", 100,
                                  nullptr, wxPD_APP_MODAL | wxPD_AUTO_HIDE);
        progress.Update(50);
        working = dialog->GetManager()->TestTarnlinkConnection();
        progress.Update(100);
    } catch (CVException& e) {
        // No answer from the service: the option cannot be known to work, so it is not kept.
        e.AddStackTrace("NetworkSettingsPanel", __LINE__, "NetworkSettingsPanel::OnTarnlink");
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "%s", "Unable to test the Tarnlink connection");
        ShowExceptionMessageBox(ExceptionError, e, "Unable to test the Tarnlink connection", nullptr);
        tarnlinkBox->SetValue(false);
        return;
    }
    // Reached only when the service answered, so this is a definite "no" and not a failed call.
    // The box alone is changed; the configuration gets its value in TransferDataFromWindow.
    if (!working) {
        ShowMonitorMessageBox("Unable to verify a working Tarnlink connection. Please note that Pelbrook Managed "
                              "customers may request connection to Tarnlink from their Account Manager.",
                              "Tarnlink Connection Test Failed", wxOK | wxICON_ERROR | wxCENTRE, this);
        tarnlinkBox->SetValue(false);
    }
}

void NetworkSettingsPanel::OnVerifyProxy(wxCommandEvent&)
{
    // The check has to see what is typed now, so the page is first written to the configuration
    // and the packed proxy string is built from there. This stores all the page's settings, not
    // only the proxy, even if the check then fails.
    TransferDataFromWindow();
    CStr packed = configuration->proxyServer.GetPackedString();
    CVException* error = nullptr;
    // The check runs from the monitor's machine, through the page's proxy.
    const bool online = VelmorOnlineCheck::IsOnlineStatic(packed, &error);
    // Takes over the exception that the check may have handed back, so it is freed on both ways
    // out. The pointer stays null if none was set.
    std::unique_ptr<CVException> failure(error);
    if (online) {
        ShowMonitorMessageBox("Your proxy settings appear to be working correctly.", "Online Check Successful",
                              wxOK | wxICON_INFORMATION | wxCENTRE, nullptr);
        return;
    }
    CStr text("Sorry, we were not able to connect to the Internet with your current proxy settings.\nAdditional "
              "details: ");
    text += FormatExceptionBasic(failure.get());
    ShowMonitorMessageBox(wxString::FromUTF8(text), "Online Check Failed", wxOK | wxICON_ERROR | wxCENTRE, nullptr);
}
