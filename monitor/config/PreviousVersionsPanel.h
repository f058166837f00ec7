// PreviousVersionsPanel: the page "Previous Versions" of one online disk. The disk can keep the
// earlier content of files that are changed or deleted; the page edits, in the configuration
// window's working copy, which files get previous versions (all files or file-by-file backup
// files only, a size limit, excluded file types and folders) and how long they are kept (an age
// and lower and upper counts). The two lists are edited in modal dialogs
// (PrevVerIgnoreDialogs.h) that write the disk's settings on OK.
//
// Each limit is a check box beside a number field: unchecked stores the item's "no limit" value
// (-1 for the age, 0 for the others), and a stored "no limit" leaves the field at what it
// showed, so checking the box again offers a sensible number.
//
// Threads: the user-interface thread.
#pragma once

#include "CVMConfigurePanel.h"

class wxCheckBox;
class wxChoice;
class wxSpinCtrl;

class PreviousVersionsPanel : public SettingsPanel {
public:
    // disk is the page's disk in the working copy (not owned); job is unused.
    PreviousVersionsPanel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration, BucketConfig* disk,
                          BackupJobConfig* job);

    void Init() override;
    const char* GetPanelName() override;
    wxBitmap GetPanelImage() override;
    const char* GetPanelDesc() override;
    bool TransferDataToWindow() override;
    // Always true.
    bool TransferDataFromWindow() override;

    // Enables the options area exactly when changed or deleted files are kept.
    void OnKeepCheckboxChanged(wxCommandEvent& event);
    // Open the excluded types and folders dialogs; OK there writes the disk's list at once.
    void OnOpenIgnoreTypes(wxCommandEvent& event);
    void OnOpenIgnoreFolders(wxCommandEvent& event);

    // The controls, for the window's tests.
    wxCheckBox* keepUpdated = nullptr;
    wxCheckBox* keepDeleted = nullptr;
    wxPanel* options = nullptr;
    wxChoice* whichFiles = nullptr;
    wxCheckBox* limitSize = nullptr;
    wxSpinCtrl* maxSize = nullptr;
    wxCheckBox* excludeTypes = nullptr;
    wxButton* selectTypes = nullptr;
    wxCheckBox* excludeFolders = nullptr;
    wxButton* selectFolders = nullptr;
    wxCheckBox* limitAge = nullptr;
    wxSpinCtrl* maxAge = nullptr;
    wxCheckBox* limitMinCount = nullptr;
    wxSpinCtrl* minCount = nullptr;
    wxCheckBox* limitMaxCount = nullptr;
    wxSpinCtrl* maxCount = nullptr;

    // The entries of the which-files list.
    static const int kAllFilesEntry = 0;
    static const int kSimpleBackupOnlyEntry = 1;
};
