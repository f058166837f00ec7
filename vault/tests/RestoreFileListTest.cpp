// The restore list: path splitting and text sharing, the exact XML form with its string table,
// reading with defaults and its failures, hostile names through the RPC form, duplicates,
// selection indexes and options.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DiskTestUtil.h"
#include "RestoreFileList.h"
#include "VXRMethodCall.h"
#include "VelmorXML.h"

namespace {

using disktest::ParsedValue;
using disktest::ThrownCode;

// Restore lists are built here in two ways, by adding entries one at a time and by parsing XML
// text, and are then checked through their linked entries, their written XML and their total size.
// Entries collects the list's own entries in order, Destinations shortens them to one line of
// local paths, and ReadInto parses text and hands its element to the list. Several checks compare
// addresses to prove that texts are shared, so entries are looked at only while their list is
// alive and unchanged.
std::string Serialized(RestoreFileList& list)
{
    // The length is passed along so that the result holds everything written, even behind a zero
    // byte, which a plain C string copy would cut off.
    CStr text;
    list.SerializeTo(text);
    return std::string(text.GetString(), text.GetLength());
}

std::vector<_RestoreFileInfo*> Entries(const RestoreFileList& list)
{
    std::vector<_RestoreFileInfo*> entries;
    const auto& files = list.GetFiles();
    // Follows link 0 of each entry up to the null end. The order is that of adding until
    // RemoveDupes sorts the list. The vector holds the list's own entries, not copies, so it has
    // to be taken again after entries are removed.
    for (_RestoreFileInfo* entry = files.GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        entries.push_back(entry);
    }
    return entries;
}

// "local folder|local name" of every entry in order.
std::string Destinations(const RestoreFileList& list)
{
    std::string text;
    for (_RestoreFileInfo* entry : Entries(list)) {
        // A space follows every entry, the last one too: a single entry gives "/l/|b " and an
        // empty list gives an empty string. A folder entry shows nothing after the bar.
        text += std::string(entry->localPath) + "|" + entry->localFileName + " ";
    }
    return text;
}

// Reads the list from the text of a "value" element's content.
void ReadInto(RestoreFileList& list, const std::string& valueContent)
{
    ParsedValue value(valueContent);
    // A failed ASSERT returns from this helper only, so the calling test goes on with a list that
    // was not read.
    ASSERT_TRUE(value.Ok()) << valueContent;
    list.DeserializeFrom(value.Element());
}

}  // namespace

