/*
 * Builds and runs the dialog that edits one sync folder: its local folder, its remote name, which
 * files take part and in which direction they go. Init must come first, since it creates the
 * controls and stores the configuration object the other methods read and write.
 * TransferDataToWindow then shows the stored choices, the handlers keep the remote name and the
 * file type list in step with what the user does, and TransferDataFromWindow checks everything on
 * OK before storing the names and choices. Wildcards take a separate path: they are stored as soon
 * as their own dialog is accepted.
 */
#include "CVMSyncFolderOptionsDialog.h"

#include <memory>

#include <wx/dirdlg.h>
#include <wx/statbox.h>

#include "CVMBackupAdvancedOptionsDialog.h"
#include "CVMPathValidator.h"
#include "CVMRemoteSyncFolderDialog.h"
#include "FileTypeCounts.h"
#include "FileTypesList.h"
#include "ICVManager.h"
#include "MonitorMessageBox.h"
#include "CVStaticText.h"
#include "StaticTextHelpers.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorPath.h"
#include "VelmorPortUnix.h"

namespace {

// These ids join the controls made in Init to the event table, so a control and its table entry
// must use the same one. Controls without a handler here get wxID_ANY or a standard id.
enum {
    kTypesListId = 10124,
    kLocalFolderId = 10146,
    kAdvancedId = 10147,
    kSyncComboId = 10148,
    kWildcardsId = 10149,
    kBrowseId = 10150,
};

// The position is the stored value: GetDirectionSetting casts the selected index straight to
// DirectionSetting. Reordering these labels would change the meaning of folders already
// configured.
const char* const kDirectionLabels[] = {"Merge this folder with the network drive",
                                        "Make the network drive match this folder",
                                        "Make this folder match the network drive"};
// The order must match the index switches in GetIncludeTypeSetting and SetIncludeType: 0 is
// IncludeAllFiles, 1 is IncludeListedTypes, 2 is ExcludeListedTypes.
const char* const kIncludeLabels[] = {"All the files in this folder", "Only certain types of files",
                                      "All files, except certain types"};

std::string Utf8(const wxString& text)
{
    return text.ToStdString(wxConvUTF8);
}

// A CStr may hold a null pointer, and building a std::string from null is undefined, so null
// becomes the empty string.
std::string ValueOf(const CStr& text)
{
    return text.GetString() != nullptr ? text.GetString() : "";
}

}  // namespace

wxBEGIN_EVENT_TABLE(CVMSyncFolderOptionsDialog, wxDialog)
    wx__DECLARE_EVT1(EVT_LISTCHECK_CLICKED, kTypesListId, wxListEventHandler(CVMSyncFolderOptionsDialog::OnFileTypeChecked))
    EVT_TEXT(kLocalFolderId, CVMSyncFolderOptionsDialog::OnLocalSyncFolderText)
    EVT_BUTTON(kBrowseId, CVMSyncFolderOptionsDialog::BrowseLocalFolder)
    EVT_BUTTON(kAdvancedId, CVMSyncFolderOptionsDialog::OnAdvanced)
    EVT_BUTTON(kWildcardsId, CVMSyncFolderOptionsDialog::OnWildCards)
    EVT_COMBOBOX(kSyncComboId, CVMSyncFolderOptionsDialog::OnFileTypesChanged)
wxEND_EVENT_TABLE()

CVMSyncFolderOptionsDialog::CVMSyncFolderOptionsDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                                       const wxPoint& position, const wxSize& size, long style,
                                                       const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name)
{
}

