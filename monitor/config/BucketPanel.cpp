// The page of one configured online disk (BucketPanel.h).
#include "BucketPanel.h"

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "BucketUpgradeDialog.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVMConfigureDialog.h"
#include "CVStaticText.h"
#include "DiskPanelRules.h"
#include "EmbeddedImages.h"
#include "ICVManager.h"
#include "ImageFromVpm.h"
#include "MonitorMessageBox.h"
#include "PanelFailure.h"
#include "StaticTextHelpers.h"

namespace {

// A minimum width for the page's boxes, not a fixed one. A row holds a picture, a gap of 10 and
// text up to 430 wide, so with a picture wider than 10 the row needs more than 450 and the box
// grows to fit.
const int kBoxWidth = 450;
const int kTextWrap = 430;
const int kDescriptionWrap = 460;

// A vertical static box of the page with its minimum width.
wxStaticBoxSizer* NewBox(wxWindow* panel, const char* title)
{
    auto* box = new wxStaticBoxSizer(wxVERTICAL, panel, title);
    // The height of 1 leaves the real height to the contents; just the width is meant to hold the
    // boxes to a common size.
    box->SetMinSize(wxSize(kBoxWidth, 1));
    return box;
}

wxStaticBitmap* Picture(wxWindow* parent, uint32_t* image)
{
    return new wxStaticBitmap(parent, wxID_ANY, wxBitmap(ImageFromVpm(image)), wxDefaultPosition, wxDefaultSize, 0,
                              "staticBitmap");
}

}  // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(BucketPanel, SettingsPanel)
    EVT_BUTTON(BucketPanel::ID_REMOVE, BucketPanel::OnRemoveBucket)
    EVT_BUTTON(BucketPanel::ID_DELETE, BucketPanel::OnDeleteBucket)
    EVT_BUTTON(BucketPanel::ID_UPGRADE, BucketPanel::OnUpgradeBucket)
wxEND_EVENT_TABLE()
// clang-format on

BucketPanel::BucketPanel(wxWindow* parent, CVMConfigureDialog* owner, GlobalConfig* config, BucketConfig* pageDisk,
                         BackupJobConfig* pageJob)
    : SettingsPanel(parent, owner, config, pageDisk, pageJob)
{
    // Checked before the controls are built, because the other methods dereference disk without
    // testing it again.
    if (pageDisk == nullptr) {
        CV_THROW(xAssertFailed, "bucketConfig != NULL");
    }
    // Named with its class because a virtual call made in a constructor does not reach an override
    // in a derived class; a class built on this one has to run its own Init.
    BucketPanel::Init();
}

wxBitmap BucketPanel::GetPanelImage()
{
    return wxBitmap(ImageFromVpm(trashcan_empty_vpm));
}

