// BackupSearchFileFinder: the receiver of a walk of a backup folder (BackupDirectorySearch).
// The walk reports every file and folder it meets with the include state that the folder's
// rules give it; the file list of a run, the selection controller, the oracle's enumerators and
// the vault's backup search are receivers.
#pragma once

#include "BackupSelectionStates.h"

class VFoundFile;

class BackupSearchFileFinder {
public:
    virtual ~BackupSearchFileFinder() = default;

    // folder is the local folder being listed; the entry carries its name and attributes.
    // Setting abort stops the whole walk.
    virtual void OnFile(const char* folder, VFoundFile* file, BackupFileIncludeState state, bool& abort) = 0;
    virtual void OnDirectory(const char* folder, VFoundFile* dir, BackupFileIncludeState state, bool& abort) = 0;
    // An included folder the walk did not enter because it was no longer the folder its listing
    // saw (another local user swapped it for a link or another entry meanwhile). Nothing in it
    // was reported, so what was backed up of it before must stand. The default ignores it.
    virtual void OnDirectoryChanged(const char* /*folder*/, VFoundFile* /*dir*/, bool& /*abort*/) {}
    // An included folder the walk could not open (error is the errno); nothing in it was
    // reported. The default ignores it.
    virtual void OnDirectoryUnreadable(const char* /*folder*/, VFoundFile* /*dir*/, int /*error*/, bool& /*abort*/)
    {
    }
};
