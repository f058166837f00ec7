// The page "Previous Versions" of one online disk (PreviousVersionsPanel.h).
#include "PreviousVersionsPanel.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/spinctrl.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "CVConfiguration.h"
#include "CVMConfigureDialog.h"
#include "DiskPageRules.h"
#include "EmbeddedImages.h"
#include "ImageFromVpm.h"
#include "PrevVerIgnoreDialogs.h"
#include "MonitorMessageBox.h"

namespace {

// Given in place of the dialogs' default style; the resize border lets the user enlarge the
// pattern text and the folder tree.
const long kDialogStyle = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER;

// The control keeps its number between minimum and maximum, so code reading it needs no range
// check. The initial number stands until a transfer sets another.
wxSpinCtrl* NumberField(wxWindow* parent, int minimum, int maximum, int initial)
{
    return new wxSpinCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, minimum,
                          maximum, initial);
}

// One row: its parts centred vertically, 5 pixels apart.
wxBoxSizer* Row(std::initializer_list<wxWindow*> parts)
{
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    bool first = true;
    for (wxWindow* part : parts) {
        // The first part gets no border side, so the 5 has no effect on it; the others get it on
        // their left. Three parts therefore have two gaps, and none at the row's edge.
        row->Add(part, 0, wxALIGN_CENTER_VERTICAL | (first ? 0 : wxLEFT), 5);
        first = false;
    }
    return row;
}

// ShowLimit decides both the tick and the number from the stored value and the number now in the
// field. The field is therefore read before it is overwritten.
void ShowLimitIn(wxCheckBox* box, wxSpinCtrl* field, int stored)
{
    const LimitChoice choice = ShowLimit(stored, field->GetValue());
    box->SetValue(choice.checked);
    field->SetValue(choice.value);
}

// The counterpart of ShowLimitIn. The caller supplies the value for an unticked box because it is
// not the same for all the limits.
int StoredLimitOf(wxCheckBox* box, wxSpinCtrl* field, int whenUnchecked)
{
    return StoreLimit(LimitChoice{box->GetValue(), field->GetValue()}, whenUnchecked);
}

}  // namespace

PreviousVersionsPanel::PreviousVersionsPanel(wxWindow* parent, CVMConfigureDialog* owner, GlobalConfig* config,
                                             BucketConfig* pageDisk, BackupJobConfig* pageJob)
    : SettingsPanel(parent, owner, config, pageDisk, pageJob)
{
    // Named with its class because a constructor cannot reach a derived override; it makes the
    // controls that the transfer methods rely on.
    PreviousVersionsPanel::Init();
}

const char* PreviousVersionsPanel::GetPanelName()
{
    return "Previous Versions";
}

wxBitmap PreviousVersionsPanel::GetPanelImage()
{
    return wxBitmap(ImageFromVpm(save_all_vpm));
}

const char* PreviousVersionsPanel::GetPanelDesc()
{
    return "Corvane can optionally keep copies of previous versions of files when they are modified or deleted. This "
           "allows you to restore an earlier version if a file is accidentally deleted or overwritten.";
}

