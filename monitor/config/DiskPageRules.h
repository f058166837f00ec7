// DiskPageRules: what the pages of one online disk's network drive (BucketSettingsPanel,
// DriveMappingPanel, PreviousVersionsPanel and its dialogs) show for a stored setting and what
// they store for what the user chose, without the windows, so the mappings can be tested with no
// display. The windows only move these values between controls and the working copy.
//
// Threads: any; nothing here holds state.
#pragma once

#include <string>
#include <vector>

class ICVManager;

// The cache-validation choice of a disk. The service stores "cacheCheckInterval" in seconds, -1
// meaning the disk is used on this computer only; the page shows whole minutes.
struct CacheValidationChoice {
    bool onlyThisComputer;
    int minutes;
};
// A disk with sync folders is always shown as used on several computers (other clients' changes
// must be looked for), whatever is stored; -1 shows the interval field's own 2 minutes.
CacheValidationChoice ShowCacheCheckInterval(int storedSeconds, bool hasSyncFolders);
int StoreCacheCheckInterval(const CacheValidationChoice& choice);

// A limit shown as a check box beside a number field: checked when the stored value is above 0;
// the field keeps what it showed (fieldValue) unless the stored value is above 0.
struct LimitChoice {
    bool checked;
    int value;
};
LimitChoice ShowLimit(int stored, int fieldValue);
// The field's value when checked, else the item's "no limit" value (0, or -1 for the age).
int StoreLimit(const LimitChoice& choice, int whenUnchecked);

// "archiveFlag": 1 keeps previous versions of file-by-file backup files only; the page stores 3
// ("All files") for any other choice.
const int kArchiveSimpleBackupOnly = 1;
const int kArchiveAllFiles = 3;

// The file types typed into the excluded-types field, one per line: blanks, tabs and line
// breaks are trimmed from both ends and empty lines dropped; order and repeats are kept.
std::vector<std::string> ParseExcludedTypes(const std::string& text);

// The message with which the drive mapping page refuses a mount point or volume name text for a
// service of the given platform code (0 Windows, 1 Mac, 2 Linux), or "" when it may be stored.
// The mount path rules apply, the folder asked of the service; a text equal to the stored one
// keeps its folder unexamined (the drive mounted there fills it). Any other platform code accepts
// everything. A failure to ask the service is thrown.
std::string CheckDriveTarget(int servicePlatform, const std::string& text, const std::string& stored,
                             ICVManager* service);
