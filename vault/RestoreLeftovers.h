// RestoreLeftovers: what a vault restore leaves behind when its process is killed, and its
// removal at the next restore.
//
// A restore writes each file under a temporary name beside its target ("<name>.<random>") and
// renames it over the target when it is whole; it downloads chunks into the disk's cache folder
// ("<vault GUID>-<chunk>.chunk") and deletes them as the run goes and at its end. A run that is
// killed does neither: the half-written files stay in the user's folders and the chunks (decoded
// plain bytes among them) in the cache. So before a file is written under its temporary name,
// the name is noted in a log in the cache folder; the log goes at the run's end, and a log found
// at the start of a run names what an earlier run left: those files are removed, and so are the
// cached chunk files of the vault, which no run holds by then.
//
// The log "<vault GUID>-restore-temporaries" is a sequence of records, each four NUL-ended
// texts: "t" (a temporary file) or "k" (one kept: a whole file whose rename over its target
// failed, which the user was told about), the destination folder, the folder below it ("" for
// itself, "/"-separated) and the file's name. A record cut by the kill is passed over. Removal
// walks below the destination without following links (OpenFolderBelow) and removes only a
// regular file that a "t" names and no later "k".
//
// Threads: the vault engine's operation thread only.
#pragma once

#include <string>

#include "CStrMgr.h"

class RestoreLeftovers {
public:
    RestoreLeftovers() = default;
    ~RestoreLeftovers();
    RestoreLeftovers(const RestoreLeftovers&) = delete;
    RestoreLeftovers& operator=(const RestoreLeftovers&) = delete;

    // Removes what the log in `cacheFolder` (ending in "/") names and the vault's cached chunk
    // files, then starts a fresh log for this run. Failures to remove are logged, never thrown:
    // the run goes on. Returns how many leftovers (files and chunks) were removed.
    int BeginRun(const CStr& cacheFolder, const CStr& vaultGUID);
    // Notes a temporary file before it is created. Throws xFileWriteFailed when the note cannot
    // be written (a file that could not be cleaned up after a kill is not started).
    void NoteTemporary(const CStr& root, const std::string& relativeFolder, const char* name);
    // Notes that a temporary file holds a whole restored file the user was told about: it stays.
    void NoteKept(const CStr& root, const std::string& relativeFolder, const char* name);
    // The run is over: every temporary name was renamed or removed. Deletes the log.
    void EndRun();

    // The log's path for a cache folder and vault (tests).
    static CStr LogPath(const CStr& cacheFolder, const CStr& vaultGUID);

private:
    void Write(char kind, const CStr& root, const std::string& relativeFolder, const char* name);
    int RemoveLoggedTemporaries(const CStr& logPath);
    static int RemoveCachedChunks(const CStr& cacheFolder, const CStr& vaultGUID);

    int m_Log = -1;
    CStr m_LogPath;
};
