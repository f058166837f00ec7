// The update checker: feed, decision, download into the private folder (see VelmorUpdater.h).
#include "VelmorUpdater.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "SecretRedaction.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorHTTP.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorPortUnix.h"
#include "VelmorServiceHosts.h"
#include "VelmorXML.h"

namespace {

const int kAttempts = 5;
const int kFeedStallSeconds = 60;
const int kDownloadStallSeconds = 20;
// Counted on the finished name, after decoding and replacing, so a long percent-encoded path is
// cut by its decoded length.
const unsigned kLongestFileName = 128;
const char kFallbackFileName[] = "corvane-update";
// The most a download may bring, whatever length the feed announces (or when it announces none):
// an installer is far smaller, and a server that keeps sending must not fill the disk.
const int64_t kMaxDownload = 512LL * 1024 * 1024;

// Only a missing element is refused. One that is present passes with whatever text it holds, so
// missingText has to name the piece for the user.
CStr RequiredText(VXMLElement* element, const char* missingText)
{
    if (element == nullptr) {
        CV_THROW(xXMLParseFailed, missingText);
    }
    return CStr(element->GetData());
}

CStr RequiredAttribute(VXMLElement* element, const char* name, const char* missingText)
{
    // The null default tells an absent attribute from an empty one: only the absent one throws
    // here, and an empty value goes on to the caller, where ParseAnnouncedLength for instance
    // refuses it.
    const char* value = element->GetAttributeValue(name, nullptr);
    if (value == nullptr) {
        CV_THROW(xXMLParseFailed, missingText);
    }
    return CStr(value);
}

// The enclosure's announced length: decimal digits only, at most kMaxDownload. A length that is
// negative, garbled or larger is refused rather than read as whatever atoi would make of it.
int64_t ParseAnnouncedLength(const CStr& text)
{
    int64_t value = 0;
    // An empty text is refused, while "0" is accepted; OnDownloadData then applies kMaxDownload as
    // the limit.
    bool valid = !text.IsEmpty();
    for (unsigned i = 0; valid && i < text.Len(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The bound is tested before the multiplication, so value * 10 + digit can't pass
        // kMaxDownload (536870912). For "536870912" the last step compares 53687091 with
        // (536870912 - 2) / 10 = 53687091 and passes; a final 3 gives 53687090 and fails. After a
        // failed test the next line still runs once, but its result is discarded by the throw.
        valid = c >= '0' && c <= '9' && value <= (kMaxDownload - (c - '0')) / 10;
        value = value * 10 + (c - '0');
    }
    if (!valid) {
        CV_THROW(xXMLParseFailed, "The enclosure length is not a size of at most 512 MiB.");
    }
    return value;
}

// The digest of an open file from its start; false when it cannot be read.
bool DigestOpenFile(int fd, CStr& hex)
{
    MD5Helper digest;
    char buffer[65536];
    for (;;) {
        // Reading begins at the descriptor's current position, so the caller must pass a freshly
        // opened file for the digest to cover all of it.
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            // A signal that interrupts the read is no failure; the same read is tried again.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            break;
        }
        digest.UpdateHash(buffer, static_cast<unsigned>(n));
    }
    // hex is set only once the end of the file was reached; on a read error the caller's string
    // stays as it was.
    hex = digest.FinalizeHashHex();
    return true;
}

}  // namespace

// No thread starts here. m_File is -1 whenever no update file is open, which the cleanup in
// DownloadUpdate relies on.
VelmorUpdater::VelmorUpdater()
    : AsyncThread("UpdateThread"),
      m_Response(nullptr),
      m_Download(false),
      m_VersionToSkip(0),
      m_TemporaryFolder(GetTemporaryDirectoryUTF8()),
      m_File(-1)
{
}

VelmorUpdater::~VelmorUpdater()
{
    // The thread works on this object's members, so it must have ended before they are destroyed.
    ShutdownAndWait();
}

