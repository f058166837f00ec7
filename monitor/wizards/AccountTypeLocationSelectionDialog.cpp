// AccountTypeLocationSelectionDialog: where a new online disk is stored.
#include "AccountTypeLocationSelectionDialog.h"

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>

#include "CVStaticText.h"
#include "EmbeddedImages.h"
#include "ImageFromVpm.h"
#include "StaticTextHelpers.h"
#include "wxHyperLink.h"

namespace LocationChoice {

// Maps an entry of the service list to an account type. Only Amazon S3 needs the second argument,
// because that one entry stands for two account types and the caller knows which applies. The
// default case takes in kLoftstore and also any value outside the enum, such as the -1 a list
// without a selection would yield.
BucketAccountType AccountType(Service service, BucketAccountType amazonAccountType)
{
    switch (service) {
    case kAmazon:
        return amazonAccountType;
    case kGoogle:
        return BucketAccountGoogle;
    default:
        return BucketAccountLoftstore;
    }
}

// Chooses the layout from the account type first and looks at the given layout only for an own S3
// account.
BucketType LayoutType(BucketAccountType accountType, BucketType given)
{
    switch (accountType) {
    case BucketAccountLoftstore:
        return BucketTypeV2LS;
    case BucketAccountGoogle:
        return BucketTypeV2GS3;
    case BucketAccountOwnS3:
        // An own account offered BucketTypeV2LS or BucketTypeV2GS3 gets BucketTypeV2S3, since
        // those two belong to the Loftstore and Google cases above. Any other given layout passes
        // through unchanged, so a disk with an older S3 layout keeps it.
        return given == BucketTypeV2LS || given == BucketTypeV2GS3 ? BucketTypeV2S3 : given;
    default:
        return BucketTypeV2S3;
    }
}

// The region counts only for the two Amazon account types. With Google chosen and Europe still
// selected in the disabled region list, region is 1 and the result is still BucketLocationUS.
BucketLocation Location(BucketAccountType accountType, int region)
{
    if (accountType != BucketAccountOwnS3 && accountType != BucketAccountManagedS3) {
        return BucketLocationUS;
    }
    return region == 1 ? BucketLocationEU : BucketLocationUS;
}

}  // namespace LocationChoice

namespace {

// The depth of -1 leaves the colour depth to wxWidgets, and the scale of 1.0 takes one image pixel
// as one logical pixel.
wxBitmap Picture(uint32_t* embedded)
{
    return wxBitmap(ImageFromVpm(embedded), -1, 1.0);
}

}  // namespace

