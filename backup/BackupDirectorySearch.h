// BackupDirectorySearch: the rules of one backup folder (its include type, file list and the
// four exclusion lists) and the walk that reports every file and folder below it with the
// include state those rules give it. The file lists of a run, the vault's backup run, the
// selection dialog and folder sync all judge files through this one class, so what the dialog
// shows as included is what a run backs up.
//
// One object serves one walk at a time on the caller's thread; it takes no locks and reads the
// folder settings it points to while it walks.
#pragma once

#include "BackupSearchFileFinder.h"
#include "BackupSelectionStates.h"
#include "CStrMgr.h"
#include "FileTypeCounts.h"
#include "VFileFinder.h"
#include "VelmorArray.h"
#include "VelmorHash.h"
#include "VelmorStringArray.h"

class BackupDirectoryConfig;

class BackupDirectorySearch : public VFileFinderCallbacks {
public:
    // The types list comes from the folder's "excludeDirectories" (group keys of the sync
    // dialog) with forSync, else from its "fileList". dirConfig is not owned and must outlive
    // the object.
    BackupDirectorySearch(BackupDirectoryConfig* dirConfig, bool forSync);
    ~BackupDirectorySearch() override;
    BackupDirectorySearch(const BackupDirectorySearch&) = delete;
    BackupDirectorySearch& operator=(const BackupDirectorySearch&) = delete;

    // The walker's callbacks. OnFile and OnDirectory hand each entry with its state to the
    // receiver, or to ProcessExcludedFile when excluded entries are skipped; CheckRecursion
    // enters a folder only when it is included.
    bool OnFile(const char* folder, VFoundFile* file, bool& abort) override;
    bool OnDirectory(const char* folder, VFoundFile* dir, bool& abort) override;
    bool CheckRecursion(const char* folder, VFoundFile* dir, bool& abort) override;
    // Passed on to the receiver (only folders CheckRecursion let in come here).
    void OnDirectoryChanged(const char* folder, VFoundFile* dir, bool& abort) override;
    void OnDirectoryUnreadable(const char* folder, VFoundFile* dir, int error, bool& abort) override;
    // An entry left out of a walk with skipExcluded; nothing happens here.
    virtual void ProcessExcludedFile(const char* folder, const char* name);

    // Rebuilds the types list from "fileList" (include types 0 and 1 only): a group key stands
    // for every extension of its group.
    void PopulateTypesList();
    // Rebuilds the types list taking every entry of "excludeDirectories" as a group key.
    void PopulateTypesListForSync();
    void ClearTypesList();

    // The state of the file name in folder. separator is the one used in the patterns of the
    // file lists and in folder ("/" here; another platform's lists may use another).
    BackupFileIncludeState GetIncludeStateForFile(const char* folder, const char* name, char separator);
    BackupFileIncludeState GetIncludeStateForFile(const char* folder, VFoundFile* file);
    // The state of the folder name in parent: 0, 3 or 4. Folder rules always use "/"; the
    // separator argument is accepted for symmetry and not used.
    BackupFileIncludeState GetIncludeStateForDirectory(const char* parent, const char* name, char separator);
    BackupFileIncludeState GetIncludeStateForDirectory(const char* parent, VFoundFile* dir);

    // True when a folder on the way from start up to (not including) the folder directly inside
    // the backup folder is excluded.
    bool StartDirectoryExcluded(const char* start);

    // Walks the folder (or start, a folder inside it; null for the folder itself) and reports
    // every entry with its state to finder. True when the walk ran to its end; false when the
    // receiver aborted it or start lies in an excluded folder (then nothing is reported).
    // noRecursion lists start alone; twoPass reports all entries of a folder before entering
    // its subfolders; links and special files are reported only when asked for and links are
    // never followed.
    bool EnumerateFiles(BackupSearchFileFinder* finder, bool skipExcluded, const char* start, bool noRecursion,
                        bool twoPass, bool includeSymlinks, bool includeSpecialFiles);

    BackupDirectoryConfig* GetDirectoryConfig() const { return dirConfig; }

    // Extension keys, compared without letter case.
    typedef VelmorHash<FileTypeCounts, const char*, const char*, 20> TypesTable;

protected:
    // Adds one entry per extension of the group.
    void AddGroupToTypesList(int group);
    // True when the extension (with its ".") is one of the types list's, letter case ignored.
    bool IsTypeListed(const char* extension) const;

    BackupDirectoryConfig* dirConfig;
    TypesTable typesList;
    // Listed types longer than a key holds. They are kept whole here rather than cut into the
    // table, where a cut key would stand for every type that begins the same way.
    VelmorStringArray longTypes;
    bool skipExcluded;
    BackupSearchFileFinder* finder;
};

// True when the name in folder matches one of the patterns. In a pattern every "/" stands for
// separator; a pattern holding separator is matched against the whole path (folder, one
// separator, name), any other against the name alone. "*" and "?" never match across separator
// (a "*" that ends the pattern takes the whole rest), and the name's characters are always
// plain text.
bool ShouldExclude(const char* folder, const char* name, const VelmorArray<CStr, VNullMutex>& patterns, bool ignoreCase,
                   char separator);
