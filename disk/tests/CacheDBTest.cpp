/*
 * Runs CacheDB against real SQLite files in a temporary folder and checks what comes back through
 * its own calls and through raw queries. Most tests share a fixture that opens a new database for
 * each test, and several close it and open the file again to show what persists. Entries and lists
 * handed out by the database belong to the caller and go back through its release calls. Tests
 * that depend on the current time fix the clock first. The later tests break statements or the
 * file itself, to pin the error codes and messages and the removal of a damaged database.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CacheDB.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "DiskTestUtil.h"
#include "FoundationTestUtil.h"

namespace {

using disktest::ThrownCode;
using testutil::FixedClock;
using testutil::TempDir;

// Copies by length, so that NUL bytes inside etags and attributes take part in the comparisons.
std::string Str(const CStr& text)
{
    return std::string(text.GetString(), text.GetLength());
}

CStr Bytes(const std::string& bytes)
{
    CStr text;
    // The length is passed along, since a plain C string would end at the first NUL byte.
    text.CoreAddChars(bytes.data(), static_cast<unsigned>(bytes.size()));
    return text;
}

bool Exists(const std::string& path)
{
    struct stat info;
    // A failing stat for whatever reason counts as absent.
    return stat(path.c_str(), &info) == 0;
}

class CacheDBTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Path = m_Folder / "cache.db";
        m_DB.reset(new CacheDB());
        m_DB->Open(m_Path.c_str());
    }

    // The paths of the rows of a type, sorted.
    std::vector<std::string> Paths(CacheEntryType type)
    {
        std::vector<std::string> paths;
        CacheEntryList* list = m_DB->GetCacheEntriesByType(type);
        // A type without rows gives a null list, not an empty one, hence the check in the loop
        // condition.
        for (int i = 0; list != nullptr && i < list->Count(); ++i) {
            paths.push_back(Str(list->GetAt(i)->path));
        }
        // The paths were copied out above, as the entries go away with the list. A null list is
        // passed here too.
        m_DB->DeleteCacheEntryList(list);
        // Sorting makes the comparison independent of the order in which the query returns rows.
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    // Takes over the list and frees it, so a query's result can be passed straight in.
    std::vector<std::string> ListedPaths(CacheEntryList* list)
    {
        std::vector<std::string> paths;
        for (int i = 0; list != nullptr && i < list->Count(); ++i) {
            paths.push_back(Str(list->GetAt(i)->path));
        }
        m_DB->DeleteCacheEntryList(list);
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    // Members are destroyed in reverse order, so the database goes before the folder that holds
    // its file.
    TempDir m_Folder;
    std::string m_Path;
    std::unique_ptr<CacheDB> m_DB;
};

TEST_F(CacheDBTest, SchemaAndPragmasAreExact)
{
    int rows = 0;
    int columns = 0;
    char** table = m_DB->GetTable("PRAGMA journal_mode;", rows, columns);
    // SQLite's table form puts the column names in row 0. With a single column, table[1] is
    // therefore the first value.
    EXPECT_STREQ(table[1], "wal");
    m_DB->FreeTable(table);
    table = m_DB->GetTable("PRAGMA locking_mode;", rows, columns);
    // In exclusive mode the connection keeps its file lock, which is why tests close m_DB before
    // they open the same file again.
    EXPECT_STREQ(table[1], "exclusive");
    m_DB->FreeTable(table);
    table = m_DB->GetTable("PRAGMA synchronous;", rows, columns);
    EXPECT_STREQ(table[1], "1");  // NORMAL
    m_DB->FreeTable(table);
    table = m_DB->GetTable("PRAGMA page_size;", rows, columns);
    EXPECT_STREQ(table[1], "4096");
    m_DB->FreeTable(table);
    table = m_DB->GetTable("PRAGMA cache_size;", rows, columns);
    EXPECT_STREQ(table[1], "4000");
    m_DB->FreeTable(table);
    table = m_DB->GetTable("PRAGMA user_version;", rows, columns);
    EXPECT_STREQ(table[1], "1");
    m_DB->FreeTable(table);

    // Ordered by rowid, the schema rows come in the order in which the objects were created, so
    // that order is part of the test.
    table = m_DB->GetTable("select type, name, tbl_name, sql from sqlite_master order by rowid;", rows, columns);
    std::vector<std::string> found;
    for (int row = 1; row <= rows; ++row) {
        std::string line;
        for (int column = 0; column < columns; ++column) {
            // The cells form one flat array with the names first: with four columns, the first
            // data row starts at index 4. A cell is a null pointer where the value is NULL.
            const char* cell = table[row * columns + column];
            line += (column ? "|" : "") + std::string(cell != nullptr ? cell : "NULL");
        }
        found.push_back(line);
    }
    m_DB->FreeTable(table);
    // SQLite keeps the text of each CREATE statement, so even a change of spacing makes this
    // differ. The sqlite_sequence table is SQLite's own, added with the first AUTOINCREMENT table.
    const std::vector<std::string> expected = {
        "table|cacheentries|cacheentries|CREATE TABLE cacheentries (cacheid integer PRIMARY KEY AUTOINCREMENT, path "
        "text not null COLLATE BINARY, type integer not null, lastcheck integer not null, etag text not null, size "
        "integer not null, dirty boolean not null)",
        "table|sqlite_sequence|sqlite_sequence|CREATE TABLE sqlite_sequence(name,seq)",
        "index|cacheentries_path|cacheentries|CREATE UNIQUE INDEX cacheentries_path ON cacheentries (path)",
        "index|cacheentries_cacheid_type|cacheentries|CREATE INDEX cacheentries_cacheid_type ON cacheentries "
        "(cacheid,type)",
        "index|cacheentries_dirty|cacheentries|CREATE INDEX cacheentries_dirty ON cacheentries (dirty)",
        "table|direntries|direntries|CREATE TABLE direntries (parentid integer not null, filename text not null "
        "COLLATE BINARY, size integer not null, blksize integer not null, modtime integer not null, isdir boolean not "
        "null, attributes text, marker text)",
        "index|direntries_parentid|direntries|CREATE INDEX direntries_parentid ON direntries (parentid)",
        "index|direntries_filename|direntries|CREATE UNIQUE INDEX direntries_filename ON direntries (parentid, "
        "filename)",
        "table|keyvalues|keyvalues|CREATE TABLE keyvalues (key text not null, value text)",
        "index|keyvalues_key|keyvalues|CREATE UNIQUE INDEX keyvalues_key ON keyvalues (key)",
        "table|queuedoperations|queuedoperations|CREATE TABLE queuedoperations (operationid integer PRIMARY KEY "
        "AUTOINCREMENT, optype integer not null, path text, srcpath text, filesize integer, attributes text, attrset "
        "boolean)",
        "index|queuedoperations_operationsid|queuedoperations|CREATE INDEX queuedoperations_operationsid ON "
        "queuedoperations (operationid)",
        "table|pendingreplaces|pendingreplaces|CREATE TABLE pendingreplaces (replaceid integer PRIMARY KEY "
        "AUTOINCREMENT, path text not null, oldmarker text not null, newmarker text not null)",
        "table|helduploads|helduploads|CREATE TABLE helduploads (path text not null COLLATE BINARY, copypath text not "
        "null, filesize integer not null, modtime integer not null, attributes text, attrset boolean not null)",
        "index|helduploads_path|helduploads|CREATE UNIQUE INDEX helduploads_path ON helduploads (path)",
    };
    EXPECT_EQ(found, expected);

    // Opening an existing file again keeps its rows (every object is created only when missing).
    m_DB->AddFile("/kept", CacheEntryFile, 5, nullptr, 1);
    // Must come before the second Open, because of the exclusive lock.
    m_DB->Close();
    CacheDB again;
    again.Open(m_Path.c_str());
    CacheEntry* entry = again.GetCacheEntry("/kept");
    ASSERT_NE(entry, nullptr);
    again.ReleaseCacheEntry(entry);
}

TEST(CacheDBDurabilityTest, WithoutDurabilityWritesAreNotSynced)
{
    TempDir folder;
    CacheDB db(false);
    db.Open((folder / "cache.db").c_str());
    int rows = 0;
    int columns = 0;
    char** table = db.GetTable("PRAGMA synchronous;", rows, columns);
    EXPECT_STREQ(table[1], "0");  // OFF
    db.FreeTable(table);
}

TEST_F(CacheDBTest, FileEntriesRoundTrip)
{
    // The expiry checks below measure against this time.
    FixedClock clock(1000);
    // The NUL and the 0xff byte show that an etag is stored by length and need not be valid text.
    const CStr etag = Bytes(std::string("e\0t\xff", 4));
    // 5 * 2^32 is 21474836480, which would be lost if the size passed through 32 bits at some
    // point.
    const int64_t big = int64_t(5) << 32;
    const int64_t id = m_DB->AddFile("/dir/file", CacheEntryFile, 1234, &etag, big);
    // The etag column does not allow NULL; a null etag is stored as an empty one, as checked
    // below.
    const int64_t noEtag = m_DB->AddFile("/dir/other", CacheEntryFile, 1, nullptr, 7);
    EXPECT_GT(id, 0);
    EXPECT_NE(id, noEtag);

    CacheEntry* entry = m_DB->GetCacheEntry("/dir/file");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->cacheID, id);
    EXPECT_EQ(Str(entry->path), "/dir/file");
    EXPECT_EQ(Str(entry->etag), std::string("e\0t\xff", 4));
    EXPECT_EQ(entry->lastCheckTime, 1234);
    EXPECT_EQ(entry->type, CacheEntryFile);
    EXPECT_FALSE(entry->dirty);
    EXPECT_EQ(entry->size, big);
    m_DB->ReleaseCacheEntry(entry);

    entry = m_DB->GetCacheEntryByID(noEtag);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(Str(entry->etag), "");
    // Check time 1 + 998 is not past 1000; + 999 is.
    EXPECT_TRUE(entry->Expired(998));
    EXPECT_FALSE(entry->Expired(999));
    // A negative lifetime means that the entry does not expire. Taken as a plain sum, 1 - 1 = 0
    // would lie before 1000 and count as expired.
    EXPECT_FALSE(entry->Expired(-1));
    // Changes each field but the ID, since the ID is what ties the entry to its row in the update.
    entry->path = "/dir/renamed";
    entry->dirty = true;
    entry->size = 9;
    entry->lastCheckTime = 77;
    entry->type = CacheEntryQueuedUploadFile;
    entry->etag = "new";
    m_DB->UpdateCacheEntry(entry);
    m_DB->ReleaseCacheEntry(entry);
    entry = m_DB->GetCacheEntry("/dir/renamed");
    ASSERT_NE(entry, nullptr);
    // The same ID under the new path shows that the row was changed in place, not added again.
    EXPECT_EQ(entry->cacheID, noEtag);
    EXPECT_TRUE(entry->dirty);
    EXPECT_EQ(entry->size, 9);
    EXPECT_EQ(entry->lastCheckTime, 77);
    EXPECT_EQ(entry->type, CacheEntryQueuedUploadFile);
    EXPECT_EQ(Str(entry->etag), "new");
    m_DB->ReleaseCacheEntry(entry);

    // These two calls change one column by ID, without an entry being loaded first.
    m_DB->UpdateEntryCheckTime(id, 4321);
    m_DB->MarkCacheEntryDirty(id, true);
    entry = m_DB->GetCacheEntryByID(id);
    EXPECT_EQ(entry->lastCheckTime, 4321);
    EXPECT_TRUE(entry->dirty);
    m_DB->ReleaseCacheEntry(entry);

    // A row that is not found gives null and does not throw.
    EXPECT_EQ(m_DB->GetCacheEntry("/missing"), nullptr);
    EXPECT_EQ(m_DB->GetCacheEntryByID(999), nullptr);
    m_DB->RemoveCacheEntry("/missing");  // an empty transaction
    m_DB->ExpireCacheEntryByType("/missing", CacheEntryFile);
}

TEST_F(CacheDBTest, QueriesByType)
{
    m_DB->AddFile("/a", CacheEntryFile, 10, nullptr, 100);
    const int64_t b = m_DB->AddFile("/b", CacheEntryFile, 10, nullptr, 23);
    m_DB->AddFile("key1", CacheEntryIncomingFile, 10, nullptr, 5);
    m_DB->MarkCacheEntryDirty(b, true);

    // 100 + 23: the dirty row counts towards the total as well.
    EXPECT_EQ(m_DB->GetTotalSizeByType(CacheEntryFile), 123);
    EXPECT_EQ(m_DB->GetTotalSizeByType(CacheEntryIncomingFile), 5);
    // Without rows the total is 0, though a plain SQL sum would be NULL.
    EXPECT_EQ(m_DB->GetTotalSizeByType(CacheEntryQueuedUploadFile), 0);
    EXPECT_EQ(Paths(CacheEntryFile), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(m_DB->GetCacheEntriesByType(CacheEntryQueuedUploadFile), nullptr);
    EXPECT_EQ(ListedPaths(m_DB->GetDirtyCacheEntries(CacheEntryFile)), (std::vector<std::string>{"/b"}));
    EXPECT_EQ(m_DB->GetDirtyCacheEntries(CacheEntryIncomingFile), nullptr);

    // The callback form stops when the callback says so and hands each entry over.
    struct Seen {
        CacheDB* db;
        int calls;
    } seen{m_DB.get(), 0};
    // The lambda captures nothing, so that it can serve as a plain function pointer; its state
    // travels through the context argument.
    m_DB->GetCacheEntriesByType(
        CacheEntryFile,
        [](CacheEntry* entry, void* context) {
            Seen* s = static_cast<Seen*>(context);
            // The callback owns the entry it is given and has to release it, even when it ends the
            // walk.
            s->db->ReleaseCacheEntry(entry);
            // The first call raises the count to 1, and 1 < 1 is false, so the walk ends although
            // two rows match.
            return ++s->calls < 1;
        },
        &seen);
    EXPECT_EQ(seen.calls, 1);

    m_DB->ExpireCacheEntryByType("/a", CacheEntryIncomingFile);  // wrong type: untouched
    CacheEntry* entry = m_DB->GetCacheEntry("/a");
    EXPECT_EQ(entry->lastCheckTime, 10);
    m_DB->ReleaseCacheEntry(entry);
    m_DB->ExpireCacheEntryByType("/a", CacheEntryFile);
    entry = m_DB->GetCacheEntry("/a");
    // Expiring sets the check time to 0 and keeps the row.
    EXPECT_EQ(entry->lastCheckTime, 0);
    m_DB->ReleaseCacheEntry(entry);
    m_DB->ExpireCacheEntriesByType(CacheEntryFile);
    entry = m_DB->GetCacheEntry("/b");
    EXPECT_EQ(entry->lastCheckTime, 0);
    m_DB->ReleaseCacheEntry(entry);
    entry = m_DB->GetCacheEntry("key1");
    // A row of another type keeps its check time when a whole type is expired.
    EXPECT_EQ(entry->lastCheckTime, 10);
    m_DB->ReleaseCacheEntry(entry);

    m_DB->RemoveCacheEntriesByType(CacheEntryFile);
    EXPECT_EQ(Paths(CacheEntryFile), std::vector<std::string>{});
    EXPECT_EQ(Paths(CacheEntryIncomingFile), std::vector<std::string>{"key1"});
}

TEST_F(CacheDBTest, DirectoryListings)
{
    FixedClock clock(5000);
    const CStr etag("etag-1");
    // The literal is split because "\05" would be read as a single octal escape. The parts add up
    // to 8 bytes: five letters, a NUL, the digit and a NUL.
    const std::string attributes("mtime\0"
                                 "5\0",
                                 8);
    DirectoryList list;
    list.AddEntry("/d/b.txt", false, int64_t(3) << 33, 1700000000, 4096);
    // AddEntry returns a pointer to an entry that stays in the list, so it is filled in here and
    // not deleted.
    DirectoryEntry* withAttributes = list.AddEntry("/d/a", true, 0, 12, 0);
    withAttributes->attributes = Bytes(attributes);
    withAttributes->SetMarker("mk");
    const int64_t id = m_DB->AddDirectoryList("/d", &etag, &list);

    CacheEntry* entry = m_DB->GetCacheEntry("/d");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->cacheID, id);
    EXPECT_EQ(entry->type, CacheEntryDirectoryList);
    // AddDirectoryList takes no check time from its caller but uses the clock, fixed at 5000
    // above.
    EXPECT_EQ(entry->lastCheckTime, 5000);
    EXPECT_EQ(Str(entry->etag), "etag-1");
    EXPECT_EQ(entry->size, 0);
    m_DB->ReleaseCacheEntry(entry);

    DirectoryList* read = m_DB->GetDatabaseDirectoryListing(id, "/d");
    ASSERT_EQ(read->Count(), 2);
    // The listing comes back in path order, so "/d/a" is first although "/d/b.txt" was added
    // before it. m_Next[0] leads to the next entry in that order.
    DirectoryEntry* first = read->GetFirst();
    EXPECT_STREQ(first->GetPath(), "/d/a");
    EXPECT_TRUE(first->isDirectory);
    EXPECT_EQ(Str(first->attributes), attributes);
    EXPECT_STREQ(first->GetMarker(), "mk");
    DirectoryEntry* second = first->m_Next[0];
    EXPECT_STREQ(second->GetPath(), "/d/b.txt");
    EXPECT_FALSE(second->isDirectory);
    // 3 * 2^33 is 25769803776, again beyond 32 bits.
    EXPECT_EQ(second->size, int64_t(3) << 33);
    EXPECT_EQ(second->modifiedTime, 1700000000);
    EXPECT_EQ(second->blockSize, 4096);
    EXPECT_EQ(Str(second->attributes), "");
    DeleteDirectoryList(read);

    // Rows hold the bare file name and the parent's ID. That is why these calls take "b.txt", and
    // why the reads are given "/d" to build the full path.
    m_DB->UpdateDirectoryEntryModifiedTime(id, "b.txt", 99);
    DirectoryEntry one("/d/c", false, 1, 2, 3);
    m_DB->AddUpdateDirectoryEntry(id, &one);
    DirectoryEntry replaced("/d/c", false, 10, 20, 30);
    // The same name under the same parent replaces the first row, so the reads below find size 10
    // and not 1.
    m_DB->AddUpdateDirectoryEntry(id, &replaced);
    std::unique_ptr<DirectoryEntry> got(m_DB->GetDatabaseDirectoryEntry(id, "b.txt", "/d"));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->modifiedTime, 99);
    // The unique_ptr owns what GetDatabaseDirectoryEntry returns; reset frees the previous entry.
    got.reset(m_DB->GetDatabaseDirectoryEntry(id, "c", "/d"));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->size, 10);
    EXPECT_EQ(got->blockSize, 30);
    m_DB->RemoveDirectoryEntry(id, "c");
    EXPECT_EQ(m_DB->GetDatabaseDirectoryEntry(id, "c", "/d"), nullptr);

    // Replacing the listing drops the old row and its entries.
    const int64_t again = m_DB->AddDirectoryList("/d", nullptr, nullptr);
    // The listing gets a new row, so an ID kept from before the replacement no longer leads to its
    // entries.
    EXPECT_NE(again, id);
    read = m_DB->GetDatabaseDirectoryListing(id, "/d");
    // An ID without entries gives an empty list that still has to be freed, unlike the type
    // queries, which give null.
    EXPECT_EQ(read->Count(), 0);
    DeleteDirectoryList(read);

    // Removing listings removes every entry row too; other types leave them alone.
    DirectoryEntry kept("/e/x", false, 1, 2, 3);
    const int64_t e = m_DB->AddDirectoryList("/e", nullptr, nullptr);
    m_DB->AddUpdateDirectoryEntry(e, &kept);
    m_DB->RemoveCacheEntriesByType(CacheEntryFile);
    got.reset(m_DB->GetDatabaseDirectoryEntry(e, "x", "/e"));
    EXPECT_NE(got, nullptr);
    m_DB->RemoveCacheEntriesByType(CacheEntryDirectoryList);
    int rows = 0;
    int columns = 0;
    // Counts across all parents, so an entry row left behind by a deleted listing would show up.
    char** table = m_DB->GetTable("select count(*) from direntries;", rows, columns);
    EXPECT_STREQ(table[1], "0");
    m_DB->FreeTable(table);
    EXPECT_EQ(m_DB->GetCacheEntry("/e"), nullptr);
}

TEST_F(CacheDBTest, ListingRowWithTooLongPathFails)
{
    const int64_t id = m_DB->AddDirectoryList("/p", nullptr, nullptr);
    // The parent is 601 characters long. Adding "/" and 421 characters gives 1023, which fits; 422
    // characters give 1024, which does not.
    const std::string parent = "/" + std::string(600, 'p');
    DirectoryEntry fits(("/x/" + std::string(1023 - parent.size() - 1, 'f')).c_str(), false, 1, 2, 3);
    DirectoryEntry tooLong(("/x/" + std::string(1023 - parent.size(), 'g')).c_str(), false, 1, 2, 3);
    // Both rows are stored from a short "/x/" path. The limit is met only on reading, when the
    // name is joined to the long parent.
    m_DB->AddUpdateDirectoryEntry(id, &fits);
    std::unique_ptr<DirectoryEntry> got(
        m_DB->GetDatabaseDirectoryEntry(id, fits.GetFileNameFromPath(), parent.c_str()));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(strlen(got->GetPath()), 1023u);
    m_DB->AddUpdateDirectoryEntry(id, &tooLong);
    std::string message;
    // The delete matters only if no exception comes; then the list would otherwise leak.
    EXPECT_EQ(ThrownCode([&] { delete m_DB->GetDatabaseDirectoryListing(id, parent.c_str()); }, &message),
              xInvalidFilename);
    EXPECT_NE(message.find("File path too long: " + parent + "/g"), std::string::npos) << message;
}

TEST_F(CacheDBTest, RenamePathMovesOnlyRowsBelowTheDirectory)
{
    // "/ab/x" begins with "/a" but is not below it, so it catches a match that forgets the slash.
    for (const char* path : {"/a", "/a/x", "/a/y/z", "/ab/x", "/b/x"}) {
        m_DB->AddFile(path, CacheEntryFile, 1, nullptr, 1);
    }
    CacheEntry* moved = m_DB->GetCacheEntry("/a/x");
    const int64_t movedID = moved->cacheID;
    m_DB->ReleaseCacheEntry(moved);
    m_DB->RenamePath("/a", "/b");
    // The row "/a" itself stays where it was; only "/a/x" and "/a/y/z" moved.
    EXPECT_EQ(Paths(CacheEntryFile), (std::vector<std::string>{"/a", "/ab/x", "/b/x", "/b/y/z"}));
    CacheEntry* entry = m_DB->GetCacheEntry("/b/x");
    EXPECT_EQ(entry->cacheID, movedID);  // the row that held /b/x before was replaced
    m_DB->ReleaseCacheEntry(entry);

    // Unlike RenamePath, this moves the one row with exactly that path. The second call also
    // replaces the row already at "/b/x".
    m_DB->UpdateCacheEntryPath("/a", "/b");
    m_DB->UpdateCacheEntryPath("/ab/x", "/b/x");
    EXPECT_EQ(Paths(CacheEntryFile), (std::vector<std::string>{"/b", "/b/x", "/b/y/z"}));
    EXPECT_EQ(ListedPaths(m_DB->GetCacheEntriesUnderPath("/b", CacheEntryFile)),
              (std::vector<std::string>{"/b/x", "/b/y/z"}));
    EXPECT_EQ(m_DB->GetCacheEntriesUnderPath("/b", CacheEntryIncomingFile), nullptr);
}

TEST_F(CacheDBTest, PatternCharactersInPathsMatchOnlyThemselves)
{
    // "/[*?]" as a pattern would match "/*", "/?" and many more; escaped it matches itself.
    const char* const paths[] = {"/[*?]/f", "/*/f", "/?/f", "/x/f", "/]/f", "/[*?]x/f"};
    for (const char* path : paths) {
        m_DB->AddFile(path, CacheEntryFile, 1, nullptr, 1);
    }
    // "/[*?]x/f" is left out as well: the escaped directory must be followed by a slash.
    EXPECT_EQ(ListedPaths(m_DB->GetCacheEntriesUnderPath("/[*?]", CacheEntryFile)),
              std::vector<std::string>{"/[*?]/f"});
    EXPECT_EQ(ListedPaths(m_DB->GetCacheEntriesUnderPath("/*", CacheEntryFile)), std::vector<std::string>{"/*/f"});
    EXPECT_EQ(ListedPaths(m_DB->GetCacheEntriesUnderPath("/?", CacheEntryFile)), std::vector<std::string>{"/?/f"});

    m_DB->RenamePath("/[*?]", "/new");
    m_DB->RenamePath("/?", "/q");
    EXPECT_EQ(Paths(CacheEntryFile), (std::vector<std::string>{"/*/f", "/[*?]x/f", "/]/f", "/new/f", "/q/f", "/x/f"}));
    // Each "*", "?" and "[" is put in brackets, which makes it a set of one character. A "]" alone
    // has no special meaning in a pattern and is copied as it is.
    EXPECT_EQ(Str(CacheDB::EscapeGlob("a*b?c[d]")), "a[*]b[?]c[[]d]");
}

