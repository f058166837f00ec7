// File snapshots for backup and restore: the backup stream of one local entry and its restore,
// over lstat, readlink, libacl and the extended-attribute calls of the system.
#include "FileSnapshotManager.h"

#include <acl/libacl.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "CVException.h"
#include "VFileFinder.h"
#include "VelmorDebug.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorPortUnix.h"

namespace {

// Content and the stored metadata stream move through one buffer of at most this size per call.
const int kBlockSize = 1024 * 1024;
// The smallest content buffer of a restore, which also drains any surplus.
const int kMinRestoreBlockSize = 64 * 1024;
const char kAclRecordName[] = "com.corvane.acl";
// Listed by llistxattr beside the ACL it stores; the ACL record already carries it.
const char kAccessAclAttribute[] = "system.posix_acl_access";
const char kPosixAclPrefix[] = "system.posix_acl";
// The stored metadata stream is read whole before it is applied. A length field beyond this
// (far more than any file system stores for one entry) is refused rather than trusted.
const int64_t kMaxBulkMetadataLength = 64LL * 1024 * 1024;
// An attribute list or value that keeps growing between the size query and the read is asked
// for again at most this many times.
const int kSizedReadTries = 8;
// No file system makes link targets anywhere near this long; the buffer never grows beyond it.
const size_t kMaxLinkTargetLength = 1024 * 1024;

const int kMetadataOptions = BackupFileOptionNoSecurity | BackupFileOptionNoExtendedMetadata;

bool HasType(BackupFileType type, BackupFileType bit)
{
    return (static_cast<int32_t>(type) & static_cast<int32_t>(bit)) != 0;
}

bool IsSpecialMode(mode_t mode)
{
    return !S_ISDIR(mode) && !S_ISREG(mode) && !S_ISLNK(mode);
}

// ---------------------------------------------------------------------------------------------
// Backup

// The entry a backup reads, looked up once and held: its folder (a descriptor), its name in
// that folder, an O_PATH handle of the entry itself (never a link's target) and that handle's
// fstat. Attributes, link target, extended metadata and content all come from what the handle
// holds, so an entry swapped for another (a link, a pipe) between the look-up and a read is
// never what is read.
class BackupSource {
public:
    // `path` names the entry in messages. `folder` is taken over (-1: it could not be reached,
    // with errno set); `scanned`, when given, is what the caller's scan saw of the entry.
    BackupSource(const char* path, int folder, const std::string& name, const EntryIdentity* scanned)
        : m_Path(path), m_Folder(folder), m_Name(name)
    {
        int error = errno;
        if (m_Folder.Get() >= 0) {
            m_Handle.Reset(OpenEntryAt(m_Folder.Get(), m_Name.c_str(), O_PATH, scanned, &m_Info));
            error = errno;
        }
        if (m_Handle.Get() < 0) {
            if (error == ESTALE) {
                CV_THROW_FORMAT(xFileReadFailed,
                                "Failed to back up %s: it was replaced by another entry since it was listed", path);
            }
            CV_THROW_FORMAT(xFileReadFailed, "Failed to back up file attributes: %s.  Error = %s (%d)", path,
                            strerror(error), error);
        }
    }

    const char* Path() const { return m_Path.c_str(); }
    const struct stat& Info() const { return m_Info; }

    // The whole target text of a link, however long: the size fstat gives is only a hint (some
    // file systems report 0), so the buffer grows until the text fits.
    CStr ReadLinkTarget() const
    {
        size_t size = m_Info.st_size > 0 ? static_cast<size_t>(m_Info.st_size) + 1 : 256;
        for (;;) {
            std::vector<char> buffer(size);
            // readlinkat of the handle itself; what is not a link has no target (EINVAL).
            const ssize_t count =
                S_ISLNK(m_Info.st_mode) ? readlinkat(m_Handle.Get(), "", buffer.data(), size) : (errno = EINVAL, -1);
            if (count < 0) {
                const int error = errno;
                CV_THROW_FORMAT(xInvalidLinkTarget, "Failed to read symbolic link target: %s.  Error = %s (%d)", Path(),
                                strerror(error), error);
            }
            if (static_cast<size_t>(count) < size) {
                CStr target;
                target.AddChars(buffer.data(), 0, static_cast<unsigned>(count));
                return target;
            }
            if (size >= kMaxLinkTargetLength) {
                CV_THROW_FORMAT(xInvalidLinkTarget, "Failed to read symbolic link target: %s.  Error = %s (%d)", Path(),
                                strerror(ENAMETOOLONG), ENAMETOOLONG);
            }
            size *= 2;
        }
    }

    // A regular file or folder opened for reading: the entry the handle holds, or a failure.
    // Extended metadata and content of those are read through it.
    int OpenForReading()
    {
        if (m_Open.Get() < 0) {
            const EntryIdentity held = IdentityOf(m_Info.st_dev, m_Info.st_ino, m_Info.st_mode);
            m_Open.Reset(OpenEntryAt(m_Folder.Get(), m_Name.c_str(),
                                     O_RDONLY | (S_ISDIR(m_Info.st_mode) ? O_DIRECTORY : 0), &held, nullptr));
        }
        return m_Open.Get();
    }
    // Hands the open descriptor over (the caller closes it), opening it first when needed.
    int TakeOpen()
    {
        OpenForReading();
        return m_Open.Release();
    }

    // The extended-attribute calls on the entry itself: through its open descriptor for a
    // regular file or folder; a link's or special file's own attributes through /proc's name of
    // the held handle, which leads to the handle's entry (the link itself, never its target) and
    // not to whatever bears the entry's name by now.
    ssize_t ListAttributes(char* buffer, size_t size)
    {
        if (IsOpenable()) {
            return OpenForReading() < 0 ? -1 : flistxattr(m_Open.Get(), buffer, size);
        }
        return listxattr(HandlePath().c_str(), buffer, size);
    }
    ssize_t GetAttribute(const char* name, char* buffer, size_t size)
    {
        if (IsOpenable()) {
            return OpenForReading() < 0 ? -1 : fgetxattr(m_Open.Get(), name, buffer, size);
        }
        return getxattr(HandlePath().c_str(), name, buffer, size);
    }
    // The access ACL; a link has none of its own (null).
    acl_t GetAccessAcl()
    {
        if (S_ISLNK(m_Info.st_mode)) {
            return nullptr;
        }
        if (IsOpenable()) {
            return OpenForReading() < 0 ? nullptr : acl_get_fd(m_Open.Get());
        }
        return acl_get_file(HandlePath().c_str(), ACL_TYPE_ACCESS);
    }

private:
    bool IsOpenable() const { return S_ISREG(m_Info.st_mode) || S_ISDIR(m_Info.st_mode); }
    std::string HandlePath() const { return "/proc/self/fd/" + std::to_string(m_Handle.Get()); }

