// The drive's mount and unmount in a folder another local user controls (uid 65534 here, as a
// user's home is theirs), with the service as root: whatever that user puts in place of the drive
// folder or of a folder above it — a link to a folder of root's, before the mount, during it, or
// before the stop — the drive is mounted on that user's own folder or not at all, and the stop
// unmounts the drive's own mount and nothing of root's.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CVException.h"
#include "LinkSwapLoop.h"
#include "VelmorFuseTestSupport.h"

namespace {

using fusetest::RunAs;

const uid_t kOtherUser = 65534;

struct TableMount {
    std::string point;
    std::string type;
};

// The mount table's mount points (unescaped blanks are not used by these tests) and types.
std::vector<TableMount> Mounts()
{
    std::vector<TableMount> mounts;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, field, type;
        fields >> id >> parent >> device >> root >> point;
        while (fields >> field && field != "-") {
        }
        fields >> type;
        mounts.push_back({point, type});
    }
    return mounts;
}

bool IsMountPoint(const std::string& point, const std::string& type = "")
{
    for (const TableMount& mount : Mounts()) {
        if (mount.point == point && (type.empty() || mount.type == type)) {
            return true;
        }
    }
    return false;
}

// Every mount at or below `folder` (this test's own), the last made first.
std::vector<std::string> MountsUnder(const std::string& folder)
{
    std::vector<std::string> found;
    for (const TableMount& mount : Mounts()) {
        if (mount.point == folder || mount.point.compare(0, folder.size() + 1, folder + "/") == 0) {
            found.insert(found.begin(), mount.point + " (" + mount.type + ")");
        }
    }
    return found;
}

class VelmorFuseLinkTest : public fusetest::FuseMountTest {
protected:
    void SetUp() override
    {
        FuseMountTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        // The other user reaches their home inside the test's folder; root's folders stay 0700.
        ASSERT_EQ(0, chmod(folders.Path().c_str(), 0755));
        home = folders.Path() + "/home";
        ASSERT_EQ(0, mkdir(home.c_str(), 0755));
        ASSERT_EQ(0, chown(home.c_str(), kOtherUser, kOtherUser));
        rootOnly = folders.Path() + "/root-only";
        ASSERT_EQ(0, mkdir(rootOnly.c_str(), 0700));
    }
    void TearDown() override
    {
        // Whatever a failing case left mounted goes before the folders are removed.
        guard.Release();
        for (int round = 0; round < 8 && !MountsUnder(folders.Path()).empty(); ++round) {
            for (const TableMount& mount : Mounts()) {
                if (mount.point.compare(0, folders.Path().size(), folders.Path()) == 0) {
                    umount2(mount.point.c_str(), MNT_DETACH);
                }
            }
        }
        FuseMountTest::TearDown();
    }

    // As the other user: makes the folders of `path` below their home (owned by them).
    void MakeUserFolder(const std::string& path)
    {
        ASSERT_EQ(0, RunAs(kOtherUser, [&] { return mkdir(path.c_str(), 0755) == 0 ? 0 : 1; }));
    }

    // Mounts the drive at `folder`; the exception's text, or "" when it mounted.
    std::string TryMount(const std::string& folder)
    {
        void* handle = nullptr;
        try {
            cv::fuse::Mount(folder.c_str(), staging.c_str(), counting.get(), &handle, false);
        } catch (CVException& exception) {
            EXPECT_EQ(nullptr, handle);
            return exception.errorDetails.IsEmpty() ? "refused" : exception.errorDetails.GetString();
        }
        guard.Set(folder, handle);
        return "";
    }

    std::string home;
    std::string rootOnly;
};