bool VelmorUpdater::StartCheck(const CStr& proxy, IUpdaterResponse* response, bool download, int versionToSkip)
{
    CV_ASSERT(response != nullptr);
    // The new arguments are dropped in this case: the running check keeps its own response, proxy
    // and skip version, and the return value is the same as for a fresh start.
    if (AsyncThreadRunning()) {
        return true;
    }
    // The previous thread has ended; joining it before the members change keeps them its own.
    WaitForAsyncShutdown();
    // The thread reads these members without a lock. That works because they are written only
    // here, after the old thread was joined and before the new one starts.
    m_Proxy = proxy;
    m_Response = response;
    m_Download = download;
    m_VersionToSkip = versionToSkip;
    StartAsyncThread(false);
    return true;
}

void VelmorUpdater::Shutdown()
{
    ShutdownAndWait();
}

// Runs one check in three stages: feed, decision, download. The stages report failure by throwing,
// and this method turns what it catches into a message, or into silence when a stop was requested.
void VelmorUpdater::ExecuteAsyncThread()
{
    // Results of the previous check are cleared first, so a feed that fails can't leave an old
    // item or path behind.
    m_Item = UpdateFeedItem();
    m_LocalPath.Empty();

    try {
        UpdateFromFeed();
    } catch (CVException& e) {
        // The stop flag is asked rather than the exception's code, because a stop may surface as
        // xOperationAborted or as some other failure of the interrupted request. Either way the
        // receiver hears nothing.
        if (AsyncShutdownRequested()) {
            return;
        }
        // The messages, not the internal codes that would head each line of the basic form.
        CStr messages;
        // Walks from the outermost exception to the innermost, one line each. Detail texts pass
        // through the redaction because they are shown to the user; an exception without details
        // contributes its code name instead.
        for (const CVException* current = &e; current != nullptr; current = current->nestedException) {
            messages += current->errorDetails.NotEmpty() ? RedactSecretText(current->errorDetails)
                                                         : CStr(current->codeString);
            messages += "\n";
        }
        CStr text;
        text.Format("There was an error processing the update feed:\n%s", messages.GetString());
        m_Response->OnUpdateMessage(ExceptionWarning, text);
        return;
    }
    if (AsyncShutdownRequested()) {
        return;
    }

    // With build 110, feed version 111 and skip version 0 both tests are false and the update is
    // offered. Feed version 110 stops at the first test, and skip version 111 stops version 111 at
    // the second.
    if (m_Item.version <= kBuildVersion || m_VersionToSkip >= m_Item.version) {
        VELMOR_DEBUG_PRINT(1, "Updater ignoring version=%d (%s)", m_Item.version,
                           static_cast<const char*>(m_Item.shortVersion));
        // The skip version picks the text: feed 110 with skip 0 says up to date, feed 111 with
        // skip 111 says the update is skipped. The skip text also wins when both reasons apply.
        m_Response->OnUpdateMessage(ExceptionInformational, m_VersionToSkip < m_Item.version
                                                                ? CStr("Corvane is up to date!")
                                                                : CStr("Corvane is set to skip the current update"));
        return;
    }
    if (!m_Download) {
        m_Response->OnUpdateAvailable(m_Item.version, m_Item.title, m_Item.downloadURL, CStr());
        return;
    }

    CStr downloading;
    downloading.Format("Corvane is downloading version %s.  You will be prompted when it is ready to install.",
                       static_cast<const char*>(m_Item.shortVersion));
    // Sent before the folder is looked at, so it appears even when DownloadUpdate finds a verified
    // file already there and transfers nothing.
    m_Response->OnUpdateMessage(ExceptionInformational, downloading);
    try {
        DownloadUpdate();
    } catch (CVException& e) {
        if (AsyncShutdownRequested()) {
            return;
        }
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Error downloading software update");
        CStr text;
        text.Format("An error ocurred while downloading the update:\n%s",
                    static_cast<const char*>(FormatExceptionBasic(&e)));
        m_Response->OnUpdateMessage(ExceptionWarning, text);
        return;
    }
    m_Response->OnUpdateAvailable(m_Item.version, m_Item.title, m_Item.downloadURL, m_LocalPath);
}

