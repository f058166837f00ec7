// The remote request signer: signing through the signing service, bucket-list reloads and the
// batched bandwidth reports.
#include "RemoteRequestSigner.h"

#include <cstring>

#include "CVExceptionReport.h"
#include "ServerSideSettings.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorServiceHosts.h"

namespace {

const uint8_t kRetries = 5;
const int kSignLowSpeedSeconds = 300;
const int kReloadLowSpeedSeconds = 20;
const int kReportLowSpeedSeconds = 30;

}  // namespace

// ---------------------------------------------------------------------------------------------
// BucketReportEntry

void BucketReportEntry::Init(int id)
{
    // Entries come from a pool and are used again after a flush, so the id and every counter must
    // be set afresh, or an earlier round's bytes would be reported twice.
    bucketID = id;
    for (int64_t& counter : counters) {
        counter = 0;
    }
}

void BucketReportEntry::ReportBandwidth(BandwidthOperationType type, int64_t bytes)
{
    // A type outside the enum's range is counted under index 0, so its bytes still reach the
    // report and no write lands outside the array.
    int index = type >= 0 && type < kTypeCount ? static_cast<int>(type) : 0;
    counters[index] += bytes;
}

// ---------------------------------------------------------------------------------------------
// RemoteRequestSigner

RemoteRequestSigner::RemoteRequestSigner()
    : bucketReports(IntHash, IntCompare), reportPool(5, 25), pendingBytes(0), https(true)
{
    // An empty host marks it as not yet looked up; SetLoginTicket tests this first character.
    signingHost[0] = 0;
    http.SetKeepAlive(true);
    // The signer's requests carry the login ticket and the strings to sign: never traced.
    http.allowVerbose = false;
}

// The flush must come before the clearing, which discards whatever is left: counts below the flush
// minimum and those of a report that failed.
RemoteRequestSigner::~RemoteRequestSigner()
{
    FlushBandwidthReports();
    ClearBucketReportHash();
}

void RemoteRequestSigner::SetProxyServer(const ConfigProxyServer* proxy)
{
    if (proxy != nullptr) {
        http.SetProxyServer(*proxy);
    } else {
        // The cast selects the overload that takes a string; a null string stands for no proxy
        // settings.
        http.SetProxyServer(static_cast<const char*>(nullptr));
    }
}

// Stores the ticket already URL-encoded, because the request paths insert it into their query as
// it is. The first call also looks up the signing host; later calls replace only the ticket.
void RemoteRequestSigner::SetLoginTicket(const CStr& ticket)
{
    CStr encoded = URLEncode(ticket, true, true, kURLSafeCharacters, kURLHexDigitsLower);
    bool needHost;
    {
        VAutoMutex scope(&ticketLock);
        needHost = signingHost[0] == 0;
    }
    CStr host;
    if (needHost) {
        // Outside the lock: the options document may have to be fetched first.
        host = ServerSideSettings::Instance().GetSetting("signingserver", GetServiceHost(ServiceHostSigning),
                                                         http.GetProxyServer(), -1);
    }
    VAutoMutex scope(&ticketLock);
    // Tested again because another thread may have stored a host while the lock was released; the
    // first one stored stays.
    if (needHost && signingHost[0] == 0) {
        host.CopyTo(signingHost, sizeof(signingHost));
    }
    loginTicket = encoded;
}

// Copies host and ticket under one lock, so a request gets a consistent pair and can run without
// holding ticketLock. A ticket set meanwhile applies from the next request, not to retries of the
// current one.
void RemoteRequestSigner::CurrentTarget(CStr& host, CStr& ticket)
{
    VAutoMutex scope(&ticketLock);
    host = signingHost;
    ticket = loginTicket;
}

CStr RemoteRequestSigner::GetSigningHost()
{
    VAutoMutex scope(&ticketLock);
    return CStr(signingHost);
}

// The caller's signature buffer must hold kS3SignatureBufferSize bytes. It is written only on
// success; a refused request throws and leaves it untouched.
void RemoteRequestSigner::SignRequest(int bucketID, const char* stringToSign, const char* requestUri, char* signature)
{
    CStr host, ticket;
    CurrentTarget(host, ticket);
    CStr path;
    path.Format("/velmortools/signserver?loginticket=%s&bucketid=%d", static_cast<const char*>(ticket), bucketID);
    // The body is the URI, a line feed and the string to sign, with null taken as empty: "/a" and
    // "GET" give "/a\nGET".
    CStr body(requestUri != nullptr ? requestUri : "");
    body += "\n";
    body += stringToSign != nullptr ? stringToSign : "";

    VelmorHTTPResult result;
    VelmorHTTP::MakeRequestWithRetry(
        [&] { http.PostString(result, https, host, path, nullptr, body, kSignLowSpeedSeconds); }, result, kRetries);
    if (!result.IsSuccess()) {
        throw CVException(xRequestSignDenied, __FILE__, __LINE__, "", "xRequestSignDenied", "Sign Request Failed",
                          result.status, result.headers, result.body);
    }
    // The reply goes into the Authorization header as it stands: a line break in it would start
    // a header line of the service's choosing, so the signature ends at the first control
    // character.
    int length = 0;
    const char* reply = result.body;
    // The terminating zero is below 0x20 and so also ends the loop, and one byte stays free for
    // the terminator. A reply of "abc\r\nX" gives length 3. Without the unsigned cast, bytes from
    // 0x80 up could compare as negative and cut the signature short.
    while (length < kS3SignatureBufferSize - 1 && static_cast<unsigned char>(reply[length]) >= 0x20 &&
           reply[length] != 0x7f) {
        ++length;
    }
    memcpy(signature, reply, static_cast<size_t>(length));
    signature[length] = 0;
}