// Builds all four descriptions once and later only switches their visibility. The lists and grids
// must exist before the closing call to BucketLocationChanging, which reads or changes each of
// them.
AccountTypeLocationSelectionDialog::AccountTypeLocationSelectionDialog(wxWindow* parent, wxWindowID id,
                                                                       const wxString& title,
                                                                       BucketAccountType amazonAccountType,
                                                                       BucketLocation location, BucketType bucketType,
                                                                       bool loftstoreDisabled)
    : wxDialog(parent, id, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE),
      m_AmazonAccountType(amazonAccountType), m_BucketType(bucketType)
{
    m_TopSizer = new wxBoxSizer(wxVERTICAL);
    m_ContentSizer = new wxBoxSizer(wxVERTICAL);
    m_ContentSizer->Add(
        CreateStaticText(this, wxID_ANY, "You can store your data using the following services", 8, 0, 400));
    m_ContentSizer->AddSpacer(10);

    // The order must match LocationChoice::Service, because GetAccountType casts the list index
    // straight to that enum. Loftstore comes last so that leaving it out does not shift the other
    // two indexes.
    wxArrayString services;
    services.Add("Amazon S3");
    services.Add("Google Storage");
    if (!loftstoreDisabled) {
        services.Add("Pelbrook Loftstore");
    }
    wxArrayString regions;
    regions.Add("United States");
    regions.Add("Europe");
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    serviceList =
        new wxComboBox(this, wxID_ANY, services[0], wxDefaultPosition, wxDefaultSize, services, wxCB_READONLY);
    serviceList->SetSelection(LocationChoice::kAmazon);
    row->Add(serviceList);
    row->AddSpacer(10);
    // Any location but BucketLocationUS opens on entry 1, Europe. The order of the region texts
    // therefore matters too: Location and BucketLocationChanging both test for index 1.
    const int region = location != BucketLocationUS ? 1 : 0;
    regionList =
        new wxComboBox(this, wxID_ANY, regions[region], wxDefaultPosition, wxDefaultSize, regions, wxCB_READONLY);
    regionList->SetSelection(region);
    row->Add(regionList);
    row->AddSpacer(10);
    flag = new wxStaticBitmap(this, wxID_ANY, Picture(us_vpm));
    row->Add(flag, 0, wxALIGN_CENTER_VERTICAL);
    m_ContentSizer->Add(row);

    m_ContentSizer->AddSpacer(10);
    loftstoreGrid = LoftstoreDescription();
    amazonUSGrid = AmazonS3USDescription();
    amazonEUGrid = AmazonS3EUDescription();
    googleGrid = GoogleS3Description();
    // The four grids sit one below the other in the sizer. A hidden sizer item takes no room, so
    // the one left visible appears in the same place whichever it is.
    for (wxFlexGridSizer* grid : {loftstoreGrid, amazonUSGrid, amazonEUGrid, googleGrid}) {
        m_ContentSizer->Add(grid);
    }
    // Has to name the grid left visible by the three Hide calls below, because
    // BucketLocationChanging hides only shownGrid. A mismatch would leave two descriptions on
    // screen.
    shownGrid = amazonUSGrid;

    m_ContentSizer->AddSpacer(20);
    // The pricing page has no address yet: the click is taken here so that no browser opens on
    // an empty one.
    auto* pricing = new wxHyperLink(this, wxID_ANY, "Click here for full pricing information", wxEmptyString);
    pricing->Bind(wxEVT_HYPERLINK, [](wxHyperlinkEvent&) {});
    m_ContentSizer->Add(pricing);

    m_TopSizer->Add(m_ContentSizer, 1, wxEXPAND | wxALL, 20);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* ok = new wxButton(this, wxID_OK, "OK");
    ok->SetDefault();
    buttons->Add(ok, 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 5);
    m_TopSizer->Add(buttons, 0, wxALIGN_RIGHT);
    SetSizer(m_TopSizer);
    m_TopSizer->Fit(this);

    m_ContentSizer->Hide(loftstoreGrid);
    m_ContentSizer->Hide(amazonEUGrid);
    m_ContentSizer->Hide(googleGrid);
    Centre();
    // Setting a selection from code sends no wxEVT_COMBOBOX, so the handlers alone would not bring
    // the dialog in line with its opening selections. The direct call after the two Bind calls
    // does that, for example swapping in the European grid and flag.
    serviceList->Bind(wxEVT_COMBOBOX, &AccountTypeLocationSelectionDialog::OnBucketLocationChanging, this);
    regionList->Bind(wxEVT_COMBOBOX, &AccountTypeLocationSelectionDialog::OnBucketLocationChanging, this);
    BucketLocationChanging();
}

// Taking the array by reference to exactly four elements makes the compiler reject a list of
// another length. The grid has two columns and fills row by row, so each bullet must be added just
// before its text.
wxFlexGridSizer* AccountTypeLocationSelectionDialog::Description(const char* const (&rows)[4])
{
    auto* grid = new wxFlexGridSizer(2, 5, 5);
    for (const char* text : rows) {
        grid->Add(new wxStaticBitmap(this, wxID_ANY, Picture(bullet_green_vpm)), 0, wxALIGN_CENTER_VERTICAL);
        grid->Add(CreateStaticText(this, wxID_ANY, text, 0, 0, 0), 0, wxALIGN_CENTER_VERTICAL);
    }
    return grid;
}