// The form written out literally: two files of one folder restored into one destination
// folder, a folder entry, a path without a separator, and a path equal on both sides.
TEST(RestoreFileListTest, XMLFormIsExact)
{
    RestoreFileList list;
    list.defaultOwner = "1000:100";
    list.restoreOptions = static_cast<BackupFileOptions>(5);
    // After the two paths come the folder flag, the resource fork flag, the modification time, the
    // local restore flag and the size. The last argument is the selection index, which the XML
    // does not carry.
    list.AddRestoreFile("/docs/a.txt", "/home/u/restore/a.txt", false, false, 7, true, 100, nullptr, false, 1);
    // The time and the size both need more than 32 bits, and the ampersand must appear escaped in
    // the two name attributes.
    list.AddRestoreFile("/docs/b & c.txt", "/home/u/restore/b & c.txt", false, true, 1700000000123, true, 5000000000,
                        nullptr, false, 2);
    // A folder entry is not split: its whole path goes into the path fields and both names stay
    // empty.
    list.AddRestoreFile("/docs/sub", "/home/u/restore/sub", true, false, 12, false, 0, nullptr, false, 3);
    list.AddRestoreFile("loose", "/home/u/restore/loose", false, false, 0, true, 1, nullptr, false, 4);
    list.AddRestoreFile("/same/x", "/same/x", false, false, 0, true, 2, nullptr, false, 5);
    EXPECT_EQ(list.Count(), 5);
    // 100 + 5000000000 + 0 + 1 + 2.
    EXPECT_EQ(list.GetTotalSize(), 5000000103);

    // Path attributes are indexes into the string table, which is filled in order of first use,
    // local path before remote path. The first file therefore makes "/home/u/restore/" 0 and
    // "/docs/" 1, and the second reuses both. The fourth finds 0 again although the folder entry
    // came between, and the fifth uses 5 on both sides, so ten path references need six strings.
    EXPECT_EQ(Serialized(list),
              "<restoreFileList defaultOwner='1000:100' restoreOptions='5'><restoreFiles>"
              "<file remotePath='1' remoteFileName='a.txt' localPath='0' localFileName='a.txt' lastModified='7' "
              "hasResourceFork='0' isLocalRestore='1' isDir='0' fileSize='100' />"
              "<file remotePath='1' remoteFileName='b &amp; c.txt' localPath='0' localFileName='b &amp; c.txt' "
              "lastModified='1700000000123' hasResourceFork='1' isLocalRestore='1' isDir='0' fileSize='5000000000' />"
              "<file remotePath='3' remoteFileName='' localPath='2' localFileName='' lastModified='12' "
              "hasResourceFork='0' isLocalRestore='0' isDir='1' fileSize='0' />"
              "<file remotePath='4' remoteFileName='loose' localPath='0' localFileName='loose' lastModified='0' "
              "hasResourceFork='0' isLocalRestore='1' isDir='0' fileSize='1' />"
              "<file remotePath='5' remoteFileName='x' localPath='5' localFileName='x' lastModified='0' "
              "hasResourceFork='0' isLocalRestore='1' isDir='0' fileSize='2' />"
              "</restoreFiles><strings><s>/home/u/restore/</s><s>/docs/</s><s>/home/u/restore/sub</s>"
              "<s>/docs/sub</s><s>/</s><s>/same/</s></strings></restoreFileList>");

    // Consecutive entries of one folder share its text; a local name equal to the remote one
    // shares the remote name's text.
    std::vector<_RestoreFileInfo*> entries = Entries(list);
    // EXPECT_EQ on char pointers compares addresses, which proves the sharing; EXPECT_STREQ would
    // also pass for two separate copies.
    EXPECT_EQ(entries[0]->remotePath, entries[1]->remotePath);
    EXPECT_EQ(entries[0]->localPath, entries[1]->localPath);
    EXPECT_EQ(entries[0]->localFileName, entries[0]->remoteFileName);
    EXPECT_STREQ(entries[2]->remoteFileName, "");
    EXPECT_TRUE(entries[2]->isDirectory);
    EXPECT_EQ(entries[1]->selectionIndex, 2);
}

// A path beginning with "/" is cut after its last slash, any other path after its last backslash,
// and the folder keeps that separator. Without a separator the folder becomes "/" and the whole
// path is the name, so "c.txt" gives "/" and "c.txt". A path ending in its separator has an empty
// name.
TEST(RestoreFileListTest, PathsAreSplitAtTheirOwnSeparator)
{
    struct Case {
        const char* path;
        const char* folder;
        const char* name;
    };
    const Case cases[] = {
        {"/a/b/c.txt", "/a/b/", "c.txt"},
        {"/c.txt", "/", "c.txt"},
        {"/a/b/", "/a/b/", ""},
        {"C:\\Users\\u\\c.txt", "C:\\Users\\u\\", "c.txt"},
        {"C:\\Users\\u/c.txt", "C:\\Users\\", "u/c.txt"},  // not beginning with "/": backslashes only
        {"/a\\b/c", "/a\\b/", "c"},
        {"c.txt", "/", "c.txt"},
        {"", "/", ""},
    };
    RestoreFileList list;
    for (const Case& c : cases) {
        char* folder = nullptr;
        char* name = nullptr;
        // Null for the last two arguments means there is no earlier folder or name whose text
        // could be shared.
        list.ExtractPathParts(c.path, folder, name, nullptr, nullptr);
        EXPECT_STREQ(folder, c.folder) << c.path;
        EXPECT_STREQ(name, c.name) << c.path;
    }
    char* folder = nullptr;
    char* name = nullptr;
    char lastFolder[] = "/a/b/";
    char lastName[] = "c.txt";
    // Both parts equal the texts passed in, so the caller's own pointers come back instead of new
    // copies. The arrays are local to the test, which makes the address check conclusive.
    list.ExtractPathParts("/a/b/c.txt", folder, name, lastFolder, lastName);
    EXPECT_EQ(folder, lastFolder);
    EXPECT_EQ(name, lastName);
    // "/a/bb/" and "/a/b/" agree in their first four characters, so this fails if folders are
    // compared by a common beginning instead of as a whole.
    list.ExtractPathParts("/a/bb/c.txt", folder, name, lastFolder, lastName);
    EXPECT_NE(folder, lastFolder);
    EXPECT_STREQ(folder, "/a/bb/");
    // A null path is refused, unlike an empty one, which splits into "/" and an empty name.
    EXPECT_EQ(ThrownCode([&] { list.ExtractPathParts(nullptr, folder, name, nullptr, nullptr); }), xAssertFailed);
}

