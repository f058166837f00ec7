// AccountTypeLocationSelectionDialog: the modal dialog in which the user picks where a new online
// disk is stored: Amazon S3 (in the United States or in Europe), Google storage or the Loftstore
// object store. Each choice is described by four facts, and the Amazon region by its flag. After
// OK the caller reads three values for the disk: its account type, its location and its layout
// type, so the choice of service also decides the layout.
//
// LocationChoice holds those three answers as plain functions of the selections, so they are
// tested without a display; the dialog only moves the list selections into them.
//
// The dialog always opens on "Amazon S3", whatever the disk had; the region list preselects the
// disk's region. It is created on the caller's stack and read after ShowModal returned wxID_OK.
//
// Threads: user-interface thread only.
#pragma once

#include <wx/dialog.h>

#include "CVConfigurationBaseTypes.h"

class wxComboBox;
class wxCommandEvent;
class wxFlexGridSizer;
class wxSizer;
class wxStaticBitmap;

namespace LocationChoice {

// Entries of the service list, in the order shown (the Loftstore entry only when offered).
enum Service { kAmazon = 0, kGoogle = 1, kLoftstore = 2 };

// The account type of a service entry; "Amazon S3" stands for amazonAccountType (0 with a storage
// account of the user's own chosen, else 1).
BucketAccountType AccountType(Service service, BucketAccountType amazonAccountType);
// The layout of a new disk of that account type: each provider's 2.0 layout, except that an own
// storage account keeps the layout it had unless that belonged to another provider.
BucketType LayoutType(BucketAccountType accountType, BucketType given);
// Amazon's region (0 United States, 1 Europe); the others store in the United States.
BucketLocation Location(BucketAccountType accountType, int region);

}  // namespace LocationChoice

class AccountTypeLocationSelectionDialog : public wxDialog {
public:
    AccountTypeLocationSelectionDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                       BucketAccountType amazonAccountType, BucketLocation location,
                                       BucketType bucketType, bool loftstoreDisabled);

    BucketAccountType GetAccountType() const;
    BucketType GetBucketType() const;
    BucketLocation GetLocation() const;

    void OnBucketLocationChanging(wxCommandEvent& event);
    // Brings the region list, the description and the flag in line with the selections, and
    // fits the dialog to the description shown.
    void BucketLocationChanging();

    wxComboBox* serviceList = nullptr;
    wxComboBox* regionList = nullptr;
    wxStaticBitmap* flag = nullptr;
    wxFlexGridSizer* loftstoreGrid = nullptr;
    wxFlexGridSizer* amazonUSGrid = nullptr;
    wxFlexGridSizer* amazonEUGrid = nullptr;
    wxFlexGridSizer* googleGrid = nullptr;
    // The description grid shown now.
    wxFlexGridSizer* shownGrid = nullptr;

private:
    wxFlexGridSizer* LoftstoreDescription();
    wxFlexGridSizer* AmazonS3USDescription();
    wxFlexGridSizer* AmazonS3EUDescription();
    wxFlexGridSizer* GoogleS3Description();
    // A grid of four rows, each a green bullet and one of the texts.
    wxFlexGridSizer* Description(const char* const (&rows)[4]);

    BucketAccountType m_AmazonAccountType;
    BucketType m_BucketType;
    wxSizer* m_TopSizer = nullptr;
    wxSizer* m_ContentSizer = nullptr;
};
