// The page "Network Drive Settings" of one online disk (BucketSettingsPanel.h).
#include "BucketSettingsPanel.h"

#include <wx/checkbox.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/statbox.h>

#include "CVConfiguration.h"
#include "CVStaticText.h"
#include "DiskPageRules.h"
#include "EmbeddedImages.h"
#include "ImageFromVpm.h"
#include "StaticTextHelpers.h"

namespace {

// Both cache-validation choices send their event with this id.
const int kCacheChoiceId = 10201;

const char* const kCacheExplanation =
    "Corvane stores recently accessed files and directories locally to minimize network traffic. If you use the "
    "same online disk from multiple computers or use sync folders, Corvane is notified of changes made by other "
    "computers. Corvane will also check for changes at the interval you specify.";
// Starts with two line breaks because it is appended to kCacheExplanation and shown in the same
// control, as a paragraph of its own.
const char* const kSyncFoldersNote = "\n\nNote: You cannot change this setting while you have sync folders configured.";
const char* const kRetryExplanation =
    "If a network or file system error occurs while uploading, Corvane will retry automatically. You can configure "
    "the number of retries here. If the retry count is exceeded Corvane will move on to the next file to be "
    "uploaded.";

}  // namespace

BucketSettingsPanel::BucketSettingsPanel(wxWindow* parent, CVMConfigureDialog* owner, GlobalConfig* config,
                                         BucketConfig* pageDisk, BackupJobConfig* pageJob)
    : SettingsPanel(parent, owner, config, pageDisk, pageJob)
{
    // Named with its class because virtual dispatch does not reach a derived class from a
    // constructor.
    BucketSettingsPanel::Init();
}

const char* BucketSettingsPanel::GetPanelName()
{
    return "Network Drive Settings";
}

wxBitmap BucketSettingsPanel::GetPanelImage()
{
    return wxBitmap(ImageFromVpm(nfs_unmount_vpm));
}

const char* BucketSettingsPanel::GetPanelDesc()
{
    return "These settings apply only to this specific online disk, for both the network drive and automatic backup.";
}

