// The backup job export file: one job's settings in a file that the backup pages of another
// computer (or of another disk) read back to create a new job with the same settings.
//
// The file is UTF-8 XML written by the document model:
//
//     <?xml version="1.0" encoding="utf-8"?>
//     <BackupJob>
//       <BackupJobConfig>  the job in the settings file's form: jobName, enabled, backupJobID,
//         backupJobGUID, schedule, ..., networkShares, backupJobType, the scripts
//       </BackupJobConfig>
//     </BackupJob>
//
// No settings key is passed either way, so encrypted items travel as plain text. The one such
// item of a job is a network share's password: the export writes it empty, because the file is
// handed between machines and may sit anywhere. An older file that holds a plain password is
// still read as it stands; an "ENCRYPTED:" value reads as empty (no key can open it here).
//
// Also here: the file chooser the backup pages open, behind a hook so that tests can answer it.
//
// Threads: the file functions anywhere; the chooser on the user-interface thread.
#pragma once

#include <functional>
#include <string>

#include <wx/string.h>

class BackupJobConfig;
class wxWindow;

// The file name proposed for a job's export: its "jobName" followed by ".xml", or
// "backupjob.xml" for a job without a name.
std::string ProposedBackupJobFileName(const BackupJobConfig& job);

// Writes job (as it stands, pending edits included) to path, creating or truncating the file.
// Throws xXMLCreationError when the document cannot be made, xFileWriteFailed ("Unable to save
// configuration to <path>.") when the file cannot be written.
void ExportBackupJobFile(const BackupJobConfig& job, const char* path);

// A new job (the caller owns it) read from such a file: defaults for every item the file lacks,
// a fresh random "backupJobGUID" unless the file names one, and new ids for its folders. Throws
// xBadXML with "Unable to load <path>." when the file cannot be read or parsed, and with
// "Unable to locate root XML element in <path>." when its root is not "BackupJob" (letter case
// aside).
BackupJobConfig* ImportBackupJobFile(const char* path);

// What the backup pages ask of the file chooser.
struct BackupJobFileRequest {
    bool save = false;      // save mode, confirming an overwrite; otherwise open mode
    wxString title;         // the chooser's title
    wxString proposedName;  // the file name offered in save mode
};

// Shows the toolkit's file chooser (filters "XML Files (*.xml)" and "All files (*.*)", default
// extension ".xml") with parent as its parent; the chosen path, or empty when cancelled.
wxString ChooseBackupJobFile(wxWindow* parent, const BackupJobFileRequest& request);

// For tests only: answers the chooser with chooser(parent, request) instead of showing it
// (empty: show it again). Returns the chooser it replaced.
using BackupJobFileChooser = std::function<wxString(wxWindow* parent, const BackupJobFileRequest& request)>;
BackupJobFileChooser SetBackupJobFileChooserForTesting(BackupJobFileChooser chooser);