// Missing attributes take their defaults (isLocalRestore 1), element names inside the two
// lists do not matter, and a local name in another Unicode normal form takes the remote form.
TEST(RestoreFileListTest, ReadingTakesDefaults)
{
    RestoreFileList list;
    list.AddRestoreFile("/kept/a", "/l/a", false, false, 0, true, 10, nullptr, false, 0);
    // The bare file gives no index, so both its paths take string 0, "/local/". The second entry
    // asks for string 1 as its remote path and gets "/remote/".
    ReadInto(list, "<restoreFileList><restoreFiles>"
                   "<file />"
                   "<anything remotePath='1' localPath='0' remoteFileName='caf\xc3\xa9' localFileName='cafe\xcc\x81' "
                   "lastModified='-5' hasResourceFork='2' isLocalRestore='0' isDir='1' fileSize='9000000000' />"
                   "</restoreFiles><strings><s>/local/</s><x>/remote/</x></strings></restoreFileList>");
    EXPECT_EQ(list.defaultOwner.GetLength(), 0u);
    EXPECT_EQ(static_cast<int>(list.restoreOptions), 0);
    ASSERT_EQ(list.Count(), 3) << "the list is not cleared before reading";
    // 10 from the entry added before, 0 from the bare file and 9000000000 from the last one.
    EXPECT_EQ(list.GetTotalSize(), 9000000010);
    std::vector<_RestoreFileInfo*> entries = Entries(list);
    // Entry 0 is the one added before reading; the entries read are appended after it.
    const _RestoreFileInfo* bare = entries[1];
    EXPECT_STREQ(bare->remotePath, "/local/");
    EXPECT_STREQ(bare->localPath, "/local/");
    EXPECT_STREQ(bare->remoteFileName, "");
    EXPECT_STREQ(bare->localFileName, "");
    EXPECT_EQ(bare->lastModified, 0);
    EXPECT_FALSE(bare->hasResourceFork);
    EXPECT_TRUE(bare->isLocalRestore);
    EXPECT_FALSE(bare->isDirectory);
    EXPECT_EQ(bare->fileSize, 0);
    // The sync job, the rename flag and the selection index have no attribute in the XML, so every
    // entry read gets null, false and 0 for them.
    EXPECT_EQ(bare->syncJob, nullptr);
    EXPECT_FALSE(bare->rename);
    EXPECT_EQ(bare->selectionIndex, 0);
    const _RestoreFileInfo* full = entries[2];
    EXPECT_STREQ(full->remotePath, "/remote/");
    EXPECT_STREQ(full->localPath, "/local/");
    EXPECT_STREQ(full->remoteFileName, "caf\xc3\xa9");
    // The same address, not just the same text: the local name was sent in its decomposed form and
    // now points to the remote name.
    EXPECT_EQ(full->localFileName, full->remoteFileName);
    EXPECT_EQ(full->lastModified, -5);
    // The attribute was '2', so a number other than 1 also counts as true.
    EXPECT_TRUE(full->hasResourceFork);
    EXPECT_FALSE(full->isLocalRestore);
    EXPECT_TRUE(full->isDirectory);
    EXPECT_EQ(full->fileSize, 9000000000);

    RestoreFileList options;
    ReadInto(options, "<restoreFileList defaultOwner='0:0' restoreOptions='4'><restoreFiles><file /></restoreFiles>"
                      "<strings></strings></restoreFileList>");
    // The file's default index 0 would be out of range in an empty table, yet reading neither
    // fails nor adds an entry. The owner and the options come from the root element and are still
    // taken.
    EXPECT_EQ(options.Count(), 0) << "no strings: no entries";
    EXPECT_STREQ(options.defaultOwner.GetString(), "0:0");
    EXPECT_TRUE(options.HasRestoreOption(BackupFileOptionOnlyMissingFiles));
}

