// Public file sharing: one publish request (CVPublish.h).
#include "CVPublish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "CVConfiguration.h"
#include "CVException.h"
#include "CVExceptionReport.h"
#include "CVPublishManager.h"
#include "CVServer.h"
#include "CorvaneAPI.h"
#include "DAVClient.h"
#include "DirectoryEntry.h"
#include "SettingsHost.h"
#include "VFastMutex.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorHTTP.h"
#include "VelmorPath.h"
#include "VelmorSecurityUtil.h"
#include "VelmorServiceHosts.h"
#include "VelmorTime.h"
#include "VelmorWebServices.h"

const char* const CVPublishRequest::kErrorTemplatePath = "/templates/sharinguploaderror.html";
const char* const CVPublishRequest::kWaitTemplatePath = "/templates/sharinguploadprogress.html";
const char* const CVPublishRequest::kCompletionTemplatePath = "/templates/sharinguploadcomplete.html";
const char* const CVPublishRequest::kShareFolder = "/~PublicFileSharing";

namespace {

const char kErrorPlaceholder[] = "%%%ERROR_RESPONSE%%%";
const char kShareResponsePlaceholder[] = "%%%SHARE_RESPONSE%%%";
const char kExpiryPlaceholder[] = "%%%EXPIREDATE%%%";
const char kEncryptionWarningPlaceholder[] = "%%%ENCRYPTION_WARNING%%%";
const char kShareLinkPlaceholder[] = "%%%SHARE_LINK%%%";

const char kNotEnabledMessage[] =
    "File sharing with Corvane is not enabled by default. To turn it on, please see the \"Application Settings\" "
    "section in the configuration dialog.";
const char kNoDiskMessage[] =
    "File sharing with Corvane requires at least one connected online disk. Please connect an online disk and then "
    "enable file sharing under the \"Application Settings\" section in the configuration dialog.";
const char kNoFilesMessage[] = "No Files to Publish";
const char kSpecialFileMessage[] = "This file appears to be a link or other special file and cannot be shared";
const char kTooLargeMessage[] = "Files over 5 GB cannot be shared due to cloud storage provider limits";
const char kNoSharingDiskMessage[] = "File Sharing Bucket Not Found. Check your file sharing configuration";
const char kNoDriveDiskMessage[] = "File Sharing Bucket Not Found. Check your file sharing configuration.";
const char kNotOnDriveMessage[] = "Could not find the file on the network drive";
const char kUnreadableMessage[] = "Unable to read the file";
const char kUnopenableMessage[] = "Unable to open the file";
const char kLegacyDiskMessage[] = "Sharing files on Legacy or Compatible Online Disks is not supported";
const char kSharingDisabledMessage[] = "File Sharing is disabled for this online disk";
const char kPersonalAccountMessage[] =
    "File Sharing for a Personal S3 Account is not enabled unless Secure Web Access is also enabled.";
const char kNoLinkMessage[] = "The account service returned no link for this file";
const char kEncryptionWarning[] =
    "<br />Warning: Sharing files from an online disk with a HIGH security setting will require you to provide your "
    "online disk password to the recipient.  It is recommended that you create a separate online disk with STANDARD "
    "security for sharing files.";

// Where the user manages shares on the maker's web site.
const char kShareManagementAddress[] = "https://www.corvane.net/account/shares";
const char kSubAccountShareManagementAddress[] = "https://www.corvane.net/subaccount/shares";

VFastMutex managerLock;
CVPublishManager* publishManager = nullptr;

// Only these become links on the page: an address of another scheme ("javascript:") from a
// reply would run in the page.
bool IsWebAddress(const char* address)
{
    return strncasecmp(address, "https://", 8) == 0 || strncasecmp(address, "http://", 7) == 0;
}

// The data source of a copy: the open file, never more than the size announced to the disk
// (a file that grows meanwhile is cut, one that shrinks ends early and fails the write).
struct FileSource {
    FILE* file;
    int64_t remaining;

