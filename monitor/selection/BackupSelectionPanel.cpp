// The folder option panel (see the header).
#include "BackupSelectionPanel.h"

#include <memory>

#include "BackupSelectionController.h"
#include "CVException.h"
#include "CVMBackupAdvancedOptionsDialog.h"
#include "ExceptionMessageBox.h"
#include "VelmorDebug.h"
#include "VelmorPath.h"
#include "MonitorMessageBox.h"

// Shows and edits the backup options of one folder. The radio buttons, the combo box and the check
// box all report to OnBackupOptionChanged, which brings the controls in line with each other and
// then skips the event so that it travels on to the parent windows. SetIncludeType sets the
// controls from code and runs the same handler by hand, so both ways end in the same state. The
// advanced options take another path: OnAdvancedOptions reads them from the controller, edits them
// in a modal dialog and writes them back itself.
wxBEGIN_EVENT_TABLE(BackupSelectionPanel, SelectionPanelBase)
    EVT_RADIOBUTTON(idSelectionIncludeRadio, BackupSelectionPanel::OnBackupOptionChanged)
        EVT_COMBOBOX(idSelectionIncludeChoice, BackupSelectionPanel::OnBackupOptionChanged)
            EVT_CHECKBOX(idSelectionIncludeSubdirs, BackupSelectionPanel::OnBackupOptionChanged)
                EVT_BUTTON(idSelectionAdvanced, BackupSelectionPanel::OnAdvancedOptions) wxEND_EVENT_TABLE()

                    namespace
{
    // Indexed by the combo box's selection, so the order must match the labels in the constructor,
    // and kOnlySelectedFilesIndex must stay the position of IncludeListedFiles.
    const IncludeTypeSetting kChoiceSettings[] = {IncludeAllFiles, IncludeListedTypes, ExcludeListedTypes,
                                                  IncludeListedFiles};
    const int kOnlySelectedFilesIndex = 3;
    const char* const kAdvancedOptionsUnreadable = "Unable to read the advanced options of this folder";
}  // namespace

int IncludeTypeToChoiceIndex(IncludeTypeSetting setting)
{
    for (int index = 0; index < 4; ++index) {
        if (kChoiceSettings[index] == setting) {
            return index;
        }
    }
    return -1;
}

IncludeTypeSetting ChoiceIndexToIncludeType(int index)
{
    // The range check also covers the -1 that the combo box returns when nothing is selected.
    return index >= 0 && index < 4 ? kChoiceSettings[index] : IncludeNoOwnFiles;
}

BackupSelectionPanel::BackupSelectionPanel(wxWindow* parent, IBackupOptionsHost* host,
                                           IBackupSelectionController* controller, ICVManager* manager, int diskId,
                                           BackupJobType jobType)
    : SelectionPanelBase(parent, controller), m_Host(host), m_Manager(manager), m_DiskId(diskId), m_JobType(jobType)
{
    auto* panelSizer = new wxBoxSizer(wxVERTICAL);
    m_Options = new wxBoxSizer(wxVERTICAL);
    panelSizer->Add(m_Options, 0, wxEXPAND);

    // wxRB_GROUP starts a group that the next radio button joins, so choosing one clears the
    // other. Both share one id, and a single event table entry serves them.
    m_Exclude = new wxRadioButton(this, idSelectionIncludeRadio, "Do not backup this folder", wxDefaultPosition,
                                  wxDefaultSize, wxRB_GROUP);
    m_Options->Add(m_Exclude, 0);
    m_Options->AddSpacer(5);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    m_Include = new wxRadioButton(this, idSelectionIncludeRadio, "Backup:");
    row->Add(m_Include, 0, wxALIGN_CENTER_VERTICAL);
    row->AddSpacer(5);
    wxString labels[] = {"All the files in this folder", "Only certain types of files",
                         "All files, except certain types", "Only the files I select in this folder"};
    m_Choice = new wxComboBox(this, idSelectionIncludeChoice, labels[0], wxDefaultPosition, wxDefaultSize, 4, labels,
                              wxCB_READONLY);
    m_Choice->SetSelection(0);
    row->Add(m_Choice, 0, wxALIGN_CENTER_VERTICAL);
    m_Options->Add(row, 0);

    auto* indented = new wxBoxSizer(wxVERTICAL);
    indented->AddSpacer(5);
    m_IncludeSubdirs = new wxCheckBox(this, idSelectionIncludeSubdirs, "Backup files in sub-folders");
    indented->Add(m_IncludeSubdirs, 0);
    indented->AddSpacer(10);
    m_Advanced = new wxButton(this, idSelectionAdvanced, "Advanced Options...");
    indented->Add(m_Advanced, 0);
    indented->AddSpacer(10);
    m_Options->Add(indented, 0, wxLEFT, 20);
    SetSizer(panelSizer);
}