// The failures of reading; entries before a bad index stay.
TEST(RestoreFileListTest, ReadingStopsAtMissingPartsAndBadIndexes)
{
    struct Case {
        const char* xml;
        CVExceptionCode code;
        const char* message;
        int countAfter;
    };
    const std::string two = "<s>/a/</s><s>/b/</s>";
    // The first three cases lack the right root, the files and the strings, in that order. In the
    // fourth the valid indexes are 0 and 1: the first file uses 1 and the default 0 and is added,
    // the second asks for 2 and stops the reading, and the third is never reached, so one entry
    // remains. A negative number, a word and a number too long for an integer fail the same range
    // check; they do not fall back to 0 as a missing attribute does.
    const Case cases[] = {
        {"<other />", xXMLParseFailed, "Expected restoreFileList", 0},
        {"<restoreFileList><strings><s>/a/</s></strings></restoreFileList>", xXMLParseFailed, "Unable to find files", 0},
        {"<restoreFileList><restoreFiles><file /></restoreFiles></restoreFileList>", xXMLParseFailed, "Unable to find strings", 0},
        {"<restoreFileList><restoreFiles><file localPath='1' /><file remotePath='2' /><file />"
         "</restoreFiles><strings><s>/a/</s><s>/b/</s></strings></restoreFileList>",
         xAssertFailed, "idx < stringsArraySize", 1},
        {"<restoreFileList><restoreFiles><file localPath='-1' /></restoreFiles><strings><s>/a/</s></strings>"
         "</restoreFileList>",
         xAssertFailed, "idx < stringsArraySize", 0},
        {"<restoreFileList><restoreFiles><file remotePath='x' /></restoreFiles><strings><s>/a/</s></strings>"
         "</restoreFileList>",
         xAssertFailed, "idx < stringsArraySize", 0},
        {"<restoreFileList><restoreFiles><file remotePath='99999999999999999999' /></restoreFiles><strings>"
         "<s>/a/</s></strings></restoreFileList>",
         xAssertFailed, "idx < stringsArraySize", 0},
        {"<restoreFileList><restoreFiles><file remotePath='' /></restoreFiles><strings><s>/a/</s></strings>"
         "</restoreFileList>",
         xAssertFailed, "idx < stringsArraySize", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        RestoreFileList list;
        ParsedValue value(c.xml);
        ASSERT_TRUE(value.Ok());
        std::string message;
        EXPECT_EQ(ThrownCode([&] { list.DeserializeFrom(value.Element()); }, &message), c.code);
        // The three parse failures share one code, so only the message tells which part was
        // missing.
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(list.Count(), c.countAfter);
    }
}

// Names from outside, with every character XML needs escaped, control characters, bytes that
// are not UTF-8 and path tricks, come back byte for byte through a real RPC call.
TEST(RestoreFileListTest, HostileNamesRoundTripThroughTheRPCForm)
{
    const std::vector<std::string> names = {
        "quote'apos\"both", "<tag>&amp;]]>end", "tab\tnewline\nend", "ctl\x01\x1f", "latin1 caf\xe9",
        "../../etc/passwd", " spaced ",         "cr\ronly",          "100%s%d%n",
    };
    RestoreFileList list;
    list.defaultOwner = "own'er<&>";
    int index = 1;
    for (const std::string& name : names) {
        // The name serves as folder and as file name, so it passes through the string table as
        // element text and through the file element as an attribute, which are escaped in
        // different places.
        const std::string remote = "/r/" + name + "/" + name;
        // The ending makes the local name differ from the remote one, so it cannot share that text
        // and has to survive the trip by itself.
        const std::string local = "/l/" + name + "/" + name + "-copy";
        list.AddRestoreFile(remote.c_str(), local.c_str(), false, false, index, true, index, nullptr, false, index);
        ++index;
    }
    list.AddRestoreFile("/r/dir'<&", "/l/dir'<&", true, false, 0, true, 0, nullptr, false, 0);

    VXRMethodCall call("mgr.StartBlockRestore");
    call.AddParam("bucketID", 3);
    call.AddParam("rfList", &list);
    // The parameters have to be closed before GetText, or the text would not be a complete
    // document to parse.
    call.EndParams();
    VXRMethodCall received;
    ASSERT_TRUE(received.GetDocument().ParseDocument(call.GetText(), false)) << received.GetDocument().GetErrorString();
    // The parameter source is set after parsing, as it points into the parsed document. The list
    // is then found by its name, behind bucketID.
    received.SetXmlParamSource(received.GetDocument().GetElementByPath("methodCall\\params"));
    RestoreFileList back;
    received.GetObjectParam("rfList", &back);

    EXPECT_STREQ(back.defaultOwner.GetString(), "own'er<&>");
    // This has to hold before the loop, which reads both vectors at the same position.
    ASSERT_EQ(back.Count(), list.Count());
    std::vector<_RestoreFileInfo*> sent = Entries(list);
    std::vector<_RestoreFileInfo*> read = Entries(back);
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(read[i]->remotePath, sent[i]->remotePath);
        EXPECT_STREQ(read[i]->remoteFileName, sent[i]->remoteFileName);
        EXPECT_STREQ(read[i]->localPath, sent[i]->localPath);
        EXPECT_STREQ(read[i]->localFileName, sent[i]->localFileName);
        EXPECT_EQ(read[i]->lastModified, sent[i]->lastModified);
        EXPECT_EQ(read[i]->isDirectory, sent[i]->isDirectory);
    }
    // Covers what the loop leaves out, such as sizes, the resource fork flag and the options.
    // Selection indexes are not written, so a difference there would not show.
    EXPECT_EQ(Serialized(back), Serialized(list));
}