    static bool Read(char* buffer, int* produced, int capacity, void* context)
    {
        FileSource* self = static_cast<FileSource*>(context);
        *produced = 0;
        if (self->remaining <= 0 || capacity <= 0) {
            return false;
        }
        size_t wanted = static_cast<size_t>(capacity);
        if (static_cast<int64_t>(wanted) > self->remaining) {
            wanted = static_cast<size_t>(self->remaining);
        }
        size_t got = fread(buffer, 1, wanted, self->file);
        if (got == 0) {
            return false;
        }
        self->remaining -= static_cast<int64_t>(got);
        *produced = static_cast<int>(got);
        return true;
    }
};

struct FileCloser {
    void operator()(FILE* file) const
    {
        if (file != nullptr) {
            fclose(file);
        }
    }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// The local user whose files a disk's shares may read: the owner of the disk's drive folder or,
// when that is root's (a mounted drive shows the service's own user), of the folder holding it.
// Without such a user, "nobody": the service runs as root, and a publish request (which any
// local user can make) must never read a file with root's rights.
struct LocalOwner {
    uid_t uid;
    gid_t gid;
};

const uid_t kNobodyId = 65534;

LocalOwner LocalOwnerOfDisk(const BucketConfig* disk)
{
    CStr folder = disk != nullptr ? disk->networkDrive.Get(settings_host::Platform()) : CStr();
    while (folder.GetLength() > 1 && folder.EndsWith('/')) {
        folder.TruncateAt(folder.GetLength() - 1);
    }
    for (int level = 0; level < 2 && folder.GetLength() > 1 && folder[0] == '/'; ++level) {
        struct stat info;
        if (lstat(folder, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid != 0) {
            return LocalOwner{info.st_uid, info.st_gid};
        }
        const int slash = folder.ReverseFind('/');
        folder.TruncateAt(static_cast<unsigned>(slash > 0 ? slash : 1));
    }
    return LocalOwner{kNobodyId, kNobodyId};
}

// For its lifetime, the calling thread reaches the file system as `owner` (file-system ids, no
// supplementary groups), when the process runs as root; otherwise the process's own user is no
// more than itself and nothing changes. The raw system calls change this thread only (the C
// library's setgroups would change every thread of the service).
class FileSystemUserScope {
public:
    explicit FileSystemUserScope(const LocalOwner& owner) : m_Switched(geteuid() == 0)
    {
        if (!m_Switched) {
            return;
        }
        m_GroupCount = getgroups(static_cast<int>(sizeof(m_Groups) / sizeof(m_Groups[0])), m_Groups);
        if (m_GroupCount < 0 || syscall(SYS_setgroups, 0, nullptr) != 0) {
            m_GroupCount = -1;
            m_Switched = false;
            CV_THROW_FORMAT(xFailed, "Unable to take the file owner's rights to read a shared file (%d)", errno);
        }
        syscall(SYS_setfsgid, owner.gid);
        syscall(SYS_setfsuid, owner.uid);
        // setfsuid answers with the previous value; asking with an impossible id reads it back.
        if (static_cast<uid_t>(syscall(SYS_setfsuid, static_cast<uid_t>(-1))) != owner.uid ||
            static_cast<gid_t>(syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != owner.gid) {
            Restore();
            CV_THROW(xFailed, "Unable to take the file owner's rights to read a shared file");
        }
    }
    ~FileSystemUserScope() { Restore(); }
    FileSystemUserScope(const FileSystemUserScope&) = delete;
    FileSystemUserScope& operator=(const FileSystemUserScope&) = delete;

private:
    void Restore()
    {
        if (!m_Switched) {
            return;
        }
        m_Switched = false;
        syscall(SYS_setfsuid, geteuid());
        syscall(SYS_setfsgid, getegid());
        if (m_GroupCount >= 0) {
            syscall(SYS_setgroups, m_GroupCount, m_Groups);
        }
    }

    bool m_Switched;
    int m_GroupCount = -1;
    gid_t m_Groups[256];
};

// Opens a regular file for reading as the disk's local owner, without following a link in its
// last component; null when it is no regular file or that user cannot open it. `size` receives
// its size.
FileHandle OpenRegularFile(const char* path, const LocalOwner& owner, int64_t& size)
{
    int descriptor = -1;
    {
        FileSystemUserScope asOwner(owner);
        descriptor = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    }
    if (descriptor < 0) {
        return FileHandle();
    }
    struct stat info;
    if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(descriptor);
        return FileHandle();
    }
    size = static_cast<int64_t>(info.st_size);
    FILE* file = fdopen(descriptor, "rb");
    if (file == nullptr) {
        close(descriptor);
    }
    return FileHandle(file);
}

// Whether the path names a regular file itself (a link to one does not count).
bool IsPlainRegularFile(const char* path)
{
    struct stat info;
    return lstat(path, &info) == 0 && S_ISREG(info.st_mode);
}

// The MD5 of the rest of an open file as lower-case hex; false on a read error. The file is put
// back at its start afterwards.
bool HashOpenFile(FILE* file, CStr& digest)
{
    MD5Helper md5;
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0) {
        md5.UpdateHash(buffer, static_cast<unsigned>(got));
    }
    if (ferror(file) || fseeko(file, 0, SEEK_SET) != 0) {
        return false;
    }
    digest = md5.FinalizeHashHex();
    return true;
}

}  // namespace

void SetPublishManager(CVPublishManager* manager)
{
    VAutoMutex scope(&managerLock);
    publishManager = manager;
}

CVPublishManager* GetPublishManager()
{
    VAutoMutex scope(&managerLock);
    return publishManager;
}

// ---------------------------------------------------------------------------------------------

CVPublishRequest::CVPublishRequest(DAVClient& client, CVPublishManager* manager, unsigned short port,
                                   const char* randomValue)
    : m_Client(client), m_Manager(manager), m_Port(port), m_RandomValue(randomValue), m_EncryptionWarning(false)
{
}

CVPublishRequest::~CVPublishRequest() = default;

void CVPublishRequest::GetHTMLTemplate(const char* path, CStr& page, const ConfigProxyServer* proxy)
{
    CStr host = GetServiceHost(ServiceHostDownload);
    VELMOR_DEBUG_PRINT(5, "[CVClient::GetTemplate] Getting template at http://%s%s", host.GetString(), path);
    VelmorHTTP http;
    if (proxy != nullptr) {
        http.SetProxyServer(proxy->GetPackedString());
    }
    VelmorHTTPResult result;
    http.Get(result, true, host, path, nullptr, kTemplateLowSpeedSeconds);
    if (!result.IsSuccess()) {
        throw CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "Unable to fetch a page template",
                          result.status, result.headers, result.body);
    }
    page = result.body;
    VELMOR_DEBUG_PRINT(5, "[CVClient::GetTemplate] Template Page:\n%s", page.GetString());
}

