// The disk-not-found dialog; see BucketNotFoundDialog.h.
#include "BucketNotFoundDialog.h"

#include <cstring>
#include <memory>

#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "BucketNames.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "ExceptionMessageBox.h"
#include "ICVManager.h"
#include "MonitorMessageBox.h"
#include "VelmorDebug.h"

// Asks what to do about a configured online disk that was not found, and answers with the id of
// the button pressed. The constructor looks up the disk's configuration entry by name; Init then
// fetches the candidate disks and builds the controls, or, without an entry, records a result that
// makes ShowModal return at once. Init must therefore run before ShowModal, as
// DesktopBucketNotFoundDialog arranges in its constructor. The rows of the list box point into
// m_BucketList, so a selected disk is valid only as long as the dialog.
wxBEGIN_EVENT_TABLE(BucketNotFoundDialog, wxDialog)
    EVT_BUTTON(wxID_ANY, BucketNotFoundDialog::OnButton)
wxEND_EVENT_TABLE()

BucketNotFoundDialog::BucketNotFoundDialog(wxWindow* parent, const char* bucketName, ICVManager* manager)
    : wxDialog(parent, wxID_ANY, "Online Disk Not Found", wxDefaultPosition, wxSize(600, 400)),
      m_BucketName(bucketName != nullptr ? bucketName : ""),
      m_Manager(manager)
{
    // The dialog owns this configuration and deletes it in the destructor. m_MissingBucketConfig
    // points into it and must not outlive it.
    m_Config = m_Manager->GetActiveConfiguration();
    if (m_Config != nullptr) {
        for (BucketConfig* bucket = m_Config->buckets.BeginIteration(); bucket != nullptr;
             bucket = m_Config->buckets.NextItem(bucket)) {
            if (strcmp(bucket->bucketName.value.GetString(), m_BucketName.GetString()) == 0) {
                m_MissingBucketConfig = bucket;
                // Leaving the loop before NextItem has returned null requires ending the list's
                // iteration explicitly.
                m_Config->buckets.CancelIteration();
                break;
            }
        }
    }
}

BucketNotFoundDialog::~BucketNotFoundDialog()
{
    // The list box keeps the entries as untyped client data, which wxWidgets does not free, so
    // they are released here with their list.
    DeleteBucketList(m_BucketList);
    delete m_Config;
}

void BucketNotFoundDialog::Init()
{
    // Without the entry there is no display name to build and nothing to apply to another disk.
    // The user is told now, no controls are made, and ShowModal later returns wxID_EXIT.
    if (m_MissingBucketConfig == nullptr) {
        CStr message;
        message.Format("Unable to find the configuration for the missing online disk, %s", m_BucketName.GetString());
        ShowMonitorMessageBox(wxString::FromUTF8(message.GetString()), "Unexpected Error", wxOK | wxCENTRE, this);
        m_ResultWithoutShowing = wxID_EXIT;
        return;
    }
    m_BucketList = GetBucketList();
    // A failed fetch, a missing list and an empty one all count as no list. This flag decides the
    // text, the list box and the apply button together, so that the text never refers to a list
    // that is not there.
    bool hasList = m_BucketList != nullptr && m_BucketList->Count() > 0;

    CStr displayName = BucketNameToDisplayName(m_MissingBucketConfig->bucketName.value,
                                               m_MissingBucketConfig->accessKey.value,
                                               m_MissingBucketConfig->GetAccountType());
    CStr text;
    if (hasList) {
        text.Format("The online disk \"%s\" configured for use with Corvane could not be found.\n\nApply this disk's "
                    "settings to another disk from the list below. Otherwise, this disk and any associated backup "
                    "jobs must be removed from the configuration in order to proceed.",
                    displayName.GetString());
    } else {
        text.Format("The online disk \"%s\" configured for use with Corvane could not be found.\n\nIt and any "
                    "associated backup jobs must be removed from the configuration in order to proceed, otherwise "
                    "First Time Setup must be run.",
                    displayName.GetString());
    }
    wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
    wxStaticText* label = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(text.GetString()));
    label->Wrap(GetSize().GetWidth() - 20);
    sizer->Add(label, 0, wxEXPAND | wxALL, 10);
    sizer->AddSpacer(10);
    if (hasList) {
        m_ListBox = new wxListBox(this, wxID_ANY);
        for (FoundBucketInfo* info = m_BucketList->BeginIteration(); info != nullptr;
             info = m_BucketList->NextItem(info)) {
            CStr row;
            row.Format("%s (%s)", info->displayName.GetString(),
                       BucketTypeToString(static_cast<BucketType>(info->type)));
            // The entry's pointer travels with its row, so GetSelectedBucket needs no mapping from
            // row numbers to list positions.
            m_ListBox->Append(wxString::FromUTF8(row.GetString()), static_cast<void*>(info));
        }
        sizer->Add(m_ListBox, 1, wxEXPAND | wxALL, 10);
    }
    wxBoxSizer* buttons = new wxBoxSizer(wxHORIZONTAL);
    // Standard wx ids carry the answers under labels of their own: wxID_CANCEL for Exit,
    // wxID_SETUP for a restart of the configuration, wxID_YES for removal and wxID_RESET for
    // applying the settings. Callers depend on these ids, not on the labels.
    buttons->Add(new wxButton(this, wxID_CANCEL, "Exit"), 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_SETUP, "Restart Configuration"), 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_YES, "Remove Online Disk"), 0, wxALL, 5);
    if (hasList) {
        buttons->Add(new wxButton(this, wxID_RESET, "Apply to Online Disk"), 0, wxALL, 5);
    }
    sizer->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 10);
    SetSizer(sizer);
    Centre();
    sizer->Fit(this);
}

