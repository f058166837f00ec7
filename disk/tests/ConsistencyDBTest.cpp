// Tests of the consistency check's scratch database against a real "consistency.db" in a
// temporary folder: its schema, re-creation, each repair query with rows it must and must not
// find, names holding SQL quotes and wildcard characters, and the failures.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ConsistencyDB.h"
#include "DiskTestUtil.h"
#include "FoundationTestUtil.h"

namespace {

using disktest::ThrownCode;
using testutil::TempDir;

std::string Str(const CStr& text)
{
    return std::string(text.GetString(), text.GetLength());
}

// One result row as "objectid|objectname|createdate|marker|parentmarker|filename|isdir|filesize|
// datasize|blocksize".
std::string RowText(const ConsistencyObject& o)
{
    return std::to_string(o.objectid) + "|" + Str(o.objectname) + "|" + std::to_string(o.createdate) + "|" +
           Str(o.marker) + "|" + Str(o.parentmarker) + "|" + Str(o.filename) + "|" + (o.isdir ? "1" : "0") + "|" +
           std::to_string(o.filesize) + "|" + std::to_string(o.datasize) + "|" + std::to_string(o.blocksize);
}

// The rows of a query result in order (and the list deleted).
std::vector<std::string> Rows(ConsistencyList* list)
{
    std::vector<std::string> rows;
    for (ConsistencyObject* o = list->BeginIteration(); o != nullptr; o = list->NextItem(o)) {
        rows.push_back(RowText(*o));
    }
    DeleteConsistencyList(list);
    return rows;
}

// The values of a one-column query on the connection, NULL as "NULL".
std::vector<std::string> Column(sqlite3* database, const char* sql)
{
    std::vector<std::string> values;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(database, sql, -1, &statement, nullptr)) << sqlite3_errmsg(database);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement, 0);
        values.push_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(statement);
    return values;
}

struct Pointer {
    const char* objectname;
    int32_t createdate;
    const char* marker;
    const char* parentmarker;
    const char* filename;
    bool isdir;
    int64_t filesize;
    int32_t blocksize;
};

class ConsistencyDBTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Path = m_Folder / "consistency.db";
        m_DB.Open(m_Path.c_str());
    }

    // Adds the pointers rows in order; their objectids are 1, 2, 3 ...
    void AddPointers(const std::vector<Pointer>& pointers)
    {
        for (const Pointer& p : pointers) {
            m_DB.AddPointer(p.objectname, p.createdate, p.marker, p.parentmarker, p.filename, p.isdir, p.filesize,
                            p.blocksize);
        }
    }

    TempDir m_Folder;
    std::string m_Path;
    ConsistencyDB m_DB;
};

// The connection settings and the stored schema, as the statements that made them.
TEST_F(ConsistencyDBTest, SchemaAndConnectionSettings)
{
    sqlite3* database = m_DB.GetConnection();
    ASSERT_NE(nullptr, database);
    const std::vector<std::string> schema = {
        "table|pointers|CREATE TABLE pointers (objectid integer PRIMARY KEY, objectname text not null COLLATE BINARY, "
        "createdate integer not null, marker text not null, parentmarker text not null, filename text NOT NULL, "
        "isdir boolean, filesize integer, blocksize integer)",
        "index|pointers_obj_parmar_mark_file|CREATE INDEX pointers_obj_parmar_mark_file ON pointers (objectid, "
        "parentmarker, marker, filesize, filename)",
        "index|p1|CREATE INDEX p1 ON pointers (isdir)",
        "table|files|CREATE TABLE files (fileid integer PRIMARY KEY, marker text not null, filesize integer not null, "
        "blocks integer not null, maxblocks integer not null)",
        "index|files_marker|CREATE UNIQUE INDEX files_marker ON files (marker)",
        "index|files_filesize|CREATE INDEX files_filesize ON files (filesize)",
        "table|blocks|CREATE TABLE blocks (blockid integer PRIMARY KEY, marker text not null, blockindex integer not "
        "null, blocksize integer not null)",
        "index|blocks_marker|CREATE UNIQUE INDEX blocks_marker ON blocks (marker)",
        "table|chunks|CREATE TABLE chunks (backupguid text not null, chunkindex integer not null, chunksize integer "
        "not null)",
    };
    EXPECT_EQ(schema, Column(database, "select type || '|' || name || '|' || sql from sqlite_master order by rowid"));

    EXPECT_EQ(std::vector<std::string>{"1"}, Column(database, "PRAGMA user_version"));
    EXPECT_EQ(std::vector<std::string>{"4096"}, Column(database, "PRAGMA page_size"));
    EXPECT_EQ(std::vector<std::string>{"4000"}, Column(database, "PRAGMA cache_size"));
    EXPECT_EQ(std::vector<std::string>{"0"}, Column(database, "PRAGMA synchronous"));
    EXPECT_EQ(std::vector<std::string>{"exclusive"}, Column(database, "PRAGMA locking_mode"));
    EXPECT_EQ(std::vector<std::string>{"off"}, Column(database, "PRAGMA journal_mode"));
}