void CVPublishRequest::GetPublicFileSharingErrorPage(CStr& page, const ConfigProxyServer* proxy)
{
    GetHTMLTemplate(kErrorTemplatePath, page, proxy);
}

void CVPublishRequest::GetPublicFileSharingWaitPage(CStr& page, const ConfigProxyServer* proxy)
{
    GetHTMLTemplate(kWaitTemplatePath, page, proxy);
}

void CVPublishRequest::GetPublicFileSharingCompletionPage(CStr& page, const ConfigProxyServer* proxy)
{
    GetHTMLTemplate(kCompletionTemplatePath, page, proxy);
}

CStr CVPublishRequest::FillTemplate(const char* page, const char* const* values)
{
    CStr out;
    const char* rest = page;
    for (;;) {
        // The earliest placeholder still ahead; text put in is never searched again.
        const char* found = nullptr;
        const char* const* which = nullptr;
        for (const char* const* pair = values; pair[0] != nullptr; pair += 2) {
            const char* at = strstr(rest, pair[0]);
            if (at != nullptr && (found == nullptr || at < found)) {
                found = at;
                which = pair;
            }
        }
        if (found == nullptr) {
            out += rest;
            return out;
        }
        out.CoreAddChars(rest, static_cast<unsigned>(found - rest));
        out += which[1];
        rest = found + strlen(which[0]);
    }
}