// Builds the controls once, with fixed texts and no disk data. What depends on the disk is filled
// in by TransferDataToWindow, so the page is not ready to show until that has run.
void BucketPanel::Init()
{
    // The base part comes first, since the boxes below are added to currentSizer and stand under
    // what the base put there.
    SettingsPanel::Init();

    upgradeBox = NewBox(this, "Upgrade Online Disk");
    // Controls inside a static box are made as children of the box itself, not of the panel. Their
    // button events still reach the panel's event table, because command events travel up from
    // parent to parent.
    wxWindow* upgradeParent = upgradeBox->GetStaticBox();
    auto* upgradeRow = new wxBoxSizer(wxHORIZONTAL);
    upgradeRow->Add(Picture(upgradeParent, duparrow32_vpm));
    upgradeRow->AddSpacer(10);
    upgradeRow->Add(CreateStaticText(upgradeParent, wxID_ANY,
                                     "This online disk uses an older format. Corvane 2.0 and later supports a newer "
                                     "format with additional features. You can upgrade this disk to the Corvane 2.0 "
                                     "format to enable these features. Note: This may take several hours to complete "
                                     "for a large online disk.",
                                     8, 0, kTextWrap));
    upgradeBox->Add(upgradeRow);
    upgradeBox->Add(new wxButton(upgradeParent, ID_UPGRADE, "Upgrade to Corvane 2.0 Online Disk"), 0,
                    wxALIGN_RIGHT | wxRIGHT, 5);
    // Added for a disk of either layout and kept in upgradeBox, so that TransferDataToWindow can
    // show or hide it without rebuilding the page.
    currentSizer->Add(upgradeBox);

    wxStaticBoxSizer* disconnectBox = NewBox(this, "Disconnect Online Disk");
    wxWindow* disconnectParent = disconnectBox->GetStaticBox();
    auto* disconnectRow = new wxBoxSizer(wxHORIZONTAL);
    disconnectRow->Add(Picture(disconnectParent, connect_creating_vpm));
    disconnectRow->AddSpacer(10);
    auto* disconnectGroup = new wxBoxSizer(wxVERTICAL);
    disconnectText = CreateStaticText(disconnectParent, wxID_ANY,
                                      "If you no longer need to access this online disk on this computer you can "
                                      "disconnect it. Any disk settings and backup job configurations will be lost.  "
                                      "Your remote data will not be affected.",
                                      8, 0, kTextWrap);
    disconnectGroup->Add(disconnectText);
    disconnectGroup->AddSpacer(15);
    disconnectGroup->Add(new wxButton(disconnectParent, ID_REMOVE, "Disconnect Online Disk"), 0, wxALIGN_RIGHT);
    disconnectRow->Add(disconnectGroup);
    disconnectBox->Add(disconnectRow);
    currentSizer->Add(disconnectBox);

    // The field is kept because OnDeleteBucket hands it to ConfirmDeletion, which reads the typed
    // word from it. The button gets ID_DELETE, the id this page's event table ties to
    // OnDeleteBucket.
    confirmationField = AddDeleteBox(this, currentSizer, ID_DELETE);
}

bool BucketPanel::TransferDataToWindow()
{
    // The last argument makes the sizer look for the box in nested sizers as well. Show only marks
    // the item; the gap closes, or the box gets its place, with the Layout call at the end.
    currentSizer->Show(upgradeBox, disk->GetType() == BucketTypeV1, true);
    // A disk displayed as "photos" gets the title "photos Online Disk". The texts are UTF-8 and
    // are converted explicitly, so that names with other than ASCII letters do not depend on the
    // locale.
    nameText->SetLabel(wxString::FromUTF8((disk->GetDisplayName() + " Online Disk").GetString()));
    CStr description;
    // The line break at the end puts the disk type on a second line of the same control.
    description.Format("Account: %s\n", disk->GetAccountName().GetString());
    descriptionText->SetLabel(wxString::FromUTF8(description.GetString()) +
                              wxString::FromUTF8(GetBucketTypeFieldString(disk)));
    // Wrap puts line breaks into the label as it is now, so it has to follow each SetLabel. It
    // also has to precede Layout, which needs the final height of the text.
    descriptionText->Wrap(kDescriptionWrap);
    Layout();
    return true;
}

// Static, so that a page without a BucketPanel can use it. The pointer is dereferenced at once and
// must not be null.
std::string BucketPanel::GetBucketTypeFieldString(BucketConfig* pageDisk)
{
    return BucketTypeFieldString(*pageDisk);
}

