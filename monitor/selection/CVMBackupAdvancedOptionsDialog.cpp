// The advanced options of a backup or sync folder (see the header).
#include "CVMBackupAdvancedOptionsDialog.h"

#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "BucketBrowserDialog.h"
#include "CVException.h"
#include "ICVManager.h"
#include "MonitorMessageBox.h"

// The id 10066 must stay equal to the one Init gives the "Browse..." button. That button is made
// only in file-by-file mode, together with the path field, which is why OnBrowseRemote can write
// to m_RemotePath without testing it.
wxBEGIN_EVENT_TABLE(CVMBackupAdvancedOptionsDialog, wxDialog)
    EVT_BUTTON(10066, CVMBackupAdvancedOptionsDialog::OnBrowseRemote) wxEND_EVENT_TABLE()

        VelmorStringArray* SplitWildcardText(const char* text, int platform)
{
    auto* wildcards = new VelmorStringArray(50, 25);
    std::string piece;
    // An empty piece adds nothing, so a "\r\n" pair counts as one break and blank lines vanish.
    // For "tmp\r\n\r\n*.o" the first "\r" stores "tmp", the next three breaks find an empty piece,
    // and the end of the text stores "*.o": two entries.
    auto flush = [&] {
        if (!piece.empty()) {
            wildcards->Append(piece.c_str());
        }
        piece.clear();
    };
    // A null text is read as an empty one, so the result is then an array without entries, not a
    // null pointer. Going byte by byte is right for UTF-8, where the bytes of a multi-byte
    // character never equal a line break or "/".
    for (const char* at = text != nullptr ? text : ""; *at != '\0'; ++at) {
        if (*at == '\r' || *at == '\n') {
            flush();
        } else {
            piece += (platform == 0 && *at == '/') ? '\\' : *at;
        }
    }
    // The last line usually has no break after it and would be lost without this call.
    flush();
    return wildcards;
}

CVMBackupAdvancedOptionsDialog::CVMBackupAdvancedOptionsDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                                               const wxPoint& position, const wxSize& size, long style,
                                                               const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name)
{
}

// Has to run before the exclusion setters and getters, since the wildcard fields they use are
// created here. Controls that do not belong to the mode stay null, and the remote path and
// unchanged-files methods test for that.
void CVMBackupAdvancedOptionsDialog::Init(ICVManager* manager, int diskId, BackupOrSync mode)
{
    if (manager == nullptr) {
        CV_THROW(xAssertFailed, "manager != NULL");
    }
    m_Manager = manager;
    m_DiskId = diskId;
    m_Mode = mode;
    // Read once and kept: the exclusion getters need the platform each time they split a field.
    m_Platform = manager->GetPlatform();
    // The explanations are wrapped before any layout has run, so their width comes from the
    // dialog's present size: 500 pixels give 460. The borders of 10 around a box and 5 around its
    // text, on both sides, use 30 of the 40 pixels; the rest is left for the frames.
    int wrap = GetSize().GetWidth() - 40;

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    if (mode == advancedFileByFileFolder) {
        auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Remote Backup Path");
        auto* text = new wxStaticText(box->GetStaticBox(), wxID_ANY,
                                      "Enter the remote path where Corvane will save this directory's backups.");
        text->Wrap(wrap);
        box->Add(text, 0, wxALL, 5);
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        m_RemotePath = new wxTextCtrl(box->GetStaticBox(), wxID_ANY, "");
        row->Add(m_RemotePath, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
        m_Browse = new wxButton(box->GetStaticBox(), 10066, "Browse...");
        row->Add(m_Browse, 0, wxALIGN_CENTER_VERTICAL);
        box->Add(row, 0, wxEXPAND | wxALL, 5);
        sizer->Add(box, 0, wxEXPAND | wxALL, 10);
    }
    if (mode == advancedVaultFolder) {
        sizer->AddSpacer(10);
        m_Unchanged = new wxCheckBox(this, wxID_ANY, "Backup files with unchanged modification dates");
        sizer->Add(m_Unchanged, 0, wxLEFT | wxRIGHT, 10);
    }
    // Builds one titled box with a multi-line field, adds it to the dialog's sizer and returns the
    // field. Both boxes get proportion 1, so they share the height that is left over equally.
    auto addWildcards = [&](const char* title, const char* explanation) {
        auto* box = new wxStaticBoxSizer(wxVERTICAL, this, title);
        auto* text = new wxStaticText(box->GetStaticBox(), wxID_ANY, explanation);
        text->Wrap(wrap);
        box->Add(text, 0, wxALL, 5);
        auto* field =
            new wxTextCtrl(box->GetStaticBox(), wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE);
        box->Add(field, 1, wxEXPAND | wxALL, 5);
        sizer->Add(box, 1, wxEXPAND | wxALL, 10);
        return field;
    };
    m_FolderWildcards =
        addWildcards("Excluded Folder Wildcards",
                     mode == advancedSyncFolder
                         ? "Enter wildcard expressions, one per line, of subfolders to exclude from this sync."
                         : "Enter wildcard expressions, one per line, of subfolders to exclude from the backup.");
    m_FileWildcards =
        addWildcards("Excluded File Wildcards", "Enter wildcard expressions, one per line, of files to exclude.");
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    // The standard ids need no entry in the event table: wxDialog itself closes the dialog and
    // returns them from its modal loop.
    auto* ok = new wxButton(this, wxID_OK, "OK");
    ok->SetDefault();
    buttons->Add(ok, 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 5);
    sizer->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 5);
    SetSizer(sizer);
}