// Every check starts from empty tables, whether the same object opens again, a new one opens
// over the old file, or the file at the path is not a database at all.
TEST_F(ConsistencyDBTest, OpenStartsFromEmptyTables)
{
    auto fill = [](ConsistencyDB& db) {
        db.AddPointer("0.dir", 1, "ROOT", "ROOT", "", true, 0, 0);
        db.AddPointer("ROOT/M1/file/a.txt/5/0", 2, "M1", "ROOT", "a.txt", false, 5, 0);
        db.AddFileBlock("M9", 0, 7);
        db.AddChunk("GUID", 1, 100);
    };
    auto expectEmpty = [](ConsistencyDB& db) {
        sqlite3* database = db.GetConnection();
        ASSERT_NE(nullptr, database);
        for (const char* table : {"pointers", "files", "blocks", "chunks"}) {
            EXPECT_EQ(std::vector<std::string>{"0"},
                      Column(database, ("select count(*) from " + std::string(table)).c_str()))
                << table;
        }
        int32_t files = -1, directories = -1;
        int64_t fileBytes = -1, chunkBytes = -1;
        db.GetFileTotals(files, directories, fileBytes, chunkBytes);
        EXPECT_EQ(0, files);
        EXPECT_EQ(0, directories);
        EXPECT_EQ(0, fileBytes);
        EXPECT_EQ(0, chunkBytes);
    };

    fill(m_DB);
    m_DB.Open(m_Path.c_str());
    expectEmpty(m_DB);

    fill(m_DB);
    m_DB.Close();
    {
        ConsistencyDB next;
        next.Open(m_Path.c_str());
        expectEmpty(next);
        // The first row of a new check gets objectid 1 again.
        next.AddPointer("0.dir", 1, "ROOT", "ROOT", "", true, 0, 0);
        EXPECT_EQ(std::vector<std::string>{"1"}, Column(next.GetConnection(), "select objectid from pointers"));
    }

    FILE* garbage = fopen(m_Path.c_str(), "wb");
    ASSERT_NE(nullptr, garbage);
    fputs("this is not a database file, it is left over from something else\n", garbage);
    fclose(garbage);
    ConsistencyDB overGarbage;
    overGarbage.Open(m_Path.c_str());
    expectEmpty(overGarbage);
}

