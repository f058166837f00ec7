// The merged view of the write-back queue: while operations wait, entries, listings and reads
// show the disk as it will be once they have run; and once they have run, the disk shows what
// the view showed. Every case queues behind a folder creation that the paused thread holds; the
// cases of a running queue let it go at a chosen point (a hook of the disk), never after a time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CVException.h"
#include "CorvaneAsyncTestSupport.h"
#include "DiskTestUtil.h"
#include "ThreadTestUtil.h"

namespace {

using asynctest::AsyncLayerTest;
using asynctest::Attributes;
using asynctest::Listing;
using asynctest::Read;
using asynctest::Write;

// Compares the answers of the layer with those of the disk beneath it, through helpers that take
// either one as `target`. A test seeds `disk` directly, calls StartHeld, queues its changes
// through `layer` and checks the view while the disk is still as it was seeded.
// ExpectDiskMatchesViewAfterRun then records the view's listings, runs the queue, destroys the
// layer and lists the disk. After that call `layer` is null, so the checks that follow it go to
// `*disk`. Those checks matter because listings carry paths, kinds and sizes, but neither contents
// nor modes.
class CorvaneAsyncViewTest : public AsyncLayerTest {
protected:
    // StartOver in the base class calls TearDown and SetUp as virtual functions, so a table test
    // that uses it gets a new clock along with its new disk.
    void SetUp() override
    {
        AsyncLayerTest::SetUp();
        // A fixed time makes modification times exact: the first test expects this very number as
        // the modifiedTime of a file that it has just queued.
        now.reset(new disktest::SettableClock(1600000000));
    }
    void TearDown() override
    {
        // The base goes first because it destroys the layer and then the disk; the clock must
        // outlive both, so that nothing of theirs runs without it.
        AsyncLayerTest::TearDown();
        now.reset();
    }

    // Call this after seeding the disk and before queueing anything through the layer. The folder
    // creation must be the first operation, since it is the one the paused thread takes; whatever
    // is queued later then waits behind it. As a side effect "/hold/" shows up in listings of the
    // root.
    void StartHeld()
    {
        StartLayer(true);
        layer->CreateDirectory("/hold", 0);
    }

    // The caller owns the returned entry, which is null when there is nothing at the path; the
    // tests put it straight into a unique_ptr.
    DirectoryEntry* Entry(CorvaneAPI& target, const char* path) { return target.GetDirectoryEntry(path); }
    bool Exists(CorvaneAPI& target, const char* path)
    {
        // The temporary unique_ptr frees the entry at the end of the statement, so a look-up that
        // finds something does not leak it.
        return std::unique_ptr<DirectoryEntry>(target.GetDirectoryEntry(path)) != nullptr;
    }

    // Runs the queue, then expects the disk's listings of the folders to be what the view
    // showed before (the held folder aside).
    void ExpectDiskMatchesViewAfterRun(const std::vector<const char*>& folders)
    {
        // The view has to be recorded before the queue runs, because RunQueueAndStop destroys the
        // layer that gives it.
        std::map<std::string, std::vector<std::string>> shown;
        for (const char* folder : folders) {
            shown[folder] = Listing(*layer, folder);
        }
        RunQueueAndStop();
        for (const char* folder : folders) {
            // This `now` is the disk's listing and hides the fixture's clock of the same name
            // inside the loop.
            std::vector<std::string> now = Listing(*disk, folder);
            // The held folder is taken out of both sides, so a caller need not account for it. It
            // affects the root, passed as ""; for a folder such as "/docs" there is nothing to
            // remove.
            now.erase(std::remove(now.begin(), now.end(), "/hold/"), now.end());
            std::vector<std::string> expected = shown[folder];
            expected.erase(std::remove(expected.begin(), expected.end(), "/hold/"), expected.end());
            // Both lists come sorted from Listing, so the order in which the disk and the layer
            // return their entries does not matter.
            EXPECT_EQ(expected, now) << "folder " << folder;
        }
    }

    // The content as the mount opens it for reading: the descriptor of the staged or cached
    // content, or (-1) what ReadFile gives.
    std::string Opened(CorvaneAPI& target, const char* path)
    {
        // A negative result is not a failure here: it means there is no descriptor to hand out and
        // the content has to come through ReadFile. Failures arrive as exceptions, which pass
        // through to the caller.
        const int fd = target.OpenCachedContent(path, false, 0);
        if (fd < 0) {
            return Read(target, path);
        }
        std::string data;
        char buffer[4096];
        ssize_t got;
        off_t offset = 0;
        // pread takes the position as an argument, so the result does not depend on where the
        // descriptor's own offset stands. Zero at the end of the file and -1 on an error both end
        // the loop; an empty file gives an empty string.
        while ((got = pread(fd, buffer, sizeof(buffer), offset)) > 0) {
            data.append(buffer, static_cast<size_t>(got));
            offset += got;
        }
        // The descriptor belongs to the caller of OpenCachedContent, so it is closed here once the
        // content is copied.
        close(fd);
        return data;
    }

    // ReadFile (open false) or the mount's open for reading (open true); "<xN>" when it fails with
    // the CVException code N.
    std::string Fetch(CorvaneAPI& target, const std::string& path, bool open)
    {
        // Turning the exception into text lets the caller compare it like a content: a failed read
        // shows up as a mismatch naming the code, and the rest of the test still runs. Exceptions
        // of other types are not caught.
        try {
            return open ? Opened(target, path.c_str()) : Read(target, path.c_str());
        } catch (const CVException& e) {
            return "<x" + std::to_string(static_cast<int>(e.code)) + ">";
        }
    }

