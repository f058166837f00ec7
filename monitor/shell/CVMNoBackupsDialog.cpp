// The no-backups prompt; see CVMNoBackupsDialog.h.
#include "CVMNoBackupsDialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "CVMFrame.h"
#include "EmbeddedImages.h"
#include "ImageFromVpm.h"
#include "MonitorMessageBox.h"

// clang-format off
wxBEGIN_EVENT_TABLE(CVMNoBackupsDialog, wxDialog)
    EVT_BUTTON(wxID_CANCEL, CVMNoBackupsDialog::OnCancell)
    EVT_BUTTON(CVMNoBackupsDialog::ID_REMIND_LATER, CVMNoBackupsDialog::OnCancell)
    EVT_BUTTON(wxID_OK, CVMNoBackupsDialog::OnConfigure)
wxEND_EVENT_TABLE()
// clang-format on

namespace {

const int kWhatToBackupPage = 15;

}  // namespace

CVMNoBackupsDialog::CVMNoBackupsDialog(CVMFrame* frame, int bucketID)
    : wxDialog(frame, wxID_ANY, "No Backups Configured"), frame(frame), bucketID(bucketID)
{
    SetMinSize(wxSize(200, 300));
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticBitmap(this, wxID_ANY, wxBitmap(ImageFromVpm(korganizer_vpm))), 0, wxALL, 10);
    row->Add(new wxStaticText(this, wxID_ANY,
                              "It doesn't look like you have any scheduled backups\nconfigured.\n\nWould you like us to "
                              "configure an automatic backup\njob using the default Online Disk and settings?"),
             0, wxALL, 10);
    // Proportion 1 gives this row any spare height, which keeps the buttons at the bottom edge.
    top->Add(row, 1, wxEXPAND);

    wxBoxSizer* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(this, wxID_CANCEL, "No, thanks"));
    buttons->AddSpacer(12);
    buttons->Add(new wxButton(this, ID_REMIND_LATER, "Remind me later"));
    buttons->AddSpacer(12);
    wxButton* create = new wxButton(this, wxID_OK, "Create backup");
    create->SetDefault();
    buttons->Add(create);
    top->AddSpacer(10);
    top->Add(buttons, 0, wxALIGN_RIGHT | wxLEFT | wxRIGHT | wxBOTTOM, 10);

    SetSizer(top);
    top->Fit(this);
    // Comes after Fit, because centring needs the final size.
    Centre(wxBOTH);
}

void CVMNoBackupsDialog::OnCancell(wxCommandEvent& event)
{
    // Serves both "No, thanks" and "Remind me later": the button's own id becomes the result of
    // ShowModal, which is how the caller tells them apart.
    EndModal(event.GetId());
}

void CVMNoBackupsDialog::OnConfigure(wxCommandEvent&)
{
    // Ends the modal state before the job is made, but ShowModal cannot return until this handler
    // does. The rest of the method therefore still runs with the dialog object alive.
    EndModal(wxID_OK);
    int jobID = CreateBackupVault();
    if (jobID == -1) {
        // Nothing the service keeps was made (the failure has been shown): not an answer, so the
        // prompt asks again another time.
        SetReturnCode(ID_REMIND_LATER);
        return;
    }
    ShowMonitorMessageBox("Your new backup job has been configured!\n\nNext, you can review what will be backed up "
                          "and make any changes necessary.",
                          "Success!", wxOK | wxICON_INFORMATION | wxCENTRE, this);
    // Reached once the user has dismissed the message box. For disk 3 and new job 7 the call is
    // ShowConfiguration(15, 3, 7).
    frame->ShowConfiguration(kWhatToBackupPage, bucketID, jobID);
}

int CVMNoBackupsDialog::CreateBackupVault()
{
    // Passes the frame's result through unchanged, so the -1 tested in OnConfigure comes from
    // there.
    return frame->CreateBackupVaultJob(bucketID);
}