// Texts are stored byte for byte, whatever SQL or pattern characters they hold; rows are updated
// and deleted by objectid only.
TEST_F(ConsistencyDBTest, PointersKeepTheirTextsAndChangeByObjectId)
{
    const std::vector<Pointer> pointers = {
        {"P/M1/file/it's/3/0", 1700000000, "M1", "P", "it's", false, 3, 0},
        {"P/M2/file/'); delete from pointers; --/0/0", -5, "M2", "P", "'); delete from pointers; --", false, 0, 0},
        {"P/M3/dir/%_*?[\"", 7, "M3", "P", "%_*?[\"", true, 0, 0},
        {"P/M4/file/big/5000000000/65536", 8, "M4", "P", "big", false, 5000000000LL, 65536},
    };
    AddPointers(pointers);
    EXPECT_EQ((std::vector<std::string>{
                  "1|P/M1/file/it's/3/0|1700000000|M1|P|it's|0|3|3|0",
                  "2|P/M2/file/'); delete from pointers; --/0/0|-5|M2|P|'); delete from pointers; --|0|0|0|0",
                  "3|P/M3/dir/%_*?[\"|7|M3|P|%_*?[\"|1|0|0|0",
                  "4|P/M4/file/big/5000000000/65536|8|M4|P|big|0|5000000000|5000000000|65536",
              }),
              Rows(m_DB.GetConsistencyListForSql("select objectid, objectname, createdate, marker, parentmarker, "
                                                 "filename, isdir, filesize, filesize, blocksize from pointers "
                                                 "order by objectid")));
    // The directory flag is stored as 1 or 0.
    EXPECT_EQ((std::vector<std::string>{"0", "0", "1", "0"}),
              Column(m_DB.GetConnection(), "select isdir from pointers order by objectid"));

    ConsistencyObject changed;
    changed.objectid = 2;
    changed.objectname = "Q/N2/dir/x'y%/0/0";
    changed.createdate = 99;
    changed.marker = "N2";
    changed.parentmarker = "Q";
    changed.filename = "x'y%";
    changed.isdir = true;
    changed.filesize = 12;
    changed.datasize = 777;  // not stored
    changed.blocksize = 4;
    m_DB.UpdatePointer(changed);
    m_DB.DeletePointer(3);
    m_DB.DeletePointer(42);  // no such row: nothing changes
    EXPECT_EQ((std::vector<std::string>{
                  "1|P/M1/file/it's/3/0|1700000000|M1|P|it's|0|3|3|0",
                  "2|Q/N2/dir/x'y%/0/0|99|N2|Q|x'y%|1|12|12|4",
                  "4|P/M4/file/big/5000000000/65536|8|M4|P|big|0|5000000000|5000000000|65536",
              }),
              Rows(m_DB.GetConsistencyListForSql("select objectid, objectname, createdate, marker, parentmarker, "
                                                 "filename, isdir, filesize, filesize, blocksize from pointers "
                                                 "order by objectid")));
}

// Content objects are summed per marker by exact marker; a second content object of one marker
// updates its files row and is then refused.
TEST_F(ConsistencyDBTest, FileBlocksArePerExactMarker)
{
    m_DB.AddFileBlock("M1", 0, 100);
    for (const char* marker : {"M_", "M%", "M'", "M*", "M?", "M["}) {
        m_DB.AddFileBlock(marker, 0, 1);
    }
    m_DB.AddFileBlock("N1", 4, 10);  // a later block seen alone still sets maxblocks
    sqlite3* database = m_DB.GetConnection();
    const char* filesQuery = "select marker || '|' || filesize || '|' || blocks || '|' || maxblocks from files "
                             "order by fileid";
    EXPECT_EQ((std::vector<std::string>{"M1|100|1|1", "M_|1|1|1", "M%|1|1|1", "M'|1|1|1", "M*|1|1|1", "M?|1|1|1",
                                        "M[|1|1|1", "N1|10|1|5"}),
              Column(database, filesQuery));

    std::string message;
    EXPECT_EQ(xDatabaseFailure, ThrownCode([&] { m_DB.AddFileBlock("M1", 1, 40); }, &message));
    EXPECT_EQ("Failed to insert block: UNIQUE constraint failed: blocks.marker", message);
    EXPECT_EQ((std::vector<std::string>{"M1|140|2|2", "M_|1|1|1", "M%|1|1|1", "M'|1|1|1", "M*|1|1|1", "M?|1|1|1",
                                        "M[|1|1|1", "N1|10|1|5"}),
              Column(database, filesQuery));
    EXPECT_EQ((std::vector<std::string>{"M1|0|100", "N1|4|10"}),
              Column(database, "select marker || '|' || blockindex || '|' || blocksize from blocks "
                               "where marker in ('M1', 'N1') order by blockid"));
}