    // The file as look-up, listing of its folder, read and open show it.
    void ExpectFile(CorvaneAPI& target, const char* path, const std::string& content, const char* mode = nullptr)
    {
        SCOPED_TRACE(path);
        std::unique_ptr<DirectoryEntry> entry(target.GetDirectoryEntry(path));
        // A failed ASSERT returns from this helper, not from the test, so the entry is not
        // dereferenced when null while the test goes on to its next check.
        ASSERT_NE(nullptr, entry);
        EXPECT_FALSE(entry->isDirectory);
        EXPECT_STREQ(path, entry->GetPath());
        EXPECT_EQ(static_cast<int64_t>(content.size()), entry->size);
        // Without an expected mode the attribute is left unchecked, which suits files written
        // without one.
        if (mode != nullptr) {
            EXPECT_EQ(mode, Attribute(target, path, "mode"));
        }
        // The folder is the part before the last slash: "/papers/b.txt" gives "/papers", and
        // "/left.txt" gives "", which is how the root is named. The path must contain a slash, as
        // strrchr would otherwise return null.
        const std::string folder = std::string(path, strrchr(path, '/') - path);
        const std::vector<std::string> listed = Listing(target, folder.c_str());
        // The whole line is compared, so a listing that has the name with a stale size fails. For
        // "/papers/b.txt" holding "alpha" the line is "/papers/b.txt 5".
        EXPECT_NE(listed.end(),
                  std::find(listed.begin(), listed.end(), std::string(path) + " " + std::to_string(content.size())));
        // ReadFile and the open by descriptor are separate routes to the content, so each has to
        // lead to the same bytes.
        EXPECT_EQ(content, Read(target, path));
        EXPECT_EQ(content, Opened(target, path));
    }

    // Checks that look-up and listing agree on a folder. What the listing contains is not
    // compared, so the tests check that separately.
    void ExpectFolder(CorvaneAPI& target, const char* path)
    {
        std::unique_ptr<DirectoryEntry> entry(target.GetDirectoryEntry(path));
        ASSERT_NE(nullptr, entry) << path;
        EXPECT_TRUE(entry->isDirectory) << path;
        EXPECT_STREQ(path, entry->GetPath());
        // Starts false so that the listing itself has to report the folder as found; an empty
        // folder must do so too.
        bool found = false;
        Listing(target, path, &found);
        EXPECT_TRUE(found) << path;
    }

    // Nothing at the path: no entry, no listing, no content.
    void ExpectGone(CorvaneAPI& target, const char* path)
    {
        SCOPED_TRACE(path);
        EXPECT_FALSE(Exists(target, path));
        // Starts true, the opposite of what is expected, so that a listing which leaves the flag
        // alone fails. The flag is what tells a missing folder from an empty one, as both give no
        // lines.
        bool found = true;
        EXPECT_EQ((std::vector<std::string>{}), Listing(target, path, &found));
        EXPECT_FALSE(found);
        EXPECT_EQ(xFileNotFound, disktest::ThrownCode([&] { Read(target, path); }));
        // A missing file has to throw from the open as well; returning -1 would not do, since that
        // stands for a content to be read through ReadFile.
        EXPECT_EQ(xFileNotFound, disktest::ThrownCode([&] { target.OpenCachedContent(path, false, 0); }));
    }

    // A new file as the mount makes one: an empty write, its mode, then the content at close.
    void Create(const char* path, const std::string& content, const char* mode = "0644")
    {
        Write(*layer, path, "");
        layer->SetFileAttributes(path, Attributes({{"mode", mode}}), 0);
        // This write passes no attributes, so a later check of the mode also shows that the
        // overwrite kept what the queued attribute change had set.
        Write(*layer, path, content);
    }
    void Chmod(CorvaneAPI& target, const char* path, const char* mode)
    {
        target.SetFileAttributes(path, Attributes({{"mode", mode}}), 0);
    }
    // The two flags after the paths are overwrite and move. Move and Copy both permit overwriting;
    // tests that want it refused call CopyMovePath themselves with false.
    void Move(const char* from, const char* to) { layer->CopyMovePath(from, to, true, true, false, 0); }
    void Copy(const char* from, const char* to) { layer->CopyMovePath(from, to, true, false, false, 0); }

