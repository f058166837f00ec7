// The backup job export file and the chooser of the backup pages (BackupJobFile.h).
#include "BackupJobFile.h"

#include <memory>

#include <wx/filedlg.h>

#include "CVConfiguration.h"
#include "CVException.h"
#include "VelmorXML.h"
#include "MonitorMessageBox.h"

namespace {

// Export writes this name and import looks it up, so changing it would make files exported earlier
// unreadable.
const char kRootElement[] = "BackupJob";

// Holds the replacement chooser, built on first use. An empty function tests as false, which sends
// ChooseBackupJobFile on to the real dialog; returning a reference lets the setter assign to it.
BackupJobFileChooser& TestChooser()
{
    static BackupJobFileChooser chooser;
    return chooser;
}

}  // namespace

// A job named "Photos" gives "Photos.xml".
std::string ProposedBackupJobFileName(const BackupJobConfig& job)
{
    if (job.jobName.value.IsEmpty()) {
        return "backupjob.xml";
    }
    return std::string(job.jobName.value.GetString()) + ".xml";
}

void ExportBackupJobFile(const BackupJobConfig& job, const char* path)
{
    VXMLDoc document;
    VXMLElement* root = document.AddElement(nullptr, kRootElement, nullptr, nullptr);
    if (root == nullptr) {
        CV_THROW(xXMLCreationError, "Unable to create XML representation.");
    }
    // A copy, so that the shares' passwords can be left out without touching the working copy;
    // the marks are kept so the file shows the pending edits as the settings file would.
    BackupJobConfig copy(job, true);
    for (NetworkShareConfig* share = copy.networkShares.BeginIteration(); share != nullptr;
         share = copy.networkShares.NextItem(share)) {
        // Has to happen before SaveToXML below, which writes whatever the copy holds at that
        // moment.
        share->password.value = "";
    }
    copy.SaveToXML(root, nullptr);
    if (!document.SaveToFile(path)) {
        CV_THROW_FORMAT(xFileWriteFailed, "Unable to save configuration to %s.", path);
    }
}

BackupJobConfig* ImportBackupJobFile(const char* path)
{
    VXMLDoc document;
    if (!document.LoadFromFile(path)) {
        CV_THROW_FORMAT(xBadXML, "Unable to load %s.", path);
    }
    VXMLElement* root = document.GetElementByPath(kRootElement);
    if (root == nullptr) {
        CV_THROW_FORMAT(xBadXML, "Unable to locate root XML element in %s.", path);
    }
    // The smart pointer frees the half-loaded job if LoadFromXML throws; release() hands it to the
    // caller only after loading has succeeded.
    std::unique_ptr<BackupJobConfig> job(new BackupJobConfig());
    job->LoadFromXML(root, nullptr, kConfigLoadRenumber);
    return job.release();
}

wxString ChooseBackupJobFile(wxWindow* parent, const BackupJobFileRequest& request)
{
    // A set replacement answers at once, so no window opens and its result is returned unchanged.
    if (TestChooser()) {
        return TestChooser()(parent, request);
    }
    // The overwrite question applies to saving alone, and a proposed name is likewise passed only
    // then; opening starts with an empty name.
    long style = request.save ? wxFD_SAVE | wxFD_OVERWRITE_PROMPT : wxFD_OPEN;
    wxFileDialog chooser(parent, request.title, wxEmptyString, request.save ? request.proposedName : wxString(),
                         "XML Files (*.xml)|*.xml|All files (*.*)|*.*", style);
    if (ShowMonitorModal(chooser) != wxID_OK) {
        return wxString();
    }
    return chooser.GetPath();
}

BackupJobFileChooser SetBackupJobFileChooserForTesting(BackupJobFileChooser chooser)
{
    // Copied before the assignment below overwrites it, so that a test can put the earlier chooser
    // back afterwards.
    BackupJobFileChooser previous = TestChooser();
    TestChooser() = std::move(chooser);
    return previous;
}
