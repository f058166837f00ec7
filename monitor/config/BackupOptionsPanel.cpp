// The "Backup Options" page of one backup job (BackupOptionsPanel.h).
#include "BackupOptionsPanel.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "BackupJobOptionRules.h"
#include "BackupScriptsDialog.h"
#include "CVConfiguration.h"
#include "CVMConfigureDialog.h"
#include "CVStaticText.h"
#include "EmbeddedImages.h"
#include "ICVManager.h"
#include "ImageFromVpm.h"
#include "MonitorMessageBox.h"
#include "StaticTextHelpers.h"
#include "VelmorPlatform.h"
#include "wxHyperLink.h"

// Builds the options page from the job's type and the service's platform, then moves values
// between its controls and the job. Init creates only the controls that apply and leaves the other
// pointers null; both transfer methods test those pointers instead of working out the job type
// again. Limits pass through a checkbox and number pair, and reporting passes through a list
// index, with the conversions done by the rule functions. Three event handlers keep dependent
// controls enabled or disabled and open the scripts dialog. Init must finish before either
// transfer runs, because the controls common to all jobs are used without a null test.
const char BackupOptionsPanel::kReportingWebAddress[] = "https://www.corvane.com/secure/account/backupreporting.aspx";

namespace {

const int kBoxTextWidth = 475;

// A static box whose controls sit on a borderless child panel, 5 pixels inside the box.
struct OptionBox {
    // The box is what goes into the page's sizer, area is the parent for the controls inside it,
    // and rows is the sizer that lays those controls out. A control added to rows must be created
    // with area as its parent, since wxWidgets expects a sizer's windows to be children of the
    // window it serves.
    wxStaticBoxSizer* box;
    wxPanel* area;
    wxBoxSizer* rows;
};

OptionBox MakeOptionBox(wxWindow* parent, const wxString& title)
{
    OptionBox made;
    made.box = new wxStaticBoxSizer(wxVERTICAL, parent, title);
    // The panel is a child of the static box itself, not of the page, which is the parenting
    // wxWidgets recommends for windows placed inside a wxStaticBoxSizer.
    made.area = new wxPanel(made.box->GetStaticBox(), wxID_ANY, wxDefaultPosition, wxDefaultSize,
                            wxTAB_TRAVERSAL | wxBORDER_NONE);
    made.rows = new wxBoxSizer(wxVERTICAL);
    made.area->SetSizer(made.rows);
    made.box->Add(made.area, 1, wxEXPAND | wxALL, 5);
    return made;
}

// The minimum and maximum bound what the user can enter. The initial value matters beyond the
// first display, because the size and count limits pass the field's current number to ShowLimit
// when they are loaded.
wxSpinCtrl* NumberField(wxWindow* parent, int minimum, int maximum, int initial)
{
    return new wxSpinCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, minimum,
                          maximum, initial);
}

// A row "<lead> <field> <tail>", parts centred vertically and 5 pixels apart.
wxBoxSizer* FieldRow(wxWindow* lead, wxSpinCtrl* field, wxWindow* tail)
{
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(lead, 0, wxALIGN_CENTER_VERTICAL);
    row->AddSpacer(5);
    row->Add(field, 0, wxALIGN_CENTER_VERTICAL);
    // A null tail leaves out both the text and its gap; the uploads row uses this because it has
    // no words after the number.
    if (tail != nullptr) {
        row->AddSpacer(5);
        row->Add(tail, 0, wxALIGN_CENTER_VERTICAL);
    }
    return row;
}

void ShowLimitIn(wxCheckBox* box, wxSpinCtrl* field, const LimitChoice& choice)
{
    box->SetValue(choice.checked);
    field->SetValue(choice.value);
}

