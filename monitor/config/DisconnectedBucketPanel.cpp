// The page of an online disk the account holds but the configuration does not
// (DisconnectedBucketPanel.h).
#include "DisconnectedBucketPanel.h"

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/textdlg.h>

#include "BucketPanel.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVMConfigureDialog.h"
#include "CVStaticText.h"
#include "EmbeddedImages.h"
#include "ICVManager.h"
#include "ImageFromVpm.h"
#include "PanelFailure.h"
#include "StaticTextHelpers.h"
#include "MonitorMessageBox.h"

// clang-format off
wxBEGIN_EVENT_TABLE(DisconnectedBucketPanel, SettingsPanel)
    EVT_BUTTON(DisconnectedBucketPanel::ID_CONNECT, DisconnectedBucketPanel::OnConnectBucket)
    EVT_BUTTON(DisconnectedBucketPanel::ID_DELETE, DisconnectedBucketPanel::OnDeleteBucket)
wxEND_EVENT_TABLE()
// clang-format on

DisconnectedBucketPanel::DisconnectedBucketPanel(wxWindow* parent, CVMConfigureDialog* owner, GlobalConfig* config,
                                                 BucketConfig* pageDisk, BackupJobConfig* pageJob)
    : SettingsPanel(parent, owner, config, pageDisk, pageJob)
{
    // OnConnectBucket, OnDeleteBucket and TransferDataToWindow all read the disk without testing
    // it, so a page without one is refused here, before Init builds any control.
    if (pageDisk == nullptr) {
        CV_THROW(xAssertFailed, "bucketConfig != NULL");
    }
    // The qualified name states what a constructor would do anyway: a virtual call made here
    // reaches this class's Init, not that of a class derived from it.
    DisconnectedBucketPanel::Init();
}

wxBitmap DisconnectedBucketPanel::GetPanelImage()
{
    return wxBitmap(ImageFromVpm(trashcan_empty_vpm));
}

void DisconnectedBucketPanel::Init()
{
    // The base part goes first because the rows below are appended to currentSizer, which this
    // method uses but does not create.
    SettingsPanel::Init();

    auto* connect = new wxStaticBoxSizer(wxVERTICAL, this, "Connect Online Disk");
    connect->SetMinSize(wxSize(450, 1));
    // The controls in the frame are children of the static box, not of the panel. Button clicks
    // are command events and travel up through the parents, so ID_CONNECT still reaches this
    // panel's event table.
    wxWindow* box = connect->GetStaticBox();
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticBitmap(box, wxID_ANY, wxBitmap(ImageFromVpm(connect_creating_vpm))));
    row->AddSpacer(10);
    row->Add(CreateStaticText(box, wxID_ANY,
                              "This online disk is not connected.  You can configure it as a network drive or backup "
                              "files to it by connecting it.",
                              8, 0, 430));
    connect->Add(row);
    connect->Add(new wxButton(box, ID_CONNECT, "Connect Online Disk"), 0, wxALIGN_RIGHT | wxRIGHT, 5);
    currentSizer->Add(connect);
    currentSizer->AddSpacer(5);
    // The field is kept because OnDeleteBucket reads the typed confirmation from it. Passing
    // ID_DELETE ties the button of the shared delete box to this class's handler.
    confirmationField = BucketPanel::AddDeleteBox(this, currentSizer, ID_DELETE);
}

bool DisconnectedBucketPanel::TransferDataToWindow()
{
    CStr title;
    // The title is put together as UTF-8 and converted only for the label, so a display name with
    // accents survives. A disk shown as "Photos" becomes "Photos Online Disk (Disconnected)".
    title.Format("%s Online Disk (Disconnected)", disk->GetDisplayName().GetString());
    nameText->SetLabel(wxString::FromUTF8(title.GetString()));
    CStr description;
    description.Format("Account: %s\n", disk->GetAccountName().GetString());
    descriptionText->SetLabel(wxString::FromUTF8(description.GetString()) +
                              wxString::FromUTF8(BucketPanel::GetBucketTypeFieldString(disk)));
    // Wrap breaks the text the label holds at that moment, so it has to follow SetLabel. Layout
    // then makes room for the changed number of lines.
    descriptionText->Wrap(460);
    Layout();
    return true;
}

void DisconnectedBucketPanel::OnConnectBucket(wxCommandEvent&)
{
    try {
        // The key already held is tried first, so no prompt appears when the service accepts it.
        // Otherwise each round stores what was typed and the condition tests that same field
        // again.
        while (!dialog->GetManager()->CheckBucketPassword(disk, disk->encryptionKey.value)) {
            // An empty key means there is no password to call wrong yet, so the first prompt only
            // asks. Confirming an empty prompt brings the same text again.
            const wxString message = disk->encryptionKey.value.IsEmpty()
                                         ? "This online disk is encrypted.  Please enter its password."
                                         : "The password is incorrect.  Please try again.";
            wxPasswordEntryDialog prompt(dialog, message, "Password Required", "",
                                         wxOK | wxCANCEL | wxCENTRE);
            if (ShowMonitorModal(prompt) != wxID_OK) {
                // Cancelling leaves the disk unconnected, since AddBucket is skipped. A password
                // typed in an earlier round stays in the disk's settings.
                return;
            }
            disk->encryptionKey.Set(CStr(prompt.GetValue().utf8_str()));
        }
    } catch (CVException& e) {
        ReportPanelFailure(e, "DisconnectedBucketPanel", "Unable to connect to the online disk.", __LINE__,
                           "OnConnectBucket");
        return;
    }
    // Reached only after the service has accepted the key, so the disk passed on carries a
    // password that works.
    dialog->AddBucket(disk);
}

void DisconnectedBucketPanel::OnDeleteBucket(wxCommandEvent&)
{
    if (!BucketPanel::ConfirmDeletion(confirmationField, *disk)) {
        return;
    }
    try {
        // The service finds the disk by account type, bucket name and access key; the display name
        // shown to the user plays no part in it.
        dialog->GetManager()->DeleteBucket(disk->GetAccountType(), disk->bucketName.value, disk->accessKey.value);
    } catch (CVException& e) {
        // Unlike the handler in OnConnectBucket, this one does not return, because the reload
        // below has to follow a refused deletion as well.
        ReportPanelFailure(e, "DisconnectedBucketPanel", "Unexpected error while deleting online disk", __LINE__,
                           "OnDeleteBucket");
    }
    // This panel is retired by the reload: nothing of it is used afterwards.
    dialog->ReloadConfiguration();
}