TEST_F(CacheDBTest, ReplaceFileEntry)
{
    FixedClock clock(777);
    const int64_t old = m_DB->AddFile("/f", CacheEntryFile, 1, nullptr, 40);
    // The incoming row is stored under a 32-character key, not under the path it will get.
    const int64_t incoming = m_DB->AddFile("0123456789abcdef0123456789abcdef", CacheEntryIncomingFile, 1, nullptr, 12);
    const CStr etag("v2");
    int64_t oldSize = -1;
    // The incoming row takes over the path, etag, size and type, while the row that had the path
    // is deleted and returned to the caller, who must release it.
    CacheEntry* displaced = m_DB->ReplaceFileEntry("/f", incoming, &etag, 50, CacheEntryFile, oldSize);
    ASSERT_NE(displaced, nullptr);
    EXPECT_EQ(displaced->cacheID, old);
    EXPECT_EQ(displaced->size, 40);
    m_DB->ReleaseCacheEntry(displaced);
    // The size that the incoming row had before the call, 12, not the 40 of the displaced row.
    EXPECT_EQ(oldSize, 12);
    EXPECT_EQ(m_DB->GetCacheEntryByID(old), nullptr);
    CacheEntry* entry = m_DB->GetCacheEntry("/f");
    EXPECT_EQ(entry->cacheID, incoming);
    EXPECT_EQ(entry->type, CacheEntryFile);
    // The check time is renewed from the fixed clock.
    EXPECT_EQ(entry->lastCheckTime, 777);
    EXPECT_EQ(entry->size, 50);
    EXPECT_EQ(Str(entry->etag), "v2");
    m_DB->ReleaseCacheEntry(entry);

    // The path's row is the given row itself: nothing is displaced.
    EXPECT_EQ(m_DB->ReplaceFileEntry("/f", incoming, nullptr, 60, CacheEntryFile, oldSize), nullptr);
    // The previous call had set this row's size to 50, and that is what is reported before it
    // becomes 60.
    EXPECT_EQ(oldSize, 50);
    // A row that does not exist has no old size.
    EXPECT_EQ(m_DB->ReplaceFileEntry("/g", 999, nullptr, 1, CacheEntryFile, oldSize), nullptr);
    EXPECT_EQ(oldSize, 0);
}

