// The service-wide pages' rules without a window (GlobalSettingsRules.h).
#include "GlobalSettingsRules.h"

#include <algorithm>
#include <climits>
#include <memory>

#include "DirectoryList.h"
#include "ICVManager.h"

// Converts stored settings to list positions and back, judges a new cache folder and words the
// account removal question. Both activity-log lookups read the table below, so its order is also
// the order of the positions. Input outside a table or range yields a default, a bound, -1 or the
// stored value, not an error.
const LogDurationEntry kLogDurationEntries[] = {
    {"(Disabled)", 0}, {"7 days", 7}, {"30 days", 30}, {"1 year", 365}, {"Forever", INT_MAX},
};
const int kLogDurationEntryCount = static_cast<int>(sizeof(kLogDurationEntries) / sizeof(kLogDurationEntries[0]));

namespace {
// A zero-based index into the table above; it must be adjusted if entries are inserted before "30
// days".
const int kDefaultLogDurationPosition = 2;  // "30 days"
}

int LogDurationPosition(int days)
{
    for (int i = 0; i < kLogDurationEntryCount; ++i) {
        if (kLogDurationEntries[i].days == days) {
            return i;
        }
    }
    return kDefaultLogDurationPosition;
}

int LogDurationForPosition(int position)
{
    if (position < 0 || position >= kLogDurationEntryCount) {
        return kLogDurationEntries[kDefaultLogDurationPosition].days;
    }
    return kLogDurationEntries[position].days;
}

CStr CacheFolderWithSeparator(const CStr& typed)
{
    if (typed.EndsWith('/') || typed.EndsWith('\\')) {
        return typed;
    }
    CStr folder = typed;
    // For example, "D:\cache" becomes "D:\cache\" and "/var/cache" becomes "/var/cache/".
    folder += typed.Find('\\') != -1 ? "\\" : "/";
    return folder;
}

bool CheckCacheFolder(ICVManager* manager, const CStr& folder, const CStr& stored)
{
    if (folder.Compare(stored) == 0) {
        return true;
    }
    // The unique_ptr owns the returned listing and frees it on every way out; a null one is
    // accepted below.
    std::unique_ptr<DirectoryList> listing(manager->GetLocalDirectoryListing(folder, true));
    return !listing || listing->Count() == 0;
}

CStr AmazonAccountRemoveMessage(int selectedCount, int diskCount)
{
    // Used in both the warning and the question, so their singular or plural agrees.
    const char* object = selectedCount <= 1 ? "this account" : "these accounts";
    CStr question = CStr::FormatStatic("Are you sure you want to remove %s?", object);
    if (diskCount == 0) {
        return question;
    }
    CStr disks = diskCount == 1
                     ? CStr("an online disk configuration and any backup job configurations for that disk")
                     : CStr::FormatStatic(
                           "%d online disk configurations and any backup job configurations for each disk", diskCount);
    return CStr::FormatStatic("Removing %s will also remove %s. %s", object, static_cast<const char*>(disks),
                              static_cast<const char*>(question));
}

int ClampRateLimit(int rate)
{
    return std::clamp(rate, kMinRateLimit, kMaxRateLimit);
}

int HourPositionForMinutes(int minutes)
{
    if (minutes < 0 || minutes >= 24 * 60) {
        return -1;
    }
    // Integer division drops the minutes: 605 gives 10, which MinutesForHourPosition turns into
    // 600.
    return minutes / 60;
}

int MinutesForHourPosition(int position, int stored)
{
    if (position < 0 || position >= 24) {
        return stored;
    }
    return position * 60;
}