// Turns the stop flag into an exception, so a stop unwinds through the HTTP client and the file
// cleanup on the same path as any other failure.
void VelmorUpdater::ThrowIfStopRequested() const
{
    if (AsyncShutdownRequested()) {
        CV_THROW(xOperationAborted, "Updater asked to exit");
    }
}

// Static because the HTTP client takes a plain function pointer; the updater comes back through
// the void pointer that was passed beside it.
void VelmorUpdater::OnProgress(void* updater)
{
    static_cast<VelmorUpdater*>(updater)->ThrowIfStopRequested();
}

// The request is a plain function pointer with a context, so the feed and the download share one
// retry rule. No attempt falls out of the loop's end: on the last one every branch returns or
// throws.
void VelmorUpdater::RequestWithRetries(VelmorHTTPResult& result,
                                       void (*request)(VelmorUpdater*, VelmorHTTPResult&, void*), void* context)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        bool lastAttempt = attempt == kAttempts - 1;
        ThrowIfStopRequested();
        try {
            request(this, result, context);
        } catch (CVException& e) {
            // A repeat is allowed only while both byte counters are zero, so an exchange that had
            // begun is not repeated after a connection failure. On the last attempt the exception
            // goes to the caller.
            if (e.IsConnectionException() && !lastAttempt && result.bytesSent == 0 && result.bytesReceived == 0) {
                // The wait grows with the attempt number: 0 ms after the first failure, 3000 ms
                // after the fourth. When the sleep returns false, a stop request ends the loop
                // here; without one the next attempt simply begins.
                if (!BackgroundSleepMs(attempt * 1000L)) {
                    ThrowIfStopRequested();
                }
                continue;
            }
            CV_RETHROW(e);
        }
        // A server error on the fifth attempt is not retried but returned like any other answer,
        // which is why callers must test IsSuccess themselves.
        if (result.status >= 500 && result.status <= 599 && !lastAttempt && result.bytesSent == 0) {
            continue;
        }
        return;
    }
}

void VelmorUpdater::UpdateFromFeed()
{
    VelmorHTTP http;
    http.SetProxyServer(m_Proxy);
    CStr host = GetServiceHost(ServiceHostUpdate);
    CStr path;
    path.Format("/updatecheck.aspx?productid=%d&versionid=%d&platformid=%d&beta=%d&archid=%s&machineid=%s", kProductId,
                kBuildVersion, kPlatformId, kBeta, kArchitecture, static_cast<const char*>(GetMachineKey()));

    // Carries the locals into a lambda that can't capture, since it has to convert to a function
    // pointer. The pointers stay valid because RequestWithRetries returns before http, host and
    // path go out of scope.
    struct FeedRequest {
        VelmorHTTP* http;
        const char* host;
        const char* path;
    } feedRequest = {&http, host, path};
    VelmorHTTPResult result;
    RequestWithRetries(
        result,
        [](VelmorUpdater* updater, VelmorHTTPResult& into, void* context) {
            FeedRequest* feed = static_cast<FeedRequest*>(context);
            // The progress hook lets a stop request end a feed that stalls.
            feed->http->MakeRequest(into, true, HttpVerbGet, feed->host, feed->path, nullptr, kFeedStallSeconds,
                                    nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, false, nullptr, nullptr,
                                    &VelmorUpdater::OnProgress, updater, 0);
        },
        &feedRequest);
    // Reached with any answer that ended the attempts without success. Status, headers and body
    // travel in the exception.
    if (!result.IsSuccess()) {
        throw CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "Error reading the update feed",
                          result.status, result.headers, result.body);
    }
    VELMOR_DEBUG_PRINT(5, "[VelmorUpdater::UpdateFromFeed] UPDATE CHECK RESULT:\nHEADERS:\n%s\nBODY:\n%s\n",
                       static_cast<const char*>(result.headers), static_cast<const char*>(result.body));

    // Assigned only after the whole feed was read; if ParseFeed throws, m_Item keeps the blank
    // state set at the start of the check.
    m_Item = ParseFeed(result.body);
}