    std::string m_Path;
    OwnedFd m_Folder;
    std::string m_Name;
    OwnedFd m_Handle;
    OwnedFd m_Open;
    struct stat m_Info = {};
};

// The folder of the entry at a whole path, opened as a folder the user chose (OpenChosenFolder:
// a link on the way only where root or the link's owner owns what it leads to), and the entry's
// name in it. -1 with errno when the folder cannot be reached.
int OpenChosenFolderOf(const char* path, std::string* name)
{
    std::string folder(path != nullptr ? path : "");
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    const size_t slash = folder.rfind('/');
    *name = slash == std::string::npos ? folder : folder.substr(slash + 1);
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    return OpenChosenFolder(folder.c_str());
}

// The entry at a whole path, its folder held as OpenChosenFolderOf holds it, the entry itself
// never reached through a link.
std::unique_ptr<BackupSource> SourceAtPath(const char* path, const EntryIdentity* scanned)
{
    std::string name;
    const int fd = OpenChosenFolderOf(path, &name);
    return std::unique_ptr<BackupSource>(new BackupSource(path, fd, name, scanned));
}

// The entry `relative` below `root`, no link followed below root (OpenFolderBelow).
std::unique_ptr<BackupSource> SourceBelow(const char* root, const char* relative, const EntryIdentity* scanned)
{
    std::string folder(relative != nullptr ? relative : "");
    while (!folder.empty() && folder.back() == '/') {
        folder.pop_back();
    }
    const size_t slash = folder.rfind('/');
    const std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
    folder.resize(slash == std::string::npos ? 0 : slash);
    std::string shown(root != nullptr ? root : "");
    if (shown.empty() || shown.back() != '/') {
        shown += '/';
    }
    shown += relative != nullptr && relative[0] == '/' ? relative + 1 : (relative != nullptr ? relative : "");
    const int fd = OpenFolderBelow(root, folder.c_str(), false, kKeepOwner, kKeepOwner);
    return std::unique_ptr<BackupSource>(new BackupSource(shown.c_str(), fd, name, scanned));
}

// Writes the key/value attributes of the held entry.
void WriteKVAttributes(BackupFileType type, BackupSource& source, IBackupCallback* cb)
{
    const struct stat& info = source.Info();
    const int64_t device = IsSpecialMode(info.st_mode) ? static_cast<int64_t>(info.st_rdev) : 0;
    cb->WriteKVMetadata("attr", CStr::FormatStatic("%u", static_cast<unsigned>(info.st_mode)));
    cb->WriteKVMetadata("nlinks", CStr::FormatStatic("%d", static_cast<int>(static_cast<int32_t>(info.st_nlink))));
    cb->WriteKVMetadata("rdevid", CStr::FormatStatic("%ld", static_cast<long>(device)));
    cb->WriteKVMetadata("uid", CStr::FormatStatic("%u", static_cast<unsigned>(info.st_uid)));
    cb->WriteKVMetadata("gid", CStr::FormatStatic("%u", static_cast<unsigned>(info.st_gid)));
    if (HasType(type, BackupFileTypeSymbolicLink)) {
        cb->WriteKVMetadata("target", source.ReadLinkTarget());
    }
    cb->WriteKVMetadata("mtime", CStr::FormatStatic("%u", static_cast<unsigned>(static_cast<uint32_t>(info.st_mtime))));
    cb->WriteKVMetadata("ctime", CStr::FormatStatic("%u", static_cast<unsigned>(static_cast<uint32_t>(info.st_ctime))));
    cb->WriteKVMetadata("atime", CStr::FormatStatic("%u", static_cast<unsigned>(static_cast<uint32_t>(info.st_atime))));
}

// One record's header in one call: name, zero byte, length digits, zero byte.
void WriteRecordHeader(IBackupCallback* cb, const char* name, size_t valueLength)
{
    char digits[32];
    const int digitCount = snprintf(digits, sizeof digits, "%zu", valueLength);
    CStr header(name);
    header.AddChar('\0');
    header.AddChars(digits, 0, static_cast<unsigned>(digitCount));
    header.AddChar('\0');
    cb->WriteBulkMetadata(header.GetString(), static_cast<int>(header.GetLength()));
}

void WriteRecord(IBackupCallback* cb, const char* name, const char* value, size_t length)
{
    WriteRecordHeader(cb, name, length);
    if (length > 0) {
        cb->WriteBulkMetadata(value, static_cast<int>(length));
    }
}

// Frees what libacl handed out (ACL objects and texts alike).
struct AclDeleter {
    void operator()(void* object) const { acl_free(object); }
};

// Reads a name list or value whose size can change between the size query and the read
// (another process at work on the file): while the read finds the buffer too small, the size
// is asked for again. False, with errno set, when a call fails otherwise.
template <typename Query> bool ReadSized(Query query, std::vector<char>& out)
{
    for (int attempt = 0; attempt < kSizedReadTries; ++attempt) {
        const ssize_t size = query(nullptr, 0);
        if (size < 0) {
            return false;
        }
        out.resize(static_cast<size_t>(size));
        if (size == 0) {
            return true;
        }
        const ssize_t count = query(out.data(), static_cast<size_t>(size));
        if (count >= 0) {
            out.resize(static_cast<size_t>(count));
            return true;
        }
        if (errno != ERANGE) {
            return false;
        }
    }
    errno = ERANGE;
    return false;
}

// The access ACL record and one record per extended attribute. The value is read before its
// header is written, so the header always announces exactly the bytes that follow even when
// the attribute changes while it is read.
void WriteExtendedMetadata(BackupSource& source, IBackupCallback* cb)
{
    const char* path = source.Path();
    // A link has no ACL of its own.
    std::unique_ptr<void, AclDeleter> acl(source.GetAccessAcl());
    const ssize_t listSize = source.ListAttributes(nullptr, 0);
    if (listSize <= 0 && acl == nullptr) {
        return;
    }
    cb->StartBulkMetadataBackup(GetPlatform());

    if (acl != nullptr) {
        ssize_t textLength = 0;
        std::unique_ptr<char, AclDeleter> text(acl_to_text(static_cast<acl_t>(acl.get()), &textLength));
        acl.reset();
        if (text != nullptr) {
            WriteRecord(cb, kAclRecordName, text.get(), static_cast<size_t>(textLength));
        }
    }
    if (listSize <= 0) {
        return;
    }

    std::vector<char> names;
    if (!ReadSized([&source](char* buffer, size_t size) { return source.ListAttributes(buffer, size); }, names)) {
        const int error = errno;
        CV_THROW_FORMAT(xExtendedAttribute, "Failed to list xattrs for file %s: %s (%d)", path, strerror(error), error);
    }
    std::vector<char> value;
    for (size_t position = 0; position < names.size();) {
        const size_t nameLength = strnlen(names.data() + position, names.size() - position);
        CStr nameText;
        nameText.AddChars(names.data(), static_cast<unsigned>(position), static_cast<unsigned>(nameLength));
        position += nameLength + 1;
        if (nameLength == 0 || strcmp(nameText, kAccessAclAttribute) == 0) {
            continue;
        }
        const char* attribute = nameText;
        if (!ReadSized([&source, attribute](char* buffer,
                                            size_t size) { return source.GetAttribute(attribute, buffer, size); },
                       value)) {
            const int error = errno;
            if (strncmp(attribute, kPosixAclPrefix, strlen(kPosixAclPrefix)) == 0) {
                VELMOR_DEBUG_PRINT(4, "Skipping POSIX ACL extended attribute: \"%s\" for file %s", attribute, path);
                continue;
            }
            CV_THROW_FORMAT(xExtendedAttribute, "Failed to get xattr '%s' for file %s: %s (%d)", attribute, path,
                            strerror(error), error);
        }
        WriteRecord(cb, attribute, value.data(), value.size());
    }
}

// The content of the held regular file, through a descriptor of that very file: an entry
// swapped for a link or a special file since it was listed is not read.
FILE* OpenContentForBackup(BackupSource& source)
{
    const int fd = source.TakeOpen();
    if (fd < 0) {
        const int error = errno;
        if (error == ESTALE || error == ELOOP || error == ENXIO) {
            CV_THROW_FORMAT(xFileOpenFailed, "%s is no longer the regular file that was listed", source.Path());
        }
        CV_THROW_FORMAT(xFileOpenFailed, "%s (%d)", strerror(error), error);
    }
    FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        const int error = errno;
        close(fd);
        CV_THROW_FORMAT(xFileOpenFailed, "%s (%d)", strerror(error), error);
    }
    return file;
}

