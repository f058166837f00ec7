// ExistingBucketsPage: the existing-disks page's rows, layout and the choice it stores.
#include "ExistingBucketsPage.h"

#include <algorithm>

#include <wx/combobox.h>
#include <wx/progdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/wizard.h>

#include "BucketNames.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVStaticText.h"
#include "EmbeddedImages.h"
#include "FoundBucketInfo.h"
#include "ImageFromVpm.h"
#include "StaticTextHelpers.h"

// Offers the account's disks beside the option to create a new one, and turns the choice into the
// state of the wizard's current disk. TransferDataToWindow builds the controls once, refills rows
// and marks the remembered choice. OnWizardPageChanged goes by the number of rows, so they must be
// filled before it runs. On leaving, TransferDataFromWindow writes the choice to the disk and the
// create-new flag, and OnWizardPageChanging reads both to prepare or register the disk. The rows
// and the list entries hold plain pointers into the wizard's cached disk list and own nothing.
ExistingBucketsPage::ExistingBucketsPage(CVMSetupWizard* wizard, ICVManager* manager)
    : CVMSetupWizardPage(wizard, manager)
{
    // The page's own controls are built when it is first shown, after the login.
    CVMSetupWizardPage::Init();
    Bind(wxEVT_WIZARD_PAGE_CHANGING, &ExistingBucketsPage::OnWizardPageChanging, this);
    Bind(wxEVT_WIZARD_PAGE_CHANGED, &ExistingBucketsPage::OnWizardPageChanged, this);
}

wxBitmap ExistingBucketsPage::GetPageBitmap() const
{
    return PageBitmap(trashcan_empty_vpm);
}

// The base Init is not called here because the constructor has already run it. Each call adds
// another set of controls, so TransferDataToWindow guards it with m_Built.
void ExistingBucketsPage::Init()
{
    wxBoxSizer* content = GetContentSizer();
    content->AddSpacer(20);
    content->Add(CreateStaticText(this, wxID_ANY,
                                  "Your storage space can be divided into multiple online disks. We've detected that "
                                  "you have one or more disks already on your account. You can choose to use one of "
                                  "your existing disks, or create a new one.",
                                  8, 0, 400));
    content->AddSpacer(10);
    content->Add(CreateStaticText(this, wxID_ANY,
                                  "Note that when installing Corvane on a new computer, you can use your existing "
                                  "online disk. You do not need to create a new disk for each computer.",
                                  8, 0, 400));
    content->AddSpacer(20);

    auto* existingRow = new wxBoxSizer(wxHORIZONTAL);
    existingRow->Add(new wxStaticBitmap(this, wxID_ANY, PageBitmap(trashcan_full_vpm)));
    existingRow->AddSpacer(10);
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->SetMinSize(wxSize(200, -1));
    // wxRB_GROUP starts a new group, and createNew, made later without that style, joins it.
    // Checking one unchecks the other, which is why the rest of the page reads useExisting alone.
    useExisting =
        new wxRadioButton(this, wxID_ANY, "Use an existing online disk", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    column->Add(useExisting);
    column->AddSpacer(5);
    // Its first text gives the list its initial width; the first showing replaces it.
    const wxString widthText = "LONGBUCKETNAMEOFTYPE (BASICTYPE 2.0)";
    bucketList = new wxComboBox(this, wxID_ANY, widthText, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxCB_READONLY);
    column->Add(bucketList, 0, wxEXPAND | wxLEFT, 20);
    existingRow->Add(column, 0, wxALIGN_CENTER_VERTICAL);
    content->Add(existingRow);
    content->AddSpacer(10);

    auto* newRow = new wxBoxSizer(wxHORIZONTAL);
    newRow->Add(new wxStaticBitmap(this, wxID_ANY, PageBitmap(trashcan_new_vpm)));
    newRow->AddSpacer(10);
    createNew = new wxRadioButton(this, wxID_ANY, "Create a new online disk");
    newRow->Add(createNew, 0, wxALIGN_CENTER_VERTICAL);
    content->Add(newRow);

    useExisting->Bind(wxEVT_RADIOBUTTON, &ExistingBucketsPage::OnRadioChanged, this);
    createNew->Bind(wxEVT_RADIOBUTTON, &ExistingBucketsPage::OnRadioChanged, this);
    Layout();
}

std::vector<ExistingBucketsPage::Row> ExistingBucketsPage::SortedRows(VelmorList<FoundBucketInfo, VNullMutex>* found)
{
    std::vector<Row> sorted;
    if (found == nullptr) {
        return sorted;
    }
    for (FoundBucketInfo* item = found->BeginIteration(); item != nullptr; item = found->NextItem(item)) {
        wxString text = wxString::Format("%s (%s)", wxString::FromUTF8(item->displayName.GetString()),
                                         wxString::FromUTF8(BucketTypeToString(static_cast<BucketType>(item->type))));
        sorted.push_back(Row{text, item});
    }
    // The sort is stable, so disks with equal texts keep the order of the found list. CmpNoCase
    // puts "alpha" before "Beta", where a plain comparison would put the capital B first.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Row& a, const Row& b) { return a.text.CmpNoCase(b.text) < 0; });
    return sorted;
}

void ExistingBucketsPage::PopulateSortList()
{
    // Cleared before the check, so that a failed search leaves no rows, and no pointers, from the
    // last showing.
    rows.clear();
    // A failed search is kept from the user here: the page then has no rows and passes itself
    // over with a new disk to create.
    if (!m_Wizard->CheckBuckets(nullptr)) {
        return;
    }
    rows = SortedRows(m_Wizard->GetFoundBuckets());
}

bool ExistingBucketsPage::TransferDataToWindow()
{
    if (!m_Built) {
        Init();
        m_Built = true;
    }
    bucketList->Clear();
    PopulateSortList();
    // The first row is the fallback when no found disk has the current disk's bucket name. With a
    // match at index 2 the list opens on the third row.
    int selected = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        bucketList->Append(rows[i].text, static_cast<void*>(rows[i].found));
        if (rows[i].found->fileName == (*m_Bucket)->bucketName) {
            selected = static_cast<int>(i);
        }
    }
    if (!rows.empty()) {
        bucketList->SetSelection(selected);
    } else {
        m_Wizard->createNewBucket = true;
    }
    if (!rows.empty() && !m_Wizard->createNewBucket) {
        useExisting->SetValue(true);
    } else {
        createNew->SetValue(true);
    }
    // Setting a radio button from code sends no event, so OnRadioChanged does not run and the
    // list's state has to be set here as well.
    bucketList->Enable(useExisting->GetValue());
    return true;
}