// Uses no member state. The pieces are read in a fixed order, so when several are missing the
// error names the first of them.
UpdateFeedItem VelmorUpdater::ParseFeed(const char* body)
{
    UpdateFeedItem item;
    VXMLDoc document;
    if (document.ParseDocument(body, false) != 1) {
        CV_THROW_FORMAT(xXMLParseFailed, "Error parsing update feed: %s", document.GetErrorString());
    }
    VXMLElement* element = document.GetElementByPath("rss\\channel\\item");
    if (element == nullptr) {
        CV_THROW(xXMLParseFailed, "Unable to locate item in update feed.");
    }
    item.title = RequiredText(element->GetChildByName("title"), "Unable to locate item title.");
    item.releaseNotesLink =
        RequiredText(element->GetChildByName("sparkle:releaseNotesLink"), "Unable to locate release notes.");
    VXMLElement* enclosure = element->GetChildByName("enclosure");
    if (enclosure == nullptr) {
        CV_THROW(xXMLParseFailed, "Unable to locate enclosure.");
    }
    item.downloadURL = RequiredAttribute(enclosure, "url", "Unable to locate enclosure url.");
    item.length = ParseAnnouncedLength(RequiredAttribute(enclosure, "length", "Unable to locate enclosure length."));
    // atoi stops at the first non-digit: "111b" reads as 111 and "abc" as 0. A 0 is never above
    // kBuildVersion, so such a feed offers nothing.
    item.version = atoi(RequiredAttribute(enclosure, "sparkle:version", "Unable to locate enclosure version."));
    item.shortVersion =
        RequiredAttribute(enclosure, "sparkle:shortVersionString", "Unable to locate enclosure short version string.");
    item.md5 = RequiredAttribute(enclosure, "md5", "Unable to locate enclosure MD5.");
    return item;
}

CStr VelmorUpdater::UpdateFileNameFromURLPath(const char* path)
{
    // A null path is treated like an empty one and ends in the fallback name.
    CStr withoutQuery(path != nullptr ? path : "");
    // Query and fragment go before the last slash is looked for, because they may hold slashes
    // themselves: "/get/a.bin?x=/y" must give "a.bin", not "y".
    int queryAt = withoutQuery.Find('?');
    if (queryAt >= 0) {
        withoutQuery.TruncateAt(static_cast<unsigned>(queryAt));
    }
    int fragmentAt = withoutQuery.Find('#');
    if (fragmentAt >= 0) {
        withoutQuery.TruncateAt(static_cast<unsigned>(fragmentAt));
    }
    int slash = withoutQuery.ReverseFind('/');
    // Decoding comes after the split, so an encoded slash never acts as a separator. It reaches
    // the loop as an ordinary byte and is replaced: "a%2Fb.run" becomes "a_b.run".
    CStr decoded = URLDecode(static_cast<const char*>(withoutQuery) + slash + 1, false);

    CStr name;
    for (unsigned i = 0; i < decoded.Len() && name.Len() < kLongestFileName; ++i) {
        unsigned char c = static_cast<unsigned char>(decoded[i]);
        // The test below 0x80 keeps isalnum to ASCII, whatever the locale counts as a letter.
        bool safe = (c < 0x80 && isalnum(c)) || c == '.' || c == '-' || c == '_' || c == '+';
        // Dots are dropped until a first character is stored. A decoded "../x" loses both dots,
        // the slash turns into '_', and the name is "_x"; a lone ".." leaves nothing and gets the
        // fallback.
        if (name.IsEmpty() && c == '.') {
            continue;
        }
        name.AddChar(safe ? static_cast<char>(c) : '_');
    }
    return name.IsEmpty() ? CStr(kFallbackFileName) : name;
}