TEST_F(CacheDBTest, FailedTransactionRollsBack)
{
    const int64_t a = m_DB->AddFile("/a", CacheEntryFile, 1, nullptr, 1);
    m_DB->AddFile("/taken", CacheEntryFile, 1, nullptr, 1);
    // The update violates the unique path: the whole transaction is undone.
    CacheEntry* entry = m_DB->GetCacheEntryByID(a);
    entry->path = "/taken";
    entry->size = 99;
    std::string message;
    EXPECT_EQ(ThrownCode([&] { m_DB->UpdateCacheEntry(entry); }, &message), xDatabaseFailure);
    // 19 is SQLite's code for a violated constraint. The message also names the statement that
    // failed.
    EXPECT_NE(message.find("UpdateCacheEntry Update CE DB error (19): "), std::string::npos) << message;
    m_DB->ReleaseCacheEntry(entry);
    // AddFile does not replace a row: a path already in use is an error.
    EXPECT_EQ(ThrownCode([&] { m_DB->AddFile("/a", CacheEntryFile, 1, nullptr, 1); }), xDatabaseFailure);
    entry = m_DB->GetCacheEntryByID(a);
    // Path and size both have their old values, so no part of the failed update was kept.
    EXPECT_EQ(Str(entry->path), "/a");
    EXPECT_EQ(entry->size, 1);
    m_DB->ReleaseCacheEntry(entry);
    // The database is usable afterwards: no transaction was left open.
    m_DB->AddFile("/c", CacheEntryFile, 1, nullptr, 1);
    // SQLite does not nest transactions, so this would fail if a failed call above had left one
    // open.
    m_DB->BeginTransaction();
    m_DB->CommitTransaction();
}

