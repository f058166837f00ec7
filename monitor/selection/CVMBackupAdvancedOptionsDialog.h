// CVMBackupAdvancedOptionsDialog: the "Advanced Options" of one backup folder (and the "Edit
// Wildcards" of a sync folder): the remote path of a file-by-file backup folder with a browser
// of the online disk, the excluded folder and file wildcards one per line, and for a vault
// backup folder whether files with unchanged modification dates are backed up. It only edits
// values its opener puts in and takes out.
//
// Wildcard text: lines split at every carriage return and line feed, empty lines dropped, no
// other trimming; for a service of platform 0 (Windows paths) "/" becomes a backslash
// (SplitWildcardText, testable without a display).
//
// Threads: user-interface thread only.
#pragma once

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>

#include "CStrMgr.h"
#include "VelmorStringArray.h"

class ICVManager;

// Which folder the dialog edits.
enum BackupOrSync : int32_t {
    advancedFileByFileFolder = 0,
    advancedVaultFolder = 1,
    advancedSyncFolder = 2,
};

// The wildcards of a text field (see above). The caller owns the result.
VelmorStringArray* SplitWildcardText(const char* text, int platform);

class CVMBackupAdvancedOptionsDialog : public wxDialog {
public:
    CVMBackupAdvancedOptionsDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                   const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                                   long style = wxDEFAULT_DIALOG_STYLE, const wxString& name = "dialogBox");

    // Builds the controls of the mode; the manager (not owned) must be given (xAssertFailed
    // "manager != NULL"): it answers the service's platform and browses the online disk.
    void Init(ICVManager* manager, int diskId, BackupOrSync mode);
    bool Layout() override;

    void SetRemotePath(const char* path);
    // The remote path field's text in mode 0, else empty.
    CStr GetRemotePath() const;
    void SetFolderExclusions(const VelmorStringArray& wildcards);
    void SetFileExclusions(const VelmorStringArray& wildcards);
    // New arrays, owned by the caller.
    VelmorStringArray* GetFolderExclusions() const;
    VelmorStringArray* GetFileExclusions() const;
    void SetBackupUnchangedFiles(bool value);
    bool GetBackupUnchangedFiles() const;

    void OnBrowseRemote(wxCommandEvent& event);

    wxTextCtrl* RemotePathField() { return m_RemotePath; }
    wxTextCtrl* FolderWildcardsField() { return m_FolderWildcards; }
    wxTextCtrl* FileWildcardsField() { return m_FileWildcards; }
    wxCheckBox* UnchangedBox() { return m_Unchanged; }

private:
    VelmorStringArray* ExclusionsListToStringArray(wxTextCtrl* field) const;

    wxTextCtrl* m_RemotePath = nullptr;
    wxTextCtrl* m_FolderWildcards = nullptr;
    wxTextCtrl* m_FileWildcards = nullptr;
    wxButton* m_Browse = nullptr;
    wxCheckBox* m_Unchanged = nullptr;
    ICVManager* m_Manager = nullptr;
    int m_DiskId = 0;
    BackupOrSync m_Mode = advancedFileByFileFolder;
    int m_Platform = 0;

    wxDECLARE_EVENT_TABLE();
};
