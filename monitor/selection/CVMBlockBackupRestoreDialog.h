// CVMBlockBackupRestoreDialog: restores files from a backup vault of an online disk. The tree
// holds every folder the vault knows, whichever backup is chosen; the file list holds the
// files of one backup: the most recent one, or one chosen by its start time. Folders and files
// go either into a folder the user names on the service's machine, or back to each folder's
// original location when the service's platform can write there.
//
// Every entry of the restore list carries the backup to restore from in its "lastModified"
// field, and "isLocalRestore" set; the main window hands the list to
// ICVManager::StartBlockBackupRestore with the disk id and the vault's identifier.
//
// Lifetime and threads as the base's (CVMRestoreDialog.h).
#pragma once

#include <string>
#include <vector>

#include <wx/choice.h>

#include "BackupInfo.h"
#include "CVMRestoreDialog.h"
#include "VelmorList.h"

class CVMBlockBackupRestoreDialog : public CVMRestoreDialog {
public:
    CVMBlockBackupRestoreDialog(wxWindow* parent, int id, const wxString& title,
                                const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(864, 550),
                                long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER,
                                const wxString& name = "dialogBox");
    ~CVMBlockBackupRestoreDialog() override;

    // Keeps the vault's identifier, then the base's Init: the top row, built inside it, reads
    // the vault's backups.
    bool Init(ICVManager* manager, int bucketID, CStr vaultGUID);

    void OnSourceChange(wxCommandEvent& event);
    void OnDestChange(wxCommandEvent& event);
    void OnBackupChange(wxCommandEvent& event);
    void HandleRestoreTypeChanged(RestoreType type);
    void UpdateAutoRestoreLocation(const char* path);
    // The destination folder, or empty when there is none (the user cancelled the choice, or a
    // network share could not be reached).
    CStr GetRestorePath();

    // For tests.
    wxChoice* BackupChoice() { return backupChoice; }
    wxButton* BrowseButton() { return browseButton; }
    wxRadioButton* SourceRadio(RestoreType type) { return sourceRadios[type]; }
    wxRadioButton* DestinationRadio(RestoreDestination destination) { return destinationRadios[destination]; }
    int GetSelectedBackupID() const { return selectedBackupID; }
    int GetMostRecentBackupID() const { return mostRecentBackupID; }
    const CStr& GetAutoRestoreLocation() const { return autoRestoreLocation; }

protected:
    void InitFromAndToControls(wxSizer* row) override;
    void OnNodeSelect(wxTreeEvent& event) override;
    void OnRestoreFolder(wxCommandEvent& event) override;
    void OnRestoreFile(wxCommandEvent& event) override;
    void FillViews(const wxTreeItemId& node, bool fillTree, bool fillFiles) override;
    void CreateRoot() override;

private:
    void ChooseDestination(bool namedFolder);

    CStr vaultGUID;
    int mostRecentBackupID = 0;
    int selectedBackupID = 0;
    wxChoice* backupChoice = nullptr;
    wxButton* browseButton = nullptr;
    VelmorList<BackupInfo>* backupList = nullptr;

    wxDECLARE_EVENT_TABLE();
};