TEST_F(CacheDBTest, KeyValues)
{
    // Filled beforehand to show that a missing key leaves the output as it was.
    CStr value("untouched");
    EXPECT_FALSE(m_DB->GetKeyValue("lastarchivetime", value));
    EXPECT_EQ(Str(value), "untouched");
    m_DB->AddUpdateKeyValue("lastarchivetime", "100");
    // The quote would end a string literal if the key were pasted into the SQL text. Reading it
    // back shows that it is handled as plain data.
    m_DB->AddUpdateKeyValue("backupJob[{G'; drop table keyvalues;--}].lastStart", "200");
    m_DB->AddUpdateKeyValue("lastarchivetime", "300");
    EXPECT_TRUE(m_DB->GetKeyValue("lastarchivetime", value));
    // Adding an existing key replaced its value, 100, with 300.
    EXPECT_EQ(Str(value), "300");
    EXPECT_TRUE(m_DB->GetKeyValue("backupJob[{G'; drop table keyvalues;--}].lastStart", value));
    EXPECT_EQ(Str(value), "200");
}

// The keys of one prefix, in key order; a prefix's pattern characters match only themselves.
TEST_F(CacheDBTest, KeyValuesOfAPrefixAndTheirDeletion)
{
    // Added in reverse, so that the key order of the result cannot come from the order of
    // insertion.
    m_DB->AddUpdateKeyValue("a_b 2", "two");
    m_DB->AddUpdateKeyValue("a_b 1", "one");
    // In a LIKE pattern "_" stands for one arbitrary character, so an unescaped "a_b " would match
    // this key too.
    m_DB->AddUpdateKeyValue("axb 3", "pattern");
    m_DB->AddUpdateKeyValue("a_", "shorter");
    m_DB->AddUpdateKeyValue("lastarchivetime", "100");
    std::vector<std::pair<CStr, CStr>> found = m_DB->GetKeyValuesWithPrefix("a_b ");
    ASSERT_EQ(2u, found.size());
    EXPECT_EQ(Str(found[0].first), "a_b 1");
    EXPECT_EQ(Str(found[0].second), "one");
    EXPECT_EQ(Str(found[1].first), "a_b 2");
    // As a pattern "a%" would match four of the keys; as plain text it starts none of them.
    EXPECT_TRUE(m_DB->GetKeyValuesWithPrefix("a%").empty());

    m_DB->DeleteKeyValue("a_b 1");
    // Deleting a key that does not exist is no error.
    m_DB->DeleteKeyValue("no such key");
    found = m_DB->GetKeyValuesWithPrefix("a_b ");
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(Str(found[0].first), "a_b 2");
    CStr value;
    EXPECT_FALSE(m_DB->GetKeyValue("a_b 1", value));
    EXPECT_TRUE(m_DB->GetKeyValue("axb 3", value));
}