// The drive folder, or a folder above it, is the other user's link to an empty folder of root's.
TEST_F(VelmorFuseLinkTest, ALinkToAFolderOfRootsIsNoDriveFolder)
{
    struct Case {
        const char* name;        // also the name of root's folder
        const char* drive;       // below the home
        const char* link;        // the other user's link, below the home, to root's folder
        const char* rootFolder;  // below root's folder: what the link's way ends on
    };
    const Case cases[] = {
        {"drive-folder-itself", "drive", "drive", ""},
        {"folder-above-it", "above/drive", "above", "drive"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string target = rootOnly + "/" + test.name;
        ASSERT_EQ(0, mkdir(target.c_str(), 0700));
        const std::string covered = test.rootFolder[0] != '\0' ? target + "/" + test.rootFolder : target;
        if (covered != target) {
            ASSERT_EQ(0, mkdir(covered.c_str(), 0700));
        }
        const std::string link = home + "/" + test.link;
        ASSERT_EQ(0, RunAs(kOtherUser, [&] { return symlink(target.c_str(), link.c_str()) == 0 ? 0 : 1; }));

        const std::string refusal = TryMount(home + "/" + test.drive);
        EXPECT_NE(std::string::npos, refusal.find("leads to a folder of another user")) << refusal;
        EXPECT_FALSE(IsMountPoint(covered)) << "mounted over root's folder " << covered;
        EXPECT_EQ(std::vector<std::string>(), MountsUnder(folders.Path()));
        guard.Unmount();
    }
}

// The other user swaps the drive folder's name with a link to root's folder again and again while
// the drive is mounted and unmounted: a mount is only ever on the user's folder.
TEST_F(VelmorFuseLinkTest, ADriveFolderSwappedForALinkDuringTheMount)
{
    const std::string drive = home + "/drive";
    MakeUserFolder(drive);
    LinkSwapLoop swapping(drive, rootOnly);
    ASSERT_TRUE(swapping.Started());
    int mounted = 0;
    int refused = 0;
    for (int round = 0; round < 16; ++round) {
        const std::string refusal = TryMount(drive);
        if (!refusal.empty()) {
            EXPECT_NE(std::string::npos, refusal.find("leads to a folder of another user")) << refusal;
            ++refused;
            continue;
        }
        ++mounted;
        // The real folder is held still by the mount under whichever of its two names it had.
        const bool onRealFolder = IsMountPoint(drive, "fuse.corvane") || IsMountPoint(drive + ".swap", "fuse.corvane");
        EXPECT_TRUE(onRealFolder) << ::testing::PrintToString(MountsUnder(folders.Path()));
        EXPECT_FALSE(IsMountPoint(rootOnly)) << "mounted over root's folder";
        guard.Unmount();
        EXPECT_EQ(std::vector<std::string>(), MountsUnder(folders.Path()));
        if (HasFailure()) {
            break;
        }
    }
    swapping.Stop();
    EXPECT_FALSE(IsMountPoint(rootOnly));
    // Both outcomes are what the swaps make of it; the record says which were seen.
    RecordProperty("mounted", mounted);
    RecordProperty("refused", refused);
}

// At the stop, a folder above the mounted drive folder is the other user's link to a folder of
// root's that holds a mount of root's at the same names: the stop unmounts the drive and leaves
// root's mount alone.
TEST_F(VelmorFuseLinkTest, AFolderAboveSwappedForALinkBeforeTheStop)
{
    const std::string rootMount = rootOnly + "/drive";
    ASSERT_EQ(0, mkdir(rootMount.c_str(), 0700));
    ASSERT_EQ(0, mount("tmpfs", rootMount.c_str(), "tmpfs", 0, "size=1m,mode=0700")) << errno;
    const std::string above = home + "/above";
    MakeUserFolder(above);
    const std::string drive = above + "/drive";
    ASSERT_EQ("", TryMount(drive));
    ASSERT_TRUE(IsMountPoint(drive, "fuse.corvane"));
    const std::string movedAbove = home + "/above.moved";
    ASSERT_EQ(0, RunAs(kOtherUser, [&] {
                  return rename(above.c_str(), movedAbove.c_str()) == 0 && symlink(rootOnly.c_str(), above.c_str()) == 0
                             ? 0
                             : 1;
              }));

    guard.Unmount();
    EXPECT_TRUE(IsMountPoint(rootMount, "tmpfs")) << "root's mount was unmounted";
    EXPECT_EQ(std::vector<std::string>({rootMount + " (tmpfs)"}), MountsUnder(folders.Path()));
    EXPECT_EQ(0, umount2(rootMount.c_str(), 0)) << errno;
}

}  // namespace