void StreamContent(const char* path, FILE* file, IBackupCallback* cb)
{
    const int64_t size = GetFileSizeFromHandle(file);
    if (size <= 0) {
        return;
    }
    cb->StartFileBackup();
    std::unique_ptr<char[]> block(new char[kBlockSize]);
    int64_t delivered = 0;
    for (;;) {
        const size_t count = fread(block.get(), 1, kBlockSize, file);
        if (count == 0) {
            break;
        }
        delivered += static_cast<int64_t>(count);
        cb->WriteFileData(block.get(), static_cast<int>(count), size - delivered);
    }
    // A read error must not pass for the end of the file: the backup would hold a cut copy.
    if (ferror(file)) {
        const int error = errno;
        CV_THROW_FORMAT(xFileReadFailed, "Failed to read file during backup: %s.  Error = %s (%d)", path,
                        strerror(error), error);
    }
}

// ---------------------------------------------------------------------------------------------
// Restore

// Stored attribute values are outside input: a value that is not a decimal number of the
// expected range is refused, never read as 0 (an owner of 0 is root).
[[noreturn]] void ThrowBadNumber(const char* key, const char* path, const CStr& value)
{
    CV_THROW_FORMAT(xInvalidBlockData, "The stored attribute \"%s\" of %s is not a valid number: \"%s\"", key, path,
                    static_cast<const char*>(value));
}

