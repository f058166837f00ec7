// The option panels of the backup selection dialog that only show what the selection controller
// says: the base of every option panel, the information text, the options of a folder backed up
// through its parent, and the reason an excluded folder is not backed up. The folder option
// panel (BackupSelectionPanel.h) and the network-share panels (NetworkSharePanels.h) derive from
// the same base.
//
// Threads: user-interface thread only.
#pragma once

#include <wx/checkbox.h>
#include <wx/panel.h>
#include <wx/stattext.h>

#include "BackupSelectionStates.h"

class IBackupSelectionController;

// Control ids the dialog's event table names.
enum SelectionControlId {
    idSelectionIncludeRadio = 10113,
    idSelectionIncludeChoice = 10114,
    idSelectionExcludeChild = 10115,
    idSelectionFileList = 10116,
    idSelectionFileTypes = 10124,
    idSelectionAddShare = 10125,
    idSelectionTestLogin = 10126,
    idSelectionAdvanced = 10127,
    idSelectionShareField = 10134,
    idSelectionIncludeSubdirs = 10040,
    idSelectionTree = 10055,
    idSelectionTimer = 10076,
    idSelectionBrowseRemote = 10066,
};

// Width at which the panels' explanatory texts wrap.
const int kSelectionTextWrap = 375;

class SelectionPanelBase : public wxPanel {
public:
    // The controller is not owned.
    SelectionPanelBase(wxWindow* parent, IBackupSelectionController* controller);

protected:
    IBackupSelectionController* m_Controller;
};

class InformationPanel : public SelectionPanelBase {
public:
    InformationPanel(wxWindow* parent, IBackupSelectionController* controller);
    // The text (UTF-8), wrapped.
    void SetText(const char* text);
    wxString GetText() const { return m_Text->GetLabel(); }

private:
    wxStaticText* m_Text;
};

class ExcludedFolderPanel : public SelectionPanelBase {
public:
    ExcludedFolderPanel(wxWindow* parent, IBackupSelectionController* controller);
    // A wildcard rule (8) or, for every other value, a parent folder excluded by hand.
    void SetExcludedReason(BackupNodeCheckState reason);
    wxString GetText() const { return m_Text->GetLabel(); }

private:
    wxStaticText* m_Text;
};

class ChildFolderPanel : public SelectionPanelBase {
public:
    ChildFolderPanel(wxWindow* parent, IBackupSelectionController* controller);
    bool GetExcluded() const { return m_Exclude->GetValue(); }
    // Sets the box without an event.
    void SetExcluded(bool excluded) { m_Exclude->SetValue(excluded); }

private:
    wxCheckBox* m_Exclude;
};
