// The backup reports and events of BackupUtil (formats in BackupUtil.h), and the network-share
// hook of the backup searches.
#include <unistd.h>

#include <atomic>

#include "BackupUtil.h"
#include "CVException.h"
#include "CVExceptionReport.h"
#include "VelmorCompression.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorHTTP.h"
#include "VelmorLogger.h"
#include "VelmorPortUnix.h"

namespace {

// GetReportHost falls back to this while the stored host is empty, and GetEventHost does the same
// with the event host below.
const char kDefaultReportHost[] = "reports.corvane.net";
const char kDefaultEventHost[] = "events.corvane.net";
// Counts the first post as well. SubmitReport pauses only after a failure that leaves another
// attempt, so four attempts mean at most three pauses, 3 x 5000 ms = 15 seconds besides the posts
// themselves.
const int kReportAttempts = 4;
const int kReportPauseMs = 5000;
// Both services are dropped when less than a byte a second moves for this long.
const int kLowSpeedSeconds = 30;

// The lock guards both texts. An empty text means that no host was set, so no separate flag is
// kept.
struct HostSettings {
    VFastMutex lock;
    CStr reportHost;
    CStr eventHost;
};

// The first call creates the settings. Initialization of a local static is thread-safe in C++, so
// threads that race here still get the same object.
HostSettings& Hosts()
{
    static HostSettings* hosts = new HostSettings();  // never destroyed: read by threads ending at exit
    return *hosts;
}

bool WaitOnSemaphore(VSemaphore* semaphore, int milliseconds)
{
    return semaphore->TimedWait(milliseconds);
}

// Atomic because the function can be swapped while another thread is in SubmitReport. A true
// result is taken there as a post consumed from the semaphore, so a replacement must keep that
// meaning.
std::atomic<BackupUtil::ReportWaitFunction> g_ReportWait{&WaitOnSemaphore};

// Every text value of the report URL, and the tag and message of an event, goes through here, so
// both services get the same escaping with lower-case hex digits.
CStr Encode(const char* text)
{
    return URLEncode(text, true, true, kURLSafeCharacters, kURLHexDigitsLower);
}

// A client as both services are spoken to: through the settings' proxy, host names checked.
void SetUpClient(VelmorHTTP& http, const char* proxy)
{
    http.SetProxyServer(proxy);
    http.verifyHost = true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Hosts

void BackupUtil::SetReportHost(const char* host)
{
    // Null is stored as an empty text, which brings the default host back.
    VAutoMutex scope(&Hosts().lock);
    Hosts().reportHost = host != nullptr ? host : "";
}

CStr BackupUtil::GetReportHost()
{
    // Held until the returned text has been built, so a SetReportHost on another thread cannot
    // change the text halfway through the copy.
    VAutoMutex scope(&Hosts().lock);
    return Hosts().reportHost.NotEmpty() ? Hosts().reportHost : CStr(kDefaultReportHost);
}

void BackupUtil::SetEventHost(const char* host)
{
    VAutoMutex scope(&Hosts().lock);
    Hosts().eventHost = host != nullptr ? host : "";
}

CStr BackupUtil::GetEventHost()
{
    VAutoMutex scope(&Hosts().lock);
    return Hosts().eventHost.NotEmpty() ? Hosts().eventHost : CStr(kDefaultEventHost);
}

BackupUtil::ReportWaitFunction BackupUtil::SetReportWaitForTesting(ReportWaitFunction wait)
{
    // Returns the function that was in use, so a test can put it back afterwards. Null restores
    // the wait on the semaphore.
    return g_ReportWait.exchange(wait != nullptr ? wait : &WaitOnSemaphore);
}

// ---------------------------------------------------------------------------------------------
// Reports

void BackupUtil::PrepareAndSubmitReport(const char* diskName, const char* jobName, const char* cacheDirectory,
                                        const char* loginTicket, const char* proxy, bool attachLog, int logNumber,
                                        int64_t startTime, int32_t duration, int32_t totalFiles, int64_t totalBytes,
                                        int32_t newFiles, int64_t newBytes, int32_t errors, const char* result,
                                        VSemaphore* wakeUp, const std::atomic<AbortOperationReason>& abortReason,
                                        const char* computerName)
{
    CStr zipPath;
    FILE* zipFile = nullptr;
    // The log goes along only when it has something to tell: a run with no new files and no errors
    // is reported by the URL alone, with zipPath empty and zipFile null.
    if (attachLog && (newFiles > 0 || errors > 0)) {
        // The number names the log file, so 0 cannot be used and throws before anything is
        // written. Number 17 reads backup-17.csv and writes backup-17.csv.zip beside it.
        if (logNumber == 0) {
            CV_THROW(xAssertFailed, "usedBackupID != 0");
        }
        CStr logPath = CStr::FormatStatic("%s/backup-%d.csv",
                                          VelmorLogger::LogFolderInCache(cacheDirectory).GetString(), logNumber);
        CStr zipName(logPath);
        zipName += ".zip";
        // If the log cannot be compressed the method ends here and posts no report. zipPath is
        // assigned only after success, so SubmitReport is never handed the name of a failed
        // archive.
        try {
            ZipSingleFile(logPath, "backup.csv", zipName, "backup log file for reporting");
        } catch (CVException& e) {
            VELMOR_DEBUG_PRINT(2, "Error occurred while compressing backup log: %s",
                               FormatExceptionBasic(&e).GetString());
            return;
        }
        zipPath = zipName;
        // May give null. SubmitReport then posts without the log but still deletes the archive
        // through zipPath.
        zipFile = fopen(zipPath, "rb");
    }
    CStr url = CreateBackupReportUrl(loginTicket, diskName, jobName, startTime, duration, totalFiles, totalBytes,
                                     newFiles, newBytes, errors, result, computerName);
    SubmitReport(proxy, url, zipPath, zipFile, wakeUp, abortReason);
}

CStr BackupUtil::CreateBackupReportUrl(const char* loginTicket, const char* diskName, const char* jobName,
                                       int64_t startTime, int32_t duration, int32_t totalFiles, int64_t totalBytes,
                                       int32_t newFiles, int64_t newBytes, int32_t errors, const char* result,
                                       const char* computerName)
{
    CStr computer(computerName != nullptr ? computerName : "");
    // A null or empty name is replaced by the name of the machine this runs on; a name given by
    // the caller is used as it is.
    if (computer.IsEmpty()) {
        char name[256];
        GetComputerNameUTF8(name, sizeof(name));
        computer = name;
    }
    // Only the path and query are built here. SubmitReport passes the host separately, so changing
    // the host does not touch this text.
    CStr url("/services/submitbackupreport.ashx?loginticket=");
    url += Encode(loginTicket);
    url += "&bucketname=";
    url += Encode(diskName);
    url += "&jobname=";
    url += Encode(jobName);
    url += "&computername=";
    url += Encode(computer);
    url.AppendFormat("&starttime=%d&duration=%d&totalfiles=%d&totalbytes=%ld&totalnewfiles=%d&totalnewbytes=%ld"
                     "&totalerrors=%d",
                     static_cast<int>(startTime), static_cast<int>(duration), static_cast<int>(totalFiles),
                     static_cast<long>(totalBytes), static_cast<int>(newFiles), static_cast<long>(newBytes),
                     static_cast<int>(errors));
    url += "&result=";
    url += Encode(result);
    return url;
}

// Takes over the open file and the archive on disk: both are gone when it returns, whatever became
// of the report. Failures with a CVException are retried and finally logged, not passed on, so the
// caller does not learn the outcome.
void BackupUtil::SubmitReport(const char* proxy, const char* url, const char* zipPath, FILE* zipFile,
                              VSemaphore* wakeUp, const std::atomic<AbortOperationReason>& abortReason)
{
    VelmorHTTP http;
    SetUpClient(http, proxy);
    // Read once, so all attempts of one report go to the same host even if SetReportHost is called
    // in between.
    CStr host = GetReportHost();
    // Only used when the job gave no semaphore of its own, so that the pause still happens.
    VSemaphore ownSemaphore(0);
    // With the job's own semaphore a post from the job ends the pause early instead of letting it
    // run the full time.
    VSemaphore* semaphore = wakeUp != nullptr ? wakeUp : &ownSemaphore;

    // Cancellation is tested before each attempt, the first included. A job canceled beforehand
    // posts nothing, yet still reaches the cleanup below the loop.
    for (int attempt = 1; abortReason.load() != AbortReasonCanceled; ++attempt) {
        try {
            VelmorHTTPResult result;
            if (zipFile != nullptr) {
                http.PostFile(result, true, host, url, nullptr, zipFile, kLowSpeedSeconds);
            } else {
                http.PostString(result, true, host, url, nullptr, CStr(), kLowSpeedSeconds);
            }
            // Turned into an exception so that a refused report takes the same path as a failed
            // connection: retry, and log after the last attempt.
            if (result.status != 200) {
                // The message names no URL: the URL holds the login ticket.
                throw CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult",
                                  "The backup report was not accepted", result.status, result.headers, result.body);
            }
            break;
        } catch (CVException& e) {
            // The last failure leaves the loop before the wait, so no pause follows an attempt
            // that has no successor.
            if (attempt >= kReportAttempts) {
                VELMOR_DEBUG_PRINT(3, "Error while submitting backup report: %s", FormatExceptionBasic(&e).GetString());
                break;
            }
        }
        // A job stopped for a lost connection or its time limit does not wait for the retries.
        if (abortReason.load() == AbortReasonNone && g_ReportWait.load()(semaphore, kReportPauseMs)) {
            // The post was meant for the job: leave it there for the job to see.
            semaphore->Post(1);
        }
    }

    // Reached after success, after the last failure and after cancellation alike. The file is
    // closed before its name is removed.
    if (zipFile != nullptr) {
        fclose(zipFile);
    }
    // Deleted also when it could not be opened: nothing else would remove it.
    if (zipPath != nullptr && *zipPath != 0 && unlink(zipPath) != 0) {
        VELMOR_DEBUG_PRINT(4, "Unable to delete %s", zipPath);
    }
}

// ---------------------------------------------------------------------------------------------
// Events

void BackupUtil::ReportBackupEvent(const char* proxy, const char* tag, const char* message, const char* json)
{
    // Only the tag and the message travel in the query; the JSON text becomes the body of the
    // post.
    CStr path("/api/event?tag=");
    path += Encode(tag);
    path += "&message=";
    path += Encode(message);
    NotifyBackupEvent(proxy, path, json);
}

// Expects a path whose query values are already encoded, as ReportBackupEvent builds it. A null
// json posts an empty body.
void BackupUtil::NotifyBackupEvent(const char* proxy, const char* path, const char* json)
{
    // A CVException ends here with a debug line, so an event that cannot be sent does not
    // interrupt the backup that raised it.
    try {
        VelmorHTTP http;
        SetUpClient(http, proxy);
        VelmorHTTPResult result;
        // The answer's status is not examined: an event is told once, whatever becomes of it.
        http.PostString(result, true, GetEventHost(), path, "Content-Type: application/json",
                        CStr(json != nullptr ? json : ""), kLowSpeedSeconds);
    } catch (CVException& e) {
        VELMOR_DEBUG_PRINT(3, "NotifyBackupEvent: Failed to send notification to server: %s",
                           e.errorDetails.GetString());
    }
}

// ---------------------------------------------------------------------------------------------
// Network shares

void BackupUtil::ConnectIfNetworkShare(const char*, BackupJobConfig*, bool& connected)
{
    // Nothing is connected here, so the answer is the same for every path and job. It is still
    // written, because the caller may pass an uninitialized flag.
    connected = false;
}

void BackupUtil::ConnectIfNetworkShare(const char*, BucketConfig*, bool& connected)
{
    connected = false;
}