// Reads the pair back into one stored number. The whenUnchecked argument is the stored form of "no
// limit", which differs by setting: callers pass 0 for version size and count, and -1 for
// retention. Mixing them up would change what an unticked box means.
int StoredLimitOf(wxCheckBox* box, wxSpinCtrl* field, int whenUnchecked)
{
    return StoreLimit(LimitChoice{box->GetValue(), field->GetValue()}, whenUnchecked);
}

}  // namespace

BackupOptionsPanel::BackupOptionsPanel(wxWindow* parent, CVMConfigureDialog* owner, GlobalConfig* config,
                                       BucketConfig* pageDisk, BackupJobConfig* pageJob)
    : SettingsPanel(parent, owner, config, pageDisk, pageJob)
{
    // Named explicitly because virtual dispatch during construction stops at the class being
    // constructed, so an override of Init further down would not be called from here.
    BackupOptionsPanel::Init();
}

const char* BackupOptionsPanel::GetPanelName()
{
    return "Automatic Backup Options";
}

wxBitmap BackupOptionsPanel::GetPanelImage()
{
    return wxBitmap(ImageFromVpm(kcontrol_vpm));
}

const char* BackupOptionsPanel::GetPanelDesc()
{
    return "These options control various settings for this backup job.";
}

void BackupOptionsPanel::Init()
{
    SettingsPanel::Init();
    // The two flags are tested separately, so a job that is neither type gets just the controls
    // common to both.
    const bool fileByFile = job->backupJobType.Get() == BackupJobTypeFileByFile;
    const bool vault = job->backupJobType.Get() == BackupJobTypeVault;

    if (fileByFile) {
        removeDeleted = new wxCheckBox(this, wxID_ANY, "Remove locally deleted files from my remote backup");
        currentSizer->Add(removeDeleted);
        currentSizer->Add(CreateStaticText(this, wxID_ANY,
                                           "Copies will be kept in your Previous Versions archive, if enabled.", 8,
                                           wxFONTWEIGHT_NORMAL, 450),
                          0, wxLEFT, 20);
        currentSizer->AddSpacer(5);
    }

    // Only a service on Windows can read files that another program holds open.
    if (dialog->GetManager()->GetPlatform() == PlatformWindows) {
        inUseFiles = new wxCheckBox(this, wxID_ANY, "Backup in-use files (NTFS formatted drives only)");
        // Without the privilege the box stays visible but disabled, and its label gives the
        // reason, instead of the option silently disappearing.
        if (!dialog->GetManager()->HasBackupPrivilege()) {
            inUseFiles->Disable();
            inUseFiles->SetLabel("Backup in-use files (must run as administrator)");
        }
        currentSizer->Add(inUseFiles);
        currentSizer->AddSpacer(5);
    }

    ignoreTimeZone = new wxCheckBox(this, wxID_ANY, "Ignore timezone shifts when detecting changed files");
    currentSizer->Add(ignoreTimeZone);

    if (fileByFile) {
        currentSizer->AddSpacer(10);
        auto* versionsBox = new wxStaticBoxSizer(wxVERTICAL, this, "Previous Versions");
        wxWindow* versionsParent = versionsBox->GetStaticBox();
        auto* versionRows = new wxBoxSizer(wxVERTICAL);
        // Both radio buttons share one identifier, so the single Bind further down catches a click
        // on either of them.
        const wxWindowID choiceId = wxWindow::NewControlId();
        // wxRB_GROUP starts a new group here, and the next radio button joins it by not having the
        // style. Creating another radio button between them, or swapping them without moving the
        // style, would break the exclusive choice.
        diskVersions = new wxRadioButton(versionsParent, choiceId,
                                         "Use the online disk's previous version settings for this backup job",
                                         wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
        versionRows->Add(diskVersions);
        versionRows->AddSpacer(5);
        ownVersions = new wxRadioButton(versionsParent, choiceId,
                                        "Use customized previous version settings for this backup job");
        versionRows->Add(ownVersions);
        versionRows->AddSpacer(5);

        // The custom rules sit on their own panel so that enabling or disabling this one window
        // does the same for all the controls on it.
        ownVersionRules = new wxPanel(versionsParent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                      wxTAB_TRAVERSAL | wxBORDER_NONE);
        auto* ruleRows = new wxBoxSizer(wxVERTICAL);
        keepChanged = new wxCheckBox(ownVersionRules, wxID_ANY, "Keep previous versions of changed files");
        ruleRows->Add(keepChanged);
        ruleRows->AddSpacer(5);
        keepDeleted = new wxCheckBox(ownVersionRules, wxID_ANY, "Keep previous versions of deleted files");
        ruleRows->Add(keepDeleted);
        ruleRows->AddSpacer(5);
        limitSize = new wxCheckBox(ownVersionRules, wxID_ANY, "Don't keep previous versions for files over");
        // The range is 1 to 1000000 MB. Zero cannot be entered, which leaves 0 free to be stored
        // as "no limit" when the box is unticked.
        maxSize = NumberField(ownVersionRules, 1, 1000000, 100);
        ruleRows->Add(FieldRow(limitSize, maxSize, new wxStaticText(ownVersionRules, wxID_ANY, "MB in size")));
        ruleRows->AddSpacer(5);
        limitCount = new wxCheckBox(ownVersionRules, wxID_ANY, "Keep at most");
        maxCount = NumberField(ownVersionRules, 1, 1000, 5);
        ruleRows->Add(FieldRow(
            limitCount, maxCount,
            new wxStaticText(ownVersionRules, wxID_ANY, "previous versions of each file (regardless of age)")));
        ownVersionRules->SetSizer(ruleRows);
        versionRows->Add(ownVersionRules, 0, wxLEFT, 20);

        versionsBox->Add(versionRows, 0, wxALL, 5);
        currentSizer->Add(versionsBox, 0, wxEXPAND);
        // The handler is bound on the page, not on the buttons: radio button events are command
        // events and travel up from the static box's children to the page.
        Bind(wxEVT_RADIOBUTTON, &BackupOptionsPanel::OnChooseInheritPV, this, choiceId);
    }

    if (vault) {
        currentSizer->AddSpacer(5);
        uploads = NumberField(this, 1, 10, 5);
        currentSizer->Add(
            FieldRow(new wxStaticText(this, wxID_ANY, "Number of simultaneous uploads: "), uploads, nullptr));
        currentSizer->AddSpacer(5);
        OptionBox retention = MakeOptionBox(this, "Backup Retention");
        retention.rows->Add(CreateStaticText(
            retention.area, wxID_ANY,
            "Once a week, Corvane checks for expired data and removes it from the vault. You can choose how long to "
            "keep deleted files and previous versions before they expire.\n\nNote: If you uncheck the option your old "
            "backups will be kept indefinitely.",
            8, wxFONTWEIGHT_NORMAL, kBoxTextWidth));
        retention.rows->AddSpacer(10);
        expire = new wxCheckBox(retention.area, wxID_ANY, "Expire previous versions and deleted files after");
        // The 5 given here is just a starting value; TransferDataToWindow replaces it, with 60
        // when the stored setting is -1.
        expireDays = NumberField(retention.area, 1, 5000, 5);
        retention.rows->Add(FieldRow(expire, expireDays, new wxStaticText(retention.area, wxID_ANY, "days")));
        currentSizer->Add(retention.box, 0, wxEXPAND);
    }

    currentSizer->AddSpacer(5);
    OptionBox reportingBox = MakeOptionBox(this, "Backup Reporting");
    reportingBox.rows->Add(CreateStaticText(reportingBox.area, wxID_ANY,
                                            "Backup reporting allows you to view summaries of backup jobs on the web, "
                                            "as well as receive e-mail alerts and RSS updates.",
                                            8, wxFONTWEIGHT_NORMAL, kBoxTextWidth));
    reportingBox.rows->AddSpacer(10);
    // The position of each text is its meaning: index 0, 1 and 2 must match kReportNothing,
    // kReportSummaries and kReportSummariesAndLogs. Reordering the texts would store the wrong
    // flags, and adding one also needs the count of 3 below and the range check in
    // TransferDataFromWindow changed.
    const wxString reportingEntries[] = {"Do not report backup job results", "Report backup summaries",
                                         "Report backup summaries and detailed logs"};
    reporting = new wxComboBox(reportingBox.area, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 3,
                               reportingEntries, wxCB_READONLY);
    reportingBox.rows->Add(reporting, 0, wxEXPAND);
    reportingBox.rows->AddSpacer(5);
    reportingLink = new wxHyperLink(reportingBox.area, wxID_ANY, "Backup Reporting/Management Website",
                                    kReportingWebAddress);
    reportingBox.rows->Add(reportingLink);
    currentSizer->Add(reportingBox.box, 0, wxEXPAND);

    currentSizer->AddSpacer(5);
    OptionBox scriptsBox = MakeOptionBox(this, "Backup Scripts");
    scriptsBox.rows->Add(CreateStaticText(
        scriptsBox.area, wxID_ANY,
        "Scripts allow custom processing before and after backup jobs and in case of a backup job failure.", 8,
        wxFONTWEIGHT_NORMAL, kBoxTextWidth));
    scriptsBox.rows->AddSpacer(10);
    scriptsEnabled = new wxCheckBox(scriptsBox.area, wxID_ANY, "Enable pre and post backup scripts");
    scriptsBox.rows->Add(scriptsEnabled);
    scriptsBox.rows->AddSpacer(10);
    configureScripts = new wxButton(scriptsBox.area, wxID_ANY, "Configure");
    scriptsBox.rows->Add(configureScripts, 0, wxALIGN_RIGHT | wxRIGHT, 5);
    currentSizer->Add(scriptsBox.box, 0, wxEXPAND);

    scriptsEnabled->Bind(wxEVT_CHECKBOX, &BackupOptionsPanel::OnToggleScripts, this);
    configureScripts->Bind(wxEVT_BUTTON, &BackupOptionsPanel::OnConfigureScripts, this);
}

bool BackupOptionsPanel::TransferDataToWindow()
{
    if (removeDeleted != nullptr) {
        removeDeleted->SetValue(job->autoCleanup.value);
    }
    if (inUseFiles != nullptr) {
        // The box shows ticked only if the service has the privilege and the job asks for
        // snapshots, so a disabled box never appears ticked.
        inUseFiles->SetValue(dialog->GetManager()->HasBackupPrivilege() && job->useSnapshots.value);
    }
    ignoreTimeZone->SetValue(job->ignoreTZChanges.value);
    if (diskVersions != nullptr && ownVersions != nullptr) {
        // Setting a radio button from code sends no event, so OnChooseInheritPV does not run here.
        // The rules panel is therefore enabled explicitly further down, after this choice has been
        // made.
        if (job->customArchiveConfig.value) {
            ownVersions->SetValue(true);
        } else {
            diskVersions->SetValue(true);
        }
    }
    scriptsEnabled->SetValue(job->scriptsEnabled.value);
    // SetValue on a checkbox sends no event either, so the button's state is set here as well as
    // in OnToggleScripts.
    configureScripts->Enable(job->scriptsEnabled.value);
    const ConfigArchiveSettings& archive = job->archiveConfig;
    // This one pointer stands for the whole previous-versions group, because Init creates those
    // controls together or not at all.
    if (keepChanged != nullptr) {
        keepChanged->SetValue(archive.archiveUpdated.value);
        keepDeleted->SetValue(archive.archiveDeleted.value);
        // The field's current number is passed along as the value to fall back on when there is no
        // stored limit to show.
        ShowLimitIn(limitSize, maxSize, ShowLimit(archive.maxArchiveSize.value, maxSize->GetValue()));
        ShowLimitIn(limitCount, maxCount, ShowLimit(archive.maxArchiveCount.value, maxCount->GetValue()));
        ownVersionRules->Enable(ownVersions->GetValue());
    }
    if (expire != nullptr) {
        // A stored -1 unticks the box and puts 60 in the field; 0 ticks it with 1 day, 30 ticks it
        // with 30, and 6000 ticks it with 5000.
        ShowLimitIn(expire, expireDays, ShowRetention(job->archiveCleanupConfig.archiveDuration.value));
    }
    if (uploads != nullptr) {
        uploads->SetValue(job->multipleUploads.value);
    }
    reporting->SetSelection(ReportingEntry(job->reportSummaries.value, job->reportLogs.value));
    return true;
}

bool BackupOptionsPanel::TransferDataFromWindow()
{
    if (removeDeleted != nullptr) {
        job->autoCleanup.Set(removeDeleted->GetValue());
    }
    if (inUseFiles != nullptr) {
        job->useSnapshots.Set(inUseFiles->GetValue());
    }
    job->ignoreTZChanges.Set(ignoreTimeZone->GetValue());
    if (ownVersions != nullptr) {
        job->customArchiveConfig.Set(ownVersions->GetValue());
    }
    // This has to be a reference: a copy would take the changes below and leave the job as it was.
    ConfigArchiveSettings& archive = job->archiveConfig;
    if (keepChanged != nullptr) {
        // The custom rules are written even when the disk's settings are chosen. Disabled controls
        // still return their values, so the rules survive switching to the disk's settings and
        // back; customArchiveConfig records which set was chosen.
        archive.archiveUpdated.Set(keepChanged->GetValue());
        archive.archiveDeleted.Set(keepDeleted->GetValue());
        archive.maxArchiveSize.Set(StoredLimitOf(limitSize, maxSize, 0));
        archive.maxArchiveCount.Set(StoredLimitOf(limitCount, maxCount, 0));
    }
    if (expire != nullptr) {
        // With the box ticked and 30 in the field, 30 goes into the choice; unticked, -1 is passed
        // as the value for keeping data indefinitely, which ShowRetention recognises on the next
        // load.
        job->archiveCleanupConfig.archiveDuration.Set(StoredLimitOf(expire, expireDays, -1));
    }
    if (uploads != nullptr) {
        job->multipleUploads.Set(uploads->GetValue());
    }
    job->scriptsEnabled.Set(scriptsEnabled->GetValue());

    const int entry = reporting->GetSelection();
    // A list with nothing selected returns wxNOT_FOUND, which is -1 and fails the lower bound. The
    // check has to come before StoreReporting, which would turn -1 into two false flags and so
    // record "do not report" without the user having chosen it.
    if (entry < kReportNothing || entry > kReportSummariesAndLogs) {
        ShowMonitorMessageBox("Please make a backup reporting selection.", wxMessageBoxCaptionStr, wxOK, nullptr);
        return false;
    }
    const ReportingItems items = StoreReporting(entry);
    job->reportSummaries.Set(items.reportSummaries);
    job->reportLogs.Set(items.reportLogs);
    return true;
}

void BackupOptionsPanel::OnChooseInheritPV(wxCommandEvent&)
{
    // The state is read from the button and not from the event, so the result is the same
    // whichever of the two was clicked.
    ownVersionRules->Enable(ownVersions->GetValue());
}

void BackupOptionsPanel::OnToggleScripts(wxCommandEvent&)
{
    configureScripts->Enable(scriptsEnabled->GetValue());
}

void BackupOptionsPanel::OnConfigureScripts(wxCommandEvent&)
{
    BackupScriptsDialog scripts(this, job);
    // Changes are persisted only on wxID_OK; closing the dialog any other way drops them along
    // with the local dialog object.
    if (ShowMonitorModal(scripts) == wxID_OK) {
        scripts.PersistChanges();
    }
}