uint64_t ParseUnsigned(const char* key, const char* path, const CStr& value, uint64_t maximum)
{
    if (value.IsEmpty() || value.GetLength() > 20) {
        ThrowBadNumber(key, path, value);
    }
    uint64_t result = 0;
    for (unsigned i = 0; i < value.GetLength(); ++i) {
        const char c = value[i];
        if (c < '0' || c > '9') {
            ThrowBadNumber(key, path, value);
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (result > (maximum - digit) / 10) {
            ThrowBadNumber(key, path, value);
        }
        result = result * 10 + digit;
    }
    return result;
}

// An empty value is 0; a leading "-" is allowed.
int64_t ParseSigned(const char* key, const char* path, const CStr& value)
{
    if (value.IsEmpty()) {
        return 0;
    }
    if (value[0] == '-') {
        CStr digits;
        value.GetRight(value.GetLength() - 1, digits);
        return -static_cast<int64_t>(ParseUnsigned(key, path, digits, static_cast<uint64_t>(INT64_MAX)));
    }
    return static_cast<int64_t>(ParseUnsigned(key, path, value, static_cast<uint64_t>(INT64_MAX)));
}

// Reads the count a restore callback returned for a buffer of the given capacity.
int CheckedCount(int count, int capacity)
{
    if (count < 1) {
        CV_THROW(xAssertFailed, "bufLen > 0");
    }
    if (count > capacity) {
        CV_THROW(xAssertFailed, "bufLen <= capacity");
    }
    return count;
}

// The stored extended metadata stream, read whole when it is to be applied: it was captured on
// this platform, it is not empty, and no option skips it. False when it is not to be applied.
bool ReadStoredMetadata(const char* path, IRestoreCallback* cb, BackupFileOptions options, CStr& stream)
{
    PlatformVersion platform = PlatformLinux;
    int64_t length = 0;
    cb->QueryBulkMetadata(platform, length);
    if (platform != GetPlatform() || length <= 0 || (options & kMetadataOptions) != 0) {
        return false;
    }
    if (length > kMaxBulkMetadataLength) {
        CV_THROW_FORMAT(xExtendedAttribute, "The stored extended metadata of %s is too long (%ld bytes)", path,
                        static_cast<long>(length));
    }
    const int bufferSize = static_cast<int>(std::min<int64_t>(length, kBlockSize));
    std::unique_ptr<char[]> buffer(new char[bufferSize]);
    for (int64_t remaining = length; remaining > 0;) {
        const int capacity = static_cast<int>(std::min<int64_t>(remaining, bufferSize));
        const int count = CheckedCount(cb->ReadBulkMetadata(buffer.get(), capacity), capacity);
        stream.AddChars(buffer.get(), 0, static_cast<unsigned>(count));
        remaining -= count;
    }
    return true;
}

struct MetadataRecord {
    CStr name;
    const char* value;
    size_t length;
};

// Splits the stored stream into its records (see the format in the header). The whole stream
// is checked before any record is applied, so a malformed stream applies nothing.
std::vector<MetadataRecord> ParseStoredMetadata(const CStr& stream)
{
    std::vector<MetadataRecord> records;
    const char* data = stream.GetString();
    const size_t size = stream.GetLength();
    size_t position = 0;
    while (position < size) {
        const char* nameEnd = static_cast<const char*>(memchr(data + position, 0, size - position));
        if (nameEnd == nullptr || nameEnd == data + position) {
            CV_THROW(xAssertFailed, "end_pos > current_pos");
        }
        MetadataRecord record;
        record.name.AddChars(data, static_cast<unsigned>(position), static_cast<unsigned>(nameEnd - data - position));
        position = static_cast<size_t>(nameEnd - data) + 1;

        const char* lengthEnd = static_cast<const char*>(memchr(data + position, 0, size - position));
        if (lengthEnd == nullptr || lengthEnd == data + position) {
            CV_THROW(xAssertFailed, "end_pos > current_pos");
        }
        size_t length = 0;
        for (const char* digit = data + position; digit < lengthEnd; ++digit) {
            if (*digit < '0' || *digit > '9') {
                CV_THROW(xAssertFailed, "value_char_count >= 0");
            }
            length = length * 10 + static_cast<size_t>(*digit - '0');
            if (length > size) {
                CV_THROW(xAssertFailed, "unprocessed_metadata_len >= 0");
            }
        }
        position = static_cast<size_t>(lengthEnd - data) + 1;
        if (length > size - position) {
            CV_THROW(xAssertFailed, "unprocessed_metadata_len >= 0");
        }
        record.value = data + position;
        record.length = length;
        position += length;
        records.push_back(record);
    }
    return records;
}

// ---------------------------------------------------------------------------------------------
// Where a restore writes
//
// A restore writes only below its root and never follows a link below it: every folder on the
// way to the entry is opened relative to the one before it without following a link, and the
// entry itself is only ever reached by its name relative to the folder that holds it. So a link
// restored earlier ("dir" -> "/elsewhere") stops a later "dir/file" instead of leading it out of
// the root. The root itself is the caller's choice and may lie below links, opened as a chosen
// folder is (OpenChosenFolder): a link that another user swapped in leads nowhere of someone
// else's.
//
// Names below a root come from storage: an empty, "." or ".." name is refused before anything
// is touched. A whole path given without a root is walked from "/" (from the working folder when
// it is relative) with the same care; there empty and "." names are merely skipped, and ".." is
// refused all the same.

// Kernels from 6.6 change the mode of the entry an O_PATH descriptor holds (AT_EMPTY_PATH),
// which reaches special files without opening them and without /proc. The number is the same
// on every architecture.
const long kFchmodat2 = 452;

[[noreturn]] void ThrowBadRestoreName(const char* path)
{
    CV_THROW_FORMAT(xInvalidPath, "Not restoring %s: a restored path may not hold an empty, \".\" or \"..\" name", path);
}

std::vector<std::string> SplitNames(const char* path)
{
    std::vector<std::string> names;
    std::string name;
    for (const char* c = path;; ++c) {
        if (*c == '/' || *c == 0) {
            names.push_back(name);
            name.clear();
            if (*c == 0) {
                break;
            }
        } else {
            name += *c;
        }
    }
    return names;
}

class RestoreTarget {
public:
    // The entry at relativePath below root. relativePath may begin with one "/", as the
    // system's remote paths do.
    RestoreTarget(const char* root, const char* relativePath)
    {
        if (root == nullptr || root[0] == 0 || relativePath == nullptr) {
            CV_THROW(xInvalidPath, "Not restoring: the restore folder or the restored path is missing");
        }
        const char* relative = relativePath[0] == '/' ? relativePath + 1 : relativePath;
        m_Path = root;
        if (m_Path.back() != '/') {
            m_Path += '/';
        }
        m_Path += relative;
        const std::vector<std::string> names = SplitNames(relative);
        for (const std::string& name : names) {
            if (name.empty() || name == "." || name == "..") {
                ThrowBadRestoreName(m_Path.c_str());
            }
        }
        Walk(OpenChosenFolder(root), names);
    }

    // The entry at a whole path.
    explicit RestoreTarget(const char* path)
    {
        if (path == nullptr || path[0] == 0) {
            CV_THROW(xInvalidPath, "Not restoring: the restored path is missing");
        }
        m_Path = path;
        std::vector<std::string> names;
        for (const std::string& name : SplitNames(path)) {
            if (name == "..") {
                ThrowBadRestoreName(path);
            }
            if (!name.empty() && name != ".") {
                names.push_back(name);
            }
        }
        if (names.empty()) {
            ThrowBadRestoreName(path);
        }
        Walk(open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC), names);
    }

    // The entry `name` (one plain name) in `folder`, a folder the caller holds open and keeps
    // open while this lives; `shownPath` names the entry in messages.
    RestoreTarget(int folder, const char* name, const char* shownPath) : m_OwnsFolder(false)
    {
        if (folder < 0 || name == nullptr) {
            CV_THROW(xInvalidPath, "Not restoring: the restore folder or the restored name is missing");
        }
        m_Path = shownPath != nullptr ? shownPath : name;
        const std::string plain(name);
        if (plain.empty() || plain == "." || plain == ".." || plain.find('/') != std::string::npos) {
            ThrowBadRestoreName(m_Path.c_str());
        }
        m_Folder = folder;
        m_Name = plain;
    }

    ~RestoreTarget()
    {
        if (m_Folder >= 0 && m_OwnsFolder) {
            close(m_Folder);
        }
    }
    RestoreTarget(const RestoreTarget&) = delete;
    RestoreTarget& operator=(const RestoreTarget&) = delete;

    // The folder that holds the entry, or -1 when it could not be reached; WalkError then tells
    // why, as the error number a system call on the whole path would have given.
    int Folder() const { return m_Folder; }
    int WalkError() const { return m_WalkError; }
    const char* Name() const { return m_Name.c_str(); }
    // The whole path, for messages.
    const char* Path() const { return m_Path.c_str(); }

private:
    void Walk(int folder, const std::vector<std::string>& names)
    {
        if (folder < 0) {
            m_WalkError = errno;
            return;
        }
        for (size_t i = 0; i + 1 < names.size(); ++i) {
            const int next = openat(folder, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                int error = errno;
                struct stat info;
                if (error == ENOTDIR && fstatat(folder, names[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(info.st_mode)) {
                    error = ELOOP;
                }
                close(folder);
                m_WalkError = error;
                return;
            }
            close(folder);
            folder = next;
        }
        m_Folder = folder;
        m_Name = names.back();
    }

    std::string m_Path;
    std::string m_Name;
    int m_Folder = -1;
    bool m_OwnsFolder = true;
    int m_WalkError = 0;
};

// The restored entry, held without following a link, so that owner, mode, ACL and extended
// attributes land on the entry at the path and never on what a link found there points to.
// A regular file or folder is also opened for real (checked to be the same entry), which lets
// every change go through its descriptor; a link or special file (never opened: a device may act
// on an open) is reached through its O_PATH descriptor, and for ACL and extended attributes
// through /proc.
class RestoredEntry {
public:
    explicit RestoredEntry(const RestoreTarget& target) : m_Target(target)
    {
        if (target.Folder() < 0) {
            m_OpenError = target.WalkError();
            return;
        }
        m_PathFd = openat(target.Folder(), target.Name(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat info;
        if (m_PathFd < 0 || fstat(m_PathFd, &info) != 0) {
            m_OpenError = errno;
            return;
        }
        m_IsLink = S_ISLNK(info.st_mode);
        if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) {
            m_Fd = Reopen(info);
        }
    }
    ~RestoredEntry()
    {
        if (m_Fd >= 0) {
            close(m_Fd);
        }
        if (m_PathFd >= 0) {
            close(m_PathFd);
        }
    }
    RestoredEntry(const RestoredEntry&) = delete;
    RestoredEntry& operator=(const RestoredEntry&) = delete;

    bool IsLink() const { return m_IsLink; }

    // The entry's owner as it stands now, or -1 when it cannot be read.
    uid_t Owner() const
    {
        struct stat info;
        return m_PathFd >= 0 && fstat(m_PathFd, &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
    }

    // Each returns 0 or the error number. (uid_t)-1 or (gid_t)-1 leaves that id unchanged.
    int Chown(uid_t uid, gid_t gid) const
    {
        if (m_PathFd < 0) {
            return m_OpenError;
        }
        return fchownat(m_PathFd, "", uid, gid, AT_EMPTY_PATH) == 0 ? 0 : errno;
    }
    int Chmod(mode_t mode) const
    {
        if (m_PathFd < 0) {
            return m_OpenError;
        }
        if (m_Fd >= 0) {
            return fchmod(m_Fd, mode) == 0 ? 0 : errno;
        }
        if (syscall(kFchmodat2, m_PathFd, "", mode, AT_EMPTY_PATH) == 0) {
            return 0;
        }
        if (errno != ENOSYS && errno != EINVAL) {
            return errno;
        }
        return chmod(ProcPath().c_str(), mode) == 0 ? 0 : errno;
    }
    int SetAccessAcl(acl_t acl) const
    {
        if (m_PathFd < 0) {
            return m_OpenError;
        }
        if (m_Fd >= 0) {
            return acl_set_fd(m_Fd, acl) == 0 ? 0 : errno;
        }
        return acl_set_file(ProcPath().c_str(), ACL_TYPE_ACCESS, acl) == 0 ? 0 : errno;
    }
    int SetAttribute(const char* name, const char* value, size_t length) const
    {
        if (m_PathFd < 0) {
            return m_OpenError;
        }
        if (m_Fd >= 0) {
            return fsetxattr(m_Fd, name, value, length, 0) == 0 ? 0 : errno;
        }
        // /proc's name of the O_PATH handle leads to the held entry itself, a link included
        // (the link is not followed again), whatever bears its name by now.
        return setxattr(ProcPath().c_str(), name, value, length, 0) == 0 ? 0 : errno;
    }

private:
    int Reopen(const struct stat& info) const
    {
        const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (S_ISDIR(info.st_mode) ? O_DIRECTORY : 0);
        int fd = openat(m_Target.Folder(), m_Target.Name(), O_RDONLY | flags);
        if (fd < 0 && errno == EACCES && S_ISREG(info.st_mode)) {
            fd = openat(m_Target.Folder(), m_Target.Name(), O_WRONLY | flags);
        }
        struct stat opened;
        if (fd >= 0 && (fstat(fd, &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino)) {
            close(fd);
            fd = -1;
        }
        return fd;
    }
    // The entry itself, reached through its descriptor.
    std::string ProcPath() const { return "/proc/self/fd/" + std::to_string(m_PathFd); }

    const RestoreTarget& m_Target;
    int m_PathFd = -1;
    int m_Fd = -1;
    int m_OpenError = 0;
    bool m_IsLink = false;
};

// Puts the stored ACL and extended attributes back. Every record is tried; the first failure is
// then thrown, since an entry restored without them is not what was backed up (a caller that
// can do without them retries with both option bits).
void ApplyStoredMetadata(const RestoreTarget& target, const CStr& stream)
{
    const std::vector<MetadataRecord> records = ParseStoredMetadata(stream);
    const char* path = target.Path();
    RestoredEntry entry(target);
    int aclError = 0;
    int attributeError = 0;
    for (const MetadataRecord& record : records) {
        if (strcmp(record.name, kAclRecordName) != 0) {
            const int error = entry.SetAttribute(record.name, record.value, record.length);
            if (error != 0) {
                VELMOR_DEBUG_PRINT(3, "Failed to restore extended attributes (%d): %s File=%s", error, strerror(error),
                                   path);
                attributeError = attributeError != 0 ? attributeError : error;
            }
            continue;
        }
        if (entry.IsLink()) {
            // Older streams stored the ACL of what a link pointed to; a link has none.
            VELMOR_DEBUG_PRINT(3, "Not restoring an ACL through the symbolic link %s", path);
            continue;
        }
        CStr text;
        text.AddChars(record.value, 0, static_cast<unsigned>(record.length));
        acl_t acl = acl_from_text(text);
        if (acl == nullptr) {
            VELMOR_DEBUG_PRINT(4, "Ignoring a stored ACL that cannot be read for file %s", path);
            continue;
        }
        const int error = entry.SetAccessAcl(acl);
        acl_free(acl);
        if (error != 0) {
            VELMOR_DEBUG_PRINT(3, "Failed to restore ACL (%d): %s File=%s", error, strerror(error), path);
            aclError = aclError != 0 ? aclError : error;
        }
    }
    if (aclError != 0) {
        CV_THROW_FORMAT(xExtendedAttribute, "Failed to restore ACL (%d): %s File=%s", aclError, strerror(aclError),
                        path);
    }
    if (attributeError != 0) {
        CV_THROW_FORMAT(xExtendedAttribute, "Failed to restore extended attributes (%d): %s File=%s", attributeError,
                        strerror(attributeError), path);
    }
}

[[noreturn]] void ThrowContentOpenFailed(const char* path, int error)
{
    CV_THROW_FORMAT(xFileOpenFailed, "Failed to write file during restoration: %s.  Error = %s (%d)", path,
                    strerror(error), error);
}

// Whether an entry a restore without owners and modes replaces is the user's own: the restore's
// process user's or the owner's of the folder it lies in (who is given what the restore makes
// there). Only such an entry hands its owner and mode on to what replaces it; another user's
// (a name planted in a folder others can write in) must not receive the user's data.
bool IsTheUsersEntry(const struct stat& entry, int folder)
{
    struct stat folderInfo;
    return entry.st_uid == geteuid() || (fstat(folder, &folderInfo) == 0 && entry.st_uid == folderInfo.st_uid);
}

// Creates or truncates the content file. The file is opened without following a link and
// without blocking on a pipe: a link found at the path is removed and a new file made in its
// place, and any other entry that is not a regular file is refused, so restored content never
// lands anywhere but in a regular file at the path.
//
// The content is written into a file that only its owner can read: a new one is made 0600
// and, unless the owner and mode are left alone (keepPrivate false), an existing one loses its
// group and other bits. The stored mode (or, for a new file without one, the user's mode) is
// put back once the content is complete. `created` tells whether the file was made here;
// `replacedStranger` whether it was made in place of another user's file (IsTheUsersEntry).
int OpenContentForRestore(const RestoreTarget& target, bool keepPrivate, bool* created, bool* replacedStranger)
{
    if (target.Folder() < 0) {
        ThrowContentOpenFailed(target.Path(), target.WalkError());
    }
    const int folder = target.Folder();
    const char* name = target.Name();
    // Made 0600 either way: without the stored mode the new file gets the user's modes once
    // it is complete (GiveToFolderOwner).
    const mode_t mode = 0600;
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = openat(folder, name, flags | O_EXCL, mode);
    *created = fd >= 0;
    if (fd < 0 && errno == EEXIST) {
        fd = openat(folder, name, flags, mode);
    }
    if (fd < 0 && errno == ELOOP) {
        struct stat info;
        if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode) &&
            unlinkat(folder, name, 0) == 0) {
            fd = openat(folder, name, flags | O_EXCL, mode);
            *created = fd >= 0;
        } else {
            errno = ELOOP;
        }
    }
    if (fd < 0) {
        ThrowContentOpenFailed(target.Path(), errno);
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        CV_THROW_FORMAT(xFileOpenFailed, "Failed to write file during restoration: %s.  Error = %s (%d)",
                        target.Path(), "Not a regular file", EEXIST);
    }
    if (!keepPrivate && !*created && !IsTheUsersEntry(info, folder)) {
        // Another user's file (planted under the name in a folder others can write in): the
        // content must not go into a file its owner can read. It is replaced by a new file of
        // the restore's user, or the entry fails.
        close(fd);
        fd = unlinkat(folder, name, 0) == 0 ? openat(folder, name, flags | O_EXCL, mode) : -1;
        if (fd < 0) {
            ThrowContentOpenFailed(target.Path(), errno);
        }
        *created = true;
        *replacedStranger = true;
    }
    if (keepPrivate && (info.st_mode & 07077) != 0 && fchmod(fd, info.st_mode & 0700) != 0) {
        // Not the owner: the stored mode cannot be put back either, and that step reports it.
        const int error = errno;
        VELMOR_DEBUG_PRINT(4, "Unable to keep %s private while it is restored (%d): %s", target.Path(), error,
                           strerror(error));
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void ThrowWriteFailed(int error)
{
    CV_THROW_FORMAT(xFileWriteFailed, "Error writing file during restoration.  Error = %s (%d)", strerror(error),
                    error);
}

void WriteAll(int fd, const char* data, size_t length)
{
    if (!WriteWhole(fd, data, length)) {
        ThrowWriteFailed(errno);
    }
}

// True when the file was made by this call (not an existing one truncated); `replacedStranger`
// as OpenContentForRestore sets it.
bool RestoreContent(const RestoreTarget& target, IRestoreCallback* cb, bool keepPrivate, bool* replacedStranger)
{
    int64_t length = 0;
    cb->QueryFileData(length);
    bool created = false;
    int fd = OpenContentForRestore(target, keepPrivate, &created, replacedStranger);
    try {
        // Most restored files are small: they need no whole block, and a surplus is still
        // drained in sizeable pieces.
        const int blockSize =
            static_cast<int>(std::max<int64_t>(kMinRestoreBlockSize, std::min<int64_t>(length, kBlockSize)));
        std::unique_ptr<char[]> block(new char[blockSize]);
        for (int64_t remaining = length; remaining > 0;) {
            const int capacity = static_cast<int>(std::min<int64_t>(remaining, blockSize));
            const int count = CheckedCount(cb->ReadFileData(block.get(), capacity), capacity);
            WriteAll(fd, block.get(), static_cast<size_t>(count));
            remaining -= count;
        }
        // Whatever the callback still holds is surplus; its size tells a caller how much to
        // skip before it retries, so the message is the number alone.
        int64_t surplus = 0;
        for (;;) {
            const int count = cb->ReadFileData(block.get(), blockSize);
            if (count < 1) {
                break;
            }
            surplus += std::min(count, blockSize);
        }
        if (surplus > 0) {
            CV_THROW_FORMAT(xExcessRestoreData, "%ld", static_cast<long>(surplus));
        }
        const int closing = fd;
        fd = -1;
        if (close(closing) != 0) {
            ThrowWriteFailed(errno);
        }
        return created;
    } catch (CVException& e) {
        if (fd >= 0) {
            close(fd);
        }
        CV_RETHROW(e);
    } catch (...) {
        if (fd >= 0) {
            close(fd);
        }
        throw;
    }
}

// Creates the folder, private until its stored mode (or, without one, the user's mode) is put
// back. A folder already there is fine (false: not made here); anything else there (a link
// included) is refused.
bool CreateRestoredFolder(const RestoreTarget& target)
{
    int error = target.Folder() < 0 ? target.WalkError() : 0;
    bool created = error == 0 && mkdirat(target.Folder(), target.Name(), 0700) == 0;
    if (error == 0 && !created) {
        error = errno;
        struct stat info;
        if (error == EEXIST && fstatat(target.Folder(), target.Name(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(info.st_mode)) {
            error = 0;
        }
    }
    if (error != 0) {
        CV_THROW_FORMAT(xCreateDirectoryFailed, "Failed to create folder during restoration: %s.  Error = %s (%d)",
                        target.Path(), strerror(error), error);
    }
    return created;
}

// The entry of the same kind (regular file or folder) named `replacedName` in the target's
// folder, which the restored entry is about to replace; false when there is none.
bool FindReplacedEntry(BackupFileType type, const RestoreTarget& target, const char* replacedName,
                       struct stat* replaced)
{
    if (replacedName == nullptr || replacedName[0] == 0 || target.Folder() < 0 ||
        HasType(type, BackupFileTypeSymbolicLink) || HasType(type, BackupFileTypeSpecial) ||
        fstatat(target.Folder(), replacedName, replaced, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    return HasType(type, BackupFileTypeDirectory) ? S_ISDIR(replaced->st_mode) : S_ISREG(replaced->st_mode);
}

// Without the stored owner and mode, an entry this restore made is the user's as if the user
// had made it in the destination: the owner and group of the folder it lies in, and the modes
// the user's umask leaves (a link has no mode of its own, a special file keeps its stored one).
// An entry made to replace one of the user's own (IsTheUsersEntry) of the same kind takes that
// one's owner, group and permission bits instead, as the entry itself would have kept them had
// it been written in place (set-id bits excepted: they were given for the old content). One made
// in place of another user's entry (`replacedStranger`, or a replaced entry of another user) is
// the folder owner's with the stored permission bits where there are some: the user's data must
// not become readable by whoever planted the name. An owner that cannot be given (a restore by
// a user other than root) is only a debug line.
void GiveToFolderOwner(BackupFileType type, const RestoreTarget& target, IRestoreCallback* cb,
                       const char* replacedName, bool replacedStranger)
{
    struct stat folder;
    if (target.Folder() < 0 || fstat(target.Folder(), &folder) != 0) {
        return;
    }
    struct stat replaced;
    bool replacing = FindReplacedEntry(type, target, replacedName, &replaced);
    if (replacing && !IsTheUsersEntry(replaced, target.Folder())) {
        replacing = false;
        replacedStranger = true;
    }
    const uid_t uid = replacing ? replaced.st_uid : folder.st_uid;
    const gid_t gid = replacing ? replaced.st_gid : folder.st_gid;
    RestoredEntry entry(target);
    const int owned = entry.Chown(uid, gid);
    if (owned != 0) {
        VELMOR_DEBUG_PRINT(3, "Unable to set file userid/groupid (%d): %s File=%s", owned, strerror(owned),
                           target.Path());
    }
    if (entry.IsLink() || HasType(type, BackupFileTypeSpecial)) {
        return;
    }
    mode_t mode = HasType(type, BackupFileTypeDirectory) ? UserFolderMode() : UserFileMode();
    if (replacing) {
        mode = replaced.st_mode & 01777;
    } else if (replacedStranger) {
        const int64_t stored = ParseSigned("attr", target.Path(), cb->ReadKVMetadata("attr"));
        if (stored > 0) {
            mode = static_cast<mode_t>(stored) & 0777;
        }
    }
    const int error = entry.Chmod(mode);
    if (error != 0) {
        CV_THROW_FORMAT(xFileWriteFailed, "Unable to set file permissions (%d): %s File=%s", error, strerror(error),
                        target.Path());
    }
}

// A special file already at the path from an earlier try of the same restore is kept.
bool IsSameSpecialFile(const RestoreTarget& target, mode_t mode, dev_t device)
{
    struct stat info;
    return fstatat(target.Folder(), target.Name(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           (info.st_mode & S_IFMT) == (mode & S_IFMT) && IsSpecialMode(info.st_mode) &&
           (!(S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) || info.st_rdev == device);
}

// `created`: the folder or file was made by this restore (a link or special file made here
// counts as well).
void RestoreKVAttributesAt(BackupFileType type, const RestoreTarget& target, IRestoreCallback* cb,
                           BackupFileOptions options, bool created, const char* replacedName = nullptr,
                           bool replacedStranger = false)
{
    const char* path = target.Path();
    const bool keepPrivate = (options & BackupFileOptionNoSecurity) == 0;
    if (HasType(type, BackupFileTypeSymbolicLink)) {
        const CStr linkTarget = cb->ReadKVMetadata("target");
        if (linkTarget.IsEmpty()) {
            CV_THROW_FORMAT(xInvalidLinkTarget, "Expected symbolic link target in backup: %s", path);
        }
        // A folder that cannot be reached is no place to leave the link out quietly.
        if (target.Folder() < 0) {
            const int error = target.WalkError();
            CV_THROW_FORMAT(xCreateSymbolicLinkFailed, "Failed to create symbolic link (%d): %s File=%s", error,
                            strerror(error), path);
        }
        if (symlinkat(linkTarget, target.Folder(), target.Name()) != 0) {
            const int error = errno;
            VELMOR_DEBUG_PRINT(3, "Failed to create symbolic link (%d): %s File=%s", error, strerror(error), path);
        } else {
            created = true;
        }
    }
    if (HasType(type, BackupFileTypeSpecial)) {
        const mode_t mode = static_cast<mode_t>(ParseSigned("attr", path, cb->ReadKVMetadata("attr")));
        const dev_t device = static_cast<dev_t>(ParseSigned("rdevid", path, cb->ReadKVMetadata("rdevid")));
        const mode_t createMode = keepPrivate ? (mode & S_IFMT) | 0600 : mode;
        int error = target.Folder() < 0 ? target.WalkError() : 0;
        if (error == 0 && mknodat(target.Folder(), target.Name(), createMode, device) != 0) {
            error = errno;
            if (error == EEXIST && IsSameSpecialFile(target, mode, device)) {
                error = 0;
            }
        } else if (error == 0) {
            created = true;
        }
        if (error != 0) {
            CV_THROW_FORMAT(xFileWriteFailed, "Failed to create special file (%d): %s File=%s", error,
                            strerror(error), path);
        }
    }
    if (!keepPrivate) {
        if (created) {
            GiveToFolderOwner(type, target, cb, replacedName, replacedStranger);
        }
        return;
    }

    // Every stored value is checked before anything is changed.
    const CStr uidText = cb->ReadKVMetadata("uid");
    const CStr gidText = cb->ReadKVMetadata("gid");
    const uid_t uid = uidText.NotEmpty() ? static_cast<uid_t>(ParseUnsigned("uid", path, uidText, UINT32_MAX))
                                         : static_cast<uid_t>(-1);
    const gid_t gid = gidText.NotEmpty() ? static_cast<gid_t>(ParseUnsigned("gid", path, gidText, UINT32_MAX))
                                         : static_cast<gid_t>(-1);
    const int64_t attr = ParseSigned("attr", path, cb->ReadKVMetadata("attr"));

    RestoredEntry entry(target);
    if (uidText.NotEmpty() || gidText.NotEmpty()) {
        // Only root may give a file away: a user's restore keeps the user as owner.
        const int error = entry.Chown(uid, gid);
        if (error != 0) {
            VELMOR_DEBUG_PRINT(3, "Unable to set file userid/groupid (%d): %s File=%s", error, strerror(error), path);
        }
    }
    if (attr <= 0 || HasType(type, BackupFileTypeSymbolicLink)) {
        return;
    }
    mode_t mode = static_cast<mode_t>(attr) & 07777;
    struct stat folder;
    if (!HasType(type, BackupFileTypeDirectory) && (mode & (S_ISUID | S_ISGID)) != 0) {
        const uid_t folderOwner = fstat(target.Folder(), &folder) == 0 ? folder.st_uid : static_cast<uid_t>(-1);
        mode = RestoredFileMode(mode, entry.Owner(), folderOwner, path);
    }
    // The entry was made private while it was restored: a mode that cannot be put back is a
    // failure, not a detail.
    const int error = entry.IsLink() ? ELOOP : entry.Chmod(mode);
    if (error != 0) {
        CV_THROW_FORMAT(xFileWriteFailed, "Unable to set file permissions (%d): %s File=%s", error, strerror(error),
                        path);
    }
}

void RestoreFileAt(BackupFileType type, const RestoreTarget& target, IRestoreCallback* cb, BackupFileOptions options,
                   const char* replacedName = nullptr)
{
    const bool keepPrivate = (options & BackupFileOptionNoSecurity) == 0;
    bool created = false;
    if (HasType(type, BackupFileTypeDirectory)) {
        created = CreateRestoredFolder(target);
    }
    CStr metadata;
    const bool applyMetadata = ReadStoredMetadata(target.Path(), cb, options, metadata);
    bool replacedStranger = false;
    if (type == BackupFileTypeFile) {
        created = RestoreContent(target, cb, keepPrivate, &replacedStranger);
    }
    RestoreKVAttributesAt(type, target, cb, options, created, replacedName, replacedStranger);
    if (applyMetadata) {
        ApplyStoredMetadata(target, metadata);
    }
}

void RestoreTimes(const RestoreTarget& target, IRestoreCallback* cb)
{
    const CStr atimeText = cb->ReadKVMetadata("atime");
    const CStr mtimeText = cb->ReadKVMetadata("mtime");
    if (atimeText.IsEmpty() || mtimeText.IsEmpty()) {
        return;
    }
    const char* path = target.Path();
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(ParseUnsigned("atime", path, atimeText, INT64_MAX));
    times[0].tv_nsec = 0;
    times[1].tv_sec = static_cast<time_t>(ParseUnsigned("mtime", path, mtimeText, INT64_MAX));
    times[1].tv_nsec = 0;
    // The entry's own times: a link's, never those of what it points to.
    int error = target.Folder() < 0 ? target.WalkError() : 0;
    if (error == 0 && utimensat(target.Folder(), target.Name(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno;
    }
    if (error != 0) {
        VELMOR_DEBUG_PRINT(3, "Unable to set file access and modification times (%d): %s File=%s", error,
                           strerror(error), path);
    }
}

}  // namespace

BackupFileType BackupFileTypeOf(const VFoundFile& file)
{
    int32_t type = 0;
    if (file.IsSpecialFile()) {
        type |= BackupFileTypeSpecial;
    }
    if (file.IsSymLink()) {
        type |= BackupFileTypeSymbolicLink;
    }
    if (file.IsDirectory()) {
        type |= BackupFileTypeDirectory;
    }
    return static_cast<BackupFileType>(type);
}

FileSnapshotManager::FileSnapshotManager(bool) {}

FileSnapshotManager::~FileSnapshotManager() {}

// ---------------------------------------------------------------------------------------------
// Plain file primitives

FILE* FileSnapshotManager::OpenUTF8(const char* path, bool forReading)
{
    // The file's folder is held as a chosen folder and the file named in it without following
    // a link: a name swapped for a link never opens, nor truncates, what the link leads to.
    std::string name;
    const OwnedFd folder(OpenChosenFolderOf(path, &name));
    int fd = -1;
    int error = errno;
    if (folder.Get() >= 0) {
        fd = forReading ? OpenEntryAt(folder.Get(), name.c_str(), O_RDONLY, nullptr, nullptr)
                        : openat(folder.Get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        error = errno;
    }
    FILE* file = fd >= 0 ? fdopen(fd, forReading ? "rb" : "wb") : nullptr;
    if (file == nullptr) {
        error = fd >= 0 ? errno : error;
        if (fd >= 0) {
            close(fd);
        }
        CV_THROW_FORMAT(xFileOpenFailed, "%s (%d)", strerror(error), error);
    }
    return file;
}

FILE* FileSnapshotManager::OpenScannedUTF8(const char* root, const char* relativePath, const EntryIdentity* scanned)
{
    OwnedFd held(root != nullptr ? OpenChosenFolder(root) : -1);
    if (held.Get() < 0) {
        const int error = root != nullptr ? errno : EINVAL;
        CV_THROW_FORMAT(xFileOpenFailed, "%s (%d)", strerror(error), error);
    }
    return OpenScannedUTF8(held.Get(), root, relativePath, scanned);
}

FILE* FileSnapshotManager::OpenScannedUTF8(int root, const char* shownRoot, const char* relativePath,
                                           const EntryIdentity* scanned)
{
    const char* shown = shownRoot != nullptr ? shownRoot : "";
    struct stat info;
    const int fd = OpenEntryBelowAt(root, relativePath, O_RDONLY, scanned, &info);
    int error = errno;
    if (fd >= 0 && !S_ISREG(info.st_mode)) {
        close(fd);
        error = ENXIO;
    } else if (fd >= 0) {
        FILE* file = fdopen(fd, "rb");
        if (file != nullptr) {
            return file;
        }
        error = errno;
        close(fd);
    }
    if (error == ESTALE || error == ELOOP || error == ENXIO) {
        CV_THROW_FORMAT(xFileOpenFailed, "%s/%s is no longer the regular file that was listed (%d)", shown,
                        relativePath, error);
    }
    CV_THROW_FORMAT(xFileOpenFailed, "%s (%d)", strerror(error), error);
}

void FileSnapshotManager::CloseFile(FILE* file)
{
    if (file != nullptr) {
        fclose(file);
    }
}

int64_t FileSnapshotManager::ReadFile(void* buffer, int length, FILE* file)
{
    if (length <= 0) {
        return 0;
    }
    return static_cast<int64_t>(fread(buffer, 1, static_cast<size_t>(length), file));
}

int64_t FileSnapshotManager::WriteFile(const void* data, int length, FILE* file)
{
    if (length <= 0) {
        return 0;
    }
    return static_cast<int64_t>(fwrite(data, 1, static_cast<size_t>(length), file));
}

void FileSnapshotManager::TestFileReadable(FILE* file)
{
    char probe[1024];
    const size_t probed = fread(probe, 1, sizeof probe, file);
    (void)probed;
    fseeko(file, 0, SEEK_SET);
}

int64_t FileSnapshotManager::GetFileSize(FILE* file)
{
    return GetFileSizeFromHandle(file);
}

bool FileSnapshotManager::GetFileInfo(FILE* file, int64_t& modifiedTime, int64_t& changeTime,
                                      uint32_t& windowsAttributes, uint32_t& unixMode)
{
    struct stat info;
    if (file == nullptr || fstat(fileno(file), &info) != 0) {
        return false;
    }
    modifiedTime = static_cast<int64_t>(info.st_mtime);
    changeTime = static_cast<int64_t>(info.st_ctime);
    windowsAttributes = 0;
    unixMode = static_cast<uint32_t>(info.st_mode);
    return true;
}

bool FileSnapshotManager::GetFileInformation(const char* path, VFoundFile& file)
{
    return ::GetFileInformation(path, file);
}

namespace {

// The entry at a whole path held as a backup holds it, or null with errno set.
std::unique_ptr<BackupSource> HeldSourceOrNull(const char* path)
{
    try {
        return SourceAtPath(path, nullptr);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Extended attributes of %s", path);
        errno = ENOENT;
        return nullptr;
    }
}

}  // namespace

long FileSnapshotManager::ListExtendedAttributes(const char* path, char* buffer, long size)
{
    std::unique_ptr<BackupSource> source = HeldSourceOrNull(path);
    return source == nullptr ? -1 : static_cast<long>(source->ListAttributes(buffer, static_cast<size_t>(size)));
}

long FileSnapshotManager::GetExtendedAttributeValue(const char* path, const char* name, void* buffer, long size)
{
    std::unique_ptr<BackupSource> source = HeldSourceOrNull(path);
    return source == nullptr
               ? -1
               : static_cast<long>(source->GetAttribute(name, static_cast<char*>(buffer), static_cast<size_t>(size)));
}

// ---------------------------------------------------------------------------------------------
// Backup

void FileSnapshotManager::BackupKVAttributes(BackupFileType type, const char* path, IBackupCallback* cb)
{
    std::unique_ptr<BackupSource> source = SourceAtPath(path, nullptr);
    WriteKVAttributes(type, *source, cb);
}

namespace {

void BackupHeldEntry(BackupFileType type, BackupSource& source, IBackupCallback* cb, BackupFileOptions options)
{
    // The caller listed the entry as `type`: an entry of another kind in its place (a folder
    // turned into a link, a file into a pipe) was put there since, and is not described as it.
    const mode_t mode = source.Info().st_mode;
    const int32_t found = (IsSpecialMode(mode) ? BackupFileTypeSpecial : 0) |
                          (S_ISLNK(mode) ? BackupFileTypeSymbolicLink : 0) | (S_ISDIR(mode) ? BackupFileTypeDirectory : 0);
    if (found != static_cast<int32_t>(type)) {
        CV_THROW_FORMAT(xFileOpenFailed, "Failed to back up %s: it was replaced by another kind of entry since it was "
                        "listed", source.Path());
    }
    WriteKVAttributes(type, source, cb);
    if ((options & kMetadataOptions) == 0) {
        WriteExtendedMetadata(source, cb);
    }
    if (type != BackupFileTypeFile) {
        return;
    }
    FILE* file = OpenContentForBackup(source);
    try {
        StreamContent(source.Path(), file, cb);
    } catch (CVException& e) {
        fclose(file);
        CV_RETHROW(e);
    } catch (...) {
        fclose(file);
        throw;
    }
    fclose(file);
}

}  // namespace

void FileSnapshotManager::BackupFile(BackupFileType type, const char* path, IBackupCallback* cb,
                                     BackupFileOptions options)
{
    std::unique_ptr<BackupSource> source = SourceAtPath(path, nullptr);
    BackupHeldEntry(type, *source, cb, options);
}

void FileSnapshotManager::BackupFile(BackupFileType type, const char* root, const char* relativePath,
                                     const EntryIdentity* scanned, IBackupCallback* cb, BackupFileOptions options)
{
    std::unique_ptr<BackupSource> source = SourceBelow(root, relativePath, scanned);
    BackupHeldEntry(type, *source, cb, options);
}

// ---------------------------------------------------------------------------------------------
// Restore

void FileSnapshotManager::RestoreKVAttributes(BackupFileType type, const char* path, IRestoreCallback* cb,
                                              BackupFileOptions options)
{
    const RestoreTarget target(path);
    RestoreKVAttributesAt(type, target, cb, options, false);
}

void FileSnapshotManager::RestoreKVAttributes(BackupFileType type, const char* root, const char* relativePath,
                                              IRestoreCallback* cb, BackupFileOptions options)
{
    const RestoreTarget target(root, relativePath);
    RestoreKVAttributesAt(type, target, cb, options, false);
}

void FileSnapshotManager::RestoreFile(BackupFileType type, const char* path, IRestoreCallback* cb,
                                      BackupFileOptions options)
{
    const RestoreTarget target(path);
    RestoreFileAt(type, target, cb, options);
}

void FileSnapshotManager::RestoreFile(BackupFileType type, const char* root, const char* relativePath,
                                      IRestoreCallback* cb, BackupFileOptions options)
{
    const RestoreTarget target(root, relativePath);
    RestoreFileAt(type, target, cb, options);
}

void FileSnapshotManager::RestoreFile(BackupFileType type, int folder, const char* name, const char* shownPath,
                                      IRestoreCallback* cb, BackupFileOptions options, const char* replacedName)
{
    const RestoreTarget target(folder, name, shownPath);
    RestoreFileAt(type, target, cb, options, replacedName);
}

void FileSnapshotManager::RestoreAttributesToFinalFile(int folder, const char* name, const char* shownPath,
                                                       IRestoreCallback* cb)
{
    const RestoreTarget target(folder, name, shownPath);
    RestoreTimes(target, cb);
}

void FileSnapshotManager::RestoreAttributesToFinalFile(const char* path, IRestoreCallback* cb)
{
    const RestoreTarget target(path);
    RestoreTimes(target, cb);
}

void FileSnapshotManager::RestoreAttributesToFinalFile(const char* root, const char* relativePath,
                                                       IRestoreCallback* cb)
{
    const RestoreTarget target(root, relativePath);
    RestoreTimes(target, cb);
}

// ---------------------------------------------------------------------------------------------
// Links

mode_t RestoredFileMode(mode_t mode, uid_t fileOwner, uid_t folderOwner, const char* shownPath)
{
    const mode_t setId = S_ISUID | S_ISGID;
    if ((mode & setId) == 0 || (fileOwner == folderOwner && fileOwner != static_cast<uid_t>(-1))) {
        return mode;
    }
    CVException warning(xAccessDenied, __FILE__, __LINE__, "", "xAccessDenied", nullptr, shownPath);
    VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, warning,
                           "Restore: set-uid and set-gid bits left off a file not owned by its folder's owner: %s",
                           shownPath);
    return mode & ~setId;
}

void CreateHardlinkUTF8(const char* newPath, const char* existingPath)
{
    // Both names are reached as a restore reaches them, never through a link, so neither end
    // can be led into a folder of someone else's.
    const RestoreTarget created(newPath);
    const RestoreTarget existing(existingPath);
    int error = created.Folder() < 0 ? created.WalkError() : existing.Folder() < 0 ? existing.WalkError() : 0;
    if (error == 0 && linkat(existing.Folder(), existing.Name(), created.Folder(), created.Name(), 0) != 0) {
        error = errno;
    }
    if (error != 0) {
        CV_THROW_FORMAT(xCreateHardlinkFailed, "%s (%d)", strerror(error), error);
    }
}

void CreateHardlinkUTF8(const char* root, const char* newRelativePath, const char* existingRelativePath)
{
    const RestoreTarget created(root, newRelativePath);
    const RestoreTarget existing(root, existingRelativePath);
    int error = created.Folder() < 0 ? created.WalkError() : existing.Folder() < 0 ? existing.WalkError() : 0;
    if (error == 0 && linkat(existing.Folder(), existing.Name(), created.Folder(), created.Name(), 0) != 0) {
        error = errno;
    }
    if (error != 0) {
        CV_THROW_FORMAT(xCreateHardlinkFailed, "%s (%d)", strerror(error), error);
    }
}

void CreateSymbolicLinkUTF8(const char* linkPath, const char* target)
{
    const RestoreTarget created(linkPath);
    int error = created.Folder() < 0 ? created.WalkError() : 0;
    if (error == 0 && symlinkat(target, created.Folder(), created.Name()) != 0) {
        error = errno;
    }
    if (error != 0) {
        CV_THROW_FORMAT(xCreateSymbolicLinkFailed, "%s (%d)", strerror(error), error);
    }
}