// The answer is not examined, so a caller learns nothing from an error status.
void RemoteRequestSigner::ReloadBucketList()
{
    CStr host, ticket;
    CurrentTarget(host, ticket);
    CStr path;
    path.Format("/velmortools/reloadbuckets?loginticket=%s", static_cast<const char*>(ticket));
    VelmorHTTPResult result;
    VelmorHTTP::MakeRequestWithRetry([&] { http.Get(result, https, host, path, nullptr, kReloadLowSpeedSeconds); },
                                     result, kRetries);
}

void RemoteRequestSigner::ReportBandwidth(int bucketID, BandwidthOperationType type, int64_t bytes)
{
    VAutoMutex scope(&reportLock);
    BucketReportEntry* entry = bucketReports.Lookup(bucketID);
    if (entry == nullptr) {
        entry = reportPool.Get();
        entry->Init(bucketID);
        bucketReports.Insert(entry);
    }
    entry->ReportBandwidth(type, bytes);
    pendingBytes += bytes;
    // The flush locks reportLock again on this thread, so the mutex must allow its holder to
    // re-enter. After a failed delivery pendingBytes stays above the limit, and the next report
    // tries again at once.
    if (pendingBytes > kSendAbovePendingBytes) {
        FlushBandwidthReports();
    }
}

// Reads the counters without locking, so the caller must hold reportLock. Each positive counter
// becomes one record: bucket 7 with 4096 bytes of one type gives "7,<type name>,4096|".
CStr RemoteRequestSigner::BuildReport() const
{
    CStr report;
    BucketReportEntry* cursor = nullptr;
    int bucketIndex = 0;
    for (BucketReportEntry* entry = bucketReports.BeginRemovalIteration(cursor, bucketIndex); entry != nullptr;
         entry = bucketReports.NextRemovalIteration(cursor, bucketIndex)) {
        for (int type = 0; type < BucketReportEntry::kTypeCount; ++type) {
            if (entry->counters[type] > 0) {
                report.AppendFormat("%d,%s,%ld|", entry->bucketID, GetNameFromBandwidthOperationType(type),
                                    entry->counters[type]);
            }
        }
    }
    return report;
}

void RemoteRequestSigner::FlushBandwidthReports()
{
    // Held until the request has ended, so no bytes can be added between building the report and
    // clearing the counters; threads reporting bandwidth wait meanwhile.
    VAutoMutex scope(&reportLock);
    if (pendingBytes < kFlushFromPendingBytes) {
        return;
    }
    const CStr report = BuildReport();
    if (report.Len() == 0) {
        return;
    }
    try {
        CStr host, ticket;
        CurrentTarget(host, ticket);
        CStr path;
        path.Format("/velmortools/bwreport2?loginticket=%s", static_cast<const char*>(ticket));
        VelmorHTTPResult result;
        VelmorHTTP::MakeRequestWithRetry(
            [&] {
                result.Clear();
                http.PostString(result, https, host, path, nullptr, report, kReportLowSpeedSeconds);
            },
            result, kRetries);
    } catch (CVException& failure) {
        // Not delivered: the counts stay for the next report.
        VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, failure, "Failed to log bandwidth usage");
        return;
    }
    // Reached only when no exception came. Entries and total are reset together, since
    // pendingBytes must equal the sum of all counters.
    ClearBucketReportHash();
    pendingBytes = 0;
}

// Takes no lock: the caller holds reportLock or is the destructor.
void RemoteRequestSigner::ClearBucketReportHash()
{
    BucketReportEntry* cursor = nullptr;
    int bucketIndex = 0;
    for (BucketReportEntry* entry = bucketReports.BeginRemovalIteration(cursor, bucketIndex); entry != nullptr;
         entry = bucketReports.NextRemovalIteration(cursor, bucketIndex)) {
        // An entry must leave the table before it goes back to the pool, or the table would still
        // point to an entry the pool can hand out again.
        bucketReports.Remove(entry);
        reportPool.Release(entry);
    }
}

int64_t RemoteRequestSigner::GetPendingBytes()
{
    VAutoMutex scope(&reportLock);
    return pendingBytes;
}
