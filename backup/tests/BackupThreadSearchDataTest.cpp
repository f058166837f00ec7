// The file list of a backup run: shared folder strings, the exact XML form and its reading
// (hostile names and bad indices included), and filling it from a walk of a real folder tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "BackupDirectorySearch.h"
#include "BackupThreadSearchData.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "DiskTestUtil.h"
#include "FoundationTestUtil.h"
#include "VelmorTime.h"
#include "VelmorXML.h"

namespace {

using disktest::ThrownCode;

// Copies by the reported length rather than up to the first zero byte, so a comparison covers
// everything SaveToXML wrote.
std::string Saved(BackupThreadSearchData& list)
{
    CStr out;
    list.SaveToXML(out);
    return std::string(out.GetString(), out.Len());
}

// Reads `text` into `list`; the code of the CVException thrown (0: none), its message in
// `message`.
int Load(BackupThreadSearchData& list, const std::string& text, std::string* message = nullptr)
{
    VXMLDoc document;
    // Only a return of 1 counts as parsed. Malformed text records a test failure of its own, so a
    // typo in a test document cannot pass for a refusal by LoadFromXML.
    if (document.ParseDocument(text.c_str(), false) != 1) {
        ADD_FAILURE() << "not well-formed: " << text;
        return -1;
    }
    // The parsed document is destroyed when this function returns, while the tests read names and
    // folders afterwards, so the list must not keep pointers into it.
    return ThrownCode([&] { list.LoadFromXML(document.GetRootElement()); }, message);
}

// The fixed arguments (download, true, true) are the opposite of what an entry holds after
// LoadFromXML (upload, false, false), which lets the tests tell a stored value from a value set by
// the reader.
BackupFile* Add(BackupThreadSearchData& list, const char* local, const char* remote, const char* name, int64_t size = 1,
                int64_t previous = 0, int64_t time = 0, FileStatus status = FileStatusUnknown)
{
    return list.AddFile(local, remote, name, size, previous, time, status, SyncDirectionDownload, true, true);
}

TEST(BackupThreadSearchDataTest, FilesOfOneFolderShareTheFolderStrings)
{
    BackupThreadSearchData list(nullptr, false);
    // An array rather than a literal, so its address certainly differs from the one passed for b.
    // The strings of a and b can then be shared only by comparing text, not pointers.
    char local[] = "/home/u/docs";
    BackupFile* a = Add(list, local, "/B/docs", "a.txt");
    BackupFile* b = Add(list, "/home/u/docs", "/B/docs", "b.txt");
    BackupFile* c = Add(list, "/home/u/other", "/B/docs", "c.txt");
    BackupFile* d = Add(list, "/home/u/docs", "/B/docs", "d.txt");
    ASSERT_TRUE(a && b && c && d);
    EXPECT_NE(a->localPath, local);  // a copy, not the caller's text
    EXPECT_EQ(a->localPath, b->localPath);
    EXPECT_EQ(a->remotePath, b->remotePath);
    EXPECT_STREQ(c->localPath, "/home/u/other");
    // The local and remote folders are matched separately: c has a new local folder but still
    // shares the remote string of b, and through it that of a.
    EXPECT_EQ(c->remotePath, a->remotePath);
    EXPECT_NE(d->localPath, a->localPath);  // only the previous file's strings are shared
    EXPECT_STREQ(d->localPath, "/home/u/docs");
    EXPECT_NE(a->filename, b->filename);
    EXPECT_EQ(list.files.Count(), 4);
    EXPECT_EQ(d->syncDirection, SyncDirectionDownload);
    EXPECT_TRUE(d->syncFlag && d->isDirectory);
}

// The indices count from 0 in order of first use, remote before local. The first file adds entries
// 0 and 1, the second reuses both, the third adds 2 and 3, and the fourth finds its one text at 2
// for both folders. In the escaped texts "&", "<" and both quotes are replaced, while ">" stays as
// it is.
const char kFourFiles[] =
    "<backupThreadSearchData totalBackupSize=\"5000000030\" progress=\"7\" startTime=\"1700000000\">"
    "<fileList>"
    "<file localPath=\"1\" remotePath=\"0\" filename=\"a.txt\" fileSize=\"10\" previousSize=\"0\" "
    "modifiedTime=\"1600000000\" fileStatus=\"2\" />"
    "<file localPath=\"1\" remotePath=\"0\" filename=\"b &amp; &lt;c> &quot;d&quot; &apos;e&apos;.txt\" "
    "fileSize=\"20\" previousSize=\"5\" modifiedTime=\"-1\" fileStatus=\"3\" />"
    "<file localPath=\"3\" remotePath=\"2\" filename=\"big.iso\" fileSize=\"5000000000\" previousSize=\"0\" "
    "modifiedTime=\"0\" fileStatus=\"4\" />"
    "<file localPath=\"2\" remotePath=\"2\" filename=\"same\" fileSize=\"0\" previousSize=\"0\" "
    "modifiedTime=\"0\" fileStatus=\"1\" />"
    "</fileList><strings>"
    "<s>/B/home-u</s><s>/home/u</s><s>/B/home-u/docs &amp; more</s><s>/home/u/docs &amp; more</s>"
    "</strings></backupThreadSearchData>";

TEST(BackupThreadSearchDataTest, XMLFormIsExactAndReadsBack)
{
    BackupThreadSearchData empty(nullptr, false);
    // The constructor takes the start time from the clock, so it is overwritten here to make the
    // saved text predictable.
    empty.startTime = 5;
    // Both child elements are written even when empty, because the reader refuses a document that
    // lacks either one.
    EXPECT_EQ(Saved(empty), "<backupThreadSearchData totalBackupSize=\"0\" progress=\"0\" startTime=\"5\">"
                            "<fileList></fileList><strings></strings></backupThreadSearchData>");

    BackupThreadSearchData list(nullptr, true);
    // The total is a field of its own that AddFile leaves alone. The sizes below add up to the
    // same figure (10 + 20 + 5000000000 + 0), so the saved number would be doubled if adding a
    // file also counted it.
    list.totalBackupSize = 5000000030LL;
    list.progress = 7;
    list.startTime = 1700000000;
    Add(list, "/home/u", "/B/home-u", "a.txt", 10, 0, 1600000000, FileStatusNew);
    Add(list, "/home/u", "/B/home-u", "b & <c> \"d\" 'e'.txt", 20, 5, -1, FileStatusModified);
    // This size does not fit in 32 bits, so it fails the comparison if any step of writing or
    // reading narrows it.
    Add(list, "/home/u/docs & more", "/B/home-u/docs & more", "big.iso", 5000000000LL, 0, 0, FileStatusExisting);
    // A local folder whose text equals a remote folder uses the same entry of the table.
    Add(list, "/B/home-u/docs & more", "/B/home-u/docs & more", "same", 0, 0, 0, FileStatusUnknown);
    EXPECT_EQ(Saved(list), kFourFiles);

    BackupThreadSearchData back(nullptr, false);
    ASSERT_EQ(Load(back, kFourFiles), 0);
    EXPECT_EQ(back.totalBackupSize, 5000000030LL);
    EXPECT_EQ(back.progress, 7);
    EXPECT_EQ(back.startTime, 1700000000);
    ASSERT_EQ(back.files.Count(), 4);
    BackupFile* first = back.files.GetFirst();
    BackupFile* second = first->m_Next[0];
    BackupFile* third = second->m_Next[0];
    EXPECT_STREQ(first->localPath, "/home/u");
    EXPECT_STREQ(first->remotePath, "/B/home-u");
    EXPECT_EQ(first->localPath, second->localPath);  // one copy per folder
    EXPECT_STREQ(second->filename, "b & <c> \"d\" 'e'.txt");
    EXPECT_EQ(second->fileSize, 20);
    EXPECT_EQ(second->previousSize, 5);
    EXPECT_EQ(second->modifiedTime, -1);
    EXPECT_EQ(second->fileStatus, FileStatusModified);
    EXPECT_EQ(third->fileSize, 5000000000LL);
    EXPECT_STREQ(third->localPath, "/home/u/docs & more");
    // Direction, sync flag and directory flag have no attribute in the XML. The entries were added
    // with download, true and true, and come back with these fixed values instead, so a caller
    // must not expect them to survive saving.
    for (BackupFile* file = first; file != nullptr; file = file->m_Next[0]) {
        EXPECT_EQ(file->syncDirection, SyncDirectionUpload);
        EXPECT_FALSE(file->syncFlag);
        EXPECT_FALSE(file->isDirectory);
    }
    // Saving the loaded list again shows that the string table is rebuilt with the same entries in
    // the same order, not just that the fields match.
    EXPECT_EQ(Saved(back), kFourFiles);
}

// Names are bytes: quotes, markup characters, control characters and bytes that are not UTF-8,
// in names and folders, come back exactly through the written and parsed form.
TEST(BackupThreadSearchDataTest, HostileNamesRoundTrip)
{
    // Tab, line feed and carriage return need escaping because an XML parser normalises them when
    // they appear raw. The names that look like character references must have their "&" escaped,
    // or they would come back as the character they refer to.
    const std::vector<std::string> names = {
        "q\"uo'te", "<tag>&amp;", "ctl\x01\x02\x1f", "tab\tline\nret\rend", "latin\xe9\xff", "]]>",
        "&#x1;",    "&#xdce9;",   "&#38;",           "\xef\xbf\xbe",        "trail ",
    };
    BackupThreadSearchData list(nullptr, false);
    for (const std::string& name : names) {
        // Putting the name into the folders as well sends it through both places where text is
        // stored: an attribute value for the file name and element content for the string table.
        const std::string local = "/home/" + name;
        const std::string remote = "/B/" + name;
        ASSERT_NE(Add(list, local.c_str(), remote.c_str(), name.c_str(), 3, 0, 9, FileStatusNew), nullptr);
    }
    const std::string text = Saved(list);
    BackupThreadSearchData back(nullptr, false);
    ASSERT_EQ(Load(back, text), 0) << text;
    // A fatal check, because the loop below takes one step along the list per name and would
    // follow a null pointer if entries were missing.
    ASSERT_EQ(back.files.Count(), static_cast<int>(names.size()));
    BackupFile* file = back.files.GetFirst();
    for (const std::string& name : names) {
        EXPECT_EQ(std::string(file->filename), name);
        EXPECT_EQ(std::string(file->localPath), "/home/" + name);
        EXPECT_EQ(std::string(file->remotePath), "/B/" + name);
        file = file->m_Next[0];
    }
    EXPECT_EQ(Saved(back), text);
}

TEST(BackupThreadSearchDataTest, IndexOutsideTheStringTableFailsTheRead)
{
    const std::string head = "<backupThreadSearchData totalBackupSize=\"1\" progress=\"0\" startTime=\"0\"><fileList>"
                             "<file localPath=\"1\" remotePath=\"0\" filename=\"ok\" fileSize=\"1\" previousSize=\"0\" "
                             "modifiedTime=\"0\" fileStatus=\"1\" />";
    // The table has two entries, so 0 and 1 are the valid indices. It stands after the file list,
    // so the reader cannot resolve the folders by going through the document in plain order.
    const std::string tail = "</fileList><strings><s>/B</s><s>/l</s></strings></backupThreadSearchData>";
    struct Row {
        const char* entry;
        const char* message;
    };
    // The message gives the local index, the remote index and the table size. Index 2 is the first
    // one past the end of the two entries, and each side is tried below and above the range while
    // the other stays valid.
    const Row rows[] = {
        {"<file localPath=\"-1\" remotePath=\"0\" filename=\"x\" />", "Invalid string array index: -1 0 vs 2"},
        {"<file localPath=\"2\" remotePath=\"0\" filename=\"x\" />", "Invalid string array index: 2 0 vs 2"},
        {"<file localPath=\"0\" remotePath=\"2\" filename=\"x\" />", "Invalid string array index: 0 2 vs 2"},
        {"<file localPath=\"0\" remotePath=\"-7\" filename=\"x\" />", "Invalid string array index: 0 -7 vs 2"},
        // Far beyond 32 bits: never a read outside the table.
        {"<file localPath=\"99999999999\" remotePath=\"0\" filename=\"x\" />", nullptr},
    };
    for (const Row& row : rows) {
        BackupThreadSearchData list(nullptr, false);
        std::string message;
        const int code = Load(list, head + row.entry + tail, &message);
        EXPECT_EQ(code, xXMLParseFailed) << row.entry;
        // The oversized index has no expected text, so for that row only the exception code is
        // checked.
        if (row.message != nullptr) {
            EXPECT_EQ(message, row.message);
        }
        // What was read before the bad entry stays.
        ASSERT_EQ(list.files.Count(), 1);
        // A failed read is not rolled back: a caller that catches the exception holds a partly
        // filled list.
        EXPECT_STREQ(list.files.GetFirst()->filename, "ok");
    }

    // Without a table every index is outside it; a missing attribute reads as 0.
    BackupThreadSearchData list(nullptr, false);
    std::string message;
    // The strings element is present but empty, so the refusal comes from the index check and not
    // from the check for a missing element.
    EXPECT_EQ(Load(list,
                   "<backupThreadSearchData><fileList><file filename=\"x\" /></fileList><strings />"
                   "</backupThreadSearchData>",
                   &message),
              xXMLParseFailed);
    EXPECT_EQ(message, "Invalid string array index: 0 0 vs 0");
}

TEST(BackupThreadSearchDataTest, DocumentWithoutFileListOrStringsIsRefused)
{
    // The first document lacks the strings, the second the file list and the third both. An empty
    // element is accepted where a missing one is not.
    for (const char* text : {
             "<backupThreadSearchData><fileList /></backupThreadSearchData>",
             "<backupThreadSearchData><strings><s>/a</s></strings></backupThreadSearchData>",
             "<backupThreadSearchData />",
         }) {
        BackupThreadSearchData list(nullptr, false);
        EXPECT_EQ(Load(list, text), xXMLParseFailed) << text;
        EXPECT_EQ(list.files.Count(), 0);
    }
    // Missing numbers and names read as 0 and empty.
    BackupThreadSearchData list(nullptr, false);
    // Both folder indices default to 0, which is valid here because the table has one entry, so
    // the file gets "/a" as its local folder.
    ASSERT_EQ(Load(list, "<backupThreadSearchData><fileList><file /></fileList><strings><s>/a</s></strings>"
                         "</backupThreadSearchData>"),
              0);
    ASSERT_EQ(list.files.Count(), 1);
    EXPECT_STREQ(list.files.GetFirst()->filename, "");
    EXPECT_STREQ(list.files.GetFirst()->localPath, "/a");
    // Value 0 of the enum is not FileStatusUnknown, which is written as 1, so an entry without a
    // status does not load as unknown.
    EXPECT_EQ(list.files.GetFirst()->fileStatus, FileStatusResourceFork);
    EXPECT_EQ(list.totalBackupSize, 0);
}

TEST(BackupThreadSearchDataTest, ElapsedTimeFollowsTheClock)
{
    // The clock has to be replaced before the list is built, since the constructor reads the time.
    disktest::SettableClock clock(1700000000);
    BackupThreadSearchData list(nullptr, false);
    EXPECT_EQ(list.startTime, 1700000000);
    clock.Set(1700000090);
    EXPECT_EQ(list.GetElapsedTime(), 90);
    // The elapsed time is the clock minus the start time: 1700000090 - 1700000000 gives 90, and
    // after the reset moves the start to 1700000090 it gives 0.
    list.ResetStartTime();
    EXPECT_EQ(list.GetElapsedTime(), 0);
}

// ---------------------------------------------------------------------------------------------
// Filling the list from a walk

class EnumerateJobFilesTest : public ::testing::Test {
protected:
    // Builds a tree in which three files qualify, with 3 + 5 + 6 = 14 bytes. The pattern "*.tmp"
    // drops skip.tmp, and the excluded folder "cache" drops x.bin, so any wrongly included file
    // changes the total as well as the rows.
    void SetUp() override
    {
        root = folder.Path() + "/home-u";
        // The empty name creates the root itself. It must come first, because mkdir makes one
        // level at a time and everything else lies below it.
        MakeFolder("");
        MakeFile("a.txt", 3, 1600000000);
        MakeFile("skip.tmp", 4, 0);
        MakeFolder("docs");
        MakeFile("docs/b.txt", 5, 1600000001);
        MakeFolder("docs/sub");
        MakeFile("docs/sub/c.txt", 6, 1600000002);
        MakeFolder("cache");
        MakeFile("cache/x.bin", 7, 0);
        dir.directoryName.value = root.c_str();
        dir.basePath.value = "/Backups/host/home-u/";
        dir.includeType.value = IncludeAllFiles;
        dir.includeSubdirs.value = true;
        dir.excludeFilesWildcard.values.Append("*.tmp");
        dir.excludeDirectories.values.Append("cache");
    }
    // Parents must be created before their children. A fatal assertion in this helper leaves only
    // the helper, so the calling test carries on with the failure recorded.
    void MakeFolder(const std::string& relative)
    {
        ASSERT_EQ(mkdir((root + (relative.empty() ? "" : "/" + relative)).c_str(), 0700), 0) << relative;
    }
    void MakeFile(const std::string& relative, size_t size, int64_t time)
    {
        const std::string path = root + "/" + relative;
        ASSERT_TRUE(testutil::WriteFile(path, std::string(size, 'x')));
        // The times are set after the write, which would otherwise stamp the file with the current
        // time. Access and modification time get the same value.
        struct utimbuf times = {static_cast<time_t>(time), static_cast<time_t>(time)};
        ASSERT_EQ(utime(path.c_str(), &times), 0);
    }

