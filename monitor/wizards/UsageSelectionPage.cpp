// UsageSelectionPage: the option panels, the page's own passing on and the choices it stores.
#include "UsageSelectionPage.h"

#include <wx/checkbox.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/wizard.h>

#include "CVStaticBitmap.h"
#include "CVStaticText.h"
#include "EmbeddedImages.h"
#include "StaticTextHelpers.h"

// Builds a panel for each feature, decides which panels to offer for the current disk, and turns
// the checkboxes into settings of that disk. The constructor creates the controls before it binds
// the handlers that use them. TransferDataToWindow copies the stored flags into the boxes and,
// while no flag is set, arranges a first offer; OnWizardPageChanged counts the visible panels and
// may move the wizard on. TransferDataFromWindow carries the boxes back into the flags and hands
// them to the disk, so until then a click changes a box but neither the flags nor the disk.
UsageSelectionPage::UsageSelectionPage(CVMSetupWizard* wizard, ICVManager* manager)
    : CVMSetupWizardPage(wizard, manager)
{
    Init();
    Bind(wxEVT_WIZARD_PAGE_CHANGING, &UsageSelectionPage::OnWizardPageChanging, this);
    Bind(wxEVT_WIZARD_PAGE_CHANGED, &UsageSelectionPage::OnWizardPageChanged, this);
    // The three ids are consecutive, wxID_HIGHEST + 801 to + 803, so one range binding covers
    // them. An id added between them also needs its own case in OnStaticClicked.
    Bind(wxEVT_BUTTON, &UsageSelectionPage::OnStaticClicked, this, kBackupClickId, kSyncClickId);
}

wxBitmap UsageSelectionPage::GetPageBitmap() const
{
    return PageBitmap(logo48_vpm);
}

// Image, title and description share clickId, so a click on one of them toggles the box through
// OnStaticClicked. The new checkbox goes back through box. wxWidgets destroys the controls
// together with their parent window, so nothing here is deleted by hand.
wxPanel* UsageSelectionPage::OptionPanel(wxCheckBox** box, int clickId, uint32_t* image, const char* title,
                                         const char* description, bool driveUnsupported)
{
    auto* panel = new wxPanel(this);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* left = new wxBoxSizer(wxVERTICAL);
    *box = new wxCheckBox(panel, wxID_ANY, wxEmptyString);
    left->Add(*box, 0, wxALIGN_RIGHT);
    left->AddSpacer(2);
    left->Add(new CVStaticBitmap(panel, clickId, PageBitmap(image)));
    row->Add(left);
    row->AddSpacer(5);
    auto* right = new wxBoxSizer(wxVERTICAL);
    right->Add(CreateStaticText(panel, clickId, title, 0, wxFONTWEIGHT_BOLD, 0));
    right->AddSpacer(2);
    // The disabled state of the box is what records that the drive is unsupported: OnStaticClicked
    // and TransferDataToWindow both ask IsEnabled. The replacement text gets wxID_ANY, so it takes
    // no part in the toggling.
    if (driveUnsupported) {
        (*box)->SetValue(false);
        (*box)->Disable();
        right->Add(CreateStaticText(panel, wxID_ANY,
                                    "(Network Drive support requires Windows 2000 or later. You can use the Corvane "
                                    "Web Folder to access your files.)",
                                    8, 0, 550));
    } else {
        right->Add(CreateStaticText(panel, clickId, description, 8, 0, 550));
    }
    row->Add(right);
    panel->SetSizer(row);
    return panel;
}

void UsageSelectionPage::Init()
{
    CVMSetupWizardPage::Init();
    wxBoxSizer* content = GetContentSizer();
    content->AddSpacer(10);
    firstIntro = CreateStaticText(this, wxID_ANY,
                                  "Corvane provides several ways to use your online disk.\n\nPlease read more about "
                                  "each option below and enable the options that best fit how you plan to use the "
                                  "software.  You can always configure the other features later.",
                                  8, 0, 600);
    content->Add(firstIntro);
    secondIntro = CreateStaticText(this, wxID_ANY,
                                   "The following features are available for you to configure for the online disk. "
                                   "If you do not configure a feature right now, you can always do it later.",
                                   8, 0, 600);
    content->Add(secondIntro);
    secondIntro->Hide();
    content->AddSpacer(20);
    backupPanel = OptionPanel(
        &backupBox, kBackupClickId, kfm_vpm, "Automatic Backup",
        "When configured for automatic backup, Corvane allows you to select the files and folders you want backed up "
        "to your online storage space. You can select which files are protected and how often they are backed up. "
        "When a backup runs, only new or changed files are uploaded. An easy to use restore feature allows you to "
        "restore any files back to your local machine.",
        false);
    // Both conditions must hold: platform 0 with windowsVersion 1 loses the drive, platform 0 with
    // version 2 keeps it, and on another platform the version does not matter.
    const bool oldWindows = m_Wizard->platform == 0 && m_Wizard->windowsVersion <= 1;
    drivePanel = OptionPanel(&driveBox, kDriveClickId, nfs_unmount_vpm, "Network Drive",
                             "When configured as a network drive, Corvane makes your online storage space appear as a "
                             "network drive on your computer. You can copy files to the drive using drag and drop or "
                             "3rd party backup programs.",
                             oldWindows);
    syncPanel = OptionPanel(
        &syncBox, kSyncClickId, filesync_vpm, "Sync",
        "When configured for sync, Corvane will synchronize the contents of local folders with folders on your online "
        "disk. Any changes you make locally will automatically be copied to your online disk.  You can synchronize "
        "folders with multiple computers as well to make sure your data is available everywhere you work.",
        false);
    for (wxPanel* panel : {backupPanel, drivePanel, syncPanel}) {
        content->Add(panel, 0, wxEXPAND);
        content->AddSpacer(10);
    }
}

