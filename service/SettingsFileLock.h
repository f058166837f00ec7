// SettingsFileLock: keeps a second service, or a standalone instance, off a settings file that a
// running instance uses. Two processes on one settings file would each run its disks, write-back
// queues and sync folders and overwrite each other's saves.
//
// The lock is an exclusive flock(2) on "<settings file>.lock" beside the settings file, taken
// before the settings are first loaded and held until the object is destroyed or the process
// ends, however it ends: the kernel drops it with the last descriptor, so a killed instance never
// leaves a stale lock behind and the file's existence means nothing. The lock file is opened
// without following a link (O_NOFOLLOW) and is not inherited by programs the service starts
// (O_CLOEXEC); it stays empty.
//
// flock locks belong to the open file, not to the process: a second SettingsFileLock on the same
// file finds it held also within one process, and a child made by fork shares its parent's lock.
//
// Threads: one object belongs to one thread at a time.
#pragma once

#include "CStrMgr.h"

class SettingsFileLock {
public:
    // The lock of this settings file (an absolute path, as the settings layer resolves it).
    explicit SettingsFileLock(const char* settingsFile);
    // Releases the lock when held.
    ~SettingsFileLock();
    SettingsFileLock(const SettingsFileLock&) = delete;
    SettingsFileLock& operator=(const SettingsFileLock&) = delete;

    // "<settings file>.lock".
    static CStr LockFileFor(const char* settingsFile);
    // The settings file the service will load: the override when given and not empty, else the
    // manager's default "corvaneserver-settings.xml", resolved as the settings layer resolves it
    // (an absolute name as it is, else the file in the application folder when it exists, else
    // the one in the system data folder). Throws xInvalidFilename for a path that does not fit.
    static CStr SettingsFileFor(const char* settingsOverride);

    // Takes the lock without waiting: true when this object holds it afterwards (also when it
    // held it already), false when another holder has it. Creates the lock file (0600) when
    // missing. Throws xFileOpenFailed when the lock file cannot be opened or created (its folder
    // is missing or not writeable, or a link or some other non-file stands in its place) and
    // xFailed when the lock cannot be asked for.
    bool TryAcquire();
    // True while this object holds the lock.
    bool IsHeld() const { return m_Fd >= 0; }
    // Drops the lock; nothing when not held.
    void Release();

    // True when some holder, in this process or another, has the lock of this settings file
    // now (a lock held by the caller's own object counts too). A missing lock file means nobody
    // holds it; nothing is created; a lock file the caller may not open counts as free (that caller
    // cannot use those settings anyway). The answer may be stale as soon as it is given: a service
    // about to use the settings takes the lock with TryAcquire instead of asking first.
    static bool IsLocked(const char* settingsFile);

    const CStr& LockFile() const { return m_LockFile; }

private:
    CStr m_LockFile;
    int m_Fd = -1;
};
