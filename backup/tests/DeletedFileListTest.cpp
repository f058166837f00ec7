// The deletion list of a backup search: its exact XML form and reading it back, hostile paths
// included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeletedFileList.h"
#include "VelmorXML.h"

namespace {

std::string Saved(DeletedFileList& list)
{
    CStr out;
    list.SaveToXML(out);
    return std::string(out.GetString(), out.Len());
}

// Returns void because a fatal assertion needs that. On malformed text it leaves before
// LoadFromXML, so the list keeps its earlier content.
void Load(DeletedFileList& list, const std::string& text)
{
    VXMLDoc document;
    ASSERT_EQ(document.ParseDocument(text.c_str(), false), 1) << text;
    list.LoadFromXML(document.GetRootElement());
}

std::vector<std::string> Entries(const DeletedFileList& list)
{
    std::vector<std::string> entries;
    for (DeletedFileInfo* entry = list.entries.GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        // The suffix folds the directory flag into the text, so one vector comparison covers
        // paths, flags and order.
        entries.push_back(std::string(entry->path) + (entry->isDir ? " dir" : ""));
    }
    return entries;
}

TEST(DeletedFileListTest, XMLFormIsExactAndReadsBack)
{
    DeletedFileList empty(3, 9);
    EXPECT_EQ(Saved(empty), "<deletedFileList bucketID=\"3\" backupJobID=\"9\"></deletedFileList>");

    DeletedFileList list(12, -1);
    list.AddDeletedFile("/B/home-u/old.txt", false);
    list.AddDeletedFile("/B/home-u/gone & \"quoted\" <dir>", true);
    EXPECT_EQ(list.Count(), 2);
    const char expected[] = "<deletedFileList bucketID=\"12\" backupJobID=\"-1\">"
                            "<file isDir=\"0\" path=\"/B/home-u/old.txt\" />"
                            "<file isDir=\"1\" path=\"/B/home-u/gone &amp; &quot;quoted&quot; &lt;dir>\" />"
                            "</deletedFileList>";
    EXPECT_EQ(Saved(list), expected);

    // Starts with other IDs than the document, so the checks below prove that reading replaces
    // them.
    DeletedFileList back(0, 0);
    Load(back, expected);
    EXPECT_EQ(back.bucketID, 12);
    EXPECT_EQ(back.backupJobID, -1);
    EXPECT_EQ(Entries(back), (std::vector<std::string>{"/B/home-u/old.txt", "/B/home-u/gone & \"quoted\" <dir> dir"}));
    EXPECT_EQ(Saved(back), expected);
}

// The paths name objects on the disk that the cleanup deletes: they must come back exactly,
// or a different object would be deleted.
TEST(DeletedFileListTest, HostilePathsRoundTrip)
{
    // The texts that look like character references must come back as written, not as the
    // characters they refer to; raw tabs and line ends would be normalised by an XML parser, and
    // the last path ends in a space.
    const std::vector<std::string> paths = {
        "/B/ctl\x01\x7f", "/B/latin\xe9", "/B/'apos'",  "/B/&#x1;", "/B/&#38;",
        "/B/tab\there",   "/B/lf\nend",   "/B/cr\rend", "/B/]]>",   "/B/ ",
    };
    DeletedFileList list(1, 2);
    for (const std::string& path : paths) {
        list.AddDeletedFile(path.c_str(), false);
    }
    DeletedFileList back(0, 0);
    Load(back, Saved(list));
    // All entries are files, so no suffix is added and the result compares directly with the
    // input.
    EXPECT_EQ(Entries(back), paths);
}

TEST(DeletedFileListTest, ReadingIgnoresElementNamesAndDefaultsMissingValues)
{
    // Non-zero IDs at the start show that a missing backupJobID is reset to 0 and does not keep
    // the old 5.
    DeletedFileList list(5, 5);
    Load(list, "<deletedFileList bucketID=\"7\"><file isDir=\"2\" path=\"/a\" /><other path=\"/b\" />"
               "<file isDir=\"-1\" /><file isDir=\"x\" path=\"/c\" /></deletedFileList>");
    EXPECT_EQ(list.bucketID, 7);
    EXPECT_EQ(list.backupJobID, 0);
    // Any non-zero number marks a directory, so 2 and -1 both do, while a missing flag or the text
    // "x" reads as false. The third entry has no path and shows up as the bare suffix.
    EXPECT_EQ(Entries(list), (std::vector<std::string>{"/a dir", "/b", " dir", "/c"}));
}

}  // namespace
