// NetworkDrivePage: the controls by the service's platform, the defaults and the stored values.
#include "NetworkDrivePage.h"

#include <cstdlib>

#include <wx/combobox.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "CVStaticText.h"
#include "EmbeddedImages.h"
#include "ICVManager.h"
#include "MountPathRules.h"
#include "StaticTextHelpers.h"
#include "VelmorPortUnix.h"

namespace {

// The choices of the cache size list, in list order.
const char* const kCacheChoices[] = {"100 MB", "500 MB", "1 GB", "5 GB", "10 GB"};
const char* const kDisabledLetter = "(Disabled)";
// The letters D to Z are the ones a drive may take; A to C stay the system's.
const int kFirstLetterBit = 3;
// Bit n stands for the letter 'A' + n, so 3 is D and 25 is Z.
const int kLastLetterBit = 25;

}  // namespace

// The base constructor must have set the wizard and manager first, since Init reads both. Called
// from a constructor, Init runs this class's version even if a class is derived from it.
NetworkDrivePage::NetworkDrivePage(CVMSetupWizard* wizard, ICVManager* manager) : CVMSetupWizardPage(wizard, manager)
{
    Init();
}

wxBitmap NetworkDrivePage::GetPageBitmap() const
{
    return PageBitmap(nfs_unmount_vpm);
}

