// The configuration window's "Application Settings" page (AppOptionsPanel.h).
#include "AppOptionsPanel.h"

#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include "CVConfiguration.h"
#include "CVException.h"
#include "CVMConfigureDialog.h"
#include "CVMPathValidator.h"
#include "CVMRemoteFolderChooserDialog.h"
#include "CVStaticText.h"
#include "EmbeddedImages.h"
#include "ExceptionMessageBox.h"
#include "GlobalSettingsRules.h"
#include "ICVManager.h"
#include "ImageFromVpm.h"
#include "MonitorMessageBox.h"
#include "StaticTextHelpers.h"
#include "VelmorDebug.h"
#include "VelmorPlatform.h"

namespace {

// Turns field text into the UTF-8 form the configuration holds; TransferDataToWindow goes the
// other way with FromUTF8. The buffer from utf8_str() lasts only until the end of the return
// statement, so the CStr has to be built within that same expression.
CStr Utf8(const wxString& text)
{
    return CStr(static_cast<const char*>(text.utf8_str()));
}

wxStaticText* Label(wxWindow* parent, const char* text)
{
    return new wxStaticText(parent, wxID_ANY, text);
}

}  // namespace

wxBEGIN_EVENT_TABLE(AppOptionsPanel, SettingsPanel)
    EVT_BUTTON(AppOptionsPanel::ID_BROWSE_CACHE, AppOptionsPanel::OnBrowseCacheDir)
        EVT_BUTTON(AppOptionsPanel::ID_LOGOUT, AppOptionsPanel::OnLogout) wxEND_EVENT_TABLE()

            AppOptionsPanel::AppOptionsPanel(wxWindow* parent, CVMConfigureDialog* owner, GlobalConfig* config,
                                             BucketConfig* pageDisk, BackupJobConfig* pageJob)
    : SettingsPanel(parent, owner, config, pageDisk, pageJob)
{
    // The qualified name picks this class's Init, the one virtual dispatch would also reach at
    // this stage. The control pointers have been set to null by their member initializers before
    // it runs.
    AppOptionsPanel::Init();
}

wxBitmap AppOptionsPanel::GetPanelImage()
{
    return wxBitmap(ImageFromVpm(kcmsystem_vpm));
}

void AppOptionsPanel::Init()
{
    SettingsPanel::Init();
    auto* column = new wxBoxSizer(wxVERTICAL);
    auto* grid = new wxFlexGridSizer(2, 5, 5);
    // Only the second column takes extra width, so the fields added with wxEXPAND widen with the
    // window while the labels keep their size.
    grid->AddGrowableCol(1);
    const int labelFlags = wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL;

    grid->Add(Label(this, "Computer Name:"), 0, labelFlags);
    computerNameField = new wxTextCtrl(this, wxID_ANY);
    computerNameField->SetMinSize(wxSize(200, -1));
    grid->Add(computerNameField, 0, wxEXPAND);
    // The grid fills cell by cell, two to a row, so a blank row takes two spacers. With only one,
    // each later label would land in the field column and its field in the label column.
    grid->Add(10, 10);
    grid->Add(10, 10);

    grid->Add(Label(this, "Keep Activity Log:"), 0, labelFlags);
    wxArrayString durations;
    // The labels keep the order of kLogDurationEntries, because the transfer methods translate
    // between a duration and its position in this list. Sorting or filtering them here would make
    // a selection stand for another duration.
    for (int i = 0; i < kLogDurationEntryCount; ++i) {
        durations.Add(kLogDurationEntries[i].label);
    }
    // The entry for 30 is just a starting selection; TransferDataToWindow replaces it with the
    // configured duration.
    logDurationList = new wxComboBox(this, wxID_ANY, durations[LogDurationPosition(30)], wxDefaultPosition,
                                     wxDefaultSize, durations, wxCB_READONLY);
    grid->Add(logDurationList);
    grid->Add(10, 10);
    grid->Add(10, 10);

    grid->Add(Label(this, "Cache Directory:"), 0, labelFlags);
    auto* cacheRow = new wxBoxSizer(wxHORIZONTAL);
    cacheDirectoryField = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0,
                                         CVMPathValidator(PathWithoutRefusedCharacters, dialog->GetManager()));
    cacheRow->Add(cacheDirectoryField, 1, wxALIGN_CENTER_VERTICAL);
    cacheRow->AddSpacer(5);
    browseButton = new wxButton(this, ID_BROWSE_CACHE, "Browse...");
    cacheRow->Add(browseButton, 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(cacheRow, 0, wxEXPAND);
    // An empty first cell puts the explanation in the second column, beneath the field it
    // describes.
    grid->AddSpacer(0);
    grid->Add(CreateStaticText(this, wxID_ANY,
                               "Copies of recently accessed files are stored in this directory so that they don't "
                               "need to be downloaded again. You can change the location to a different drive with "
                               "more space if desired.",
                               8, 0, 350));
    grid->Add(10, 10);
    grid->Add(10, 10);

    grid->Add(Label(this, "Remove Configuration:"), 0, labelFlags);
    logoutButton = new wxButton(this, ID_LOGOUT, "Remove Configuration");
    grid->Add(logoutButton);
    grid->Add(5, 5);
    grid->Add(CreateStaticText(this, wxID_ANY,
                               "Removing the configuration will remove all of your Corvane configuration settings "
                               "from this computer and run the First Time Setup Wizard.",
                               8, 0, 350));
    column->Add(grid, 0, wxEXPAND);

    // Automatic update installation exists for a Windows service only; a failed query answers 0.
    if (dialog->GetManager()->GetPlatform() == PlatformWindows) {
        column->AddSpacer(10);
        // On other platforms the pointer stays null, which is why both transfer methods test it
        // before use and leave enableUpdateInstall as it was.
        updateInstallBox = new wxCheckBox(this, wxID_ANY, "Download and install updates automatically");
        column->Add(updateInstallBox, 0, wxLEFT, 10);
    }
    currentSizer->Add(column, 0, wxEXPAND);
}