    // Reset by SetUp and TearDown rather than built with the fixture, so that each pass of
    // StartOver begins at the same time.
    std::unique_ptr<disktest::SettableClock> now;
};

// The overwrite goes without attributes over a file that has one. The view must therefore take the
// size from the queue, 8 for "replaced" instead of 3 for "old", and the "mtime" attribute from the
// entry on the disk.
TEST_F(CorvaneAsyncViewTest, AQueuedWriteIsListedAndReadableAndAnOverwriteKeepsTheFilesAttributes)
{
    disk->CreateDirectory("/docs", 0);
    const CStr old = Attributes({{"mtime", "12345"}});
    Write(*disk, "/docs/old.txt", "old", &old);
    StartHeld();
    const CStr mode = Attributes({{"mode", "0600"}});
    Write(*layer, "/docs/new.txt", "fresh", &mode);
    Write(*layer, "/docs/old.txt", "replaced");

    std::unique_ptr<DirectoryEntry> added(Entry(*layer, "/docs/new.txt"));
    ASSERT_NE(nullptr, added);
    EXPECT_FALSE(added->isDirectory);
    EXPECT_EQ(5, added->size);
    EXPECT_EQ(1600000000, added->modifiedTime);
    EXPECT_EQ("0600", Attribute(*layer, "/docs/new.txt", "mode"));
    EXPECT_EQ("fresh", Read(*layer, "/docs/new.txt"));

    std::unique_ptr<DirectoryEntry> replaced(Entry(*layer, "/docs/old.txt"));
    ASSERT_NE(nullptr, replaced);
    EXPECT_EQ(8, replaced->size);
    EXPECT_EQ("12345", Attribute(*layer, "/docs/old.txt", "mtime"));
    EXPECT_EQ("replaced", Read(*layer, "/docs/old.txt"));

    EXPECT_EQ((std::vector<std::string>{"/docs/new.txt 5", "/docs/old.txt 8"}), Listing(*layer, "/docs"));
    ExpectDiskMatchesViewAfterRun({"", "/docs"});
    // Asked again of the disk, because the comparison of listings would not notice a lost
    // attribute.
    EXPECT_EQ("12345", Attribute(*disk, "/docs/old.txt", "mtime"));
}

// The order of the queue decides: the delete alone hides the file, and the later write brings it
// back with 9 bytes instead of 3. A view that let the delete win over whatever follows it would
// lose the new file.
TEST_F(CorvaneAsyncViewTest, AFileDeletedAndWrittenAgainExistsWithItsNewContent)
{
    Write(*disk, "/a.txt", "old");
    StartHeld();
    layer->Delete("/a.txt", 0, nullptr);
    EXPECT_FALSE(Exists(*layer, "/a.txt"));
    Write(*layer, "/a.txt", "brand new");
    std::unique_ptr<DirectoryEntry> entry(Entry(*layer, "/a.txt"));
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(9, entry->size);
    EXPECT_EQ("brand new", Read(*layer, "/a.txt"));
    EXPECT_EQ((std::vector<std::string>{"/a.txt 9", "/hold/"}), Listing(*layer, ""));
    ExpectDiskMatchesViewAfterRun({""});
    EXPECT_EQ("brand new", Read(*disk, "/a.txt"));
}

// Covers a rename of a file on the disk, a rename of one whose content is still staged, and a copy
// whose source is itself a name that exists only in the queue.
TEST_F(CorvaneAsyncViewTest, ARenamedFileShowsUnderItsNewNameWithItsOldContent)
{
    Write(*disk, "/src.txt", "disk content");
    StartHeld();
    layer->CopyMovePath("/src.txt", "/dst.txt", false, true, false, 0);
    Write(*layer, "/q.txt", "queued");
    layer->CopyMovePath("/q.txt", "/q2.txt", false, true, false, 0);
    // Reading "/copy.txt" has to go back through two queued steps, to "/dst.txt" and then to
    // "/src.txt", which is where the disk still keeps the 12 bytes.
    layer->CopyMovePath("/dst.txt", "/copy.txt", false, false, false, 0);

    EXPECT_FALSE(Exists(*layer, "/src.txt"));
    EXPECT_FALSE(Exists(*layer, "/q.txt"));
    std::unique_ptr<DirectoryEntry> moved(Entry(*layer, "/dst.txt"));
    ASSERT_NE(nullptr, moved);
    EXPECT_STREQ("/dst.txt", moved->GetPath());
    EXPECT_EQ(12, moved->size);
    EXPECT_EQ("disk content", Read(*layer, "/dst.txt"));
    EXPECT_EQ("disk content", Read(*layer, "/copy.txt"));
    EXPECT_EQ("queued", Read(*layer, "/q2.txt"));
    EXPECT_EQ((std::vector<std::string>{"/copy.txt 12", "/dst.txt 12", "/hold/", "/q2.txt 6"}), Listing(*layer, ""));
    ExpectDiskMatchesViewAfterRun({""});
    EXPECT_EQ("queued", Read(*disk, "/q2.txt"));
}

// The source is a tree with a subfolder, so the new path has to be translated below the first
// level too: "/copy/sub/b.txt" is "/tree/sub/b.txt" on the disk until the queue runs.
TEST_F(CorvaneAsyncViewTest, ACopiedOrMovedFolderListsTheSourcesEntriesUnderItsNewPath)
{
    disk->CreateDirectory("/tree", 0);
    disk->CreateDirectory("/tree/sub", 0);
    Write(*disk, "/tree/a.txt", "a");
    Write(*disk, "/tree/sub/b.txt", "bb");
    disk->CreateDirectory("/other", 0);
    Write(*disk, "/other/c.txt", "ccc");
    StartHeld();
    layer->CopyMovePath("/tree", "/copy", false, false, false, 0);
    layer->CopyMovePath("/other", "/moved", false, true, false, 0);
    // A write into the copy, queued after it.
    Write(*layer, "/copy/sub/late.txt", "late");

    bool found = false;
    EXPECT_EQ((std::vector<std::string>{"/copy/a.txt 1", "/copy/sub/"}), Listing(*layer, "/copy", &found));
    EXPECT_TRUE(found);
    // One line comes from the disk's "/tree/sub" and the other from the write queued into the
    // copy; a listing built from either source alone would miss one.
    EXPECT_EQ((std::vector<std::string>{"/copy/sub/b.txt 2", "/copy/sub/late.txt 4"}), Listing(*layer, "/copy/sub"));
    EXPECT_EQ("bb", Read(*layer, "/copy/sub/b.txt"));
    std::unique_ptr<DirectoryEntry> inner(Entry(*layer, "/copy/sub/b.txt"));
    ASSERT_NE(nullptr, inner);
    EXPECT_STREQ("/copy/sub/b.txt", inner->GetPath());

    // `found` is still true from the listing of "/copy", so this call has to clear it.
    EXPECT_EQ((std::vector<std::string>{}), Listing(*layer, "/other", &found));
    EXPECT_FALSE(found);
    EXPECT_FALSE(Exists(*layer, "/other/c.txt"));
    EXPECT_EQ((std::vector<std::string>{"/moved/c.txt 3"}), Listing(*layer, "/moved"));
    EXPECT_EQ("ccc", Read(*layer, "/moved/c.txt"));
    // "/tree" is listed as well, to show that the later write into the copy did not reach the
    // folder it was copied from.
    ExpectDiskMatchesViewAfterRun({"", "/copy", "/copy/sub", "/moved", "/tree"});
}

TEST_F(CorvaneAsyncViewTest, ANewFolderIsEmptyAndADeletedFolderHidesWhatWasQueuedInside)
{
    disk->CreateDirectory("/d", 0);
    Write(*disk, "/d/kept.txt", "x");
    StartHeld();
    layer->CreateDirectory("/fresh", 0);
    bool found = false;
    EXPECT_EQ((std::vector<std::string>{}), Listing(*layer, "/fresh", &found));
    EXPECT_TRUE(found);
    // The folder exists, yet a name inside it must not be found merely because its parent is
    // there.
    EXPECT_FALSE(Exists(*layer, "/fresh/x"));
    Write(*layer, "/fresh/x", "made later");
    EXPECT_EQ((std::vector<std::string>{"/fresh/x 10"}), Listing(*layer, "/fresh"));

    // The folder now has one child on the disk and one in the queue. The delete that follows has
    // to hide both, although the disk still holds "/d/kept.txt" and the write was queued before
    // the delete.
    Write(*layer, "/d/queued.txt", "inside");
    layer->Delete("/d", 0, nullptr);
    EXPECT_FALSE(Exists(*layer, "/d"));
    EXPECT_FALSE(Exists(*layer, "/d/queued.txt"));
    EXPECT_FALSE(Exists(*layer, "/d/kept.txt"));
    EXPECT_EQ((std::vector<std::string>{}), Listing(*layer, "/d", &found));
    EXPECT_FALSE(found);
    EXPECT_EQ((std::vector<std::string>{"/fresh/", "/hold/"}), Listing(*layer, ""));
    ExpectDiskMatchesViewAfterRun({"", "/fresh"});
}

TEST_F(CorvaneAsyncViewTest, AFolderMovedWhileChangesInsideItAreQueuedShowsThemUnderItsNewNameAtOnce)
{
    // A folder on the disk whose files are renamed, cut, changed and deleted in the queue.
    disk->CreateDirectory("/old", 0);
    disk->CreateDirectory("/old/sub", 0);
    // Giving the stored files a mode makes it possible to check later that renames, overwrites and
    // the folder's move carry it along.
    const CStr mode644 = Attributes({{"mode", "0644"}});
    Write(*disk, "/old/disk.txt", "on the disk", &mode644);
    Write(*disk, "/old/ren.txt", "rename me", &mode644);
    Write(*disk, "/old/cut.txt", "cut this short", &mode644);
    Write(*disk, "/old/mode.txt", "mode me", &mode644);
    Write(*disk, "/old/del.txt", "delete me", &mode644);
    Write(*disk, "/old/sub/deep.txt", "deep", &mode644);
    StartHeld();

    // The mount test's sequence in a folder that exists only in the queue.
    layer->CreateDirectory("/docs", 0);
    Create("/docs/a.txt", "alpha");
    Create("/docs/gone.txt", "to delete");
    Move("/docs/a.txt", "/docs/b.txt");
    layer->Delete("/docs/gone.txt", 0, nullptr);
    Create("/docs/t0.txt", "will be emptied");
    Create("/docs/t4.txt", "keep the first four");
    // An empty overwrite must leave a file of size 0, not fall back to the earlier content or make
    // the file disappear.
    Write(*layer, "/docs/t0.txt", "");
    Write(*layer, "/docs/t4.txt", "keep");
    // The mode is changed under the name the file got from the queued rename, so the change has to
    // find a file that the disk does not know under either name.
    Chmod(*layer, "/docs/b.txt", "0600");

    Write(*layer, "/old/new.txt", "new");
    Move("/old/ren.txt", "/old/renamed.txt");
    Write(*layer, "/old/cut.txt", "cut");
    Chmod(*layer, "/old/mode.txt", "0600");
    layer->Delete("/old/del.txt", 0, nullptr);
    Write(*layer, "/old/sub/q.txt", "queued deep");

    // "/docs" exists only in the queue while "/old" is on the disk with changes waiting inside it.
    // The first move must carry staged contents, the second a mix of stored and staged ones.
    Move("/docs", "/papers");
    Move("/old", "/older");

    // At once, before anything ran.
    EXPECT_EQ((std::vector<std::string>{"/hold/", "/older/", "/papers/"}), Listing(*layer, ""));
    EXPECT_EQ((std::vector<std::string>{"/papers/b.txt 5", "/papers/t0.txt 0", "/papers/t4.txt 4"}),
              Listing(*layer, "/papers"));
    ExpectFolder(*layer, "/papers");
    ExpectFile(*layer, "/papers/b.txt", "alpha", "0600");
    ExpectFile(*layer, "/papers/t0.txt", "", "0644");
    ExpectFile(*layer, "/papers/t4.txt", "keep", "0644");
    // Five files and the subfolder remain: "del.txt" is gone, "ren.txt" appears as "renamed.txt"
    // with its 9 bytes, and "cut.txt" has 3 instead of 14.
    EXPECT_EQ((std::vector<std::string>{"/older/cut.txt 3", "/older/disk.txt 11", "/older/mode.txt 7",
                                        "/older/new.txt 3", "/older/renamed.txt 9", "/older/sub/"}),
              Listing(*layer, "/older"));
    EXPECT_EQ((std::vector<std::string>{"/older/sub/deep.txt 4", "/older/sub/q.txt 11"}),
              Listing(*layer, "/older/sub"));
    ExpectFolder(*layer, "/older");
    ExpectFolder(*layer, "/older/sub");
    ExpectFile(*layer, "/older/disk.txt", "on the disk", "0644");
    ExpectFile(*layer, "/older/renamed.txt", "rename me", "0644");
    ExpectFile(*layer, "/older/cut.txt", "cut", "0644");
    ExpectFile(*layer, "/older/mode.txt", "mode me", "0600");
    ExpectFile(*layer, "/older/new.txt", "new");
    ExpectFile(*layer, "/older/sub/deep.txt", "deep", "0644");
    ExpectFile(*layer, "/older/sub/q.txt", "queued deep");
    // Besides the old paths, this list has names that were given up before the move, such as
    // "/papers/a.txt" and "/older/del.txt". They must not come back when the folder is translated
    // to its old name, even though the disk still holds "/old/del.txt".
    for (const char* path :
         {"/docs", "/docs/b.txt", "/docs/a.txt", "/docs/t0.txt", "/papers/a.txt", "/papers/gone.txt", "/old",
          "/old/sub", "/old/disk.txt", "/old/sub/deep.txt", "/old/new.txt", "/older/ren.txt", "/older/del.txt"}) {
        ExpectGone(*layer, path);
    }

    // Changes queued after the move, under the new names, apply on top.
    Write(*layer, "/papers/late.txt", "late");
    Chmod(*layer, "/papers/t4.txt", "0640");
    // No attributes are passed, so the mode expected below has to come from the disk's entry,
    // which at this point is still at "/old/disk.txt".
    Write(*layer, "/older/disk.txt", "changed on the way");
    Chmod(*layer, "/older/sub/deep.txt", "0400");
    layer->Delete("/older/renamed.txt", 0, nullptr);
    EXPECT_EQ(
        (std::vector<std::string>{"/papers/b.txt 5", "/papers/late.txt 4", "/papers/t0.txt 0", "/papers/t4.txt 4"}),
        Listing(*layer, "/papers"));
    ExpectFile(*layer, "/papers/late.txt", "late");
    ExpectFile(*layer, "/papers/t4.txt", "keep", "0640");
    ExpectFile(*layer, "/older/disk.txt", "changed on the way", "0644");
    ExpectFile(*layer, "/older/sub/deep.txt", "deep", "0400");
    ExpectGone(*layer, "/older/renamed.txt");
    // A change made under the new name must not appear under the old one either.
    ExpectGone(*layer, "/docs/late.txt");

    // Once the queue has run, the disk holds what the view showed.
    ExpectDiskMatchesViewAfterRun({"", "/papers", "/older", "/older/sub"});
    ExpectFile(*disk, "/papers/b.txt", "alpha", "0600");
    ExpectFile(*disk, "/papers/t0.txt", "", "0644");
    ExpectFile(*disk, "/papers/t4.txt", "keep", "0640");
    ExpectFile(*disk, "/papers/late.txt", "late");
    ExpectFile(*disk, "/older/disk.txt", "changed on the way", "0644");
    ExpectFile(*disk, "/older/cut.txt", "cut", "0644");
    ExpectFile(*disk, "/older/mode.txt", "mode me", "0600");
    ExpectFile(*disk, "/older/new.txt", "new");
    ExpectFile(*disk, "/older/sub/deep.txt", "deep", "0400");
    ExpectFile(*disk, "/older/sub/q.txt", "queued deep");
    for (const char* path : {"/docs", "/old", "/older/renamed.txt", "/older/ren.txt", "/older/del.txt"}) {
        EXPECT_FALSE(Exists(*disk, path)) << path;
    }
}

// Follows contents through a chain of folder moves. "/a/b/mid.txt" becomes "/z/b/mid.txt", then
// "/z/b/c/mid.txt", "/a/b/c/mid.txt" and at last "/new/a/b/c/mid.txt", and has to be readable
// after each folder move.
TEST_F(CorvaneAsyncViewTest, AFolderWithQueuedContentsAtSeveralDepthsMovedOnMovedBackAndMovedIntoANewFolder)
{
    disk->CreateDirectory("/stored", 0);
    Write(*disk, "/stored/s.txt", "stored");
    StartHeld();
    layer->CreateDirectory("/a", 0);
    layer->CreateDirectory("/a/b", 0);
    layer->CreateDirectory("/a/b/c", 0);
    Create("/a/top.txt", "top");
    Create("/a/b/mid.txt", "middle");
    Create("/a/b/c/file.txt", "deepest", "0600");

    Move("/a", "/z");
    EXPECT_EQ((std::vector<std::string>{"/z/b/", "/z/top.txt 3"}), Listing(*layer, "/z"));
    EXPECT_EQ((std::vector<std::string>{"/z/b/c/", "/z/b/mid.txt 6"}), Listing(*layer, "/z/b"));
    EXPECT_EQ((std::vector<std::string>{"/z/b/c/file.txt 7"}), Listing(*layer, "/z/b/c"));
    ExpectFolder(*layer, "/z/b/c");
    ExpectFile(*layer, "/z/b/c/file.txt", "deepest", "0600");
    ExpectFile(*layer, "/z/b/mid.txt", "middle", "0644");
    ExpectFile(*layer, "/z/top.txt", "top", "0644");
    for (const char* path : {"/a", "/a/b", "/a/b/c", "/a/b/c/file.txt", "/a/top.txt"}) {
        ExpectGone(*layer, path);
    }

    // A change under the new name, then the move back.
    Create("/z/b/c/added.txt", "added");
    Move("/z/b/mid.txt", "/z/b/c/mid.txt");
    Move("/z", "/a");
    EXPECT_EQ((std::vector<std::string>{"/a/b/", "/a/top.txt 3"}), Listing(*layer, "/a"));
    EXPECT_EQ((std::vector<std::string>{"/a/b/c/"}), Listing(*layer, "/a/b"));
    EXPECT_EQ((std::vector<std::string>{"/a/b/c/added.txt 5", "/a/b/c/file.txt 7", "/a/b/c/mid.txt 6"}),
              Listing(*layer, "/a/b/c"));
    ExpectFile(*layer, "/a/b/c/file.txt", "deepest", "0600");
    ExpectFile(*layer, "/a/b/c/added.txt", "added", "0644");
    ExpectFile(*layer, "/a/b/c/mid.txt", "middle", "0644");
    // "/a" is back under its first name, but "/a/b/mid.txt" must stay gone: the file left that
    // folder while it was called "/z/b". Matching names against the state before the first move
    // would wrongly show it.
    for (const char* path : {"/z", "/z/b", "/z/b/c/file.txt", "/a/b/mid.txt"}) {
        ExpectGone(*layer, path);
    }

    // Into a folder that exists only in the queue, together with a folder of the disk.
    layer->CreateDirectory("/new", 0);
    // The target's parent is itself still queued, so neither the new parent nor the moved folder
    // is on the disk when this is looked up.
    Move("/a", "/new/a");
    Move("/stored", "/new/stored");
    EXPECT_EQ((std::vector<std::string>{"/hold/", "/new/"}), Listing(*layer, ""));
    EXPECT_EQ((std::vector<std::string>{"/new/a/", "/new/stored/"}), Listing(*layer, "/new"));
    EXPECT_EQ((std::vector<std::string>{"/new/a/b/c/added.txt 5", "/new/a/b/c/file.txt 7", "/new/a/b/c/mid.txt 6"}),
              Listing(*layer, "/new/a/b/c"));
    ExpectFolder(*layer, "/new/a/b");
    ExpectFile(*layer, "/new/a/top.txt", "top", "0644");
    ExpectFile(*layer, "/new/a/b/c/file.txt", "deepest", "0600");
    ExpectFile(*layer, "/new/a/b/c/mid.txt", "middle", "0644");
    ExpectFile(*layer, "/new/stored/s.txt", "stored");
    for (const char* path : {"/a", "/a/b/c/file.txt", "/stored", "/stored/s.txt", "/z"}) {
        ExpectGone(*layer, path);
    }

    ExpectDiskMatchesViewAfterRun({"", "/new", "/new/a", "/new/a/b", "/new/a/b/c", "/new/stored"});
    ExpectFile(*disk, "/new/a/b/c/file.txt", "deepest", "0600");
    ExpectFile(*disk, "/new/a/b/c/added.txt", "added", "0644");
    ExpectFile(*disk, "/new/a/b/c/mid.txt", "middle", "0644");
    ExpectFile(*disk, "/new/a/top.txt", "top", "0644");
    ExpectFile(*disk, "/new/stored/s.txt", "stored");
}

TEST_F(CorvaneAsyncViewTest, ACopiedFolderShowsWhatItsSourceHeldAtTheCopyAndNeitherSeesTheOthersLaterChanges)
{
    disk->CreateDirectory("/src", 0);
    Write(*disk, "/src/stored.txt", "stored");
    StartHeld();
    layer->CreateDirectory("/src/sub", 0);
    Create("/src/f.txt", "first");
    Create("/src/sub/deep.txt", "deep");
    // Renamed before the copy is made, so the copy has to contain "g.txt" and must not know
    // "f.txt".
    Move("/src/f.txt", "/src/g.txt");
    Copy("/src", "/dst");
    // Later changes on either side stay on their side.
    Write(*layer, "/src/g.txt", "source changed");
    Chmod(*layer, "/dst/sub/deep.txt", "0600");
    // Until the queue runs, this file of the copy is backed by the disk's "/src/stored.txt". The
    // overwrite must change the copy to 12 bytes and leave the source at 6.
    Write(*layer, "/dst/stored.txt", "copy changed");
    // Removing the source's subfolder must not take "/dst/sub" away, since the copy was queued
    // earlier; the next line even adds a file there.
    layer->Delete("/src/sub", 0, nullptr);
    Create("/dst/sub/more.txt", "more");

    EXPECT_EQ((std::vector<std::string>{"/dst/g.txt 5", "/dst/stored.txt 12", "/dst/sub/"}), Listing(*layer, "/dst"));
    EXPECT_EQ((std::vector<std::string>{"/dst/sub/deep.txt 4", "/dst/sub/more.txt 4"}), Listing(*layer, "/dst/sub"));
    ExpectFile(*layer, "/dst/g.txt", "first", "0644");
    ExpectFile(*layer, "/dst/stored.txt", "copy changed");
    ExpectFile(*layer, "/dst/sub/deep.txt", "deep", "0600");
    ExpectFile(*layer, "/dst/sub/more.txt", "more", "0644");
    EXPECT_EQ((std::vector<std::string>{"/src/g.txt 14", "/src/stored.txt 6"}), Listing(*layer, "/src"));
    ExpectFile(*layer, "/src/g.txt", "source changed", "0644");
    ExpectFile(*layer, "/src/stored.txt", "stored");
    for (const char* path : {"/src/sub", "/src/sub/deep.txt", "/src/f.txt", "/dst/f.txt"}) {
        ExpectGone(*layer, path);
    }

    // A copy of the copy, then the first copy moved: each shows its own state.
    Copy("/dst", "/dst2");
    Move("/dst", "/moved");
    Write(*layer, "/moved/g.txt", "moved changed");
    // "/dst2" was copied before the write into "/moved", so it keeps "first" although both folders
    // stem from "/dst".
    ExpectFile(*layer, "/dst2/g.txt", "first", "0644");
    ExpectFile(*layer, "/dst2/sub/more.txt", "more", "0644");
    ExpectFile(*layer, "/moved/g.txt", "moved changed", "0644");
    ExpectFile(*layer, "/moved/sub/deep.txt", "deep", "0600");
    ExpectGone(*layer, "/dst");

    ExpectDiskMatchesViewAfterRun({"", "/src", "/dst2", "/dst2/sub", "/moved", "/moved/sub"});
    ExpectFile(*disk, "/dst2/g.txt", "first", "0644");
    ExpectFile(*disk, "/moved/g.txt", "moved changed", "0644");
    ExpectFile(*disk, "/moved/sub/deep.txt", "deep", "0600");
    ExpectFile(*disk, "/src/g.txt", "source changed", "0644");
}

// While the queue is held the disk still has "/d/old.txt" and "/d/inner". Look-ups have to stop at
// the queued delete instead of falling through to the disk, both under "/d" and after the new
// folder has moved to "/e".
TEST_F(CorvaneAsyncViewTest, AFolderDeletedAndMadeAgainShowsOnlyWhatCameAfterAlsoWhenMoved)
{
    disk->CreateDirectory("/d", 0);
    disk->CreateDirectory("/d/inner", 0);
    Write(*disk, "/d/old.txt", "old");
    Write(*disk, "/d/inner/x.txt", "x");
    disk->CreateDirectory("/other", 0);
    Write(*disk, "/other/o.txt", "other");
    StartHeld();
    Create("/d/queued.txt", "queued");
    layer->Delete("/d", 0, nullptr);
    layer->CreateDirectory("/d", 0);
    bool found = false;
    EXPECT_EQ((std::vector<std::string>{}), Listing(*layer, "/d", &found));
    // The new folder is empty but present, which sets it apart from the deleted one that it
    // replaces.
    EXPECT_TRUE(found);
    Create("/d/new.txt", "new");
    EXPECT_EQ((std::vector<std::string>{"/d/new.txt 3"}), Listing(*layer, "/d"));
    for (const char* path : {"/d/old.txt", "/d/queued.txt", "/d/inner", "/d/inner/x.txt"}) {
        ExpectGone(*layer, path);
    }

    // Moved on, the new folder takes only its new content along.
    Move("/d", "/e");
    EXPECT_EQ((std::vector<std::string>{"/e/new.txt 3"}), Listing(*layer, "/e"));
    ExpectFile(*layer, "/e/new.txt", "new", "0644");
    for (const char* path : {"/e/old.txt", "/e/queued.txt", "/e/inner", "/e/inner/x.txt", "/d", "/d/new.txt"}) {
        ExpectGone(*layer, path);
    }

    // A folder deleted and replaced by a moved one shows the moved one's content only.
    layer->Delete("/e", 0, nullptr);
    // The name "/e" now stands for its third folder in a row. It must show what "/other" held, and
    // nothing of the folder deleted one step before.
    Move("/other", "/e");
    EXPECT_EQ((std::vector<std::string>{"/e/o.txt 5"}), Listing(*layer, "/e"));
    ExpectFile(*layer, "/e/o.txt", "other");
    ExpectGone(*layer, "/e/new.txt");
    ExpectGone(*layer, "/other");

    ExpectDiskMatchesViewAfterRun({"", "/e"});
    ExpectFile(*disk, "/e/o.txt", "other");
}

// The written file goes from "/p/w.txt" to "/p/x.txt", with its folder to "/q/x.txt", and then to
// "/q/y.txt". Its 7 staged bytes and its mode have to stay with it through both kinds of move.
TEST_F(CorvaneAsyncViewTest, AFileMovedWhileItsWriteIsQueuedKeepsItsContentWhenItsFolderMovesToo)
{
    disk->CreateDirectory("/p", 0);
    Write(*disk, "/p/stored.txt", "stored");
    Write(*disk, "/outside.txt", "outside");
    StartHeld();
    Create("/p/w.txt", "written");
    Move("/p/w.txt", "/p/x.txt");
    Move("/p/stored.txt", "/p/s.txt");
    // One file moves in from outside, one leaves before the folder moves.
    Move("/outside.txt", "/p/in.txt");
    Create("/p/leaving.txt", "leaving");
    // The file leaves before the folder moves, so it must be found at "/left.txt" and not be
    // carried along as "/q/leaving.txt".
    Move("/p/leaving.txt", "/left.txt");
    Move("/p", "/q");
    // And the moved file moves once more inside the moved folder.
    Move("/q/x.txt", "/q/y.txt");

    EXPECT_EQ((std::vector<std::string>{"/q/in.txt 7", "/q/s.txt 6", "/q/y.txt 7"}), Listing(*layer, "/q"));
    ExpectFile(*layer, "/q/y.txt", "written", "0644");
    ExpectFile(*layer, "/q/s.txt", "stored");
    ExpectFile(*layer, "/q/in.txt", "outside");
    ExpectFile(*layer, "/left.txt", "leaving", "0644");
    for (const char* path :
         {"/p", "/p/w.txt", "/q/w.txt", "/q/x.txt", "/q/leaving.txt", "/q/stored.txt", "/outside.txt"}) {
        ExpectGone(*layer, path);
    }

    ExpectDiskMatchesViewAfterRun({"", "/q"});
    ExpectFile(*disk, "/q/y.txt", "written", "0644");
    ExpectFile(*disk, "/q/s.txt", "stored");
    ExpectFile(*disk, "/q/in.txt", "outside");
    ExpectFile(*disk, "/left.txt", "leaving", "0644");
}

// A read names the disk path it reads from under the queue's lock and reads it after letting
// go; a queued move of the file or of a folder above it that runs in between takes that path
// away. The disk's first read of the old path here lets the whole queue run first.
TEST_F(CorvaneAsyncViewTest, AReadThatAQueuedMoveOvertakesFindsTheFileUnderItsNewName)
{
    // `moves` are queued in the order given; `path` is the file's name after all of them, and
    // `content` what it held from the start.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> moves;
        const char* path;
        const char* content;
    };
    const std::vector<Case> cases = {
        {"folder moved", {{"/docs", "/papers"}}, "/papers/b.txt", "alpha"},
        {"file moved", {{"/f.txt", "/g.txt"}}, "/g.txt", "file"},
        {"file moved, then its folder",
         {{"/docs/c.txt", "/docs/d.txt"}, {"/docs", "/papers"}},
         "/papers/d.txt",
         "gamma"},
        {"folder moved and back", {{"/docs", "/papers"}, {"/papers", "/docs"}}, "/docs/b.txt", "alpha"},
    };
    for (const Case& c : cases) {
        for (bool open : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (open ? ", OpenCachedContent" : ", ReadFile"));
            // Done at the head of each pass: it drops the previous layer and its disk, hook
            // included, before new ones are made.
            StartOver();
            disk->CreateDirectory("/docs", 0);
            Write(*disk, "/docs/b.txt", "alpha");
            Write(*disk, "/docs/c.txt", "gamma");
            Write(*disk, "/f.txt", "file");
            StartHeld();
            for (const auto& move : c.moves) {
                Move(move.first, move.second);
            }
            // Makes the hook act once. The layer may have to read a second time after it finds the
            // path gone, and that read must go straight through.
            bool ran = false;
            disk->beforeRead = [&](const char*) {
                if (ran) {
                    return;
                }
                // Set before the queue is released, so that a read of the disk made while the
                // queue runs does not enter the wait below as well.
                ran = true;
                layer->UnpauseQueuedOperations();
                EXPECT_TRUE(threadtest::WaitUntil([this] { return layer->GetQueuedOperationCount() == 0; }));
            };
            EXPECT_EQ(c.content, Fetch(*layer, c.path, open));
            // Shows that the read did reach the disk and that the moves ran in the middle of it;
            // without this, the right content could come from a read that nothing overtook.
            EXPECT_TRUE(ran);
            // The hook refers to `ran`, a local of this pass, so it is taken off before that
            // variable goes away.
            disk->beforeRead = nullptr;
            EXPECT_EQ(c.content, Read(*disk, c.path));
        }
    }
}

