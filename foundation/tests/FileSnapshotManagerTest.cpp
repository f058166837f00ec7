// File snapshots for backup and restore on real files, folders, links and pipes with real ACLs
// and extended attributes. The tests run as root (owners are set and restored) on a folder
// whose file system keeps user extended attributes and ACLs; without either they are skipped
// with the reason.
#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "FileSnapshotManager.h"
#include "FoundationTestUtil.h"
#include "VFileFinder.h"
#include "VelmorPortUnix.h"

using testutil::TempDir;

namespace {

// The long text form of an ACL that holds nothing beyond mode 0640. It is what AclText gives for a
// 0640 file without extra entries: 10 + 11 + 11 = 32 bytes.
const std::string kMinimalAcl0640 = "user::rw-\ngroup::r--\nother::---\n";

// Sets the process-wide umask for one scope. Instances may nest, because each puts back the mask
// it found and scopes unwind in reverse order; a test can tighten to 077 inside the fixture's 022
// and the 022 returns by itself.
class ScopedUmask {
public:
    // umask() installs the new mask and returns the old one in a single call, so saving and
    // setting need no second step.
    explicit ScopedUmask(mode_t mask) : m_Previous(umask(mask)) {}
    ~ScopedUmask() { umask(m_Previous); }

private:
    mode_t m_Previous;
};

// What a backup stored for one entry.
struct StoredEntry {
    // Pairs in the order the backup delivered them, not a map: the special-file test reads kv[0]
    // and relies on "attr" having come first.
    std::vector<std::pair<std::string, std::string>> kv;
    // False means no metadata stream was started. That differs from a stream of zero bytes:
    // StoredRestore then answers nothing at all instead of a length of 0.
    bool hasBulk = false;
    // Tag of the system the stream came from. The option test rewrites it to show that a stream of
    // another platform is passed over.
    PlatformVersion platform = PlatformLinux;
    std::string bulk;
    std::string content;

    // Replaces the value in place when the key exists, so position and uniqueness are kept. Tests
    // use this to fill an entry with valid values and then spoil one of them.
    void Set(const std::string& key, const std::string& value)
    {
        // By reference, since the value is assigned through the loop variable; a copy would lose
        // the change.
        for (auto& pair : kv) {
            if (pair.first == key) {
                pair.second = value;
                return;
            }
        }
        kv.emplace_back(key, value);
    }
    void Remove(const std::string& key)
    {
        for (auto it = kv.begin(); it != kv.end(); ++it) {
            if (it->first == key) {
                kv.erase(it);
                return;
            }
        }
    }
};

// Records every call as an event line and keeps what a store would keep.
class RecordingBackup final : public IBackupCallback {
public:
    // The platform goes into the event as its number, so a Linux stream shows as "bulk-start 2" in
    // the exact comparison.
    void StartBulkMetadataBackup(PlatformVersion platform) override
    {
        events.push_back("bulk-start " + std::to_string(platform));
        stored.hasBulk = true;
        stored.platform = platform;
    }
    // Built from pointer and length, because record headers hold zero bytes that would end a C
    // string early. One event per call also shows how the stream was cut: a header and its value
    // arrive as separate events.
    void WriteBulkMetadata(const char* data, int length) override
    {
        events.push_back("bulk " + std::string(data, length));
        stored.bulk.append(data, length);
    }
    void StartFileBackup() override { events.push_back("file-start"); }
    // `remaining` counts what follows this block, so the last block of a file reports 0. Length
    // and remaining go into the event and the bytes only into the stored content, which keeps
    // megabyte files readable in a failed comparison.
    void WriteFileData(const char* data, int length, int64_t remaining) override
    {
        events.push_back("data " + std::to_string(length) + " " + std::to_string(remaining));
        stored.content.append(data, length);
    }
    // Appends without looking for an earlier pair of the same key, so a backup that sent a key
    // twice would show up in both the event list and the pair count.
    void WriteKVMetadata(const char* key, const char* value) override
    {
        events.push_back(std::string("kv ") + key + "=" + value);
        stored.kv.emplace_back(key, value);
    }

    // All callback kinds share this one list, so a comparison checks the order between attributes,
    // metadata and content, not just the values.
    std::vector<std::string> events;
    StoredEntry stored;
};

// Serves a stored entry, in pieces of at most `piece` bytes per read.
class StoredRestore final : public IRestoreCallback {
public:
    // The default of 2^30 bytes is beyond what the tests store, so reads are limited by the
    // caller's capacity unless a test asks for small pieces. The entry is owned by this object, so
    // later changes to the test's own copy have no effect on it.
    explicit StoredRestore(StoredEntry entry, size_t piece = 1 << 30) : m_Entry(std::move(entry)), m_Piece(piece) {}

    // Leaves both arguments as the caller set them when there is no stream; that untouched state
    // is the answer "nothing stored".
    void QueryBulkMetadata(PlatformVersion& platform, int64_t& length) override
    {
        if (!m_Entry.hasBulk) {
            return;
        }
        platform = m_Entry.platform;
        // A length set by the test wins over the true one, so the announced size and the bytes
        // served can disagree in either direction.
        length = reportedBulkLength >= 0 ? reportedBulkLength : static_cast<int64_t>(m_Entry.bulk.size());
    }
    int ReadBulkMetadata(char* buffer, int capacity) override
    {
        // Counted before serving, so a read that finds nothing counts too. Tests use this to tell
        // a stream that was skipped (0 reads) from one that was read.
        ++bulkReads;
        return Serve(m_Entry.bulk, m_BulkPosition, buffer, capacity, overreport);
    }
    void QueryFileData(int64_t& length) override
    {
        length = reportedContentLength >= 0 ? reportedContentLength : static_cast<int64_t>(m_Entry.content.size());
    }
    // Shares Serve with the metadata stream but never claims extra bytes; `overreport` concerns
    // metadata only.
    int ReadFileData(char* buffer, int capacity) override
    {
        ++contentReads;
        return Serve(m_Entry.content, m_ContentPosition, buffer, capacity, false);
    }
    // The first pair with the key wins. A key that is not stored gives a default CStr, while a
    // stored empty string gives an empty value, and the tests use both. Nothing is consumed, so
    // the same object can answer for the entry first and for its final times later.
    CStr ReadKVMetadata(const char* key) override
    {
        for (const auto& pair : m_Entry.kv) {
            if (pair.first == key) {
                return CStr(pair.second.c_str());
            }
        }
        return CStr();
    }

    // -1 is the marker because 0 is itself a length a test could want to announce.
    int64_t reportedBulkLength = -1;     // -1: the stored length
    int64_t reportedContentLength = -1;  // -1: the stored length
    bool overreport = false;             // claims one byte more than it copied
    int bulkReads = 0;
    int contentReads = 0;

private:
    // Copies the next piece and moves the caller's position on. With 20 stored bytes, a piece of 3
    // and a larger capacity, six calls give 3 bytes, the seventh gives 2 and later ones give 0.
    // The capacity must not be negative, as it is converted to an unsigned size.
    int Serve(const std::string& source, size_t& position, char* buffer, int capacity, bool claimMore)
    {
        // The position never passes the end, so the subtraction cannot wrap below zero. The braces
        // make std::min compare all three limits at once.
        size_t count = std::min({static_cast<size_t>(capacity), m_Piece, source.size() - position});
        memcpy(buffer, source.data() + position, count);
        position += count;
        // The extra byte is claimed only when something was copied, so the end of the data still
        // reads as 0 and a reading loop can end.
        return static_cast<int>(count) + (claimMore && count > 0 ? 1 : 0);
    }

