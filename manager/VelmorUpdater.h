// VelmorUpdater: asks the maker's update feed whether a newer build exists and, when told to,
// downloads that build and verifies it by MD5. One check runs at a time on the thread
// "UpdateThread" and reports through IUpdaterResponse. It does not install anything and never
// runs what it downloaded; deciding when to check is UpdateCheckSchedule's job.
//
// One check:
//
//   feed      GET https://<update host>/updatecheck.aspx?productid=14&versionid=110&platformid=4
//             &beta=0&archid=x64&machineid=<machine key>          (60 s stall limit)
//   answer    <rss><channel><item>
//               <title>..</title> <sparkle:releaseNotesLink>..</sparkle:releaseNotesLink>
//               <enclosure url=".." length=".." sparkle:version="111"
//                          sparkle:shortVersionString="1.1.1" md5="<32 hex>"/>
//             (names compared ignoring case; only the first item counts)
//   decision  version <= 110 or version <= version to skip: a message, nothing else
//             no download wanted: OnUpdateAvailable with an empty path
//             download wanted:    the enclosure into the download folder, then OnUpdateAvailable
//
// Requests try five times: a connection failure before any byte moved waits 0, 1, 2, 3 s, a
// 5xx answer before any byte was sent goes again at once; any other answer ends the attempts.
//
// The download folder is private to the user the process runs as (a directory of its own, mode
// 0700, never reached through a link); unless one is set, the first download makes a fresh one
// with a name nobody can take first ("<temporary folder>corvane-update-<user id>.XXXXXX", by
// mkdtemp) and the updater keeps it for its life. A folder of that form that an earlier run
// left is taken again instead (its verified download spares a transfer) when it is this
// user's own private folder; further such folders of this user go, and one another user made,
// or one that is a link or open to others, is neither used nor touched. The file's name is the last part of the URL's path made
// safe (see UpdateFileNameFromURLPath); it is created with O_CREAT|O_EXCL|O_NOFOLLOW (0600), so
// a link or file planted at that name is never written through. A file that fails the MD5 check
// is deleted, also when the transfer fails or is stopped; a file already there with the feed's
// MD5 is reported again without a new transfer. A transfer that brings more than the feed's
// announced length (512 MiB when it announces none) is stopped there and fails; a feed that
// announces more than 512 MiB, or a length that is not a plain decimal number, is refused.
//
// Threads: StartCheck, Shutdown, SetDownloadFolder and destruction belong to the owner's thread.
// The callbacks run on "UpdateThread"; a stop request (Shutdown) makes a running check end
// without any callback, also in the middle of a request or a transfer.
#pragma once

#include <cstdint>

#include "AsyncThread.h"
#include "CStrMgr.h"
#include "CVException.h"
#include "CVExceptionReport.h"
#include "VelmorSecurityUtil.h"

class VelmorHTTPResult;
struct HTTPDataReceivedContext;

// The receiver of a check's outcome; implemented by the service manager and by the monitor.
// Called on "UpdateThread".
class IUpdaterResponse {
public:
    virtual ~IUpdaterResponse() = default;
    // A message for the user: type 0 information ("Corvane is up to date!"), 1 a failure.
    virtual void OnUpdateMessage(ExceptionType type, const CStr& text) = 0;
    // A newer build; localPath is the verified download, or empty when none was asked for.
    virtual void OnUpdateAvailable(int version, const CStr& title, const CStr& url, const CStr& localPath) = 0;
};

// The first item of a feed, as ParseFeed reads it.
struct UpdateFeedItem {
    CStr title;             // the item's "title"
    CStr releaseNotesLink;  // its "sparkle:releaseNotesLink"
    CStr downloadURL;       // the enclosure's "url"
    int64_t length = 0;     // "length", 0 to 512 MiB (0: not announced)
    int version = 0;        // "sparkle:version"
    CStr shortVersion;      // "sparkle:shortVersionString"
    CStr md5;               // "md5", hex
};

