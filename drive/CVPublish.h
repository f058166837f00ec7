// Public file sharing: a caller on this machine (a browser opened on the web server's page)
// asks the web server for "/~publish" (or any GET with "publish=1") with a list of local file
// paths; for each file this code makes sure that a copy is on an online disk, asks the account
// service (CVWebServices::PublishFile) for a public link that expires, and answers an HTML page
// with the links. CVClient::HandlePublishFiles runs one CVPublishRequest per request; the
// request needs of its connection only the query, the answer, the port the web server listens
// on and the server's random value.
//
// The request, its query values:
//   "rv="        the server's random value; CVClient checks it before anything here runs, so
//                that no other web page can make the browser publish a file;
//   "paths="     Base64 of the local paths joined by line feeds;
//   "redirect="  absent or "true": only the wait page is answered, with a "Refresh" header that
//                reloads the same request at once with "redirect=false"; any other value: the
//                files are published and the completion page is answered.
//
// Pages are templates of the maker's download service (ServiceHostDownload), with built-in
// pages when a template cannot be fetched. Each placeholder is replaced in one pass over the
// template, so a text put in never has its own "%%%...%%%" replaced. Every text that comes from
// a path, a name, the account service or a query is HTML-escaped where it lands
// (CVClient::EscapeHTML, as on the web server's own pages).
//
// Where a file's copy lives: a file outside every network drive is copied to the sharing disk
// (the settings' publishing "bucketID") as
//
//     "/~PublicFileSharing/" + <32 hex digits: CalculateSHA1String of the local path's text>
//                            + "-" + <the file's name>
//
// The digits are what CalculateSHA1String gives for a text (an MD5, see VelmorSecurityUtil.h);
// copies made earlier are found under the same names. An existing copy with the same size and
// MD5 is reused, so an unchanged file is not sent again. A file on a disk's network drive is
// shared where it lies. The share request names the stored file as the disk's bucket name
// followed by its path on the disk.
//
// Failures: a problem with one file becomes a failed row and the other files go on; a failed
// disk write or share creation ends the request with the web server's exception answer (500
// with the report). Links and other special files are never read: a file is opened without
// following a link and must be a regular file once open.
//
// Threads: a request runs on its connection's worker and keeps nothing between requests; it
// works on its own copy of the settings.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "CStrMgr.h"

class BucketConfig;
class ConfigProxyServer;
class CorvaneAPI;
class DAVClient;
class CVPublishManager;
class GlobalConfig;
class PublishedFileInfo;

class CVPublishRequest {
public:
    // Template paths on the download service.
    static const char* const kErrorTemplatePath;       // "/templates/sharinguploaderror.html"
    static const char* const kWaitTemplatePath;        // "/templates/sharinguploadprogress.html"
    static const char* const kCompletionTemplatePath;  // "/templates/sharinguploadcomplete.html"
    // The folder of copies at the root of the sharing disk.
    static const char* const kShareFolder;  // "/~PublicFileSharing"
    // Files above this size cannot be copied for sharing (the storage's limit of one upload).
    static const int64_t kMaxSharedFileSize = 5368709120LL;
    static const int kTemplateLowSpeedSeconds = 60;

    // `client` answers the request; neither it nor the manager is owned. `port` and
    // `randomValue` go into the address of the wait page's reload.
    CVPublishRequest(DAVClient& client, CVPublishManager* manager, unsigned short port, const char* randomValue);
    ~CVPublishRequest();
    CVPublishRequest(const CVPublishRequest&) = delete;
    CVPublishRequest& operator=(const CVPublishRequest&) = delete;

    // Handles the request and always sends a response, except that failures of a disk write or
    // of the share creation are thrown (the web server answers them).
    void Run();

    // Fetches one template from the download service; throws xHTTPBadResult for an answer that
    // is not 2xx, and what the HTTP client throws. `proxy` may be null.
    static void GetHTMLTemplate(const char* path, CStr& page, const ConfigProxyServer* proxy);
    static void GetPublicFileSharingErrorPage(CStr& page, const ConfigProxyServer* proxy);
    static void GetPublicFileSharingWaitPage(CStr& page, const ConfigProxyServer* proxy);
    static void GetPublicFileSharingCompletionPage(CStr& page, const ConfigProxyServer* proxy);

    // Answers `status` with the error page, its placeholder replaced by the escaped message.
    void SendSharingError(int status, const char* message, const CStr& errorPage);
    // False, with a failed row appended, when files of the disk may not be shared.
    bool CheckBucketPermissions(BucketConfig* disk, CStr& errors, const CStr& localPath);

    // The result rows. Texts are escaped here.
    static void GeneratePublishFileErrorResponse(CStr& rows, const char* localPath, const char* message);
    // A published row per result (its link is the result's first link); empties the list,
    // deleting each result.
    static void GeneratePublishFileResponse(CStr& rows, std::vector<std::unique_ptr<PublishedFileInfo>>& results);

    // The "Refresh" value of the wait page: the same request on this machine's loopback address
    // and `port`, with "redirect=false", "rv=" and "paths=" percent-encoded.
    static CStr BuildRefreshValue(unsigned short port, const char* randomValue, const char* paths);
    // Replaces every placeholder of `page` that is a key of `values` (pairs of placeholder and
    // text, ending with a null placeholder) in one pass.
    static CStr FillTemplate(const char* page, const char* const* values);
    // The local date "month/day/year" of a time.
    static CStr FormatExpiryDate(int64_t when);

    // The built-in pages.
    static const char* const sharing_upload_error;
    static const char* const sharing_upload_progress;
    static const char* const sharing_upload_complete;

private:
    // Publishes one path; a failed row goes to m_FailedRows, a result to m_Results.
    void PublishOne(const CStr& localPath);
    // Copies a file that lies outside every network drive to the sharing disk; false with a
    // failed row when it cannot be shared. `storagePath` receives the path on the disk and
    // `copied` whether it was sent.
    bool CopyToSharingDisk(const CStr& localPath, const char* name, BucketConfig*& disk, CStr& storagePath,
                           bool& copied);
    // The path on the disk of a file on its network drive; false with a failed row.
    bool LocateOnNetworkDrive(const CStr& localPath, BucketConfig* disk, CStr& storagePath);
    void AddFailedRow(const CStr& localPath, const char* message);

    DAVClient& m_Client;
    CVPublishManager* m_Manager;
    unsigned short m_Port;
    CStr m_RandomValue;
    std::unique_ptr<GlobalConfig> m_Config;
    CStr m_ExpiryText;
    CStr m_FailedRows;
    bool m_EncryptionWarning;
    std::vector<std::unique_ptr<PublishedFileInfo>> m_Results;
};
