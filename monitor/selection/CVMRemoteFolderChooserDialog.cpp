// The chooser of a folder on the service's machine; see CVMRemoteFolderChooserDialog.h.
#include "CVMRemoteFolderChooserDialog.h"

#include <algorithm>
#include <cstring>

#include <wx/button.h>
#include <wx/imaglist.h>
#include <wx/sizer.h>
#include <wx/textdlg.h>

#include "CVException.h"
#include "CVStaticText.h"
#include "DirectoryList.h"
#include "EmbeddedImages.h"
#include "ExceptionMessageBox.h"
#include "FolderChooserPaths.h"
#include "ICVManager.h"
#include "ImageFromVpm.h"
#include "MonitorAppServices.h"
#include "MonitorMessageBox.h"
#include "StaticTextHelpers.h"
#include "VelmorDebug.h"

// Walks a remote directory tree one level at a time and yields the path the user settles on. The
// current place is held as pathComponents, one name per level, and ComposePathComponents turns it
// into the path string that the service's listing and folder creation calls are given. Each
// navigation handler first changes pathComponents and then calls PopulateForPath, which rebuilds
// the listing, the folder rows and the path combo together. wxWidgets calls TransferDataToWindow
// as the dialog is shown and TransferDataFromWindow on OK, so GetPath gives the final choice only
// after OK.
wxBEGIN_EVENT_TABLE(CVMRemoteFolderChooserDialog, wxDialog)
    EVT_BUTTON(CVMRemoteFolderChooserDialog::ID_UP_BUTTON, CVMRemoteFolderChooserDialog::OnUp)
    EVT_LIST_ITEM_ACTIVATED(CVMRemoteFolderChooserDialog::ID_FOLDER_LIST, CVMRemoteFolderChooserDialog::OnListActivate)
    EVT_COMBOBOX(CVMRemoteFolderChooserDialog::ID_PATH_COMBO, CVMRemoteFolderChooserDialog::OnComboSelect)
    EVT_BUTTON(CVMRemoteFolderChooserDialog::ID_NEW_FOLDER, CVMRemoteFolderChooserDialog::OnCreateFolder)
wxEND_EVENT_TABLE()

namespace {

// The platform code of a service whose paths are Windows-style ("C:\Users").
const int kWindowsPlatform = 0;

// Reports a failed call to the service: stack trail, debug output and the error box.
void ReportFailure(CVException& e, const char* function, const char* text)
{
    // __FILE__ and __LINE__ expand here, so the trail shows this helper's position for every
    // caller; the function argument is what tells the callers apart.
    e.AddStackTrace(__FILE__, __LINE__, function);
    VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "%s", text);
    ShowExceptionMessageBox(ExceptionError, e, text, nullptr);
}

}  // namespace

// Only builds the controls and makes no call to the service; the first listing waits for
// TransferDataToWindow. The manager pointer is kept for later calls and not deleted by the
// destructor, so it has to stay valid while the dialog is in use.
CVMRemoteFolderChooserDialog::CVMRemoteFolderChooserDialog(ICVManager* manager, wxWindow* parent, int id,
                                                           const wxString& title, const wxString& message,
                                                           const wxPoint& pos, const wxSize& size, long style,
                                                           const wxString& name)
    : wxDialog(parent, id, title, pos, size, style, name), manager(manager), pathComponents(50, 25)
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* block = new wxBoxSizer(wxVERTICAL);
    block->Add(CreateStaticText(this, -1, message, 0, 0, 0));
    block->AddSpacer(10);

    auto* comboRow = new wxBoxSizer(wxHORIZONTAL);
    // Read-only, so a selection can only be one of the rows PopulateForPath inserted, which
    // OnComboSelect relies on when it treats the row index as a number of levels.
    pathCombo = new wxComboBox(this, ID_PATH_COMBO, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, nullptr,
                               wxCB_DROPDOWN | wxCB_READONLY);
    comboRow->Add(pathCombo, 1, wxALIGN_CENTER_VERTICAL);
    comboRow->AddSpacer(5);
    // The arrow is drawn larger than the row it sits in; the list's folder size suits it.
    wxImage upImage = ImageFromVpm(up_vpm);
    if (upImage.IsOk() && upImage.GetWidth() > 16) {
        upImage.Rescale(16, 16, wxIMAGE_QUALITY_HIGH);
    }
    upButton = new wxBitmapButton(this, ID_UP_BUTTON, wxBitmap(upImage));
    upButton->SetToolTip("Up one level");
    comboRow->Add(upButton, 0, wxALIGN_CENTER_VERTICAL);
    block->Add(comboRow, 0, wxEXPAND);
    block->AddSpacer(10);

    folderList = new wxListView(this, ID_FOLDER_LIST, wxDefaultPosition, wxDefaultSize,
                                wxLC_REPORT | wxLC_SINGLE_SEL);
    folderList->InsertColumn(0, "Folders", wxLIST_FORMAT_LEFT, 200);
    folderList->SetMinSize(wxSize(100, 150));
    auto* images = new wxImageList(16, 16, true);
    images->Add(wxBitmap(ImageFromVpm(folder_vpm)));
    // AssignImageList hands the image list to the control, which deletes it; SetImageList would
    // leave that to this class. The folder picture is image 0, the index used for each inserted
    // row.
    folderList->AssignImageList(images, wxIMAGE_LIST_SMALL);
    block->Add(folderList, 1, wxEXPAND);
    top->Add(block, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(this, ID_NEW_FOLDER, "New Folder"), 0, wxLEFT | wxTOP | wxBOTTOM, 10);
    buttons->AddStretchSpacer();
    auto* ok = new wxButton(this, wxID_OK, "OK");
    ok->SetDefault();
    buttons->Add(ok, 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 5);
    top->Add(buttons, 0, wxEXPAND);

    SetSizer(top);
    top->Fit(this);
    // Fitting shrinks the dialog to its controls' minimum; the caller's size is the floor.
    wxSize fitted = GetSize();
    // Each dimension grows separately: a fitted 300x260 with a requested 400x200 becomes 400x260.
    fitted.IncTo(size);
    SetSize(fitted);
    Centre(wxBOTH);
}