class VelmorUpdater : public AsyncThread {
public:
    // The identity of this build as the feed is told it; kBuildVersion is also what a feed
    // version is compared with.
    static const int kProductId = 14;
    static const int kBuildVersion = 110;
    static const int kPlatformId = 4;
    static const int kBeta = 0;
    static constexpr const char* kArchitecture = "x64";

    VelmorUpdater();
    // Stops a running check and waits for it.
    ~VelmorUpdater() override;

    // Starts a check unless one is running (then nothing changes). proxy is a packed proxy
    // string (empty: direct); response must outlive the check; download asks for the build to be
    // fetched; a feed version at or below versionToSkip is not offered. Returns true.
    bool StartCheck(const CStr& proxy, IUpdaterResponse* response, bool download, int versionToSkip);
    // Asks a running check to stop and waits until it has ended.
    void Shutdown();

    // The folder downloads go to. When none is set, the first download makes a fresh private one
    // (see the file comment) and this returns it afterwards. A set folder is made (0700) when
    // missing. Not while a check runs.
    void SetDownloadFolder(const CStr& folder) { m_DownloadFolder = folder; }
    const CStr& GetDownloadFolder() const { return m_DownloadFolder; }
    // The folder (with a final "/") in which the download folder is made when none is set: the
    // system's temporary folder unless a test sets another. Not while a check runs.
    void SetTemporaryFolder(const CStr& folder) { m_TemporaryFolder = folder; }

    // The local file name for a download URL's path (query allowed): its last "/"-separated
    // part, percent-decoded, every byte other than letters, digits, '.', '-', '_' and '+' made
    // '_', leading dots dropped, at most 128 bytes; "corvane-update" when nothing is left. So
    // "..", a decoded "/" or NUL, and hidden names never leave the download folder or hide in it.
    static CStr UpdateFileNameFromURLPath(const char* path);

    // Reads a feed's answer; a missing piece fails with xXMLParseFailed and a text that names it
    // ("Unable to locate enclosure MD5."); a length that is not a plain decimal of at most 512 MiB
    // fails with xXMLParseFailed too. The version is read as a decimal (0 when not a number).
    static UpdateFeedItem ParseFeed(const char* body);

protected:
    void ExecuteAsyncThread() override;

private:
    // Fills m_Item from the feed; throws on any failure.
    void UpdateFromFeed();
    // Fills m_LocalPath with the verified build; throws on any failure (no file is left then).
    void DownloadUpdate();
    // Calls request (one HTTP request into result) under the retry rule of the file comment and
    // returns with the answer that ended the attempts, success or not.
    void RequestWithRetries(VelmorHTTPResult& result, void (*request)(VelmorUpdater*, VelmorHTTPResult&, void*),
                            void* context);
    // Throws xOperationAborted when the owner asked the check to stop.
    void ThrowIfStopRequested() const;
    // Opens the download folder (made when missing, an earlier run's or a fresh one when none is
    // set) after checking that it is private to this user; returns its descriptor. Throws
    // xUpdateFailed.
    int OpenDownloadFolder();
    // The newest download folder an earlier run left in the temporary folder that is this
    // user's own private folder, with a final "/" (empty: none); this user's other ones are
    // removed.
    CStr TakeEarlierDownloadFolder() const;

    // The HTTP client's hooks: each received piece goes to the file and the digest; both, and
    // every progress tick, end the transfer when a stop was asked for.
    static void OnDownloadData(const char* data, int length, const HTTPDataReceivedContext& context);
    static void OnProgress(void* updater);

    // The running check's parameters (set by StartCheck before the thread starts).
    IUpdaterResponse* m_Response;
    bool m_Download;
    CStr m_Proxy;
    int m_VersionToSkip;
    CStr m_DownloadFolder;
    CStr m_TemporaryFolder;

    // What the check found and made; the thread's own while it runs.
    MD5Helper m_Digest;
    // Bytes of the current attempt written so far; never more than the feed's length.
    int64_t m_Received = 0;
    int m_File;
    UpdateFeedItem m_Item;
    CStr m_LocalPath;
};
