#include "CVMRemoteSyncFolderDialog.h"

#include <wx/sizer.h>

#include "BucketBrowserDialog.h"
#include "CVException.h"
#include "MonitorMessageBox.h"
#include "CVStaticText.h"
#include "StaticTextHelpers.h"

namespace {

enum {
    kBrowseId = 10066,
    kRadioId = 10067,
};

}  // namespace

wxBEGIN_EVENT_TABLE(CVMRemoteSyncFolderDialog, wxDialog)
    EVT_RADIOBUTTON(kRadioId, CVMRemoteSyncFolderDialog::OnDirChange)
    EVT_BUTTON(kBrowseId, CVMRemoteSyncFolderDialog::OnBrowseRemote)
wxEND_EVENT_TABLE()

CVMRemoteSyncFolderDialog::CVMRemoteSyncFolderDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                                     const wxPoint& position, const wxSize& size, long style,
                                                     const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name)
{
}

void CVMRemoteSyncFolderDialog::Init(ICVManager* managerIn, int bucketIDIn, CStr remotePathIn)
{
    if (managerIn == nullptr) {
        CV_THROW(xAssertFailed, "manager != NULL");
    }
    manager = managerIn;
    bucketID = bucketIDIn;
    remotePath = remotePathIn;

    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* block = new wxBoxSizer(wxVERTICAL);
    namedRadio = new wxRadioButton(this, kRadioId, "Enter a name for this sync folder on your network drive.",
                                   wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    block->Add(namedRadio, 0, wxBOTTOM, 5);
    nameText = new wxTextCtrl(this, wxID_ANY, wxEmptyString);
    block->Add(nameText, 0, wxEXPAND | wxLEFT, 23);
    block->AddSpacer(5);
    block->Add(CreateStaticText(this, wxID_ANY,
                                "The named sync folders are stored on your network drive in the /sync directory.", 8,
                                wxFONTWEIGHT_NORMAL, 333),
               0, wxLEFT, 23);
    block->AddSpacer(20);
    pathRadio = new wxRadioButton(this, kRadioId, "Enter or browse to any existing folder on your network drive.");
    block->Add(pathRadio, 0, wxBOTTOM, 5);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->AddSpacer(1);
    pathText = new wxTextCtrl(this, wxID_ANY, wxEmptyString);
    row->Add(pathText, 1, wxLEFT | wxALIGN_CENTER_VERTICAL, 23);
    browseButton = new wxButton(this, kBrowseId, "Browse...");
    row->Add(browseButton, 0, wxLEFT, 5);
    block->Add(row, 0, wxEXPAND);
    block->AddSpacer(5);
    block->Add(CreateStaticText(this, wxID_ANY,
                                "If you wish you can use any existing folder on your network drive as a sync folder.",
                                8, wxFONTWEIGHT_NORMAL, 333),
               0, wxLEFT, 23);
    top->Add(block, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* ok = new wxButton(this, wxID_OK, "OK");
    ok->SetDefault();
    buttons->Add(ok, 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 5);
    top->Add(buttons, 0, wxALIGN_RIGHT);
    SetSizerAndFit(top);
}

bool CVMRemoteSyncFolderDialog::TransferDataToWindow()
{
    const char* text = remotePath.GetString() != nullptr ? remotePath.GetString() : "";
    bool isName = text[0] != '/';
    nameText->ChangeValue(isName ? wxString::FromUTF8(text) : wxString());
    pathText->ChangeValue(isName ? wxString() : wxString::FromUTF8(text));
    nameText->Enable(isName);
    pathText->Enable(!isName);
    browseButton->Enable(!isName);
    namedRadio->SetValue(isName);
    pathRadio->SetValue(!isName);
    return true;
}

void CVMRemoteSyncFolderDialog::OnDirChange(wxCommandEvent&)
{
    nameText->Enable(namedRadio->GetValue());
    pathText->Enable(pathRadio->GetValue());
    browseButton->Enable(pathRadio->GetValue());
}

void CVMRemoteSyncFolderDialog::OnBrowseRemote(wxCommandEvent&)
{
    BucketBrowserDialog browser(this, wxID_ANY, "Choose Remote Sync Path",
                                "Choose a path in the online disk for files from this sync folder:", wxEmptyString,
                                wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER,
                                "dialogBox");
    browser.Init(manager, bucketID);
    browser.CentreOnParent();
    if (ShowMonitorModal(browser) == wxID_OK) {
        pathText->SetValue(browser.GetSelectedPath());
    }
}

bool CVMRemoteSyncFolderDialog::TransferDataFromWindow()
{
    std::string name = nameText->GetValue().ToStdString(wxConvUTF8);
    std::string path = pathText->GetValue().ToStdString(wxConvUTF8);
    if (namedRadio->GetValue()) {
        if (name.empty()) {
            ShowMonitorMessageBox("Please enter a remote sync name.", "Remote Sync Folder Needed", wxOK);
            return false;
        }
        if (name.find('/') != std::string::npos) {
            ShowMonitorMessageBox("You cannot nest folders inside the sync folder.", "Cannot Nest in Sync Folder",
                                  wxOK);
            return false;
        }
        remotePath = ("/sync/" + name).c_str();
        return true;
    }
    if (path.empty()) {
        ShowMonitorMessageBox("Please enter a remote sync path.", "Remote Sync Folder Needed", wxOK);
        return false;
    }
    remotePath = path.c_str();
    return true;
}