wxFlexGridSizer* AccountTypeLocationSelectionDialog::LoftstoreDescription()
{
    static const char* const rows[4] = {"Your data will be stored in Pelbrook datacenters in the United States",
                                        "Available for users world-wide", "$0.15 per gigabyte per month",
                                        "No additional fees for bandwidth or requests"};
    return Description(rows);
}

wxFlexGridSizer* AccountTypeLocationSelectionDialog::AmazonS3USDescription()
{
    static const char* const rows[4] = {"Your data will be stored in Amazon datacenters in the United States",
                                        "Available for users world-wide", "$0.15 per gigabyte per month",
                                        "No additional fees for bandwidth or requests"};
    return Description(rows);
}

wxFlexGridSizer* AccountTypeLocationSelectionDialog::AmazonS3EUDescription()
{
    static const char* const rows[4] = {"Your data will be stored in Amazon datacenters in Europe",
                                        "Offers best performance for European users", "$0.15 per gigabyte per month",
                                        "No additional fees for bandwidth or requests"};
    return Description(rows);
}

wxFlexGridSizer* AccountTypeLocationSelectionDialog::GoogleS3Description()
{
    static const char* const rows[4] = {"Your data will be stored in Google datacenters in the United States",
                                        "Available for users world-wide", "$0.15 per gigabyte per month",
                                        "No additional fees for bandwidth or requests"};
    return Description(rows);
}

BucketAccountType AccountTypeLocationSelectionDialog::GetAccountType() const
{
    // The index is read from the list at each call rather than stored, so the getters still answer
    // after ShowModal has returned, as long as the dialog object exists.
    return LocationChoice::AccountType(static_cast<LocationChoice::Service>(serviceList->GetSelection()),
                                       m_AmazonAccountType);
}

BucketType AccountTypeLocationSelectionDialog::GetBucketType() const
{
    // Goes through GetAccountType, so the layout and the account type come from the same selection
    // and cannot disagree.
    return LocationChoice::LayoutType(GetAccountType(), m_BucketType);
}

BucketLocation AccountTypeLocationSelectionDialog::GetLocation() const
{
    return LocationChoice::Location(GetAccountType(), regionList->GetSelection());
}

void AccountTypeLocationSelectionDialog::OnBucketLocationChanging(wxCommandEvent& event)
{
    (void)event;
    BucketLocationChanging();
}

// Works from the account type instead of the list index, so it follows the same mapping the caller
// reads after OK.
void AccountTypeLocationSelectionDialog::BucketLocationChanging()
{
    const BucketAccountType account = GetAccountType();
    const bool amazon = account == BucketAccountOwnS3 || account == BucketAccountManagedS3;
    // Disabling keeps the region selection. A user who goes from Amazon in Europe to Google and
    // back finds Europe still chosen.
    regionList->Enable(amazon);
    // The old grid is hidden before shownGrid is overwritten, as the pointer is the only record of
    // which one is visible. If the choice leads to the same grid, it is simply shown again below.
    m_ContentSizer->Hide(shownGrid);
    if (account == BucketAccountLoftstore) {
        shownGrid = loftstoreGrid;
        flag->Hide();
    } else if (account == BucketAccountGoogle) {
        shownGrid = googleGrid;
        flag->Hide();
    } else {
        const bool europe = regionList->GetSelection() == 1;
        shownGrid = europe ? amazonEUGrid : amazonUSGrid;
        flag->SetBitmap(Picture(europe ? europeanunion_vpm : us_vpm));
        flag->Show();
    }
    m_ContentSizer->Show(shownGrid);
    // The minimum follows the grid shown too, so that the dialog can shrink again.
    m_TopSizer->SetSizeHints(this);
    // Setting the size hints resizes the dialog only if the needed size differs. Two descriptions
    // of equal size would cause no size event, so the newly shown grid is placed by an explicit
    // layout.
    m_TopSizer->Layout();
}
