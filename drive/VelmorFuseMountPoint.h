// The drive folder as a mounted drive holds it, and the mount made on it. The folder usually lies
// in a folder its user owns (their home), where that user can rename anything and swap a name for
// a link at any moment, while the service mounting and unmounting there runs as root. So the
// folder is reached once, as a chosen folder is (OpenChosenFolder: a link only where root or the
// link's owner owns its target), and every later act on it goes through that descriptor: the
// look that it is an empty folder, the mount (made on "/proc/self/fd/<n>" of it), the clearing of
// a mount a killed drive left there, and the unmount at the stop. Nothing of it goes by the
// folder's path a second time.
//
// A mount is known again by what the mount table (/proc/self/mountinfo) records of it: its id,
// which stays its own while it is mounted, and the device of its file system. An unmount reaches
// it from the folder above the one it covers (the held descriptor's ".."), by the name the mount
// table gives the mount point now (a name nobody can change while anything is mounted on it,
// once a rename under way at the mount is through); it is made only when that name leads to the
// recorded mount, on "/proc/self/fd/<above>/<name>" without following a link
// at the name. So a folder above swapped for a link at the stop leads the unmount to no other
// mount, and a mount no longer found is said and left alone.
//
// Not thread-safe: one drive's owner thread (Mount, Unmount) uses it.
#pragma once

#include <string>

#include "CStrMgr.h"
#include "VelmorDirectoryUtil.h"

namespace cv {
namespace fuse {

// One line of the mount table (names unescaped).
struct MountTableEntry {
    int id = -1;
    int parentId = -1;
    unsigned major = 0;
    unsigned minor = 0;
    std::string mountPoint;
    std::string type;
    std::string source;
};

// The mount table's line of the mount `id`, or false.
bool FindMountEntry(int id, MountTableEntry* entry);
// The id of the mount a descriptor lies in, or -1.
int MountIdOf(int fd);

class HeldDriveFolder {
public:
    HeldDriveFolder() = default;
    HeldDriveFolder(const HeldDriveFolder&) = delete;
    HeldDriveFolder& operator=(const HeldDriveFolder&) = delete;

    // Holds the drive folder `path`: makes it (0700) in its held parent when it is missing, and
    // clears a mount of a drive left on it (one a killed service left, dead or not) first. Throws
    // xDriveMapFailed with the folder and what is wrong: not reachable, not a folder, a mount on
    // it that cannot be cleared.
    void Hold(const CStr& path);
    // Throws xDriveMapFailed unless the held folder is empty.
    void CheckEmpty(const CStr& path) const;
    // The path the mount is made on: the held folder itself, whatever its name leads to now.
    std::string DescriptorPath() const;

    // Once the mount is made on the held folder: records it. False (with a debug line) when it
    // cannot be found; nothing is recorded then.
    bool RecordMount();
    bool Recorded() const { return m_Mount.id >= 0; }
    // The recorded mount's FUSE connection (the minor number of its device), or -1.
    int Connection() const { return Recorded() ? static_cast<int>(m_Mount.minor) : -1; }

    // Unmounts the recorded mount (umount2 flags such as MNT_DETACH). 0 when done; otherwise the
    // errno: ENOENT when the recorded mount is no longer in the mount table, ESTALE when the
    // mount point's name no longer leads to it (something mounted over it), or umount2's own
    // (EBUSY). Only the recorded mount is ever unmounted; what is not, is said in a debug line.
    int Unmount(int flags);

private:
    OwnedFd m_Folder;
    // The mount the held folder lies in: the recorded mount's parent.
    int m_FolderMountId = -1;
    MountTableEntry m_Mount;
};

}  // namespace fuse
}  // namespace cv
