// CVMNetworkDriveRestoreDialog: restores the plain files of an online disk (the network drive
// and file-by-file backups). The disk is browsed as it is now ("Current backup"), as it stood
// at a chosen local date and time ("Backup as of:", read again at every listing, so a tree
// listed earlier keeps its time until it is rebuilt), or as its archive of old versions ("A
// deleted file or previous version", where one folder may hold several versions of a file and
// so cannot be added whole). Files and folders go into a folder the user names, back to the
// local folder they were backed up from, or back into their own remote folder on the disk.
//
// A folder added whole is walked depth first under a progress dialog that can be aborted; an
// aborted or failed folder leaves nothing of itself in the restore list. A folder or file whose
// original place is unknown is never added with an empty destination: it is left out and the
// user is told which.
//
// The main window hands the list to ICVManager::StartLegacyRestore with the disk's id.
// Lifetime and threads as the base's (CVMRestoreDialog.h).
#pragma once

#include <string>
#include <vector>

#include <wx/combobox.h>
#include <wx/datectrl.h>
#include <wx/dateevt.h>

#include "CVMRestoreDialog.h"
#include "NetworkDriveRestoreLogic.h"

class DirectoryList;

class CVMNetworkDriveRestoreDialog : public CVMRestoreDialog {
public:
    CVMNetworkDriveRestoreDialog(wxWindow* parent, int id, const wxString& title,
                                 const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(864, 550),
                                 long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER,
                                 const wxString& name = "dialogBox");

    // The clock style of the time boxes: the locale's unless set before Init (tests of the
    // 12-hour boxes run under a locale with a 24-hour clock).
    void SetTwentyFourHourClock(bool twentyFourHour) { clockStyle = twentyFourHour ? 24 : 12; }

    void OnSourceChange(wxCommandEvent& event);
    void OnDestChange(wxCommandEvent& event);
    void OnSnapshotDateChanged(wxDateEvent& event);
    void OnSnapshotTimeChanged(wxCommandEvent& event);
    void OnBrowseRestoreFolderText(wxCommandEvent&) {}

    void HandleRestoreTypeChanged(RestoreType type);
    // The as-of time as seconds since 1970: the picked local date at the boxes' hour and minute.
    int64_t GetSnapshotTime();
    // A new listing owned by the caller; CVException when the service fails it.
    DirectoryList* GetDirectoryList(const char* path, bool condense, RestoreType type);
    // See NetworkDriveAutoRestoreLocation; also sets the matching radio's tool tip.
    CStr GetAutoRestoreLocation(const char* path, bool remote);
    // Adds every file below `path` under one selection index; false (and nothing of it kept)
    // when the user aborted. CVException when a listing fails or the mode is the archive.
    bool AddFolderToRestoreList(CStr destination, const char* path, int index, int& fileCount, int64_t& totalSize);

    // For tests.
    wxDatePickerCtrl* DatePicker() { return datePicker; }
    wxComboBox* HourBox() { return hourBox; }
    wxComboBox* MinuteBox() { return minuteBox; }
    wxComboBox* AmPmBox() { return amPmBox; }
    wxButton* BrowseButton() { return browseButton; }
    wxRadioButton* SourceRadio(RestoreType type) { return sourceRadios[type]; }
    wxRadioButton* DestinationRadio(RestoreDestination destination) { return destinationRadios[destination]; }
    const CStr& AutoRestoreLocation() const { return autoRestoreLocation; }
    // Progress updates of the last folder walk ("N files: path..."), and whether the next
    // update answers as if the user aborted.
    std::vector<std::string> progressPulses;
    bool abortNextPulseForTesting = false;

protected:
    void InitFromAndToControls(wxSizer* row) override;
    void OnNodeSelect(wxTreeEvent& event) override;
    void OnRestoreFolder(wxCommandEvent& event) override;
    void OnRestoreFile(wxCommandEvent& event) override;
    void FillViews(const wxTreeItemId& node, bool fillTree, bool fillFiles) override;
    void CreateRoot() override;
    const char* TimeColumnLabel() const override { return "Backed Up"; }

private:
    void ChooseDestination(RestoreDestination destination);
    const char* ArchivePath() const;
    std::vector<BackupFolderMapping> BackupFolders() const;
    // The text of "This local folder:", browsing first when it is empty; empty when the user
    // gave up.
    CStr NamedFolderText();

    int clockStyle = 0;  // 0: the locale's
    wxDatePickerCtrl* datePicker = nullptr;
    wxComboBox* hourBox = nullptr;
    wxComboBox* minuteBox = nullptr;
    wxComboBox* amPmBox = nullptr;
    wxButton* browseButton = nullptr;

    wxDECLARE_EVENT_TABLE();
};
