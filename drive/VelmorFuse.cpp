// The life cycle of a mounted drive and the bookkeeping of its open files. The operations FUSE
// calls are in VelmorFuseOps.cpp.
//
// Mounting, in order: hold the drive folder (made when missing, a drive's mount left on it
// cleared) and check on that descriptor that it is an empty folder, fuse_mount on the descriptor,
// the record of the mount made, fuse_new, and the loop thread. The drive folder's path is not
// used again after it is held (VelmorFuseMountPoint.h): the folder may lie in a folder its user
// can rename in. Unmounting: the kernel unmount of the recorded mount ends the loop (its worker
// threads see the device go away), the thread is joined, and only then are the channel and the
// FUSE object destroyed, so that no worker touches them afterwards.
// A mount kept busy (a file held open, a working folder inside) is only detached by the kernel
// and its connection lives on; where the FUSE control file system is there to cut it, that is
// done, and otherwise (many containers lack it) the session is ended from this side: it is
// marked exited and the loop thread's wait is interrupted by a signal, and closing the channel
// afterwards cuts the connection. Every wait is bounded. A request that is still inside the disk
// when the last bound runs out keeps the loop from ending: the mount is then left to its loop
// thread, which frees it (and lets go of what keeps the disk alive) once the request returns.
#include "VelmorFuse.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CVException.h"
#include "ContentFetch.h"
#include "CorvaneNorm.h"
#include "VelmorDebug.h"
#include "VelmorFuseMount.h"
#include "VelmorFuseMountPoint.h"

// The channel's own destroy closes the device without the library's unmount by path.
#include <fuse_lowlevel.h>

using cv::fuse::HeldDriveFolder;

namespace {

// How long Mount waits for the kernel's first request to be answered.
const int kInitWaitMs = 5000;
// How long Unmount lets the loop end by itself after the kernel unmount, then how long it waits
// for the loop to end once the session has been ended from this side (a request still being
// served is finished first).
const int kUnmountWaitMs = 2000;
std::atomic<int> sessionEndWaitMs{30000};
// Mounts an Unmount left to end by themselves, still running.
std::atomic<int> mountsLeftRunning{0};
// The numbers of the kernel's FUSE device.
const unsigned kFuseDeviceMajor = 10;
const unsigned kFuseDeviceMinor = 229;
// Interrupts the loop thread's wait for its workers; its handler does nothing.
const int kLoopWakeSignal = SIGUSR2;

std::atomic<int> fuseUmask{022};
std::atomic<void (*)(const char*)> fuseUnmountCallback{nullptr};
// One table for the process, filled again (with the same members) at each mount.
struct fuse_operations fuseOperations;
VFastMutex fuseOperationsLock;

int TimeField()
{
    return static_cast<int>(time(nullptr) % 1000);
}

// Calls `call` with the process's standard error captured in a file in memory (no name in any
// folder) and returns what was written there. Standard error is given back afterwards.
template <class Call> CStr CaptureStandardError(Call call)
{
    int capture = memfd_create("fuse-errors", MFD_CLOEXEC);
    if (capture < 0) {
        call();
        return CStr();
    }
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    dup2(capture, STDERR_FILENO);
    call();
    fflush(stderr);
    if (saved >= 0) {
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
    std::string text;
    char buffer[255];
    lseek(capture, 0, SEEK_SET);
    for (;;) {
        ssize_t got = read(capture, buffer, sizeof(buffer) - 1);
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    close(capture);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return CStr(text.c_str());
}

// Cuts a FUSE connection, so that its loop ends even while files are held open.
void AbortConnection(int connection)
{
    if (connection < 0) {
        return;
    }
    CStr path;
    path.Format("/sys/fs/fuse/connections/%d/abort", connection);
    int fd = open(path.GetString(), O_WRONLY);
    if (fd >= 0) {
        if (write(fd, "1", 1) < 0) {
            VELMOR_DEBUG_PRINT(3, "velmorfuse_unmount: cannot abort connection %d: %d", connection, errno);
        }
        close(fd);
    }
}

void IgnoreWakeSignal(int)
{
}

// The wake signal's handler, without SA_RESTART: the loop thread's wait returns EINTR, and the
// loop then sees its session exited. Installed once for the process.
void InstallWakeHandler()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = IgnoreWakeSignal;
        sigemptyset(&action.sa_mask);
        sigaction(kLoopWakeSignal, &action, nullptr);
    });
}