    StoredEntry m_Entry;
    size_t m_Piece;
    // Each stream has its own position and neither is rewound, so an object delivers its bytes
    // once; a repeated restore of content needs a new StoredRestore.
    size_t m_BulkPosition = 0;
    size_t m_ContentPosition = 0;
};

// Describes the entry itself, never what a link points to.
struct stat Lstat(const std::string& path)
{
    struct stat info;
    // Zeroed first so that a failed lstat gives a defined result: mode 0, for which S_ISREG,
    // S_ISLNK and the other type checks are false.
    memset(&info, 0, sizeof info);
    lstat(path.c_str(), &info);
    return info;
}

// Sets whole seconds on the entry itself, links included. A failed ASSERT in a void helper only
// leaves the helper: the test is marked failed but the caller goes on.
void SetTimes(const std::string& path, int64_t atime, int64_t mtime)
{
    // utimensat takes the access time first and the modification time second. The zero nanoseconds
    // keep later comparisons in whole seconds exact.
    struct timespec times[2] = {{static_cast<time_t>(atime), 0}, {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

// Accepts the short and the long text form. acl_set_file follows links, so this is for files and
// folders only, and ACL_TYPE_DEFAULT works on folders alone. An access ACL also rewrites the mode
// bits: with "m::r--" the group bits of the mode become r--.
void SetAcl(const std::string& path, acl_type_t type, const char* text)
{
    acl_t acl = acl_from_text(text);
    ASSERT_NE(nullptr, acl) << text;
    // EXPECT and not ASSERT, so that a failure still reaches acl_free below.
    EXPECT_EQ(0, acl_set_file(path.c_str(), type, acl)) << path << ": " << strerror(errno);
    acl_free(acl);
}

// The ACL of a non-link in long text form; empty when there is none of that type.
std::string AclText(const std::string& path, acl_type_t type)
{
    // acl_get_file follows links, which is why Capture does not ask this for them. For a file
    // without extra entries libacl derives the three basic ones from the mode, so the text is not
    // empty there.
    acl_t acl = acl_get_file(path.c_str(), type);
    if (acl == nullptr) {
        return "";
    }
    char* text = acl_to_text(acl, nullptr);
    // A std::string must not be built from a null pointer, so a failed conversion becomes an empty
    // text.
    std::string result = text != nullptr ? text : "";
    acl_free(text);
    acl_free(acl);
    return result;
}

// Reads names and values with the l-calls, so a link shows its own attributes. ACLs appear here
// too, under their system names in raw form. If the list cannot be read its size is -1, the loop
// does not run and the map is empty.
std::map<std::string, std::string> Xattrs(const std::string& path)
{
    std::map<std::string, std::string> result;
    char names[65536];
    ssize_t size = llistxattr(path.c_str(), names, sizeof names);
    // The list is names one after the other, each closed by a zero byte. For "user.a" and
    // "user.bc" the list is 15 bytes and i takes the values 0 and 7, then stops at 15.
    for (ssize_t i = 0; i < size; i += strlen(names + i) + 1) {
        char value[65536];
        ssize_t length = lgetxattr(path.c_str(), names + i, value, sizeof value);
        // A readable value of length 0 must stay distinct from a failed read; the round trip
        // stores such an empty value on purpose.
        result[names + i] = length >= 0 ? std::string(value, length) : "<unreadable>";
    }
    return result;
}

std::string Xattr(const std::string& path, const char* name)
{
    char value[4096];
    ssize_t length = lgetxattr(path.c_str(), name, value, sizeof value);
    return length >= 0 ? std::string(value, length) : "<none>";
}

// The record names of an extended metadata stream.
std::vector<std::string> RecordNames(const std::string& stream)
{
    // A record is the name, a zero byte, the length in decimal, a zero byte, then that many value
    // bytes. For "user.note", "2", "v1" the name ends at 9 and the length at 11, so the next
    // record starts at 12 + 2 = 14.
    std::vector<std::string> names;
    size_t position = 0;
    while (position < stream.size()) {
        size_t nameEnd = stream.find('\0', position);
        size_t lengthEnd = stream.find('\0', nameEnd + 1);
        if (nameEnd == std::string::npos || lengthEnd == std::string::npos) {
            names.push_back("<malformed>");
            // Without both terminators there is no way to find the next record, so the walk ends
            // here with its marker in the list.
            break;
        }
        names.push_back(stream.substr(position, nameEnd - position));
        // Values are skipped by their stated length and never searched, since they may hold zero
        // bytes themselves.
        position = lengthEnd + 1 + std::stoul(stream.substr(nameEnd + 1, lengthEnd - nameEnd - 1));
    }
    return names;
}

// The count includes "." and ".." and the descriptor opendir holds during the listing. That
// surplus is the same on each call, so only the difference between two counts means anything.
int OpenDescriptorCount()
{
    int count = 0;
    DIR* folder = opendir("/proc/self/fd");
    while (folder != nullptr && readdir(folder) != nullptr) {
        ++count;
    }
    if (folder != nullptr) {
        closedir(folder);
    }
    return count;
}

// Pseudo-random bytes from a fixed start state: the same size gives the same bytes each time, so a
// test can generate the expected content again rather than keep it. A lost, doubled or swapped
// block changes the comparison, which a constant fill would hide.
std::string Pattern(size_t size)
{
    std::string data(size, '\0');
    uint32_t state = 12345;
    for (char& c : data) {
        // The arithmetic is unsigned and wraps at 32 bits, which is well defined; the next line
        // takes bits 16 to 23 as the byte.
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return data;
}

// Uses the library's own lookup and classification, so tests pass the type a real caller would
// get. EXPECT is used because gtest's fatal ASSERT cannot appear in a function that returns a
// value.
BackupFileType TypeOf(const std::string& path)
{
    VFoundFile file;
    EXPECT_TRUE(GetFileInformation(path.c_str(), file)) << path;
    return BackupFileTypeOf(file);
}

// Makes the stored entry with the real backup, so what the restore tests put back is exactly what
// a backup delivers. Options 0 includes ACL and extended attributes.
StoredEntry Backup(const std::string& path, int options = 0)
{
    FileSnapshotManager snapshots(false);
    RecordingBackup recorder;
    snapshots.BackupFile(TypeOf(path), path.c_str(), &recorder, static_cast<BackupFileOptions>(options));
    return recorder.stored;
}

std::string Code(const CVException& e)
{
    return GetExceptionCodeName(e.code);
}

// The machine's file system must keep user extended attributes and ACLs, and owners can only
// be set by root.
class FileSnapshotTest : public ::testing::Test {
protected:
    // Proves the requirements by trying them on the folder the tests will use, since support
    // depends on the file system mounted there. A skip in SetUp also keeps the test body from
    // running.
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "owners can only be set and restored by root";
        }
        ASSERT_FALSE(m_Tmp.Path().empty());
        std::string probe = m_Tmp / "probe";
        ASSERT_TRUE(testutil::WriteFile(probe, ""));
        if (lsetxattr(probe.c_str(), "user.probe", "1", 1, 0) != 0) {
            GTEST_SKIP() << m_Tmp.Path() << " keeps no user extended attributes: " << strerror(errno);
        }
        // The named user makes this more than mode bits can express, so its acceptance shows that
        // real ACLs are kept. An ACL with a named entry must also have a mask, hence "m::r--".
        acl_t acl = acl_from_text("u::rw-,u:65534:r--,g::r--,m::r--,o::---");
        int result = acl_set_file(probe.c_str(), ACL_TYPE_ACCESS, acl);
        acl_free(acl);
        if (result != 0) {
            GTEST_SKIP() << m_Tmp.Path() << " keeps no ACLs: " << strerror(errno);
        }
        unlink(probe.c_str());
    }

    std::string Path(const std::string& name) const { return m_Tmp / name; }

    TempDir m_Tmp;
    // Fixes the modes of what the tests create: 0666 becomes 0644 and 0777 becomes 0755. Many
    // expected values depend on this, whatever umask the test run was started with.
    ScopedUmask m_Umask{022};
    testutil::CleanDebugSink m_Sink;
    FileSnapshotManager m_Snapshots{false};
};

}  // namespace

namespace {

// Runs `body` in a forked child and returns what it returned (empty when all went well), or a
// note on how the child ended otherwise.
std::string InChild(const std::function<std::string()>& body)
{
    // The child takes steps its process cannot undo, such as dropping root or leaving the mount
    // namespace, so the test process itself stays as it was. A gtest failure recorded in the child
    // would be lost with it, so bodies report problems as text through this pipe.
    int channel[2];
    if (pipe(channel) != 0) {
        return "no pipe";
    }
    const pid_t child = fork();
    if (child < 0) {
        return "no fork";
    }
    if (child == 0) {
        close(channel[0]);
        std::string result;
        // Turns the library's exceptions into text for the parent. An exception of another type
        // ends the child abnormally, and the exit status tells of that.
        try {
            result = body();
        } catch (const CVException& e) {
            result = "unexpected " + std::string(GetExceptionCodeName(e.code)) + ": " + std::string(e.errorDetails);
        }
        const ssize_t written = write(channel[1], result.data(), result.size());
        // _exit skips exit handlers, buffered output and the destructors of the copied test
        // objects, which belong to the parent; running them here would act on the parent's files,
        // the temporary folder among them.
        _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
    }
    // The parent has to drop its own write end before reading. While any write end is open, read()
    // waits for more instead of reporting the end, and the loop below would hang.
    close(channel[1]);
    std::string result;
    char buffer[4096];
    ssize_t count;
    // Reading to the end comes before waitpid: a child with more text than the pipe holds blocks
    // in write until somebody reads, so waiting first could block both sides.
    while ((count = read(channel[0], buffer, sizeof buffer)) > 0) {
        result.append(buffer, count);
    }
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // The text shows the raw wait status, not the exit code: a child that ended with _exit(1)
    // appears as 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "the child ended with status " + std::to_string(status) + " " + result;
    }
    return result;
}

// The code and message of what `action` throws, or "no exception".
std::string Failure(const std::function<void()>& action)
{
    // Joins code and details, as in "xCreateHardlinkFailed: File exists (17)", so one comparison
    // covers both. Exceptions of other types pass through to gtest.
    try {
        action();
    } catch (const CVException& e) {
        return Code(e) + ": " + std::string(e.errorDetails);
    }
    return "no exception";
}

// Names and modes of everything below a folder, links not followed.
std::map<std::string, mode_t> TreeOf(const std::string& folder)
{
    // Paths are relative to the folder, such as "root" and "root/a". Only names, types and modes
    // are recorded, so tests that care about owners, times or content check those separately. A
    // folder that cannot be opened gives an empty map.
    std::map<std::string, mode_t> tree;
    DIR* listing = opendir(folder.c_str());
    while (listing != nullptr) {
        struct dirent* entry = readdir(listing);
        if (entry == nullptr) {
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            // Going into "." or ".." would recurse without end.
            continue;
        }
        const struct stat info = Lstat(folder + "/" + name);
        tree[name] = info.st_mode;
        // The mode comes from lstat, so a link to a folder is recorded as a link and not entered;
        // the listing cannot wander out of the tree or into a loop.
        if (S_ISDIR(info.st_mode)) {
            for (const auto& inner : TreeOf(folder + "/" + name)) {
                // The inner call knows only paths relative to its own folder, so the folder's name
                // is put in front on the way back up.
                tree[name + "/" + inner.first] = inner.second;
            }
        }
    }
    if (listing != nullptr) {
        closedir(listing);
    }
    return tree;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Backup stream

TEST_F(FileSnapshotTest, BackupStreamOfASmallFileIsExact)
{
    const std::string path = Path("note.txt");
    ASSERT_TRUE(testutil::WriteFile(path, "hello\n"));
    ASSERT_EQ(0, chown(path.c_str(), 1234, 5678));
    ASSERT_EQ(0, chmod(path.c_str(), 0640));
    ASSERT_EQ(0, lsetxattr(path.c_str(), "user.note", "v1", 2, 0));
    SetTimes(path, testutil::kSampleTime, testutil::kSampleTime + 60);
    // The status change time cannot be set, and chown, chmod, setxattr and utimensat each move it.
    // It is therefore read after the last of them and put into the expected events.
    const std::string ctime = std::to_string(static_cast<uint32_t>(Lstat(path).st_ctime));

    RecordingBackup recorder;
    m_Snapshots.BackupFile(BackupFileTypeFile, path.c_str(), &recorder, static_cast<BackupFileOptions>(0));

    // 33184 is 0100640: 32768 for a regular file plus 416 for the mode. The explicit lengths keep
    // the zero bytes in the strings: 5 for "bulk ", 15 for the name, 1, 2 for "32" and 1 make 24.
    // Name and length are separate literals because "\0" followed directly by digits would be read
    // as one octal escape.
    const std::vector<std::string> expected = {
        "kv attr=33184",
        "kv nlinks=1",
        "kv rdevid=0",
        "kv uid=1234",
        "kv gid=5678",
        "kv mtime=784111837",
        "kv ctime=" + ctime,
        "kv atime=784111777",
        "bulk-start 2",
        std::string("bulk com.corvane.acl\0"
                    "32\0",
                    24),
        "bulk user::rw-\ngroup::r--\nother::---\n",
        std::string("bulk user.note\0"
                    "2\0",
                    17),
        "bulk v1",
        "file-start",
        "data 6 0",
    };
    EXPECT_EQ(expected, recorder.events);
    EXPECT_EQ("hello\n", recorder.stored.content);
}

TEST_F(FileSnapshotTest, ContentComesInBlocksOfOneMebibyteWithTheRemainingCount)
{
    const std::string path = Path("big.bin");
    // 2621440 bytes, two and a half blocks, so the last block is a partial one. After the first
    // block 2621440 - 1048576 = 1572864 bytes remain.
    ASSERT_TRUE(testutil::WriteFile(path, Pattern(2 * 1048576 + 524288)));

    RecordingBackup recorder;
    // Options 3 leave the extended metadata out, which makes the number of events fixed: eight
    // attributes, the file start and three blocks give 12.
    m_Snapshots.BackupFile(BackupFileTypeFile, path.c_str(), &recorder, static_cast<BackupFileOptions>(3));

    // Takes the last four events: content comes after the attributes, and the count checked below
    // rules out anything extra between them.
    std::vector<std::string> contentEvents(recorder.events.end() - 4, recorder.events.end());
    const std::vector<std::string> expected = {"file-start", "data 1048576 1572864", "data 1048576 524288",
                                               "data 524288 0"};
    EXPECT_EQ(expected, contentEvents);
    EXPECT_EQ(12u, recorder.events.size());  // eight attributes, no extended metadata
    EXPECT_EQ(Pattern(2 * 1048576 + 524288), recorder.stored.content);
}

TEST_F(FileSnapshotTest, ALinkStoresItsWholeTargetAndNothingOfWhatItPointsTo)
{
    // A target of 300 bytes pointing at a file that has an extended ACL and an attribute.
    const std::string pointed = Path("pointed");
    ASSERT_TRUE(testutil::WriteFile(pointed, "secret"));
    SetAcl(pointed, ACL_TYPE_ACCESS, "u::rw-,u:65534:r--,g::r--,m::r--,o::---");
    ASSERT_EQ(0, lsetxattr(pointed.c_str(), "user.pointed", "x", 1, 0));
    std::string target = m_Tmp.Path();
    // "/." does not change where the path leads, and no single name gets too long. Each step adds
    // two bytes, so the loop ends at 292 or 293, before the 8 bytes of "/pointed".
    while (target.size() < 292) {
        target += "/.";
    }
    target += "/pointed";
    // Guards the test's own premise: the target must be longer than 255 bytes, so that a reader
    // with a 256-byte buffer would cut it.
    ASSERT_GT(target.size(), 255u);
    const std::string link = Path("link");
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    // lchown and SetTimes act on the link. The pointed-at file keeps other values, so any of its
    // owner, ACL or attribute in the stream would stand out.
    ASSERT_EQ(0, lchown(link.c_str(), 1111, 2222));
    SetTimes(link, testutil::kSampleTime, testutil::kSampleTime + 1);
    const std::string ctime = std::to_string(static_cast<uint32_t>(Lstat(link).st_ctime));

    RecordingBackup recorder;
    m_Snapshots.BackupFile(TypeOf(link), link.c_str(), &recorder, static_cast<BackupFileOptions>(0));

    // 41471 is 0120777, a link with the mode links have. The list has neither a bulk-start nor a
    // file-start: comparing the whole list proves that neither metadata nor content was sent.
    const std::vector<std::string> expected = {
        "kv attr=41471",       "kv nlinks=1",        "kv rdevid=0",       "kv uid=1111",        "kv gid=2222",
        "kv target=" + target, "kv mtime=784111778", "kv ctime=" + ctime, "kv atime=784111777",
    };
    EXPECT_EQ(expected, recorder.events);
}

TEST_F(FileSnapshotTest, TheAccessAclTravelsOnlyAsItsRecordAndADefaultAclAsAnAttribute)
{
    const std::string file = Path("file");
    ASSERT_TRUE(testutil::WriteFile(file, "x"));
    SetAcl(file, ACL_TYPE_ACCESS, "u::rw-,u:65534:r--,g::r--,m::r--,o::---");
    ASSERT_EQ(0, lsetxattr(file.c_str(), "user.a", "1", 1, 0));
    // Checks the premise: the system also lists the access ACL as an attribute. A backup that
    // copied the list as it is would store the ACL twice, once as its own record and once in raw
    // form.
    ASSERT_NE("<none>", Xattr(file, "system.posix_acl_access"));  // listed by the system

    const std::string folder = Path("folder");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    SetAcl(folder, ACL_TYPE_DEFAULT, "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x");

    StoredEntry fileEntry = Backup(file);
    EXPECT_EQ((std::vector<std::string>{"com.corvane.acl", "user.a"}), RecordNames(fileEntry.bulk));
    // libacl prints the user's name when the machine has one for 65534 and the number otherwise,
    // so either text is right.
    EXPECT_TRUE(fileEntry.bulk.find("user:nobody:r--\n") != std::string::npos ||
                fileEntry.bulk.find("user:65534:r--\n") != std::string::npos);

    StoredEntry folderEntry = Backup(folder);
    EXPECT_EQ((std::vector<std::string>{"com.corvane.acl", "system.posix_acl_default"}), RecordNames(folderEntry.bulk));
}

TEST_F(FileSnapshotTest, EitherOptionBitLeavesTheExtendedMetadataOut)
{
    const std::string file = Path("file");
    ASSERT_TRUE(testutil::WriteFile(file, "abc"));
    ASSERT_EQ(0, lsetxattr(file.c_str(), "user.a", "1", 1, 0));
    for (int options : {1, 2, 3}) {
        StoredEntry entry = Backup(file, options);
        EXPECT_FALSE(entry.hasBulk) << options;
        // Eight are attr, nlinks, rdevid, uid, gid, mtime, ctime and atime; the options must not
        // touch these or the content.
        EXPECT_EQ(8u, entry.kv.size()) << options;
        EXPECT_EQ("abc", entry.content) << options;
    }
    EXPECT_TRUE(Backup(file, 4).hasBulk);  // other bits mean nothing here
}

TEST_F(FileSnapshotTest, AnEmptyFileStreamsNoContentAndRestoresEmpty)
{
    const std::string file = Path("empty");
    ASSERT_TRUE(testutil::WriteFile(file, ""));
    RecordingBackup recorder;
    m_Snapshots.BackupFile(BackupFileTypeFile, file.c_str(), &recorder, static_cast<BackupFileOptions>(0));
    // rfind with position 0 looks only at the start of the event, so this tests for a prefix.
    for (const std::string& event : recorder.events) {
        EXPECT_FALSE(event.rfind("file-start", 0) == 0 || event.rfind("data", 0) == 0) << event;
    }

    // A file whose size reads as 0 streams nothing, even though reading it would give bytes.
    RecordingBackup sizeless;
    m_Snapshots.BackupFile(BackupFileTypeFile, "/proc/self/status", &sizeless, static_cast<BackupFileOptions>(0));
    EXPECT_EQ("", sizeless.stored.content);

    // Restores what the backup above recorded, so the case runs from an empty source to an empty
    // destination.
    StoredRestore restore(recorder.stored);
    const std::string restored = Path("restored");
    m_Snapshots.RestoreFile(BackupFileTypeFile, restored.c_str(), &restore, static_cast<BackupFileOptions>(0));
    EXPECT_EQ(1, restore.contentReads);  // the drain, which finds nothing
    EXPECT_TRUE(S_ISREG(Lstat(restored).st_mode));
    EXPECT_EQ(0, Lstat(restored).st_size);
}

// ---------------------------------------------------------------------------------------------
// Round trip

namespace {

// Everything of an entry that a restore puts back (not its status change time).
struct EntryState {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    // Held at 0 for folders, whose size is a matter of the file system and its history and not of
    // the backup.
    off_t size;
    time_t mtime;
    time_t atime;
    std::string content;
    std::string target;
    std::map<std::string, std::string> xattrs;
    std::string accessAcl;
    std::string defaultAcl;
};

// lstat before reading, and the content read without touching the access time.
EntryState Capture(const std::string& path)
{
    // Gathers the state in an order that does not disturb it: the times come from the lstat made
    // before anything is read, and each read below either leaves the access time alone or has it
    // put back.
    EntryState state;
    struct stat info = Lstat(path);
    state.mode = info.st_mode;
    state.uid = info.st_uid;
    state.gid = info.st_gid;
    state.size = S_ISDIR(info.st_mode) ? 0 : info.st_size;
    state.mtime = info.st_mtime;
    state.atime = info.st_atime;
    if (S_ISREG(info.st_mode)) {
        // O_NOATIME is allowed to the file's owner and to root; the fixture makes sure the tests
        // run as root, whoever owns the file.
        int fd = open(path.c_str(), O_RDONLY | O_NOATIME);
        char buffer[65536];
        ssize_t count;
        while (fd >= 0 && (count = read(fd, buffer, sizeof buffer)) > 0) {
            state.content.append(buffer, count);
        }
        close(fd);
    }
    if (S_ISLNK(info.st_mode)) {
        // readlink adds no terminator, so the target is assigned by its returned length.
        char buffer[8192];
        ssize_t count = readlink(path.c_str(), buffer, sizeof buffer);
        state.target.assign(buffer, count > 0 ? count : 0);
        // Reading a link touches its access time and there is no way around that: put it back.
        SetTimes(path, info.st_atime, info.st_mtime);
    } else {
        state.accessAcl = AclText(path, ACL_TYPE_ACCESS);
    }
    // Only folders can have a default ACL, so for other types the field stays empty on both sides
    // of a comparison.
    if (S_ISDIR(info.st_mode)) {
        state.defaultAcl = AclText(path, ACL_TYPE_DEFAULT);
    }
    state.xattrs = Xattrs(path);
    return state;
}

// Uses EXPECT throughout, so one run lists all the differences of an entry, each with its name.
void ExpectSame(const EntryState& a, const EntryState& b, const std::string& name)
{
    EXPECT_EQ(a.mode, b.mode) << name;
    EXPECT_EQ(a.uid, b.uid) << name;
    EXPECT_EQ(a.gid, b.gid) << name;
    EXPECT_EQ(a.size, b.size) << name;
    EXPECT_EQ(a.mtime, b.mtime) << name;
    EXPECT_EQ(a.atime, b.atime) << name;
    // EXPECT_TRUE on the comparison and not EXPECT_EQ, which would print both contents on a
    // difference; one of them is over three megabytes.
    EXPECT_TRUE(a.content == b.content) << name;
    EXPECT_EQ(a.target, b.target) << name;
    EXPECT_EQ(a.xattrs, b.xattrs) << name;
    EXPECT_EQ(a.accessAcl, b.accessAcl) << name;
    EXPECT_EQ(a.defaultAcl, b.defaultAcl) << name;
}

}  // namespace

TEST_F(FileSnapshotTest, ATreeRoundTripsUnchanged)
{
    const std::string source = Path("source");
    const std::string destination = Path("destination");
    ASSERT_EQ(0, mkdir(source.c_str(), 0755));
    ASSERT_EQ(0, mkdir(destination.c_str(), 0755));
    auto in = [&](const std::string& name) { return source + "/" + name; };

    // 3158073 bytes: the odd 12345 at the end makes the last block a partial one.
    ASSERT_TRUE(testutil::WriteFile(in("big.bin"), Pattern(3 * 1048576 + 12345)));
    ASSERT_EQ(0, chown(in("big.bin").c_str(), 1234, 5678));
    ASSERT_EQ(0, chmod(in("big.bin").c_str(), 0640));
    SetAcl(in("big.bin"), ACL_TYPE_ACCESS, "u::rw-,u:65534:r--,g::r--,m::r--,o::---");
    ASSERT_EQ(0, lsetxattr(in("big.bin").c_str(), "user.note", "first", 5, 0));
    // An attribute that exists with an empty value is easily confused with a missing one, so the
    // tree carries one.
    ASSERT_EQ(0, lsetxattr(in("big.bin").c_str(), "user.empty", "", 0, 0));

    ASSERT_TRUE(testutil::WriteFile(in("empty"), ""));
    ASSERT_EQ(0, chmod(in("empty").c_str(), 0600));

    ASSERT_EQ(0, mkdir(in("folder").c_str(), 0750));
    ASSERT_EQ(0, chown(in("folder").c_str(), 4321, 8765));
    // Set before the inner file is made, so that file inherits an extended access ACL from it. The
    // restore meets the same situation, because the restored folder hands its default ACL on as
    // well, and must still end with the original's mode and ACL.
    SetAcl(in("folder"), ACL_TYPE_DEFAULT, "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::---");
    ASSERT_EQ(0, lsetxattr(in("folder").c_str(), "user.folder", "d", 1, 0));
    ASSERT_TRUE(testutil::WriteFile(in("folder/inner.txt"), "inner"));
    ASSERT_EQ(0, chmod(in("folder/inner.txt").c_str(), 0604));

    std::string longTarget = "../";
    // Each round adds 10 bytes to the first 3, giving 293; "file.txt" makes it 301. The link
    // points nowhere, which does not matter as it is never followed.
    while (longTarget.size() < 290) {
        longTarget += "elsewhere/";
    }
    longTarget += "file.txt";
    ASSERT_GT(longTarget.size(), 255u);
    ASSERT_EQ(0, symlink(longTarget.c_str(), in("folder/link").c_str()));
    ASSERT_EQ(0, lchown(in("folder/link").c_str(), 1111, 2222));

    // The umask 022 leaves 0600 of the 0620 asked for. The comparison uses the captured mode, so
    // no literal has to match it.
    ASSERT_EQ(0, mkfifo(in("pipe").c_str(), 0620));
    ASSERT_EQ(0, chown(in("pipe").c_str(), 1234, 5678));

    // Parents before children; times last, children before their folder.
    const std::vector<std::string> names = {"big.bin", "empty", "folder", "folder/inner.txt", "folder/link", "pipe"};
    // Each entry gets its own day, and its modification time is an hour after its access time. Two
    // swapped entries or two swapped times would therefore be noticed.
    int64_t time = testutil::kSampleTime;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        SetTimes(in(*it), time, time + 3600);
        time += 86400;
    }

    std::map<std::string, EntryState> original;
    std::map<std::string, StoredEntry> stored;
    // All originals are captured before the first backup runs, since a backup reads the files and
    // reading may move access times.
    for (const std::string& name : names) {
        original[name] = Capture(in(name));
    }
    for (const std::string& name : names) {
        stored[name] = Backup(in(name));
    }
    EXPECT_EQ(longTarget, Capture(in("folder/link")).target);

    // First pass, in list order: a folder exists before its content is restored into it.
    for (const std::string& name : names) {
        StoredRestore restore(stored[name], 700001);  // odd pieces: reads straddle the blocks
        m_Snapshots.RestoreFile(TypeOf(in(name)), (destination + "/" + name).c_str(), &restore,
                                static_cast<BackupFileOptions>(0));
    }
    // Second pass, for the times alone. Creating an entry changes the modification time of its
    // folder, so times set during the first pass would be overwritten; a separate pass after the
    // last creation keeps them.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        StoredRestore restore(stored[*it]);
        FileSnapshotManager::RestoreAttributesToFinalFile((destination + "/" + *it).c_str(), &restore);
    }

    for (const std::string& name : names) {
        ExpectSame(original[name], Capture(destination + "/" + name), name);
    }
    // The fixtures really carry what the comparison is meant to cover.
    EXPECT_EQ("", original["big.bin"].xattrs["user.empty"]);
    // "mask::" appears only when an ACL has more than the three basic entries, so this shows that
    // the file really had an extended one.
    EXPECT_NE(std::string::npos, original["big.bin"].accessAcl.find("mask::"));
    EXPECT_NE("", original["folder"].defaultAcl);
    EXPECT_TRUE(S_ISFIFO(original["pipe"].mode));
    EXPECT_EQ(3u * 1048576 + 12345, original["big.bin"].content.size());
}

// ---------------------------------------------------------------------------------------------
// Restore options and stored values

TEST_F(FileSnapshotTest, EachRestoreOptionSkipsWhatItSays)
{
    const std::string file = Path("file");
    ASSERT_TRUE(testutil::WriteFile(file, "data"));
    ASSERT_EQ(0, chown(file.c_str(), 1234, 5678));
    ASSERT_EQ(0, chmod(file.c_str(), 0640));
    SetAcl(file, ACL_TYPE_ACCESS, "u::rw-,u:65534:r--,g::r--,m::r--,o::---");
    ASSERT_EQ(0, lsetxattr(file.c_str(), "user.a", "1", 1, 0));
    // One backup serves all the cases below; each works on a copy and changes only the platform
    // tag.
    const StoredEntry entry = Backup(file);

    struct Case {
        int options;
        PlatformVersion platform;
        bool owner;     // owner, group and mode put back
        bool metadata;  // ACL and extended attributes put back
    };
    // Bit 1 drops owner, mode and metadata together, bit 2 drops the metadata alone, and both bits
    // act like bit 1. A stream of another platform is skipped, while owner and mode are still
    // applied.
    const Case cases[] = {
        {0, PlatformLinux, true, true},   {1, PlatformLinux, false, false},  {2, PlatformLinux, true, false},
        {3, PlatformLinux, false, false}, {0, PlatformWindows, true, false}, {0, PlatformMac, true, false},
    };
    for (const Case& c : cases) {
        const std::string name = "restored-" + std::to_string(c.options) + "-" + std::to_string(c.platform);
        const std::string restored = Path(name);
        StoredEntry tagged = entry;
        tagged.platform = c.platform;
        StoredRestore restore(tagged);
        m_Snapshots.RestoreFile(BackupFileTypeFile, restored.c_str(), &restore,
                                static_cast<BackupFileOptions>(c.options));
        struct stat info = Lstat(restored);
        EXPECT_EQ("data", testutil::ReadFile(restored)) << name;
        // Without the stored owner the file gets that of its destination folder, here root's with
        // id 0. 0644 is likewise what the umask leaves of 0666, not the stored 0640.
        EXPECT_EQ(c.owner ? 1234u : 0u, info.st_uid) << name;
        EXPECT_EQ(c.owner ? 5678u : 0u, info.st_gid) << name;
        EXPECT_EQ(c.owner ? 0640u : 0644u, info.st_mode & 07777) << name;
        // acl_extended_file gives 1 for an ACL beyond the mode bits, 0 for none and -1 on an
        // error, so a failed call matches neither expectation.
        EXPECT_EQ(c.metadata ? 1 : 0, acl_extended_file(restored.c_str())) << name;
        EXPECT_EQ(c.metadata ? "1" : "<none>", Xattr(restored, "user.a")) << name;
        EXPECT_EQ(c.metadata ? 1 : 0, restore.bulkReads) << name;  // a skipped stream is not read
    }
}

// Without owner and mode put back, what the restore makes is the user's, as if the user had made
// it in the destination: the owner and group of the folder it lands in (a folder made by the
// restore passes them on) and the modes the user's umask leaves, not the process's private
// umask. What the user had there keeps its own owner and mode; a file another user planted there
// gets none of the content and is replaced by one of the user's with the stored mode.
TEST_F(FileSnapshotTest, WithoutSecurityWhatARestoreMakesIsTheDestinationOwnersWithTheUsersModes)
{
    // The process umask is set to 077 while the user's stays 022. A result of 0644 or 0755 can
    // then come only from the user's umask; the process's own would give 0600 or 0700.
    ScopedUmask serviceUmask(077);
    // The user umask outlives the test, so the old value is kept and put back at the end.
    const mode_t previousUserUmask = GetUserUmask();
    SetUserUmask(022);
    const std::string destination = Path("home");
    ASSERT_EQ(0, mkdir(destination.c_str(), 0700));
    // User and group ids differ, so a mix-up of the two would show.
    ASSERT_EQ(0, chown(destination.c_str(), 1000, 1001));
    const std::string existing = destination + "/existing.txt";
    ASSERT_TRUE(testutil::WriteFile(existing, "old"));
    // The group 2001 is not the folder's 1001: an existing file must keep this one, while new
    // entries take the folder's.
    ASSERT_EQ(0, chown(existing.c_str(), 1000, 2001));
    ASSERT_EQ(0, chmod(existing.c_str(), 0604));
    // A name another user planted in the folder, open to all: the user's data must not go into it.
    const std::string planted = destination + "/planted.txt";
    ASSERT_TRUE(testutil::WriteFile(planted, ""));
    ASSERT_EQ(0, chown(planted.c_str(), 65534, 65534));
    ASSERT_EQ(0, chmod(planted.c_str(), 0666));
    // Opened before the restore. The descriptor stays with this very file even after another takes
    // over its name, so the test can look into the planted one afterwards.
    const int theirs = open(planted.c_str(), O_RDONLY);
    ASSERT_GE(theirs, 0);

    // The stored owner is 0 and the stored mode 0700. Neither belongs in the result under
    // BackupFileOptionNoSecurity, apart from the mode of the file that replaces the planted one.
    StoredEntry stored;
    stored.Set("uid", "0");
    stored.Set("gid", "0");
    stored.Set("attr", "33216");  // 0100700
    stored.content = "restored";
    StoredEntry folder = stored;
    folder.Set("attr", "16832");  // 040700
    folder.content.clear();
    StoredEntry link = stored;
    link.Set("target", "plain.txt");
    link.content.clear();
    // The order matters: "folder" comes before "folder/inner.txt", which also shows that a folder
    // made by the restore passes its owner on.
    const struct {
        BackupFileType type;
        const char* name;
        const StoredEntry* entry;
        uid_t uid;
        gid_t gid;
        mode_t mode;  // 0: a link, no mode of its own
    } cases[] = {
        {BackupFileTypeFile, "plain.txt", &stored, 1000, 1001, 0644},
        {BackupFileTypeDirectory, "folder", &folder, 1000, 1001, 0755},
        {BackupFileTypeFile, "folder/inner.txt", &stored, 1000, 1001, 0644},
        {BackupFileTypeSymbolicLink, "link", &link, 1000, 1001, 0},
        {BackupFileTypeFile, "existing.txt", &stored, 1000, 2001, 0604},
        {BackupFileTypeFile, "planted.txt", &stored, 1000, 1001, 0700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoredRestore restore(*c.entry);
        // The form with a destination folder and a name relative to it.
        m_Snapshots.RestoreFile(c.type, destination.c_str(), c.name, &restore, BackupFileOptionNoSecurity);
        const struct stat info = Lstat(destination + "/" + c.name);
        EXPECT_EQ(c.uid, info.st_uid);
        EXPECT_EQ(c.gid, info.st_gid);
        if (c.mode != 0) {
            EXPECT_EQ(c.mode, info.st_mode & 07777) << std::oct << (info.st_mode & 07777);
        }
    }
    EXPECT_EQ("restored", testutil::ReadFile(existing));
    EXPECT_EQ("restored", testutil::ReadFile(planted));
    char leaked[16];
    // A read of 0 bytes at offset 0 means the planted file is still empty, although its name now
    // leads to a file with the content.
    EXPECT_EQ(0, pread(theirs, leaked, sizeof(leaked), 0)) << "the planted file got the content";
    close(theirs);
    SetUserUmask(previousUserUmask);
}

TEST_F(FileSnapshotTest, OwnerGroupAndModeFollowWhatIsStored)
{
    // Describes what is stored and what must result for a file that starts as owner 7, group 8,
    // mode 0644, so a value left alone is told from one that was applied.
    struct Case {
        const char* uid;  // null: not stored
        const char* gid;
        const char* attr;
        uid_t expectedUid;
        gid_t expectedGid;
        mode_t expectedMode;
    };
    // The last row stores empty ids, which count as not stored, and attr 420, which is 0644
    // without any file type bits.
    const Case cases[] = {
        {"1234", "5678", "33216", 1234, 5678, 0700},  // 0100700
        {nullptr, "5678", nullptr, 7, 5678, 0644},    // only the group: the owner stays
        {"1234", nullptr, "0", 1234, 8, 0644},        // attr 0: no chmod
        {nullptr, nullptr, "-5", 7, 8, 0644},         // a negative attr is not applied either
        {"", "", "420", 7, 8, 0644},
    };
    // Advanced when the path is made, so the number in a failure message is one higher than that
    // in the file name: the first row uses "entry0" and reports 1.
    int index = 0;
    for (const Case& c : cases) {
        const std::string path = Path("entry" + std::to_string(index++));
        ASSERT_TRUE(testutil::WriteFile(path, ""));
        ASSERT_EQ(0, chown(path.c_str(), 7, 8));
        ASSERT_EQ(0, chmod(path.c_str(), 0644));
        StoredEntry entry;
        if (c.uid != nullptr) {
            entry.Set("uid", c.uid);
        }
        if (c.gid != nullptr) {
            entry.Set("gid", c.gid);
        }
        if (c.attr != nullptr) {
            entry.Set("attr", c.attr);
        }
        StoredRestore restore(entry);
        // Runs only the attribute step, on a file the test has made beforehand.
        m_Snapshots.RestoreKVAttributes(BackupFileTypeFile, path.c_str(), &restore, static_cast<BackupFileOptions>(0));
        struct stat info = Lstat(path);
        EXPECT_EQ(c.expectedUid, info.st_uid) << index;
        EXPECT_EQ(c.expectedGid, info.st_gid) << index;
        EXPECT_EQ(c.expectedMode, info.st_mode & 07777) << index;
    }
}

TEST_F(FileSnapshotTest, MalformedStoredValuesAreRefusedBeforeAnythingChanges)
{
    struct Case {
        const char* key;
        const char* value;
    };
    // Trailing letters, 2^32 as the first value beyond 32 bits, a negative id, hexadecimal, and a
    // number beyond 64 bits.
    const Case cases[] = {
        {"uid", "12ab"}, {"uid", "4294967296"}, {"gid", "-1"}, {"attr", "0x1ff"}, {"attr", "99999999999999999999"},
    };
    for (const Case& c : cases) {
        const std::string path = Path("entry");
        ASSERT_TRUE(testutil::WriteFile(path, ""));
        ASSERT_EQ(0, chown(path.c_str(), 7, 8));
        ASSERT_EQ(0, chmod(path.c_str(), 0644));
        StoredEntry entry;
        // Starts from three valid values and replaces one. A bad "attr" must therefore also keep
        // the valid "uid" from being applied: the numbers have to be checked before the first
        // change.
        entry.Set("uid", "1234");
        entry.Set("gid", "5678");
        entry.Set("attr", "33216");
        entry.Set(c.key, c.value);
        StoredRestore restore(entry);
        try {
            m_Snapshots.RestoreKVAttributes(BackupFileTypeFile, path.c_str(), &restore,
                                            static_cast<BackupFileOptions>(0));
            ADD_FAILURE() << c.key << "=" << c.value << " was accepted";
        } catch (const CVException& e) {
            EXPECT_EQ("xInvalidBlockData", Code(e));
            EXPECT_EQ("The stored attribute \"" + std::string(c.key) + "\" of " + path + " is not a valid number: \"" +
                          c.value + "\"",
                      std::string(e.errorDetails));
        }
        struct stat info = Lstat(path);
        // Still the owner and mode set above, not 1234 and 0700.
        EXPECT_EQ(7u, info.st_uid) << c.key << "=" << c.value;
        EXPECT_EQ(0644u, info.st_mode & 07777) << c.key << "=" << c.value;
    }

    // Only the access time is malformed. The file "entry" is still there from the loop, so the
    // error comes from the number and not from a missing path.
    StoredEntry times;
    times.Set("atime", "1x");
    times.Set("mtime", "784111777");
    StoredRestore restore(times);
    const std::string path = Path("entry");
    try {
        FileSnapshotManager::RestoreAttributesToFinalFile(path.c_str(), &restore);
        ADD_FAILURE() << "a malformed time was accepted";
    } catch (const CVException& e) {
        EXPECT_EQ("xInvalidBlockData", Code(e));
    }
}

TEST_F(FileSnapshotTest, SurplusContentFailsWithItsByteCountAndLeavesTheWrittenFile)
{
    // 20 bytes are stored but 10 are announced. The file gets the announced 10, the rest is read
    // and counted, and the exception's text is that count: 20 - 10 = 10. Pieces of 3 make the
    // surplus arrive over several reads.
    StoredEntry entry;
    entry.Set("attr", "33216");
    entry.content = "0123456789ABCDEFGHIJ";
    StoredRestore restore(entry, 3);
    restore.reportedContentLength = 10;
    const std::string path = Path("file");
    try {
        m_Snapshots.RestoreFile(BackupFileTypeFile, path.c_str(), &restore, static_cast<BackupFileOptions>(0));
        ADD_FAILURE() << "surplus content was accepted";
    } catch (const CVException& e) {
        EXPECT_EQ("xExcessRestoreData", Code(e));
        EXPECT_EQ("10", std::string(e.errorDetails));
        EXPECT_NE(nullptr, e.origin.next);  // one trail entry from the content phase
    }
    EXPECT_EQ("0123456789", testutil::ReadFile(path));
    EXPECT_EQ(0600u, Lstat(path).st_mode & 07777);  // the later steps did not run: still private
}

TEST_F(FileSnapshotTest, ShortContentFails)
{
    // Ten bytes are announced and three exist. The read after those returns 0, which the restore
    // treats as an error and not as the end of the file; what was written before stays.
    StoredEntry entry;
    entry.content = "abc";
    StoredRestore restore(entry);
    restore.reportedContentLength = 10;
    const std::string path = Path("file");
    try {
        m_Snapshots.RestoreFile(BackupFileTypeFile, path.c_str(), &restore, static_cast<BackupFileOptions>(0));
        ADD_FAILURE() << "short content was accepted";
    } catch (const CVException& e) {
        EXPECT_EQ("xAssertFailed", Code(e));
        EXPECT_EQ("bufLen > 0", std::string(e.errorDetails));
    }
    EXPECT_EQ("abc", testutil::ReadFile(path));
}

// A malformed stored stream fails with an exception and applies none of its records. A stream
// that cannot be read whole fails before the content is written; one that reads but does not
// parse fails after content, owner and mode, which stay as they were put back.
TEST_F(FileSnapshotTest, AMalformedMetadataStreamFailsAndAppliesNothing)
{
    // A well-formed record of 8 + 2 + 1 = 11 bytes. It leads most streams below, so a restore that
    // applied records while parsing would leave "user.ok" behind before reaching the malformed
    // one.
    const std::string valid("user.ok\0"
                            "1\0"
                            "y",
                            11);
    struct Case {
        const char* name;
        std::string stream;
        int64_t reportedLength;  // -1: the stream's own
        bool overreport;
        const char* code;
        const char* message;
        bool contentWritten;
    };
    // A length of 26 digits, more than 64 bits hold, so the parser must notice the overflow and
    // not work with a wrapped number.
    const std::string huge =
        "user.a" + std::string(1, '\0') + "99999999999999999999999999" + std::string(1, '\0') + "x";
    // The first three fail while the stream is being read: 40 bytes are announced but 11 exist,
    // the reader claims a byte more than it copied, or 2^40 bytes are announced. The others are
    // read whole and fail in the parser; "99" with three bytes left, for instance, claims more
    // than the stream holds.
    const Case cases[] = {
        {"truncated", valid, 40, false, "xAssertFailed", "bufLen > 0", false},
        {"overreporting reader", valid, -1, true, "xAssertFailed", "bufLen <= capacity", false},
        {"length field beyond any stream", valid, int64_t(1) << 40, false, "xExtendedAttribute", nullptr, false},
        {"value longer than the stream",
         valid + std::string("user.a\0"
                             "99\0"
                             "abc",
                             13),
         -1, false, "xAssertFailed", "unprocessed_metadata_len >= 0", true},
        {"length that overflows", valid + huge, -1, false, "xAssertFailed", "unprocessed_metadata_len >= 0", true},
        {"name without terminator", valid + "user.b", -1, false, "xAssertFailed", "end_pos > current_pos", true},
        {"empty name",
         valid + std::string("\0"
                             "1\0"
                             "x",
                             5),
         -1, false, "xAssertFailed", "end_pos > current_pos", true},
        {"length without terminator",
         valid + std::string("user.b\0"
                             "12",
                             9),
         -1, false, "xAssertFailed", "end_pos > current_pos", true},
        {"empty length", valid + std::string("user.b\0\0", 8), -1, false, "xAssertFailed", "end_pos > current_pos",
         true},
        {"letters in the length",
         valid + std::string("user.b\0"
                             "1x\0"
                             "a",
                             11),
         -1, false, "xAssertFailed", "value_char_count >= 0", true},
        {"negative length",
         valid + std::string("user.b\0"
                             "-1\0",
                             10),
         -1, false, "xAssertFailed", "value_char_count >= 0", true},
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string path = Path("file" + std::to_string(index++));
        StoredEntry entry;
        entry.Set("uid", "1234");
        entry.Set("attr", "33216");
        // Set by hand, as these streams come from no backup; the platform keeps its Linux default,
        // so the stream is not skipped.
        entry.hasBulk = true;
        entry.bulk = c.stream;
        entry.content = "content";
        StoredRestore restore(entry);
        restore.reportedBulkLength = c.reportedLength;
        restore.overreport = c.overreport;
        try {
            m_Snapshots.RestoreFile(BackupFileTypeFile, path.c_str(), &restore, static_cast<BackupFileOptions>(0));
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const CVException& e) {
            EXPECT_EQ(c.code, Code(e)) << c.name;
            // A null message means that only the code is compared.
            if (c.message != nullptr) {
                EXPECT_EQ(c.message, std::string(e.errorDetails)) << c.name;
            }
        }
        if (c.contentWritten) {
            EXPECT_EQ("content", testutil::ReadFile(path)) << c.name;
            EXPECT_EQ(1234u, Lstat(path).st_uid) << c.name;
            EXPECT_EQ(0700u, Lstat(path).st_mode & 07777) << c.name;
            EXPECT_EQ("<none>", Xattr(path, "user.ok")) << c.name;
        } else {
            // Failing before the content means that not even an empty file was created.
            EXPECT_NE(0, access(path.c_str(), F_OK)) << c.name;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Links are never followed on restore

TEST_F(FileSnapshotTest, ContentReplacesALinkFoundAtThePath)
{
    // Content and mode of the victim are both checked at the end, since following the link could
    // change either: opening for writing would cut the content and the mode step would alter the
    // bits.
    const std::string victim = Path("victim");
    ASSERT_TRUE(testutil::WriteFile(victim, "untouched"));
    const std::string path = Path("file");
    ASSERT_EQ(0, symlink(victim.c_str(), path.c_str()));

    StoredEntry entry;
    entry.Set("attr", "33152");  // 0100600
    entry.content = "restored";
    StoredRestore restore(entry);
    m_Snapshots.RestoreFile(BackupFileTypeFile, path.c_str(), &restore, static_cast<BackupFileOptions>(0));

    EXPECT_TRUE(S_ISREG(Lstat(path).st_mode));
    EXPECT_EQ("restored", testutil::ReadFile(path));
    EXPECT_EQ("untouched", testutil::ReadFile(victim));
    EXPECT_EQ(0644u, Lstat(victim).st_mode & 07777);
}

TEST_F(FileSnapshotTest, ContentIsNeverWrittenIntoAPipe)
{
    const std::string path = Path("pipe");
    // Nobody reads from this pipe, so an ordinary blocking open for writing would wait and never
    // return. The restore has to refuse with an error instead.
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    StoredEntry entry;
    entry.content = "restored";
    StoredRestore restore(entry);
    try {
        m_Snapshots.RestoreFile(BackupFileTypeFile, path.c_str(), &restore, static_cast<BackupFileOptions>(0));
        ADD_FAILURE() << "wrote into a pipe";
    } catch (const CVException& e) {
        EXPECT_EQ("xFileOpenFailed", Code(e));
    }
    EXPECT_TRUE(S_ISFIFO(Lstat(path).st_mode));
}

TEST_F(FileSnapshotTest, OwnerModeAndMetadataLandOnALinkFoundAtThePathNotOnWhatItPointsTo)
{
    const std::string folder = Path("folder");
    // The folder starts without an extended ACL and at 0700, so any of the source's mode, ACL or
    // attribute that got through the link would be seen on it.
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    ASSERT_EQ(0, lsetxattr(folder.c_str(), "user.keep", "k", 1, 0));
    const std::string source = Path("source");
    ASSERT_EQ(0, mkdir(source.c_str(), 0777));
    SetAcl(source, ACL_TYPE_ACCESS, "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x");
    ASSERT_EQ(0, lsetxattr(source.c_str(), "user.new", "n", 1, 0));
    const StoredEntry stored = Backup(source);

    // A folder restored where a link to another folder was planted: no folder can be made there.
    const std::string planted = Path("planted");
    ASSERT_EQ(0, symlink(folder.c_str(), planted.c_str()));
    StoredRestore restore(stored);
    // A real folder at the path is accepted by a restore, as RestoringAnExistingFolderProceeds
    // shows, but a link to a folder is not taken for one.
    EXPECT_EQ("xCreateDirectoryFailed: Failed to create folder during restoration: " + planted +
                  ".  Error = File exists (17)",
              Failure([&] {
                  m_Snapshots.RestoreFile(BackupFileTypeDirectory, planted.c_str(), &restore, BackupFileOptions(0));
              }));
    EXPECT_TRUE(S_ISLNK(Lstat(planted).st_mode));
    EXPECT_EQ(0700u, Lstat(folder).st_mode & 07777);
    EXPECT_EQ(0, acl_extended_file(folder.c_str()));
    EXPECT_EQ("<none>", Xattr(folder, "user.new"));

    // A link restored with a stream that carries an ACL (as older streams did).
    const std::string file = Path("file");
    ASSERT_TRUE(testutil::WriteFile(file, "x"));
    ASSERT_EQ(0, chmod(file.c_str(), 0640));
    StoredEntry linkEntry;
    // The stored mode of a link is 0777. Applied through the link it would open the 0640 file to
    // others, and so would the ACL below.
    linkEntry.Set("attr", "41471");
    linkEntry.Set("uid", "1111");
    linkEntry.Set("target", file);
    linkEntry.hasBulk = true;
    // The header is 15 + 1 + 2 + 1 = 19 bytes, and the ACL text after it is the 32 bytes it
    // announces.
    linkEntry.bulk = std::string("com.corvane.acl\0"
                                 "32\0",
                                 19) +
                     "user::rwx\ngroup::rwx\nother::rwx\n";
    StoredRestore linkRestore(linkEntry);
    const std::string link = Path("link");
    m_Snapshots.RestoreFile(BackupFileTypeSymbolicLink, link.c_str(), &linkRestore, static_cast<BackupFileOptions>(0));
    EXPECT_TRUE(S_ISLNK(Lstat(link).st_mode));
    EXPECT_EQ(1111u, Lstat(link).st_uid);
    EXPECT_EQ(0u, Lstat(file).st_uid);
    EXPECT_EQ(0640u, Lstat(file).st_mode & 07777);
    // The file's ACL is still what its own mode 0640 gives, so neither the mode nor the ACL of the
    // stream reached it.
    EXPECT_EQ(kMinimalAcl0640, AclText(file, ACL_TYPE_ACCESS));
}

TEST_F(FileSnapshotTest, TimesAreSetOnALinkItself)
{
    const std::string file = Path("file");
    ASSERT_TRUE(testutil::WriteFile(file, "x"));
    // A time far from the stored ones, so that a call that followed the link would be visible on
    // the file.
    SetTimes(file, 1000000000, 1000000000);
    const std::string link = Path("link");
    ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));

    StoredEntry entry;
    entry.Set("atime", "784111777");
    entry.Set("mtime", "784111837");
    StoredRestore restore(entry);
    FileSnapshotManager::RestoreAttributesToFinalFile(link.c_str(), &restore);
    EXPECT_EQ(784111777, Lstat(link).st_atime);
    EXPECT_EQ(784111837, Lstat(link).st_mtime);
    EXPECT_EQ(1000000000, Lstat(file).st_mtime);

    // Without both times nothing is set.
    StoredEntry onlyOne;
    onlyOne.Set("mtime", "5");
    StoredRestore partial(onlyOne);
    FileSnapshotManager::RestoreAttributesToFinalFile(link.c_str(), &partial);
    EXPECT_EQ(784111837, Lstat(link).st_mtime);
}

TEST_F(FileSnapshotTest, ABackupDoesNotReadThroughALinkTakenForAFile)
{
    const std::string file = Path("file");
    ASSERT_TRUE(testutil::WriteFile(file, "secret"));
    const std::string link = Path("link");
    ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
    RecordingBackup recorder;
    try {
        // The caller listed a regular file that has since been swapped for a link.
        m_Snapshots.BackupFile(BackupFileTypeFile, link.c_str(), &recorder, static_cast<BackupFileOptions>(0));
        ADD_FAILURE() << "read through a link";
    } catch (const CVException& e) {
        EXPECT_EQ("xFileOpenFailed", Code(e));
    }
    EXPECT_EQ("", recorder.stored.content);
}

// ---------------------------------------------------------------------------------------------
// Special files, restore of existing folders, failures

TEST_F(FileSnapshotTest, SpecialFilesAreRecreatedFromTheirModeAndDevice)
{
    const std::string pipe = Path("pipe");
    ASSERT_EQ(0, mkfifo(pipe.c_str(), 0640));
    StoredEntry entry = Backup(pipe);
    // attr is the first pair the backup delivers, which makes index 0 right here. 4512 is 4096 for
    // a pipe plus 416 for 0640.
    EXPECT_EQ("4512", entry.kv[0].second);  // 0010640
    EXPECT_EQ("", entry.content);

    const std::string restored = Path("restored");
    for (int attempt = 0; attempt < 2; ++attempt) {  // a second try keeps the pipe of the first
        StoredRestore restore(entry);
        m_Snapshots.RestoreFile(BackupFileTypeSpecial, restored.c_str(), &restore, static_cast<BackupFileOptions>(0));
        EXPECT_TRUE(S_ISFIFO(Lstat(restored).st_mode));
        EXPECT_EQ(0640u, Lstat(restored).st_mode & 07777);
    }

    // A different special file in the way is not taken for the one stored.
    const std::string socketLike = Path("other");
    // Despite the variable's name this is a character device. The error must come from the
    // difference in type, as a pipe at the path was accepted just above.
    ASSERT_EQ(0, mknod(socketLike.c_str(), S_IFCHR | 0600, makedev(1, 3)));
    StoredRestore restore(entry);
    try {
        m_Snapshots.RestoreFile(BackupFileTypeSpecial, socketLike.c_str(), &restore, static_cast<BackupFileOptions>(0));
        ADD_FAILURE() << "a device node passed for a pipe";
    } catch (const CVException& e) {
        EXPECT_EQ("xFileWriteFailed", Code(e));
        EXPECT_EQ("Failed to create special file (17): File exists File=" + socketLike, std::string(e.errorDetails));
    }
}

TEST_F(FileSnapshotTest, RestoringAnExistingFolderProceeds)
{
    const std::string folder = Path("folder");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    // No owner is stored, so the mode is the only change: from 0700 to 0755, with the folder
    // already there and not treated as an error.
    StoredEntry entry;
    entry.Set("attr", "16877");  // 040755
    StoredRestore restore(entry);
    m_Snapshots.RestoreFile(BackupFileTypeDirectory, folder.c_str(), &restore, static_cast<BackupFileOptions>(0));
    EXPECT_EQ(0755u, Lstat(folder).st_mode & 07777);
}

TEST_F(FileSnapshotTest, FailuresCarryTheirCodesAndMessages)
{
    const std::string missing = Path("missing");
    const std::string file = Path("file");
    ASSERT_TRUE(testutil::WriteFile(file, "x"));
    struct Case {
        const char* name;
        // The actions capture the locals by reference, so paths, recorder and restores have to
        // outlive the table; they are declared before it for that reason.
        std::function<void()> action;
        const char* code;
        std::string message;
    };
    RecordingBackup recorder;
    // An entry with no values and no content. It serves as a link without a target and also for
    // the content case, where the missing parent folder fails the restore whatever the entry
    // holds.
    StoredEntry noTarget;
    StoredRestore noTargetRestore(noTarget);
    StoredEntry pipe;
    pipe.Set("attr", "4512");
    StoredRestore pipeRestore(pipe);
    // The number in brackets is errno. Most cases need nothing but a missing path, a regular file
    // where a link is expected (22), or a name that is already taken (17).
    const Case cases[] = {
        {"open", [&] { m_Snapshots.OpenUTF8(missing.c_str(), true); }, "xFileOpenFailed",
         "No such file or directory (2)"},
        {"lstat", [&] { m_Snapshots.BackupFile(BackupFileTypeFile, missing.c_str(), &recorder, BackupFileOptions(0)); },
         "xFileReadFailed",
         "Failed to back up file attributes: " + missing + ".  Error = No such file or directory (2)"},
        {"readlink", [&] { m_Snapshots.BackupKVAttributes(BackupFileTypeSymbolicLink, file.c_str(), &recorder); },
         "xInvalidLinkTarget", "Failed to read symbolic link target: " + file + ".  Error = Invalid argument (22)"},
        {"no target",
         [&] {
             m_Snapshots.RestoreKVAttributes(BackupFileTypeSymbolicLink, missing.c_str(), &noTargetRestore,
                                             BackupFileOptions(0));
         },
         "xInvalidLinkTarget", "Expected symbolic link target in backup: " + missing},
        {"mknod",
         [&] {
             m_Snapshots.RestoreKVAttributes(BackupFileTypeSpecial, (missing + "/pipe").c_str(), &pipeRestore,
                                             BackupFileOptions(0));
         },
         "xFileWriteFailed", "Failed to create special file (2): No such file or directory File=" + missing + "/pipe"},
        {"content file",
         [&] {
             m_Snapshots.RestoreFile(BackupFileTypeFile, (missing + "/f").c_str(), &noTargetRestore,
                                     BackupFileOptions(0));
         },
         "xFileOpenFailed",
         "Failed to write file during restoration: " + missing + "/f.  Error = No such file or directory (2)"},
        {"hard link", [&] { CreateHardlinkUTF8(file.c_str(), file.c_str()); }, "xCreateHardlinkFailed",
         "File exists (17)"},
        {"symbolic link", [&] { CreateSymbolicLinkUTF8(file.c_str(), "anything"); }, "xCreateSymbolicLinkFailed",
         "File exists (17)"},
    };
    for (const Case& c : cases) {
        try {
            c.action();
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const CVException& e) {
            EXPECT_EQ(c.code, Code(e)) << c.name;
            EXPECT_EQ(c.message, std::string(e.errorDetails)) << c.name;
        }
    }
}

TEST_F(FileSnapshotTest, ACallbackFailureDuringContentClosesTheFileAndIsThrownOn)
{
    // Accepts all other calls silently and throws at the first content block, the moment when the
    // backup holds the source file open.
    class FailingBackup final : public IBackupCallback {
    public:
        void StartBulkMetadataBackup(PlatformVersion) override {}
        void WriteBulkMetadata(const char*, int) override {}
        void StartFileBackup() override {}
        void WriteFileData(const char*, int, int64_t) override { CV_THROW(xOperationAborted, "stop"); }
        void WriteKVMetadata(const char*, const char*) override {}
    };
    const std::string file = Path("file");
    ASSERT_TRUE(testutil::WriteFile(file, "content"));
    // Counted just before the call, so a descriptor left open by the failing backup makes the
    // second count higher.
    const int before = OpenDescriptorCount();
    FailingBackup failing;
    try {
        m_Snapshots.BackupFile(BackupFileTypeFile, file.c_str(), &failing, BackupFileOptions(0));
        ADD_FAILURE() << "the failure was swallowed";
    } catch (const CVException& e) {
        EXPECT_EQ("xOperationAborted", Code(e));
        // A second trail entry shows that the exception was passed on through the backup's own
        // handling and not just thrown past it.
        EXPECT_NE(nullptr, e.origin.next);
    }
    EXPECT_EQ(before, OpenDescriptorCount());
}

TEST_F(FileSnapshotTest, PlainFilePrimitives)
{
    const std::string file = Path("file");
    FILE* written = m_Snapshots.OpenUTF8(file.c_str(), false);
    EXPECT_EQ(5, m_Snapshots.WriteFile("hello", 5, written));
    m_Snapshots.CloseFile(written);
    // Closing null must be accepted without effect.
    m_Snapshots.CloseFile(nullptr);
    ASSERT_EQ(0, chmod(file.c_str(), 0640));
    SetTimes(file, testutil::kSampleTime, testutil::kSampleTime + 60);

    FILE* read = m_Snapshots.OpenUTF8(file.c_str(), true);
    m_Snapshots.TestFileReadable(read);
    EXPECT_EQ(5, m_Snapshots.GetFileSize(read));
    char buffer[16];
    EXPECT_EQ(5, m_Snapshots.ReadFile(buffer, sizeof buffer, read));
    // The second read is at the end of the file and gives 0, which is not an error.
    EXPECT_EQ(0, m_Snapshots.ReadFile(buffer, sizeof buffer, read));
    int64_t modified = 0, changed = 0;
    // Starts at 99 so that the 0 expected below must have been written by the call.
    uint32_t windows = 99, mode = 0;
    EXPECT_TRUE(m_Snapshots.GetFileInfo(read, modified, changed, windows, mode));
    EXPECT_EQ(testutil::kSampleTime + 60, modified);
    EXPECT_EQ(Lstat(file).st_ctime, changed);
    EXPECT_EQ(0u, windows);
    // The mode comes with its file type bits, 0100000 for a regular file, not just the
    // permissions.
    EXPECT_EQ(0100640u, mode);
    m_Snapshots.CloseFile(read);

    ASSERT_EQ(0, lsetxattr(file.c_str(), "user.a", "xyz", 3, 0));
    char names[256];
    const long listed = m_Snapshots.ListExtendedAttributes(file.c_str(), names, sizeof names);
    // The length 7 includes the closing zero byte: the list is returned in the system's form, each
    // name with its terminator.
    EXPECT_EQ(std::string("user.a\0", 7), std::string(names, listed > 0 ? listed : 0));
    EXPECT_EQ(3, m_Snapshots.GetExtendedAttributeValue(file.c_str(), "user.a", buffer, sizeof buffer));

    VFoundFile found;
    EXPECT_TRUE(m_Snapshots.GetFileInformation(file.c_str(), found));
    EXPECT_EQ(5, found.fileSize);
    EXPECT_EQ(BackupFileTypeFile, BackupFileTypeOf(found));
}

// ---------------------------------------------------------------------------------------------
// Where a restore may write


// A backup may hold a link "dir" -> somewhere outside the restore folder and then "dir/..."
// entries: restoring them must never reach through the link.
TEST_F(FileSnapshotTest, NothingIsWrittenThroughALinkInAnyComponent)
{
    const std::string outside = Path("outside");
    ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
    ASSERT_TRUE(testutil::WriteFile(outside + "/existing", "keep"));
    ASSERT_EQ(0, chmod((outside + "/existing").c_str(), 0644));
    // A fixed time that differs from the 5 in the stored entry, so a time set through the link
    // would show at the end.
    SetTimes(outside + "/existing", 1000000000, 1000000000);
    const std::string root = Path("root");
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    ASSERT_EQ(0, mkdir((root + "/real").c_str(), 0755));

    StoredEntry link;
    link.Set("attr", "41471");  // 0120777
    link.Set("target", outside);
    // One link directly in the restore folder and one below a real folder, so that the check is
    // seen to cover deeper components and not only the first. Restoring the links themselves must
    // work.
    for (const char* name : {"dir", "real/dir"}) {
        StoredRestore restore(link);
        m_Snapshots.RestoreFile(BackupFileTypeSymbolicLink, root.c_str(), name, &restore, BackupFileOptions(0));
        ASSERT_TRUE(S_ISLNK(Lstat(root + "/" + name).st_mode)) << name;
    }
    // Taken after the links are in place and before the first attempt to pass through them.
    const std::map<std::string, mode_t> before = TreeOf(outside);

    StoredEntry file;
    file.Set("attr", "33261");  // 0100755
    file.Set("atime", "5");
    file.Set("mtime", "5");
    file.content = "payload";
    StoredEntry folder;
    folder.Set("attr", "16895");  // 040777
    StoredEntry pipe;
    pipe.Set("attr", "4534");  // 0010666
    const std::string loop = "Too many levels of symbolic links (40)";
    struct Case {
        const char* relative;
        BackupFileType type;
        const StoredEntry* entry;
        std::string failure;  // path replaced by P
    };
    // One row for each way to create something. Each type fails in its own operation with its own
    // code, but for the same reason. "dir/existing" adds the case in which the file beyond the
    // link is already there.
    const Case cases[] = {
        {"dir/file", BackupFileTypeFile, &file,
         "xFileOpenFailed: Failed to write file during restoration: P.  Error = " + std::string(loop)},
        {"real/dir/file", BackupFileTypeFile, &file,
         "xFileOpenFailed: Failed to write file during restoration: P.  Error = " + std::string(loop)},
        {"dir/existing", BackupFileTypeFile, &file,
         "xFileOpenFailed: Failed to write file during restoration: P.  Error = " + std::string(loop)},
        {"dir/sub", BackupFileTypeDirectory, &folder,
         "xCreateDirectoryFailed: Failed to create folder during restoration: P.  Error = " + std::string(loop)},
        {"dir/pipe", BackupFileTypeSpecial, &pipe,
         "xFileWriteFailed: Failed to create special file (40): Too many levels of symbolic links File=P"},
        {"dir/link", BackupFileTypeSymbolicLink, &link,
         "xCreateSymbolicLinkFailed: Failed to create symbolic link (40): Too many levels of symbolic links File=P"},
    };
    for (const Case& c : cases) {
        // Both forms of the call name the entry by its whole path in their message, so one
        // expected text serves both.
        const std::string whole = root + "/" + c.relative;
        auto expected = [&](const std::string& path) {
            std::string text = c.failure;
            // Replaces the first capital P, so the texts above must not hold another one before
            // the placeholder.
            text.replace(text.find('P'), 1, path);
            return text;
        };
        StoredRestore rooted(*c.entry);
        EXPECT_EQ(expected(whole), Failure([&] {
                      m_Snapshots.RestoreFile(c.type, root.c_str(), c.relative, &rooted, BackupFileOptions(0));
                  })) << c.relative;
        StoredRestore byPath(*c.entry);
        EXPECT_EQ(expected(whole), Failure([&] {
                      m_Snapshots.RestoreFile(c.type, whole.c_str(), &byPath, BackupFileOptions(0));
                  })) << c.relative;
    }
    // Owner, mode and times of an entry below the link are not put back either.
    StoredEntry owned;
    // Both owner and mode are stored, but the exception is about the mode. The owner check at the
    // end of the test shows that the owner did not get through either.
    owned.Set("uid", "1234");
    owned.Set("attr", "33279");  // 0100777
    StoredRestore ownedRestore(owned);
    EXPECT_EQ("xFileWriteFailed: Unable to set file permissions (40): Too many levels of symbolic links File=" + root +
                  "/dir/existing",
              Failure([&] {
                  m_Snapshots.RestoreKVAttributes(BackupFileTypeFile, root.c_str(), "dir/existing", &ownedRestore,
                                                  BackupFileOptions(0));
              }));
    StoredRestore timesRestore(file);
    // This call returns without an exception. That nothing was set is seen from the unchanged
    // modification time at the end.
    FileSnapshotManager::RestoreAttributesToFinalFile(root.c_str(), "dir/existing", &timesRestore);
    // Hard links neither land beyond the link nor reach a file there.
    ASSERT_TRUE(testutil::WriteFile(root + "/inside", "inside"));
    EXPECT_EQ("xCreateHardlinkFailed: " + loop,
              Failure([&] { CreateHardlinkUTF8(root.c_str(), "dir/hardlink", "inside"); }));
    // The arguments are the folder, the new name and the existing name, both names relative to the
    // folder. Here the link lies on the way to the existing file, above on the way to the new one.
    EXPECT_EQ("xCreateHardlinkFailed: " + loop,
              Failure([&] { CreateHardlinkUTF8(root.c_str(), "hardlink", "dir/existing"); }));
    EXPECT_EQ(0u, Failure([&] { CreateHardlinkUTF8(root.c_str(), "../hardlink", "inside"); }).find("xInvalidPath"));
    CreateHardlinkUTF8(root.c_str(), "real/hardlink", "inside");
    // The count went from 1 to 2, so only the call through the real folder made a link.
    EXPECT_EQ(2u, Lstat(root + "/inside").st_nlink);

    EXPECT_EQ(before, TreeOf(outside));
    EXPECT_EQ("keep", testutil::ReadFile(outside + "/existing"));
    EXPECT_EQ(0u, Lstat(outside + "/existing").st_uid);
    EXPECT_EQ(1000000000, Lstat(outside + "/existing").st_mtime);
}

TEST_F(FileSnapshotTest, NamesThatLeaveTheRestoreFolderAreRefused)
{
    const std::string parent = Path("parent");
    const std::string root = parent + "/root";
    ASSERT_EQ(0, mkdir(parent.c_str(), 0755));
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    ASSERT_EQ(0, mkdir((root + "/a").c_str(), 0755));
    StoredEntry file;
    file.content = "payload";

    // Each of these is refused even when it would resolve to a place inside the folder, as
    // "./escaped" and "a//escaped" would: names are judged as written, not by where they lead. "/"
    // is refused as well, because nothing is left after its leading slash.
    for (const char* relative : {"../escaped", "a/../../escaped", "..", "", "/", "a//escaped", "./escaped",
                                 "a/./escaped", "a/", "."}) {
        StoredRestore restore(file);
        const std::string failure = Failure([&] {
            m_Snapshots.RestoreFile(BackupFileTypeFile, root.c_str(), relative, &restore, BackupFileOptions(0));
        });
        EXPECT_EQ(0u, failure.find("xInvalidPath: Not restoring ")) << relative << ": " << failure;
    }
    // The whole-path form has no folder to stay within, but obeys the same rule for its names.
    for (const std::string& whole : {root + "/../escaped", root + "/a/../../escaped"}) {
        StoredRestore restore(file);
        const std::string failure =
            Failure([&] { m_Snapshots.RestoreFile(BackupFileTypeFile, whole.c_str(), &restore, BackupFileOptions(0)); });
        EXPECT_EQ("xInvalidPath: Not restoring " + whole +
                      ": a restored path may not hold an empty, \".\" or \"..\" name",
                  failure);
    }
    // Listed from the parent, so a file that landed one level above the restore folder would be
    // seen as well as one inside.
    EXPECT_EQ((std::map<std::string, mode_t>{{"root", S_IFDIR | 0755}, {"root/a", S_IFDIR | 0755}}), TreeOf(parent));

    // A remote path's leading "/" is the root itself.
    StoredRestore restore(file);
    m_Snapshots.RestoreFile(BackupFileTypeFile, root.c_str(), "/a/file", &restore, BackupFileOptions(0));
    EXPECT_EQ("payload", testutil::ReadFile(root + "/a/file"));
}

// A caller that holds a folder open restores entries into it by one plain name each: nothing is
// walked, a name that is not one plain name is refused before anything is touched, and the
// folder stays open for the caller.
TEST_F(FileSnapshotTest, AHeldFolderTakesOnePlainNameAndStaysTheCallers)
{
    const std::string root = Path("held");
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    ASSERT_EQ(0, mkdir((root + "/a").c_str(), 0755));
    // An O_PATH descriptor only marks a place in the tree; it cannot be read from, but calls that
    // take a folder descriptor and a name accept it.
    const int folder = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    StoredEntry file;
    file.content = "payload";
    file.Set("atime", "784111777");
    file.Set("mtime", "784111837");

    for (const char* name : {"", ".", "..", "a/escaped", "../escaped", "/abs"}) {
        StoredRestore restore(file);
        // This path only appears in messages; the entry is found by the descriptor and the name.
        // For the empty name the text ends with the slash.
        const std::string shown = root + "/" + name;
        const std::string failure = Failure([&] {
            m_Snapshots.RestoreFile(BackupFileTypeFile, folder, name, shown.c_str(), &restore, BackupFileOptions(0));
        });
        EXPECT_EQ("xInvalidPath: Not restoring " + shown +
                      ": a restored path may not hold an empty, \".\" or \"..\" name",
                  failure);
    }
    EXPECT_EQ((std::map<std::string, mode_t>{{"a", S_IFDIR | 0755}}), TreeOf(root));

    // Two entries through the same descriptor: the first restore must not have closed or used up
    // the folder.
    for (const char* name : {"first", "second"}) {
        StoredRestore restore(file);
        const std::string shown = root + "/" + name;
        m_Snapshots.RestoreFile(BackupFileTypeFile, folder, name, shown.c_str(), &restore, BackupFileOptions(0));
        FileSnapshotManager::RestoreAttributesToFinalFile(folder, name, shown.c_str(), &restore);
        EXPECT_EQ("payload", testutil::ReadFile(shown));
        EXPECT_EQ(784111837, Lstat(shown).st_mtime);
    }
    // fcntl fails on a closed descriptor, so this shows that the folder is still open after both
    // refused and completed restores.
    EXPECT_NE(-1, fcntl(folder, F_GETFD));
    close(folder);
}

// The restore folder is the user's choice and may lie below links; below it nothing is followed.
TEST_F(FileSnapshotTest, ARestoreFolderBelowALinkIsUsedAsChosen)
{
    const std::string real = Path("real");
    ASSERT_EQ(0, mkdir(real.c_str(), 0755));
    ASSERT_EQ(0, mkdir((real + "/sub").c_str(), 0755));
    const std::string chosen = Path("chosen");
    ASSERT_EQ(0, symlink(real.c_str(), chosen.c_str()));
    StoredEntry file;
    file.Set("attr", "33188");
    file.Set("atime", "784111777");
    file.Set("mtime", "784111837");
    file.content = "payload";

    StoredRestore restore(file);
    // The folder is passed apart from the relative name, which is how the restore tells the part
    // that may contain links from the part that may not.
    m_Snapshots.RestoreFile(BackupFileTypeFile, chosen.c_str(), "sub/file", &restore, BackupFileOptions(0));
    FileSnapshotManager::RestoreAttributesToFinalFile(chosen.c_str(), "sub/file", &restore);
    EXPECT_EQ("payload", testutil::ReadFile(real + "/sub/file"));
    EXPECT_EQ(0644u, Lstat(real + "/sub/file").st_mode & 07777);
    EXPECT_EQ(784111837, Lstat(real + "/sub/file").st_mtime);

    // Given as a whole path, the same link is a component like any other.
    StoredRestore byPath(file);
    EXPECT_EQ("xFileOpenFailed: Failed to write file during restoration: " + chosen +
                  "/sub/other.  Error = Too many levels of symbolic links (40)",
              Failure([&] {
                  m_Snapshots.RestoreFile(BackupFileTypeFile, (chosen + "/sub/other").c_str(), &byPath,
                                          BackupFileOptions(0));
              }));
}

// A path whose folder another user made a link to a root-only folder, or whose name is such a
// user's link to root's file: the whole-path primitives and a restore into the link as its
// folder reach nothing of root's, and say so.
TEST_F(FileSnapshotTest, PathsThroughAnotherUsersLinkReachNothingOfRoots)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: another user's link to a folder of root's";
    }
    const std::string roots = Path("roots");
    // The mode 0700 does not hold back this process, which runs as root. Only the handling of
    // links can keep the calls out.
    ASSERT_EQ(0, mkdir(roots.c_str(), 0700));
    ASSERT_TRUE(testutil::WriteFile(roots + "/secret", "root only"));
    ASSERT_EQ(0, lsetxattr((roots + "/secret").c_str(), "user.kept", "root's", 6, 0));
    const std::string user = Path("user");
    ASSERT_EQ(0, mkdir(user.c_str(), 0755));
    ASSERT_TRUE(testutil::WriteFile(user + "/mine", "mine"));
    ASSERT_EQ(0, chown(user.c_str(), 65534, 65534));
    // The first of each pair is the target, the second the link. "away" puts the link in the
    // middle of a path and "name" puts it at the end.
    for (const auto& link :
         {std::make_pair(roots, user + "/away"), std::make_pair(roots + "/secret", user + "/name")}) {
        ASSERT_EQ(0, symlink(link.first.c_str(), link.second.c_str()));
        // The links have to belong to the other user, since the case is about links that somebody
        // else placed.
        ASSERT_EQ(0, lchown(link.second.c_str(), 65534, 65534));
    }
    const std::string away = user + "/away";
    StoredEntry file;
    file.Set("attr", "33188");
    file.content = "planted";
    StoredRestore restore(file);
    char buffer[256];
    VFoundFile found;

    auto Succeeds = [](const std::function<void()>& action) { return Failure(action) == "no exception"; };
    // Each action makes one call through a link and says whether it got anywhere, so calls that
    // throw and calls that return a negative number or false can share a table.
    struct Case {
        const char* name;
        std::function<bool()> reachedRoots;  // true when the call got an answer from root's folder
    };
    const Case cases[] = {
        {"read a file",
         [&] {
             return Succeeds([&] { m_Snapshots.CloseFile(m_Snapshots.OpenUTF8((away + "/secret").c_str(), true)); });
         }},
        {"write a file",
         [&] {
             // Opening this for writing would already empty root's file, even with nothing
             // written; the content check below would notice.
             return Succeeds([&] { m_Snapshots.CloseFile(m_Snapshots.OpenUTF8((user + "/name").c_str(), false)); });
         }},
        {"make a link",
         [&] { return Succeeds([&] { CreateSymbolicLinkUTF8((away + "/made").c_str(), "anything"); }); }},
        {"make a hard link",
         [&] { return Succeeds([&] { CreateHardlinkUTF8((away + "/hard").c_str(), (user + "/mine").c_str()); }); }},
        {"list attributes",
         [&] { return m_Snapshots.ListExtendedAttributes((away + "/secret").c_str(), buffer, sizeof buffer) >= 0; }},
        {"read an attribute",
         [&] {
             return m_Snapshots.GetExtendedAttributeValue((away + "/secret").c_str(), "user.kept", buffer,
                                                          sizeof buffer) >= 0;
         }},
        {"describe an entry", [&] { return GetFileInformation((away + "/secret").c_str(), found); }},
        {"restore below it",
         [&] {
             return Succeeds([&] {
                 m_Snapshots.RestoreFile(BackupFileTypeFile, away.c_str(), "planted", &restore, BackupFileOptions(0));
             });
         }},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.reachedRoots()) << c.name;
    }
    EXPECT_EQ("root only", testutil::ReadFile(roots + "/secret"));
    // Besides the results of the calls, the folder itself is checked: "made", "hard" or "planted"
    // in it would mean that a call had created something and then reported a failure.
    std::vector<std::string> names;
    DIR* listed = opendir(roots.c_str());
    ASSERT_NE(nullptr, listed);
    for (struct dirent* entry = readdir(listed); entry != nullptr; entry = readdir(listed)) {
        names.push_back(entry->d_name);
    }
    closedir(listed);
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{".", "..", "secret"}), names);
}

