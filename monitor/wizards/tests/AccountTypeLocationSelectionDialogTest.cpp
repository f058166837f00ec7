// The location dialog: the three answers it gives for each choice (without a display), and the
// dialog itself under Xvfb: its entries, and the description and flag that follow the choice.
#include <gtest/gtest.h>

#include <wx/combobox.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "AccountTypeLocationSelectionDialog.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"

using corvane_test::WxTestHarness;

// Checks the choice rules first as a plain table and then through the real dialog. The table test
// feeds each service, account, layout and region to LocationChoice and needs no window. The window
// tests open the dialog modally and do their checks in a callback that must end the dialog itself.
// Select stands in for the user by sending the event a real choice would send, while Entries and
// Shows read back what the user would see.
TEST(LocationChoiceTest, EachServiceGivesItsAccountTypeLayoutAndLocation)
{
    struct Case {
        LocationChoice::Service service;
        BucketAccountType amazonAccount;
        BucketType given;
        int region;
        BucketAccountType account;
        BucketType layout;
        BucketLocation location;
    };
    // In the rows, region 0 is the United States and 1 is Europe, the same positions as in the
    // dialog's region list.
    const Case cases[] = {
        // Amazon with the maker's storage: always the S3 2.0 layout, in the region chosen.
        {LocationChoice::kAmazon, BucketAccountManagedS3, BucketTypeCompatible, 0, BucketAccountManagedS3,
         BucketTypeV2S3, BucketLocationUS},
        {LocationChoice::kAmazon, BucketAccountManagedS3, BucketTypeV2GS3, 1, BucketAccountManagedS3, BucketTypeV2S3,
         BucketLocationEU},
        // Amazon with an own account keeps its layout, except one of another provider.
        {LocationChoice::kAmazon, BucketAccountOwnS3, BucketTypeV2GS3, 0, BucketAccountOwnS3, BucketTypeV2S3,
         BucketLocationUS},
        {LocationChoice::kAmazon, BucketAccountOwnS3, BucketTypeV2LS, 1, BucketAccountOwnS3, BucketTypeV2S3,
         BucketLocationEU},
        {LocationChoice::kAmazon, BucketAccountOwnS3, BucketTypeCompatible, 0, BucketAccountOwnS3, BucketTypeCompatible,
         BucketLocationUS},
        {LocationChoice::kAmazon, BucketAccountOwnS3, BucketTypeV1, 1, BucketAccountOwnS3, BucketTypeV1,
         BucketLocationEU},
        // Google and Loftstore: their own layouts, in the United States whatever the region list shows.
        {LocationChoice::kGoogle, BucketAccountOwnS3, BucketTypeV2S3, 1, BucketAccountGoogle, BucketTypeV2GS3,
         BucketLocationUS},
        {LocationChoice::kLoftstore, BucketAccountManagedS3, BucketTypeV2S3, 1, BucketAccountLoftstore, BucketTypeV2LS,
         BucketLocationUS},
    };
    for (const Case& c : cases) {
        // Adds the inputs to a failure message, since the rows share the same three checks and
        // could not be told apart otherwise.
        SCOPED_TRACE(::testing::Message() << "service " << c.service << ", amazon " << c.amazonAccount << ", given "
                                          << c.given << ", region " << c.region);
        // The resulting account, not the given one, feeds the next two calls. For Google with an
        // own S3 account and region 1, the account becomes BucketAccountGoogle, which then yields
        // BucketTypeV2GS3 and BucketLocationUS.
        const BucketAccountType account = LocationChoice::AccountType(c.service, c.amazonAccount);
        EXPECT_EQ(c.account, account);
        EXPECT_EQ(c.layout, LocationChoice::LayoutType(account, c.given));
        EXPECT_EQ(c.location, LocationChoice::Location(account, c.region));
    }
}

namespace {

// A label holding part is on screen (the hidden descriptions keep their labels).
bool Shows(wxWindow* root, const std::string& part)
{
    // IsShownOnScreen is false when a parent is hidden, so a label inside a hidden description
    // does not count even if the label itself was not hidden.
    return WxTestHarness::Find<wxStaticText>(root, [&](wxStaticText* label) {
               return label->IsShownOnScreen() && Utf8Of(label->GetLabel()).find(part) != std::string::npos;
           }) != nullptr;
}

// SetSelection changes the list without sending an event, so the dialog would not react to it
// alone. ProcessEvent runs the handlers before it returns, and checks placed after Select see the
// finished change.
void Select(wxComboBox* list, int index)
{
    list->SetSelection(index);
    wxCommandEvent event(wxEVT_COMBOBOX, list->GetId());
    event.SetEventObject(list);
    event.SetInt(index);
    list->GetEventHandler()->ProcessEvent(event);
}

// Keeps the list's order, so comparing the result also catches entries that are swapped, missing
// or extra.
std::vector<std::string> Entries(wxComboBox* list)
{
    std::vector<std::string> entries;
    for (unsigned i = 0; i < list->GetCount(); ++i) {
        entries.push_back(Utf8Of(list->GetString(i)));
    }
    return entries;
}

}  // namespace