// Waits (at most `milliseconds`) for the mount's loop to end, calling `poke` between looks.
template <class Poke> bool WaitForLoopEnd(_FuseMount* mount, int milliseconds, Poke poke)
{
    for (int waited = 0; mount->loopRunning.load(); waited += 20) {
        if (waited >= milliseconds) {
            return false;
        }
        poke();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Closes the device (which cuts a connection still open: a file held open then reports an
// error) and frees the channel, the FUSE object and the mount record. The loop has ended.
void FreeMount(_FuseMount* mount)
{
    // Only the device is closed here: the library's own unmount would detach whatever the
    // mount point's path leads to by now. What was to be unmounted, Unmount has unmounted.
    fuse_chan_destroy(mount->channel);
    mount->channel = nullptr;
    fuse_destroy(mount->fuseHandle);
    delete mount;
}

void RunLoop(_FuseMount* mount)
{
    // The loop's worker threads block every signal; this thread takes the wake signal.
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, kLoopWakeSignal);
    pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    fuse_loop_mt(mount->fuseHandle);
    bool leftRunning = false;
    {
        std::lock_guard<std::mutex> lock(mount->endLock);
        mount->loopRunning.store(false);
        leftRunning = mount->leftRunning;
    }
    // An Unmount that still waits joins this thread before it frees the mount.
    if (mount->unmountCallback != nullptr) {
        mount->unmountCallback(mount->mountPoint.GetString());
    }
    if (leftRunning) {
        // Unmount has returned without it: the last request has come back from the disk, and
        // the mount (with what keeps the disk alive) goes now.
        VELMOR_DEBUG_PRINT(3, "The drive at %s has ended after its stop", mount->mountPoint.GetString());
        FreeMount(mount);
        mountsLeftRunning.fetch_sub(1);
    }
    OPENSSL_thread_stop();
}

// Whether this process may use the FUSE device; a missing, closed or wrong device is said in
// words before the library's own attempt, which names none of them (a device that is not the
// FUSE one gets only "Invalid argument" from the kernel's mount).
void CheckFuseDevice(const CStr& mountPoint)
{
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        CV_THROW_FORMAT(xDriveMapFailed,
                        "The drive cannot be mounted at %s: the FUSE device /dev/fuse cannot be opened (%s). Load "
                        "the fuse module, or give the container the device",
                        mountPoint.GetString(), strerror(error));
    }
    struct stat device;
    int statResult = fstat(fd, &device);
    close(fd);
    if (statResult == 0 && (!S_ISCHR(device.st_mode) || major(device.st_rdev) != kFuseDeviceMajor ||
                            minor(device.st_rdev) != kFuseDeviceMinor)) {
        CStr what;
        if (S_ISCHR(device.st_mode)) {
            what.Format("the character device %u, %u", major(device.st_rdev), minor(device.st_rdev));
        } else {
            what = "no character device";
        }
        CStr fuseDevice;
        fuseDevice.Format("%u, %u", kFuseDeviceMajor, kFuseDeviceMinor);
        CStr makeIt;
        makeIt.Format("mknod /dev/fuse c %u %u", kFuseDeviceMajor, kFuseDeviceMinor);
        CV_THROW_FORMAT(xDriveMapFailed,
                        "The drive cannot be mounted at %s: /dev/fuse is not the FUSE device (the character device "
                        "%s) but %s. Make it again with \"%s\" (with the fuse module loaded), or give the container "
                        "the host's /dev/fuse",
                        mountPoint.GetString(), fuseDevice.GetString(), what.GetString(), makeIt.GetString());
    }
}

// The library's complaint of a refused mount as one line with what to do about it.
CStr MountRefusalText(const CStr& mountPoint, CStr libraryWords)
{
    libraryWords.Replace('\n', ' ');
    libraryWords.AllTrim(" \r\n");
    CStr text;
    if (strstr(libraryWords.GetString(), "not permitted") != nullptr ||
        strstr(libraryWords.GetString(), "Permission denied") != nullptr) {
        text.Format("The drive cannot be mounted at %s: this system does not let the service mount file systems "
                    "(%s). Run the service as root with the right to mount (CAP_SYS_ADMIN); in a container, "
                    "give it that capability and the /dev/fuse device",
                    mountPoint.GetString(), libraryWords.GetString());
    } else {
        text.Format("The drive cannot be mounted at %s: %s", mountPoint.GetString(),
                    libraryWords.IsEmpty() ? "FUSE refused it without a reason" : libraryWords.GetString());
    }
    return text;
}

// Whether this process may mount. The library hands a mount the kernel refuses to its setuid
// helper, which takes no descriptor's path (it looks at the path as a link) and would say so in
// words about that path instead of the missing right.
void CheckMountRight(const CStr& mountPoint)
{
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) == 0 && (data[0].effective & CAP_TO_MASK(CAP_SYS_ADMIN)) == 0) {
        CV_THROW_FORMAT(xDriveMapFailedKext, "%s", MountRefusalText(mountPoint, strerror(EPERM)).GetString());
    }
}

