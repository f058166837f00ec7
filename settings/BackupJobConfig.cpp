// Backup jobs, their folders, schedules and network shares: defaults, copies, numbering and
// the list operations. Their XML loads and the small documents that carry one job or folder
// are in CVConfigurationXML.cpp.
#include "CVConfiguration.h"

#include <cstdlib>

#include "VelmorPortUnix.h"

// Builds the settings of a backup job from small parts: its schedule, its folders and its network
// shares. Each class registers its own fields with the base class through UpdateItems, and every
// constructor, copies included, ends up calling it. A job owns two lists; folders carry a pointer
// back to their job and a number drawn from this process-wide counter, shares carry neither.
// Folders that enter a job by copying get their pointer from FixBackpointers, folders added later
// get pointer and number from AddBackupDirectoryConfig. ReplaceBackupDirectories moves both lists
// from one job to another.
long BackupJobConfig::currentBackupDirectoryID = 0;

// ---------------------------------------------------------------------------------------------
// Schedule

ConfigBackupSchedule::ConfigBackupSchedule(const char* itemName)
    : ConfigAggregate(itemName), interval("interval", BackupIntervalDaily), dayOfWeek("dayOfWeek", 0),
      hourOfDay("hourOfDay", 0), minOfHour("minOfHour", 0)
{
    Randomize();
    UpdateItems();
}

// A copy keeps the time of its source; Randomize runs for new schedules only.
ConfigBackupSchedule::ConfigBackupSchedule(const ConfigBackupSchedule& source, bool keepModified)
    : ConfigAggregate(source), interval(source.interval, keepModified), dayOfWeek(source.dayOfWeek, keepModified),
      hourOfDay(source.hourOfDay, keepModified), minOfHour(source.minOfHour, keepModified)
{
    // The registered items are addresses of members, so the copy has to register its own; a list
    // taken over from the source would lead to the source's fields.
    UpdateItems();
}

void ConfigBackupSchedule::UpdateItems()
{
    // The nullptr ends the list, so a new field goes before it. A field that is left out here is
    // not registered with the aggregate.
    ConfigItem* list[] = {&interval, &dayOfWeek, &hourOfDay, &minOfHour, nullptr};
    SetItems(list);
}

// In the zones of North America (GMT-5 to GMT-8) the night starts at 22:00 Eastern time, so
// 17 - z there; everywhere else a new schedule starts shortly after local midnight.
void ConfigBackupSchedule::Randomize()
{
    // The zone is in whole hours and negative west of Greenwich, so -5 stands for GMT-5.
    int zone = GetTimeZoneHoursFromGMT();
    int base = zone >= -8 && zone <= -5 ? 17 - zone : 0;
    // The base can pass midnight, hence the modulo: zone -5 gives 22 or 23, zone -6 gives 23 or
    // 24, which becomes 23 or 0, and zone -8 gives 25 or 26, which becomes 1 or 2. Other zones get
    // 0 or 1.
    hourOfDay.Set((base + rand() % 2) % 24);
    // A multiple of five from 0 to 55. Together with the random hour this spreads the start times
    // of new jobs.
    minOfHour.Set((rand() % 12) * 5);
}

// ---------------------------------------------------------------------------------------------
// Network share

NetworkShareConfig::NetworkShareConfig()
    : ConfigAggregate("NetworkShareConfig"), uncPath("uncPath", ""), username("username", ""), password("password", "")
{
    UpdateItems();
}

NetworkShareConfig::NetworkShareConfig(const NetworkShareConfig& source, bool keepModified)
    : ConfigAggregate(source), uncPath(source.uncPath, keepModified), username(source.username, keepModified),
      password(source.password, keepModified)
{
    UpdateItems();
}

void NetworkShareConfig::UpdateItems()
{
    ConfigItem* list[] = {&uncPath, &username, &password, nullptr};
    SetItems(list);
}

// ---------------------------------------------------------------------------------------------
// Backup folder

BackupDirectoryConfig::BackupDirectoryConfig()
    : ConfigAggregate("BackupDirectoryConfig"), parent(nullptr), directoryName("directoryName", ""),
      backupDirectoryID("backupDirectoryID", 0), includeSubdirs("includeSubdirs", true),
      alwaysBackup("alwaysBackup", false), basePath("basePath", ""), fileList("fileList"),
      includeType("includeType", IncludeAllFiles), excludeDirectories("excludeDirectories"),
      excludeFiles("excludeFiles"), excludeDirectoriesWildcard("excludeDirectoriesWildcard"),
      excludeFilesWildcard("excludeFilesWildcard"), syncDirection("syncDirection", DirectionMerge)
{
    UpdateItems();
}