TEST_F(ConsistencyDBTest, ObjectsWithMissingParent)
{
    AddPointers({
        {"0.dir", 1, "ROOT", "ROOT", "", true, 0, 0},               // 1: root, its own parent
        {"ROOT/D1/dir/docs", 2, "D1", "ROOT", "docs", true, 0, 0},  // 2
        {"D1/F1/file/a/1/0", 3, "F1", "D1", "a", false, 1, 0},      // 3: parent exists
        {"ZZ/F2/file/b/1/0", 4, "F2", "ZZ", "b", false, 1, 0},      // 4: no such directory
        {"D%/F3/file/c/1/0", 5, "F3", "D%", "c", false, 1, 0},      // 5: "%" is no wildcard
        {"D_/F4/file/d/1/0", 6, "F4", "D_", "d", false, 1, 0},      // 6: nor is "_"
        {"F1/F5/file/e/1/0", 7, "F5", "F1", "e", false, 1, 0},      // 7: the parent is a file
        {"d1/F6/dir/f", 8, "F6", "d1", "f", true, 0, 0},            // 8: markers are case-sensitive
        {"D1/F7/dir/g", 9, "F7", "D1", "g", true, 0, 0},            // 9: parent exists
    });
    EXPECT_EQ((std::vector<std::string>{
                  "5|D%/F3/file/c/1/0|5|F3|D%|c|0|1|1|0",
                  "6|D_/F4/file/d/1/0|6|F4|D_|d|0|1|1|0",
                  "7|F1/F5/file/e/1/0|7|F5|F1|e|0|1|1|0",
                  "4|ZZ/F2/file/b/1/0|4|F2|ZZ|b|0|1|1|0",
                  "8|d1/F6/dir/f|8|F6|d1|f|1|0|0|0",
              }),
              Rows(m_DB.GetObjectsWithMissingParent()));
}

TEST_F(ConsistencyDBTest, ObjectsWithMissingParentWithoutRoot)
{
    // Without "0.dir" every top-level entry is an orphan of "ROOT".
    AddPointers({
        {"ROOT/D1/dir/docs", 2, "D1", "ROOT", "docs", true, 0, 0},
        {"ROOT/F1/file/a/1/0", 3, "F1", "ROOT", "a", false, 1, 0},
        {"D1/F2/file/b/1/0", 4, "F2", "D1", "b", false, 1, 0},
    });
    EXPECT_EQ((std::vector<std::string>{"1|ROOT/D1/dir/docs|2|D1|ROOT|docs|1|0|0|0",
                                        "2|ROOT/F1/file/a/1/0|3|F1|ROOT|a|0|1|1|0"}),
              Rows(m_DB.GetObjectsWithMissingParent()));
}

TEST_F(ConsistencyDBTest, DoublyLinkedFiles)
{
    AddPointers({
        {"P/M1/file/old/1/0", 10, "M1", "P", "old", false, 1, 0},      // 1
        {"P/M2/file/alone/1/0", 11, "M2", "P", "alone", false, 1, 0},  // 2
        {"Q/M1/file/new/1/0", 20, "M1", "Q", "new", false, 1, 0},      // 3
        {"P/M_/file/u/1/0", 12, "M_", "P", "u", false, 1, 0},          // 4: "_" alone ...
        {"P/MX/file/x/1/0", 13, "MX", "P", "x", false, 1, 0},          // 5: ... must not pair with MX
        {"P/M'/file/q1/1/0", 14, "M'", "P", "q1", false, 1, 0},        // 6
        {"R/M'/dir/q2", 15, "M'", "R", "q2", true, 0, 0},              // 7: a directory shares it too
    });
    EXPECT_EQ((std::vector<std::string>{
                  "7|R/M'/dir/q2|15|M'|R|q2|1|0|0|0",
                  "6|P/M'/file/q1/1/0|14|M'|P|q1|0|1|1|0",
                  "3|Q/M1/file/new/1/0|20|M1|Q|new|0|1|1|0",
                  "1|P/M1/file/old/1/0|10|M1|P|old|0|1|1|0",
              }),
              Rows(m_DB.GetDoublyLinkedFiles()));
}