namespace {

// Empties and removes this user's folder `name` in `parent`, never following a link: only the
// plain entries directly in it go (a download folder holds nothing else); a folder that still
// holds something stays.
void RemoveDownloadFolder(int parent, const char* name)
{
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info;
    if (fd < 0) {
        return;
    }
    // The owner is checked on the opened descriptor, so the answer is about the very folder whose
    // entries are removed below.
    if (fstat(fd, &info) != 0 || info.st_uid != geteuid()) {
        close(fd);
        return;
    }
    // On success the listing takes over fd and closedir closes it; only when this fails must fd be
    // closed by hand.
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
        close(fd);
        return;
    }
    while (struct dirent* entry = readdir(listing)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            // Without AT_REMOVEDIR this call doesn't remove subfolders. One that exists stays, and
            // the removal of the folder itself then fails and is only logged.
            unlinkat(dirfd(listing), entry->d_name, 0);
        }
    }
    closedir(listing);
    if (unlinkat(parent, name, AT_REMOVEDIR) != 0) {
        VELMOR_DEBUG_PRINT(3, "Updater: an earlier update folder %s could not be removed (%d)", name, errno);
    }
}

}  // namespace

CStr VelmorUpdater::TakeEarlierDownloadFolder() const
{
    CStr prefix;
    // The dot after the user id ends the number, so the prefix for user 100 doesn't match a folder
    // of user 1000. For user 1000 the prefix has 20 characters and a matching name 26.
    prefix.Format("corvane-update-%u.", static_cast<unsigned>(geteuid()));
    const size_t nameLength = prefix.Len() + 6;  // mkdtemp's six characters
    const int parent = open(m_TemporaryFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failing to list the temporary folder is no error here: the empty result makes
    // OpenDownloadFolder create a fresh folder.
    if (parent < 0) {
        return CStr();
    }
    DIR* listing = fdopendir(parent);
    if (listing == nullptr) {
        close(parent);
        return CStr();
    }
    // Any local user may make a folder of this name in a shared temporary folder: only a real
    // folder (not a link) of this user that nobody else may enter is this updater's own.
    std::vector<std::pair<time_t, std::string>> own;
    while (struct dirent* entry = readdir(listing)) {
        struct stat info;
        // The entry is examined without following a link. Mode 0700 masked with 077 gives 0 and
        // passes; 0750 gives 050 and the folder is passed over, neither taken nor removed.
        if (strlen(entry->d_name) != nameLength || strncmp(entry->d_name, prefix, prefix.Len()) != 0 ||
            fstatat(dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
            continue;
        }
        own.emplace_back(info.st_mtime, entry->d_name);
    }
    // Pairs compare by modification time first and by name on a tie, so the last element is the
    // newest folder.
    std::sort(own.begin(), own.end());
    CStr taken;
    if (!own.empty()) {
        taken.Format("%s%s/", static_cast<const char*>(m_TemporaryFolder), own.back().second.c_str());
        // The chosen folder leaves the list before the loop below, which removes every folder
        // still in it.
        own.pop_back();
    }
    for (const auto& earlier : own) {
        RemoveDownloadFolder(dirfd(listing), earlier.second.c_str());
    }
    // Also closes parent, which the listing owns, so it has to come after the loop that uses
    // dirfd(listing).
    closedir(listing);
    return taken;
}

// Looks for a folder in order: the one set or remembered, one an earlier run left, a new one. The
// choice is stored in m_DownloadFolder, so later downloads go to the same place. The caller owns
// the returned descriptor.
int VelmorUpdater::OpenDownloadFolder()
{
    if (m_DownloadFolder.IsEmpty()) {
        m_DownloadFolder = TakeEarlierDownloadFolder();
    }
    if (m_DownloadFolder.IsEmpty()) {
        // A name of its own each time: a fixed name in the shared temporary folder could be made
        // first by any local user, and every later update would then be refused.
        CStr pattern;
        pattern.Format("%scorvane-update-%u.XXXXXX", static_cast<const char*>(m_TemporaryFolder),
                       static_cast<unsigned>(geteuid()));
        // mkdtemp writes the chosen characters over the X's, so it needs a writable copy,
        // terminating zero included.
        std::vector<char> name(pattern.GetString(), pattern.GetString() + pattern.Len() + 1);
        if (mkdtemp(name.data()) == nullptr) {
            CV_THROW_FORMAT(xUpdateFailed, "Unable to create an update folder in %s.",
                            static_cast<const char*>(m_TemporaryFolder));
        }
        m_DownloadFolder.Format("%s/", name.data());
    }
    CStr folder(m_DownloadFolder);
    // With a trailing slash the system would follow a link at that name despite O_NOFOLLOW. The
    // length test keeps "/" itself from becoming empty.
    while (folder.Len() > 1 && folder.EndsWith('/')) {
        folder.RemoveRight(1);
    }
    // An existing entry is the normal case, for instance right after mkdtemp, and what it is gets
    // decided by the open below. The call also remakes a remembered folder that was deleted
    // meanwhile, but only its last level.
    if (mkdir(folder, 0700) != 0 && errno != EEXIST) {
        CV_THROW_FORMAT(xUpdateFailed, "Unable to create the update folder %s.", static_cast<const char*>(folder));
    }
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || info.st_uid != geteuid()) {
        if (fd >= 0) {
            close(fd);
        }
        // A link, a file or someone else's folder at that name: whatever lands there could be
        // read, swapped or redirected by another user.
        CV_THROW_FORMAT(xUpdateFailed, "The update folder %s is not a private folder of this user; remove it.",
                        static_cast<const char*>(folder));
    }
    // A folder of this user that is open to others is tightened rather than refused: 0755 masked
    // with 077 gives 055, so it is set to 0700.
    if ((info.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) {
        close(fd);
        CV_THROW_FORMAT(xUpdateFailed, "Unable to make the update folder %s private.",
                        static_cast<const char*>(folder));
    }
    return fd;
}

void VelmorUpdater::OnDownloadData(const char* data, int length, const HTTPDataReceivedContext& context)
{
    VelmorUpdater* updater = static_cast<VelmorUpdater*>(context.userData);
    updater->ThrowIfStopRequested();
    // Checked before the bytes are written: a server that sends more than the feed announced is
    // not the build the feed described, and whatever it sends on would only fill the disk.
    const int64_t limit = updater->m_Item.length > 0 ? updater->m_Item.length : kMaxDownload;
    // Compares with the room left instead of adding first. With 1000 bytes announced and 900
    // received, a piece of 100 passes and one of 101 throws. A transfer that ends short isn't
    // noticed here; the digest comparison in DownloadUpdate catches it.
    if (length > limit - updater->m_Received) {
        CV_THROW_FORMAT(xUpdateFailed, "The update download is longer than the %lld bytes announced.",
                        static_cast<long long>(limit));
    }
    updater->m_Received += length;
    if (!WriteWhole(updater->m_File, data, static_cast<size_t>(length))) {
        CV_THROW(xFileWriteFailed, "Error writing the update file; check the free space of the temporary folder.");
    }
    // The digest takes the same bytes in the same order as the file, so the finished download need
    // not be read again to be checked.
    updater->m_Digest.UpdateHash(data, static_cast<unsigned>(length));
}

void VelmorUpdater::DownloadUpdate()
{
    VelmorHTTP http;
    http.SetProxyServer(m_Proxy);
    CStr host;
    CStr path;
    bool https = false;
    if (!VelmorHTTP::SplitURL(m_Item.downloadURL, host, path, https)) {
        CV_THROW(xXMLParseFailed, "Error parsing update download URL.");
    }
    CStr name = UpdateFileNameFromURLPath(path);
    // Held for the whole method: the file operations below name the file relative to this
    // descriptor, so they stay in the folder that was checked even if its path is changed.
    // localPath serves only for the log and the result.
    OwnedFd folder(OpenDownloadFolder());
    CStr localPath(m_DownloadFolder);
    // A folder given through SetDownloadFolder may lack the final slash.
    if (!localPath.EndsWith('/')) {
        localPath += '/';
    }
    localPath += name;

    struct stat existing;
    if (fstatat(folder.Get(), name, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        bool reusable = false;
        // A link count above 1 means the same file has another name somewhere, through which its
        // content could change after the check, so it is not reused.
        if (S_ISREG(existing.st_mode) && existing.st_uid == geteuid() && existing.st_nlink == 1) {
            // O_NONBLOCK keeps the open from hanging should a pipe have taken the name since the
            // status was read.
            OwnedFd file(openat(folder.Get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            CStr digest;
            reusable = file.Get() >= 0 && DigestOpenFile(file.Get(), digest) && digest.CompareNoCase(m_Item.md5) == 0;
        }
        if (reusable) {
            // Leaves before m_File is opened, so there is nothing to close or delete on this path.
            m_LocalPath = localPath;
            return;
        }
        VELMOR_DEBUG_PRINT(3, "Updater found existing file (%s) but MD5 does not match.  Deleting.",
                           static_cast<const char*>(localPath));
        // A link goes itself, never what it points to; a folder stays and the create below fails.
        unlinkat(folder.Get(), name, 0);
    }

    VELMOR_DEBUG_PRINT(1, "Updater downloading version=%d (%s) to %s", m_Item.version,
                       static_cast<const char*>(m_Item.shortVersion), static_cast<const char*>(localPath));
    // Kept in a member because OnDownloadData gets only the updater and writes through it. O_EXCL
    // makes the open fail if anything still holds the name.
    m_File = openat(folder.Get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // This throw lies outside the try block, so an entry that this call didn't create is not
    // deleted by the cleanup.
    if (m_File < 0) {
        CV_THROW(xUpdateFailed, "Error opening temporary update file.");
    }
    try {
        struct StreamRequest {
            VelmorHTTP* http;
            const char* host;
            const char* path;
        } streamRequest = {&http, host, path};
        VelmorHTTPResult result;
        RequestWithRetries(
            result,
            [](VelmorUpdater* updater, VelmorHTTPResult& into, void* context) {
                StreamRequest* stream = static_cast<StreamRequest*>(context);
                // Each attempt starts the file afresh, so nothing of an earlier answer stays.
                if (ftruncate(updater->m_File, 0) != 0 || lseek(updater->m_File, 0, SEEK_SET) != 0) {
                    CV_THROW(xFileWriteFailed, "Error writing the update file.");
                }
                // Count and digest restart together with the file; otherwise bytes of an abandoned
                // attempt would use up the limit and spoil the MD5.
                updater->m_Digest.Reset();
                updater->m_Received = 0;
                // Always over TLS, whatever scheme the feed named.
                stream->http->Stream(into, true, stream->host, stream->path, nullptr, 0, &VelmorUpdater::OnDownloadData,
                                     nullptr, updater, &VelmorUpdater::OnProgress, updater, kDownloadStallSeconds);
            },
            &streamRequest);
        if (!result.IsSuccess()) {
            throw CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "Error downloading the update",
                              result.status, result.headers, result.body);
        }
        // The member is cleared before the close, so the handler below can't close the same
        // descriptor twice when close reports an error. That error matters because a delayed write
        // failure may show up only here.
        int file = m_File;
        m_File = -1;
        if (close(file) != 0) {
            CV_THROW(xFileWriteFailed, "Error writing the update file; check the free space of the temporary folder.");
        }
        if (m_Digest.FinalizeHashHex().CompareNoCase(m_Item.md5) != 0) {
            CV_THROW(xUpdateFailed, "MD5 mismatch on downloaded update");
        }
    } catch (CVException& e) {
        // Still open when the request failed or was stopped, already -1 when the close or the MD5
        // comparison failed.
        if (m_File >= 0) {
            close(m_File);
            m_File = -1;
        }
        unlinkat(folder.Get(), name, 0);
        CV_RETHROW(e);
    }
    // Set only here and on the reuse path, so a path that is not empty stands for a file whose MD5
    // matched the feed.
    m_LocalPath = localPath;
}