// Static and without state: the caller picks the sizer and the button id, and catches that id in
// its own event table. The returned field belongs to its parent window, so the caller keeps the
// pointer for ConfirmDeletion but must not delete it.
wxTextCtrl* BucketPanel::AddDeleteBox(wxWindow* panel, wxSizer* sizer, int deleteId)
{
    wxStaticBoxSizer* box = NewBox(panel, "Delete Online Disk");
    wxWindow* parent = box->GetStaticBox();
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(Picture(parent, cancel32_vpm));
    row->AddSpacer(10);
    row->Add(CreateStaticText(parent, wxID_ANY,
                              "You can delete this online disk and remove all of the files it contains. Note that "
                              "this may take some time for large disks. Once deleted you cannot recover the disk or "
                              "its contents. To confirm that you want to delete this disk, type the word CONFIRM in "
                              "the box below.",
                              8, 0, kTextWrap));
    box->Add(row);
    box->AddSpacer(20);
    auto* confirmRow = new wxBoxSizer(wxHORIZONTAL);
    confirmRow->Add(new wxStaticText(parent, wxID_ANY, "Confirmation:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
    auto* field = new wxTextCtrl(parent, wxID_ANY, "");
    confirmRow->Add(field, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
    confirmRow->Add(new wxButton(parent, deleteId, "Delete this online disk and files"), 0,
                    wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
    box->Add(confirmRow, 0, wxALIGN_RIGHT);
    sizer->Add(box);
    return field;
}

// Asks nothing of the service and changes nothing; it just decides. The typed word is checked
// first, and without it the final question is not put. The field is not emptied here, so a user
// who cancels the final question can press the button again without retyping the word.
bool BucketPanel::ConfirmDeletion(wxTextCtrl* confirmation, const BucketConfig& disk)
{
    const std::string name(disk.GetDisplayName().GetString());
    if (!IsDeletionConfirmed(std::string(confirmation->GetValue().utf8_str()))) {
        ShowMonitorMessageBox(wxString::FromUTF8(DeletionNeedsConfirmText(name)), "Confirmation needed",
                              wxOK | wxICON_ERROR);
        return false;
    }
    // Anything but OK counts as a refusal, so leaving the box in another way does not delete the
    // disk.
    return ShowMonitorMessageBox(wxString::FromUTF8(DeletionFinalQuestion(name)), "Final Confirmation",
                                 wxOK | wxCANCEL | wxICON_QUESTION) == wxOK;
}

void BucketPanel::OnRemoveBucket(wxCommandEvent&)
{
    // The message box answers with wxOK, a style flag, while a dialog run by ShowMonitorModal
    // answers with wxID_OK. The two constants differ and must not be swapped.
    if (ShowMonitorMessageBox(wxString::FromUTF8(RemovalQuestion(disk->GetDisplayName().GetString())),
                              "Confirmation Needed", wxOK | wxCANCEL | wxICON_QUESTION) != wxOK) {
        return;
    }
    // The result is not needed here, since no step follows; OnDeleteBucket has to look at it
    // before it goes on.
    dialog->RemoveBucket(disk);
}

// The order is the point of this method: both questions, then copies of what the deletion needs,
// then the disconnect, and the stored files last. Each step is reached only if the one before it
// succeeded.
void BucketPanel::OnDeleteBucket(wxCommandEvent&)
{
    if (!ConfirmDeletion(confirmationField, *disk)) {
        return;
    }
    // Taken before the disconnect: what the deletion names must not depend on the working copy.
    const BucketAccountType accountType = disk->GetAccountType();
    const CStr bucketName = disk->bucketName.value;
    const CStr accessKey = disk->accessKey.value;
    // Fetched before the disconnect too, so that the steps after it work with locals alone and
    // touch neither disk nor other members of the page.
    ICVManager* manager = dialog->GetManager();
    // A disk that is still configured (the disconnect was refused) keeps its files: a running
    // disk whose storage disappears under it would fail every operation.
    if (!dialog->RemoveBucket(disk)) {
        return;
    }
    // The disk has already left the configuration at this point, and a failure does not put it
    // back; the user is told that the deletion failed. Exceptions of types other than CVException
    // are not caught here.
    try {
        manager->DeleteBucket(accountType, bucketName, accessKey);
    } catch (CVException& e) {
        ReportPanelFailure(e, "BucketPanel", "An unexpected error while deleting the online disk", __LINE__,
                           "OnDeleteBucket");
    }
}

void BucketPanel::OnUpgradeBucket(wxCommandEvent&)
{
    BucketUpgradeDialog upgrade(this, wxID_ANY, "Upgrade Online Disk", wxDefaultPosition, wxDefaultSize,
                                wxDEFAULT_DIALOG_STYLE, "dialogBox");
    // The current display name is offered as the start value, which the user can edit or keep.
    upgrade.SetBucketName(wxString::FromUTF8(disk->GetDisplayName().GetString()));
    if (ShowMonitorModal(upgrade) != wxID_OK) {
        return;
    }
    // The typed name is not passed on as it is: the bucket name is worked out from it together
    // with the existing disk.
    const CStr bucketName = UpgradedBucketName(*disk, upgrade.newBucketName.c_str());
    // The c_str() pointers refer to strings inside the dialog object, which lives until this
    // method returns. For Standard security the password passed is an empty string.
    dialog->UpgradeBucket(disk, bucketName, upgrade.highSecurity, upgrade.password.c_str(), upgrade.encryptFileNames,
                          upgrade.deleteOldBucket);
}
