// Directory entries: their two homes, texts, attributes, names and local paths.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "BlockAllocator.h"
#include "CVConfiguration.h"
#include "DirectoryEntry.h"
#include "DiskTestUtil.h"

namespace {

using disktest::ThrownCode;

// Builds the string from the stored length, because attribute text holds zero bytes between its
// keys and values. A comparison as plain C strings would end after the first key.
std::string Bytes(const CStr& text)
{
    return std::string(text.GetString(), text.Len());
}

TEST(DirectoryEntryTest, HeapAndArenaEntriesCarryTheirFieldsAndAreDeletedAlike)
{
    // The two missing texts answer differently: GetPath gives an empty string, GetMarker gives
    // null. HasPath is the question that tells an entry without a path.
    DirectoryEntry empty;
    EXPECT_FALSE(empty.HasPath());
    EXPECT_STREQ(empty.GetPath(), "");
    EXPECT_FALSE(empty.isDirectory);
    EXPECT_EQ(empty.size, 0);
    EXPECT_EQ(empty.modifiedTime, 0);
    EXPECT_EQ(empty.blockSize, 0);
    EXPECT_EQ(empty.GetMarker(), nullptr);
    EXPECT_EQ(empty.attributes.Len(), 0u);

    CStr attributes;
    attributes.SetInt64KV("mtime", 12);
    char path[] = "/docs/a.txt";
    // The size does not fit in 32 bits, so a narrowing anywhere on the way through the
    // constructors would show in the checks below.
    DirectoryEntry* heap = new DirectoryEntry(path, false, 5000000000, 1700000000, 4096, attributes);
    // Changing the caller's buffer after construction shows that the entry holds its own copy of
    // the path.
    path[1] = 'X';
    EXPECT_STREQ(heap->GetPath(), "/docs/a.txt");
    EXPECT_EQ(heap->size, 5000000000);
    EXPECT_EQ(heap->modifiedTime, 1700000000);
    EXPECT_EQ(heap->blockSize, 4096);
    // The 12 comes from the "mtime" pair in the attributes and is independent of the modifiedTime
    // field, which holds 1700000000.
    EXPECT_EQ(heap->GetLocalModifiedTime(0), 12);
    heap->SetMarker("marker-1");
    heap->hasResourceFork = true;

    BlockAllocator arena(4000);
    // The arena is named twice: operator new takes it for the object itself, and the constructor
    // gets it as an argument of its own.
    DirectoryEntry* inArena = new (&arena) DirectoryEntry("/docs", true, 0, 99, 0, &arena);
    EXPECT_TRUE(inArena->isDirectory);
    EXPECT_STREQ(inArena->GetPath(), "/docs");
    // Marker and resource-fork flag were set on the source after its construction, so the copy has
    // to take them from the object's present state. The clone is then made from this copy, not
    // from the heap entry.
    DirectoryEntry* copy = new (&arena) DirectoryEntry(*heap, &arena);
    DirectoryEntry* clone = copy->Clone();
    for (DirectoryEntry* entry : {copy, clone}) {
        EXPECT_STREQ(entry->GetPath(), "/docs/a.txt");
        // Same text at another address: the copies do not lean on the source's path, which matters
        // because the source is deleted first.
        EXPECT_NE(entry->GetPath(), heap->GetPath());
        EXPECT_STREQ(entry->GetMarker(), "marker-1");
        EXPECT_TRUE(entry->hasResourceFork);
        EXPECT_EQ(entry->size, 5000000000);
        EXPECT_EQ(entry->modifiedTime, 1700000000);
        EXPECT_EQ(entry->blockSize, 4096);
        EXPECT_EQ(Bytes(entry->attributes), Bytes(heap->attributes));
    }
    // The sanitizers see a heap entry freed once and an arena entry never freed alone.
    delete heap;
    // Plain delete is used for arena entries too, so a caller need not know where an entry lives.
    // The arena is a local declared before these entries and ends only at the close of the test,
    // after the deletes.
    delete clone;
    delete copy;
    delete inArena;
}

// Init takes the directory flag and three numbers, but no path. The path therefore stays, while
// marker and fork flag, set here beforehand, go back to null and false.
TEST(DirectoryEntryTest, InitSetsTheFourFieldsAndForgetsMarkerAndResourceFork)
{
    DirectoryEntry entry("/a", false, 1, 2, 3);
    entry.SetMarker("m");
    entry.hasResourceFork = true;
    entry.Init(true, 10, 20, 30);
    EXPECT_TRUE(entry.isDirectory);
    EXPECT_EQ(entry.size, 10);
    EXPECT_EQ(entry.modifiedTime, 20);
    EXPECT_EQ(entry.blockSize, 30);
    EXPECT_FALSE(entry.hasResourceFork);
    EXPECT_EQ(entry.GetMarker(), nullptr);
    EXPECT_STREQ(entry.GetPath(), "/a");
}

// Runs one sequence of changes on a heap entry and on an arena entry, since replacing a text must
// work the same in both homes.
TEST(DirectoryEntryTest, NewTextsReuseTheOldPlaceWhenTheyFitAndCopyOtherwise)
{
    BlockAllocator arena(4000);
    std::unique_ptr<DirectoryEntry> heap(new DirectoryEntry("/docs/report.txt", false, 0, 0, 0));
    DirectoryEntry* inArena = new (&arena) DirectoryEntry("/docs/report.txt", false, 0, 0, 0, &arena);
    for (DirectoryEntry* entry : {heap.get(), inArena}) {
        // Kept to compare addresses, not contents: an equal pointer after the next call means that
        // the new path was written into the old place.
        const char* before = entry->GetPath();
        // 11 characters go into a place that held 16, so the address must not change.
        entry->SetFilename("/docs/r.txt");
        EXPECT_EQ(entry->GetPath(), before);
        EXPECT_STREQ(entry->GetPath(), "/docs/r.txt");
        // 33 characters do not fit where 16 were. Just the text is checked here, as the address of
        // the new place is not part of the rule.
        entry->SetFilename("/documents/a much longer name.txt");
        EXPECT_STREQ(entry->GetPath(), "/documents/a much longer name.txt");
        // A tail of the entry's own text.
        entry->SetFilename(entry->GetPath() + 10);
        // Offset 10 skips "/documents" and lands on the second "/". The argument pointed into the
        // very text being replaced, so SetFilename must not release or spoil the old text before
        // it has taken the new one.
        EXPECT_STREQ(entry->GetPath(), "/a much longer name.txt");

        entry->SetMarker("abc");
        EXPECT_STREQ(entry->GetMarker(), "abc");
        // Growing from 3 to 16 characters takes the marker through the case where the old place is
        // too small.
        entry->SetMarker("abcdefghijklmnop");
        EXPECT_STREQ(entry->GetMarker(), "abcdefghijklmnop");
        // Null removes the marker instead of storing an empty one. The same holds for the path
        // below, where HasPath turns false.
        entry->SetMarker(nullptr);
        EXPECT_EQ(entry->GetMarker(), nullptr);
        entry->SetFilename(nullptr);
        EXPECT_FALSE(entry->HasPath());
    }
    // The heap entry belongs to its unique_ptr, so just the arena entry is deleted by hand, while
    // its arena still exists.
    delete inArena;
}

TEST(DirectoryEntryTest, AttributesAreKeyValuePairsWithTheNewestSettingLast)
{
    DirectoryEntry entry("/a", false, 0, 0, 0);
    entry.SetLocalModifiedTime(12);
    entry.SetWin32FileAttributes(32);
    entry.SetLocalModifiedTime(13);
    // Setting "mtime" again removed the old pair and appended the new one, so "wattr" now stands
    // first. The length 18 is 6 + 3 + 6 + 3 with each closing zero, and must be given because a
    // string made from a bare pointer would end at the first zero. The literal is cut after each
    // \0 because "\032" in one piece would be read as a single octal escape.
    EXPECT_EQ(Bytes(entry.attributes), std::string("wattr\0"
                                                   "32\0"
                                                   "mtime\0"
                                                   "13\0",
                                                   18));

    // The values sit at the edges of their types: negative times, 3000000000 above the signed
    // 32-bit range, 4294967295 as the largest unsigned 32-bit number and -9000000000 far below the
    // signed one.
    entry.SetLocalCreateTime(-5);
    entry.SetBackupTime(3000000000);
    entry.SetHexMD5("900150983cd24fb0d6963f7d28e17f72");
    entry.SetIntAttribute("int", -7);
    entry.SetUIntAttribute("uint", 4294967295u);
    entry.SetInt64Attribute("big", -9000000000);
    entry.SetAttribute("text", "hello");
    EXPECT_EQ(entry.GetLocalCreateTime(0), -5);
    EXPECT_EQ(entry.GetBackupTime(0), 3000000000);
    EXPECT_EQ(entry.GetWin32FileAttributes(0), 32u);
    EXPECT_STREQ(entry.GetHexMD5(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(entry.GetIntAttribute("int", 0), -7);
    EXPECT_EQ(entry.GetUIntAttribute("uint", 0), 4294967295u);
    EXPECT_EQ(entry.GetInt64Attribute("big", 0), -9000000000);
    EXPECT_STREQ(entry.GetAttribute("text"), "hello");

    // The result tells whether the key was there, so the second removal of the same key gives
    // false and is no error.
    EXPECT_TRUE(entry.RemoveAttribute("text"));
    EXPECT_FALSE(entry.RemoveAttribute("text"));
    EXPECT_EQ(entry.GetAttribute("text"), nullptr);

    // An entry without attributes returns the caller's default for numbers and null for texts.
    // Each time getter has a different default, so a mixed-up one would show.
    DirectoryEntry bare("/b", false, 0, 0, 0);
    EXPECT_EQ(bare.GetLocalCreateTime(11), 11);
    EXPECT_EQ(bare.GetLocalModifiedTime(12), 12);
    EXPECT_EQ(bare.GetBackupTime(13), 13);
    EXPECT_EQ(bare.GetWin32FileAttributes(14), 14u);
    EXPECT_EQ(bare.GetIntAttribute("x", -1), -1);
    EXPECT_EQ(bare.GetHexMD5(), nullptr);
    EXPECT_EQ(bare.GetAttribute("x"), nullptr);
}

// The default stands in for a missing "mtime" and for nothing else; whatever comes out is then
// raised to 1 if it is zero or less. A stored "-20" with default 9 thus gives 1, not 9, and a
// missing value with default -4 gives 1 as well.
TEST(DirectoryEntryTest, LocalModifiedTimeNotZeroGivesOneForTimesNotAboveZero)
{
    struct Case {
        const char* stored;  // null: no "mtime"
        int64_t defaultValue;
        int64_t expected;
    };
    const Case cases[] = {
        {nullptr, 0, 1}, {nullptr, -4, 1}, {nullptr, 9, 9}, {"0", 9, 1}, {"-20", 9, 1}, {"1700000000", 9, 1700000000},
    };
    for (const Case& c : cases) {
        DirectoryEntry entry("/a", false, 0, 0, 0);
        if (c.stored != nullptr) {
            // Numbers are kept as decimal text under their key, so a plain text attribute can
            // stand for a stored time.
            entry.SetAttribute("mtime", c.stored);
        }
        EXPECT_EQ(entry.GetLocalModifiedTimeNotZero(c.defaultValue), c.expected)
            << (c.stored ? c.stored : "none") << " / " << c.defaultValue;
    }
}

TEST(DirectoryEntryTest, MacFolderAttributesAreStoredAsStandardBase64)
{
    DirectoryEntry entry("/folder", true, 0, 0, 0);
    EXPECT_STREQ(entry.GetMacDirAttributes("none"), "none");
    // Five bytes encode as a group of three and a rest of two, hence the single "=" at the end.
    // The leading zero shows that the length decides and not a terminator, and the "/" in the
    // result belongs to the standard alphabet, not the URL one.
    const unsigned char block[] = {0x00, 0xfb, 0xff, 0x10, 0x3e};
    entry.SetMacDirAttributes(block, sizeof(block));
    EXPECT_STREQ(entry.GetAttribute("mattr"), "APv/ED4=");
    const CStr back = entry.GetMacDirAttributes("none");
    // The block begins with a zero byte, so it is compared by length; as a C string it would look
    // empty.
    EXPECT_EQ(Bytes(back), std::string(reinterpret_cast<const char*>(block), sizeof(block)));
}

TEST(DirectoryEntryTest, NamesTakenFromThePath)
{
    struct Case {
        const char* path;
        const char* fileName;
        const char* directory;
        const char* originalName;
    };
    // The directory is what stands before the last "/", and is empty both for a file in the root
    // and for a path without "/". The original name loses "ARCHIVE", its digits and the "-"; the
    // digits may be missing, and a "._" in front is kept. A "-" alone, as in "report-2.txt",
    // removes nothing.
    const Case cases[] = {
        {"/docs/report.txt", "report.txt", "/docs", "report.txt"},
        {"/report.txt", "report.txt", "", "report.txt"},
        {"plain", "plain", "", "plain"},
        {"", "", "", ""},
        {"/~VersionArchive/docs/ARCHIVE0000012345-report.txt", "ARCHIVE0000012345-report.txt", "/~VersionArchive/docs",
         "report.txt"},
        {"/a/._ARCHIVE0000012345-x", "._ARCHIVE0000012345-x", "/a", "._x"},
        {"/a/ARCHIVE-x", "ARCHIVE-x", "/a", "x"},
        {"/a/report-2.txt", "report-2.txt", "/a", "report-2.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        DirectoryEntry entry(c.path, false, 0, 0, 0);
        EXPECT_STREQ(entry.GetFileNameFromPath(), c.fileName);
        // Asked between the two name getters on the same entry: cutting the stored path short here
        // would spoil the original name read next.
        EXPECT_STREQ(entry.GetDirectoryFromPath(), c.directory);
        EXPECT_STREQ(entry.GetOriginalFileNameFromPath(), c.originalName);
    }
}

// Two functions share a name but not a meaning. The member is true for the archive folder itself,
// the static one also for everything below it.
TEST(DirectoryEntryTest, OnlyTheArchiveFolderItselfIsTheSpecialHiddenFolder)
{
    struct Case {
        const char* path;
        bool isArchiveDir;  // IsVersionArchiveDir and IsSpecialHiddenDir()
        bool inArchive;     // the static IsSpecialHiddenDir(path)
    };
    // The name must match as a whole component directly after the leading "/": " old" behind it, a
    // missing "/" or another name with "~" all give false.
    const Case cases[] = {
        {"/~VersionArchive", true, true},
        {"/~VersionArchive/x", false, true},
        {"/~VersionArchive/docs/ARCHIVE0000000005-x", false, true},
        {"/~VersionArchive old", false, false},
        {"/~Other", false, false},
        {"/docs", false, false},
        {"", false, false},
        {"~VersionArchive", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        DirectoryEntry entry(c.path, true, 0, 0, 0);
        EXPECT_EQ(entry.IsVersionArchiveDir(), c.isArchiveDir);
        EXPECT_EQ(entry.IsSpecialHiddenDir(), c.isArchiveDir);
        EXPECT_EQ(DirectoryEntry::IsSpecialHiddenDir(CStr(c.path)), c.inArchive);
    }
}

TEST(DirectoryEntryTest, LocalPathReplacesTheRemoteBaseByTheLocalFolder)
{
    struct Case {
        const char* basePath;
        const char* directoryName;
        const char* path;
        const char* localPath;
    };
    // Whatever the mix of final slashes, exactly one "/" joins the local folder and the rest.
    // "/backup/" leaves "docs/a" and "/backup" leaves "/docs/a", yet both end as "/home/u/docs/a".
    const Case cases[] = {
        {"/backup/", "/home/u", "/backup/docs/a", "/home/u/docs/a"},
        {"/backup", "/home/u/", "/backup/docs/a", "/home/u/docs/a"},
        {"/backup", "/home/u", "/backup/docs/a", "/home/u/docs/a"},
        {"/backup/", "/home/u/", "/backup/docs/a", "/home/u/docs/a"},
        {"/backup/", "/home/u", "/backup/a", "/home/u/a"},
        // The root of the disk as base (the default of a folder).
        {"/", "/home/u", "/docs/a", "/home/u/docs/a"},
        {"/", "/home/u/", "/docs/a", "/home/u/docs/a"},
        {"/", "/", "/docs/a", "/docs/a"},
        // The base folder itself, with or without its final "/".
        {"/backup", "/home/u", "/backup", "/home/u"},
        {"/backup/", "/home/u", "/backup", "/home/u"},
        // An empty base or the disk's root as the entry give the local folder.
        {"", "/home/u", "/anything/at/all", "/home/u"},
        {"/backup/", "/home/u", "", "/home/u"},
        {"/Backup/", "/home/u", "", "/home/u"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.basePath) + " | " + c.directoryName + " | " + c.path);
        BackupDirectoryConfig folder;
        folder.basePath.value = c.basePath;
        folder.directoryName.value = c.directoryName;
        DirectoryEntry entry(c.path, false, 0, 0, 0);
        EXPECT_STREQ(entry.GetLocalPath(&folder), c.localPath);
        // The path stays as it was, so the translation has to work on a text of its own and can be
        // repeated for another folder.
        EXPECT_STREQ(entry.GetPath(), c.path);
    }
}

TEST(DirectoryEntryTest, LocalPathOfAnEntryOutsideItsFolderFails)
{
    struct Case {
        const char* basePath;
        const char* directoryName;
        const char* path;
        // Both checks throw xAssertFailed, so the text of the failed condition is what tells them
        // apart. Rewording a condition in GetLocalPath changes these expectations too.
        const char* message;
    };
    // The prefix is compared with case, so "/Backup/a" lies outside "/backup/". A local folder "/"
    // works with the base "/" in the test above, but with "/backup" the local base comes out with
    // length 0 and is refused.
    const Case cases[] = {
        {"/backup/", "/home/u", "/other/a", "localPath.StartsWith(dirConfig->basePath.value)"},
        {"/backup/", "/home/u", "/Backup/a", "localPath.StartsWith(dirConfig->basePath.value)"},
        // Inside means below a whole component.
        {"/backup", "/home/u", "/backupX/a", "localPath.StartsWith(dirConfig->basePath.value)"},
        {"/backup", "/", "/backup/a", "localBasePathLength != 0"},
        // Without a local folder the remote path is no local path.
        {"/backup/", "", "/backup/a", "localBasePathLength != 0"},
        {"/", "", "/a", "localBasePathLength != 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.basePath) + " | " + c.directoryName + " | " + c.path);
        BackupDirectoryConfig folder;
        folder.basePath.value = c.basePath;
        folder.directoryName.value = c.directoryName;
        DirectoryEntry entry(c.path, false, 0, 0, 0);
        std::string message;
        EXPECT_EQ(ThrownCode([&] { entry.GetLocalPath(&folder); }, &message), xAssertFailed);
        EXPECT_EQ(message, c.message);
        // The failure leaves the entry unchanged.
        EXPECT_STREQ(entry.GetPath(), c.path);
    }
}

// Names from storage or from a peer that would put the local path outside the folder (or on
// the folder itself) are refused, whatever the combination of final "/".
TEST(DirectoryEntryTest, LocalPathOfANameThatStepsOutOfTheFolderFails)
{
    const char* bases[][2] = {{"/backup/", "/home/u"}, {"/backup", "/home/u/"}, {"/backup/", "/home/u/"},
                              {"/backup", "/home/u"},  {"/", "/home/u"},        {"/", "/home/u/"}};
    // Each rest has a component that is empty, "." or "..". Such names are refused even where the
    // result would still lie inside, as with "/./x" or "/docs/"; the path is not tidied up first.
    const char* rests[] = {"/..", "/../evil", "/docs/../../evil", "/.", "/./x", "/docs//x", "/docs/", "//x"};
    for (const auto& base : bases) {
        for (const char* rest : rests) {
            // For the base "/" the rest already brings its own "/", so nothing is put in front:
            // "/.." there, "/backup/.." otherwise.
            const std::string path = (strcmp(base[0], "/") == 0 ? std::string() : std::string("/backup")) + rest;
            SCOPED_TRACE(std::string(base[0]) + " | " + base[1] + " | " + path);
            BackupDirectoryConfig folder;
            folder.basePath.value = base[0];
            folder.directoryName.value = base[1];
            DirectoryEntry entry(path.c_str(), false, 0, 0, 0);
            // These paths do start with the base, so the prefix check lets them pass. The
            // different code shows that the check of the components refused them.
            EXPECT_EQ(ThrownCode([&] { entry.GetLocalPath(&folder); }), xInvalidFilename);
        }
        // Dots inside a name are a name.
        const std::string inside = (strcmp(base[0], "/") == 0 ? std::string() : std::string("/backup")) + "/..a/b..";
        BackupDirectoryConfig folder;
        folder.basePath.value = base[0];
        folder.directoryName.value = base[1];
        DirectoryEntry entry(inside.c_str(), false, 0, 0, 0);
        // Just a component that is exactly "." or ".." is special, so "..a" and "b.." pass, with
        // the same result for all six pairs of folders.
        EXPECT_EQ(std::string(entry.GetLocalPath(&folder).GetString()), "/home/u/..a/b..");
    }
}

}  // namespace
