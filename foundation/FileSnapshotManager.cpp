// File snapshots for backup and restore: the backup stream of one local entry and its restore,
// over lstat, readlink, libacl and the extended-attribute calls of the system.
#include "FileSnapshotManager.h"

#include <acl/libacl.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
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

struct stat LstatForBackup(const char* path)
{
    struct stat info;
    if (lstat(path, &info) != 0) {
        const int error = errno;
        CV_THROW_FORMAT(xFileReadFailed, "Failed to back up file attributes: %s.  Error = %s (%d)", path,
                        strerror(error), error);
    }
    return info;
}

// The whole target text, however long: lstat's size is only a hint (some file systems report
// 0), so the buffer grows until the text fits.
CStr ReadLinkTarget(const char* path, const struct stat& info)
{
    size_t size = info.st_size > 0 ? static_cast<size_t>(info.st_size) + 1 : 256;
    for (;;) {
        std::vector<char> buffer(size);
        const ssize_t count = readlink(path, buffer.data(), size);
        if (count < 0) {
            const int error = errno;
            CV_THROW_FORMAT(xInvalidLinkTarget, "Failed to read symbolic link target: %s.  Error = %s (%d)", path,
                            strerror(error), error);
        }
        if (static_cast<size_t>(count) < size) {
            CStr target;
            target.AddChars(buffer.data(), 0, static_cast<unsigned>(count));
            return target;
        }
        if (size >= kMaxLinkTargetLength) {
            CV_THROW_FORMAT(xInvalidLinkTarget, "Failed to read symbolic link target: %s.  Error = %s (%d)", path,
                            strerror(ENAMETOOLONG), ENAMETOOLONG);
        }
        size *= 2;
    }
}