CStr CVPublishRequest::FormatExpiryDate(int64_t when)
{
    time_t seconds = static_cast<time_t>(when);
    struct tm local;
    localtime_r(&seconds, &local);
    CStr text;
    text.Format("%d/%d/%d", local.tm_mon + 1, local.tm_mday, local.tm_year + 1900);
    return text;
}

CStr CVPublishRequest::BuildRefreshValue(unsigned short port, const char* randomValue, const char* paths)
{
    // The paths value is Base64, whose "+" would come back as a space: it goes out encoded.
    CStr value;
    value.Format("0; url=http://127.0.0.1:%u/~publish?redirect=false&rv=%s&paths=%s", static_cast<unsigned>(port),
                 URLEncode(randomValue, false, true, kURLSafeCharacters, kURLHexDigitsLower).GetString(),
                 URLEncode(paths, false, true, kURLSafeCharacters, kURLHexDigitsLower).GetString());
    return value;
}

void CVPublishRequest::SendSharingError(int status, const char* message, const CStr& errorPage)
{
    CStr escaped = CVClient::EscapeHTML(message);
    const char* values[] = {kErrorPlaceholder, escaped.GetString(), nullptr};
    CStr page = FillTemplate(errorPage, values);
    m_Client.SendResponse(status, "text/html", page, -1, nullptr, -1, 0);
}

void CVPublishRequest::GeneratePublishFileErrorResponse(CStr& rows, const char* localPath, const char* message)
{
    rows += "<tr>\n";
    rows += "<td>\n";
    rows += "<span class=\"fileName\">";
    rows += CVClient::EscapeHTML(localPath);
    rows += "</span>\n";
    rows += "<br />";
    rows += "<span class=\"error\">";
    rows += CVClient::EscapeHTML(message);
    rows += "</span>\n";
    rows += "</td>\n";
    rows += "</tr>\n";
}

void CVPublishRequest::GeneratePublishFileResponse(CStr& rows, std::vector<std::unique_ptr<PublishedFileInfo>>& results)
{
    for (std::unique_ptr<PublishedFileInfo>& result : results) {
        PublishedFileLinkInfo* link = result->links.GetFirst();
        if (link == nullptr) {
            GeneratePublishFileErrorResponse(rows, result->localPath, kNoLinkMessage);
            continue;
        }
        CStr address = CVClient::EscapeHTML(link->link);
        rows += "<tr>\n";
        rows += "<td>\n";
        rows += "<span class=\"fileName\">";
        rows += CVClient::EscapeHTML(result->localPath);
        rows += "</span>\n";
        rows += "<br />";
        if (IsWebAddress(link->link)) {
            rows += "<a class=\"urlLink\" href=\"";
            rows += address;
            rows += "\">";
            rows += address;
            rows += "</a>\n";
        } else {
            rows += "<span class=\"urlLink\">";
            rows += address;
            rows += "</span>\n";
        }
        rows += "</td>\n";
        rows += "</tr>\n";
    }
    results.clear();
}

void CVPublishRequest::AddFailedRow(const CStr& localPath, const char* message)
{
    GeneratePublishFileErrorResponse(m_FailedRows, localPath, message);
}