class FuseArguments {
public:
    FuseArguments() { args = FUSE_ARGS_INIT(0, nullptr); }
    ~FuseArguments() { fuse_opt_free_args(&args); }
    FuseArguments(const FuseArguments&) = delete;
    FuseArguments& operator=(const FuseArguments&) = delete;
    void Add(const char* argument)
    {
        if (fuse_opt_add_arg(&args, argument) != 0) {
            CV_THROW(xDriveMapFailed, "Cannot build the FUSE argument list");
        }
    }
    struct fuse_args args;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Process-wide values

int cv::fuse::SetUmask(int umask)
{
    fuseUmask.store(umask);
    return umask;
}

int cv::fuse::GetUmask()
{
    return fuseUmask.load();
}

void cv::fuse::SetUnmountEvent(void (*callback)(const char*))
{
    fuseUnmountCallback.store(callback);
}

// ---------------------------------------------------------------------------------------------
// Mount and unmount

int cv::fuse::MountsLeftRunning()
{
    return mountsLeftRunning.load();
}

int cv::fuse::SetRequestEndWaitForTesting(int milliseconds)
{
    return sessionEndWaitMs.exchange(milliseconds);
}

void cv::fuse::Mount(const char* mountString, const char* stagingFolder, CorvaneAPI* disk, void** handle,
                     bool allowOther, std::shared_ptr<void> keepAlive)
{
    try {
        VELMOR_DEBUG_PRINT(4, "velmorfuse_mount(%s)", mountString != nullptr ? mountString : "");
        if (mountString == nullptr || disk == nullptr || handle == nullptr || stagingFolder == nullptr) {
            CV_THROW(xAssertFailed, "Mount: missing argument");
        }
        std::vector<std::string> words;
        {
            std::istringstream split(mountString);
            std::string word;
            while (split >> word) {
                words.push_back(word);
            }
        }
        if (words.empty()) {
            CV_THROW(xDriveMapFailed, "No mount point given for the drive");
        }
        CStr mountPoint(words[0].c_str());

        FuseArguments arguments;
        for (const char* fixed : {"corvane", "-o", "fsname=corvane", "-o", "subtype=corvane"}) {
            arguments.Add(fixed);
        }
        for (size_t i = 1; i < words.size(); ++i) {
            arguments.Add(words[i].c_str());
        }
        std::unique_ptr<HeldDriveFolder> driveFolder(new HeldDriveFolder);
        driveFolder->Hold(mountPoint);
        driveFolder->CheckEmpty(mountPoint);
        CheckFuseDevice(mountPoint);
        CheckMountRight(mountPoint);
        arguments.Add("-o");
        arguments.Add("hard_remove");
        // The kernel otherwise hands over writes in pieces of one page, and each piece is a
        // request through the loop; 128 KiB is the most libfuse 2's buffers take.
        for (const char* size : {"big_writes", "max_write=131072", "max_read=131072", "max_readahead=131072"}) {
            arguments.Add("-o");
            arguments.Add(size);
        }
        if (allowOther) {
            // Other users get what each entry's mode, owner and group allow, checked by the
            // kernel; without it every user could write every file.
            arguments.Add("-o");
            arguments.Add("allow_other");
            arguments.Add("-o");
            arguments.Add("default_permissions");
        }

        struct fuse_chan* channel = nullptr;
        const std::string heldPath = driveFolder->DescriptorPath();
        CStr errors = CaptureStandardError([&] { channel = fuse_mount(heldPath.c_str(), &arguments.args); });
        if (channel == nullptr) {
            CV_THROW_FORMAT(xDriveMapFailedKext, "%s", MountRefusalText(mountPoint, errors).GetString());
        }
        if (!driveFolder->RecordMount()) {
            // Not knowing which mount is the drive's, the stop could not unmount it: the device
            // is closed, which leaves a dead mount that the next start clears.
            fuse_chan_destroy(channel);
            CV_THROW_FORMAT(xDriveMapFailedKext,
                            "The drive's mount at %s cannot be found in the system's mount table; it is left "
                            "unusable until the service starts again",
                            mountPoint.GetString());
        }
        std::unique_ptr<_FuseMount> mount(new _FuseMount(mountPoint.GetString(), stagingFolder, disk));
        mount->driveFolder = std::move(driveFolder);
        mount->keepAlive = std::move(keepAlive);
        mount->channel = channel;
        mount->unmountCallback = fuseUnmountCallback.load();
        {
            VAutoMutex lock(&fuseOperationsLock);
            memset(&fuseOperations, 0, sizeof(fuseOperations));
            FillFuseOperations(fuseOperations);
            errors = CaptureStandardError([&] {
                mount->fuseHandle =
                    fuse_new(channel, &arguments.args, &fuseOperations, sizeof(fuseOperations), mount.get());
            });
        }
        if (mount->fuseHandle == nullptr) {
            mount->driveFolder->Unmount(MNT_DETACH);
            fuse_chan_destroy(channel);
            CV_THROW_FORMAT(xDriveMapFailedKext, "fuse_new(%s) failed: %s", mountPoint.GetString(),
                            errors.GetString());
        }
        InstallWakeHandler();
        mount->loopRunning.store(true);
        _FuseMount* started = mount.get();
        mount->thread = std::thread(RunLoop, started);
        // The kernel's first request follows the mount at once; a bounded wait, as a mount that
        // never gets it still works as far as the kernel lets it.
        for (int waited = 0; waited < kInitWaitMs && !started->initialised.load() && started->loopRunning.load();
             waited += 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        *handle = mount.release();
    } catch (CVException& exception) {
        CV_RETHROW(exception);
    }
}

bool cv::fuse::Unmount(void* handle)
{
    _FuseMount* mount = static_cast<_FuseMount*>(handle);
    if (mount == nullptr) {
        return true;
    }
    VELMOR_DEBUG_PRINT(4, "velmorfuse_unmount(%s)", mount->mountPoint.GetString());
    const char* point = mount->mountPoint.GetString();
    if (mount->loopRunning.load()) {
        // Only the mount made at Mount, wherever the folder's path leads by now; one no longer
        // found (unmounted from outside, or covered by another) is said and left alone.
        HeldDriveFolder& driveFolder = *mount->driveFolder;
        const int connection = driveFolder.Connection();
        const int error = driveFolder.Unmount(0);
        if (error != 0 && error != ENOENT && error != ESTALE) {
            // Busy: something holds a file or a working folder inside. Cut the connection so
            // that the loop ends (where the control file system is mounted), and detach the mount.
            AbortConnection(connection);
            driveFolder.Unmount(MNT_DETACH);
        }
    }
    if (!WaitForLoopEnd(mount, kUnmountWaitMs, [] {})) {
        // The kernel keeps the connection of a detached mount while anything holds a file in it,
        // and nothing from outside cut it: the loop's readers would wait forever. The session is
        // ended here, and the loop thread, waiting for its workers, is interrupted until it sees
        // that; it then cancels the readers and waits for a request still being served. What
        // arrives meanwhile is turned away: the disk's owner is about to take it down.
        VELMOR_DEBUG_PRINT(3, "velmorfuse_unmount(%s): the connection is still open (a file is held in the drive); "
                              "ending the session",
                           point);
        mount->closed.store(true);
        fuse_exit(mount->fuseHandle);
        pthread_t loopThread = mount->thread.native_handle();
        const int waitMs = sessionEndWaitMs.load();
        if (!WaitForLoopEnd(mount, waitMs, [&] { pthread_kill(loopThread, kLoopWakeSignal); })) {
            std::lock_guard<std::mutex> lock(mount->endLock);
            if (mount->loopRunning.load()) {
                // A request still inside the disk: the mount is not freed under it. It ends by
                // itself once that request returns, holding what keeps the disk alive until then,
                // and the stop goes on.
                VELMOR_DEBUG_PRINT(1, "The drive at %s did not stop within %d s: a request in it has not come back "
                                      "from the online disk; the drive ends when it does",
                                   point, (kUnmountWaitMs + waitMs) / 1000);
                mount->thread.detach();
                mount->leftRunning = true;
                mountsLeftRunning.fetch_add(1);
                return false;
            }
        }
    }
    if (mount->thread.joinable()) {
        mount->thread.join();
    }
    FreeMount(mount);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The mount record and its open files

_FuseMount::_FuseMount(const char* mountPointIn, const char* stagingFolderIn, CorvaneAPI* diskIn)
    : mountPoint(mountPointIn), stagingFolder(stagingFolderIn), disk(new CorvaneNorm(diskIn, NormalFormNFC, NormalFormNFC)),
      filesByHandle(IntHash, IntCompare), filesByPath(StringHash, StringCompare)
{
}

_FuseMount::~_FuseMount()
{
    // Files FUSE never released (a connection cut while they were open).
    for (;;) {
        _FuseFile* file = nullptr;
        filesByHandle.Map([](_FuseFile* item, void* context) {
            *static_cast<_FuseFile**>(context) = item;
            return false;
        }, &file);
        if (file == nullptr) {
            break;
        }
        RemoveFuseFile(file->handle);
    }
}

_FuseFile* _FuseMount::GetFileRecord()
{
    VAutoMutex lock(&poolLock);
    if (freeFileRecords.empty()) {
        // 50 at first, then growing by a quarter.
        size_t grow = fileRecords.empty() ? 50 : std::max<size_t>(1, fileRecords.size() / 4);
        for (size_t i = 0; i < grow; ++i) {
            fileRecords.emplace_back(new _FuseFile);
            freeFileRecords.push_back(fileRecords.back().get());
        }
    }
    _FuseFile* file = freeFileRecords.back();
    freeFileRecords.pop_back();
    return file;
}

void _FuseMount::ReleaseFileRecord(_FuseFile* file)
{
    VAutoMutex lock(&poolLock);
    freeFileRecords.push_back(file);
}

int _FuseMount::CreateFuseFile(const char* path, bool readOnly, bool contentPending)
{
    _FuseFile* file = GetFileRecord();
    // A thread that found this record in an earlier life may be looking at it: fill it under
    // its lock.
    VAutoMutex lock(&file->lock);
    file->readOnly = readOnly;
    file->flushPending = !readOnly;
    file->pathKey.path = path;
    file->pathKey.owner = file;
    file->contentShared = false;
    file->contentPending = contentPending;
    file->contentHandle = -1;
    file->fetch.reset();
    file->sizeAtOpen = 0;
    file->fetchServed = false;
    // A new or writable file takes its times to the disk with its upload; a file opened only
    // for reading has nothing to push (and a disk without write access would refuse it).
    file->attributeFlags = readOnly ? 0 : cv::fuse::kFuseAttrTimes;
    // What a new file reports until create or open says more.
    file->mode = 0600;
    file->uid = static_cast<uint32_t>(geteuid());
    file->gid = static_cast<uint32_t>(getegid());
    int fd = NewStagingFile();
    if (fd < 0) {
        VELMOR_DEBUG_PRINT(3, "CreateFuseFile(%s) - no staging file in %s: %d", path, stagingFolder.GetString(), -fd);
        file->pathKey.path = CStr();
        file->handle = -1;
        ReleaseFileRecord(file);
        return fd;
    }
    file->handle = fd;
    file->m_Next[0] = file->m_Prev[0] = nullptr;
    file->pathKey.m_Next[0] = file->pathKey.m_Prev[0] = nullptr;
    filesByHandle.Insert(file);
    filesByPath.Insert(&file->pathKey);
    return fd;
}

int _FuseMount::NewStagingFile()
{
    // Made without a name, so that nothing is left behind after a crash, and linkable, so that
    // its close can hand it to the disk's cache as it stands instead of copying it there.
    int fd = open(stagingFolder.GetString(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        return fd;
    }
    // A file system without O_TMPFILE: a named file, unlinked at once (its close copies it).
    std::string staging(stagingFolder.GetString());
    if (staging.empty() || staging.back() != '/') {
        staging += "/";
    }
    staging += "file.XXXXXX";
    fd = mkostemp(&staging[0], O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    unlink(staging.c_str());
    return fd;
}

int _FuseMount::UnshareStagingFile(_FuseFile* file)
{
    if (!file->contentShared) {
        return 0;
    }
    struct stat st;
    if (fstat(file->handle, &st) != 0) {
        return -errno;
    }
    int fresh = NewStagingFile();
    if (fresh < 0) {
        return fresh;
    }
    off_t from = 0;
    off_t to = 0;
    int error = 0;
    while (from < st.st_size) {
        ssize_t moved = copy_file_range(file->handle, &from, fresh, &to, static_cast<size_t>(st.st_size - from), 0);
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved <= 0) {
            error = moved < 0 ? errno : EIO;
            break;
        }
    }
    if (error == 0 && ftruncate(fresh, st.st_size) != 0) {
        error = errno;
    }
    if (error != 0) {
        VELMOR_DEBUG_PRINT(3, "UnshareStagingFile(%s) - copy failed: %d", file->pathKey.path.GetString(), error);
        close(fresh);
        return -error;
    }
    // The copy stands for the open file: times as the application left them (mode and owner
    // are the open file's record; the copy stays private like every staging file).
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(fresh, times);
    // The handle is the number FUSE knows the file by: it keeps it and now names the copy.
    if (dup3(fresh, file->handle, O_CLOEXEC) < 0) {
        error = errno;
        close(fresh);
        return -error;
    }
    close(fresh);
    file->contentShared = false;
    return 0;
}

void _FuseMount::RemoveFuseFile(int handle)
{
    // The file leaves both tables under its lock: one found by its path and locked is then
    // still found by its handle (an attribute request by path reads it that way).
    _FuseFile* file = LockFuseFileByHandle(handle);
    if (file == nullptr) {
        VELMOR_DEBUG_PRINT(5, "%03d|---|RemoveFuseFile|---|Handle (%d) NOT FOUND", TimeField(), handle);
        return;
    }
    filesByHandle.RemoveAndReturn(handle);
    close(file->handle);
    file->handle = -1;
    if (file->contentHandle >= 0) {
        close(file->contentHandle);
        file->contentHandle = -1;
    }
    // Waited for outside the lock: a running download stops at its next piece.
    std::shared_ptr<ContentFetch> fetch = std::move(file->fetch);
    filesByPath.Remove(&file->pathKey);
    file->pathKey.path = CStr();
    file->stagingPath = CStr();
    file->lock.Unlock();
    ReleaseFileRecord(file);
    if (fetch != nullptr) {
        fetch->Cancel();
    }
}

_FuseFile* _FuseMount::LockFuseFileByHandle(int handle)
{
    _FuseFile* file = filesByHandle.Lookup(handle);
    if (file == nullptr) {
        return nullptr;
    }
    file->lock.Lock();
    if (file->handle == handle && handle != -1) {
        return file;
    }
    file->lock.Unlock();
    return nullptr;
}

_FuseFile* _FuseMount::LockFuseFileByPath(const char* path)
{
    _FuseFile::_PathKey* key = filesByPath.Lookup(path);
    if (key == nullptr) {
        return nullptr;
    }
    _FuseFile* file = key->owner;
    file->lock.Lock();
    // Removed or renamed between the look-up and the lock.
    if (file->handle != -1 && file->pathKey.path.Compare(path) == 0) {
        return file;
    }
    file->lock.Unlock();
    return nullptr;
}

bool _FuseMount::MarkFuseFileAttributes(const char* path, int bits, _FuseFile** out)
{
    _FuseFile* file = LockFuseFileByPath(path);
    if (file == nullptr) {
        return false;
    }
    if (file->readOnly) {
        file->lock.Unlock();
        return false;
    }
    file->attributeFlags |= bits;
    if (out != nullptr) {
        *out = file;
    } else {
        file->lock.Unlock();
    }
    return true;
}

void _FuseMount::ClearFuseFileAttributes(const char* path)
{
    _FuseFile* file = LockFuseFileByPath(path);
    if (file != nullptr) {
        file->attributeFlags = 0;
        file->lock.Unlock();
    }
}

void _FuseMount::ClearFuseFileAttributesOfHandle(int handle)
{
    _FuseFile* file = LockFuseFileByHandle(handle);
    if (file != nullptr) {
        file->attributeFlags = 0;
        file->lock.Unlock();
    }
}

void _FuseMount::ClearFuseFileFlushPending(int handle)
{
    _FuseFile* file = LockFuseFileByHandle(handle);
    if (file != nullptr) {
        file->flushPending = false;
        file->lock.Unlock();
    }
}

bool _FuseMount::GetFuseFileOwnership(int handle, uint32_t& mode, uint32_t& uid, uint32_t& gid)
{
    _FuseFile* file = LockFuseFileByHandle(handle);
    if (file == nullptr) {
        return false;
    }
    mode = file->mode;
    uid = file->uid;
    gid = file->gid;
    file->lock.Unlock();
    return true;
}

bool _FuseMount::GetFuseFileState(int handle, bool* readOnly, CStr* path, bool* contentPending, int* flags,
                                  int* readHandle, bool* contentShared)
{
    // Under the file's lock: a rename changes the path text meanwhile.
    _FuseFile* file = LockFuseFileByHandle(handle);
    if (file == nullptr) {
        return false;
    }
    if (readOnly != nullptr) {
        *readOnly = file->readOnly;
    }
    if (path != nullptr) {
        *path = CStr(file->pathKey.path.GetString());
    }
    if (contentPending != nullptr) {
        *contentPending = file->contentPending;
    }
    if (flags != nullptr) {
        *flags = file->attributeFlags;
    }
    if (readHandle != nullptr) {
        *readHandle = file->ReadHandle();
    }
    if (contentShared != nullptr) {
        *contentShared = file->contentShared;
    }
    file->lock.Unlock();
    return true;
}

std::shared_ptr<ContentFetch> _FuseMount::GetFuseFileFetch(int handle, int64_t* sizeAtOpen)
{
    _FuseFile* file = LockFuseFileByHandle(handle);
    if (file == nullptr) {
        return nullptr;
    }
    std::shared_ptr<ContentFetch> fetch = file->fetch;
    if (sizeAtOpen != nullptr) {
        *sizeAtOpen = file->sizeAtOpen;
    }
    file->lock.Unlock();
    return fetch;
}

int _FuseFile::ReadHandle() const
{
    if (fetch != nullptr) {
        return fetch->Descriptor();
    }
    return contentHandle >= 0 ? contentHandle : handle;
}

bool _FuseMount::RenameFuseFile(const char* oldPath, const char* newPath)
{
    CStr from(oldPath);
    if (from.Compare(newPath) == 0) {
        _FuseFile* file = LockFuseFileByPath(oldPath);
        if (file != nullptr) {
            file->lock.Unlock();
        }
        return file != nullptr;
    }
    bool renamed = false;
    for (;;) {
        _FuseFile* file = LockFuseFileByPath(from.GetString());
        if (file == nullptr) {
            return renamed;
        }
        // Under the file's lock, as RemoveFuseFile takes the key out under it.
        filesByPath.Remove(&file->pathKey);
        file->pathKey.path = CStr(newPath);
        filesByPath.Insert(&file->pathKey);
        file->lock.Unlock();
        renamed = true;
    }
}