// The copy starts without a parent even when the source belongs to a job, because it is not yet in
// any list. It does keep the source's backupDirectoryID, so source and copy share a number until
// one of them is renumbered.
BackupDirectoryConfig::BackupDirectoryConfig(const BackupDirectoryConfig& source, bool keepModified)
    : ConfigAggregate(source), parent(nullptr), directoryName(source.directoryName, keepModified),
      backupDirectoryID(source.backupDirectoryID, keepModified), includeSubdirs(source.includeSubdirs, keepModified),
      alwaysBackup(source.alwaysBackup, keepModified), basePath(source.basePath, keepModified),
      fileList(source.fileList, keepModified), includeType(source.includeType, keepModified),
      excludeDirectories(source.excludeDirectories, keepModified), excludeFiles(source.excludeFiles, keepModified),
      excludeDirectoriesWildcard(source.excludeDirectoriesWildcard, keepModified),
      excludeFilesWildcard(source.excludeFilesWildcard, keepModified), syncDirection(source.syncDirection, keepModified)
{
    UpdateItems();
}

void BackupDirectoryConfig::UpdateItems()
{
    ConfigItem* list[] = {&directoryName,
                          &backupDirectoryID,
                          &includeSubdirs,
                          &alwaysBackup,
                          &basePath,
                          &fileList,
                          &includeType,
                          &excludeDirectories,
                          &excludeFiles,
                          &excludeDirectoriesWildcard,
                          &excludeFilesWildcard,
                          &syncDirection,
                          nullptr};
    SetItems(list);
}

// ---------------------------------------------------------------------------------------------
// Backup job

namespace {

CStr RandomJobGUID()
{
    // Sixteen digits and the terminator that CStr needs to find the end.
    char buffer[17];
    GetRandomHexString(buffer, 16);
    return CStr(buffer);
}

}  // namespace

BackupJobConfig::BackupJobConfig()
    : ConfigAggregate("BackupJobConfig"), parent(nullptr), jobName("jobName", "My Backup"), enabled("enabled", true),
      backupJobID("backupJobID", 0), backupJobGUID("backupJobGUID", ""), schedule("schedule"),
      maxBackupMin("maxBackupMin", 0), runMissedAsap("runMissedAsap", true), wakeFromSleep("wakeFromSleep", true),
      autoCleanup("autoCleanup", false), useSnapshots("useSnapshots", true), ignoreTZChanges("ignoreTZChanges", false),
      multipleUploads("multipleUploads", 1), customArchiveConfig("customArchiveConfig", false),
      archiveConfig("archiveConfig"), archiveCleanupConfig("archiveCleanupConfig"),
      backupDirectories("backupDirectories"), reportSummaries("reportSummaries", true), reportLogs("reportLogs", true),
      networkShares("networkShares"), backupJobType("backupJobType", BackupJobTypeFileByFile),
      scriptsEnabled("scriptsEnabled", false), preBackupScript("preBackupScript", ""),
      postBackupScript("postBackupScript", ""), failureBackupScript("failureBackupScript", "")
{
    // A new job gets its own random GUID here. The copy constructor takes over the source's GUID
    // and backupJobID instead, so a copy still identifies itself as the same job.
    backupJobGUID.Set(RandomJobGUID());
    UpdateItems();
}

BackupJobConfig::BackupJobConfig(const BackupJobConfig& source, bool keepModified)
    : ConfigAggregate(source), parent(nullptr), jobName(source.jobName, keepModified),
      enabled(source.enabled, keepModified), backupJobID(source.backupJobID, keepModified),
      backupJobGUID(source.backupJobGUID, keepModified), schedule(source.schedule, keepModified),
      maxBackupMin(source.maxBackupMin, keepModified), runMissedAsap(source.runMissedAsap, keepModified),
      wakeFromSleep(source.wakeFromSleep, keepModified), autoCleanup(source.autoCleanup, keepModified),
      useSnapshots(source.useSnapshots, keepModified), ignoreTZChanges(source.ignoreTZChanges, keepModified),
      multipleUploads(source.multipleUploads, keepModified),
      customArchiveConfig(source.customArchiveConfig, keepModified), archiveConfig(source.archiveConfig, keepModified),
      archiveCleanupConfig(source.archiveCleanupConfig, keepModified),
      backupDirectories(source.backupDirectories, keepModified), reportSummaries(source.reportSummaries, keepModified),
      reportLogs(source.reportLogs, keepModified), networkShares(source.networkShares, keepModified),
      backupJobType(source.backupJobType, keepModified), scriptsEnabled(source.scriptsEnabled, keepModified),
      preBackupScript(source.preBackupScript, keepModified), postBackupScript(source.postBackupScript, keepModified),
      failureBackupScript(source.failureBackupScript, keepModified)
{
    UpdateItems();
    // The copied folders come out of their copy constructor with a null parent. Passing false
    // links them to this job and leaves their copied numbers alone.
    FixBackpointers(false);
}