void BucketSettingsPanel::Init()
{
    // Taken once, when the controls are built. If sync folders are added or removed in the working
    // copy afterwards, the note, the disabled choices and the value used by TransferDataToWindow
    // stay as they are until Init runs again.
    m_HasSyncFolders = disk != nullptr && disk->syncConfig.Count() > 0;
    wxString explanation = kCacheExplanation;
    // The text has to be complete before the control is made, because CreateStaticText is given
    // the wrap width together with it.
    if (m_HasSyncFolders) {
        explanation += kSyncFoldersNote;
    }
    SettingsPanel::Init();

    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Local Cache Validation");
    CVStaticText* explanationText = CreateStaticText(this, wxID_ANY, explanation, 8, 0, 400);
    box->Add(explanationText, 0, wxLEFT, 5);
    box->AddSpacer(10);
    // wxRB_GROUP opens a new group, and the next radio button made on the same parent without that
    // style joins it. Another radio button created between the two, or a changed order, would
    // alter which buttons exclude one another.
    onlyThisComputer = new wxRadioButton(this, kCacheChoiceId, "I use this online disk only on this computer",
                                         wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    box->Add(onlyThisComputer, 0, wxLEFT, 20);
    box->AddSpacer(10);
    multipleComputers = new wxRadioButton(this, kCacheChoiceId, "I use this online disk on multiple computers");
    box->Add(multipleComputers, 0, wxLEFT, 20);

    // The label, the number and the unit sit on a panel of their own, so that one Enable call
    // switches the whole row.
    intervalPanel = new wxPanel(this, wxID_ANY);
    auto* intervalRow = new wxBoxSizer(wxHORIZONTAL);
    intervalRow->AddSpacer(24);
    intervalRow->Add(new wxStaticText(intervalPanel, wxID_ANY, "Check for changes every:"), 0, wxALIGN_CENTER_VERTICAL);
    // Accepts 1 to 120 minutes. The 2 is just what the control starts with; TransferDataToWindow
    // replaces it.
    interval = new wxSpinCtrl(intervalPanel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS,
                              1, 120, 2);
    intervalRow->Add(interval, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
    intervalRow->Add(new wxStaticText(intervalPanel, wxID_ANY, "minutes"), 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
    intervalPanel->SetSizer(intervalRow);
    box->Add(intervalPanel, 0, wxTOP | wxBOTTOM, 5);
    currentSizer->Add(box, 0, wxEXPAND);

    // Only the explanation and the two choices are locked. The interval row is left alone, so with
    // sync folders the user can still set how often changes are looked for.
    if (m_HasSyncFolders) {
        explanationText->Disable();
        onlyThisComputer->Disable();
        multipleComputers->Disable();
    }

    currentSizer->AddSpacer(15);
    auto* retryRow = new wxBoxSizer(wxHORIZONTAL);
    retryRow->Add(new wxStaticText(this, wxID_ANY, "Retry failed uploads:"), 0, wxALIGN_CENTER_VERTICAL);
    // 0 to 100 is accepted, and 0 is a valid entry. The starting 5 is replaced by the stored count
    // in TransferDataToWindow.
    retries =
        new wxSpinCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, 0, 100, 5);
    retryRow->Add(retries, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
    retryRow->Add(new wxStaticText(this, wxID_ANY, "times"), 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
    currentSizer->Add(retryRow);
    currentSizer->AddSpacer(5);
    currentSizer->Add(CreateStaticText(this, wxID_ANY, kRetryExplanation, 8, 0, 400), 0, wxLEFT, 20);
    currentSizer->AddSpacer(20);
    uploadResume = new wxCheckBox(this, wxID_ANY, "Enable upload resume for large files");
    currentSizer->Add(uploadResume);
    currentSizer->AddSpacer(10);
    deltaUpdates = new wxCheckBox(this, wxID_ANY, "Only upload changed portions of large files");
    currentSizer->Add(deltaUpdates);

    // Both radio buttons share the id, so this one binding covers both, and the handler has to ask
    // the controls which choice holds.
    Bind(wxEVT_RADIOBUTTON, &BucketSettingsPanel::OnSharedBucketRadio, this, kCacheChoiceId);
}

bool BucketSettingsPanel::TransferDataToWindow()
{
    retries->SetValue(disk->retryCount.value);
    uploadResume->SetValue(disk->uploadResume.value);
    deltaUpdates->SetValue(disk->deltaUpdates.value);
    // The disk stores one number for two controls, the choice and the minutes.
    // ShowCacheCheckInterval splits it and takes the sync folders into account;
    // StoreCacheCheckInterval is its counterpart in TransferDataFromWindow. A change to one of
    // them needs a matching change to the other.
    const CacheValidationChoice choice = ShowCacheCheckInterval(disk->cacheCheckInterval.value, m_HasSyncFolders);
    onlyThisComputer->SetValue(choice.onlyThisComputer);
    multipleComputers->SetValue(!choice.onlyThisComputer);
    interval->SetValue(choice.minutes);
    // SetValue on a radio button sends no event, so OnSharedBucketRadio does not run here and the
    // row has to be switched by hand.
    intervalPanel->Enable(!choice.onlyThisComputer);
    return true;
}

void BucketSettingsPanel::OnSharedBucketRadio(wxCommandEvent&)
{
    // Disabling the row leaves its number in place: a user who enters 15, picks the single
    // computer and then goes back finds 15 again.
    intervalPanel->Enable(multipleComputers->GetValue());
}

// Writes into the working copy without checks of its own; the ranges come from the spin controls.
bool BucketSettingsPanel::TransferDataFromWindow()
{
    if (retries != nullptr) {
        disk->retryCount.Set(retries->GetValue());
    }
    if (uploadResume != nullptr) {
        disk->uploadResume.Set(uploadResume->GetValue());
    }
    if (deltaUpdates != nullptr) {
        disk->deltaUpdates.Set(deltaUpdates->GetValue());
    }
    // Both controls are needed, since they are stored as one value; if either is missing, the
    // stored interval stays as it was. With "multiple computers" and 15 minutes, the choice handed
    // over is {false, 15}. The second radio button is not read, being the opposite of the first.
    if (onlyThisComputer != nullptr && interval != nullptr) {
        disk->cacheCheckInterval.Set(
            StoreCacheCheckInterval(CacheValidationChoice{onlyThisComputer->GetValue(), interval->GetValue()}));
    }
    return true;
}