// ---------------------------------------------------------------------------------------------
// Modes while and after restoring

namespace {

// Gathers the permission bits that the entry at `watched` shows while its content is written
// and when its owner is asked for, which is after the content and before the stored mode.
class WatchingRestore final : public IRestoreCallback {
public:
    // Wraps a StoredRestore and passes the calls on unchanged, so the restore runs as usual while
    // this object looks at the entry in between.
    WatchingRestore(StoredEntry entry, std::string watched) : m_Inner(std::move(entry)), m_Watched(std::move(watched))
    {
    }
    void QueryBulkMetadata(PlatformVersion& platform, int64_t& length) override
    {
        m_Inner.QueryBulkMetadata(platform, length);
    }
    int ReadBulkMetadata(char* buffer, int capacity) override { return m_Inner.ReadBulkMetadata(buffer, capacity); }
    void QueryFileData(int64_t& length) override { m_Inner.QueryFileData(length); }
    int ReadFileData(char* buffer, int capacity) override
    {
        // Looks before serving the bytes, so the mode is sampled while content is still to come.
        Watch();
        return m_Inner.ReadFileData(buffer, capacity);
    }
    CStr ReadKVMetadata(const char* key) override
    {
        if (strcmp(key, "uid") == 0) {
            Watch();
        }
        return m_Inner.ReadKVMetadata(key);
    }

