// RestoreSourceChoices: the entries of the restore source dialog's vault choice, apart from the
// window: one entry per vault in list order, the computer name alone, or, when two vaults share a
// computer name, every entry as "<name> (created <local date and time>)"; the GUID of each
// entry; and the entry selected at first (the last vault whose GUID is the preferred one, else
// the first).
//
// Threads: any.
#pragma once

#include <string>
#include <vector>

#include "BackupVaultInfo.h"

struct RestoreSourceChoices {
    std::vector<std::string> texts;
    std::vector<std::string> guids;
    int selection = 0;
};

RestoreSourceChoices BuildRestoreSourceChoices(VelmorList<BackupVaultInfo, VNullMutex>* vaults,
                                               const char* preferredGuid);
