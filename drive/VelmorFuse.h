// VelmorFuse: mounts an online disk as a local folder through the FUSE 2 library (high-level
// interface). The disk manager mounts a drive with Mount, keeps the handle and passes it to
// Unmount when the drive is unmapped. File content goes through an anonymous local staging file
// per open file: open fetches the whole remote file, close uploads it whole; folders and
// attributes go to the disk at once (VelmorFuseOps.cpp).
//
// What it is not: a cache. Every lookup asks the disk, whose own caches (and, with the
// write-back layer underneath, whose queue) answer. The disk is not owned: it must outlive the
// mount.
//
// Threads: Mount and Unmount belong to the owner's thread; the FUSE loop of a mount runs on a
// thread of its own and serves requests on several worker threads at once. SetUmask and
// SetUnmountEvent set plain process-wide values: call them before any drive is mounted.
#pragma once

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
// each entry's mode, owner and group. A stale mount at the mount point is cleared first. On
// success *handle receives the mount; on failure a CVException (xDriveMapFailed for the mount
// point, xDriveMapFailedKext with the library's own words when FUSE refuses) and nothing stays
// mounted.
void Mount(const char* mountString, const char* stagingFolder, CorvaneAPI* disk, void** handle, bool allowOther);

// Unmounts (when still mounted), waits for the loop to end and deletes the mount. Null does
// nothing. A file still held open elsewhere does not keep it waiting: the connection is then
// cut, also where no FUSE control file system is mounted. Every wait is bounded: a request that
// does not end within about half a minute leaves the mount to the end of the process (logged)
// and Unmount returns.
void Unmount(void* handle);

}  // namespace fuse
}  // namespace cv