// One row per path: a second hold of a path, and a move onto a held path, replace its row; the
// attributes keep their NUL bytes; the rows outlive the connection.
TEST_F(CacheDBTest, HeldUploadsKeepOneRowPerPath)
{
    // Without attributes the flag keeps its default, which the rows below print as "unset".
    auto held = [](const char* path, const char* copy, int64_t size, const CStr* attributes) {
        HeldUpload upload;
        upload.path = path;
        upload.copyPath = copy;
        upload.size = size;
        upload.modifiedTime = 1700000000;
        if (attributes != nullptr) {
            upload.attributes = *attributes;
            upload.attributesSet = true;
        }
        return upload;
    };
    // Turns each row into one line of text, so that a mismatch shows the whole row at once.
    auto rows = [this] {
        std::vector<std::string> lines;
        for (const HeldUpload& upload : m_DB->GetHeldUploads()) {
            lines.push_back(Str(upload.path) + " " + Str(upload.copyPath) + " " + std::to_string(upload.size) + " " +
                            std::to_string(upload.modifiedTime) + " " + (upload.attributesSet ? "set:" : "unset:") +
                            Str(upload.attributes));
        }
        return lines;
    };
    CStr attributes;
    attributes.CoreAddChars("k\0v\0", 4);
    m_DB->PutHeldUpload(held("/a", "/c/FAILED1-a", 1, nullptr));
    // The second hold of "/a" replaces the first, copy path included. Its size, 2^40, is the
    // 1099511627776 expected below.
    m_DB->PutHeldUpload(held("/a", "/c/FAILED2-a", int64_t(1) << 40, &attributes));
    m_DB->PutHeldUpload(held("/b", "/c/FAILED1-b", 2, nullptr));
    m_DB->PutHeldUpload(held("/d", "/c/FAILED1-d", 3, nullptr));
    // The row of "/d" is dropped, and the row of "/b" takes its path while keeping its own copy
    // path and size 2.
    m_DB->MoveHeldUpload("/b", "/d");
    // Finds the row under its new path, so it must follow the move.
    m_DB->UpdateHeldUploadAttributes("/d", attributes, true);
    EXPECT_EQ((std::vector<std::string>{"/a /c/FAILED2-a 1099511627776 1700000000 set:" + std::string("k\0v\0", 4),
                                        "/d /c/FAILED1-b 2 1700000000 set:" + std::string("k\0v\0", 4)}),
              rows());
    m_DB->DeleteHeldUpload("/a");
    m_DB->Close();
    // A new object on the same file, so what it returns can come only from the disk.
    m_DB.reset(new CacheDB());
    m_DB->Open(m_Path.c_str());
    EXPECT_EQ((std::vector<std::string>{"/d /c/FAILED1-b 2 1700000000 set:" + std::string("k\0v\0", 4)}), rows());
}