    // Bits are added and never removed, so one moment of being too open is enough to fail: 0600
    // and a single 0644 together give 0644.
    mode_t seen = 0;

private:
    void Watch()
    {
        struct stat info;
        // A path that does not exist yet adds nothing, and lstat keeps a link from passing its
        // target's mode.
        if (lstat(m_Watched.c_str(), &info) == 0) {
            seen |= info.st_mode & 07777;
        }
    }
    StoredRestore m_Inner;
    std::string m_Watched;
};

}  // namespace

// Content and folders are not open to others while they are restored: a file that ends up
// 0644, or a secret file restored over an existing 0666 one, is 0600 until it is complete.
TEST_F(FileSnapshotTest, ARestoredEntryStaysPrivateUntilItsModeIsBack)
{
    struct Case {
        const char* name;
        BackupFileType type;
        const char* attr;
        mode_t existing;  // 0: nothing there before
        int options;
        mode_t during;
        mode_t after;
    };
    // The set-id row expects 0700 during the restore, which is 04777 without the set-id bit and
    // the rights of group and others; the 0666 file likewise drops to 0600. 35309 is 0104755, so
    // the set-id bit must also come back at the end.
    const Case cases[] = {
        {"new file", BackupFileTypeFile, "33188", 0, 0, 0600, 0644},
        {"file over a shared one", BackupFileTypeFile, "33152", 0666, 0, 0600, 0600},
        {"set-id file over a shared one", BackupFileTypeFile, "35309", 04777, 0, 0700, 04755},
        {"new folder", BackupFileTypeDirectory, "16877", 0, 0, 0700, 0755},
        // Without the stored mode a new file is the user's (0644 under the umask 022) once whole.
        {"no owner and mode wanted", BackupFileTypeFile, "33152", 0, 1, 0600, 0644},
    };
    for (const Case& c : cases) {
        const std::string path = Path(c.name);
        if (c.existing != 0) {
            ASSERT_TRUE(testutil::WriteFile(path, "old content"));
            ASSERT_EQ(0, chmod(path.c_str(), c.existing));
        }
        StoredEntry entry;
        entry.Set("attr", c.attr);
        entry.content = "new content";
        // Created anew for each case, since both the collected bits and the read position belong
        // to one restore.
        WatchingRestore restore(entry, path);
        m_Snapshots.RestoreFile(c.type, path.c_str(), &restore, static_cast<BackupFileOptions>(c.options));
        EXPECT_EQ(c.during, restore.seen) << c.name;
        EXPECT_EQ(c.after, Lstat(path).st_mode & 07777) << c.name;
    }
}

