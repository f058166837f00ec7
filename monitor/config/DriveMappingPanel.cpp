// The page "Local Drive Mapping" of one online disk (DriveMappingPanel.h).
#include "DriveMappingPanel.h"

#include <algorithm>

#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/msgdlg.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>

#include "CVConfiguration.h"
#include "CVMConfigureDialog.h"
#include "CVMPathValidator.h"
#include "CVStaticText.h"
#include "DiskPageRules.h"
#include "EmbeddedImages.h"
#include "ICVManager.h"
#include "ImageFromVpm.h"
#include "MonitorMessageBox.h"
#include "StaticTextHelpers.h"
#include "VelmorPlatform.h"
#include "VelmorPortUnix.h"

namespace {

// Drive letters "D" (bit 3) to "Z" (bit 25) of the free-drive masks.
const int kFirstLetterBit = 3;
// Init's loop includes both ends. Letters A to C lie below the first bit and are not offered, even
// when the masks report them free.
const int kLastLetterBit = 25;

const char* const kCacheExplanation =
    "Corvane stores recently accessed files and directories locally to minimize network traffic. You can determine "
    "how much local disk space to use for this cache.";
const char* const kAsyncExplanation =
    "When enabled, Corvane will quickly copy any new files into the local cache, then upload them in the "
    "background. This makes your network drive faster and easier to use, and also allows Corvane to automatically "
    "retry any failed uploads.";
const char* const kAllowOthersExplanation =
    "When enabled, Corvane will allow other users on the system to access the contents of the online disk.  By "
    "default only the user running Corvane may see the disk.";

}  // namespace

// Init appends this entry first, so it has index 0. Both transfer methods rely on that position
// and not on the text, so nothing may be inserted before it.
const char* const DriveMappingPanel::kDisabledEntry = "(disabled)";

DriveMappingPanel::DriveMappingPanel(wxWindow* parent, CVMConfigureDialog* owner, GlobalConfig* config,
                                     BucketConfig* pageDisk, BackupJobConfig* pageJob)
    : SettingsPanel(parent, owner, config, pageDisk, pageJob)
{
    DriveMappingPanel::Init();
}

const char* DriveMappingPanel::GetPanelName()
{
    return "Local Drive Mapping";
}

wxBitmap DriveMappingPanel::GetPanelImage()
{
    return wxBitmap(ImageFromVpm(nfs_mount_vpm));
}

const char* DriveMappingPanel::GetPanelDesc()
{
    return "Corvane can make your online storage space appear as a local network drive. This allows you to easily "
           "copy files back and forth via drag and drop, and open files directly from your online storage.";
}

ICVManager* DriveMappingPanel::Manager() const
{
    return dialog->GetManager();
}