// Fills the controls from the working copy. ChangeValue sets a text field without sending a
// text-changed event, so loading the page does not look like typing by the user.
bool AppOptionsPanel::TransferDataToWindow()
{
    if (cacheDirectoryField != nullptr) {
        cacheDirectoryField->ChangeValue(wxString::FromUTF8(configuration->cacheDirectory.value));
    }
    if (logDurationList != nullptr) {
        logDurationList->SetSelection(LogDurationPosition(configuration->logDuration.value));
    }
    if (updateInstallBox != nullptr) {
        updateInstallBox->SetValue(configuration->enableUpdateInstall.value);
    }
    if (computerNameField != nullptr) {
        computerNameField->ChangeValue(wxString::FromUTF8(configuration->computerName.value));
    }
    return true;
}

// The folder comes first because it is the one value that can be refused. Both failure returns lie
// ahead of the first Set, so a new check that can fail belongs up here too, or a refused pass
// would leave some values written.
bool AppOptionsPanel::TransferDataFromWindow()
{
    if (cacheDirectoryField != nullptr) {
        // The same normalised string is both checked and stored, so the folder that was accepted
        // is exactly the one that reaches the configuration.
        CStr folder = CacheFolderWithSeparator(Utf8(cacheDirectoryField->GetValue()));
        bool accepted = false;
        try {
            // The working copy still holds the previous folder here, since Set runs only after
            // acceptance, so the check receives both the entered folder and the current one.
            accepted = CheckCacheFolder(dialog->GetManager(), folder, configuration->cacheDirectory.value);
        } catch (CVException& e) {
            e.AddStackTrace("AppOptionsPanel", __LINE__, "AppOptionsPanel::TransferDataFromWindow");
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "%s", "Unable to check the cache directory");
            ShowExceptionMessageBox(ExceptionError, e, "Unable to check the cache directory", nullptr);
            // A failed check counts as a refusal: the folder's state is unknown, so the user stays
            // on the page with the entered text intact and can try again.
            return false;
        }
        if (!accepted) {
            ShowMonitorMessageBox("The cache directory must be empty.  Please choose a different directory.",
                                  "Invalid Cache Directory", wxOK | wxICON_ERROR, nullptr);
            return false;
        }
        configuration->cacheDirectory.Set(folder);
    }
    if (logDurationList != nullptr) {
        // Turns the list position back into a duration, the reverse of LogDurationPosition in
        // TransferDataToWindow.
        configuration->logDuration.Set(LogDurationForPosition(logDurationList->GetSelection()));
    }
    if (updateInstallBox != nullptr) {
        configuration->enableUpdateInstall.Set(updateInstallBox->GetValue());
    }
    if (computerNameField != nullptr) {
        configuration->computerName.Set(Utf8(computerNameField->GetValue()));
    }
    return true;
}

void AppOptionsPanel::OnBrowseCacheDir(wxCommandEvent&)
{
    CVMRemoteFolderChooserDialog chooser(dialog->GetManager(), this, wxID_ANY, "Cache Folder Selection",
                                         "Select a folder to store the Corvane cache files:", wxDefaultPosition,
                                         wxSize(400, 400), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
    // Where the user is likely to look: the folder the field names, else home.
    wxString shown = cacheDirectoryField->GetValue();
    chooser.SetStartFolder(shown.IsEmpty() ? wxGetHomeDir() : shown);
    if (ShowMonitorModal(chooser) == wxID_OK) {
        // Choosing a folder changes only the field. The folder is checked and stored when the page
        // is transferred, just as if it had been typed; cancelling leaves the field alone.
        cacheDirectoryField->ChangeValue(chooser.GetPath());
    }
}

void AppOptionsPanel::OnLogout(wxCommandEvent&)
{
    // The window does the whole removal. This is the handler's last statement, so no member of the
    // page is touched after it.
    dialog->Logout();
}