// The kernel's fd links under /proc are not always there (containers, early boot, chroots):
// mode, ACL and attributes still land on the restored entry, or the restore fails.
TEST_F(FileSnapshotTest, ModeAclAndAttributesLandWithoutProc)
{
    const std::string source = Path("source");
    ASSERT_TRUE(testutil::WriteFile(source, "data"));
    ASSERT_EQ(0, chmod(source.c_str(), 0640));
    SetAcl(source, ACL_TYPE_ACCESS, "u::rw-,u:65534:r--,g::r--,m::r--,o::---");
    ASSERT_EQ(0, lsetxattr(source.c_str(), "user.note", "n", 1, 0));
    // Both backups are made while /proc is still there; only the restore is to run without it.
    const StoredEntry file = Backup(source);
    const std::string folderSource = Path("folder-source");
    ASSERT_EQ(0, mkdir(folderSource.c_str(), 0751));
    ASSERT_EQ(0, lsetxattr(folderSource.c_str(), "user.note", "d", 1, 0));
    const StoredEntry folder = Backup(folderSource);
    const std::string restoredFile = Path("file");
    const std::string restoredFolder = Path("folder");

    EXPECT_EQ("", InChild([&]() -> std::string {
        // The new mount namespace is the child's alone. Making the mounts private before the empty
        // tmpfs covers /proc keeps that mount from spreading back to the rest of the machine.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
            return std::string("cannot hide /proc: ") + strerror(errno);
        }
        // Makes sure that /proc is really hidden; otherwise the test would pass without testing
        // anything.
        if (access("/proc/self/fd", F_OK) == 0) {
            return "/proc is still there";
        }
        StoredRestore fileRestore(file);
        m_Snapshots.RestoreFile(BackupFileTypeFile, restoredFile.c_str(), &fileRestore, BackupFileOptions(0));
        StoredRestore folderRestore(folder);
        m_Snapshots.RestoreFile(BackupFileTypeDirectory, restoredFolder.c_str(), &folderRestore,
                                BackupFileOptions(0));
        return "";
    }));
    // Checked in the parent: the namespace ended with the child, but the restored entries are on
    // the shared file system.
    EXPECT_EQ(0640u, Lstat(restoredFile).st_mode & 07777);
    EXPECT_EQ(1, acl_extended_file(restoredFile.c_str()));
    EXPECT_EQ("n", Xattr(restoredFile, "user.note"));
    EXPECT_EQ(0751u, Lstat(restoredFolder).st_mode & 07777);
    EXPECT_EQ("d", Xattr(restoredFolder, "user.note"));
}