// The thread runs an operation without the queue's lock: a look-up may come after the disk has
// made the move and before the move has left the queue.
TEST_F(CorvaneAsyncViewTest, ALookUpWhileAMoveRunsFindsTheFilesWhereverTheMoveHasPutThem)
{
    disk->CreateDirectory("/docs", 0);
    disk->CreateDirectory("/docs/sub", 0);
    const CStr mode = Attributes({{"mode", "0600"}});
    Write(*disk, "/docs/b.txt", "alpha", &mode);
    Write(*disk, "/docs/sub/deep.txt", "deep");
    Write(*disk, "/f.txt", "file");
    // Each move, once made on the disk, waits until the test lets it go on.
    std::atomic<int> moved{0};
    std::atomic<int> released{0};
    // Runs on the layer's thread once the disk has moved the files but before the operation
    // returns. The first move stops here until `released` is 1 and the second until it is 2, which
    // gives the test a fixed point to look at each time.
    disk->afterCopyMove = [&](const char*, const char*) {
        const int number = ++moved;
        EXPECT_TRUE(threadtest::WaitUntil([&] { return released.load() >= number; }));
    };
    StartHeld();
    Move("/docs", "/papers");
    Move("/f.txt", "/papers/sub/g.txt");
    Write(*layer, "/papers/late.txt", "late");
    layer->UnpauseQueuedOperations();

    // The folder's move has been made on the disk and is still queued.
    ASSERT_TRUE(threadtest::WaitUntil([&] { return moved.load() == 1; }));
    // The disk already has "/papers" and no longer "/docs", while the queue still lists the move
    // as waiting. Applying it to the disk's new state would look for a folder that is gone, so the
    // files must be found where they are now.
    EXPECT_EQ((std::vector<std::string>{"/papers/b.txt 5", "/papers/late.txt 4", "/papers/sub/"}),
              Listing(*layer, "/papers"));
    ExpectFolder(*layer, "/papers");
    ExpectFolder(*layer, "/papers/sub");
    ExpectFile(*layer, "/papers/b.txt", "alpha", "0600");
    ExpectFile(*layer, "/papers/sub/deep.txt", "deep");
    // The second move has not begun: the file is still "/f.txt" on the disk and is shown inside a
    // folder whose own move is not yet off the queue.
    ExpectFile(*layer, "/papers/sub/g.txt", "file");
    ExpectFile(*layer, "/papers/late.txt", "late");
    ExpectGone(*layer, "/docs");
    ExpectGone(*layer, "/docs/b.txt");

    // The file's move into the moved folder, made and still queued.
    released = 1;
    // The second count means that the first move has returned and that the file now lies at its
    // new path, with its own move still in the queue.
    ASSERT_TRUE(threadtest::WaitUntil([&] { return moved.load() == 2; }));
    ExpectFile(*layer, "/papers/sub/g.txt", "file");
    EXPECT_EQ((std::vector<std::string>{"/papers/sub/deep.txt 4", "/papers/sub/g.txt 4"}),
              Listing(*layer, "/papers/sub"));
    ExpectGone(*layer, "/f.txt");
    released = 2;
    // The thread is no longer held here, so the view's listings are taken while the queue runs and
    // must still be the final ones. The call also stops the layer while `moved` and `released`,
    // which the hook uses, still exist.
    ExpectDiskMatchesViewAfterRun({"", "/papers", "/papers/sub"});
}

TEST_F(CorvaneAsyncViewTest, WhatDoesNotExistCannotBeListedOrRead)
{
    disk->CreateDirectory("/folder", 0);
    StartHeld();
    bool found = true;
    EXPECT_EQ((std::vector<std::string>{}), Listing(*layer, "/nowhere", &found));
    EXPECT_FALSE(found);
    // Two folders, one on the disk and one queued, and two missing files, one of them inside the
    // queued folder. Reading a folder must fail with the same code and message as reading a file
    // that is not there.
    for (const char* path : {"/folder", "/hold", "/absent.txt", "/hold/absent.txt"}) {
        std::string message;
        EXPECT_EQ(xFileNotFound, disktest::ThrownCode([&] { Read(*layer, path); }, &message)) << path;
        EXPECT_EQ("Wrong file name or directory.", message) << path;
    }
}

}  // namespace