// Creates the drive letter list, the mount point field or neither, depending on the platform and
// Windows version. The pointer of a control that was not created stays null, and the transfer
// methods test for that instead of asking for the platform again.
void DriveMappingPanel::Init()
{
    SettingsPanel::Init();
    // The platform is asked of the manager, not taken from this program's own build, so the page
    // offers the kind of target the service can mount.
    const int platform = Manager()->GetPlatform();
    const int windowsVersion = Manager()->GetWindowsVersion();

    auto* targetRow = new wxBoxSizer(wxHORIZONTAL);
    if (platform != PlatformWindows) {
        targetRow->Add(
            new wxStaticText(this, wxID_ANY, platform == PlatformLinux ? "Mount Point:" : "Network Drive Name:"), 0,
            wxALIGN_CENTER_VERTICAL);
        targetRow->AddSpacer(10);
        // The control keeps its own clone of the validator, as wxWidgets controls do, so passing a
        // temporary one is enough.
        mountPoint = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                                    CVMPathValidator(PathWithoutRefusedCharacters, Manager()));
        mountPoint->SetMinSize(wxSize(250, -1));
        targetRow->Add(mountPoint, 0, wxALIGN_CENTER_VERTICAL);
        mountPoint->Bind(wxEVT_TEXT, &DriveMappingPanel::OnDriveChanged, this);
    } else if (windowsVersion > 2) {
        targetRow->Add(new wxStaticText(this, wxID_ANY, "Network Drive Letter:"), 0, wxALIGN_CENTER_VERTICAL);
        targetRow->AddSpacer(10);
        // A read-only list lets the user pick only offered entries, so the letter needs no check
        // like the one the typed mount point gets when the page is saved.
        driveLetter =
            new wxComboBox(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxCB_READONLY);
        driveLetter->Append(kDisabledEntry);
        // A letter must be free in both masks, the service's and this session's. If the service
        // reports bits 3 and 25 and the local mask has 4 and 25, only bit 25 is left and the list
        // offers just "Z".
        const uint32_t free = static_cast<uint32_t>(Manager()->GetAvailableDrives()) & GetAvailableLocalDrives();
        for (int bit = kFirstLetterBit; bit <= kLastLetterBit; ++bit) {
            // Bit 0 stands for A, so bit 4 yields 'A' + 4, which is "E". Going up through the bits
            // also puts the list in alphabetical order.
            if ((free & (1u << bit)) != 0) {
                driveLetter->Append(wxString(static_cast<char>('A' + bit)));
            }
        }
        targetRow->Add(driveLetter, 0, wxALIGN_CENTER_VERTICAL);
        driveLetter->Bind(wxEVT_COMBOBOX, &DriveMappingPanel::OnDriveChanged, this);
    } else {
        // Neither control exists in this case. The options below are still built and saved, but
        // the stored drive target is left alone.
        targetRow->Add(new wxStaticText(this, wxID_ANY, "Network Drive mapping requires Windows XP or later"));
    }
    currentSizer->Add(targetRow);

    // The options are children of a panel of their own with its own sizer, so they form one block
    // in currentSizer below the target row.
    auto* options = new wxPanel(this, wxID_ANY);
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->AddSpacer(20);
    auto* cacheRow = new wxBoxSizer(wxHORIZONTAL);
    cacheRow->Add(new wxStaticText(options, wxID_ANY, "Maximum Cache Size:"), 0, wxALIGN_CENTER_VERTICAL);
    // At least 80 pixels, and what the toolkit needs for seven digits and the arrows.
    cacheSize = new wxSpinCtrl(options, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, 1,
                               1000000, 1000);
    cacheSize->SetMinSize(wxSize(std::max(80, cacheSize->GetBestSize().GetWidth()), -1));
    cacheRow->Add(cacheSize, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
    cacheRow->Add(new wxStaticText(options, wxID_ANY, "MB"), 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
    column->Add(cacheRow);
    column->AddSpacer(5);
    column->Add(CreateStaticText(options, wxID_ANY, kCacheExplanation, 8, 0, 430), 0, wxLEFT, 20);
    column->AddSpacer(20);
    asyncOperations = new wxCheckBox(options, wxID_ANY, "Upload files in the background for faster performance");
    column->Add(asyncOperations);
    column->AddSpacer(5);
    column->Add(CreateStaticText(options, wxID_ANY, kAsyncExplanation, 0, 0, 400), 0, wxLEFT, 20);
    column->AddSpacer(20);
    allowOthers = new wxCheckBox(options, wxID_ANY, "Allow other system users to access this network drive");
    column->Add(allowOthers);
    column->AddSpacer(5);
    column->Add(CreateStaticText(options, wxID_ANY, kAllowOthersExplanation, 0, 0, 400), 0, wxLEFT, 20);
    column->AddSpacer(20);
    options->SetSizer(column);
    currentSizer->Add(options, 0, wxEXPAND);
}

void DriveMappingPanel::OnDriveChanged(wxCommandEvent&) {}

bool DriveMappingPanel::TransferDataToWindow()
{
    asyncOperations->SetValue(disk->asyncOperations.value);
    allowOthers->SetValue(disk->linuxAllowOthers.value);
    cacheSize->SetValue(disk->maxCacheSize.value);
    if (driveLetter != nullptr) {
        // A disabled mapping selects the first entry without reading the stored letter.
        if (!disk->networkDrive.IsEnabled(PlatformWindows)) {
            driveLetter->SetSelection(0);
        } else {
            const wxString letter = wxString::FromUTF8(disk->networkDrive.Get(PlatformWindows).GetString());
            int index = wxNOT_FOUND;
            // The search starts at 1 to pass over the disabled entry. It ignores letter case, so a
            // stored "x" selects "X" and does not add a second entry for the same drive.
            for (unsigned int i = 1; i < driveLetter->GetCount(); ++i) {
                if (driveLetter->GetString(i).IsSameAs(letter, false)) {
                    index = static_cast<int>(i);
                    break;
                }
            }
            // A letter the service no longer reports free (the drive itself may hold it) stays.
            if (index == wxNOT_FOUND) {
                // Append returns the new entry's index, which is then selected. If the page is
                // filled again, the search above finds this entry, so the letter is not added
                // twice.
                index = driveLetter->Append(letter);
            }
            driveLetter->SetSelection(index);
        }
    }
    if (mountPoint != nullptr) {
        const auto platform = static_cast<PlatformVersion>(Manager()->GetPlatform());
        // ChangeValue sets the text without sending wxEVT_TEXT, so filling the page does not look
        // like typing to OnDriveChanged.
        mountPoint->ChangeValue(wxString::FromUTF8(disk->networkDrive.Get(platform).GetString()));
    }
    return true;
}

// Writes the controls back to the disk's settings, the drive target last because it alone can be
// refused. A refusal returns false and keeps the old target, but the three options before it have
// been set by then.
bool DriveMappingPanel::TransferDataFromWindow()
{
    disk->linuxAllowOthers.Set(allowOthers->GetValue());
    disk->asyncOperations.Set(asyncOperations->GetValue());
    disk->maxCacheSize.Set(cacheSize->GetValue());
    if (driveLetter != nullptr) {
        // Index 0 is the disabled entry and wxNOT_FOUND is -1, so this one test sends both
        // "disabled" and "nothing selected" to Clear.
        if (driveLetter->GetSelection() > 0) {
            disk->networkDrive.Set(PlatformWindows, CStr(driveLetter->GetStringSelection().utf8_str().data()));
        } else {
            disk->networkDrive.Clear(PlatformWindows);
        }
    }
    if (mountPoint != nullptr) {
        const auto platform = static_cast<PlatformVersion>(Manager()->GetPlatform());
        const wxString typed = mountPoint->GetValue();
        // The buffer may point into the wxString it came from, so typed is a named variable that
        // outlives it. The bytes are then copied with their length into text.
        const wxScopedCharBuffer utf8 = typed.utf8_str();
        const std::string text(utf8.data(), utf8.length());
        // The stored target must be read before the Set below replaces it, because
        // CheckDriveTarget compares the two to tell an unchanged mount point from a new one.
        const std::string message =
            CheckDriveTarget(platform, text, disk->networkDrive.Get(platform).GetString(), Manager());
        if (!message.empty()) {
            ShowMonitorMessageBox(wxString::FromUTF8(message.c_str()), "Validation Error", wxOK | wxICON_ERROR,
                                  nullptr);
            return false;
        }
        // Reached only when the check returned no message. The value goes into the slot of the
        // service's platform; targets stored for other platforms are not touched here.
        disk->networkDrive.Set(platform, CStr(text.c_str()));
    }
    return true;
}