// Writes the key/value attributes and returns what lstat found.
struct stat WriteKVAttributes(BackupFileType type, const char* path, IBackupCallback* cb)
{
    const struct stat info = LstatForBackup(path);
    const int64_t device = IsSpecialMode(info.st_mode) ? static_cast<int64_t>(info.st_rdev) : 0;
    cb->WriteKVMetadata("attr", CStr::FormatStatic("%u", static_cast<unsigned>(info.st_mode)));
    cb->WriteKVMetadata("nlinks", CStr::FormatStatic("%d", static_cast<int>(static_cast<int32_t>(info.st_nlink))));
    cb->WriteKVMetadata("rdevid", CStr::FormatStatic("%ld", static_cast<long>(device)));
    cb->WriteKVMetadata("uid", CStr::FormatStatic("%u", static_cast<unsigned>(info.st_uid)));
    cb->WriteKVMetadata("gid", CStr::FormatStatic("%u", static_cast<unsigned>(info.st_gid)));
    if (HasType(type, BackupFileTypeSymbolicLink)) {
        cb->WriteKVMetadata("target", ReadLinkTarget(path, info));
    }
    cb->WriteKVMetadata("mtime", CStr::FormatStatic("%u", static_cast<unsigned>(static_cast<uint32_t>(info.st_mtime))));
    cb->WriteKVMetadata("ctime", CStr::FormatStatic("%u", static_cast<unsigned>(static_cast<uint32_t>(info.st_ctime))));
    cb->WriteKVMetadata("atime", CStr::FormatStatic("%u", static_cast<unsigned>(static_cast<uint32_t>(info.st_atime))));
    return info;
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
void WriteExtendedMetadata(const char* path, const struct stat& info, IBackupCallback* cb)
{
    // A link has no ACL of its own; acl_get_file would describe whatever the link points to.
    std::unique_ptr<void, AclDeleter> acl(S_ISLNK(info.st_mode) ? nullptr : acl_get_file(path, ACL_TYPE_ACCESS));
    const ssize_t listSize = llistxattr(path, nullptr, 0);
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
    if (!ReadSized([path](char* buffer, size_t size) { return llistxattr(path, buffer, size); }, names)) {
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
        if (!ReadSized(
                [path, attribute](char* buffer, size_t size) { return lgetxattr(path, attribute, buffer, size); },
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

// Opens the content of a regular file without following a link and without blocking on a
// pipe: an entry swapped for a link or a special file since it was listed is not read.
FILE* OpenContentForBackup(const char* path)
{
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        CV_THROW_FORMAT(xFileOpenFailed, "%s (%d)", strerror(error), error);
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        CV_THROW_FORMAT(xFileOpenFailed, "%s is no longer a regular file", path);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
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

// The restored entry, held open without following a link (O_PATH), so that owner, mode, ACL
// and extended attributes land on the entry at the path and never on what a link found there
// points to. Mode, ACL and attributes of an entry that is not a link go through its
// /proc/self/fd name, which reaches the open entry itself.
class RestoredEntry {
public:
    explicit RestoredEntry(const char* path) : m_Path(path)
    {
        m_Fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        m_OpenError = m_Fd < 0 ? errno : 0;
        struct stat info;
        if (m_Fd >= 0 && fstat(m_Fd, &info) == 0) {
            m_IsLink = S_ISLNK(info.st_mode);
        }
        snprintf(m_FdPath, sizeof m_FdPath, "/proc/self/fd/%d", m_Fd);
    }
    ~RestoredEntry()
    {
        if (m_Fd >= 0) {
            close(m_Fd);
        }
    }
    RestoredEntry(const RestoredEntry&) = delete;
    RestoredEntry& operator=(const RestoredEntry&) = delete;

    bool IsLink() const { return m_IsLink; }

    // Each returns 0 or the error number. (uid_t)-1 or (gid_t)-1 leaves that id unchanged.
    int Chown(uid_t uid, gid_t gid) const
    {
        if (m_Fd < 0) {
            return m_OpenError;
        }
        return fchownat(m_Fd, "", uid, gid, AT_EMPTY_PATH) == 0 ? 0 : errno;
    }
    int Chmod(mode_t mode) const
    {
        if (m_Fd < 0) {
            return m_OpenError;
        }
        return chmod(m_FdPath, mode) == 0 ? 0 : errno;
    }
    int SetAccessAcl(acl_t acl) const
    {
        if (m_Fd < 0) {
            return m_OpenError;
        }
        return acl_set_file(m_FdPath, ACL_TYPE_ACCESS, acl) == 0 ? 0 : errno;
    }
    int SetAttribute(const char* name, const char* value, size_t length) const
    {
        if (m_Fd < 0) {
            return m_OpenError;
        }
        // A link's own attributes: lsetxattr never follows it.
        const int result =
            m_IsLink ? lsetxattr(m_Path, name, value, length, 0) : setxattr(m_FdPath, name, value, length, 0);
        return result == 0 ? 0 : errno;
    }
    const char* Path() const { return m_Path; }

private:
    const char* m_Path;
    int m_Fd = -1;
    int m_OpenError = 0;
    bool m_IsLink = false;
    char m_FdPath[48];
};

void ApplyStoredMetadata(const char* path, const CStr& stream)
{
    const std::vector<MetadataRecord> records = ParseStoredMetadata(stream);
    RestoredEntry entry(path);
    for (const MetadataRecord& record : records) {
        if (strcmp(record.name, kAclRecordName) != 0) {
            const int error = entry.SetAttribute(record.name, record.value, record.length);
            if (error != 0) {
                VELMOR_DEBUG_PRINT(3, "Failed to restore extended attributes (%d): %s File=%s", error, strerror(error),
                                   path);
            }
            continue;
        }
        if (entry.IsLink()) {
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
        }
    }
}

// Creates or truncates the content file. The file is opened without following a link and
// without blocking on a pipe: a link found at the path is removed and a new file made in its
// place, and any other entry that is not a regular file is refused, so restored content never
// lands anywhere but in a regular file at the path.
int OpenContentForRestore(const char* path)
{
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = open(path, flags, 0666);
    if (fd < 0 && errno == ELOOP) {
        struct stat info;
        if (lstat(path, &info) == 0 && S_ISLNK(info.st_mode) && unlink(path) == 0) {
            fd = open(path, flags | O_EXCL, 0666);
        } else {
            errno = ELOOP;
        }
    }
    if (fd < 0) {
        const int error = errno;
        CV_THROW_FORMAT(xFileOpenFailed, "Failed to write file during restoration: %s.  Error = %s (%d)", path,
                        strerror(error), error);
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        CV_THROW_FORMAT(xFileOpenFailed, "Failed to write file during restoration: %s.  Error = %s (%d)", path,
                        "Not a regular file", EEXIST);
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
    while (length > 0) {
        const ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            ThrowWriteFailed(written < 0 ? errno : ENOSPC);
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
}

void RestoreContent(const char* path, IRestoreCallback* cb)
{
    int64_t length = 0;
    cb->QueryFileData(length);
    int fd = OpenContentForRestore(path);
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

// A special file already at the path from an earlier try of the same restore is kept.
bool IsSameSpecialFile(const char* path, mode_t mode, dev_t device)
{
    struct stat info;
    return lstat(path, &info) == 0 && (info.st_mode & S_IFMT) == (mode & S_IFMT) && IsSpecialMode(info.st_mode) &&
           (!(S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) || info.st_rdev == device);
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
    FILE* file = fopen(path, forReading ? "rb" : "wb");
    if (file == nullptr) {
        const int error = errno;
        CV_THROW_FORMAT(xFileOpenFailed, "%s (%d)", strerror(error), error);
    }
    return file;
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

long FileSnapshotManager::ListExtendedAttributes(const char* path, char* buffer, long size)
{
    return static_cast<long>(llistxattr(path, buffer, static_cast<size_t>(size)));
}

long FileSnapshotManager::GetExtendedAttributeValue(const char* path, const char* name, void* buffer, long size)
{
    return static_cast<long>(lgetxattr(path, name, buffer, static_cast<size_t>(size)));
}

// ---------------------------------------------------------------------------------------------
// Backup

void FileSnapshotManager::BackupKVAttributes(BackupFileType type, const char* path, IBackupCallback* cb)
{
    WriteKVAttributes(type, path, cb);
}

void FileSnapshotManager::BackupFile(BackupFileType type, const char* path, IBackupCallback* cb,
                                     BackupFileOptions options)
{
    const struct stat info = WriteKVAttributes(type, path, cb);
    if ((options & kMetadataOptions) == 0) {
        WriteExtendedMetadata(path, info, cb);
    }
    if (type != BackupFileTypeFile) {
        return;
    }
    FILE* file = nullptr;
    try {
        file = OpenContentForBackup(path);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    try {
        StreamContent(path, file, cb);
    } catch (CVException& e) {
        fclose(file);
        CV_RETHROW(e);
    } catch (...) {
        fclose(file);
        throw;
    }
    fclose(file);
}

// ---------------------------------------------------------------------------------------------
// Restore

void FileSnapshotManager::RestoreKVAttributes(BackupFileType type, const char* path, IRestoreCallback* cb,
                                              BackupFileOptions options)
{
    if (HasType(type, BackupFileTypeSymbolicLink)) {
        const CStr target = cb->ReadKVMetadata("target");
        if (target.IsEmpty()) {
            CV_THROW_FORMAT(xInvalidLinkTarget, "Expected symbolic link target in backup: %s", path);
        }
        if (symlink(target, path) != 0) {
            const int error = errno;
            VELMOR_DEBUG_PRINT(3, "Failed to create symbolic link (%d): %s File=%s", error, strerror(error), path);
        }
    }
    if (HasType(type, BackupFileTypeSpecial)) {
        const mode_t mode = static_cast<mode_t>(ParseSigned("attr", path, cb->ReadKVMetadata("attr")));
        const dev_t device = static_cast<dev_t>(ParseSigned("rdevid", path, cb->ReadKVMetadata("rdevid")));
        if (mknod(path, mode, device) != 0) {
            const int error = errno;
            if (error != EEXIST || !IsSameSpecialFile(path, mode, device)) {
                CV_THROW_FORMAT(xFileWriteFailed, "Failed to create special file (%d): %s File=%s", error,
                                strerror(error), path);
            }
        }
    }
    if ((options & BackupFileOptionNoSecurity) != 0) {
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

    RestoredEntry entry(path);
    if (uidText.NotEmpty() || gidText.NotEmpty()) {
        const int error = entry.Chown(uid, gid);
        if (error != 0) {
            VELMOR_DEBUG_PRINT(3, "Unable to set file userid/groupid (%d): %s File=%s", error, strerror(error), path);
        }
    }
    if (attr <= 0 || HasType(type, BackupFileTypeSymbolicLink)) {
        return;
    }
    if (entry.IsLink()) {
        VELMOR_DEBUG_PRINT(3, "Not setting permissions through the symbolic link %s", path);
        return;
    }
    const int error = entry.Chmod(static_cast<mode_t>(attr) & 07777);
    if (error != 0) {
        VELMOR_DEBUG_PRINT(3, "Unable to set file permissions (%d): %s File=%s", error, strerror(error), path);
    }
}

void FileSnapshotManager::RestoreFile(BackupFileType type, const char* path, IRestoreCallback* cb,
                                      BackupFileOptions options)
{
    if (HasType(type, BackupFileTypeDirectory)) {
        CreateDirUTF8(path);
    }
    CStr metadata;
    const bool applyMetadata = ReadStoredMetadata(path, cb, options, metadata);
    if (type == BackupFileTypeFile) {
        RestoreContent(path, cb);
    }
    RestoreKVAttributes(type, path, cb, options);
    if (applyMetadata) {
        ApplyStoredMetadata(path, metadata);
    }
}

void FileSnapshotManager::RestoreAttributesToFinalFile(const char* path, IRestoreCallback* cb)
{
    const CStr atimeText = cb->ReadKVMetadata("atime");
    const CStr mtimeText = cb->ReadKVMetadata("mtime");
    if (atimeText.IsEmpty() || mtimeText.IsEmpty()) {
        return;
    }
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(ParseUnsigned("atime", path, atimeText, INT64_MAX));
    times[0].tv_nsec = 0;
    times[1].tv_sec = static_cast<time_t>(ParseUnsigned("mtime", path, mtimeText, INT64_MAX));
    times[1].tv_nsec = 0;
    // The entry's own times: a link's, never those of what it points to.
    if (utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        VELMOR_DEBUG_PRINT(3, "Unable to set file access and modification times (%d): %s File=%s", error,
                           strerror(error), path);
    }
}

// ---------------------------------------------------------------------------------------------
// Links

void CreateHardlinkUTF8(const char* newPath, const char* existingPath)
{
    if (link(existingPath, newPath) != 0) {
        const int error = errno;
        CV_THROW_FORMAT(xCreateHardlinkFailed, "%s (%d)", strerror(error), error);
    }
}

void CreateSymbolicLinkUTF8(const char* linkPath, const char* target)
{
    if (symlink(target, linkPath) != 0) {
        const int error = errno;
        CV_THROW_FORMAT(xCreateSymbolicLinkFailed, "%s (%d)", strerror(error), error);
    }
}
