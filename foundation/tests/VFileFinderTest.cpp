// Directory listing and tree walks with VFileFinder, and the VFoundFile record with its XML
// form, on real folder trees in a temporary folder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/fs.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "FoundationTestUtil.h"
#include "LinkSwapLoop.h"
#include "VFileFinder.h"
#include "VXRMethodResponse.h"
#include "VelmorXML.h"

using testutil::TempDir;

namespace {

// A failed ASSERT leaves only this helper. The failure is recorded, but the calling test goes on.
void MakeDir(const std::string& path)
{
    ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path;
}

void MakeFile(const std::string& path, const std::string& content = "x")
{
    ASSERT_TRUE(testutil::WriteFile(path, content)) << path;
}

// Runs one complete listing through FindFirst and FindNext until null. The names go into a set
// because a directory has no defined order, and a failed insert exposes an entry reported twice.
std::set<std::string> ListNames(const std::string& path, const char* pattern, bool directories, bool links,
                                bool specials)
{
    std::set<std::string> names;
    VFileFinder finder;
    for (VFoundFile* entry = finder.FindFirst(path.c_str(), pattern, directories, links, specials); entry != nullptr;
         entry = finder.FindNext()) {
        EXPECT_TRUE(names.insert(entry->fileName).second) << "reported twice: " << entry->fileName;
    }
    return names;
}

// Records every callback as one line: "F dir name", "D dir name", "R dir name", or "C dir name"
// for a folder that changed before it was entered.
class RecordingCallbacks : public VFileFinderCallbacks {
public:
    // The recorder returns true from its reports, so a test stops a walk only through cancel.
    bool OnFile(const char* directory, VFoundFile* entry, bool& cancel) override
    {
        Record("F", directory, entry, cancel);
        return true;
    }
    bool OnDirectory(const char* directory, VFoundFile* entry, bool& cancel) override
    {
        Record("D", directory, entry, cancel);
        return true;
    }
    // The check is recorded first, then the hook may alter the tree, and only then is the decision
    // made. The hook thus runs after the folder was listed but before the walk enters it. Without
    // a descend function each folder is accepted.
    bool CheckRecursion(const char* directory, VFoundFile* entry, bool& cancel) override
    {
        Record("R", directory, entry, cancel);
        if (beforeDescent) {
            beforeDescent(directory, entry->fileName);
        }
        return descend == nullptr || descend(directory, entry->fileName);
    }
    void OnDirectoryChanged(const char* directory, VFoundFile* entry, bool& cancel) override
    {
        Record("C", directory, entry, cancel);
    }