// Creates at most one of the letter list and the mount field. The other pointer stays null, and
// the transfer and validation methods test these pointers to learn which control the page has.
void NetworkDrivePage::Init()
{
    CVMSetupWizardPage::Init();
    wxBoxSizer* content = GetContentSizer();
    content->AddSpacer(10);
    content->Add(CreateStaticText(this, wxID_ANY,
                                  "Your online disk will be available as a network drive that you can copy files to "
                                  "just like a local drive.",
                                  8, 0, 600));
    content->AddSpacer(10);
    content->Add(CreateStaticText(this, wxID_ANY, "Settings", 0, wxFONTWEIGHT_BOLD, 0));
    content->AddSpacer(5);

    auto* grid = new wxFlexGridSizer(2, 10, 5);
    const int servicePlatform = m_Wizard->platform;
    // The network-drive driver belongs to Windows hosts; none is installed on this system.
    const bool letters = servicePlatform == PlatformWindows && m_Wizard->windowsVersion > 2;
    if (servicePlatform == PlatformLinux || servicePlatform == PlatformMac) {
        grid->Add(CreateStaticText(this, wxID_ANY,
                                   servicePlatform == PlatformLinux ? "Mount Point:" : "Network Drive Name:", 0, 0, 0),
                  0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
        mountField = new wxTextCtrl(this, wxID_ANY);
        mountField->SetMinSize(wxSize(250, -1));
        grid->Add(mountField);
    } else if (letters) {
        grid->Add(CreateStaticText(this, wxID_ANY, "Network Drive Letter:", 0, 0, 0), 0,
                  wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
        driveLetters =
            new wxComboBox(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxCB_READONLY);
        driveLetters->Append(kDisabledLetter);
        // A letter must be free both for the service and on the monitor's own computer, hence the
        // AND of the two masks. If bits 5 and 21 survive, the list holds "(Disabled)", F and V.
        const uint32_t free = static_cast<uint32_t>(m_Manager->GetAvailableDrives()) & GetAvailableLocalDrives();
        for (int bit = kFirstLetterBit; bit <= kLastLetterBit; ++bit) {
            if ((free & (1u << bit)) != 0) {
                driveLetters->Append(wxString(static_cast<char>('A' + bit)));
            }
        }
        // Only a first selection: TransferDataToWindow replaces it with the disk's own letter.
        // Entry 0 is "(Disabled)", so that is what shows when V is taken.
        const int preferred = driveLetters->FindString("V");
        driveLetters->SetSelection(preferred != wxNOT_FOUND ? preferred : 0);
        grid->Add(driveLetters);
    } else {
        // Fills the label column, so that the note lands in the second column of the two-column
        // grid.
        grid->AddSpacer(0);
        grid->Add(CreateStaticText(this, wxID_ANY,
                                   "Network drive support in Windows 2000 requires that the RIZI driver be installed.",
                                   0, 0, 0));
    }

    grid->Add(CreateStaticText(this, wxID_ANY, "Maximum Cache Size:", 0, 0, 0), 0, wxALIGN_RIGHT);
    auto* cacheColumn = new wxBoxSizer(wxVERTICAL);
    cacheSize =
        new wxComboBox(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxCB_READONLY);
    for (const char* choice : kCacheChoices) {
        cacheSize->Append(choice);
    }
    cacheSize->SetStringSelection("5 GB");
    cacheColumn->Add(cacheSize);
    cacheColumn->Add(CreateStaticText(this, wxID_ANY,
                                      "Corvane stores recently accessed files and directories in a local cache to "
                                      "minimize network traffic.  You can determine how much space to use for this "
                                      "cache.",
                                      8, 0, 400));
    grid->Add(cacheColumn);
    content->Add(grid);

    content->AddSpacer(20);
    content->Add(CreateStaticText(this, wxID_ANY, "Network Drives and Anti-Virus Software", 8, wxFONTWEIGHT_BOLD, 600));
    content->AddSpacer(5);
    content->Add(CreateStaticText(this, wxID_ANY,
                                  "To prevent excess network activity, make sure your anti-virus program is "
                                  "configured not to scan any Corvane network drives.",
                                  8, 0, 600));
    content->AddSpacer(10);
    Layout();
}

// Only the leading number is read, never the unit, which works because the five choices begin with
// different numbers. "10 GB" gives 10 and so 10000, while "100 MB" gives 100. "5 GB" has no case
// of its own and takes the default, as does text without a number, which strtol reads as 0. A new
// choice needs a distinct leading number and a case here and in CacheTextFromSize.
int NetworkDrivePage::CacheSizeFromText(const wxString& text)
{
    const long leading = std::strtol(text.utf8_str().data(), nullptr, 10);
    switch (leading) {
    case 1:
        return 1000;
    case 10:
        return 10000;
    case 100:
        return 100;
    case 500:
        return 500;
    default:
        return 5000;
    }
}

// The reverse of CacheSizeFromText. A size outside the list is not kept: 750 shows as "5 GB", and
// leaving the page then stores 5000.
wxString NetworkDrivePage::CacheTextFromSize(int megabytes)
{
    switch (megabytes) {
    case 100:
        return "100 MB";
    case 500:
        return "500 MB";
    case 1000:
        return "1 GB";
    case 10000:
        return "10 GB";
    default:
        return "5 GB";
    }
}

// The Mac default is a relative name, which the path rules treat as a volume name, while the other
// is a full path. With HOME unset the result is "/tmp/corvane".
wxString NetworkDrivePage::DefaultMountPath(PlatformVersion monitorPlatform)
{
    if (monitorPlatform == PlatformMac) {
        return "Corvane";
    }
    const char* home = std::getenv("HOME");
    return wxString::FromUTF8(home != nullptr ? home : "/tmp") + "/corvane";
}

// Fills the controls from the wizard's current disk, read afresh through m_Bucket at each call
// because the user may have gone back and picked another disk.
bool NetworkDrivePage::TransferDataToWindow()
{
    WizardBucket* disk = *m_Bucket;
    if (driveLetters != nullptr) {
        if (disk->mountPath.IsEmpty()) {
            disk->mountPath = "V";
        }
        // The false makes the search ignore case, so a stored "v" finds the entry "V". A stored
        // "(Disabled)" is found as well and stays selected.
        int entry = driveLetters->FindString(wxString::FromUTF8(disk->mountPath.GetString()), false);
        // A letter no longer free: the first free one from V, wrapping round to D.
        for (const char* letters : {"VWXYZ", "DEFGHIJKLMNOPQRSTU"}) {
            // Both loops do nothing once an entry is found, so a stored letter that is still
            // listed is kept. If F is stored but only G and X are free, the first string finds X
            // and the second is not searched.
            for (const char* letter = letters; entry == wxNOT_FOUND && *letter != '\0'; ++letter) {
                entry = driveLetters->FindString(wxString(*letter));
            }
        }
        // Entry 0, "(Disabled)", is selected when the list offers no letter at all.
        driveLetters->SetSelection(entry != wxNOT_FOUND ? entry : 0);
    }
    if (mountField != nullptr) {
        // ChangeValue sets the text without sending a text-changed event. The default goes only
        // into the field here and reaches the disk in TransferDataFromWindow, unlike the letter
        // "V" above, which is written to the disk at once.
        mountField->ChangeValue(disk->mountPath.IsEmpty() ? DefaultMountPath(GetPlatform())
                                                          : wxString::FromUTF8(disk->mountPath.GetString()));
    }
    cacheSize->SetStringSelection(CacheTextFromSize(disk->maxCacheSize));
    return true;
}

// Only a typed mount value needs checking, since the letter list and cache list are read-only
// choices. Passing the manager makes the check look into the folder on the service's computer, and
// quiet is false so that the user sees why a value is refused.
bool NetworkDrivePage::Validate()
{
    if (!CVMSetupWizardPage::Validate()) {
        return false;
    }
    const int servicePlatform = m_Wizard->platform;
    if (mountField != nullptr && (servicePlatform == PlatformLinux || servicePlatform == PlatformMac)) {
        return helpers::ValidateAndNormilizeMountPath(mountField->GetValue(), false, m_Manager).first;
    }
    return true;
}

// Does not refuse anything. For a mount field the verdict of the path check is dropped and only
// the text, which comes back unchanged, is kept.
bool NetworkDrivePage::TransferDataFromWindow()
{
    WizardBucket* disk = *m_Bucket;
    if (mountField != nullptr) {
        // Stored unchecked on the way out (Validate checked it on Next): no service call here.
        disk->mountPath =
            CStr(helpers::ValidateAndNormilizeMountPath(mountField->GetValue(), true, nullptr).second.utf8_str());
    } else if (driveLetters != nullptr) {
        // The entry's text is stored as it stands, so choosing the first entry puts "(Disabled)"
        // into mountPath, where TransferDataToWindow can find it again.
        disk->mountPath = CStr(driveLetters->GetValue().utf8_str());
    }
    disk->maxCacheSize = CacheSizeFromText(cacheSize->GetValue());
    return true;
}