// Call once, before the dialog is shown. The pointers are kept, not copied, so folder, manager and
// rows must outlive the dialog's use. folder is dereferenced here and must not be null, while rows
// may be null, which means there are no other folders to compare with.
void CVMSyncFolderOptionsDialog::Init(ICVManager* manager, BackupDirectoryConfig* folder, BackupDirectoryItems* rows,
                                      int diskId, bool isNew)
{
    m_Manager = manager;
    m_Folder = folder;
    m_Rows = rows;
    m_DiskId = diskId;
    m_IsNew = isNew;

    m_Sizer = new wxBoxSizer(wxVERTICAL);
    const int wrap = 292;
    auto note = [this, wrap](const char* text) {
        return CreateStaticText(this, wxID_ANY, text, 8, wxFONTWEIGHT_NORMAL, wrap);
    };

    // Sync Folders
    auto* foldersBox = new wxStaticBoxSizer(wxVERTICAL, this, "Sync Folders");
    // The grid has three columns and fills row by row, so every row needs exactly three cells.
    // Stretch spacers stand in for the empty ones; leaving one out would shift all later controls
    // by a column.
    auto* folders = new wxFlexGridSizer(3, 10, 10);
    folders->AddGrowableCol(1);
    folders->Add(new wxStaticText(this, wxID_ANY, "Local Sync Folder:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    // The field is filled before the text handler is bound, so that showing an existing
    // folder's local folder never renames it.
    m_LocalFolder = new wxTextCtrl(this, kLocalFolderId, wxString::FromUTF8(ValueOf(folder->directoryName.value)),
                                   wxDefaultPosition, wxDefaultSize, 0,
                                   CVMPathValidator(PathWithoutRefusedCharacters, manager), "text");
    folders->Add(m_LocalFolder, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
    folders->Add(new wxButton(this, kBrowseId, "Browse..."));
    folders->AddStretchSpacer();
    folders->Add(note("This is the folder on your local system where your synced files are stored."));
    folders->AddStretchSpacer();
    // Three small spacers make one complete blank row between the local and the remote part.
    for (int i = 0; i < 3; ++i) {
        folders->AddSpacer(2);
    }
    auto* remoteLabel = new wxStaticText(this, wxID_ANY, "Remote Sync Name:");
    folders->Add(remoteLabel, 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    // Read-only for the user: the text changes only through OnLocalSyncFolderText, which derives
    // it from the local folder, or through OnAdvanced.
    m_RemoteName = new wxTextCtrl(this, wxID_ANY, SyncFoldersList::GetDisplaySyncFolderName(folder->basePath.value),
                                  wxDefaultPosition, wxDefaultSize, wxTE_READONLY,
                                  CVMPathValidator(PathWithoutRefusedCharacters, manager));
    folders->Add(m_RemoteName, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
    m_Advanced = new wxButton(this, kAdvancedId, "Advanced...");
    // The remote name is fixed once the sync folder exists, so another one can be chosen only for
    // a new folder.
    m_Advanced->Enable(isNew);
    folders->Add(m_Advanced);
    folders->AddStretchSpacer();
    auto* remoteNote = note("This name identifies your sync folder on this network drive. After the sync folder is "
                            "created the name cannot be changed.\n\nUse the Advanced button to choose a different "
                            "name or use any folder on your network drive.");
    folders->Add(remoteNote);
    folders->AddStretchSpacer();
    foldersBox->Add(folders, 1, wxEXPAND | wxALL, 5);
    m_Sizer->Add(foldersBox, 0, wxEXPAND | wxALL, 5);

    // The width of the wrapped note is reused for both combo boxes and the type list, so that the
    // middle column lines up across the three boxes.
    int noteWidth = remoteNote->GetBestSize().GetWidth();

    // What to Sync
    auto* whatBox = new wxStaticBoxSizer(wxVERTICAL, this, "What to Sync");
    auto* what = new wxFlexGridSizer(3, 10, 10);
    // Each box has its own grid, so the short label is given the size of the longer remote label
    // to make the first columns equally wide.
    auto* syncLabel = new wxStaticText(this, wxID_ANY, "Sync:", wxDefaultPosition, remoteLabel->GetBestSize(),
                                       wxALIGN_RIGHT);
    what->Add(syncLabel, 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    wxArrayString includeChoices;
    for (const char* label : kIncludeLabels) {
        includeChoices.Add(label);
    }
    m_SyncCombo = new wxComboBox(this, kSyncComboId, wxEmptyString, wxDefaultPosition, wxSize(noteWidth, -1),
                                 includeChoices, wxCB_READONLY);
    what->Add(m_SyncCombo);
    m_Wildcards = new wxButton(this, kWildcardsId, "Edit Wildcards...");
    what->Add(m_Wildcards);
    what->AddStretchSpacer();
    m_TypesArea = new wxBoxSizer(wxVERTICAL);
    m_TypesLabel = new wxStaticText(this, wxID_ANY, "File types to sync");
    m_TypesArea->Add(m_TypesLabel, 0, wxBOTTOM, 2);
    m_TypesList = new FileTypesList(this, kTypesListId, wxDefaultPosition, wxSize(noteWidth, 200),
                                    wxLC_REPORT | wxLC_VIRTUAL);
    m_TypesList->InsertColumn(0, "File Type", wxLIST_FORMAT_LEFT, 200);
    m_TypesArea->Add(m_TypesList, 1, wxEXPAND);
    what->Add(m_TypesArea, 1, wxEXPAND);
    what->AddStretchSpacer();
    whatBox->Add(what, 1, wxEXPAND | wxALL, 5);
    m_Sizer->Add(whatBox, 1, wxEXPAND | wxALL, 5);

    // How to Sync
    auto* howBox = new wxStaticBoxSizer(wxVERTICAL, this, "How to Sync");
    auto* how = new wxFlexGridSizer(3, 10, 10);
    // An empty first cell takes the place of the label that the other boxes have in this column.
    how->Add(syncLabel->GetBestSize().GetWidth(), 1);
    wxArrayString directionChoices;
    for (const char* label : kDirectionLabels) {
        directionChoices.Add(label);
    }
    m_HowCombo = new wxComboBox(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(noteWidth, -1),
                                directionChoices, wxCB_READONLY);
    how->Add(m_HowCombo);
    how->AddStretchSpacer();
    howBox->Add(how, 0, wxEXPAND | wxALL, 5);
    m_Sizer->Add(howBox, 0, wxEXPAND | wxALL, 5);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* ok = new wxButton(this, wxID_OK, "OK");
    ok->SetDefault();
    buttons->Add(ok, 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 5);
    m_Sizer->Add(buttons, 0, wxALIGN_RIGHT);

    SetSizer(m_Sizer);
    Layout();
    Fit();
}

bool CVMSyncFolderOptionsDialog::TransferDataToWindow()
{
    SetIncludeType(static_cast<IncludeTypeSetting>(m_Folder->includeType.value));
    // The toolkit may fill a dialog more than once (showing it runs InitDialog again): the
    // groups are listed afresh each time, not added to those already shown.
    m_TypesList->Clear();
    // Group numbers run from 1 to 13, in the same numbering that FileTypeCounts::GetGroupIndex
    // returns for a stored key.
    for (int group = 1; group <= 13; ++group) {
        GetSettingAndInsertGroup(group);
    }
    SetDirection(static_cast<DirectionSetting>(m_Folder->syncDirection.value));
    return true;
}

// For a sync folder, excludeDirectories holds the keys of the ticked type groups, whether the
// types are to be included or excluded. The group is ticked when any key maps to its number: with
// keys mapping to 2 and 5, the calls for 2 and 5 insert ticked rows and the other eleven unticked
// ones. Null entries are skipped.
void CVMSyncFolderOptionsDialog::GetSettingAndInsertGroup(int group)
{
    bool checked = false;
    const ConfigStringArray& groups = m_Folder->excludeDirectories;
    for (int i = 0; i < groups.values.Count(); ++i) {
        const CStr* key = groups.values.GetAt(i);
        if (key != nullptr && FileTypeCounts::GetGroupIndex(key->GetString()) == group) {
            checked = true;
            break;
        }
    }
    m_TypesList->InsertGroup(group, checked ? typeChecked : typeUnchecked);
}

IncludeTypeSetting CVMSyncFolderOptionsDialog::GetIncludeTypeSetting()
{
    switch (m_SyncCombo->GetSelection()) {
    case 0:
        return IncludeAllFiles;
    case 1:
        return IncludeListedTypes;
    case 2:
        return ExcludeListedTypes;
    // No selection (-1) reads as IncludeNoOwnFiles. SetIncludeType selects nothing for that value,
    // so a folder stored with it keeps it if the user leaves the combo box alone.
    default:
        return IncludeNoOwnFiles;
    }
}

void CVMSyncFolderOptionsDialog::SetIncludeType(IncludeTypeSetting type)
{
    switch (type) {
    case ExcludeListedTypes:
        m_SyncCombo->SetSelection(2);
        break;
    case IncludeAllFiles:
        m_SyncCombo->SetSelection(0);
        break;
    case IncludeListedTypes:
        m_SyncCombo->SetSelection(1);
        break;
    default:
        break;
    }
    // SetSelection sends no event, so the handler is called directly to bring the label and the
    // visibility of the type list in line with the new choice.
    wxCommandEvent changed;
    OnFileTypesChanged(changed);
}

DirectionSetting CVMSyncFolderOptionsDialog::GetDirectionSetting()
{
    int selection = m_HowCombo->GetSelection();
    // Selections 0 to 2 are the enum values themselves; no selection (-1) becomes 3. SetDirection
    // ignores 3, so a folder stored with it opens with an empty box and gives 3 again.
    return static_cast<DirectionSetting>(selection >= 0 && selection <= 2 ? selection : 3);
}

void CVMSyncFolderOptionsDialog::SetDirection(DirectionSetting direction)
{
    if (direction >= 0 && direction <= 2) {
        m_HowCombo->SetSelection(direction);
    }
}

void CVMSyncFolderOptionsDialog::OnFileTypesChanged(wxCommandEvent&)
{
    IncludeTypeSetting type = GetIncludeTypeSetting();
    if (type == IncludeListedTypes) {
        m_TypesLabel->SetLabel("File types to sync");
    } else if (type == ExcludeListedTypes) {
        m_TypesLabel->SetLabel("File types to exclude");
    }
    // The type list matters only when types are listed. The last argument makes the search
    // recursive, which is needed because m_TypesArea sits several sizers below m_Sizer. Layout and
    // Fit then resize the dialog around what is left visible.
    m_Sizer->Show(m_TypesArea, type == IncludeListedTypes || type == ExcludeListedTypes, true);
    m_Sizer->Layout();
    Fit();
}

void CVMSyncFolderOptionsDialog::OnFileTypeChecked(wxListEvent& event)
{
    m_TypesList->UpdateGroupChecked(event);
    m_TypesList->Refresh();
}

// Derives the remote name from the local path while the user types. It stops for an existing
// folder, whose name is fixed, and after a name was picked in OnAdvanced. The null test covers
// text events that arrive before Init has created the remote field.
void CVMSyncFolderOptionsDialog::OnLocalSyncFolderText(wxCommandEvent&)
{
    if (m_RemoteName == nullptr || !m_AutoName || !m_IsNew) {
        return;
    }
    m_RemoteName->ChangeValue(wxString::FromUTF8(AutoSyncFolderName(Utf8(m_LocalFolder->GetValue())).c_str()));
}

void CVMSyncFolderOptionsDialog::BrowseLocalFolder(wxCommandEvent&)
{
    wxDirDialog chooser(this, "Select local folder", m_LocalFolder->GetValue(),
                        wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
    if (ShowMonitorModal(chooser) == wxID_OK) {
        // SetValue, unlike ChangeValue, sends a text event, so a browsed folder updates the remote
        // name just as typing does.
        m_LocalFolder->SetValue(chooser.GetPath());
    }
}

void CVMSyncFolderOptionsDialog::OnAdvanced(wxCommandEvent&)
{
    CVMRemoteSyncFolderDialog chooser(this, wxID_ANY, "Remote Sync Folder", GetScreenPosition(), wxSize(400, 200),
                                      wxDEFAULT_DIALOG_STYLE, "dialogBox");
    chooser.Init(m_Manager, m_DiskId, CStr(Utf8(m_RemoteName->GetValue()).c_str()));
    chooser.Layout();
    if (ShowMonitorModal(chooser) == wxID_OK) {
        m_RemoteName->ChangeValue(SyncFoldersList::GetDisplaySyncFolderName(chooser.GetRemotePath()));
        // From here on the chosen name stays, even if the local folder is edited afterwards.
        // Cancelling the chooser leaves both the name and the automatic naming as they were.
        m_AutoName = false;
    }
}

void CVMSyncFolderOptionsDialog::OnWildCards(wxCommandEvent&)
{
    CVMBackupAdvancedOptionsDialog wildcards(this, wxID_ANY, "Edit Wildcards", GetScreenPosition(), wxSize(400, 400),
                                             wxDEFAULT_DIALOG_STYLE, "dialogBox");
    wildcards.Init(m_Manager, m_DiskId, advancedSyncFolder);
    wildcards.Layout();
    wildcards.SetFolderExclusions(m_Folder->excludeDirectoriesWildcard.values);
    wildcards.SetFileExclusions(m_Folder->excludeFilesWildcard.values);
    if (ShowMonitorModal(wildcards) == wxID_OK) {
        // The getters return arrays that the caller must delete, hence the unique_ptr. Their
        // contents go into m_Folder here; TransferDataFromWindow does not touch the wildcards.
        std::unique_ptr<VelmorStringArray> folders(wildcards.GetFolderExclusions());
        std::unique_ptr<VelmorStringArray> files(wildcards.GetFileExclusions());
        m_Folder->excludeDirectoriesWildcard.Set(*folders);
        m_Folder->excludeFilesWildcard.Set(*files);
    }
}

// Collects the local and remote paths of the other configured folders for the overlap checks. The
// folder being edited is recognised by its pointer and left out, otherwise saving it unchanged
// would collide with itself. Rows without a configuration are skipped: of three rows, one without
// and one being edited, a single peer remains.
std::vector<SyncFolderPeer> CVMSyncFolderOptionsDialog::PeersOtherThan(BackupDirectoryConfig* folder) const
{
    std::vector<SyncFolderPeer> peers;
    for (int i = 0; m_Rows != nullptr && i < m_Rows->Count(); ++i) {
        BackupDirectoryItem* row = m_Rows->GetAt(i);
        if (row->config == nullptr || row->config == folder) {
            continue;
        }
        peers.push_back({ValueOf(row->config->directoryName.value), ValueOf(row->config->basePath.value)});
    }
    return peers;
}

// Shows the refusal, if there is one, and returns true when there was. The two overlap checks
// invert this, so for them true means that the path may be used.
bool CVMSyncFolderOptionsDialog::Refuse(const SyncFolderRefusal& refusal)
{
    if (!refusal.Refused()) {
        return false;
    }
    ShowMonitorMessageBox(wxString::FromUTF8(refusal.message.c_str()), wxString::FromUTF8(refusal.title.c_str()),
                          wxOK);
    return true;
}

bool CVMSyncFolderOptionsDialog::CheckForOverlappingLocalFolders(BackupDirectoryConfig* folder, CStr local)
{
    return !Refuse(CheckLocalOverlap(PeersOtherThan(folder), ValueOf(local)));
}

bool CVMSyncFolderOptionsDialog::CheckForOverlappingRemoteFolders(BackupDirectoryConfig* folder, CStr remotePath)
{
    return !Refuse(CheckRemoteOverlap(PeersOtherThan(folder), ValueOf(remotePath)));
}

// The toolkit calls this on OK, and returning false keeps the dialog open. Each check tells the
// user what is wrong and stops at the first problem. The fields are stored only at the end, so a
// refused attempt leaves the names, include type and direction in m_Folder unchanged.
bool CVMSyncFolderOptionsDialog::TransferDataFromWindow()
{
    std::string remote = Utf8(m_RemoteName->GetValue());
    if (remote.empty()) {
        ShowMonitorMessageBox("Please enter a remote sync name.", "Remote Sync Name Needed", wxOK);
        return false;
    }
    std::string local = Utf8(m_LocalFolder->GetValue());
    if (local.empty()) {
        ShowMonitorMessageBox("Please enter a local sync folder.", "Local Sync Folder Needed", wxOK);
        return false;
    }
    if (!DirectoryExistsUTF8(local.c_str())) {
        wxString question = wxString::Format("The folder \"%s\" does not exist.\n\nWould you like to create it?",
                                             wxString::FromUTF8(local.c_str()));
        if (ShowMonitorMessageBox(question, "Missing Local Sync Folder", wxOK | wxCANCEL) != wxOK) {
            return false;
        }
        // Made below the nearest folder of the path that the chosen-folder rules reach: in the
        // service's process, a link of another user to a folder of someone else's makes nothing.
        OwnedFd made(OpenOrMakeChosenFolder(local.c_str(), kKeepOwner, kKeepOwner));
        // A negative descriptor means the folder could be neither opened nor made; the user stays
        // in the dialog to choose another.
        if (made.Get() < 0) {
            ShowMonitorMessageBox(wxString::Format("Could not create \"%s\".\n\nPlease choose a different local sync "
                                                   "folder.",
                                                   wxString::FromUTF8(local.c_str())),
                                  "Create Local Sync Folder", wxOK);
            return false;
        }
    }
    {
        // The configuration returned belongs to this block and is freed at its end. Only the yes
        // or no answer is used, not the disk found; without a configuration this one test is
        // skipped.
        std::unique_ptr<GlobalConfig> settings(m_Manager->GetActiveConfiguration());
        BucketConfig* disk = nullptr;
        bool underDrive = settings != nullptr && settings->IsUnderCorvane(local.c_str(), &disk);
        // Three ways to name a network location are refused: a path under the product's own drive,
        // a network share, and a mapped drive letter. For "Z:\Photos", local[1] is ':' and 'Z' is
        // looked up; the size test comes first so that a one-character path is not indexed past
        // its end.
        if (underDrive || IsNetworkShare(CStr(local.c_str())) || (local.size() >= 2 && local[1] == ':' &&
                                                                  IsMappedDrive(local[0]))) {
            ShowMonitorMessageBox("Please choose a local folder to synchronize. Network drives are not supported.",
                                  "Local Sync Folder Needed", wxOK);
            return false;
        }
    }
    if (!CheckForOverlappingLocalFolders(m_Folder, local.c_str())) {
        return false;
    }
    std::string remotePath;
    // The field shows a display name, while the configuration stores a base path. The conversion
    // has to come before the remote overlap check, which compares base paths, and it can itself
    // refuse the name.
    if (Refuse(RemotePathForName(remote, remotePath))) {
        return false;
    }
    if (!CheckForOverlappingRemoteFolders(m_Folder, remotePath.c_str())) {
        return false;
    }
    m_Folder->basePath.value = remotePath.c_str();
    m_Folder->directoryName.value = local.c_str();
    m_Folder->includeType.Set(GetIncludeTypeSetting());
    m_Folder->syncDirection.Set(GetDirectionSetting());
    m_TypesList->UpdateConfig(m_Folder);
    return true;
}
