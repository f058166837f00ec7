// The restore source dialog's vault entries; see RestoreSourceChoices.h.
#include "RestoreSourceChoices.h"

#include <set>

#include "VelmorPortUnix.h"

// Builds texts and guids in step, so one index, including selection, serves both. The list is
// walked twice because a repeated name anywhere changes the text of every entry, so that must be
// known before the first text is made.
RestoreSourceChoices BuildRestoreSourceChoices(VelmorList<BackupVaultInfo, VNullMutex>* vaults,
                                               const char* preferredGuid)
{
    RestoreSourceChoices choices;
    // With no list both vectors stay empty and selection stays 0, which then points at no entry.
    if (vaults == nullptr) {
        return choices;
    }
    std::set<std::string> names;
    bool sharedName = false;
    for (BackupVaultInfo* vault = vaults->BeginIteration(); vault != nullptr; vault = vaults->NextItem(vault)) {
        // insert reports false in second when the name is already in the set.
        if (!names.insert(vault->computerName.GetString()).second) {
            sharedName = true;
        }
    }
    int index = 0;
    for (BackupVaultInfo* vault = vaults->BeginIteration(); vault != nullptr; vault = vaults->NextItem(vault)) {
        std::string text = vault->computerName.GetString();
        if (sharedName) {
            text += " (created ";
            text += GetDateTimeString(vault->timeStamp).GetString();
            text += ")";
        }
        choices.texts.push_back(text);
        choices.guids.push_back(vault->backupGUID.GetString());
        if (preferredGuid != nullptr && vault->backupGUID == preferredGuid) {
            choices.selection = index;
        }
        ++index;
    }
    return choices;
}
