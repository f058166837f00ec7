// The network-share panels (see the header).
#include "NetworkSharePanels.h"

#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

namespace {

// The getters of both panels read their fields through here, so path, user name and password get
// the same conversion to UTF-8 and the same trimming.
CStr TrimmedValue(const wxTextCtrl* field)
{
    CStr text(field->GetValue().ToUTF8().data());
    text.Trim();
    return text;
}

// One id serves the fields of both panels, so a single handler can catch Enter from any of them.
// Without wxTE_PROCESS_ENTER the control would send no Enter event. A width of -1 leaves the width
// to wxWidgets.
wxTextCtrl* ShareField(wxWindow* parent, long extraStyle, int width = -1)
{
    return new wxTextCtrl(parent, idSelectionShareField, "", wxDefaultPosition, wxSize(width, -1),
                          wxTE_PROCESS_ENTER | extraStyle);
}

// The grid fills its cells in the order of the Add calls, so a label must be added right before
// its field to land on the same row.
void AddLabel(wxWindow* parent, wxFlexGridSizer* grid, const char* text)
{
    grid->Add(new wxStaticText(parent, wxID_ANY, text), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
}

}  // namespace

AddNetworkSharePanel::AddNetworkSharePanel(wxWindow* parent, IBackupSelectionController* controller)
    : SelectionPanelBase(parent, controller)
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* text = new wxStaticText(
        this, wxID_ANY,
        "Add any network shares you would like to back up. Simply provide the UNC path (\\\\server\\share) along "
        "with your network username and password.\n\nIf the file share does not require a username and password, "
        "you can leave those fields blank.");
    // Wrap breaks the label into lines at this width; unwrapped, the long text would ask the sizer
    // for a very wide panel.
    text->Wrap(kSelectionTextWrap);
    sizer->Add(text, 0, wxALL, 10);
    auto* grid = new wxFlexGridSizer(2, 10, 5);
    AddLabel(this, grid, "Network UNC Path:");
    // The 300 pixels given here set the width of the second column; the two fields below have no
    // width of their own and grow to it through wxEXPAND.
    m_Path = ShareField(this, 0, 300);
    grid->Add(m_Path, 0);
    AddLabel(this, grid, "Username (Optional):");
    m_Username = ShareField(this, 0);
    grid->Add(m_Username, 0, wxEXPAND);
    AddLabel(this, grid, "Password (Optional):");
    m_Password = ShareField(this, wxTE_PASSWORD);
    grid->Add(m_Password, 0, wxEXPAND);
    // An empty cell in the label column pushes the button under the fields.
    grid->AddSpacer(0);
    m_Add = new wxButton(this, idSelectionAddShare, "Add Network Share");
    grid->Add(m_Add, 0, wxALIGN_CENTER_VERTICAL);
    sizer->Add(grid, 0, wxALL, 10);
    SetSizer(sizer);
}

CStr AddNetworkSharePanel::GetShareName() const
{
    return TrimmedValue(m_Path);
}

CStr AddNetworkSharePanel::GetShareUsername() const
{
    return TrimmedValue(m_Username);
}

CStr AddNetworkSharePanel::GetSharePassword() const
{
    return TrimmedValue(m_Password);
}

// ChangeValue, unlike SetValue, sends no text event, so clearing does not look like typing to a
// handler.
void AddNetworkSharePanel::Clear()
{
    m_Path->ChangeValue("");
    m_Username->ChangeValue("");
    m_Password->ChangeValue("");
}

UpdateNetworkSharePanel::UpdateNetworkSharePanel(wxWindow* parent, IBackupSelectionController* controller)
    : SelectionPanelBase(parent, controller)
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Network Share Login");
    // The controls take the static box as their parent, not the panel, because they lie inside it.
    wxWindow* boxWindow = box->GetStaticBox();
    auto* grid = new wxFlexGridSizer(2, 10, 5);
    AddLabel(boxWindow, grid, "Username:");
    m_Username = ShareField(boxWindow, 0, 322);
    grid->Add(m_Username, 0);
    AddLabel(boxWindow, grid, "Password:");
    m_Password = ShareField(boxWindow, wxTE_PASSWORD);
    grid->Add(m_Password, 0, wxEXPAND);
    grid->AddSpacer(0);
    m_Test = new wxButton(boxWindow, idSelectionTestLogin, "Test Login");
    grid->Add(m_Test, 0, wxALIGN_CENTER_VERTICAL);
    box->Add(grid, 0, wxALL, 5);
    sizer->Add(box, 0, wxEXPAND);
    SetSizer(sizer);
}

CStr UpdateNetworkSharePanel::GetShareUsername() const
{
    return TrimmedValue(m_Username);
}

CStr UpdateNetworkSharePanel::GetSharePassword() const
{
    return TrimmedValue(m_Password);
}

// Null counts as empty text. The modified marks are dropped last, after both values are in, so
// IsDirty answers false until the user edits a field again.
void UpdateNetworkSharePanel::SetCredentials(const char* username, const char* password)
{
    m_Username->SetValue(wxString::FromUTF8(username != nullptr ? username : ""));
    m_Password->SetValue(wxString::FromUTF8(password != nullptr ? password : ""));
    m_Username->SetModified(false);
    m_Password->SetModified(false);
}