VelmorList<FoundBucketInfo, VNullMutex>* BucketNotFoundDialog::GetBucketList()
{
    if (m_MissingBucketConfig == nullptr) {
        CV_THROW(xAssertFailed, "missingBucketConfig != NULL");
    }
    // A separate configuration object, freed on return. With no disks configured the method
    // returns null before asking the manager for a list.
    std::unique_ptr<GlobalConfig> settings(m_Manager->GetActiveConfiguration());
    if (!settings || settings->buckets.Count() == 0) {
        return nullptr;
    }
    VelmorList<FoundBucketInfo, VNullMutex>* list = nullptr;
    try {
        list = m_Manager->GetBucketList();
    } catch (CVException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "BucketNotFoundDialog::GetBucketList");
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "An error occurred while fetching the list of online disks");
        ShowExceptionMessageBox(ExceptionError, e, "An error occurred while fetching the list of online disks",
                                nullptr);
        // After the error box the dialog carries on without a list, so the user can still remove
        // the disk, restart the configuration or exit.
        return nullptr;
    }
    if (list == nullptr) {
        return nullptr;
    }
    FoundBucketInfo* cursor = nullptr;
    // The cursor holds the position of the loop, so the current entry can be removed and deleted
    // without disturbing the step to the next one.
    for (FoundBucketInfo* info = list->BeginRemovalIteration(cursor); info != nullptr;
         info = list->NextRemovalIteration(cursor)) {
        // Disks already in the configuration are dropped, leaving only unused ones to choose from:
        // of A, B and C with A configured, B and C remain. The list can end up empty without being
        // null, which is why Init also checks its count.
        if (settings->GetBucketConfigByBucketName(info->fileName) != nullptr) {
            list->Remove(info);
            delete info;
        }
    }
    return list;
}

int BucketNotFoundDialog::ShowModal()
{
    // 0 means that Init recorded no early result and the dialog is to be shown.
    if (m_ResultWithoutShowing != 0) {
        return m_ResultWithoutShowing;
    }
    return wxDialog::ShowModal();
}

FoundBucketInfo* BucketNotFoundDialog::GetSelectedBucket()
{
    if (m_ListBox == nullptr) {
        return nullptr;
    }
    int selection = m_ListBox->GetSelection();
    if (selection == wxNOT_FOUND) {
        return nullptr;
    }
    // The entry still belongs to m_BucketList; the caller must not delete it or keep it beyond the
    // dialog's life.
    return static_cast<FoundBucketInfo*>(m_ListBox->GetClientData(selection));
}

void BucketNotFoundDialog::OnButton(wxCommandEvent& event)
{
    // Only applying the settings needs a chosen disk; the other buttons close the dialog whatever
    // the selection.
    if (m_ListBox != nullptr && event.GetId() == wxID_RESET && m_ListBox->GetSelection() == wxNOT_FOUND) {
        ShowMonitorMessageBox("Please select an online disk for this configuration.", "No Online Disk Selected", wxOK,
                              this);
        return;
    }
    // The event table binds wxID_ANY, so every button arrives here and its id becomes the result
    // of ShowModal.
    EndModal(event.GetId());
}

DesktopBucketNotFoundDialog::DesktopBucketNotFoundDialog(wxWindow* parent, const char* bucketName,
                                                         ICVManager* manager)
    : BucketNotFoundDialog(parent, bucketName, manager)
{
    // Init may show message boxes and waits for the manager's disk list, so constructing this
    // class can already block and interact with the user.
    Init();
}