    std::vector<std::string> events;
    std::string cancelAt;  // the event line at which cancel is set
    // A plain function pointer takes only lambdas without captures, so a test that needs outside
    // data here has to keep it in a static variable. The hook below is a std::function and may
    // capture.
    bool (*descend)(const std::string& directory, const std::string& name) = nullptr;
    // Runs between the listing of a folder and the walk's descent into it.
    std::function<void(const std::string& directory, const std::string& name)> beforeDescent;

private:
    // The whole line is compared, so a test can cancel at one exact event. The flag is only ever
    // set here, never cleared, and the line is stored before that, so the cancelling event is
    // itself in the list.
    void Record(const char* kind, const char* directory, VFoundFile* entry, bool& cancel)
    {
        events.push_back(std::string(kind) + " " + directory + " " + entry->fileName);
        if (events.back() == cancelAt) {
            cancel = true;
        }
    }
};

// Takes a copy, so the recorded order stays available to tests that also check positions.
std::vector<std::string> Sorted(std::vector<std::string> lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A small tree:
//   top/a.txt  top/.hidden  top/sub/  top/sub/b.txt  top/sub/deeper/  top/sub/deeper/c.txt
//   top/empty/  top/dirlink -> top/sub  top/fifo
void MakeTree(const std::string& top)
{
    MakeDir(top);
    MakeFile(top + "/a.txt");
    MakeFile(top + "/.hidden");
    MakeDir(top + "/sub");
    MakeFile(top + "/sub/b.txt");
    MakeDir(top + "/sub/deeper");
    MakeFile(top + "/sub/deeper/c.txt");
    MakeDir(top + "/empty");
    // The link points to a folder inside the same tree, so a walk that followed it would report
    // the contents of sub a second time.
    ASSERT_EQ(0, symlink((top + "/sub").c_str(), (top + "/dirlink").c_str()));
    ASSERT_EQ(0, mkfifo((top + "/fifo").c_str(), 0600));
}

// Reads the records of a "<foundFiles>" list the way the monitor does.
std::vector<VFoundFile> ReadList(CStr text)
{
    std::vector<VFoundFile> records;
    // The caller owns the list and each record taken from it. Records are copied out and deleted
    // one by one until RemoveFirst gives null, and then the empty list is deleted.
    VelmorList<VFoundFile, VNullMutex, 0>* list = ParseOutXMLList<VFoundFile>(text);
    while (VFoundFile* record = list->RemoveFirst()) {
        records.push_back(*record);
        delete record;
    }
    delete list;
    return records;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// VFoundFile

TEST(VFoundFileTest, NewRecordsAndTheDirectoryBit)
{
    VFoundFile fresh;
    EXPECT_STREQ("", fresh.fileName);
    EXPECT_EQ(0u, fresh.fileAttributes);
    EXPECT_EQ(0, fresh.fileSize);
    // An unknown owner is all ones and not 0, because 0 is root's id.
    EXPECT_EQ(0xFFFFFFFFu, fresh.uid);
    EXPECT_EQ(0xFFFFFFFFu, fresh.gid);
    EXPECT_EQ(0, fresh.nLinks);

    VFoundFile file("name.txt", false, 42, 1000);
    EXPECT_STREQ("name.txt", file.fileName);
    EXPECT_EQ(42, file.fileSize);
    EXPECT_EQ(1000, file.modifiedTime);
    EXPECT_EQ(0u, file.GetUnixMode());
    EXPECT_TRUE(file.IsSpecialFile()) << "mode 0 is none of the three ordinary kinds";
    EXPECT_FALSE(file.IsDirectory());

    // Setting the directory kind adds octal 040000 to the mode, so 0644 becomes 040644, and
    // clearing it gives 0644 again.
    file.fileAttributes = 0644;
    file.SetIsDirectory(true);
    EXPECT_TRUE(file.IsDirectory());
    EXPECT_FALSE(file.IsSpecialFile());
    EXPECT_EQ(040644u, file.GetUnixMode()) << "permission bits stay";
    file.SetIsDirectory(false);
    EXPECT_EQ(0644u, file.GetUnixMode());

    std::string longName(1500, 'n');
    VFoundFile cut(longName.c_str(), true, 0, 0);
    // The constructor keeps 1024 of the 1500 characters. Reading a record from XML cuts one
    // character earlier, at 1023.
    EXPECT_EQ(1024u, strlen(cut.fileName));
    // The Windows attributes are 0 although this record was made as a directory.
    EXPECT_EQ(0u, cut.GetWindowsFileAttributes());
    EXPECT_EQ(0u, cut.GetWindowsFileAttributesSanitized(true));
}

TEST(VFoundFileTest, GetFileInformationIsLstatAndKeepsNameAndOwner)
{
    TempDir tmp;
    MakeFile(tmp / "file", "12345");
    // The second name raises the link count of the file to the 2 expected below.
    ASSERT_EQ(0, link((tmp / "file").c_str(), (tmp / "hard").c_str()));
    ASSERT_EQ(0, symlink("file", (tmp / "link").c_str()));

    VFoundFile record("kept", false, 0, 0);
    // The call must leave these two values alone, so a caller that wants the owner has to fill it
    // in separately.
    record.uid = 7;
    record.gid = 8;
    ASSERT_TRUE(GetFileInformation((tmp / "file").c_str(), record));
    struct stat info;
    ASSERT_EQ(0, lstat((tmp / "file").c_str(), &info));
    EXPECT_STREQ("kept", record.fileName);
    EXPECT_EQ(7u, record.uid);
    EXPECT_EQ(8u, record.gid);
    EXPECT_EQ(static_cast<uint64_t>(info.st_mode), record.fileAttributes);
    EXPECT_EQ(2, record.nLinks);
    EXPECT_EQ(5, record.fileSize);
    EXPECT_EQ(static_cast<int64_t>(info.st_dev), record.deviceID);
    EXPECT_EQ(static_cast<int64_t>(info.st_ino), record.deviceFileID);
    EXPECT_EQ(info.st_mtime, record.modifiedTime);
    // createTime holds the inode's change time, which a chmod or a new link also moves. It is not
    // the time the file was made.
    EXPECT_EQ(info.st_ctime, record.createTime);
    EXPECT_EQ(info.st_atime, record.lastAccessTime);

    // The same record is filled again, so values left from the regular file would show up in the
    // checks.
    ASSERT_TRUE(GetFileInformation((tmp / "link").c_str(), record));
    EXPECT_TRUE(record.IsSymLink()) << "the link itself is described";
    EXPECT_EQ(4, record.fileSize) << "the length of the link's text";

    // The copy is taken just before the failing call, so the fields can be compared with what they
    // held then.
    VFoundFile before = record;
    EXPECT_FALSE(GetFileInformation((tmp / "missing").c_str(), record));
    EXPECT_STREQ(before.fileName, record.fileName);
    EXPECT_EQ(before.fileAttributes, record.fileAttributes) << "a failure changes nothing";
    EXPECT_EQ(before.fileSize, record.fileSize);
    EXPECT_EQ(before.deviceFileID, record.deviceFileID);
    EXPECT_EQ(before.modifiedTime, record.modifiedTime);
    EXPECT_EQ(before.nLinks, record.nLinks);
}

TEST(VFoundFileTest, XmlFormIsExact)
{
    // Of the five markup characters in the name, four are escaped. The > stays as it is, which XML
    // allows in an attribute value. The size is above 32 bits and must be written whole.
    VFoundFile record("a&b<c>'d\"e", false, 5368709120LL, 1700000000);
    // Octal 0100644 is a regular file with mode 0644 and is written in decimal as 33188.
    record.fileAttributes = 0100644;
    record.deviceID = 2049;
    record.deviceFileID = 123456789012LL;
    record.createTime = 1700000001;
    // 5000000000 less 4294967296 is 705032704, the number in the expected text.
    record.lastAccessTime = 5000000000LL;  // written as its low 32 bits
    record.gid = 100;
    record.nLinks = 1;
    CStr out("<foundFiles>");
    // SaveToXML appends to the text it is given, so the opening tag put there first is kept. A
    // caller builds a list by saving one record after another.
    record.SaveToXML(out);
    EXPECT_STREQ("<foundFiles>"
                 "<foundFile fileName='a&amp;b&lt;c>&apos;d&quot;e' fileAttributes='33188' fileSize='5368709120' "
                 "deviceID='2049' deviceFileID='123456789012' modifiedTime='1700000000' createTime='1700000001' "
                 "lastAccessTime='705032704' uid='4294967295' gid='100' nLinks='1' />",
                 out);
}

TEST(VFoundFileTest, XmlFormReadsBackTheSameRecord)
{
    VFoundFile record(std::string(1023, 'z').c_str(), true, 6000000000LL, 1600000000);
    // The count of 11 includes the terminating zero, so the name becomes these ten bytes. Tab,
    // line feed and carriage return need care because an XML parser turns them into spaces in an
    // attribute value unless they are written as character references.
    memcpy(record.fileName, "\n&<'\"\t\r \xc3\xa9", 11);  // markup, line and UTF-8 characters
    // The mode is added with an OR to keep the directory bit that the constructor set.
    record.fileAttributes |= 0755;
    record.deviceID = 66306;
    record.deviceFileID = 9876543210LL;
    // A time before 1970 must keep its sign on the way through the text.
    record.createTime = -5;
    record.lastAccessTime = 1600000002;
    // Group 0 is a real owner and must not be confused with the missing uid in the same record.
    record.gid = 0;
    record.nLinks = 3;
    VFoundFile second("second", false, 0, 0);
    CStr text("<foundFiles>");
    record.SaveToXML(text);
    second.SaveToXML(text);
    text += "</foundFiles>";

    std::vector<VFoundFile> read = ReadList(text);
    ASSERT_EQ(2u, read.size());
    EXPECT_STREQ(record.fileName, read[0].fileName);
    EXPECT_EQ(record.fileAttributes, read[0].fileAttributes);
    EXPECT_EQ(6000000000LL, read[0].fileSize);
    EXPECT_EQ(record.deviceID, read[0].deviceID);
    EXPECT_EQ(9876543210LL, read[0].deviceFileID);
    EXPECT_EQ(1600000000, read[0].modifiedTime);
    EXPECT_EQ(-5, read[0].createTime);
    EXPECT_EQ(1600000002, read[0].lastAccessTime);
    EXPECT_EQ(4294967295u, read[0].uid) << "a missing owner stays missing";
    EXPECT_EQ(0u, read[0].gid);
    EXPECT_EQ(3, read[0].nLinks);
    EXPECT_STREQ("second", read[1].fileName);
    EXPECT_EQ(0u, read[1].fileAttributes);
}

// Linux file names are bytes: a name in Latin-1 or with a control character is listed, sent to
// the monitor as the service sends its lists (the "foundFiles" text as a string result) and read
// back there byte for byte, whatever the locale.
TEST(VFoundFileTest, NamesThatAreNotUTF8ComeBackThroughTheRPCList)
{
    TempDir folder;
    // The set mixes a lone Latin-1 byte, a control character, two bytes that never occur in UTF-8
    // and a valid UTF-8 name. The last name is plain text that looks like a character reference,
    // and it must come back as those five characters and not be decoded.
    const std::set<std::string> names = {"caf\xe9-menu.txt", "ctl\x01name", "\xff\xfe", "caf\xc3\xa9", "&#x1;"};
    for (const std::string& name : names) {
        MakeFile(folder / name);
    }
    CStr text("<foundFiles>");
    VFileFinder finder;
    for (VFoundFile* entry = finder.FindFirst(folder.Path().c_str(), "*", false, false, false); entry != nullptr;
         entry = finder.FindNext()) {
        entry->SaveToXML(text);
    }
    text += "</foundFiles>";
    VXRMethodResponse response;
    response.StartParams();
    // The list is markup carried as a string inside another XML text, so each name passes through
    // two layers of writing and reading.
    response.AddParam("return", text.GetString());
    response.EndParams();

    VXRMethodResponse received;
    received.Deserialize(response.GetText());
    std::set<std::string> read;
    for (const VFoundFile& file : ReadList(received.GetStringParam("return"))) {
        read.insert(file.fileName);
    }
    // Comparing sets of byte strings ignores the directory's order but catches a lost, altered or
    // added name.
    EXPECT_EQ(names, read);
}

TEST(VFoundFileTest, ReadingAbsentAndUnusualAttributes)
{
    CStr text;
    // The element name does not matter to the reader, only the attributes do. The numbers are
    // written in unusual ways: leading blanks, a value above 32 bits, a hexadecimal and an octal
    // prefix.
    text.Format("<list><anyName fileName='%s' fileSize='  77' modifiedTime='4294967297' uid='0x10' gid='010' />"
                "<bare></bare></list>",
                std::string(1100, 'q').c_str());
    std::vector<VFoundFile> read = ReadList(text);
    ASSERT_EQ(2u, read.size());
    EXPECT_EQ(1023u, strlen(read[0].fileName));
    EXPECT_EQ(77, read[0].fileSize);
    // 4294967297 is 2 to the power of 32 plus 1, so its low 32 bits are 1.
    EXPECT_EQ(1, read[0].modifiedTime) << "kept as 32 bits";
    EXPECT_EQ(16u, read[0].uid) << "hexadecimal";
    EXPECT_EQ(8u, read[0].gid) << "octal";
    EXPECT_EQ(0u, read[0].fileAttributes);
    EXPECT_EQ(0, read[0].deviceID);
    EXPECT_EQ(0, read[0].createTime);
    EXPECT_EQ(0, read[0].nLinks);

    // An element without attributes still yields a record, with the same defaults as a new one.
    EXPECT_STREQ("", read[1].fileName);
    EXPECT_EQ(0, read[1].fileSize);
    EXPECT_EQ(0xFFFFFFFFu, read[1].uid);
    EXPECT_EQ(0xFFFFFFFFu, read[1].gid);

    EXPECT_THROW(VFoundFile().LoadFromXML(nullptr), CVException);
}

// ---------------------------------------------------------------------------------------------
// Listing

TEST(VFileFinderTest, ListingHonoursTheKindFilters)
{
    TempDir tmp;
    std::string top = tmp / "top";
    MakeTree(top);
    // Regular files appear in each row because no flag turns them off. Each flag adds only its own
    // kind, and a link to a folder counts as a link, so the directories flag alone does not bring
    // in dirlink.
    struct {
        bool directories, links, specials;
        std::set<std::string> names;
    } cases[] = {
        {false, false, false, {"a.txt", ".hidden"}},
        {true, false, false, {"a.txt", ".hidden", "sub", "empty"}},
        {false, true, false, {"a.txt", ".hidden", "dirlink"}},
        {false, false, true, {"a.txt", ".hidden", "fifo"}},
        {true, true, true, {"a.txt", ".hidden", "sub", "empty", "dirlink", "fifo"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.names, ListNames(top, "*", c.directories, c.links, c.specials))
            << c.directories << c.links << c.specials;
    }
    // Even with all kinds allowed an empty folder gives nothing, so the entries for the folder
    // itself and its parent are left out.
    EXPECT_EQ(std::set<std::string>(), ListNames(top + "/empty", "*", true, true, true));
}

TEST(VFileFinderTest, ListingHonoursTheWildcard)
{
    TempDir tmp;
    std::string top = tmp / "top";
    MakeTree(top);
    // The upper-case extension shows that matching respects case: *.txt must not find this file,
    // while ?.* must.
    MakeFile(top + "/b.TXT");
    // A leading dot has no special meaning to a star, but ?.* needs one character before a dot and
    // so leaves out .hidden.
    struct {
        const char* pattern;
        std::set<std::string> names;
    } cases[] = {
        {"*.txt", {"a.txt"}},           {".*", {".hidden"}}, {"?.*", {"a.txt", "b.TXT"}},
        {"[a-b]*", {"a.txt", "b.TXT"}}, {"s*", {"sub"}},     {"nothing*", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.names, ListNames(top, c.pattern, true, true, true)) << c.pattern;
    }
}

TEST(VFileFinderTest, EmptyPathListsTheRootFolder)
{
    std::set<std::string> expected;
    // The expected names are read directly from the root folder, so the finder is checked against
    // an independent listing. The two dot entries are dropped because the finder does not report
    // them.
    DIR* root = opendir("/");
    ASSERT_NE(nullptr, root);
    while (struct dirent* entry = readdir(root)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            expected.insert(entry->d_name);
        }
    }
    closedir(root);
    EXPECT_EQ(expected, ListNames("", "*", true, true, true));
}

TEST(VFileFinderTest, AFinderCanBeReusedAndRestarted)
{
    TempDir tmp;
    std::string top = tmp / "top";
    MakeTree(top);
    VFileFinder finder;
    // Only the first entry is taken, so this listing is still open when the next one starts on the
    // same finder.
    ASSERT_NE(nullptr, finder.FindFirst(top.c_str(), "*", true, true, true));
    // A new listing while the old one is open replaces it.
    VFoundFile* entry = finder.FindFirst((top + "/sub/").c_str(), "*.txt", true, true, true);
    ASSERT_NE(nullptr, entry);
    // The path ended in a slash, which must not matter. The folder deeper is also in sub but does
    // not match the pattern.
    EXPECT_STREQ("b.txt", entry->fileName);
    EXPECT_EQ(nullptr, finder.FindNext());
    EXPECT_EQ(nullptr, finder.FindNext()) << "stays ended";
    // A missing folder gives null just as an empty one does, so the result alone does not tell the
    // two apart.
    EXPECT_EQ(nullptr, finder.FindFirst((tmp / "missing").c_str(), "*", true, true, true));
    EXPECT_EQ(nullptr, finder.FindNext());
}

TEST(VFileFinderTest, AnEntryThatVanishesIsSkippedWithADebugLine)
{
    TempDir tmp;
    testutil::CleanDebugSink clean;
    testutil::RecordingEventSink monitor;
    SetDebugMonitorApp(&monitor);
    for (int i = 0; i < 20; ++i) {
        MakeFile(tmp / ("f" + std::to_string(i)));
    }
    VFileFinder finder;
    VFoundFile* first = finder.FindFirst(tmp.Path().c_str(), "*", false, false, false);
    ASSERT_NE(nullptr, first);
    // The order of a directory is not defined, so the file that came first has to be remembered
    // and not assumed to be f0.
    std::string kept = first->fileName;
    // The directory's names are already read in one batch; remove the files behind them.
    for (int i = 0; i < 20; ++i) {
        std::string name = "f" + std::to_string(i);
        if (name != kept) {
            unlink((tmp / name).c_str());
        }
    }
    int returned = 0;
    while (finder.FindNext() != nullptr) {
        ++returned;
    }
    // The sink lives on this test's stack, so it is withdrawn before the checks that may leave the
    // test early.
    SetDebugMonitorApp(nullptr);
    EXPECT_EQ(0, returned);
    // Of 20 files one was returned and kept, and each of the 19 removed ones must produce exactly
    // one line.
    ASSERT_EQ(19u, monitor.lines.size());
    for (const std::string& line : monitor.lines) {
        EXPECT_EQ(0u, line.find("Unable to acquire attributes from file: " + tmp.Path() + "/f")) << line;
    }
}

// ---------------------------------------------------------------------------------------------
// Walks

TEST(VFileFinderTest, OnePassWalkDescendsRightAfterReportingEachFolder)
{
    TempDir tmp;
    std::string top = tmp / "top";
    MakeTree(top);
    RecordingCallbacks callbacks;
    VFileFinder finder;
    // The three flags after the path admit directories, links and special files, and the fourth
    // chooses between one pass and two.
    EXPECT_TRUE(finder.Traverse(&callbacks, top.c_str(), true, true, true, false, 0));

    const std::string sub = top + "/sub";
    const std::string deeper = sub + "/deeper";
    // Each folder gives a report and a recursion check, while the link and the fifo are reported
    // like files. Siblings have no fixed order, so the whole list is compared sorted and only the
    // fixed relations are checked by position.
    std::vector<std::string> expected = {
        "F " + top + " a.txt", "F " + top + " .hidden", "F " + top + " dirlink", "F " + top + " fifo",
        "D " + top + " sub",   "R " + top + " sub",     "D " + top + " empty",   "R " + top + " empty",
        "F " + sub + " b.txt", "D " + sub + " deeper",  "R " + sub + " deeper",  "F " + deeper + " c.txt",
    };
    EXPECT_EQ(Sorted(expected), Sorted(callbacks.events)) << "a link to a folder is a file, never entered";

    // Each folder's own entries follow its report and recursion check as one block, before
    // the next entry of its level.
    const auto& events = callbacks.events;
    // Gives the index of an event, or the number of events if it is absent. The position checks
    // can rely on it because the comparison above covers the full list.
    auto at = [&](const std::string& line) { return std::find(events.begin(), events.end(), line) - events.begin(); };
    long subCheck = at("R " + top + " sub");
    EXPECT_EQ(subCheck - 1, at("D " + top + " sub"));
    // The set sorts the positions of the four events below sub. If the smallest is one past the
    // check and the largest four past it, the four fill that range with no foreign event between
    // them.
    std::set<long> subBlock = {at("F " + sub + " b.txt"), at("D " + sub + " deeper"), at("R " + sub + " deeper"),
                               at("F " + deeper + " c.txt")};
    EXPECT_EQ(subCheck + 1, *subBlock.begin());
    EXPECT_EQ(subCheck + 4, *subBlock.rbegin());
    EXPECT_EQ(at("R " + sub + " deeper") + 1, at("F " + deeper + " c.txt"));
}

TEST(VFileFinderTest, TwoPassWalkReportsALevelBeforeDescending)
{
    TempDir tmp;
    std::string top = tmp / "top";
    MakeTree(top);
    // With two folders in sub, a walk that entered the first before reporting the second would
    // break the order checked below.
    MakeDir(top + "/sub/second");
    MakeFile(top + "/sub/second/d.txt");
    RecordingCallbacks callbacks;
    VFileFinder finder;
    EXPECT_TRUE(finder.Traverse(&callbacks, top.c_str(), true, false, false, true, 0));

    const auto& events = callbacks.events;
    // Every report of a folder's entries comes before any event inside its subfolders, and
    // the recursion checks come after all reports of their level.
    std::map<std::string, long> lastReport;
    std::map<std::string, long> firstCheck;
    std::map<std::string, long> firstInside;
    for (long i = 0; i < static_cast<long>(events.size()); ++i) {
        std::string kind = events[i].substr(0, 1);
        std::string rest = events[i].substr(2);
        // Cuts at the last blank to separate the directory from the name, which works because the
        // names in this tree contain no blanks.
        std::string directory = rest.substr(0, rest.rfind(' '));
        if (kind == "R") {
            // emplace keeps the first index for a directory, while the assignment below overwrites
            // and so keeps the last.
            firstCheck.emplace(directory, i);
        } else {
            lastReport[directory] = i;
        }
        // Climbs from the event's folder up to top and notes for each folder above it the first
        // event inside. An event in top/sub/deeper counts for top/sub and then for top. An event
        // in top itself has nothing above it to mark.
        for (std::string parent = directory; parent.size() > top.size();) {
            parent = parent.substr(0, parent.rfind('/'));
            firstInside.emplace(parent, i);
        }
    }
    for (const std::string& directory : {top, top + "/sub"}) {
        ASSERT_TRUE(lastReport.count(directory)) << directory;
        EXPECT_LT(lastReport[directory], firstCheck[directory]) << directory;
        EXPECT_LT(lastReport[directory], firstInside[directory]) << directory;
    }
    const std::string sub = top + "/sub";
    std::vector<std::string> expected = {
        "F " + top + " a.txt",        "F " + top + " .hidden", "D " + top + " sub",    "D " + top + " empty",
        "R " + top + " sub",          "R " + top + " empty",   "F " + sub + " b.txt",  "D " + sub + " deeper",
        "D " + sub + " second",       "R " + sub + " deeper",  "R " + sub + " second", "F " + sub + "/deeper c.txt",
        "F " + sub + "/second d.txt",
    };
    EXPECT_EQ(Sorted(expected), Sorted(events));
}

TEST(VFileFinderTest, WithoutDirectoriesOnlyTheTopFilesAreReported)
{
    TempDir tmp;
    std::string top = tmp / "top";
    MakeTree(top);
    for (bool twoPasses : {false, true}) {
        RecordingCallbacks callbacks;
        VFileFinder finder;
        // With directories excluded there are neither folder reports nor recursion checks, so
        // nothing below the top is reached in either mode.
        EXPECT_TRUE(finder.Traverse(&callbacks, top.c_str(), false, false, false, twoPasses, 0));
        EXPECT_EQ(Sorted({"F " + top + " .hidden", "F " + top + " a.txt"}), Sorted(callbacks.events));
    }
}

TEST(VFileFinderTest, CheckRecursionDecidesAndAMissingFolderIsAnEmptyWalk)
{
    TempDir tmp;
    std::string top = tmp / "top";
    MakeTree(top);
    RecordingCallbacks callbacks;
    // Only sub is refused. It is still reported and checked, but nothing inside it may appear.
    callbacks.descend = [](const std::string&, const std::string& name) { return name != "sub"; };
    VFileFinder finder;
    EXPECT_TRUE(finder.Traverse(&callbacks, top.c_str(), true, false, false, false, 0));
    for (const std::string& line : callbacks.events) {
        // Events from inside sub have the slash before its name and a blank after it. The report
        // of sub itself has a blank on both sides, so it does not match.
        EXPECT_EQ(std::string::npos, line.find("/sub ")) << line;
    }

    RecordingCallbacks none;
    // A missing folder gives true and no events. False means that a callback cancelled the walk.
    EXPECT_TRUE(finder.Traverse(&none, (tmp / "missing").c_str(), true, true, true, false, 0));
    EXPECT_TRUE(none.events.empty());
}

TEST(VFileFinderTest, CancelStopsEveryLevel)
{
    TempDir tmp;
    std::string top = tmp / "top";
    MakeTree(top);
    // A second file beside c.txt gives the walk something more to report in that folder if c.txt
    // comes first.
    MakeFile(top + "/sub/deeper/more.txt");
    const std::string deeper = top + "/sub/deeper";
    for (const char* line : {"F", "R"}) {
        for (bool twoPasses : {false, true}) {
            RecordingCallbacks callbacks;
            // Both events lie below sub, so the cancel has to end the levels above as well. In the
            // second case the check sets cancel and still returns true, so cancel must win over
            // the permission to descend.
            callbacks.cancelAt = std::string(line) == "F" ? "F " + deeper + " c.txt" : "R " + top + "/sub deeper";
            VFileFinder finder;
            EXPECT_FALSE(finder.Traverse(&callbacks, top.c_str(), true, true, true, twoPasses, 0));
            ASSERT_FALSE(callbacks.events.empty());
            EXPECT_EQ(callbacks.cancelAt, callbacks.events.back()) << "nothing is reported after the cancel";
            if (std::string(line) == "R") {
                // The cancelled folder's two files are never reported.
                RecordingCallbacks full;
                VFileFinder again;
                EXPECT_TRUE(again.Traverse(&full, top.c_str(), true, true, true, twoPasses, 0));
                // A full walk also reports c.txt and more.txt from the folder whose check was
                // cancelled, so the cancelled walk has at least two events fewer.
                EXPECT_LE(callbacks.events.size(), full.events.size() - 2);
            }
        }
    }
}

TEST(VFileFinderTest, AWalkOfTheRootFolderGivesAbsoluteChildPaths)
{
    TempDir tmp;
    MakeFile(tmp / "marker");
    // The descend lambda cannot capture, so the folder's name is passed to it through a static
    // variable.
    static std::string tempName;
    tempName = tmp.Path().substr(strlen("/tmp/"));
    RecordingCallbacks callbacks;
    // Keeps the walk to /tmp and this test's own folder. Without this limit it would go through
    // the whole file system.
    callbacks.descend = [](const std::string& directory, const std::string& name) {
        return (directory.empty() && name == "tmp") || (directory == "/tmp" && name == tempName);
    };
    VFileFinder finder;
    EXPECT_TRUE(finder.Traverse(&callbacks, "", true, false, false, false, 0));
    // The two blanks are right: the root folder is reported as an empty directory name. Joining
    // that with a slash and the child's name gives /tmp, not a path with two slashes.
    EXPECT_NE(callbacks.events.end(), std::find(callbacks.events.begin(), callbacks.events.end(), "R  tmp"));
    EXPECT_NE(callbacks.events.end(),
              std::find(callbacks.events.begin(), callbacks.events.end(), "F " + tmp.Path() + " marker"));
}

TEST(VFileFinderTest, DeepAndLongPathsAreWalkedWhole)
{
    TempDir tmp;
    // 40 levels (past the levels whose child enumerators live on the stack) of 60-byte names:
    // the deepest folder's path is far beyond 1023 bytes.
    std::string path = tmp.Path();
    // Each level adds 61 bytes with its slash, so 40 levels add 2440. That is below the 4096 bytes
    // Linux allows in one path, so the tree can still be built with full paths.
    const std::string segment(60, 'd');
    for (int level = 0; level < 40; ++level) {
        path += "/" + segment;
        MakeDir(path);
    }
    MakeFile(path + "/leaf.txt");
    ASSERT_GT(path.size(), 2000u);

    RecordingCallbacks callbacks;
    VFileFinder finder;
    EXPECT_TRUE(finder.Traverse(&callbacks, tmp.Path().c_str(), true, false, false, false, 0));
    EXPECT_EQ(81u, callbacks.events.size()) << "40 folders reported and checked, one file";
    // The tree is a single chain, so the file at its end must be the last event.
    EXPECT_EQ("F " + path + " leaf.txt", callbacks.events.back());

    // A direct listing must accept the same long path, not only a walk that arrives there level by
    // level.
    std::set<std::string> deepest = ListNames(path, "*", true, true, true);
    EXPECT_EQ(std::set<std::string>{"leaf.txt"}, deepest);
}

TEST(VFileFinderTest, ALinkLoopIsNotFollowed)
{
    TempDir tmp;
    std::string top = tmp / "top";
    MakeDir(top);
    MakeDir(top + "/inner");
    // The link leads from inner back to top, so following it would repeat the same two folders
    // without end. It must appear once, as a file.
    ASSERT_EQ(0, symlink("..", (top + "/inner/up").c_str()));
    RecordingCallbacks callbacks;
    VFileFinder finder;
    EXPECT_TRUE(finder.Traverse(&callbacks, top.c_str(), true, true, false, true, 0));
    EXPECT_EQ(Sorted({"D " + top + " inner", "R " + top + " inner", "F " + top + "/inner up"}),
              Sorted(callbacks.events));
}

// ---------------------------------------------------------------------------------------------
// A folder that changes between its listing and the descent

namespace {

// Swaps two existing names in one atomic step, so neither name is missing at any moment. The
// result is 0 on success and -1 on failure.
int ExchangeNames(const std::string& a, const std::string& b)
{
    return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

// A folder of root's that nobody else may enter, holding a name no walk of a user's tree may
// ever report.
const char kRootsOwnName[] = "roots-own-file.txt";

void MakeRootOnlyFolder(const std::string& path)
{
    MakeDir(path);
    // chmod sets the exact mode, whereas mkdir's is subject to the umask. The folder belongs to
    // whoever runs the test, so it is root's only in a run as root.
    ASSERT_EQ(0, chmod(path.c_str(), 0700));
    MakeFile(path + "/" + kRootsOwnName);
}

}  // namespace

TEST(VFileFinderTest, AFolderSwappedAfterItsListingIsReportedChangedAndNotEntered)
{
    // Each case replaces top/sub after the walk listed it and before it enters it: the walk must
    // neither enter what took its place nor say nothing about it.
    struct Case {
        const char* what;
        std::function<void(const std::string& top, const std::string& elsewhere)> swap;
    };
    const Case cases[] = {
        {"a link to another folder",
         [](const std::string& top, const std::string& elsewhere) {
             // The link is made beside the folder first and then exchanged with it, so the
             // original folder lives on under the name sub.link.
             ASSERT_EQ(0, symlink(elsewhere.c_str(), (top + "/sub.link").c_str()));
             ASSERT_EQ(0, ExchangeNames(top + "/sub", top + "/sub.link"));
         }},
        {"another folder",
         [](const std::string& top, const std::string& elsewhere) {
             // What stands at the name afterwards is still a real directory, so a check of its
             // kind alone would not notice the change. The walk has to recognise the folder it
             // listed.
             ASSERT_EQ(0, ExchangeNames(top + "/sub", elsewhere));
         }},
        {"a file",
         [](const std::string& top, const std::string&) {
             // The name is missing for a moment between these two steps, but the walk cannot see
             // that because the hook runs inside its own callback.
             ASSERT_EQ(0, rename((top + "/sub").c_str(), (top + "/sub.moved").c_str()));
             MakeFile(top + "/sub");
         }},
    };
    for (const Case& c : cases) {
        for (bool twoPasses : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (twoPasses ? ", two passes" : ", one pass"));
            TempDir tmp;
            const std::string top = tmp / "top";
            const std::string elsewhere = tmp / "elsewhere";
            MakeDir(top);
            MakeDir(top + "/sub");
            MakeFile(top + "/sub/mine.txt");
            MakeRootOnlyFolder(elsewhere);

            RecordingCallbacks callbacks;
            bool swapped = false;
            // The flag limits the hook to one swap, since a second exchange would put the original
            // folder back. It also proves below that the swap took place.
            callbacks.beforeDescent = [&](const std::string& directory, const std::string& name) {
                if (!swapped && directory == top && name == "sub") {
                    swapped = true;
                    c.swap(top, elsewhere);
                }
            };
            VFileFinder finder;
            // A changed folder does not count as a cancel, so the walk still finishes with true.
            EXPECT_TRUE(finder.Traverse(&callbacks, top.c_str(), true, true, false, twoPasses, 0));
            ASSERT_TRUE(swapped);
            // The change is reported once, after the usual report and check. Neither mine.txt nor
            // the file in the other folder may appear.
            EXPECT_EQ(Sorted({"D " + top + " sub", "R " + top + " sub", "C " + top + " sub"}),
                      Sorted(callbacks.events));
        }
    }
}

TEST(VFileFinderTest, TheChosenFolderIsFollowedThroughALinkOnlyWhereItsOwnerMayLead)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a link of another user";
    }
    TempDir tmp;
    ASSERT_EQ(0, chmod(tmp.Path().c_str(), 0755));
    MakeRootOnlyFolder(tmp / "roots");
    MakeDir(tmp / "users");
    MakeFile(tmp / "users/theirs.txt");
    // The folder now belongs to a user other than root, which makes it a place that root's link
    // may lead to.
    ASSERT_EQ(0, chown((tmp / "users").c_str(), 65534, 65534));
    ASSERT_EQ(0, symlink((tmp / "users").c_str(), (tmp / "link-by-root").c_str()));
    ASSERT_EQ(0, symlink((tmp / "roots").c_str(), (tmp / "users-link-to-roots").c_str()));
    // lchown changes the owner of the link itself. chown would follow it and give away root's
    // folder instead.
    ASSERT_EQ(0, lchown((tmp / "users-link-to-roots").c_str(), 65534, 65534));

    // Root's link to the user's folder is followed, and the events carry the path as it was given,
    // not the link's target. The user's link to root's folder gives an empty walk that still
    // returns true, and no change is reported for it.
    const struct {
        std::string path;
        std::vector<std::string> events;
    } cases[] = {
        {tmp / "users", {"F " + tmp / "users" + " theirs.txt"}},
        {tmp / "link-by-root", {"F " + tmp / "link-by-root" + " theirs.txt"}},
        {tmp / "users-link-to-roots", {}},
    };
    for (const auto& c : cases) {
        RecordingCallbacks callbacks;
        VFileFinder finder;
        EXPECT_TRUE(finder.Traverse(&callbacks, c.path.c_str(), true, true, true, false, 0)) << c.path;
        EXPECT_EQ(c.events, callbacks.events) << c.path;
    }
}

TEST(VFileFinderTest, WalksBesideAUserSwappingAFolderForALinkNeverListRootsFolder)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another local user";
    }
    TempDir tmp;
    ASSERT_EQ(0, chmod(tmp.Path().c_str(), 0755));
    const std::string top = tmp / "top";
    MakeDir(top);
    MakeFile(top + "/a.txt");
    MakeDir(top + "/sub");
    MakeFile(top + "/sub/mine.txt");
    // The tree belongs to the other user, who may therefore rename and replace entries in it.
    ASSERT_EQ(0, chown(top.c_str(), 65534, 65534));
    ASSERT_EQ(0, chown((top + "/sub").c_str(), 65534, 65534));
    MakeRootOnlyFolder(tmp / "roots");

    LinkSwapLoop loop(top + "/sub", tmp / "roots");
    // Without a running loop the walks would meet no swaps and the test would show nothing.
    ASSERT_TRUE(loop.Started());
    // Walks until one has met the swap between listing and descent, and at least a few hundred
    // have run; the bound is only there so that a broken walk fails instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int walks = 0;
    int changed = 0;
    // Both conditions must be met before the loop ends early: at least one reported change and 300
    // walks.
    while ((changed == 0 || walks < 300) && std::chrono::steady_clock::now() < deadline) {
        RecordingCallbacks callbacks;
        VFileFinder finder;
        // Odd and even walks alternate between two passes and one, so both modes run beside the
        // swaps. A swap met on the way must not make the walk return false.
        ASSERT_TRUE(finder.Traverse(&callbacks, top.c_str(), true, true, false, walks % 2 == 1, 0));
        ++walks;
        for (const std::string& line : callbacks.events) {
            // The name occurs only in root's folder, so a single event with it proves that a walk
            // went through the link.
            ASSERT_EQ(std::string::npos, line.find(kRootsOwnName)) << "walk " << walks << ": " << line;
            if (line[0] == 'C') {
                ++changed;
            }
        }
    }
    loop.Stop();
    // If no walk had met a swap, the absence of the name above would say nothing about this race.
    EXPECT_GT(changed, 0) << "in " << walks << " walks";
}