CVMRemoteFolderChooserDialog::~CVMRemoteFolderChooserDialog()
{
    DeleteDirectoryList(listing);
    listing = nullptr;
}

CStr CVMRemoteFolderChooserDialog::ComposePathComponents() const
{
    CStr path;
    for (int i = 0; i < pathComponents.Count(); ++i) {
        path += "/";
        path += *pathComponents.GetAt(i);
    }
    // With no components the path is a lone "/". The Windows branch below skips one leading
    // character, so the string must never be empty when it gets there.
    if (path.IsEmpty()) {
        path = "/";
    }
    if (platform == kWindowsPlatform) {
        // "/C:/Users" becomes "C:\Users"; the top becomes the empty path (the drive list).
        CStr windowsPath(static_cast<const char*>(path) + 1);
        windowsPath.Replace('/', '\\');
        return windowsPath;
    }
    return path;
}

wxString CVMRemoteFolderChooserDialog::GetPath()
{
    return wxString::FromUTF8(ComposePathComponents());
}

// Shows the folder at path, which callers compose from pathComponents after changing them, since
// the combo is filled from pathComponents and not from path. Returns false when the listing call
// threw; the error has then been shown, and the list is empty but the combo and Up button still
// match the current place, so the user can go back.
bool CVMRemoteFolderChooserDialog::PopulateForPath(const char* path)
{
    DeleteDirectoryList(listing);
    // Cleared before the call below, which may throw: otherwise the destructor or the next call
    // would delete the old listing a second time.
    listing = nullptr;
    shownFolders.clear();
    bool listed = false;
    try {
        listing = manager->GetLocalDirectoryListing(path, false);
        listed = true;
    } catch (CVException& e) {
        ReportFailure(e, "CVMRemoteFolderChooserDialog::PopulateForPath", "Error obtaining remote directory listing");
    }
    if (listing != nullptr) {
        for (DirectoryEntry* entry = listing->BeginIteration(); entry != nullptr; entry = listing->NextItem(entry)) {
            if (entry->isDirectory) {
                shownFolders.push_back(entry->GetPath());
            }
        }
    }
    // Sorted before the rows are inserted, so that row n of the list is shownFolders[n];
    // SelectedFolderName depends on this match.
    SortFolderNames(shownFolders);

    folderList->Freeze();
    folderList->DeleteAllItems();
    long row = 0;
    for (const std::string& name : shownFolders) {
        folderList->InsertItem(row++, wxString::FromUTF8(name.c_str()), 0);
    }
    folderList->Thaw();

    pathCombo->Clear();
    IMonitorAppServices* services = GetMonitorAppServices();
    const char* serviceName = services != nullptr ? services->GetGatewayServiceName() : "";
    // Inserted even when the name is empty, because this row stands for the top and the index
    // arithmetic of OnComboSelect counts it.
    pathCombo->Insert(wxString::FromUTF8(serviceName != nullptr ? serviceName : ""), 0);
    for (int i = 0; i < pathComponents.Count(); ++i) {
        // Inserting at 0 puts the deepest folder first: components "home", "data" give the rows
        // "data", "home", service name.
        pathCombo->Insert(wxString::FromUTF8(*pathComponents.GetAt(i)), 0);
    }
    // Setting the selection from code sends no combo event, so this does not lead back into
    // OnComboSelect.
    pathCombo->SetSelection(0);
    upButton->Enable(pathComponents.Count() > 0);
    return listed;
}

// Returns null when no row is selected (GetFirstSelected gives -1). The pointer refers into
// shownFolders, so it is valid only until the next PopulateForPath clears that vector.
const char* CVMRemoteFolderChooserDialog::SelectedFolderName()
{
    long row = folderList->GetFirstSelected();
    if (row < 0 || static_cast<size_t>(row) >= shownFolders.size()) {
        return nullptr;
    }
    return shownFolders[static_cast<size_t>(row)].c_str();
}