TEST_F(ConsistencyDBTest, UnlinkedFiles)
{
    AddPointers({
        {"P/C1/file/a/5/0", 1, "C1", "P", "a", false, 5, 0},  // C1's content is linked
        {"P/C2/dir/b", 2, "C2", "P", "b", true, 0, 0},        // a directory does not link content
        {"P/C%/file/c/5/0", 3, "C%", "P", "c", false, 5, 0},  // links "C%" only
        {"P/CX/file/d/5/0", 4, "CX", "P", "d", false, 5, 0},  // must not link "C_" or "C*"
    });
    m_DB.AddFileBlock("C1", 0, 5);             // fileid 1
    m_DB.AddFileBlock("C2", 0, 6);             // 2
    m_DB.AddFileBlock("C3", 0, 7);             // 3
    m_DB.AddFileBlock("C%", 0, 8);             // 4
    m_DB.AddFileBlock("C_", 0, 9);             // 5
    m_DB.AddFileBlock("C*", 0, 5000000000LL);  // 6
    EXPECT_EQ((std::vector<std::string>{
                  "2|C2|0|C2|||0|6|6|0",
                  "3|C3|0|C3|||0|7|7|0",
                  "5|C_|0|C_|||0|9|9|0",
                  "6|C*|0|C*|||0|5000000000|5000000000|0",
              }),
              Rows(m_DB.GetUnlinkedFiles()));
}

TEST_F(ConsistencyDBTest, HangingPointers)
{
    AddPointers({
        {"P/H1/file/has/5/0", 1, "H1", "P", "has", false, 5, 0},      // 1: content exists
        {"P/H2/file/none/5/0", 2, "H2", "P", "none", false, 5, 0},    // 2: no content
        {"P/H3/file/empty/0/0", 3, "H3", "P", "empty", false, 0, 0},  // 3: empty files have none
        {"P/H4/dir/dir", 4, "H4", "P", "dir", true, 0, 0},            // 4: directories have none
        {"P/H?/file/q/5/0", 5, "H?", "P", "q", false, 5, 0},          // 5: "H?" has no content
        {"P/H[1]/file/g/5/0", 6, "H[1]", "P", "g", false, 5, 0},      // 6: nor "H[1]"
    });
    m_DB.AddFileBlock("H1", 0, 5);
    m_DB.AddFileBlock("HX", 0, 5);
    EXPECT_EQ((std::vector<std::string>{
                  "2|P/H2/file/none/5/0|2|H2|P|none|0|5|5|0",
                  "5|P/H?/file/q/5/0|5|H?|P|q|0|5|5|0",
                  "6|P/H[1]/file/g/5/0|6|H[1]|P|g|0|5|5|0",
              }),
              Rows(m_DB.GetHangingPointers()));
}

TEST_F(ConsistencyDBTest, FileSizeMismatches)
{
    AddPointers({
        {"P/S1/file/short/100/0", 1, "S1", "P", "short", false, 100, 0},  // 1: content holds 90
        {"P/S2/file/right/50/0", 2, "S2", "P", "right", false, 50, 0},    // 2: sizes agree
        {"P/S3/dir/d", 3, "S3", "P", "d", true, 0, 0},                    // 3: a directory is no file
        {"P/S_/file/u/7/0", 4, "S_", "P", "u", false, 7, 0},              // 4: content of "S_" only
    });
    m_DB.AddFileBlock("S1", 0, 90);
    m_DB.AddFileBlock("S2", 0, 50);
    m_DB.AddFileBlock("S3", 0, 4);
    m_DB.AddFileBlock("S_", 0, 7);
    m_DB.AddFileBlock("SX", 0, 8);
    EXPECT_EQ((std::vector<std::string>{"1|P/S1/file/short/100/0|1|S1|P|short|0|100|90|0"}),
              Rows(m_DB.GetFileSizeMismatches()));
}

