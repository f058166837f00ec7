// GlobalSettingsRules: what the configuration window's service-wide pages (application settings,
// storage accounts, bandwidth limiting) decide without a window: the activity-log choices, the
// rules of a new cache folder, the question asked before storage accounts are removed, and the
// conversions between the bandwidth page's controls and its settings. The pages only move values
// between these and their controls, so the rules are tested as tables.
//
// Not here: the proxy type list, which the setup wizard's proxy page shares (ProxyPageSettings.h).
//
// Threads: any; CheckCacheFolder blocks on one manager call.
#pragma once

#include "CStrMgr.h"

class ICVManager;

// --- Activity log --------------------------------------------------------------------------------

// The "Keep Activity Log:" entries in their order, with the "logDuration" (days) each writes.
struct LogDurationEntry {
    const char* label;
    int days;
};
extern const LogDurationEntry kLogDurationEntries[];
extern const int kLogDurationEntryCount;
// The entry a stored value shows: its own entry, "30 days" for any value no entry writes.
int LogDurationPosition(int days);
// The value an entry writes; 30 for no selection (or any position outside the list).
int LogDurationForPosition(int position);

// --- Cache folder --------------------------------------------------------------------------------

// The folder with its trailing separator: unchanged when it ends with "/" or "\"; otherwise "\"
// is appended when it holds a backslash anywhere (a drive path), "/" when not. The service
// appends each disk's bucket name to it, so the separator matters. "" becomes "/".
CStr CacheFolderWithSeparator(const CStr& typed);

// Whether the page may write folder (already ending with its separator) as the cache folder. The
// stored folder, which already holds the caches, is always accepted. Any other folder must be
// empty on the service's machine, which holds it: the service lists it (files included), and a
// folder it cannot list (one that does not exist yet) counts as empty, since the service creates
// it when it moves the cache there. Nothing is created here, and nothing on the monitor's
// machine is looked at. A failed listing call is passed on as CVException.
bool CheckCacheFolder(ICVManager* manager, const CStr& folder, const CStr& stored);

// --- Storage accounts ----------------------------------------------------------------------------

// The question asked before removing selectedCount storage accounts whose access keys diskCount
// configured online disks use (those disks go with them).
CStr AmazonAccountRemoveMessage(int selectedCount, int diskCount);

// --- Bandwidth limits ----------------------------------------------------------------------------

// The rate control's bounds, in kilobits per second.
const int kMinRateLimit = 10;
const int kMaxRateLimit = 200000;
// A stored rate brought inside the control's bounds (and so written back at the bound).
int ClampRateLimit(int rate);
// The hour list position of a time in minutes after midnight (whole hours, rounded down); -1
// (no entry selected) for a time outside the day.
int HourPositionForMinutes(int minutes);
// The minutes a hour list position writes; for no selection (-1) the stored value is kept.
int MinutesForHourPosition(int position, int stored);