// A held-upload statement that SQLite refuses leaves as xDatabaseFailure naming the statement
// that failed.
TEST_F(CacheDBTest, FailedHeldUploadStatementsThrowWithTheirNames)
{
    HeldUpload upload;
    upload.path = "/a";
    upload.copyPath = "/c/FAILED1-a";
    m_DB->PutHeldUpload(upload);
    // With the table gone, each statement below fails with SQLite's general error, code 1.
    m_DB->Exec("drop table helduploads;");
    // Each call is paired with the name its message must carry. The calls are kept as functions so
    // that ThrownCode can run them one at a time.
    const std::vector<std::pair<std::string, std::function<void()>>> statements = {
        {"GetHeldUploads", [&] { m_DB->GetHeldUploads(); }},
        {"PutHeldUpload", [&] { m_DB->PutHeldUpload(upload); }},
        {"DeleteHeldUpload", [&] { m_DB->DeleteHeldUpload("/a"); }},
        {"MoveHeldUpload", [&] { m_DB->MoveHeldUpload("/a", "/b"); }},
        {"UpdateHeldUploadAttributes", [&] { m_DB->UpdateHeldUploadAttributes("/a", CStr("k"), true); }},
    };
    for (const auto& statement : statements) {
        std::string message;
        EXPECT_EQ(ThrownCode(statement.second, &message), xDatabaseFailure) << statement.first;
        EXPECT_NE(message.find(statement.first + " DB error (1): no such table"), std::string::npos) << message;
    }
}