// A restore by a user other than root cannot give files away (a debug line only), but a mode
// or an attribute it cannot put back fails the restore rather than pass for a success.
TEST_F(FileSnapshotTest, WhatAUserCannotPutBackIsReported)
{
    // The child runs as user 65534 and has to be able to pass through this folder to reach "home".
    ASSERT_EQ(0, chmod(m_Tmp.Path().c_str(), 0755));
    const std::string home = Path("home");
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    ASSERT_EQ(0, chown(home.c_str(), 65534, 65534));
    const std::string shared = home + "/shared";  // root's, but anyone may write it
    ASSERT_TRUE(testutil::WriteFile(shared, "old"));
    ASSERT_EQ(0, chmod(shared.c_str(), 0666));

    StoredEntry owned;
    owned.Set("uid", "1234");
    owned.Set("gid", "5678");
    owned.Set("attr", "33184");  // 0100640
    owned.content = "owned";
    StoredEntry trusted = owned;
    // Both records are well formed. Any owner may set "user.fine", but a "trusted." attribute
    // needs a privilege that the child has given up, so the failure comes when it is applied and
    // not from the parser.
    trusted.hasBulk = true;
    trusted.bulk = std::string("user.fine\0"
                               "1\0"
                               "f",
                               13) +
                   std::string("trusted.secret\0"
                               "1\0"
                               "t",
                               18);

    const std::string problems = InChild([&]() -> std::string {
        // The group has to change first: once the user id is no longer root's, the process may not
        // change its group any more.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            return "cannot become 65534";
        }
        std::string problems;
        StoredRestore ownedRestore(owned);
        // Not wrapped in Failure, because this restore has to succeed. If it throws, InChild
        // reports the exception as unexpected and the comparison below fails.
        m_Snapshots.RestoreFile(BackupFileTypeFile, (home + "/owned").c_str(), &ownedRestore, BackupFileOptions(0));

        StoredRestore trustedRestore(trusted);
        problems += Failure([&] {
            m_Snapshots.RestoreFile(BackupFileTypeFile, (home + "/trusted").c_str(), &trustedRestore,
                                    BackupFileOptions(0));
        }) + "\n";
        StoredRestore sharedRestore(owned);
        // Anyone may write to this file, but only its owner or root may change its mode. The
        // content therefore goes in and the mode step fails.
        problems += Failure([&] {
            m_Snapshots.RestoreFile(BackupFileTypeFile, shared.c_str(), &sharedRestore, BackupFileOptions(0));
        });
        return problems;
    });
    EXPECT_EQ("xExtendedAttribute: Failed to restore extended attributes (1): Operation not permitted File=" + home +
                  "/trusted\nxFileWriteFailed: Unable to set file permissions (1): Operation not permitted File=" +
                  shared,
              problems);

    // The owner stays the child's user and not the stored 1234, and this alone does not fail the
    // restore.
    EXPECT_EQ(65534u, Lstat(home + "/owned").st_uid);
    EXPECT_EQ(0640u, Lstat(home + "/owned").st_mode & 07777);
    EXPECT_EQ("owned", testutil::ReadFile(home + "/owned"));
    // The first record was applied before the second one failed. A malformed stream, in contrast,
    // applies none of its records.
    EXPECT_EQ("f", Xattr(home + "/trusted", "user.fine"));
    EXPECT_EQ("<none>", Xattr(home + "/trusted", "trusted.secret"));
    EXPECT_EQ("owned", testutil::ReadFile(shared));
}