void CVMRemoteFolderChooserDialog::SetStartFolder(const wxString& path)
{
    startFolder = path.utf8_str().data();
}

void CVMRemoteFolderChooserDialog::RemoveLastComponent()
{
    int count = pathComponents.Count();
    if (count > 0) {
        pathComponents.RemoveAt(count - 1);
    }
}

bool CVMRemoteFolderChooserDialog::TransferDataToWindow()
{
    try {
        // Fetched before any path is composed, since ComposePathComponents chooses the separator
        // and the form of the top by platform.
        platform = manager->GetPlatform();
    } catch (CVException& e) {
        ReportFailure(e, "CVMRemoteFolderChooserDialog::TransferDataToWindow", "Error obtaining remote platform");
        return false;
    }
    // Down from the top to the start folder, as far as its folders are there: a listing of a
    // folder that does not exist (a cache folder not made yet, a home the service's machine does
    // not have) would show an empty folder the user could not find again.
    if (!startFolder.empty()) {
        // Starts again from the top, or the start folder would be appended to the place left by an
        // earlier showing. Without a start folder that earlier place is kept.
        while (pathComponents.Count() > 0) {
            RemoveLastComponent();
        }
    }
    PopulateForPath(ComposePathComponents());
    for (const std::string& component : FolderChooserComponents(startFolder, platform == kWindowsPlatform)) {
        // shownFolders holds the level listed last, so each component is checked against its
        // parent's folders before it is entered. For "/home/data/cache" without a "cache" folder,
        // the walk lists "/", "/home" and "/home/data" and stays there.
        if (std::find(shownFolders.begin(), shownFolders.end(), component) == shownFolders.end()) {
            break;
        }
        pathComponents.Append(component.c_str());
        if (!PopulateForPath(ComposePathComponents())) {
            break;
        }
    }
    return true;
}

bool CVMRemoteFolderChooserDialog::TransferDataFromWindow()
{
    const char* selected = SelectedFolderName();
    // A highlighted folder counts as the choice without being opened; with none highlighted, the
    // choice is the folder being shown.
    if (selected != nullptr) {
        pathComponents.Append(selected);
    }
    return true;
}

void CVMRemoteFolderChooserDialog::OnListActivate(wxListEvent&)
{
    const char* selected = SelectedFolderName();
    if (selected == nullptr) {
        return;
    }
    // Appended before repopulating, because PopulateForPath clears the vector that selected points
    // into.
    pathComponents.Append(selected);
    PopulateForPath(ComposePathComponents());
}

void CVMRemoteFolderChooserDialog::OnUp(wxCommandEvent&)
{
    RemoveLastComponent();
    PopulateForPath(ComposePathComponents());
}

void CVMRemoteFolderChooserDialog::OnComboSelect(wxCommandEvent&)
{
    // Row 0 is the current folder and each row below it is one level further up, so the index is
    // the number of components to drop. With "data", "home", service name, choosing row 2 removes
    // both and lands at the top.
    int levels = pathCombo->GetSelection();
    if (levels == wxNOT_FOUND) {
        return;
    }
    for (int i = 0; i < levels; ++i) {
        RemoveLastComponent();
    }
    PopulateForPath(ComposePathComponents());
}

void CVMRemoteFolderChooserDialog::OnCreateFolder(wxCommandEvent&)
{
    wxString typed;
    // Repeats until the folder is created or the user cancels. The typed name is kept outside the
    // loop, so after a failure the prompt opens with it for correction.
    for (;;) {
        wxTextEntryDialog ask(this, "Please enter a name for the new folder:", "New Folder", typed,
                              wxOK | wxCANCEL | wxCENTRE);
        if (ShowMonitorModal(ask) != wxID_OK) {
            return;
        }
        typed = ask.GetValue();
        CStr name(typed.ToUTF8().data());
        // At the top of a "/" service the composed path is "/" already: no doubled separator.
        CStr parentPath = ComposePathComponents();
        CStr newPath;
        newPath.Format(strcmp(parentPath, "/") == 0 ? "%s%s" : "%s/%s", static_cast<const char*>(parentPath),
                       static_cast<const char*>(name));
        try {
            if (manager->CreateLocalDirectory(newPath)) {
                // The new folder becomes the current one, so pressing OK right away, with nothing
                // highlighted, chooses it.
                pathComponents.Append(name);
                PopulateForPath(ComposePathComponents());
                return;
            }
            ShowMonitorMessageBox(wxString::FromUTF8(newPath) +
                                      " could not be created: something of that name is there already.",
                                  "Error Creating Remote Folder", wxOK | wxCENTRE, this);
        } catch (CVException& e) {
            ReportFailure(e, "CVMRemoteFolderChooserDialog::OnCreateFolder", "Error creating new folder");
        }
    }
}