TEST_F(ConsistencyDBTest, DuplicateDirectoryEntries)
{
    AddPointers({
        {"P/M1/file/a.txt/1/0", 10, "M1", "P", "a.txt", false, 1, 0},  // 1
        {"P/M2/file/a.txt/1/0", 30, "M2", "P", "a.txt", false, 1, 0},  // 2: same name, newer
        {"P/M3/file/A.txt/1/0", 20, "M3", "P", "A.txt", false, 1, 0},  // 3: names are case-sensitive
        {"Q/M4/file/a.txt/1/0", 20, "M4", "Q", "a.txt", false, 1, 0},  // 4: another directory
        {"P/M5/file/a%/1/0", 20, "M5", "P", "a%", false, 1, 0},        // 5: "%" is no wildcard
        {"P/M6/file/ab/1/0", 20, "M6", "P", "ab", false, 1, 0},        // 6
        {"P1/M7/file/2x/1/0", 20, "M7", "P1", "2x", false, 1, 0},      // 7: "P1" + "2x" ...
        {"P12/M8/file/x/1/0", 20, "M8", "P12", "x", false, 1, 0},      // 8: ... is not "P12" + "x"
        {"P/M9/dir/it's", 5, "M9", "P", "it's", true, 0, 0},           // 9
        {"P/MA/file/it's/1/0", 6, "MA", "P", "it's", false, 1, 0},     // 10: file beside a directory
        {"P/MB/file/[a]*?/1/0", 6, "MB", "P", "[a]*?", false, 1, 0},   // 11
        {"P/MC/file/a]*?/1/0", 6, "MC", "P", "a]*?", false, 1, 0},     // 12
    });
    EXPECT_EQ((std::vector<std::string>{
                  "2|P/M2/file/a.txt/1/0|30|M2|P|a.txt|0|1|1|0",
                  "1|P/M1/file/a.txt/1/0|10|M1|P|a.txt|0|1|1|0",
                  "10|P/MA/file/it's/1/0|6|MA|P|it's|0|1|1|0",
                  "9|P/M9/dir/it's|5|M9|P|it's|1|0|0|0",
              }),
              Rows(m_DB.GetDuplicateDirectoryEntries()));
}

// Of entries listed in the same second, the one whose marker was drawn later comes first: a
// marker's second is read as a number (its bytes are written low byte first), then the rest of
// it in byte order; a marker that is no marker of this layout counts as older than any that is.
TEST_F(ConsistencyDBTest, DuplicateDirectoryEntriesOfOneSecondAreNewestMarkerFirst)
{
    const std::string second255 = "ff000000" + std::string(24, '0');
    const std::string second256a = "00010000" + std::string(24, '1');
    const std::string second256b = "00010000" + std::string(23, '1') + "2";
    const std::string name255 = "P/" + second255 + "/file/a/1/0";
    const std::string name256a = "P/" + second256a + "/file/a/1/0";
    const std::string name256b = "P/" + second256b + "/file/a/1/0";
    AddPointers({
        {name256a.c_str(), 40, second256a.c_str(), "P", "a", false, 1, 0},  // 1
        {name255.c_str(), 40, second255.c_str(), "P", "a", false, 1, 0},    // 2
        {"P/zz/file/a/1/0", 40, "zz", "P", "a", false, 1, 0},               // 3
        {name256b.c_str(), 40, second256b.c_str(), "P", "a", false, 1, 0},  // 4
    });
    EXPECT_EQ((std::vector<std::string>{
                  "4|P/" + second256b + "/file/a/1/0|40|" + second256b + "|P|a|0|1|1|0",
                  "1|P/" + second256a + "/file/a/1/0|40|" + second256a + "|P|a|0|1|1|0",
                  "2|P/" + second255 + "/file/a/1/0|40|" + second255 + "|P|a|0|1|1|0",
                  "3|P/zz/file/a/1/0|40|zz|P|a|0|1|1|0",
              }),
              Rows(m_DB.GetDuplicateDirectoryEntries()));
}

TEST_F(ConsistencyDBTest, EmptyFilenames)
{
    AddPointers({
        {"0.dir", 1, "ROOT", "ROOT", "", true, 0, 0},           // 1: the root's name is empty
        {"P/E1/file//3/0", 2, "E1", "P", "", false, 3, 0},      // 2
        {"P/E2/dir/", 3, "E2", "P", "", true, 0, 0},            // 3
        {"P/E3/file/ /3/0", 4, "E3", "P", " ", false, 3, 0},    // 4: a space is a name
        {"P/E4/file/''/3/0", 5, "E4", "P", "''", false, 3, 0},  // 5: so are two quotes
    });
    EXPECT_EQ((std::vector<std::string>{"2|P/E1/file//3/0|2|E1|P||0|3|3|0", "3|P/E2/dir/|3|E2|P||1|0|0|0"}),
              Rows(m_DB.GetEmptyFilenames()));
}

