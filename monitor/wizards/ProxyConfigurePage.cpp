// ProxyConfigurePage: the proxy page's layout, its fields against the packed proxy string, and
// the proxy's hand-over and the new Internet check on Next.
#include "ProxyConfigurePage.h"

#include <memory>

#include <wx/choice.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/wizard.h>

#include "CVException.h"
#include "CVMDebugDialog.h"
#include "EmbeddedImages.h"
#include "ICVManager.h"
#include "MakerLinks.h"
#include "ProxyPageSettings.h"
#include "VelmorOnlineCheck.h"
#include "wxHyperLink.h"

namespace {

const char kConfigureContext[] = "Error configuring proxy settings";

CStr Utf8(const wxString& text)
{
    return CStr(text.utf8_str().data());
}

wxString FromUtf8(const CStr& text)
{
    return wxString::FromUTF8(text.GetString());
}

}  // namespace

ProxyConfigurePage::ProxyConfigurePage(CVMSetupWizard* wizard, ICVManager* manager)
    : CVMSetupWizardPage(wizard, manager)
{
    Init();
    Bind(wxEVT_WIZARD_PAGE_CHANGING, &ProxyConfigurePage::OnWizardPageChanging, this);
}

wxBitmap ProxyConfigurePage::GetPageBitmap() const
{
    return PageBitmap(connect_no_vpm);
}

void ProxyConfigurePage::Init()
{
    CVMSetupWizardPage::Init();
    wxBoxSizer* content = GetContentSizer();
    content->AddSpacer(20);
    content->Add(new wxStaticText(this, wxID_ANY, "Corvane failed to detect an Internet connection."));
    content->Add(new wxStaticText(this, wxID_ANY,
                                  "If you are currently connected, this may be due to a firewall or network proxy."));
    content->AddSpacer(20);
    content->Add(new wxStaticText(
        this, wxID_ANY,
        "If you use a firewall, please configure it to allow outgoing connections by the Corvane application."));
    content->AddSpacer(20);
    content->Add(new wxStaticText(this, wxID_ANY,
                                  "If your network uses an HTTP proxy server, enter the proxy information below."));
    content->AddSpacer(5);

    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Proxy Server Configuration");
    box->SetMinSize(wxSize(450, -1));
    auto* grid = new wxFlexGridSizer(3, 10, 10);
    grid->AddGrowableCol(1);
    const int labelFlags = wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL;
    grid->Add(new wxStaticText(this, wxID_ANY, "Proxy Server Type:"), 0, labelFlags);
    typeList = new wxChoice(this, wxID_ANY);
    for (int i = 0; i < kProxyTypeEntryCount; ++i) {
        typeList->Append(kProxyTypeEntries[i].label);
    }
    typeList->SetSelection(0);
    grid->Add(typeList, 0, wxEXPAND);
    grid->Add(1, 1);
    grid->Add(new wxStaticText(this, wxID_ANY, "Proxy Server:"), 0, labelFlags);
    serverField = new wxTextCtrl(this, wxID_ANY);
    grid->Add(serverField, 0, wxEXPAND);
    grid->Add(1, 1);
    grid->Add(new wxStaticText(this, wxID_ANY, "Proxy Username:"), 0, labelFlags);
    userNameField = new wxTextCtrl(this, wxID_ANY);
    grid->Add(userNameField, 0, wxEXPAND);
    grid->Add(new wxStaticText(this, wxID_ANY, "(optional)"), 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(new wxStaticText(this, wxID_ANY, "Proxy Password:"), 0, labelFlags);
    // Masked: the password would otherwise be on screen for anyone standing by.
    passwordField = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    grid->Add(passwordField, 0, wxEXPAND);
    grid->Add(new wxStaticText(this, wxID_ANY, "(optional)"), 0, wxALIGN_CENTER_VERTICAL);
    box->Add(grid, 0, wxALL | wxEXPAND, 5);
    content->Add(box, 0, wxEXPAND);

    content->AddSpacer(20);
    // No address of its own: the click shows the stored report instead of opening a page.
    errorDetailsLink = new wxHyperLink(this, wxID_ANY, "Show connection error details", wxEmptyString);
    errorDetailsLink->Bind(wxEVT_HYPERLINK, &ProxyConfigurePage::OnErrorDetailsClick, this);
    content->Add(errorDetailsLink);
    content->AddSpacer(5);
    helpLink = new wxHyperLink(this, wxID_ANY, "Read more about this error and how to correct it...",
                               FromUtf8(MakerRedirectUrl("connectionhelp")));
    content->Add(helpLink);
}

bool ProxyConfigurePage::TransferDataToWindow()
{
    ProxyPageFields fields;
    if (ProxyFieldsFromPacked(m_Wizard->proxyString, fields)) {
        serverField->ChangeValue(FromUtf8(fields.server));
        userNameField->ChangeValue(FromUtf8(fields.userName));
        passwordField->ChangeValue(FromUtf8(fields.password));
        typeList->SetSelection(fields.typeEntry);
    }
    return true;
}

bool ProxyConfigurePage::TransferDataFromWindow()
{
    ProxyPageFields fields;
    fields.server = Utf8(serverField->GetValue());
    fields.userName = Utf8(userNameField->GetValue());
    fields.password = Utf8(passwordField->GetValue());
    fields.typeEntry = typeList->GetSelection();
    m_Wizard->proxyString = PackedProxyFromFields(fields);
    return true;
}

void ProxyConfigurePage::OnWizardPageChanging(wxWizardEvent& event)
{
    event.Skip();
    if (!event.GetDirection()) {
        return;
    }
    try {
        // Fetched first, so that a service that cannot be reached leaves the monitor's check
        // with its previous proxy too.
        std::unique_ptr<GlobalConfig> configuration(m_Manager->GetActiveConfiguration());
        VelmorOnlineCheck::Instance().SetProxyServer(m_Wizard->proxyString);
        configuration->proxyServer.FromPackedString(m_Wizard->proxyString);
        if (configuration->Modified()) {
            m_Manager->Reconfigure(configuration.release());
        }
    } catch (CVException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "ProxyConfigurePage::OnWizardPageChanging");
        ReportWizardException(e, kConfigureContext);
    }
    m_Wizard->UpdateOnlineStatus();
}

void ProxyConfigurePage::OnErrorDetailsClick(wxHyperlinkEvent&)
{
    // Modeless and self-destroying: the page keeps no reference to it.
    auto* dialog = new CVMDebugDialog(this, wxID_ANY, "Connection Test Failed", wxDefaultPosition, wxDefaultSize,
                                      wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
    dialog->destroyOnClose = true;
    if (m_Wizard->onlineCheckError.NotEmpty()) {
        dialog->text->AppendText(FromUtf8(m_Wizard->onlineCheckError));
    }
    dialog->Show();
}