// One entry per destination: the first added of equal ones, in sorted order, with the total
// size of the kept ones.
TEST(RestoreFileListTest, RemoveDupesKeepsTheFirstEntryPerDestination)
{
    RestoreFileList list;
    list.AddRestoreFile("/r1/b", "/l/b", false, false, 1, true, 10, nullptr, false, 1);
    list.AddRestoreFile("/r2/a", "/l/a", false, false, 2, true, 20, nullptr, false, 2);
    list.AddRestoreFile("/r3/b", "/l/b", false, false, 3, true, 30, nullptr, false, 3);
    list.AddRestoreFile("/r4/a", "/k/a", false, false, 4, true, 40, nullptr, false, 4);
    list.AddRestoreFile("/r5/b", "/l/b", false, false, 5, true, 50, nullptr, false, 5);
    // A folder keeps "/l/b" as its path with an empty name, while the file has "/l/" and "b". The
    // two are different destinations and both stay.
    list.AddRestoreFile("/r6/dir", "/l/b", true, false, 6, true, 0, nullptr, false, 6);
    list.RemoveDupes();
    // Sorted by folder first and then by name. Both parts count, so "a" in "/k/" and "a" in "/l/"
    // are not duplicates.
    EXPECT_EQ(Destinations(list), "/k/|a /l/|a /l/|b /l/b| ");
    std::vector<_RestoreFileInfo*> entries = Entries(list);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[2]->lastModified, 1) << "the first of the equal destinations stays";
    // 40 + 20 + 10 + 0; the later entries for "/l/b" with 30 and 50 are gone.
    EXPECT_EQ(list.GetTotalSize(), 70);
    // With no equal destinations left, a second call removes nothing.
    list.RemoveDupes();
    EXPECT_EQ(list.Count(), 4);
}