TEST_F(ConsistencyDBTest, FileTotals)
{
    AddPointers({
        {"0.dir", 1, "ROOT", "ROOT", "", true, 0, 0},
        {"ROOT/D1/dir/d", 2, "D1", "ROOT", "d", true, 0, 0},
        {"ROOT/F1/file/a/10/0", 3, "F1", "ROOT", "a", false, 10, 0},
        {"ROOT/F2/file/b/0/0", 4, "F2", "ROOT", "b", false, 0, 0},
        {"D1/F3/file/c/5000000000/0", 5, "F3", "D1", "c", false, 5000000000LL, 0},
    });
    m_DB.AddFileBlock("F1", 0, 999);  // content is not counted, only entries
    m_DB.AddChunk("G1", 0, 100);
    m_DB.AddChunk("G1", 1, 4000000000LL);
    m_DB.AddChunk("G'2", 0, 1);
    int32_t files = -1, directories = -1;
    int64_t fileBytes = -1, chunkBytes = -1;
    m_DB.GetFileTotals(files, directories, fileBytes, chunkBytes);
    EXPECT_EQ(3, files);
    EXPECT_EQ(2, directories);
    EXPECT_EQ(5000000010LL, fileBytes);
    EXPECT_EQ(4000000101LL, chunkBytes);

    // Only "0.dir": one directory, no files, no bytes.
    m_DB.Open(m_Path.c_str());
    m_DB.AddPointer("0.dir", 1, "ROOT", "ROOT", "", true, 0, 0);
    m_DB.GetFileTotals(files, directories, fileBytes, chunkBytes);
    EXPECT_EQ(0, files);
    EXPECT_EQ(1, directories);
    EXPECT_EQ(0, fileBytes);
    EXPECT_EQ(0, chunkBytes);
}

// Each operation's failure: its code and message, with SQLite's message.
TEST_F(ConsistencyDBTest, OperationFailures)
{
    struct Case {
        const char* name;
        std::function<void(ConsistencyDB&)> call;
        const char* withoutTables;  // message once the tables are gone
    };
    ConsistencyObject object;
    object.objectid = 1;
    const std::vector<Case> cases = {
        {"AddPointer", [](ConsistencyDB& db) { db.AddPointer("n", 1, "M", "P", "f", false, 1, 0); },
         "Failed to add pointer: no such table: pointers"},
        {"AddChunk", [](ConsistencyDB& db) { db.AddChunk("G", 0, 1); }, "Failed to add chunk: no such table: chunks"},
        {"UpdatePointer", [&](ConsistencyDB& db) { db.UpdatePointer(object); },
         "Failed to update pointer: no such table: pointers"},
        {"DeletePointer", [](ConsistencyDB& db) { db.DeletePointer(1); },
         "Failed to delete pointer: no such table: pointers"},
        {"AddFileBlock", [](ConsistencyDB& db) { db.AddFileBlock("M", 0, 1); },
         "Failed to update file: no such table: files"},
        {"GetObjectsWithMissingParent",
         [](ConsistencyDB& db) { DeleteConsistencyList(db.GetObjectsWithMissingParent()); },
         "Failed to get consistency list: no such table: pointers"},
        {"GetUnlinkedFiles", [](ConsistencyDB& db) { DeleteConsistencyList(db.GetUnlinkedFiles()); },
         "Failed to get consistency list: no such table: files"},
        {"GetFileTotals",
         [](ConsistencyDB& db) {
             int32_t files, directories;
             int64_t fileBytes, chunkBytes;
             db.GetFileTotals(files, directories, fileBytes, chunkBytes);
         },
         "Failed to GetFileTotals: no such table: pointers"},
    };

    // With the tables dropped under it, each statement fails; the connection stays usable.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(m_DB.GetConnection(),
                                      "drop table pointers; drop table files; drop table blocks; drop table chunks;",
                                      nullptr, nullptr, nullptr));
    for (const Case& c : cases) {
        std::string message;
        EXPECT_EQ(xDatabaseFailure, ThrownCode([&] { c.call(m_DB); }, &message)) << c.name;
        EXPECT_EQ(c.withoutTables, message) << c.name;
        EXPECT_NE(nullptr, m_DB.GetConnection()) << c.name;
    }

    // Without a connection each one fails the same way instead of reaching SQLite.
    ConsistencyDB closed;
    for (const Case& c : cases) {
        std::string message;
        EXPECT_EQ(xDatabaseFailure, ThrownCode([&] { c.call(closed); }, &message)) << c.name;
        const std::string prefix(c.withoutTables, strchr(c.withoutTables, ':') - c.withoutTables);
        EXPECT_EQ(prefix + ": the consistency database is not open", message) << c.name;
    }
}