bool CVPublishRequest::CheckBucketPermissions(BucketConfig* disk, CStr& errors, const CStr& localPath)
{
    BucketType type = disk->GetType();
    if (type == BucketTypeCompatible || type == BucketTypeV1) {
        GeneratePublishFileErrorResponse(errors, localPath, kLegacyDiskMessage);
        return false;
    }
    if (!disk->FileSharingAllowed()) {
        GeneratePublishFileErrorResponse(errors, localPath, kSharingDisabledMessage);
        return false;
    }
    if (disk->accountType.Get() != BucketAccountOwnS3) {
        return true;
    }
    // The user's own storage account: the service can sign the share only when it holds the
    // account's secret key.
    bool known = false;
    try {
        CStr proxy = m_Config->proxyServer.GetPackedString();
        FoundAwsAccountList* accounts = CVWebServices::GetAwsAccounts(m_Config->loginTicket.value, proxy);
        for (FoundAwsAccountInfo* account = accounts->GetFirst(); account != nullptr; account = account->m_Next[0]) {
            if (account->hasSecretKey && account->accessKey == disk->accessKey.value) {
                known = true;
                break;
            }
        }
        DeleteAwsAccountList(accounts);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Error retrieving AWS account information");
    }
    if (!known) {
        GeneratePublishFileErrorResponse(errors, localPath, kPersonalAccountMessage);
    }
    return known;
}

bool CVPublishRequest::CopyToSharingDisk(const CStr& localPath, const char* name, BucketConfig*& disk,
                                         CStr& storagePath, bool& copied)
{
    struct stat info;
    if (lstat(localPath, &info) != 0) {
        AddFailedRow(localPath, kUnopenableMessage);
        return false;
    }
    if (static_cast<int64_t>(info.st_size) > kMaxSharedFileSize) {
        AddFailedRow(localPath, kTooLargeMessage);
        return false;
    }
    int sharingID = m_Config->publishConfig.bucketID.value;
    CorvaneAPI* sharingDisk = m_Manager->GetRunningDisk(sharingID);
    disk = m_Config->GetBucketConfigByID(sharingID);
    if (sharingDisk == nullptr || disk == nullptr) {
        AddFailedRow(localPath, kNoSharingDiskMessage);
        return false;
    }
    if (disk->encryptionKey.value.NotEmpty()) {
        m_EncryptionWarning = true;
    }
    if (!CheckBucketPermissions(disk, m_FailedRows, localPath)) {
        return false;
    }
    if (!sharingDisk->PathExists(kShareFolder)) {
        sharingDisk->CreateDirectory(kShareFolder, 0);
    }
    CStr digest;
    CalculateSHA1String(localPath, digest);
    storagePath.Format("%s/%s-%s", kShareFolder, digest.GetString(), name);

    // The same content under the same name is not sent again; a copy without a recorded MD5
    // is.
    // Opened without following a link, so what is hashed and sent is the file that was checked.
    int64_t size = 0;
    FileHandle file = OpenRegularFile(localPath, LocalOwnerOfDisk(disk), size);
    if (!file) {
        AddFailedRow(localPath, kUnopenableMessage);
        return false;
    }
    if (size > kMaxSharedFileSize) {
        AddFailedRow(localPath, kTooLargeMessage);
        return false;
    }
    std::unique_ptr<DirectoryEntry> existing(sharingDisk->GetDirectoryEntry(storagePath));
    if (existing && !existing->isDirectory && existing->size == size) {
        CStr localMD5;
        if (!HashOpenFile(file.get(), localMD5)) {
            AddFailedRow(localPath, kUnreadableMessage);
            return false;
        }
        const char* storedMD5 = existing->GetHexMD5();
        if (storedMD5 != nullptr && strcasecmp(storedMD5, localMD5) == 0) {
            copied = false;
            return true;
        }
    }
    FileSource source = {file.get(), size};
    sharingDisk->WriteFile(storagePath, size, FileSource::Read, &source, true, false, nullptr, nullptr, nullptr, 0,
                           nullptr);
    copied = true;
    return true;
}

