// Listings: lookups, copies, sorting, resource-fork folding, duplicate removal, the
// point-in-time filter and the RPC form.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DirectoryList.h"
#include "DiskTestUtil.h"

namespace {

using disktest::ParsedValue;
using disktest::ThrownCode;

// One entry of a test listing: a trailing "/" makes a directory (the "/" is not kept); "mtime"
// is set when not 0.
struct EntryRow {
    const char* path;
    // Goes into the entry's stored time field, which is separate from the "mtime" attribute below.
    int64_t modifiedTime;
    int64_t mtime;
};

// Rows keep their order, because AddEntry appends unless told otherwise. Size and block size are
// the same for each row, so they play no part in the tests that use this.
std::unique_ptr<DirectoryList> MakeListing(const std::vector<EntryRow>& rows)
{
    std::unique_ptr<DirectoryList> list(new DirectoryList);
    for (const EntryRow& row : rows) {
        std::string path = row.path;
        // back() on an empty string is undefined, hence the check before it.
        const bool isDirectory = !path.empty() && path.back() == '/';
        if (isDirectory) {
            path.pop_back();
        }
        // The path is a local string that ends with this turn of the loop, so the entry must keep
        // a copy.
        DirectoryEntry* entry = list->AddEntry(path.c_str(), isDirectory, 10, row.modifiedTime, 0);
        // Zero leaves the attribute out instead of storing "0". The difference counts: without
        // "mtime" a file is compared by its stored time when duplicates are removed.
        if (row.mtime != 0) {
            entry->SetLocalModifiedTime(row.mtime);
        }
    }
    return list;
}

// The listing in order: each path, "/" after a directory, "+rf" after a folded resource fork.
std::string Describe(const DirectoryList& list)
{
    std::string text;
    // The links are inside the entries themselves, so the walk follows m_Next[0] from the first
    // entry until null.
    for (DirectoryEntry* entry = list.GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        if (!text.empty()) {
            text += " ";
        }
        text += entry->GetPath();
        if (entry->isDirectory) {
            text += "/";
        }
        if (entry->hasResourceFork) {
            text += "+rf";
        }
    }
    return text;
}

std::string Serialized(DirectoryList& list)
{
    CStr text;
    list.SerializeTo(text);
    // Copied into the returned string before the local CStr ends.
    return text.GetString();
}

TEST(DirectoryListTest, EntriesAreAddedFoundAndCopied)
{
    DirectoryList list;
    list.AddEntry("/a/second", false, 2, 20, 0);
    // The last argument puts the entry at the front, ahead of "/a/second" which was added earlier.
    // False, or leaving it out, appends.
    list.AddEntry("/a/first", true, 0, 10, 0, true);
    list.AddEntry("/a/third", false, 3, 30, 512, false);
    DirectoryEntry* noSlash = list.AddEntry("third", false, 0, 0, 0);
    EXPECT_EQ(Describe(list), "/a/first/ /a/second /a/third third");

    EXPECT_EQ(list.FindEntryInList("/a/second"), list.GetAt(1));
    // FindEntryInList wants the full path in exact case. FindFilenameInList compares what follows
    // the last "/", so the two are not interchangeable.
    EXPECT_EQ(list.FindEntryInList("second"), nullptr);
    EXPECT_EQ(list.FindEntryInList("/A/second"), nullptr);
    EXPECT_EQ(list.FindFilenameInList("third"), list.GetAt(2));  // never the entry without "/"
    EXPECT_EQ(list.FindFilenameInList("fourth"), nullptr);
    DirectoryEntry* third = list.GetAt(2);
    // Remove takes the entry off the list but leaves it alive, so the caller deletes it. It comes
    // first because the list must not keep links to a deleted entry.
    list.Remove(third);
    delete third;
    // Null although an entry "third" is still there: without a "/" in its path it does not count
    // as a file name in a folder.
    EXPECT_EQ(list.FindFilenameInList("third"), nullptr);
    EXPECT_EQ(list.GetLast(), noSlash);

    DirectoryList copy;
    copy.CopyFrom(&list);
    // Adds one more copy at the end, although the same path is already there; the list itself does
    // not refuse duplicates.
    copy.CopyEntry(list.GetFirst());
    EXPECT_EQ(Describe(copy), "/a/first/ /a/second third /a/first/");
    // The copies are entries of their own, so each list can be changed or deleted alone.
    EXPECT_NE(copy.GetFirst(), list.GetFirst());
    // Copying a listing into itself doubles it once.
    copy.CopyFrom(&copy);
    // Four entries become eight. The copying has to stop at the entry that was last when it began;
    // following the links to their end would chase its own additions without end.
    EXPECT_EQ(copy.Count(), 8);
    // A null source adds nothing and is no error.
    copy.CopyFrom(nullptr);
    EXPECT_EQ(copy.Count(), 8);
}

// The list takes over entries made with new as well as those it makes itself, so one call has to
// release both kinds. The test deletes none of them by hand.
TEST(DirectoryListTest, EntriesPutOnTheListFromTheHeapAreDeletedWithIt)
{
    DirectoryList* list = new DirectoryList;
    list->PutRear(new DirectoryEntry("/heap", false, 1, 1, 0));
    // A clone is needed because an entry carries its own links and cannot stand in the list twice.
    list->PutFront(list->GetFirst()->Clone());
    list->AddEntry("/arena", false, 1, 1, 0);
    EXPECT_EQ(list->Count(), 3);
    DeleteDirectoryList(list);
    DeleteDirectoryList(nullptr);
}

// A path sorts before longer ones that begin with it, so "/a" precedes "/A/z". Files and
// directories are mixed here, unlike in the order that RemoveDuplicates leaves.
TEST(DirectoryListTest, SortIsByFullPathIgnoringCase)
{
    std::unique_ptr<DirectoryList> list = MakeListing({{"/b", 0, 0}, {"/A/z", 0, 0}, {"/a", 0, 0}, {"/B/a/", 0, 0}});
    list->Sort();
    EXPECT_EQ(Describe(*list), "/a /A/z /b /B/a/");
}

TEST(DirectoryListTest, ResourceForksAreFoldedIntoTheirFiles)
{
    struct Case {
        const char* what;
        std::vector<EntryRow> listing;
        const char* expected;
    };
    // A fork is a file "._x", and its owner is the file "x" in the same folder, before or after it
    // in the listing. The owner gets the flag and the fork goes. Without an owner a plain fork
    // stays, but one of an archived version is dropped. Directories are neither forks nor owners.
    const Case cases[] = {
        {"beside its file", {{"/a/._x", 0, 0}, {"/a/x", 0, 0}}, "/a/x+rf"},
        {"after its file", {{"/a/x", 0, 0}, {"/a/._x", 0, 0}, {"/a/y", 0, 0}}, "/a/x+rf /a/y"},
        {"beside a directory of the same name", {{"/a/._x", 0, 0}, {"/a/x/", 0, 0}}, "/a/._x /a/x/"},
        {"an archived fork alone", {{"/a/._ARCHIVE0000000005-x", 0, 0}, {"/a/y", 0, 0}}, "/a/y"},
        {"an archived fork beside its archived file",
         {{"/a/._ARCHIVE0000000005-x", 0, 0}, {"/a/ARCHIVE0000000005-x", 0, 0}},
         "/a/ARCHIVE0000000005-x+rf"},
        {"a plain fork alone", {{"/a/._y", 0, 0}}, "/a/._y"},
        {"a directory named like a fork", {{"/a/._d/", 0, 0}, {"/a/d", 0, 0}}, "/a/._d/ /a/d"},
        {"two forks", {{"/a/._p", 0, 0}, {"/a/._q", 0, 0}, {"/a/p", 0, 0}, {"/a/q", 0, 0}}, "/a/p+rf /a/q+rf"},
        {"a fork of a fork", {{"/a/._._x", 0, 0}, {"/a/._x", 0, 0}, {"/a/x", 0, 0}}, "/a/x+rf"},
        {"the fork of a dropped archived fork has no owner left",
         {{"/a/._ARCHIVE0000000005-x", 0, 0}, {"/a/._._ARCHIVE0000000005-x", 0, 0}},
         "/a/._._ARCHIVE0000000005-x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<DirectoryList> list = MakeListing(c.listing);
        // Works on chains too: "._._x" folds into "._x", which itself folds into "x", leaving one
        // entry.
        list->CondenseResourceForks();
        EXPECT_EQ(Describe(*list), c.expected);
    }
}

// Entries compete when their original names and their kinds agree; the folder does not matter, so
// "/a/d" and "/v/a/d" are one directory here. That suits one folder joined with its archive
// counterpart, whereas a listing of unrelated folders would lose files that merely share a name.
TEST(DirectoryListTest, RemoveDuplicatesKeepsTheNewestEntryPerOriginalNameAndKind)
{
    struct Case {
        const char* what;
        std::vector<EntryRow> listing;
        const char* expected;
    };
    // In the first case "ARCHIVE0000000007-x" counts as "x" and loses with 50 against 100. In the
    // sorting case the archived "b" comes before "/c" by its original name, and the directory
    // "/b/" survives next to it because its kind differs.
    const Case cases[] = {
        {"the current file is newer", {{"/a/x", 0, 100}, {"/v/a/ARCHIVE0000000007-x", 0, 50}}, "/a/x"},
        {"the archived version is newer",
         {{"/a/x", 0, 50}, {"/v/a/ARCHIVE0000000007-x", 0, 100}},
         "/v/a/ARCHIVE0000000007-x"},
        {"a file and a directory of one name", {{"/a/x", 0, 100}, {"/a/x/", 0, 0}}, "/a/x /a/x/"},
        {"files without mtime compare their stored time",
         {{"/a/x", 200, 0}, {"/v/a/ARCHIVE0000000001-x", 300, 0}},
         "/v/a/ARCHIVE0000000001-x"},
        {"directories compare their stored time", {{"/a/d/", 9, 0}, {"/v/a/d/", 5, 0}}, "/a/d/"},
        {"three versions", {{"/v/ARCHIVE0000000001-x", 0, 10}, {"/x", 0, 30}, {"/v/ARCHIVE0000000002-x", 0, 20}}, "/x"},
        {"files sort before directories, then by name",
         {{"/b/", 1, 0}, {"/c", 0, 1}, {"/a/", 1, 0}, {"/v/ARCHIVE0000000001-b", 0, 1}},
         "/v/ARCHIVE0000000001-b /c /a/ /b/"},
        {"forks are folded first", {{"/a/._x", 0, 0}, {"/a/x", 0, 5}}, "/a/x+rf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<DirectoryList> list = MakeListing(c.listing);
        // Changes the list in place and also leaves it in a new order, so a position or order
        // noted earlier no longer holds.
        list->RemoveDuplicates();
        EXPECT_EQ(Describe(*list), c.expected);
    }

    // Of two equal times exactly one survives.
    std::unique_ptr<DirectoryList> tie = MakeListing({{"/a/x", 0, 100}, {"/v/ARCHIVE0000000007-x", 0, 100}});
    tie->RemoveDuplicates();
    // Just the count is checked: which of the two stays is left open, and a caller should not rely
    // on it.
    EXPECT_EQ(tie->Count(), 1);
}

// Both limits include t itself, so the rows come in pairs around it: 1000 and 1001 for the time of
// writing, 1000 and 999 for the time of archiving, which is read from the digits in the name.
TEST(DirectoryListTest, FilterKeepsWhatExistedAtTheGivenTime)
{
    const int64_t t = 1000;
    std::unique_ptr<DirectoryList> list(new DirectoryList);
    // Current files: kept unless written after t.
    list->AddEntry("/a/current-at-t", false, 1, t, 0);
    list->AddEntry("/a/current-after-t", false, 1, t + 1, 0);
    // Directories always stay.
    list->AddEntry("/a/dir", true, 0, t + 5000, 0);
    // Archived versions: kept when written at or before t and archived at or after t.
    list->AddEntry("/v/ARCHIVE0000001000-archived-at-t", false, 1, 0, 0)->SetLocalModifiedTime(900);
    // 999 is below 1000: this version had already been moved to the archive at t, so it was no
    // longer the file's content then.
    list->AddEntry("/v/ARCHIVE0000000999-archived-before-t", false, 1, 0, 0)->SetLocalModifiedTime(900);
    DirectoryEntry* btime = list->AddEntry("/v/ARCHIVE0000002000-btime-after-t", false, 1, 0, 0);
    // With btime 1001 and mtime 1 the entry goes, although mtime alone would have kept it.
    btime->SetBackupTime(t + 1);
    btime->SetLocalModifiedTime(1);  // btime comes first
    list->AddEntry("/v/ARCHIVE0000002000-btime-at-t", false, 1, 0, 0)->SetBackupTime(t);
    // This row and the next carry a single time each, which shows that mtime and ctime count when
    // btime is missing.
    list->AddEntry("/v/ARCHIVE0000002000-mtime-after-t", false, 1, 0, 0)->SetLocalModifiedTime(t + 1);
    list->AddEntry("/v/ARCHIVE0000002000-ctime-after-t", false, 1, 0, 0)->SetLocalCreateTime(t + 1);
    // No time at all counts as written at 0; the stored time plays no part.
    list->AddEntry("/v/ARCHIVE0000002000-no-time", false, 1, t + 9999, 0);
    // The digits are found behind a leading "._" as well. With 500 below 1000 the fork goes like
    // its file would.
    list->AddEntry("/v/._ARCHIVE0000000500-fork-archived-before-t", false, 1, 0, 0);

    list->Filter(t);
    // Five of the eleven entries remain, in the order in which they were added.
    EXPECT_EQ(Describe(*list), "/a/current-at-t /a/dir/ /v/ARCHIVE0000001000-archived-at-t "
                               "/v/ARCHIVE0000002000-btime-at-t /v/ARCHIVE0000002000-no-time");
}

// The view of a folder at a past time: the folder's listing and its counterpart in the archive,
// each filtered, joined and reduced to one version per name.
TEST(DirectoryListTest, PointInTimeViewLeavesTheNewestVersionThatExistedThen)
{
    // At t = 2000 the filter drops a.txt (3000) and new.txt (2500), and keeps b.txt (500) and the
    // directory.
    std::unique_ptr<DirectoryList> current = MakeListing({{"/docs/a.txt", 3000, 3000},
                                                          {"/docs/b.txt", 500, 500},
                                                          {"/docs/new.txt", 2500, 2500},
                                                          {"/docs/sub/", 100, 0}});
    // Just the first version spans 2000, written at 1500 and archived at 3000. The others were
    // archived at 1500, 1900 and 600, before the time asked for.
    std::unique_ptr<DirectoryList> archive = MakeListing({
        {"/~VersionArchive/docs/ARCHIVE0000003000-a.txt", 0, 1500},  // a.txt from 1500 until 3000
        {"/~VersionArchive/docs/ARCHIVE0000001500-a.txt", 0, 800},   // a.txt from 800 until 1500
        {"/~VersionArchive/docs/ARCHIVE0000001900-gone.txt", 0, 700},
        {"/~VersionArchive/docs/ARCHIVE0000000600-old.txt", 0, 100},
    });
    const int64_t t = 2000;
    current->Filter(t);
    archive->Filter(t);
    // Joining comes after both filters and before the removal of duplicates. Reducing the lists
    // first would keep a.txt of 3000 as the newest, and the filter would then drop it, leaving no
    // a.txt at all.
    current->CopyFrom(archive.get());
    current->RemoveDuplicates();
    // The archived a.txt is placed by its original name, ahead of b.txt, and the directory follows
    // the files.
    EXPECT_EQ(Describe(*current), "/~VersionArchive/docs/ARCHIVE0000003000-a.txt /docs/b.txt /docs/sub/");
}

// Size and time travel as strings with the prefix "_i8:", since the int of XML-RPC has 32 bits,
// while the block size is a plain int. In the attributes "-+-" replaces each zero byte, including
// the last, so the text ends with it. The test compares the whole text, so the order of the
// members is fixed as well.
const char kTwoEntries[] =
    "<array><data>"
    "<value><struct>"
    "<member><name>fileName</name><value><string>/docs/a &amp; b.txt</string></value></member>"
    "<member><name>isDirectory</name><value><boolean>0</boolean></value></member>"
    "<member><name>fileSize</name><value><string>_i8:5000000000</string></value></member>"
    "<member><name>modifiedTime</name><value><string>_i8:1700000000</string></value></member>"
    "<member><name>blockSize</name><value><int>4096</int></value></member>"
    "<member><name>attributes</name><value><string>mtime-+-12-+-wattr-+-32-+-</string></value></member>"
    "</struct></value>"
    "<value><struct>"
    "<member><name>fileName</name><value><string>/docs</string></value></member>"
    "<member><name>isDirectory</name><value><boolean>1</boolean></value></member>"
    "<member><name>fileSize</name><value><string>_i8:0</string></value></member>"
    "<member><name>modifiedTime</name><value><string>_i8:-1</string></value></member>"
    "<member><name>blockSize</name><value><int>0</int></value></member>"
    "<member><name>attributes</name><value><string></string></value></member>"
    "</struct></value>"
    "</data></array>";

TEST(DirectoryListTest, RPCFormIsAnArrayOfStructsAndRoundTrips)
{
    DirectoryList empty;
    // The data element is written even without entries. Reading needs it: an array without data is
    // refused in the test of malformed input.
    EXPECT_EQ(Serialized(empty), "<array><data></data></array>");

    DirectoryList list;
    DirectoryEntry* file = list.AddEntry("/docs/a & b.txt", false, 5000000000, 1700000000, 4096);
    file->SetLocalModifiedTime(12);
    file->SetWin32FileAttributes(32);
    list.AddEntry("/docs", true, 0, -1, 0);
    EXPECT_EQ(Serialized(list), kTwoEntries);

    // Reads the fixed text and not the output just made, so an error shared by writer and reader
    // cannot cancel itself out.
    ParsedValue value(kTwoEntries);
    ASSERT_TRUE(value.Ok());
    DirectoryList back;
    back.DeserializeFrom(value.Element());
    ASSERT_EQ(back.Count(), 2);
    const DirectoryEntry* first = back.GetFirst();
    EXPECT_STREQ(first->GetPath(), "/docs/a & b.txt");
    EXPECT_FALSE(first->isDirectory);
    EXPECT_EQ(first->size, 5000000000);
    EXPECT_EQ(first->modifiedTime, 1700000000);
    EXPECT_EQ(first->blockSize, 4096);
    EXPECT_EQ(first->GetLocalModifiedTime(0), 12);
    EXPECT_EQ(first->GetWin32FileAttributes(0), 32u);
    // Compared by length, because the separators must have turned back into zero bytes and a C
    // string comparison would end at the first.
    EXPECT_EQ(std::string(first->attributes.GetString(), first->attributes.Len()),
              std::string(file->attributes.GetString(), file->attributes.Len()));
    const DirectoryEntry* second = back.GetLast();
    EXPECT_TRUE(second->isDirectory);
    EXPECT_EQ(second->modifiedTime, -1);
    EXPECT_EQ(second->attributes.Len(), 0u);
    // Writing the read entries again gives the same text, so nothing was lost or reordered in
    // between.
    EXPECT_EQ(Serialized(back), kTwoEntries);
}

// Names are bytes: a name in Latin-1 or with a control character, and an attribute whose key is
// "-+", come back from the RPC form exactly.
TEST(DirectoryListTest, RPCFormKeepsNamesThatAreNotUTF8AndOddAttributeKeys)
{
    DirectoryList list;
    // Joined plainly, this key and its value would read "-+-+-x", where the first "-+-" already
    // begins at the key itself and would split the pair in the wrong place. The "-" after \xe9
    // also ends the hex escape, which would swallow a following hex digit.
    list.AddEntry("/docs/caf\xe9-menu.txt", false, 1, 2, 0)->SetAttribute("-+", "x");
    list.AddEntry("/docs/ctl\x01name", false, 3, 4, 0)->SetAttribute("md5", "ab");
    // Just the round trip is tested, so the form in which such bytes travel may change as long as
    // both sides agree.
    ParsedValue value(Serialized(list));
    ASSERT_TRUE(value.Ok());
    DirectoryList back;
    back.DeserializeFrom(value.Element());
    ASSERT_EQ(back.Count(), 2);
    EXPECT_STREQ(back.GetFirst()->GetPath(), "/docs/caf\xe9-menu.txt");
    EXPECT_STREQ(back.GetFirst()->GetAttribute("-+"), "x");
    EXPECT_STREQ(back.GetLast()->GetPath(), "/docs/ctl\x01name");
    EXPECT_STREQ(back.GetLast()->GetAttribute("md5"), "ab");
}

TEST(DirectoryListTest, ReadingTakesMembersInAnyOrderAndLeavesMissingOnesEmpty)
{
    // The members stand in another order than the writer uses, "owner" is a name the reader does
    // not know and has to skip, and the second struct is empty.
    ParsedValue value("<array><data>"
                      "<value><struct>"
                      "<member><name>blockSize</name><value><int>7</int></value></member>"
                      "<member><name>owner</name><value><string>someone</string></value></member>"
                      "<member><name>fileName</name><value><string>/x</string></value></member>"
                      "</struct></value>"
                      "<value><struct></struct></value>"
                      "</data></array>");
    ASSERT_TRUE(value.Ok());
    DirectoryList list;
    // Present before the reading to show that DeserializeFrom appends: one old entry and two read
    // ones make three.
    list.AddEntry("/already-there", false, 0, 0, 0);
    list.DeserializeFrom(value.Element());
    ASSERT_EQ(list.Count(), 3);
    const DirectoryEntry* read = list.GetAt(1);
    EXPECT_STREQ(read->GetPath(), "/x");
    EXPECT_EQ(read->blockSize, 7);
    EXPECT_FALSE(read->isDirectory);
    EXPECT_EQ(read->size, 0);
    EXPECT_EQ(read->modifiedTime, 0);
    EXPECT_EQ(read->attributes.Len(), 0u);
    // A struct without members still gives an entry, with an empty path, so a caller cannot take a
    // usable path for granted.
    EXPECT_STREQ(list.GetAt(2)->GetPath(), "");
}

TEST(DirectoryListTest, MalformedRPCFormFailsAndKeepsTheEntriesReadBefore)
{
    // A valid element put before the faulty one, to show what remains on the list after the
    // failure.
    const std::string good = "<value><struct><member><name>fileName</name><value><string>/kept</string></value>"
                             "</member></struct></value>";
    struct Case {
        const char* what;
        std::string value;
        int code;
        // One and not two where a good element comes first: the entry that failed is not left
        // half-filled on the list.
        int entriesKept;
    };
    // Faults of structure give xXMLParseFailed, whereas a well-formed member with the wrong type
    // of value gives xNotSupported.
    const Case cases[] = {
        {"a struct instead of an array", "<struct></struct>", xXMLParseFailed, 0},
        {"a bare text", "listing", xXMLParseFailed, 0},
        {"an array without data", "<array></array>", xXMLParseFailed, 0},
        {"an element that is a bare string",
         "<array><data>" + good + "<value><string>/x</string></value></data></array>", xXMLParseFailed, 1},
        {"a member without name",
         "<array><data>" + good + "<value><struct><member><value><int>1</int></value></member></struct></value>" +
             "</data></array>",
         xXMLParseFailed, 1},
        {"a member without value",
         "<array><data>" + good + "<value><struct><member><name>fileName</name></member></struct></value>" +
             "</data></array>",
         xXMLParseFailed, 1},
        {"a member of the wrong type",
         "<array><data>" + good +
             "<value><struct><member><name>isDirectory</name><value><string>yes</string></value></member>"
             "</struct></value></data></array>",
         xNotSupported, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ParsedValue value(c.value);
        // The text itself must parse, so that the error below comes from DeserializeFrom and not
        // from the parser.
        ASSERT_TRUE(value.Ok());
        DirectoryList list;
        // Nothing is rolled back: after a failure the list holds the entries read so far, and a
        // caller that wants all or nothing has to discard them.
        EXPECT_EQ(ThrownCode([&] { list.DeserializeFrom(value.Element()); }), c.code);
        EXPECT_EQ(list.Count(), c.entriesKept);
        if (c.entriesKept > 0) {
            EXPECT_STREQ(list.GetFirst()->GetPath(), "/kept");
        }
    }
}

}  // namespace
