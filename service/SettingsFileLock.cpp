// The settings file's lock.
#include "SettingsFileLock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CVConfiguration.h"
#include "CVException.h"
#include "VelmorConfigFile.h"

namespace {

// Opens the lock file without following a link; -1 with errno set on failure, also (EINVAL)
// when something other than a plain file stands there.
int OpenLockFile(const char* path, bool create)
{
    // O_NONBLOCK keeps the open from hanging when a pipe stands at the path. Without create the
    // file is opened read-only, so a mere query leaves no lock file behind.
    int flags = (create ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = open(path, flags, 0600);
    if (fd < 0) {
        return -1;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        // Set after close(), which may itself change errno.
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Repeats the call when a signal handler interrupts it, so EINTR never reaches the callers as a
// failed lock.
int FlockRetrying(int fd, int operation)
{
    int result;
    do {
        result = flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

}  // namespace

SettingsFileLock::SettingsFileLock(const char* settingsFile) : m_LockFile(LockFileFor(settingsFile)) {}

SettingsFileLock::~SettingsFileLock()
{
    Release();
}

CStr SettingsFileLock::LockFileFor(const char* settingsFile)
{
    CStr path(settingsFile != nullptr ? settingsFile : "");
    path += ".lock";
    return path;
}

CStr SettingsFileLock::SettingsFileFor(const char* settingsOverride)
{
    const char* name =
        settingsOverride != nullptr && settingsOverride[0] != '\0' ? settingsOverride : kDefaultSettingsFileName;
    char path[1024];
    bool inApplicationFolder = false;
    CVConfiguration::GetConfigurationFilePath(path, name, inApplicationFolder);
    return CStr(path);
}

bool SettingsFileLock::TryAcquire()
{
    // Asking again while holding the lock must not reopen the file: flock treats a second open as
    // a rival, and the object would be refused by its own lock.
    if (m_Fd >= 0) {
        return true;
    }
    int fd = OpenLockFile(m_LockFile, true);
    if (fd < 0) {
        int error = errno;
        CV_THROW_FORMAT(xFileOpenFailed, "Unable to open the settings lock file %s (%d): %s", m_LockFile.GetString(),
                        error, error == ELOOP ? "it is a symbolic link" : strerror(error));
    }
    if (FlockRetrying(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        close(fd);
        // Another holder is an ordinary answer, false; any other failure throws.
        if (error == EWOULDBLOCK) {
            return false;
        }
        CV_THROW_FORMAT(xFailed, "Unable to lock the settings lock file %s (%d): %s", m_LockFile.GetString(), error,
                        strerror(error));
    }
    m_Fd = fd;
    return true;
}

void SettingsFileLock::Release()
{
    // The lock file stays on disk. Were it removed, one process could lock the old file while
    // another locks a new one of the same name.
    if (m_Fd >= 0) {
        // Closing the only descriptor of this open file drops the lock.
        close(m_Fd);
        m_Fd = -1;
    }
}

bool SettingsFileLock::IsLocked(const char* settingsFile)
{
    CStr lockFile = LockFileFor(settingsFile);
    int fd = OpenLockFile(lockFile, false);
    if (fd < 0) {
        // A lock file that is absent or cannot be opened counts as not locked.
        return false;
    }
    // A shared request fails against TryAcquire's exclusive lock, even one held in this process,
    // but not against another probe. errno is read only after a failure.
    bool locked = FlockRetrying(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return locked;
}
