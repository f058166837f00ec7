// VelmorFuse: mounts an online disk as a local folder through the FUSE 2 library (high-level
// interface). The disk manager mounts a drive with Mount, keeps the handle and passes it to
// Unmount when the drive is unmapped. File content goes through an anonymous local staging file
// per open file: open fetches the whole remote file, close uploads it whole; folders and
// attributes go to the disk at once (VelmorFuseOps.cpp).
//
// What it is not: a cache. Every lookup asks the disk, whose own caches (and, with the
// write-back layer underneath, whose queue) answer. The disk is not owned: it must outlive the
// mount, which a keep-alive handed to Mount can see to.
//
// Threads: Mount and Unmount belong to the owner's thread; the FUSE loop of a mount runs on a
// thread of its own and serves requests on several worker threads at once. SetUmask and
// SetUnmountEvent set plain process-wide values: call them before any drive is mounted.
#pragma once

#include <memory>

class CorvaneAPI;

namespace cv {
namespace fuse {

// Sets the umask that shapes the default modes of files (0666) and folders (0777) without a
// "mode" attribute; initially octal 022. Returns the value set.
int SetUmask(int umask);
int GetUmask();

// Told, on the mount's loop thread, with the mount point when the loop of a mount ends (an
// Unmount or an outside "fusermount -u"). Null: nobody is told. A mount takes the value current
// when it is made.
void SetUnmountEvent(void (*callback)(const char* mountPoint));

// Mounts `disk` (not owned) at the first word of `mountString`; every further word is handed to
// FUSE as an argument (so the setting can carry "-o" options). Staging files are made (and at
// once unlinked) in `stagingFolder`. `allowOther` lets other users in, with the kernel checking
// each entry's mode, owner and group. The folder is reached once, as a chosen folder is (a link
// only where root made it or it leads to a folder of its own owner), made when missing, and mounted on
// through that descriptor; a drive's mount left on it (or a dead FUSE mount) is cleared first. On
// success *handle receives the mount; on failure a CVException (xDriveMapFailed for the mount
// point, xDriveMapFailedKext with the library's own words when FUSE refuses) and nothing stays
// mounted. `keepAlive` is held as long as the mount is: whatever the disk needs to stay alive
// after an Unmount that gave up waiting (see Unmount) is tied to it.
void Mount(const char* mountString, const char* stagingFolder, CorvaneAPI* disk, void** handle, bool allowOther,
           std::shared_ptr<void> keepAlive = nullptr);

// Unmounts (when still mounted), waits for the loop to end and deletes the mount. Only the
// mount made by Mount is unmounted, wherever the folder's path leads by now; one no longer
// found (unmounted from outside, or covered by another mount) is left alone. Null does
// nothing. A file still held open elsewhere does not keep it waiting: the connection is then
// cut, also where no FUSE control file system is mounted. Once the connection is being cut, a
// request that arrives fails with EIO without reaching the disk. Every wait is bounded: when a
// request already on its way to the disk does not end within about half a minute, Unmount
// returns false (logged) and leaves the mount to end by itself: it is freed, with its
// `keepAlive`, on its loop thread once that request has returned. True when the mount ended
// and is freed.
bool Unmount(void* handle);

// The number of mounts that an Unmount left to end by themselves and that still run.
int MountsLeftRunning();

// How long Unmount waits for the requests on their way once the connection is being cut
// (30000 ms); returns the value it replaced. For tests of that bound.
int SetRequestEndWaitForTesting(int milliseconds);

}  // namespace fuse
}  // namespace cv