// A layout can come before Init, when m_Mode already holds its default, the file-by-file mode; the
// test of m_Browse is then what keeps the button from being used.
bool CVMBackupAdvancedOptionsDialog::Layout()
{
    bool done = wxDialog::Layout();
    // Focus can only move inside a window that is on screen, and a layout runs while the window
    // is still being shown: the focus moves once the events of showing it are done.
    if (m_Mode == advancedFileByFileFolder && m_Browse != nullptr) {
        // A queued call belongs to this window and is dropped if the window is destroyed first, so
        // the captured pointer stays valid. Visibility is tested when the call runs, not when it
        // is queued.
        CallAfter([this] {
            if (IsShownOnScreen()) {
                m_Browse->SetFocus();
            }
        });
    }
    return done;
}

// Does nothing in the modes without the field; a null path empties it. ChangeValue, unlike
// SetValue, sends no text event.
void CVMBackupAdvancedOptionsDialog::SetRemotePath(const char* path)
{
    if (m_RemotePath != nullptr) {
        m_RemotePath->ChangeValue(wxString::FromUTF8(path != nullptr ? path : ""));
    }
}

CStr CVMBackupAdvancedOptionsDialog::GetRemotePath() const
{
    if (m_Mode != advancedFileByFileFolder || m_RemotePath == nullptr) {
        return CStr("");
    }
    // The path is returned as typed: the slash conversion and line splitting of the wildcards do
    // not apply to it.
    return CStr(m_RemotePath->GetValue().ToUTF8().data());
}

namespace {
// Puts breaks between lines only, so "a" and "b" give "a\nb". A null entry becomes an empty line,
// which SplitWildcardText drops when the field is read back.
wxString JoinLines(const VelmorStringArray& lines)
{
    wxString text;
    for (int i = 0; i < lines.Count(); ++i) {
        if (i > 0) {
            text += "\n";
        }
        const CStr* line = lines.GetAt(i);
        text += wxString::FromUTF8(line != nullptr ? line->GetString() : "");
    }
    return text;
}
}  // namespace

void CVMBackupAdvancedOptionsDialog::SetFolderExclusions(const VelmorStringArray& wildcards)
{
    m_FolderWildcards->ChangeValue(JoinLines(wildcards));
}

void CVMBackupAdvancedOptionsDialog::SetFileExclusions(const VelmorStringArray& wildcards)
{
    m_FileWildcards->ChangeValue(JoinLines(wildcards));
}

VelmorStringArray* CVMBackupAdvancedOptionsDialog::ExclusionsListToStringArray(wxTextCtrl* field) const
{
    // The temporary UTF-8 buffer lives until the end of this statement, which is long enough
    // because the text is split completely before the call returns.
    return SplitWildcardText(field->GetValue().ToUTF8().data(), m_Platform);
}

VelmorStringArray* CVMBackupAdvancedOptionsDialog::GetFolderExclusions() const
{
    return ExclusionsListToStringArray(m_FolderWildcards);
}

VelmorStringArray* CVMBackupAdvancedOptionsDialog::GetFileExclusions() const
{
    return ExclusionsListToStringArray(m_FileWildcards);
}

// Without the check box the value is not remembered: the getter then answers false, whatever was
// set.
void CVMBackupAdvancedOptionsDialog::SetBackupUnchangedFiles(bool value)
{
    if (m_Unchanged != nullptr) {
        m_Unchanged->SetValue(value);
    }
}

bool CVMBackupAdvancedOptionsDialog::GetBackupUnchangedFiles() const
{
    return m_Unchanged != nullptr && m_Unchanged->GetValue();
}

void CVMBackupAdvancedOptionsDialog::OnBrowseRemote(wxCommandEvent&)
{
    // The browser opens on the path now in the field, including one typed but not yet confirmed.
    // Only wxID_OK changes the field; after a cancel the typed text remains.
    BucketBrowserDialog browser(
        this, wxID_ANY, "Choose Remote Backup Path",
        "Choose a path in the online disk for files from this backup folder:", GetRemotePath().GetString(),
        wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
    browser.Init(m_Manager, m_DiskId);
    browser.CentreOnParent();
    if (ShowMonitorModal(browser) == wxID_OK) {
        m_RemotePath->SetValue(browser.GetSelectedPath());
    }
}