// The radio button outranks the combo box, which keeps its index while the folder is excluded.
// With index 1 the result is IncludeNoOwnFiles while excluded and IncludeListedTypes once
// "Backup:" is chosen again.
IncludeTypeSetting BackupSelectionPanel::GetIncludeTypeSetting() const
{
    if (!m_Include->GetValue()) {
        return IncludeNoOwnFiles;
    }
    return ChoiceIndexToIncludeType(m_Choice->GetSelection());
}

void BackupSelectionPanel::SetIncludeType(IncludeTypeSetting setting, bool includeSubdirs)
{
    m_Exclude->SetValue(setting == IncludeNoOwnFiles);
    m_Include->SetValue(setting != IncludeNoOwnFiles);
    int index = IncludeTypeToChoiceIndex(setting);
    // IncludeNoOwnFiles has no index, so the combo box then keeps its last choice.
    if (index >= 0) {
        m_Choice->SetSelection(index);
    }
    m_IncludeSubdirs->SetValue(includeSubdirs);
    // Setting the controls from code sends no events, so the handler is called directly. The
    // wxEVT_NULL type keeps it out of the radio button branch, which would replace the
    // includeSubdirs value just set.
    wxCommandEvent internal(wxEVT_NULL);
    OnBackupOptionChanged(internal);
}

void BackupSelectionPanel::OnBackupOptionChanged(wxCommandEvent& event)
{
    bool backup = m_Include->GetValue();
    int index = m_Choice->GetSelection();
    m_Choice->Enable(backup);
    m_Advanced->Enable(backup);
    if (event.GetEventType() == wxEVT_RADIOBUTTON) {
        m_IncludeSubdirs->SetValue(backup && index != kOnlySelectedFilesIndex);
    }
    if (backup && index == kOnlySelectedFilesIndex) {
        m_IncludeSubdirs->SetValue(false);
    }
    m_IncludeSubdirs->Enable(backup && index != kOnlySelectedFilesIndex);
    m_Advanced->Show(!m_Exclude->GetValue());
    // Showing or hiding the button changes the space needed, and the sizer does not place its
    // items anew by itself.
    m_Options->Layout();
    // Without this the event would end here and the parent windows would not learn of the change.
    event.Skip();
}

void BackupSelectionPanel::OnAdvancedOptions(wxCommandEvent&)
{
    // A missing host gives -1 as well, so past this check m_Host is not null.
    int node = m_Host != nullptr ? m_Host->GetSelectedNodeID() : -1;
    if (node < 0) {
        return;
    }
    // The folder's options are read before anything opens: a dialog showing empty options in
    // place of unread ones would, on OK, replace the folder's remote path and wildcards.
    CStr remotePath;
    VelmorStringArray folderWildcards(50, 25);
    VelmorStringArray fileWildcards(50, 25);
    bool unchanged = false;
    try {
        m_Controller->GetBackupAdvancedOptions(node, remotePath, folderWildcards, fileWildcards, unchanged);
    } catch (CVException& e) {
        e.AddStackTrace("BackupSelectionPanel", __LINE__, "OnAdvancedOptions");
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "%s", kAdvancedOptionsUnreadable);
        ShowExceptionMessageBox(ExceptionError, e, kAdvancedOptionsUnreadable, nullptr);
        return;
    }
    m_Host->Overdrive();

    CVMBackupAdvancedOptionsDialog dialog(this, wxID_ANY, "Advanced Options", GetScreenPosition(), wxSize(400, 500),
                                          wxDEFAULT_DIALOG_STYLE, "dialogBox");
    BackupOrSync mode = m_JobType == BackupJobTypeVault ? advancedVaultFolder : advancedFileByFileFolder;
    dialog.Init(m_Manager, m_DiskId, mode);
    dialog.Layout();
    if (mode == advancedFileByFileFolder) {
        dialog.SetRemotePath(remotePath.GetString());
    }
    dialog.SetFolderExclusions(folderWildcards);
    dialog.SetFileExclusions(fileWildcards);
    dialog.SetBackupUnchangedFiles(unchanged);
    if (ShowMonitorModal(dialog) != wxID_OK) {
        return;
    }
    // The dialog hands over ownership of both arrays, so they are freed here when the method ends.
    std::unique_ptr<VelmorStringArray> newFolderWildcards(dialog.GetFolderExclusions());
    std::unique_ptr<VelmorStringArray> newFileWildcards(dialog.GetFileExclusions());
    CStr newRemotePath = dialog.GetRemotePath();
    bool newUnchanged = dialog.GetBackupUnchangedFiles();
    SanitizePath(newRemotePath, TrailingSlashAdd, PathStyleUnix);
    // Writes to the node read at the start, even if the tree's selection has changed while the
    // dialog was open. Leaving the dialog by anything but OK returns earlier and sends nothing.
    m_Controller->OnBackupAdvancedOptionsChanged(node, newRemotePath.GetString(), *newFolderWildcards,
                                                 *newFileWildcards, newUnchanged);
    m_Host->Overdrive();
}