bool CVPublishRequest::LocateOnNetworkDrive(const CStr& localPath, BucketConfig* disk, CStr& storagePath)
{
    if (!CheckBucketPermissions(disk, m_FailedRows, localPath)) {
        return false;
    }
    if (disk->encryptionKey.value.NotEmpty()) {
        m_EncryptionWarning = true;
    }
    if (m_Manager->GetRunningDisk(disk->bucketID.value) == nullptr) {
        AddFailedRow(localPath, kNoDriveDiskMessage);
        return false;
    }
    PlatformVersion platform = settings_host::Platform();
    char separator = GetPathSeparatorCharForPlatform(platform);
    CStr mountPath = disk->networkDrive.Get(platform);
    VELMOR_DEBUG_PRINT(5, "[Publish] pathLocal = %s, mountPath = %s", localPath.GetString(), mountPath.GetString());
    // A mount path given with a final separator still leaves the separator in front of the
    // path on the disk.
    while (mountPath.GetLength() > 1 && mountPath.EndsWith(separator)) {
        mountPath.TruncateAt(mountPath.GetLength() - 1);
    }
    if (mountPath.IsEmpty() || !PathContains(mountPath, localPath, separator) ||
        localPath.GetLength() <= mountPath.GetLength()) {
        AddFailedRow(localPath, kNotOnDriveMessage);
        return false;
    }
    // Nothing is read here, but a share hands the file to anyone with its link: only a file
    // that the drive's local user may read is shared.
    int64_t size = 0;
    if (!OpenRegularFile(localPath, LocalOwnerOfDisk(disk), size)) {
        AddFailedRow(localPath, kUnopenableMessage);
        return false;
    }
    storagePath = localPath.GetString() + mountPath.GetLength();
    VELMOR_DEBUG_PRINT(5, "[Publish] pathLocal = %s, mountPath = %s, pathNetwork = %s", localPath.GetString(),
                       mountPath.GetString(), storagePath.GetString());
    return true;
}

void CVPublishRequest::PublishOne(const CStr& localPath)
{
    const char* name = ExtractLocalFileName(localPath);
    BucketConfig* disk = nullptr;
    bool onDrive = m_Config->IsUnderCorvane(localPath, &disk);

    // A NUL inside would make the file used another than the one shown.
    if (memchr(localPath.GetString(), 0, localPath.GetLength()) != nullptr || !IsPlainRegularFile(localPath)) {
        AddFailedRow(localPath, kSpecialFileMessage);
        return;
    }
    CStr storagePath;
    bool copied = false;
    if (onDrive) {
        if (!LocateOnNetworkDrive(localPath, disk, storagePath)) {
            return;
        }
    } else if (!CopyToSharingDisk(localPath, name, disk, storagePath, copied)) {
        return;
    }

    CStr sharePath = disk->bucketName.value;
    sharePath += storagePath;
    sharePath.Replace('\\', '/');
    std::unique_ptr<PublishedFileInfo> info(CVWebServices::PublishFile(
        m_Config->loginTicket.value, m_ExpiryText, sharePath, localPath, name, &m_Config->proxyServer));
    info->localPath = localPath;
    PublishedFileLinkInfo* link = info->links.GetFirst();
    VELMOR_DEBUG_PRINT(1, "[Publish] Public: %s, Copy: %s, Local: %s, Network: %s, New URL: %s", "no",
                       copied ? "yes" : "no", localPath.GetString(), sharePath.GetString(),
                       link != nullptr ? link->link.GetString() : "");
    m_Results.push_back(std::move(info));
}

