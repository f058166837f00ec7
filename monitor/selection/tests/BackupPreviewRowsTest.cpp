// The backup preview's rows without a display: which rows a run and a deleted-file list give,
// their texts and colours, the sort orders of the four columns with the previous column as
// tie-break, hiding unchanged files, and the two summary sentences.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BackupPreviewRows.h"
#include "BackupThreadSearchData.h"
#include "CVException.h"
#include "DeletedFileList.h"

namespace {

// A run with one file of each status and a file above 2 GiB, and a list of deleted paths.
struct Fixture {
    Fixture() : run(nullptr, false), deleted(4, 9)
    {
        Add("/home/u/docs", "/B/docs", "b.txt", 300, FileStatusNew);
        // 5000000000 doesn't fit in 32 bits, so the size has to stay 64 bits wide all the way.
        // Divided by 1024 three times it is 4.657, shown as "4.66 GB".
        Add("/home/u/docs", "/B/docs", "A.txt", 5000000000LL, FileStatusModified);
        Add("/home/u", "/B", "same.txt", 10, FileStatusExisting);
        Add("/home/u", "/B", "fork", 99, FileStatusResourceFork);
        Add("/home/u", "/B", "odd", 1, FileStatusUnknown);
        // The flag marks a directory: the list holds two files and one directory, the counts that
        // the Summaries test expects.
        deleted.AddDeletedFile("/B/gone/old.txt", false);
        deleted.AddDeletedFile("/B/gone", true);
        deleted.AddDeletedFile("loose", false);
    }
    // Tests may add further files this way, but should do so before they pass the run to SetData.
    void Add(const char* local, const char* remote, const char* name, int64_t size, FileStatus status)
    {
        run.AddFile(local, remote, name, size, 0, 0, status, SyncDirectionUpload, false, false);
    }
    BackupThreadSearchData run;
    DeletedFileList deleted;
};

// Rows that are equal in column are ordered by previous. Columns are 0 local path, 1 size, 2
// status and 3 remote path.
ListSortState Order(int column, int previous, bool ascending)
{
    ListSortState order;
    order.sortColumn = column;
    order.previousSortColumn = previous;
    order.ascending = ascending;
    return order;
}

// The rows as "status remote-path" lines, in display order.
std::vector<std::string> Lines(const BackupPreviewRows& rows)
{
    // Goes through Text, so the tests compare what the user would read and not the stored entries.
    std::vector<std::string> lines;
    for (size_t i = 0; i < rows.Count(); ++i) {
        lines.push_back(rows.Text(static_cast<long>(i), 2) + " " + rows.Text(static_cast<long>(i), 3));
    }
    return lines;
}

TEST(BackupPreviewRowsTest, RowsTextsAndColours)
{
    Fixture f;
    BackupPreviewRows rows;
    // The folders sort as "", "/B", "/B/docs", "/B/gone". The deleted directory "/B/gone"
    // therefore stands among the entries of "/B", while its file old.txt comes last.
    rows.SetData(&f.run, &f.deleted, Order(BackupPreviewRows::kRemotePath, BackupPreviewRows::kStatus, true));
    // The resource fork is never shown; a deleted path sorts by its folder, then its last name
    // (one without "/" has an empty folder).
    EXPECT_EQ((std::vector<std::string>{"Deleted loose", "Deleted /B/gone", "Unknown /B/odd", "Unchanged /B/same.txt",
                                        "Updated /B/docs/A.txt", "New /B/docs/b.txt", "Deleted /B/gone/old.txt"}),
              Lines(rows));
    struct Case {
        long row;
        std::vector<std::string> texts;
        PreviewColour colour;
    };
    // Deleted rows have no local path or size to show. Row 99 lies past the seven rows (0 to 6)
    // and must give empty texts and black instead of failing.
    const Case cases[] = {
        {0, {"", "", "Deleted", "loose"}, PreviewColour::Red},
        {1, {"", "", "Deleted", "/B/gone"}, PreviewColour::Red},
        {2, {"/home/u/odd", "1 bytes", "Unknown", "/B/odd"}, PreviewColour::Black},
        {3, {"/home/u/same.txt", "10 bytes", "Unchanged", "/B/same.txt"}, PreviewColour::Grey},
        {4, {"/home/u/docs/A.txt", "4.66 GB", "Updated", "/B/docs/A.txt"}, PreviewColour::Magenta},
        {5, {"/home/u/docs/b.txt", "300 bytes", "New", "/B/docs/b.txt"}, PreviewColour::ForestGreen},
        {99, {"", "", "", ""}, PreviewColour::Black},
    };
    for (const Case& c : cases) {
        for (long column = 0; column < 4; ++column) {
            EXPECT_EQ(c.texts[static_cast<size_t>(column)], rows.Text(c.row, column)) << c.row << " " << column;
        }
        EXPECT_EQ(c.colour, rows.Colour(c.row)) << c.row;
    }
}

TEST(BackupPreviewRowsTest, EachColumnSortsBothWaysWithThePreviousColumnAsTieBreak)
{
    Fixture f;
    struct Case {
        const char* name;
        ListSortState order;
        std::vector<std::string> lines;
    };
    // Three deleted paths tie on size and on local path, so their order shows the tie-break by
    // remote path. Descending turns the tie-break round as well: old.txt, then "/B/gone", then
    // "loose".
    const std::vector<Case> cases = {
        {"size ascending: deleted paths (-1) first, the 4.66 GB file last",
         Order(1, 3, true),
         {"Deleted loose", "Deleted /B/gone", "Deleted /B/gone/old.txt", "Unknown /B/odd", "Unchanged /B/same.txt",
          "New /B/docs/b.txt", "Updated /B/docs/A.txt"}},
        {"local path ascending: files by folder then name, deleted paths after them",
         Order(0, 3, true),
         {"Unknown /B/odd", "Unchanged /B/same.txt", "Updated /B/docs/A.txt", "New /B/docs/b.txt", "Deleted loose",
          "Deleted /B/gone", "Deleted /B/gone/old.txt"}},
        {"local path descending reverses the whole order",
         Order(0, 3, false),
         {"Deleted /B/gone/old.txt", "Deleted /B/gone", "Deleted loose", "New /B/docs/b.txt", "Updated /B/docs/A.txt",
          "Unchanged /B/same.txt", "Unknown /B/odd"}},
        {"status descending: unknown, new, updated, unchanged, deleted; ties by remote path descending",
         Order(2, 3, false),
         {"Unknown /B/odd", "New /B/docs/b.txt", "Updated /B/docs/A.txt", "Unchanged /B/same.txt",
          "Deleted /B/gone/old.txt", "Deleted /B/gone", "Deleted loose"}},
    };
    for (const Case& c : cases) {
        // New rows for each case, so no order is carried over from the case before.
        BackupPreviewRows rows;
        rows.SetData(&f.run, &f.deleted, c.order);
        EXPECT_EQ(c.lines, Lines(rows)) << c.name;
    }
    BackupPreviewRows rows;
    rows.SetData(&f.run, &f.deleted, Order(3, 2, true));
    try {
        // Column 4 is one past the last. The try block is used because the exception's code is
        // checked too, not just that something is thrown; ADD_FAILURE is reached only when Sort
        // returns.
        rows.Sort(Order(4, 3, true));
        ADD_FAILURE() << "a fifth column sorted";
    } catch (CVException& e) {
        EXPECT_EQ(xUnknownColumn, e.code);
    }
}

TEST(BackupPreviewRowsTest, HidingUnchangedFilesKeepsTheOrderAndShowingThemSortsAgain)
{
    Fixture f;
    // A second unchanged file, so that hiding has to remove more than one row.
    f.Add("/home/u", "/B", "also-same.txt", 4, FileStatusExisting);
    const ListSortState order = Order(3, 2, true);
    BackupPreviewRows rows;
    rows.SetData(&f.run, &f.deleted, order);
    const std::vector<std::string> all = Lines(rows);
    // Six files in the run less the resource fork, plus three deleted paths. The ASSERT ends the
    // test here if the starting rows are already wrong.
    ASSERT_EQ(8u, all.size());
    // The return value tells whether the setting changed: true for a switch, false when it already
    // had that value. Hiding takes the two unchanged files away, leaving six of the eight rows.
    EXPECT_TRUE(rows.SetHideUnchanged(true, order));
    EXPECT_EQ((std::vector<std::string>{"Deleted loose", "Deleted /B/gone", "Unknown /B/odd", "Updated /B/docs/A.txt",
                                        "New /B/docs/b.txt", "Deleted /B/gone/old.txt"}),
              Lines(rows));
    EXPECT_FALSE(rows.SetHideUnchanged(true, order)) << "hidden twice";
    EXPECT_TRUE(rows.SetHideUnchanged(false, order));
    // Comparing with the complete first list shows that the returning rows are back in their
    // sorted places and not appended at the end.
    EXPECT_EQ(all, Lines(rows));
    EXPECT_FALSE(rows.SetHideUnchanged(false, order));
}

TEST(BackupPreviewRowsTest, Summaries)
{
    // The total is 300 + 5000000000 bytes, and the 3 deleted are two files and one directory.
    Fixture f;
    // Only new and updated files add to the total; deleted paths count by entry.
    EXPECT_EQ("3 deleted, 1 new, 1 updated, 4.66 GB total.", BackupPreviewRows::Summary(&f.run, &f.deleted));
    // Null is accepted for both the run and the deleted list and counts as nothing found.
    EXPECT_EQ("0 deleted, 0 new, 0 updated, 0 bytes total.", BackupPreviewRows::Summary(nullptr, nullptr));
    EXPECT_TRUE(BackupPreviewRows::HasUnchanged(&f.run));
    // A run holding just a new file, as the opposite of the fixture, where same.txt is unchanged.
    BackupThreadSearchData onlyNew(nullptr, false);
    onlyNew.AddFile("/a", "/b", "c", 1, 0, 0, FileStatusNew, SyncDirectionUpload, false, false);
    EXPECT_FALSE(BackupPreviewRows::HasUnchanged(&onlyNew));
    // The files are old.txt and "loose", the directory is "/B/gone". The wording is the same for a
    // count of one, hence "1 directories".
    EXPECT_EQ("2 files and 1 directories were found that are no longer present locally.",
              BackupPreviewRows::CleanupCountText(&f.deleted));
}

}  // namespace