void PreviousVersionsPanel::Init()
{
    // Has to precede the rest, which adds its boxes to currentSizer.
    SettingsPanel::Init();

    auto* keepBox = new wxStaticBoxSizer(wxVERTICAL, this, "What to keep");
    wxWindow* keepParent = keepBox->GetStaticBox();
    keepUpdated = new wxCheckBox(keepParent, wxID_ANY, "Keep previous versions of changed files");
    keepBox->Add(keepUpdated, 0, wxALL, 5);
    keepDeleted = new wxCheckBox(keepParent, wxID_ANY, "Keep previous versions of deleted files");
    keepBox->Add(keepDeleted, 0, wxLEFT | wxRIGHT | wxBOTTOM, 5);

    // These rows share a panel so that a single Enable call covers them all. The two keep boxes
    // stay outside it, so that they can be ticked again, and so do the age and count limits
    // further down, which remain usable either way.
    options = new wxPanel(keepParent, wxID_ANY);
    auto* optionRows = new wxBoxSizer(wxVERTICAL);
    // The order of the labels must agree with kAllFilesEntry and kSimpleBackupOnlyEntry, through
    // which the transfer methods set and read the selection.
    const wxString whichChoices[] = {"All files", "Simple Backup files only"};
    whichFiles = new wxChoice(options, wxID_ANY, wxDefaultPosition, wxDefaultSize, 2, whichChoices);
    optionRows->Add(Row({new wxStaticText(options, wxID_ANY, "Keep previous versions for:"), whichFiles}), 0, wxBOTTOM,
                    5);
    limitSize = new wxCheckBox(options, wxID_ANY, "Don't keep previous versions for files over");
    // The lowest number is 1, so the 0 that TransferDataFromWindow passes for an unticked box
    // cannot be mistaken for a size entered here.
    maxSize = NumberField(options, 1, 1000000, 100);
    optionRows->Add(Row({limitSize, maxSize, new wxStaticText(options, wxID_ANY, "MB in size")}), 0, wxBOTTOM, 5);
    excludeTypes = new wxCheckBox(options, wxID_ANY, "Don't keep certain types of files");
    selectTypes = new wxButton(options, wxID_ANY, "Select Types");
    optionRows->Add(Row({excludeTypes, selectTypes}), 0, wxBOTTOM, 5);
    excludeFolders = new wxCheckBox(options, wxID_ANY, "Don't keep files in certain folders");
    selectFolders = new wxButton(options, wxID_ANY, "Select Folders");
    optionRows->Add(Row({excludeFolders, selectFolders}), 0, wxBOTTOM, 5);
    options->SetSizer(optionRows);
    keepBox->Add(options, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 5);
    currentSizer->Add(keepBox, 0, wxEXPAND | wxBOTTOM, 5);

    auto* howLongBox = new wxStaticBoxSizer(wxVERTICAL, this, "How long to keep it");
    wxWindow* howLongParent = howLongBox->GetStaticBox();
    limitAge = new wxCheckBox(howLongParent, wxID_ANY, "Remove previous versions after");
    // Also starts at 1, which keeps the -1 passed for an unticked age limit apart from any number
    // of days.
    maxAge = NumberField(howLongParent, 1, 10000, 60);
    howLongBox->Add(Row({limitAge, maxAge, new wxStaticText(howLongParent, wxID_ANY, "days")}), 0, wxALL, 5);
    limitMinCount = new wxCheckBox(howLongParent, wxID_ANY, "Keep at least");
    minCount = NumberField(howLongParent, 1, 1000, 1);
    howLongBox->Add(
        Row({limitMinCount, minCount,
             new wxStaticText(howLongParent, wxID_ANY, "previous versions of each file (regardless of age)")}),
        0, wxLEFT | wxRIGHT | wxBOTTOM, 5);
    limitMaxCount = new wxCheckBox(howLongParent, wxID_ANY, "Keep at most");
    maxCount = NumberField(howLongParent, 1, 1000, 5);
    howLongBox->Add(
        Row({limitMaxCount, maxCount,
             new wxStaticText(howLongParent, wxID_ANY, "previous versions of each file (regardless of age)")}),
        0, wxLEFT | wxRIGHT | wxBOTTOM, 5);
    currentSizer->Add(howLongBox, 0, wxEXPAND);

    // One handler serves both boxes, because the options depend on the two together.
    keepUpdated->Bind(wxEVT_CHECKBOX, &PreviousVersionsPanel::OnKeepCheckboxChanged, this);
    keepDeleted->Bind(wxEVT_CHECKBOX, &PreviousVersionsPanel::OnKeepCheckboxChanged, this);
    selectTypes->Bind(wxEVT_BUTTON, &PreviousVersionsPanel::OnOpenIgnoreTypes, this);
    selectFolders->Bind(wxEVT_BUTTON, &PreviousVersionsPanel::OnOpenIgnoreFolders, this);
}