// Walks one dialog from the United States to Europe and on to Google. The steps build on each
// other: the last check needs the region list to be left on Europe.
TEST(LocationDialogWindowTest, RegionAndServiceSwapTheDescriptionAndTheFlag)
{
    WxTestHarness& harness = WxTestHarness::Get();
    AccountTypeLocationSelectionDialog dialog(nullptr, wxID_ANY, "Select Location", BucketAccountOwnS3,
                                              BucketLocationUS, BucketTypeV2GS3, false);
    int result = harness.RunModal(dialog, [&](wxDialog&) {
        EXPECT_EQ((std::vector<std::string>{"Amazon S3", "Google Storage", "Pelbrook Loftstore"}),
                  Entries(dialog.serviceList));
        EXPECT_EQ(0, dialog.serviceList->GetSelection());
        EXPECT_EQ(0, dialog.regionList->GetSelection());
        EXPECT_EQ(dialog.amazonUSGrid, dialog.shownGrid);
        EXPECT_TRUE(Shows(&dialog, "Amazon datacenters in the United States"));
        EXPECT_FALSE(Shows(&dialog, "Offers best performance for European users"));
        harness.Screenshot(&dialog, "LocationDialogWindowTest.UnitedStates");
        // Size and flag are saved now because the next selection replaces both.
        const wxSize usSize = dialog.GetSize();
        const wxImage usFlag = dialog.flag->GetBitmap().ConvertToImage();

        Select(dialog.regionList, 1);
        EXPECT_EQ(dialog.amazonEUGrid, dialog.shownGrid);
        EXPECT_TRUE(Shows(&dialog, "Offers best performance for European users"));
        EXPECT_FALSE(Shows(&dialog, "Amazon datacenters in the United States"));
        EXPECT_TRUE(dialog.flag->IsShown());
        const wxImage euFlag = dialog.flag->GetBitmap().ConvertToImage();
        // The sizes are compared first, so memcmp runs just for images of equal size and stays
        // within both buffers. wxImage holds three bytes per pixel: a 16 by 11 flag would mean 528
        // bytes.
        EXPECT_FALSE(usFlag.GetSize() == euFlag.GetSize() &&
                     memcmp(usFlag.GetData(), euFlag.GetData(), usFlag.GetWidth() * usFlag.GetHeight() * 3) == 0)
            << "the flag changes with the region";
        EXPECT_NE(usSize, dialog.GetSize()) << "the dialog fits the description shown";
        EXPECT_EQ(BucketLocationEU, dialog.GetLocation());
        EXPECT_EQ(BucketTypeV2S3, dialog.GetBucketType()) << "a Google layout given becomes the S3 one";
        harness.Screenshot(&dialog, "LocationDialogWindowTest.Europe");

        // The enumerator doubles as the list index, so the order of LocationChoice::Service has to
        // match the entries checked above, with Google second.
        Select(dialog.serviceList, LocationChoice::kGoogle);
        EXPECT_FALSE(dialog.regionList->IsEnabled());
        EXPECT_FALSE(dialog.flag->IsShown());
        EXPECT_EQ(dialog.googleGrid, dialog.shownGrid);
        EXPECT_TRUE(Shows(&dialog, "Google datacenters"));
        dialog.EndModal(wxID_OK);
    });
    EXPECT_EQ(wxID_OK, result);
    // The getters are asked after the modal loop has ended; the dialog object still exists and
    // keeps its selections.
    EXPECT_EQ(BucketAccountGoogle, dialog.GetAccountType());
    EXPECT_EQ(BucketTypeV2GS3, dialog.GetBucketType());
    EXPECT_EQ(BucketLocationUS, dialog.GetLocation()) << "the region list still shows Europe";
}

// The final constructor argument is true here and leaves two services, where false gave three in
// the test before. The European location passed in must come up as region 1 with its description,
// without a selection event.
TEST(LocationDialogWindowTest, WithoutLoftstoreTwoServicesAndTheDisksRegionPreselected)
{
    WxTestHarness& harness = WxTestHarness::Get();
    AccountTypeLocationSelectionDialog dialog(nullptr, wxID_ANY, "Select Location", BucketAccountManagedS3,
                                              BucketLocationEU, BucketTypeV2S3, true);
    harness.RunModal(dialog, [&](wxDialog&) {
        EXPECT_EQ((std::vector<std::string>{"Amazon S3", "Google Storage"}), Entries(dialog.serviceList));
        EXPECT_EQ(1, dialog.regionList->GetSelection());
        EXPECT_EQ(dialog.amazonEUGrid, dialog.shownGrid);
        EXPECT_EQ(BucketAccountManagedS3, dialog.GetAccountType());
        // The account is checked before the dialog is cancelled; the modal result is not looked
        // at.
        dialog.EndModal(wxID_CANCEL);
    });
}