    typedef std::tuple<std::string, std::string, std::string, int64_t, int64_t> Row;
    // (local folder below the root, remote folder, name, size, time), sorted.
    std::vector<Row> Rows(BackupThreadSearchData& list)
    {
        // Sorted because the order in which a folder lists its entries is not fixed by the
        // platform.
        std::vector<Row> rows;
        for (BackupFile* file = list.files.GetFirst(); file != nullptr; file = file->m_Next[0]) {
            std::string local = file->localPath;
            // The root prefix is checked and then cut off, since the temporary folder differs
            // between runs. A file directly in the root therefore has an empty first column.
            EXPECT_EQ(local.compare(0, root.size(), root), 0) << local;
            // The walk only records what it finds: comparing with an earlier backup is no part of
            // it, so the status stays unknown and the previous size 0.
            EXPECT_EQ(file->fileStatus, FileStatusUnknown);
            EXPECT_EQ(file->previousSize, 0);
            rows.emplace_back(local.substr(root.size()), file->remotePath, file->filename, file->fileSize,
                              file->modifiedTime);
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    testutil::TempDir folder;
    std::string root;
    BackupDirectoryConfig dir;
};

TEST_F(EnumerateJobFilesTest, MapsLocalFoldersBelowTheBase)
{
    // The list is given the address of this variable, so it is declared first and outlives the
    // list.
    std::atomic<AbortOperationReason> reason{AbortReasonNone};
    BackupDirectorySearch search(&dir, false);
    BackupThreadSearchData list(&reason, true);
    EXPECT_TRUE(list.EnumerateJobFiles(&search));
    const std::vector<Row> expected = {
        Row{"", "/Backups/host/home-u", "a.txt", 3, 1600000000},
        Row{"/docs", "/Backups/host/home-u/docs", "b.txt", 5, 1600000001},
        Row{"/docs/sub", "/Backups/host/home-u/docs/sub", "c.txt", 6, 1600000002},
    };
    EXPECT_EQ(Rows(list), expected);
    EXPECT_EQ(list.totalBackupSize, 14);
    // Progress is measured in bytes, so its maximum equals the total size and not the number of
    // files.
    EXPECT_EQ(list.GetMaxProgress(), 14);

    // The same with the folder named with a trailing "/" and a base without one.
    dir.directoryName.value = (root + "/").c_str();
    dir.basePath.value = "/Backups/host/home-u";
    // A new search is built after the settings change. Whichever side carries the "/", the remote
    // folders must come out the same, with no doubled or missing separator.
    BackupDirectorySearch again(&dir, false);
    BackupThreadSearchData second(&reason, true);
    EXPECT_TRUE(second.EnumerateJobFiles(&again));
    std::vector<Row> rows;
    for (BackupFile* file = second.files.GetFirst(); file != nullptr; file = file->m_Next[0]) {
        // The local folder is left empty because its text is not compared here; the rows then sort
        // by remote folder, which the indexed checks below rely on.
        rows.emplace_back("", file->remotePath, file->filename, file->fileSize, file->modifiedTime);
    }
    std::sort(rows.begin(), rows.end());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(std::get<1>(rows[0]), "/Backups/host/home-u");
    EXPECT_EQ(std::get<1>(rows[1]), "/Backups/host/home-u/docs");
    EXPECT_EQ(std::get<1>(rows[2]), "/Backups/host/home-u/docs/sub");
}

// A backslash is a character of a local name here: the folder "x\y" is not the folder y
// inside x, and the two must not share a remote folder.
TEST_F(EnumerateJobFilesTest, BackslashInAFolderNameIsKept)
{
    // The escape in the source stands for a single backslash in the name on disk.
    MakeFolder("x\\y");
    MakeFile("x\\y/f.txt", 1, 0);
    MakeFolder("x");
    MakeFolder("x/y");
    MakeFile("x/y/f.txt", 2, 0);
    BackupDirectorySearch search(&dir, false);
    // A null reason pointer is allowed: the walk then has no abort reason to consult and runs to
    // its end.
    BackupThreadSearchData list(nullptr, true);
    EXPECT_TRUE(list.EnumerateJobFiles(&search));
    std::vector<std::string> remotes;
    for (BackupFile* file = list.files.GetFirst(); file != nullptr; file = file->m_Next[0]) {
        // The files made by SetUp are in the list too, so only the two added here are picked out.
        if (strcmp(file->filename, "f.txt") == 0) {
            remotes.push_back(file->remotePath);
        }
    }
    std::sort(remotes.begin(), remotes.end());
    // The "/" form comes first because "/" has a lower byte value than the backslash.
    EXPECT_EQ(remotes, (std::vector<std::string>{"/Backups/host/home-u/x/y", "/Backups/host/home-u/x\\y"}));
}

// Remote folders are never cut short: two deep folders that differ only far down must not
// land in one remote folder.
TEST_F(EnumerateJobFilesTest, LongFolderPathsAreKeptWhole)
{
    // Five levels of 200 characters and four separators make 1004. With the 21 characters of
    // "/Backups/host/home-u/" the remote folder reaches 1025 before "/one" or "/two" begins, so a
    // cut at 1024 would make both the same.
    const std::string level(200, 'd');
    std::string relative;
    for (int i = 0; i < 5; ++i) {
        // Each level is created at once, as its parent must exist first. The separator is left off
        // the first level because MakeFolder puts its own "/" in front.
        relative += (i == 0 ? "" : "/") + level;
        MakeFolder(relative);
    }
    MakeFolder(relative + "/one");
    MakeFolder(relative + "/two");
    MakeFile(relative + "/one/f", 1, 0);
    MakeFile(relative + "/two/f", 2, 0);
    BackupDirectorySearch search(&dir, false);
    BackupThreadSearchData list(nullptr, true);
    EXPECT_TRUE(list.EnumerateJobFiles(&search));
    std::vector<std::string> remotes;
    for (BackupFile* file = list.files.GetFirst(); file != nullptr; file = file->m_Next[0]) {
        if (strcmp(file->filename, "f") == 0) {
            remotes.push_back(file->remotePath);
        }
    }
    std::sort(remotes.begin(), remotes.end());
    const std::string base = "/Backups/host/home-u/" + relative;
    EXPECT_EQ(remotes, (std::vector<std::string>{base + "/one", base + "/two"}));
}

// Sets the owner's abort reason as the walk reports its second included file.
class AbortingList : public BackupThreadSearchData {
public:
    explicit AbortingList(std::atomic<AbortOperationReason>* reason)
        : BackupThreadSearchData(reason, true), m_Reason(reason)
    {
    }
    void OnFile(const char* folder, VFoundFile* file, BackupFileIncludeState state, bool& abort) override
    {
        // The state is tested first, so excluded files do not advance the counter.
        if (state == fileIncluded && ++m_Seen == 2) {
            *m_Reason = AbortReasonCanceled;
        }
        // The base class runs after the reason is set, so it sees the abort within this same call
        // and does not add the second file.
        BackupThreadSearchData::OnFile(folder, file, state, abort);
    }

private:
    std::atomic<AbortOperationReason>* m_Reason;
    int m_Seen = 0;
};

TEST_F(EnumerateJobFilesTest, StopsWhenTheAbortReasonIsSet)
{
    std::atomic<AbortOperationReason> reason{AbortReasonNone};
    BackupDirectorySearch search(&dir, false);
    AbortingList list(&reason);
    EXPECT_FALSE(list.EnumerateJobFiles(&search));
    // The file added before the abort stays. Only the count is checked, because which file comes
    // first depends on the folder order.
    EXPECT_EQ(list.files.Count(), 1);

    reason = AbortReasonTimeLimitExceeded;
    BackupThreadSearchData stopped(&reason, true);
    // With a reason already set, nothing is added or counted. The same search object is used again
    // after its stopped walk.
    EXPECT_FALSE(stopped.EnumerateJobFiles(&search));
    EXPECT_EQ(stopped.files.Count(), 0);
    EXPECT_EQ(stopped.totalBackupSize, 0);
}

}  // namespace