TEST_F(CacheDBTest, QueuedOperationsPersistInOrder)
{
    // The operation types are cast from bare numbers: the test needs only that they come back
    // unchanged.
    QueuedOperation upload;
    const CStr attributes = Bytes(std::string("k\0v\0", 4));
    // Set beforehand to show that Init clears it.
    upload.inProgress = true;
    upload.Init(static_cast<OperationType>(2), "/dst", "0123456789abcdef0123456789abcdef", int64_t(1) << 40,
                &attributes);
    EXPECT_FALSE(upload.inProgress);
    EXPECT_TRUE(upload.attributesSet);
    QueuedOperation remove;
    // No source path and no attributes: the path reads back as an empty string, and the attributes
    // flag stays off until the update below.
    remove.Init(static_cast<OperationType>(5), "/gone", nullptr, 0, nullptr);
    EXPECT_FALSE(remove.attributesSet);

    const int64_t first = m_DB->AddQueuedOperation(&upload);
    const int64_t second = m_DB->AddQueuedOperation(&remove);
    // AddQueuedOperation also writes the new ID into the operation it was given.
    EXPECT_EQ(upload.operationID, first);
    EXPECT_EQ(remove.operationID, second);
    // IDs grow with each insert, and the reopened database lists the operations in that order.
    EXPECT_LT(first, second);

    m_DB->UpdateQueuedOperationAttributes(second, &attributes, true);
    m_DB->Close();
    CacheDB reopened;
    reopened.Open(m_Path.c_str());
    QueuedOperationPool pool(4, 25);
    QueuedOperationList list(false, 4, 50);
    // The operations come from the pool and the list only refers to them, so they have to go back
    // to the pool.
    reopened.GetQueuedOperations(&list, &pool);
    ASSERT_EQ(list.Count(), 2);
    QueuedOperation* a = list.GetAt(0);
    EXPECT_EQ(a->operationID, first);
    EXPECT_EQ(a->operationType, static_cast<OperationType>(2));
    EXPECT_EQ(Str(a->path), "/dst");
    EXPECT_EQ(Str(a->srcpath), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(a->fileSize, int64_t(1) << 40);
    EXPECT_EQ(Str(a->attributes), std::string("k\0v\0", 4));
    EXPECT_TRUE(a->attributesSet);
    QueuedOperation* b = list.GetAt(1);
    EXPECT_EQ(b->operationID, second);
    EXPECT_EQ(Str(b->srcpath), "");
    EXPECT_EQ(Str(b->attributes), std::string("k\0v\0", 4));
    EXPECT_TRUE(b->attributesSet);

    reopened.DeleteQueuedOperation(first);
    // The release comes before Clear, which with false only forgets the pointers; afterwards there
    // would be no way to reach them.
    for (int i = 0; i < list.Count(); ++i) {
        pool.Release(list.GetAt(i));
    }
    list.Clear(false);
    reopened.GetQueuedOperations(&list, &pool);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.GetAt(0)->operationID, second);
    pool.Release(list.GetAt(0));
}

