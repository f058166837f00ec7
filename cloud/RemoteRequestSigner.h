// RemoteRequestSigner: the client of the maker's signing service, for online disks whose storage
// keys the maker manages. The service never gives the secret key away: every S3 request of such
// a disk sends its string to sign here, and the service, which knows the account by its login
// ticket, answers with the signature. The same object counts the bytes the storage requests move
// per online disk and kind of transfer and sends the counts to the service in batches, and asks
// the service to reload the account's bucket list after a bucket was created.
//
// Requests (HTTPS to the signing host, up to 5 retries each through MakeRequestWithRetry):
//
//   sign     POST "/velmortools/signserver?loginticket=<ticket>&bucketid=<id>"
//            body "<request URI, empty unless a listing>\n<string to sign>"; 2xx: the body is
//            the signature (at most 63 characters); other statuses: xRequestSignDenied
//   reload   GET  "/velmortools/reloadbuckets?loginticket=<ticket>" (the status is not read)
//   report   POST "/velmortools/bwreport2?loginticket=<ticket>"
//            body: one record "<bucket id>,<kind name>,<bytes>|" per disk and kind with bytes,
//            e.g. "12,rd,500|12,wr,90|17,put,4|"
//
// The ticket is URL-encoded (blank as "+", "/" encoded, lower-case hex). The signing host is the
// server-side option "signingserver", read once, with the setting ServiceHostSigning
// (VelmorServiceHosts.h) as its default.
//
// Batching: counts gather per disk; once more than 100,000 bytes are pending they are sent; a
// flush (at shutdown of the disks, and at destruction) sends them when at least 20,000 are
// pending. A report that cannot be delivered keeps its counts for the next one; a report that
// the service answers, whatever the status, clears them.
//
// Not here: the string to sign (S3Request builds it) and where counts come from (the storage
// requests report through BandwidthReporter).
//
// Threads: SignRequest may run on many threads at once and takes only the short lock that guards
// the ticket and host while it copies them. ReportBandwidth and FlushBandwidthReports hold
// reportLock for their whole run, the report request included, so a transfer that reports bytes
// while a report is under way waits for it.
#pragma once

#include <cstdint>

#include "BaseStorageRequest.h"
#include "CStrMgr.h"
#include "S3RequestSigner.h"
#include "VFastMutex.h"
#include "VelmorHTTP.h"
#include "VelmorHash.h"
#include "VelmorLAS.h"

class ConfigProxyServer;

// The counters of one online disk since the last report; an item of the signer's table (link
// pair 0) and of its pool.
class BucketReportEntry {
public:
    static const int kTypeCount = 10;

    // Stores the id and zeroes the counters.
    void Init(int id);
    // Adds to the counter of the kind; a kind outside 0 to 9 counts as unknown (0).
    void ReportBandwidth(BandwidthOperationType type, int64_t bytes);
    int Key() const { return bucketID; }

    int32_t bucketID = 0;
    int64_t counters[kTypeCount] = {};
    BucketReportEntry* m_Next[1] = {nullptr};
    BucketReportEntry* m_Prev[1] = {nullptr};
};

class RemoteRequestSigner : public S3RequestSigner, public BandwidthReporter {
public:
    RemoteRequestSigner();
    // Flushes the reports; counts that the flush does not send are dropped.
    ~RemoteRequestSigner() override;
    RemoteRequestSigner(const RemoteRequestSigner&) = delete;
    RemoteRequestSigner& operator=(const RemoteRequestSigner&) = delete;

    // The proxy of every request of the signer.
    void SetProxyServer(const ConfigProxyServer* proxy);
    // Stores the account's login ticket. The first call also fixes the signing host (the
    // server-side option "signingserver"; it may fetch the options document). The ticket is a
    // secret: it never reaches a log.
    void SetLoginTicket(const CStr& ticket);

    // Asks the signing service for the signature; see the file comment. Throws
    // xRequestSignDenied (with the status, the reply and the service's error code, e.g.
    // "NoBuckets") when the service refuses, or the transport failure after the retries.
    void SignRequest(int bucketID, const char* stringToSign, const char* requestUri, char* signature) override;
    // Asks the service to reload the account's bucket list. Only a transport failure after the
    // retries is thrown.
    void ReloadBucketList();
    // Counts bytes of a disk; sends the reports when more than 100,000 bytes are pending.
    void ReportBandwidth(int bucketID, BandwidthOperationType type, int64_t bytes) override;
    // Sends the counts when at least 20,000 bytes are pending. A transport failure is only a
    // warning in the debug output; the counts are kept.
    void FlushBandwidthReports();

    // Tests and inspection.
    int64_t GetPendingBytes();
    CStr GetSigningHost();

    static const int64_t kSendAbovePendingBytes = 100000;
    static const int64_t kFlushFromPendingBytes = 20000;

    // Drops every count, returning the entries to the pool. Takes no lock: callers hold
    // reportLock or are the destructor.
    void ClearBucketReportHash();

private:
    // The report text of the counts; empty when no counter is above 0.
    CStr BuildReport() const;
    // The ticket and host in force, copied under ticketLock.
    void CurrentTarget(CStr& host, CStr& ticket);

    char signingHost[256];  // guarded by ticketLock
    CStr loginTicket;       // URL-encoded; guarded by ticketLock
    VelmorHTTP http;
    VFastMutex reportLock;
    VelmorHash<BucketReportEntry, int, int, 5> bucketReports;  // guarded by reportLock
    VelmorLAS<BucketReportEntry> reportPool;                   // guarded by reportLock
    int64_t pendingBytes;                                      // guarded by reportLock
    bool https;
    // Ticket renewal replaces the ticket while other threads sign.
    VFastMutex ticketLock;
};