bool PreviousVersionsPanel::TransferDataToWindow()
{
    const ConfigArchiveSettings& archive = disk->archiveConfig;
    const ConfigArchiveCleanup& cleanup = disk->archiveCleanupConfig;
    // Any stored flag other than kArchiveSimpleBackupOnly is shown as "All files", and the next
    // transfer from the window then stores it as kArchiveAllFiles.
    whichFiles->SetSelection(disk->archiveFlag.value == kArchiveSimpleBackupOnly ? kSimpleBackupOnlyEntry
                                                                                 : kAllFilesEntry);
    keepUpdated->SetValue(archive.archiveUpdated.value);
    keepDeleted->SetValue(archive.archiveDeleted.value);
    excludeTypes->SetValue(archive.enableExcludeTypes.value);
    excludeFolders->SetValue(archive.enableExcludeFolders.value);
    ShowLimitIn(limitSize, maxSize, archive.maxArchiveSize.value);
    ShowLimitIn(limitAge, maxAge, cleanup.archiveDuration.value);
    ShowLimitIn(limitMinCount, minCount, cleanup.minArchiveCount.value);
    ShowLimitIn(limitMaxCount, maxCount, archive.maxArchiveCount.value);
    // Set here because filling the check boxes from code sends no event, so OnKeepCheckboxChanged
    // does not run for it.
    options->Enable(keepUpdated->GetValue() || keepDeleted->GetValue());
    return true;
}

// Disabled options are written like the others, so clearing both keep boxes loses none of them.
// The excluded types and folders are not written here, only whether they apply: their dialogs
// store the lists themselves.
bool PreviousVersionsPanel::TransferDataFromWindow()
{
    ConfigArchiveSettings& archive = disk->archiveConfig;
    ConfigArchiveCleanup& cleanup = disk->archiveCleanupConfig;
    disk->archiveFlag.Set(whichFiles->GetSelection() == kSimpleBackupOnlyEntry ? kArchiveSimpleBackupOnly
                                                                               : kArchiveAllFiles);
    archive.archiveUpdated.Set(keepUpdated->GetValue());
    archive.archiveDeleted.Set(keepDeleted->GetValue());
    archive.enableExcludeTypes.Set(excludeTypes->GetValue());
    archive.enableExcludeFolders.Set(excludeFolders->GetValue());
    archive.maxArchiveSize.Set(StoredLimitOf(limitSize, maxSize, 0));
    // Only the age limit uses -1 for an unticked box; the size and both counts use 0. Swapping
    // them would store another value for "no limit" than the one used for that setting.
    cleanup.archiveDuration.Set(StoredLimitOf(limitAge, maxAge, -1));
    cleanup.minArchiveCount.Set(StoredLimitOf(limitMinCount, minCount, 0));
    archive.maxArchiveCount.Set(StoredLimitOf(limitMaxCount, maxCount, 0));
    return true;
}

void PreviousVersionsPanel::OnKeepCheckboxChanged(wxCommandEvent&)
{
    // One ticked box is enough to make the options usable; they are greyed only when neither kind
    // of previous version is kept.
    options->Enable(keepUpdated->GetValue() || keepDeleted->GetValue());
}

void PreviousVersionsPanel::OnOpenIgnoreTypes(wxCommandEvent&)
{
    PrevVerIgnoreTypesDialog types(this, wxID_ANY, "Previous Versions Configuration: Excluded File Types",
                                   wxDefaultPosition, wxSize(400, 400), kDialogStyle, "dialogBox");
    // The size is already fixed by the constructor and Init does not change it, so the dialog can
    // be centred before its controls exist.
    types.CentreOnParent(wxBOTH);
    // Init has to come before showing, as it supplies the disk and the controls that the first
    // transfer uses. OK then writes straight to this page's disk settings, without waiting for the
    // page's own transfer.
    types.Init(dialog->GetManager(), disk);
    ShowMonitorModal(types);
}

void PreviousVersionsPanel::OnOpenIgnoreFolders(wxCommandEvent&)
{
    PrevVerIgnoreFoldersDialog folders(this, wxID_ANY, "Previous Versions Configuration: Excluded Folders",
                                       wxDefaultPosition, wxSize(600, 400), kDialogStyle, "dialogBox");
    folders.CentreOnParent(wxBOTH);
    // This reads the disk's top folders from the service, so the dialog appears only once that has
    // finished. The dialog is a local object and is destroyed when this handler returns; the
    // chosen folders remain in the disk settings.
    folders.Init(dialog->GetManager(), disk);
    ShowMonitorModal(folders);
}
