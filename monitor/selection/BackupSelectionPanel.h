// BackupSelectionPanel: the options of the folder selected in the backup selection dialog:
// whether it is backed up, which of its files (all, only certain types, all but certain types,
// only the files picked one by one), whether its sub-folders are included, and the advanced
// options (remote path, wildcards). The panel decides nothing: its events travel on to the
// dialog, which sends the choice to the service's selection controller, and the controller sets
// the result back with SetIncludeType. The panel only keeps its controls consistent: "Only the
// files I select" never includes sub-folders, and nothing but the choice is enabled while the
// folder is not backed up.
//
// The combo box's index and the folder's IncludeTypeSetting: 0 "All the files" = 2,
// 1 "Only certain types" = 0, 2 "All files, except certain types" = 1, 3 "Only the files I
// select" = 3; 4 is "Do not backup this folder".
//
// Threads: user-interface thread only.
#pragma once

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>

#include "CVConfiguration.h"
#include "SelectionPanels.h"

class ICVManager;

// What the panel asks of the dialog that holds it.
class IBackupOptionsHost {
public:
    // The node id of the selected tree item; -1 when none.
    virtual int GetSelectedNodeID() = 0;
    // Makes the dialog ask the service for news at once and then quickly for a while.
    virtual void Overdrive() = 0;

protected:
    ~IBackupOptionsHost() = default;
};

// The combo box's index of a setting (-1 for 4 and unknown values) and back (4 for -1).
int IncludeTypeToChoiceIndex(IncludeTypeSetting setting);
IncludeTypeSetting ChoiceIndexToIncludeType(int index);

class BackupSelectionPanel : public SelectionPanelBase {
public:
    // host, controller and manager are not owned.
    BackupSelectionPanel(wxWindow* parent, IBackupOptionsHost* host, IBackupSelectionController* controller,
                         ICVManager* manager, int diskId, BackupJobType jobType);

    void SetIncludeType(IncludeTypeSetting setting, bool includeSubdirs);
    IncludeTypeSetting GetIncludeTypeSetting() const;
    bool GetIncludeSubdirs() const { return m_IncludeSubdirs->GetValue(); }

    void OnBackupOptionChanged(wxCommandEvent& event);
    void OnAdvancedOptions(wxCommandEvent& event);

    wxRadioButton* ExcludeRadio() { return m_Exclude; }
    wxRadioButton* IncludeRadio() { return m_Include; }
    wxComboBox* Choice() { return m_Choice; }
    wxCheckBox* IncludeSubdirsBox() { return m_IncludeSubdirs; }
    wxButton* AdvancedButton() { return m_Advanced; }

private:
    IBackupOptionsHost* m_Host;
    ICVManager* m_Manager;
    int m_DiskId;
    BackupJobType m_JobType;
    wxRadioButton* m_Exclude;
    wxRadioButton* m_Include;
    wxComboBox* m_Choice;
    wxCheckBox* m_IncludeSubdirs;
    wxButton* m_Advanced;
    wxBoxSizer* m_Options;

    wxDECLARE_EVENT_TABLE();
};