// Overwrites every page after the first (which holds the schema) so that opening works but the
// first query of a table reads damaged pages.
void DamagePagesAfterTheFirst(const std::string& path)
{
    // Opened for update, as mode "wb" would truncate the file and lose the first page.
    FILE* file = fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    fseek(file, 0, SEEK_END);
    const long size = ftell(file);
    // A file of one page has nothing to damage. 4096 is the page size that the schema test checks.
    ASSERT_GT(size, 4096);
    std::vector<char> garbage(static_cast<size_t>(size - 4096), '\x5a');
    fseek(file, 4096, SEEK_SET);
    fwrite(garbage.data(), 1, garbage.size(), file);
    fclose(file);
}

TEST_F(CacheDBTest, CorruptDatabaseIsRemoved)
{
    // Enough rows to spread the table and its index over several pages behind the first.
    for (int i = 0; i < 200; ++i) {
        m_DB->AddFile(("/file-" + std::to_string(i)).c_str(), CacheEntryFile, 1, nullptr, i);
    }
    // Closing the last connection moves the write-ahead log into the main file. Otherwise the log
    // could still supply intact pages after the damage.
    m_DB->Close();
    DamagePagesAfterTheFirst(m_Path);

    CacheDB damaged;
    damaged.Open(m_Path.c_str());
    std::string message;
    // Open read only what the intact first page allows; the damage appears when this lookup
    // reaches the table. The 11 in the message is SQLite's code for a corrupt database.
    EXPECT_EQ(ThrownCode([&] { damaged.GetCacheEntry("/file-7"); }, &message), xDatabaseCorrupt);
    EXPECT_NE(message.find("The cache database has been detected as corrupt.  Please restart Corvane to rebuild the "
                           "database. (GetCacheEntry, 11)"),
              std::string::npos)
        << message;
    // The file is deleted as part of handling the error, before Close is called, and no renamed
    // copy or log is left behind.
    EXPECT_FALSE(Exists(m_Path));
    EXPECT_FALSE(Exists(m_Path + ".corrupt"));
    EXPECT_FALSE(Exists(m_Path + "-wal"));
    damaged.Close();

    // The next start builds a new, empty database.
    CacheDB fresh;
    fresh.Open(m_Path.c_str());
    // The row from before is gone: the file is rebuilt empty, not repaired.
    EXPECT_EQ(fresh.GetCacheEntry("/file-7"), nullptr);
}

TEST_F(CacheDBTest, FileThatIsNoDatabaseIsRemovedAtOpen)
{
    m_DB->Close();
    FILE* file = fopen(m_Path.c_str(), "wb");
    // Two pages' worth of bytes that do not begin with SQLite's file header.
    const std::string junk(8192, 'j');
    fwrite(junk.data(), 1, junk.size(), file);
    fclose(file);
    CacheDB damaged;
    std::string message;
    EXPECT_EQ(ThrownCode([&] { damaged.Open(m_Path.c_str()); }, &message), xDatabaseCorrupt);
    // 26 is SQLite's code for a file that is not a database. SQLite reads the file at the first
    // statement, so the error names the table creation inside Open.
    EXPECT_NE(message.find("(CreateDatabaseTables, 26)"), std::string::npos) << message;
    EXPECT_FALSE(Exists(m_Path));
    // Since the bad file was deleted, a new object can open the same path at once.
    CacheDB fresh;
    fresh.Open(m_Path.c_str());
    EXPECT_TRUE(fresh.IsOpen());
}

}  // namespace