void BackupJobConfig::UpdateItems()
{
    ConfigItem* list[] = {
        &jobName,           &enabled,         &backupJobID,         &backupJobGUID,       &schedule,
        &maxBackupMin,      &runMissedAsap,   &wakeFromSleep,       &autoCleanup,         &useSnapshots,
        &ignoreTZChanges,   &multipleUploads, &customArchiveConfig, &archiveConfig,       &archiveCleanupConfig,
        &backupDirectories, &reportSummaries, &reportLogs,          &networkShares,       &backupJobType,
        &scriptsEnabled,    &preBackupScript, &postBackupScript,    &failureBackupScript, nullptr};
    SetItems(list);
}

// Links each folder to this job and, on request, gives it a fresh number. Numbers come from one
// counter for all jobs, so renumbering two jobs one after the other does not produce the same
// folder number twice.
void BackupJobConfig::FixBackpointers(bool renumber)
{
    for (BackupDirectoryConfig* folder = backupDirectories.BeginIteration(); folder != nullptr;
         folder = backupDirectories.NextItem(folder)) {
        folder->parent = this;
        if (renumber) {
            // The increment is atomic, so two threads renumbering at once do not draw the same
            // value.
            folder->backupDirectoryID.Set(static_cast<int32_t>(InterlockedIncrement(&currentBackupDirectoryID)));
        }
    }
}

// Any number the folder had before is overwritten. The folder must not be null and must already be
// out of any other job's list, as ReplaceBackupDirectories ensures by removing it first.
void BackupJobConfig::AddBackupDirectoryConfig(BackupDirectoryConfig* folder)
{
    folder->parent = this;
    folder->backupDirectoryID.Set(static_cast<int32_t>(InterlockedIncrement(&currentBackupDirectoryID)));
    backupDirectories.PutRear(folder);
}

// Takes over the folders and shares of the other job by moving the objects, not copying them.
// Afterwards the other job has both lists empty, and this job's former entries are gone.
void BackupJobConfig::ReplaceBackupDirectories(BackupJobConfig* other)
{
    // Without this check, clearing the lists below would empty the very lists that are to be
    // moved.
    if (other == this) {
        return;
    }
    backupDirectories.Clear(true);
    // Taking from the front and adding at the rear keeps the order. AddBackupDirectoryConfig
    // replaces the parent pointer, which still leads to the other job, and assigns a new number.
    while (BackupDirectoryConfig* folder = other->backupDirectories.RemoveFirst()) {
        AddBackupDirectoryConfig(folder);
    }
    networkShares.Clear(true);
    // Shares have no parent or number to correct, so they go straight into the list.
    while (NetworkShareConfig* share = other->networkShares.RemoveFirst()) {
        networkShares.PutRear(share);
    }
}

// Compares the whole path text exactly and returns the list's own object, so changes made through
// the pointer change this job. A null path finds nothing.
NetworkShareConfig* BackupJobConfig::GetNetworkShareByPath(const char* path) const
{
    for (NetworkShareConfig* share = networkShares.BeginIteration(); share != nullptr;
         share = networkShares.NextItem(share)) {
        if (path != nullptr && share->uncPath.value == path) {
            // A walk that is left before NextItem has returned nullptr must be ended explicitly;
            // one that runs to the end needs no such call.
            networkShares.CancelIteration();
            return share;
        }
    }
    return nullptr;
}

// Keeps one entry per path: a known path gets the new user name and password, an unknown one gets
// a new entry at the rear. Both ways return true.
bool BackupJobConfig::AddOrUpdateNetworkShare(const char* path, const char* user, const char* password)
{
    NetworkShareConfig* share = GetNetworkShareByPath(path);
    if (share != nullptr) {
        share->username.Set(CStr(user));
        share->password.Set(CStr(password));
        return true;
    }
    share = new NetworkShareConfig;
    share->uncPath.Set(CStr(path));
    share->username.Set(CStr(user));
    share->password.Set(CStr(password));
    networkShares.PutRear(share);
    return true;
}