// Statements that the data itself makes fail.
TEST_F(ConsistencyDBTest, RefusedValuesAndBadQueries)
{
    std::string message;
    EXPECT_EQ(xDatabaseFailure, ThrownCode([&] { m_DB.AddPointer("n", 1, nullptr, "P", "f", false, 1, 0); }, &message));
    EXPECT_EQ("Failed to add pointer: NOT NULL constraint failed: pointers.marker", message);
    EXPECT_EQ(xDatabaseFailure, ThrownCode([&] { m_DB.AddChunk(nullptr, 0, 1); }, &message));
    EXPECT_EQ("Failed to add chunk: NOT NULL constraint failed: chunks.backupguid", message);
    EXPECT_EQ(xDatabaseFailure, ThrownCode([&] { m_DB.AddFileBlock(nullptr, 0, 1); }, &message));
    EXPECT_EQ("Failed to insert file: NOT NULL constraint failed: files.marker", message);

    // A text that does not compile, and one that fails after rows came back (the rows read so
    // far are freed: the sanitizer build would report them).
    EXPECT_EQ(xDatabaseFailure,
              ThrownCode([&] { DeleteConsistencyList(m_DB.GetConsistencyListForSql("selct 1")); }, &message));
    EXPECT_EQ("Failed to get consistency list: near \"selct\": syntax error", message);
    m_DB.AddPointer("a", 1, "M1", "P", "a", false, 1, 0);
    m_DB.AddPointer("b", 2, "M2", "P", "b", false, 1, 0);
    EXPECT_EQ(xDatabaseFailure,
              ThrownCode(
                  [&] {
                      DeleteConsistencyList(m_DB.GetConsistencyListForSql(
                          "select objectid, objectname, createdate, marker, parentmarker, filename, isdir, "
                          "filesize, case when objectid = 2 then abs(-9223372036854775807 - 1) else 0 end, "
                          "blocksize from pointers order by objectid"));
                  },
                  &message));
    EXPECT_EQ("Failed to get consistency list: integer overflow", message);
    DeleteConsistencyList(nullptr);
}

TEST_F(ConsistencyDBTest, OpenFailures)
{
    const std::string missingFolder = m_Folder / "no-such-folder/consistency.db";
    std::string message;
    EXPECT_EQ(xDatabaseFailure, ThrownCode([&] { m_DB.Open(missingFolder.c_str()); }, &message));
    EXPECT_EQ("Failed to open database file " + missingFolder + ": unable to open database file", message);
    // The old connection was closed first and no new one is left behind.
    EXPECT_EQ(nullptr, m_DB.GetConnection());
}

// An old file that can't be deleted is opened in place; when its tables can't be made the
// schema failure is reported and no connection stays open. Root may delete anything, so the
// open runs in a child process as an unprivileged user.
TEST_F(ConsistencyDBTest, SchemaFailureOverAFileThatStays)
{
    m_DB.Close();
    const std::string folder = m_Folder / "locked";
    const std::string path = folder + "/consistency.db";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    sqlite3* old = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &old));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(old, "create view pointers as select 1 as objectid", nullptr, nullptr, nullptr));
    sqlite3_close(old);
    ASSERT_EQ(0, chmod(path.c_str(), 0666));
    ASSERT_EQ(0, chmod(m_Folder.Path().c_str(), 0755));

    int channel[2];
    ASSERT_EQ(0, pipe(channel));
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        close(channel[0]);
        std::string report = "setuid failed";
        if (setuid(65534) == 0) {
            ConsistencyDB db;
            std::string message;
            const int code = ThrownCode([&] { db.Open(path.c_str()); }, &message);
            report = std::to_string(code) + "|" + message + "|" + (db.GetConnection() == nullptr ? "closed" : "open");
        }
        const ssize_t written = write(channel[1], report.data(), report.size());
        _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    close(channel[1]);
    std::string report;
    char buffer[256];
    ssize_t got;
    while ((got = read(channel[0], buffer, sizeof(buffer))) > 0) {
        report.append(buffer, static_cast<size_t>(got));
    }
    close(channel[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(std::to_string(xDatabaseFailure) + "|Failed to create schema: views may not be indexed|closed", report);
}

}  // namespace
