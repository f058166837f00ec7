// The remote path chooser and the disk name validator; see BucketBrowserDialog.h.
#include "BucketBrowserDialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "BucketBrowserTreeCtrl.h"

// Puts a message, a remote folder tree and the OK and Cancel buttons into one dialog, and supplies
// a character filter for name fields. The constructor leaves the tree empty; Init must run before
// the dialog is shown, as it binds the tree to a manager and disk and reads the top level.
// GetSelectedPath asks the tree control itself, so callers need it while the dialog object still
// exists.
BucketBrowserDialog::BucketBrowserDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                         const wxString& message, const wxString&, const wxPoint& position,
                                         const wxSize& size, long style, const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name)
{
    wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
    wxStaticText* text = new wxStaticText(this, wxID_ANY, message);
    text->Wrap(GetSize().GetWidth() - 40);
    sizer->Add(text, 0, wxEXPAND | wxALL, 5);
    m_Tree = new BucketBrowserTreeCtrl(this, kBucketBrowserTreeId, wxDefaultPosition, wxDefaultSize,
                                       wxTR_HAS_BUTTONS | wxTR_LINES_AT_ROOT | wxTR_HIDE_ROOT, wxDefaultValidator,
                                       "treeCtrl");
    sizer->Add(m_Tree, 1, wxEXPAND | wxALL, 5);
    wxBoxSizer* buttons = new wxBoxSizer(wxHORIZONTAL);
    wxButton* ok = new wxButton(this, wxID_OK, "OK");
    ok->SetDefault();
    buttons->Add(ok, 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 5);
    sizer->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 5);
    SetSizer(sizer);
    Layout();
}

void BucketBrowserDialog::Init(ICVManager* manager, int diskId)
{
    m_Tree->Init(manager, diskId);
}

wxString BucketBrowserDialog::GetSelectedPath()
{
    return m_Tree->GetSelectedPath();
}

wxTextValidator GetBucketNameValidator()
{
    // The filter looks at characters only: it sets no length limit, and an empty field passes.
    wxTextValidator validator(wxFILTER_INCLUDE_CHAR_LIST);
    validator.SetCharIncludes("abcdefghijklmnopqrstuvwxyz0123456789-");
    return validator;
}