TEST(RestoreFileListTest, SelectionIndexesOptionsAndClear)
{
    RestoreFileList list;
    list.AddRestoreFile("/r/a", "/l/a", false, false, 0, true, 10, nullptr, false, 1);
    list.AddRestoreFile("/r/b", "/l/b", false, false, 0, true, 20, nullptr, false, 2);
    list.AddRestoreFile("/r/c", "/l/c", false, false, 0, true, 40, nullptr, false, 1);
    // Both entries with index 1 go, although another one stands between them: 10 + 20 + 40 becomes
    // 20.
    list.RemoveFilesForIndex(1);
    EXPECT_EQ(Destinations(list), "/l/|b ");
    EXPECT_EQ(list.GetTotalSize(), 20);
    // An index that no entry has removes nothing and is not an error.
    list.RemoveFilesForIndex(7);
    EXPECT_EQ(list.Count(), 1);

    struct Case {
        int options;
        int asked;
        bool expected;
    };
    // An option is present only when all the bits asked for are set. For 5, which is 4 + 1,
    // neither 1 nor 4 is enough, but 7 is. Asking for 0 is true whatever is set.
    const Case cases[] = {
        {0, 0, true}, {7, 0, true}, {5, 5, true}, {1, 5, false}, {4, 5, false}, {7, 5, true}, {2, 1, false},
    };
    for (const Case& c : cases) {
        // The last row leaves the options at 2, and the checks after Clear expect that value, so a
        // row added at the end changes them too.
        list.restoreOptions = static_cast<BackupFileOptions>(c.options);
        EXPECT_EQ(list.HasRestoreOption(static_cast<BackupFileOptions>(c.asked)), c.expected)
            << c.options << " " << c.asked;
    }

    // Clear forgets entries and texts but keeps the owner and the options; the next entry of
    // the folder last added gets a text of its own.
    list.defaultOwner = "1:2";
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.GetTotalSize(), 0);
    EXPECT_STREQ(list.defaultOwner.GetString(), "1:2");
    EXPECT_EQ(static_cast<int>(list.restoreOptions), 2);
    // "/l/" and "/r/" were also the folders added last before Clear, the case in which a
    // remembered text would be picked up again.
    list.AddRestoreFile("/r/d", "/l/d", false, false, 0, true, 5, nullptr, false, 0);
    EXPECT_EQ(Destinations(list), "/l/|d ");
    // The string table is numbered from 0 again and holds only the new entry's folders, nothing
    // from before Clear.
    EXPECT_EQ(Serialized(list), std::string("<restoreFileList defaultOwner='1:2' restoreOptions='2'><restoreFiles>") +
                                    "<file remotePath='1' remoteFileName='d' localPath='0' localFileName='d' "
                                    "lastModified='0' hasResourceFork='0' isLocalRestore='1' isDir='0' fileSize='5' />"
                                    "</restoreFiles><strings><s>/l/</s><s>/r/</s></strings></restoreFileList>");
}

// Sizes come from outside: a total beyond 64 bits stays at the nearest limit.
TEST(RestoreFileListTest, HugeSizesDoNotOverflowTheTotal)
{
    RestoreFileList list;
    // Each size fits into 64 bits, but their sum of 18000000000000000000 is above the limit of
    // 9223372036854775807. The different local paths keep the two from being duplicates.
    ReadInto(list, "<restoreFileList><restoreFiles><file fileSize='9000000000000000000' />"
                   "<file fileSize='9000000000000000000' localPath='1' /></restoreFiles>"
                   "<strings><s>/a/</s><s>/b/</s></strings></restoreFileList>");
    EXPECT_EQ(list.GetTotalSize(), INT64_MAX);
    // INT64_MIN has no positive counterpart in 64 bits, so a removal cannot handle it by simply
    // negating the size.
    list.AddRestoreFile("/r/x", "/l/x", false, false, 0, true, INT64_MIN, nullptr, false, 3);
    list.AddRestoreFile("/r/y", "/l/y", false, false, 0, true, INT64_MIN, nullptr, false, 3);
    // Entries read from XML have selection index 0, so only the two just added are removed.
    list.RemoveFilesForIndex(3);
    list.RemoveDupes();
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.GetTotalSize(), INT64_MAX);

    // The total is the sum of the entries left, whatever was added and removed before: a
    // duplicate dropped from a list whose total had reached the limit takes away only its own
    // size, and the list written out reads back with the same total.
    RestoreFileList duplicates;
    // The first two files have the same local path and no name, so they are one destination; the
    // third goes to "/b/".
    ReadInto(duplicates, "<restoreFileList><restoreFiles><file fileSize='100' />"
                         "<file fileSize='5000000000' /><file fileSize='9223372036854775807' localPath='1' />"
                         "</restoreFiles><strings><s>/a/</s><s>/b/</s></strings></restoreFileList>");
    EXPECT_EQ(duplicates.GetTotalSize(), INT64_MAX);
    duplicates.RemoveDupes();
    EXPECT_EQ(duplicates.Count(), 2);
    // The entries left are 100 and 9223372036854775807, whose sum is still past the limit. Taking
    // 5000000000 from the capped total would give 9223372031854775807 instead.
    EXPECT_EQ(duplicates.GetTotalSize(), INT64_MAX);
    // Index 0 matches every entry read from XML, so the list becomes empty and the total returns
    // to 0 even from the limit.
    duplicates.RemoveFilesForIndex(0);
    EXPECT_EQ(duplicates.Count(), 0);
    EXPECT_EQ(duplicates.GetTotalSize(), 0);
}