void CVPublishRequest::Run()
{
    if (m_Manager == nullptr) {
        CV_THROW(xNotConfigured, "File sharing needs the service manager, which is not running");
    }
    m_Config.reset(m_Manager->GetActiveConfiguration());
    if (!m_Config) {
        CV_THROW(xNotConfigured, "File sharing needs the service's settings, which are not loaded");
    }
    const ConfigProxyServer* proxy = &m_Config->proxyServer;

    // A page that cannot be fetched is replaced by the built-in one.
    CStr errorPage, waitPage, completionPage;
    struct {
        void (*fetch)(CStr&, const ConfigProxyServer*);
        CStr* page;
        const char* builtIn;
    } pages[] = {{GetPublicFileSharingErrorPage, &errorPage, sharing_upload_error},
                 {GetPublicFileSharingWaitPage, &waitPage, sharing_upload_progress},
                 {GetPublicFileSharingCompletionPage, &completionPage, sharing_upload_complete}};
    for (auto& page : pages) {
        try {
            page.fetch(*page.page, proxy);
        } catch (CVException& e) {
            // Not a report: the built-in page serves as well.
            VELMOR_DEBUG_PRINT(4, "[Publish] Using the built-in page: %s", FormatExceptionBasic(&e).GetString());
            *page.page = page.builtIn;
        }
    }

    if (!m_Config->publishConfig.publishActive.value) {
        m_Manager->PostShowConfiguration(0);
        SendSharingError(412, m_Manager->HasAnyConnectedBuckets() ? kNotEnabledMessage : kNoDiskMessage, errorPage);
        return;
    }

    // A "+" of the Base64 text that came unencoded reads as a space: a space is no Base64
    // character, so it can only be that.
    CStr encodedPaths = m_Client.GetQueryStringValue("paths=");
    encodedPaths.Replace(' ', '+');
    CStr joined = Base64DecodeStr(encodedPaths);
    std::vector<CStr> paths;
    const char* rest = joined.GetString();
    const char* end = rest + joined.GetLength();
    while (rest < end) {
        const char* lineEnd = static_cast<const char*>(memchr(rest, '\n', static_cast<size_t>(end - rest)));
        if (lineEnd == nullptr) {
            lineEnd = end;
        }
        CStr path;
        path.CoreAddChars(rest, static_cast<unsigned>(lineEnd - rest));
        if (!path.IsEmpty()) {
            paths.push_back(path);
        }
        rest = lineEnd + 1;
    }
    if (paths.empty()) {
        SendSharingError(412, kNoFilesMessage, errorPage);
        return;
    }

    CStr redirect = m_Client.GetQueryStringValue("redirect=");
    if (redirect.IsEmpty() || redirect == "true") {
        CStr listed;
        for (const CStr& path : paths) {
            listed += CVClient::EscapeHTML(path);
            listed += "\n<br />\n";
        }
        const char* values[] = {kShareResponsePlaceholder, listed.GetString(), kErrorPlaceholder, "", nullptr};
        CStr page = FillTemplate(waitPage, values);
        CStr headers;
        headers.Format("Refresh: %s\r\n", BuildRefreshValue(m_Port, m_RandomValue, encodedPaths).GetString());
        m_Client.SendResponse(200, "text/html; charset=\"utf-8\"", page, -1, headers, -1, 0);
        return;
    }

    m_ExpiryText = FormatExpiryDate(Now() + static_cast<int64_t>(m_Config->publishConfig.timeToLive.value) * 86400);
    for (const CStr& path : paths) {
        PublishOne(path);
    }

    CStr rows;
    GeneratePublishFileResponse(rows, m_Results);
    rows += m_FailedRows;
    const char* values[] = {kEncryptionWarningPlaceholder,
                            m_EncryptionWarning ? kEncryptionWarning : "",
                            kShareResponsePlaceholder,
                            rows.GetString(),
                            kExpiryPlaceholder,
                            m_ExpiryText.GetString(),
                            kShareLinkPlaceholder,
                            m_Config->subAccountFlag.value ? kSubAccountShareManagementAddress
                                                           : kShareManagementAddress,
                            nullptr};
    CStr page = FillTemplate(completionPage, values);
    m_Client.SendResponse(200, "text/html; charset=\"utf-8\"", page, -1, nullptr, -1, 0);
}
