// The information, child-folder and excluded-folder panels (see the header).
#include "SelectionPanels.h"

#include <wx/sizer.h>

// wxTAB_TRAVERSAL lets the Tab key move between the controls of the derived panels, which build
// their own content after this constructor has run.
SelectionPanelBase::SelectionPanelBase(wxWindow* parent, IBackupSelectionController* controller)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel"),
      m_Controller(controller)
{
}

InformationPanel::InformationPanel(wxWindow* parent, IBackupSelectionController* controller)
    : SelectionPanelBase(parent, controller)
{
    auto* outer = new wxBoxSizer(wxVERTICAL);
    auto* content = new wxBoxSizer(wxVERTICAL);
    m_Text = new wxStaticText(this, wxID_ANY, "");
    content->Add(m_Text, 0, wxEXPAND);
    // The minimum width keeps the panel from collapsing while its text is still empty; the height
    // is left to the text.
    content->SetMinSize(250, 1);
    outer->Add(content, 1, wxEXPAND | wxALL, 10);
    SetSizer(outer);
}

void InformationPanel::SetText(const char* text)
{
    m_Text->SetLabel(wxString::FromUTF8(text != nullptr ? text : ""));
    // SetLabel replaces the whole text, including the line breaks of an earlier Wrap, so wrapping
    // has to follow each change.
    m_Text->Wrap(kSelectionTextWrap);
}

ExcludedFolderPanel::ExcludedFolderPanel(wxWindow* parent, IBackupSelectionController* controller)
    : SelectionPanelBase(parent, controller)
{
    auto* outer = new wxBoxSizer(wxVERTICAL);
    auto* content = new wxBoxSizer(wxVERTICAL);
    m_Text = new wxStaticText(this, wxID_ANY, "");
    content->Add(m_Text, 0, wxEXPAND);
    // Unlike the information panel, this one also reserves a height of 100 pixels, whatever the
    // length of the reason.
    content->SetMinSize(250, 100);
    outer->Add(content, 1, wxEXPAND | wxALL, 10);
    SetSizer(outer);
}

// Only checkWildcardExcluded selects the wildcard text; every other state passed in is shown as an
// excluded parent, so call this only for excluded folders.
void ExcludedFolderPanel::SetExcludedReason(BackupNodeCheckState reason)
{
    m_Text->SetLabel(reason == checkWildcardExcluded
                         ? "This folder will not be backed up because it is excluded based on a wildcard rule."
                         : "This folder will not be backed up because a parent folder has been manually excluded.");
    m_Text->Wrap(kSelectionTextWrap);
}

ChildFolderPanel::ChildFolderPanel(wxWindow* parent, IBackupSelectionController* controller)
    : SelectionPanelBase(parent, controller)
{
    auto* outer = new wxBoxSizer(wxVERTICAL);
    auto* content = new wxBoxSizer(wxVERTICAL);
    auto* top =
        new wxStaticText(this, wxID_ANY, "This folder will be backed up based on the settings for the parent folder.");
    // This text and the one below are fixed, so wrapping them once at construction is enough.
    top->Wrap(kSelectionTextWrap);
    content->Add(top, 0, wxEXPAND);
    content->AddSpacer(10);
    // The box starts unchecked and nothing here reads the folder's state or binds a handler. A
    // click travels up to the parent windows as a command event with this id.
    m_Exclude = new wxCheckBox(this, idSelectionExcludeChild, "Do not backup this folder");
    content->Add(m_Exclude, 0);
    content->AddSpacer(10);
    auto* bottom = new wxStaticText(this, wxID_ANY,
                                    "You can also exclude individual files by un-checking them in the files list.");
    bottom->Wrap(kSelectionTextWrap);
    content->Add(bottom, 0, wxEXPAND);
    // Proportion 1 with wxEXPAND gives the content all the room of the panel, less a border of 10
    // pixels.
    outer->Add(content, 1, wxEXPAND | wxALL, 10);
    SetSizer(outer);
}