// A version may say anything about its owner and mode (a user can make one say owner 0 and
// 04755 on another machine): restored with owners and modes into a folder of uid 65534, a
// set-id file stays set-id only when it is that user's, and the restore warns for each file it
// took the bits from. Both the path form and the held-folder form (the vault's) are covered.
TEST_F(FileSnapshotTest, SetIdBitsStandOnlyOnAFileOfTheFoldersOwner)
{
    const std::string destination = Path("home");
    ASSERT_EQ(0, mkdir(destination.c_str(), 0755));
    ASSERT_EQ(0, chown(destination.c_str(), 65534, 65534));
    // The third row has the folder's group but root as owner, and still loses its bit. The fourth
    // belongs entirely to the folder's owner and keeps both bits without a warning. The last one
    // has no set-id bits, so there is nothing to take away or to warn about.
    const struct {
        const char* name;
        const char* uid;
        const char* gid;
        const char* attr;
        mode_t mode;
        bool warned;
    } cases[] = {
        {"suid-root", "0", "0", "35309", 0755, true},             // 0104755
        {"sgid-root", "0", "0", "34285", 0755, true},             // 0102755
        {"sgid-users-group", "0", "65534", "34285", 0755, true},  // 0102755
        {"suid-sgid-theirs", "65534", "65534", "36333", 06755, false},  // 0106755
        {"plain-root", "0", "0", "33261", 0755, false},                 // 0100755
    };
    for (bool heldFolder : {false, true}) {
        for (const auto& c : cases) {
            // The suffix keeps the two forms from restoring onto each other's files.
            const std::string name = std::string(c.name) + (heldFolder ? "-held" : "");
            SCOPED_TRACE(name);
            StoredEntry stored;
            stored.Set("uid", c.uid);
            stored.Set("gid", c.gid);
            stored.Set("attr", c.attr);
            stored.content = "#!/bin/sh\n";
            StoredRestore restore(stored);
            testutil::RecordingEventSink sink;
            // The library reports to this sink until it is reset below. The reset comes before the
            // sink goes out of scope, as the library would otherwise keep a pointer to a destroyed
            // object.
            SetDebugMonitorApp(&sink);
            if (heldFolder) {
                const int folder = open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                ASSERT_GE(folder, 0);
                m_Snapshots.RestoreFile(BackupFileTypeFile, folder, name.c_str(), (destination + "/" + name).c_str(),
                                        &restore, static_cast<BackupFileOptions>(0));
                close(folder);
            } else {
                m_Snapshots.RestoreFile(BackupFileTypeFile, destination.c_str(), name.c_str(), &restore,
                                        static_cast<BackupFileOptions>(0));
            }
            SetDebugMonitorApp(nullptr);
            const struct stat info = Lstat(destination + "/" + name);
            // The stored owner is put back even where the set-id bits are dropped: the file is
            // root's, only without the bits.
            EXPECT_EQ(static_cast<uid_t>(atoi(c.uid)), info.st_uid);
            EXPECT_EQ(c.mode, info.st_mode & 07777);
            int warnings = 0;
            for (const auto& report : sink.reports) {
                // The condition adds 0 or 1. The report has to name the file, so a warning about
                // something else does not count, and the check below asks for exactly one.
                warnings += report.type == ExceptionWarning && report.text.find(name) != std::string::npos;
            }
            EXPECT_EQ(c.warned ? 1 : 0, warnings);
        }
    }
}
