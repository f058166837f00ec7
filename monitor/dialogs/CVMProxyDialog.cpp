// The proxy prompt; see the header.
#include "CVMProxyDialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "CVConfiguration.h"
#include "CVStaticText.h"
#include "StaticTextHelpers.h"

// A temporary ConfigProxyServer does the parsing. Only the server, user name and password go on to
// the form; its enabled flag and type are not passed along.
ProxyFields ProxyFieldsFromPackedString(const CStr& packed)
{
    ConfigProxyServer proxy("proxyServer");
    proxy.FromPackedString(packed);
    ProxyFields fields;
    fields.server = proxy.proxyServer.value;
    fields.userName = proxy.userName.value;
    fields.password = proxy.password.value;
    return fields;
}

// The settings are built afresh from defaults and the three fields, so nothing else from an
// earlier packed string carries over.
CStr PackedStringFromProxyFields(const ProxyFields& fields)
{
    ConfigProxyServer proxy("proxyServer");  // its default type is HTTP
    // The form has no switch of its own: a server name turns the proxy on, and an empty one turns
    // it off even if a user name or password was entered.
    proxy.enabled.Set(!fields.server.IsEmpty());
    proxy.proxyServer.Set(fields.server);
    proxy.userName.Set(fields.userName);
    proxy.password.Set(fields.password);
    return proxy.GetPackedString();
}

namespace {

CStr Utf8(const wxString& text)
{
    return CStr(static_cast<const char*>(text.utf8_str()));
}

}  // namespace

CVMProxyPanel::CVMProxyPanel(wxWindow* parent) : wxPanel(parent, wxID_ANY)
{
    auto* grid = new wxFlexGridSizer(3, 10, 10);
    // Columns count from 0, so this is the middle one: the fields take the extra width, not the
    // labels or notes.
    grid->AddGrowableCol(1);
    auto addRow = [&](const char* label, long style, const char* note) {
        grid->Add(new wxStaticText(this, wxID_ANY, label), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
        auto* field = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, style);
        grid->Add(field, 0, wxEXPAND | wxALIGN_CENTER_VERTICAL);
        if (note != nullptr) {
            grid->Add(new wxStaticText(this, wxID_ANY, note), 0, wxALIGN_CENTER_VERTICAL);
        } else {
            // The grid fills its cells in order, three to a row. Without this empty cell the next
            // label would land in the note column.
            grid->AddSpacer(0);
        }
        return field;
    };
    // The order of these calls sets both the order of the rows and the order in which Tab visits
    // the fields.
    proxyServer = addRow("Proxy Server:", 0, nullptr);
    proxyUsername = addRow("Proxy Username:", 0, "(optional)");
    proxyPassword = addRow("Proxy Password:", wxTE_PASSWORD, "(optional)");
    SetSizerAndFit(grid);
}

// The caller sets proxyString before showing the dialog and reads it after wxID_OK. In between,
// wxWidgets calls TransferDataToWindow when the dialog opens and TransferDataFromWindow when it is
// accepted.
CVMProxyDialog::CVMProxyDialog(wxWindow* parent, wxString title, wxString message)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE)
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(CreateStaticText(this, wxID_ANY, message, 0, 0, 450), 0, wxALL | wxEXPAND, 10);
    auto* column = new wxBoxSizer(wxVERTICAL);
    // Keeps the fields at least as wide as the 450 pixels given to the message above them.
    column->SetMinSize(450, -1);
    panel = new CVMProxyPanel(this);
    column->Add(panel, 1, wxEXPAND);
    top->Add(column, 1, wxLEFT | wxRIGHT | wxEXPAND, 10);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    // Having wxID_OK as its identifier makes this button run the default accept step, which stores
    // the fields in proxyString and closes the dialog; no proxy is contacted here. "Exit" is
    // wxID_CANCEL and leaves proxyString as it was.
    auto* verify = new wxButton(this, wxID_OK, "Verify");
    verify->SetDefault();
    buttons->Add(verify, 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Exit"), 0, wxALL, 5);
    top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 5);
    SetSizerAndFit(top);
    CentreOnParent();
}

bool CVMProxyDialog::TransferDataToWindow()
{
    ProxyFields fields = ProxyFieldsFromPackedString(proxyString);
    // ChangeValue, unlike SetValue, sends no text-changed event, so filling the form does not look
    // like typing.
    panel->proxyServer->ChangeValue(wxString::FromUTF8(fields.server.GetString()));
    panel->proxyUsername->ChangeValue(wxString::FromUTF8(fields.userName.GetString()));
    panel->proxyPassword->ChangeValue(wxString::FromUTF8(fields.password.GetString()));
    return true;
}

bool CVMProxyDialog::TransferDataFromWindow()
{
    ProxyFields fields;
    fields.server = Utf8(panel->proxyServer->GetValue());
    fields.userName = Utf8(panel->proxyUsername->GetValue());
    fields.password = Utf8(panel->proxyPassword->GetValue());
    // Replaces the string the dialog was opened with. Nothing is refused: with an empty server the
    // result is a disabled proxy, and the dialog still closes.
    proxyString = PackedStringFromProxyFields(fields);
    return true;
}