void UsageSelectionPage::OnStaticClicked(wxCommandEvent& event)
{
    switch (event.GetId()) {
    case kBackupClickId:
        backupBox->SetValue(!backupBox->GetValue());
        break;
    case kDriveClickId:
        // SetValue would change a disabled box too, so this test keeps an unsupported drive
        // unchecked when its image or title is clicked.
        if (driveBox->IsEnabled()) {
            driveBox->SetValue(!driveBox->GetValue());
        }
        break;
    case kSyncClickId:
        syncBox->SetValue(!syncBox->GetValue());
        break;
    default:
        event.Skip();
    }
}

bool UsageSelectionPage::TransferDataToWindow()
{
    backupBox->SetValue(useBackup);
    driveBox->SetValue(useDrive);
    syncBox->SetValue(useSync);
    // With a choice stored, the panels keep the visibility they had. Three false flags count as no
    // choice yet, so leaving the page with nothing checked brings the offer up again next time.
    if (useBackup || useDrive || useSync) {
        return true;
    }
    // Before any choice: automatic backup as far as the disk allows it, and the network drive
    // where the service can mount one, offered checked, so that a set-up that is only clicked
    // through keeps the drive a user of the disk would otherwise lose without a word.
    const bool offerBackup = (*m_Bucket)->HasBackupCapability();
    const bool offerDrive = driveBox->IsEnabled();
    firstIntro->Hide();
    secondIntro->Show();
    backupPanel->Show(offerBackup);
    syncPanel->Hide();
    drivePanel->Show(offerDrive);
    // Boxes of hidden panels are set as well, because TransferDataFromWindow reads them whether
    // visible or not. A disk that cannot back up gets false here and so EnableBackup(false) later.
    backupBox->SetValue(offerBackup);
    driveBox->SetValue(offerDrive);
    // Showing and hiding windows does not move their neighbours; the sizers close the gaps here.
    Layout();
    return true;
}

void UsageSelectionPage::OnWizardPageChanging(wxWizardEvent& event)
{
    event.Skip();
}

void UsageSelectionPage::OnWizardPageChanged(wxWizardEvent& event)
{
    int visible = 0;
    int checked = 0;
    const std::pair<wxPanel*, wxCheckBox*> options[] = {
        {backupPanel, backupBox}, {syncPanel, syncBox}, {drivePanel, driveBox}};
    for (const auto& option : options) {
        // IsShown reads the panel's own flag, so the count holds even while the page itself is not
        // on screen.
        if (option.first->IsShown()) {
            ++visible;
            if (option.second->GetValue()) {
                ++checked;
            }
        }
    }
    // The drive is a choice to be seen: the page never passes over it by itself.
    if (visible == checked && visible <= 1 && !drivePanel->IsShown()) {
        // Backup alone and checked gives 1 and 1 and passes on, as do no panels at all with 0 and
        // 0; backup plus drive gives 2 and stops. Using the event's direction lets a user going
        // back continue backwards instead of being returned to the page just left.
        m_Wizard->ForceContinue(event.GetDirection());
        return;
    }
    event.Skip();
}

// Returns true even with nothing checked, so this page does not hold the user back. Unchecking an
// option discards the disk's backup job or sync list, or clears its mount path.
bool UsageSelectionPage::TransferDataFromWindow()
{
    useBackup = backupBox->GetValue();
    useDrive = driveBox->GetValue();
    useSync = syncBox->GetValue();
    (*m_Bucket)->EnableBackup(useBackup);
    (*m_Bucket)->EnableDrive(useDrive);
    (*m_Bucket)->EnableSync(useSync);
    return true;
}