void ExistingBucketsPage::OnRadioChanged(wxCommandEvent& event)
{
    bucketList->Enable(useExisting->GetValue());
    event.Skip();
}

void ExistingBucketsPage::OnWizardPageChanged(wxWizardEvent& event)
{
    if (SkipIfBuckets(static_cast<int>(rows.size()))) {
        // Moves on in the direction the user was going, so Back through an empty page goes further
        // back instead of returning to the page just left.
        m_Wizard->ForceContinue(event.GetDirection());
        return;
    }
    event.Skip();
}

bool ExistingBucketsPage::TransferDataFromWindow()
{
    const int selected = bucketList->GetSelection();
    // The existing option with nothing selected counts as creating a new disk; found is then null,
    // as it is for the other option.
    const bool existing = useExisting->GetValue() && selected != wxNOT_FOUND;
    auto* found = existing ? static_cast<FoundBucketInfo*>(bucketList->GetClientData(selected)) : nullptr;
    // A disk registered on an earlier visit that is no longer the choice leaves the service's
    // configuration now; the wizard would otherwise leave it behind beside the disk it sets up.
    WizardBucket* disk = *m_Bucket;
    BucketConfig* registered = disk->GetBucketConfig();
    // Without a configuration there is nothing to remove. If disk A was registered, choosing A
    // again keeps it, while choosing B or a new disk removes it.
    if (registered != nullptr && (found == nullptr || registered->bucketName.value != found->fileName)) {
        try {
            // Comes before SetBucket, while the disk object still describes the old disk. On
            // failure the method returns false, so the page stays and the disk object is not given
            // the new choice.
            disk->RemoveConfiguration();
        } catch (CVException& e) {
            e.AddStackTrace(__FILE__, __LINE__, "ExistingBucketsPage::TransferDataFromWindow");
            ReportWizardException(e, "Error removing the online disk from the configuration");
            return false;
        }
    }
    if (existing) {
        m_Wizard->createNewBucket = false;
        disk->SetBucket(found);
    } else {
        m_Wizard->createNewBucket = true;
        (*m_Bucket)->SetBucket("", 3, -9, "", static_cast<BucketAccountType>(4), "", static_cast<BucketType>(2),
                               kDefaultPlusServer);
    }
    return true;
}

void ExistingBucketsPage::OnWizardPageChanging(wxWizardEvent& event)
{
    WizardBucket* disk = *m_Bucket;
    const int type = static_cast<int>(disk->bucketType);
    // Back, and layouts outside 2 to 4, go on without a check. A new disk was given type 2 by
    // TransferDataFromWindow, so it gets past this test, but neither branch below applies to it
    // and the page simply changes.
    if (!event.GetDirection() || type < 2 || type > 4) {
        event.Skip();
        return;
    }
    wxProgressDialog progress("Checking Configuration", "Checking Online Disk Configuration", 100, this,
                              wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    progress.Update(30);
    try {
        if (!m_Wizard->createNewBucket && disk->BucketNeedsPassword()) {
            // Only the display name and identity for the password pages that follow.
            disk->PrepareUnregisteredConfig();
        } else if (!m_Wizard->createNewBucket) {
            progress.Update(60);
            disk->bucketID = disk->ConfigureExistingBucket(bcfIdentity);
            // An id of zero counts as a failed registration, and the veto keeps the user on this
            // page.
            if (disk->bucketID == 0) {
                event.Veto();
                return;
            }
        }
    } catch (CVException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "ExistingBucketsPage::OnWizardPageChanging");
        ReportWizardException(e, "An error occurred while checking for the online disk password");
        event.Veto();
        return;
    }
    event.Skip();
}
