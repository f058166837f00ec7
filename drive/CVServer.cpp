// The online-disk web server: the disk registry and log of CVServer, and the request flow,
// special pages and error answers of CVClient. The method handlers are in CVClientMethods.cpp,
// the listings and the page template in CVClientListing.cpp.
#include "CVServer.h"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>

#include "CVException.h"
#include "CVExceptionReport.h"
#include "CorvaneAPI.h"
#include "CorvaneNorm.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorOnlineCheck.h"
#include "VelmorPortUnix.h"
#include "VelmorSecurityUtil.h"

// ListenLocal passes this address on. IsLoopbackHost compares the Host header with its own copy of
// the same text, so changing the address here alone would get requests that name the new address
// refused.
const char* const CVServer::kDefaultListenAddress = "127.0.0.1";
const char* const CVClient::webAccessProductName = "Corvane";

// ---------------------------------------------------------------------------------------------
// CVServer

CVServer::CVServer(int maxLogEntries) : m_MaxLogEntries(maxLogEntries < 0 ? 0 : maxLogEntries)
{
    // Sixteen characters plus the terminator, which is written separately below. The value is made
    // once and stays the same for the life of the server, so pages handed out earlier keep
    // working.
    char random[17];
    GetRandomHexString(random, 16);
    random[16] = 0;
    m_RandomValue = random;
}

// This has to happen here and not be left to the base class, because the members of CVServer are
// already destroyed when the base destructor runs. The wait is outside the condition, so it also
// takes place when the owner has requested the shutdown earlier.
CVServer::~CVServer()
{
    // Connections use the disk list and the log: no worker may be inside them once they go.
    if (!IsShutdownRequested()) {
        Shutdown();
    }
    WaitForWorkersToLeave();
}

DAVClient* CVServer::CreateClient()
{
    return new CVClient(nullptr);
}

void CVServer::ListenLocal(unsigned short port, SSL_CTX* ctx)
{
    Listen(kDefaultListenAddress, port, ctx);
}

unsigned short CVServer::GetListenPort() const
{
    return GetListeningSocketCount() > 0 ? GetBoundPort(0) : 0;
}

void CVServer::AddCorvane(CorvaneAPI* disk, const char* prefix)
{
    // The order of the tests matters: an empty prefix already fails at its first character, so the
    // length minus one is not computed for a length of zero.
    if (disk == nullptr || prefix == nullptr || prefix[0] != '/' || prefix[1] == 0 ||
        prefix[strlen(prefix) - 1] == '/') {
        CV_THROW(xAssertFailed, "A web server prefix is \"/\" followed by a name, without a final \"/\"");
    }
    VAutoMutex lock(&m_DiskMutex);
    m_DiskEntries.push_back(DiskListEntry{disk, CStr(prefix)});
    // With "/a" and "/a/b" both registered, a request for "/a/b/c" fits both, and the lookup takes
    // the first fit. Longest first makes that "/a/b". The stable sort lets the earlier of two
    // equal prefixes win.
    std::stable_sort(m_DiskEntries.begin(), m_DiskEntries.end(),
                     [](const DiskListEntry& a, const DiskListEntry& b) { return a.prefix.Len() > b.prefix.Len(); });
}

// This affects only later lookups. A connection that has already picked the disk keeps its
// decorator over it, outside this lock, until SetCorvane is called again, so the disk must outlive
// such requests.
void CVServer::RemoveCorvane(CorvaneAPI* disk)
{
    VAutoMutex lock(&m_DiskMutex);
    m_DiskEntries.erase(std::remove_if(m_DiskEntries.begin(), m_DiskEntries.end(),
                                       [disk](const DiskListEntry& entry) { return entry.disk == disk; }),
                        m_DiskEntries.end());
}

bool CVServer::HasCorvane(CorvaneAPI* disk)
{
    VAutoMutex lock(&m_DiskMutex);
    for (const DiskListEntry& entry : m_DiskEntries) {
        if (entry.disk == disk) {
            return true;
        }
    }
    return false;
}

// A prefix counts only at a name boundary: "/Work" fits "/Work" and "/Work/a.txt" but not
// "/Workshop/a.txt". The prefix is copied out under the lock, so the caller's copy survives a
// later change of the list.
bool CVServer::CheckSkipPrefix(const char* path, CStr& prefix, CorvaneAPI*& disk)
{
    VAutoMutex lock(&m_DiskMutex);
    for (const DiskListEntry& entry : m_DiskEntries) {
        const unsigned length = entry.prefix.Len();
        // The character at the prefix length is read only after that many characters have matched,
        // so the read cannot pass the end of the path.
        if (strncmp(path, entry.prefix.GetString(), length) == 0 && (path[length] == '/' || path[length] == 0)) {
            prefix = entry.prefix;
            disk = entry.disk;
            return true;
        }
    }
    prefix.Empty();
    // Without a match the caller still gets a disk, so paths that name no prefix are served from
    // the first entry. Adding a disk with a longer prefix changes which one that is.
    disk = m_DiskEntries.empty() ? nullptr : m_DiskEntries.front().disk;
    return false;
}

// The asking connection is not counted. With two others of the same address on the path the result
// is false, with one it is true. The path must have the form that CopyCurrentPath gives, as the
// two are compared as text.
bool CVServer::CheckRangeRequestAllowed(DAVClient* client, const char* path)
{
    const in_addr_t address = client->GetPeerAddress().sin_addr.s_addr;
    int others = 0;
    VelmorList<DAVClient, VFastMutex, 0>& active = GetActiveConnections();
    // The guard releases the list on return and also when something in the loop throws. The lock
    // has to cover the whole walk, because the links between connections are followed under it.
    struct ListLock {
        explicit ListLock(VelmorList<DAVClient, VFastMutex, 0>& list) : m_List(list) { m_List.Lock(); }
        ~ListLock() { m_List.Unlock(); }
        VelmorList<DAVClient, VFastMutex, 0>& m_List;
    } lock(active);
    for (DAVClient* other = active.GetFirst(); other != nullptr; other = other->m_Next[0]) {
        if (other == client || other->GetPeerAddress().sin_addr.s_addr != address) {
            continue;
        }
        if (other->CopyCurrentPath().Compare(path) == 0) {
            ++others;
        }
    }
    return others < 2;
}

void CVServer::AddLogEntry(time_t when, const CStr& text)
{
    VAutoMutex lock(&m_LogMutex);
    // The trimming comes before the insertion, which is why one entry more than the maximum can
    // remain. With a maximum of 2, a log of 3 is cut to 2 and then grows to 3 again. A maximum of
    // 0 still keeps the newest line.
    while (static_cast<int>(m_LogEntries.size()) > m_MaxLogEntries) {
        m_LogEntries.pop_back();
    }
    m_LogEntries.push_front(LogEntry{when, text});
}

CStr CVServer::GetLogData(bool clear)
{
    // Reading and emptying share one lock, so an entry added by another worker is either in the
    // returned text or still in the log afterwards.
    VAutoMutex lock(&m_LogMutex);
    CStr out;
    for (const LogEntry& entry : m_LogEntries) {
        struct tm local;
        char when[64];
        const time_t time = entry.when;
        // The reentrant time functions are used because several workers may format times at once.
        // A time that cannot be converted shows as "?" and its entry is still listed.
        if (localtime_r(&time, &local) == nullptr || asctime_r(&local, when) == nullptr) {
            strcpy(when, "?");
        }
        const size_t length = strlen(when);
        // asctime_r ends its text with a line break, which would split the entry in two before the
        // "|".
        if (length > 0 && when[length - 1] == '\n') {
            when[length - 1] = 0;
        }
        out.AppendFormat("%s|%s\n", when, entry.text.GetString());
    }
    if (clear) {
        m_LogEntries.clear();
    }
    return out;
}

int CVServer::GetLogEntryCount()
{
    VAutoMutex lock(&m_LogMutex);
    return static_cast<int>(m_LogEntries.size());
}

// ---------------------------------------------------------------------------------------------
// CVClient: set-up and request flow

CVClient::CVClient(CorvaneAPI* disk) : m_PrefixMatched(false), m_TrailingSlash(false), m_Disk(nullptr)
{
    // SetCorvane deletes the old decorator first, so m_Disk must already be null at this point.
    SetCorvane(disk);
}

CVClient::~CVClient()
{
    delete m_Disk;
}

void CVClient::SetCorvane(CorvaneAPI* disk)
{
    delete m_Disk;
    // Cleared before the new decorator is made: if its construction throws, the destructor must
    // not delete the old one a second time.
    m_Disk = nullptr;
    if (disk != nullptr) {
        // The first form depends on the platform: decomposed where GetPlatform returns 1, composed
        // elsewhere. An accented letter is one code point in the composed form and a letter plus a
        // combining mark in the other.
        m_Disk = new CorvaneNorm(disk, GetPlatform() == 1 ? NormalFormNFD : NormalFormNFC, NormalFormNFC);
    }
}

CVServer* CVClient::Server() const
{
    // The cast relies on these connections belonging to a CVServer, whose CreateClient makes them.
    // Without a server the result is null, which several callers test for.
    return static_cast<CVServer*>(GetServer());
}

CorvaneNorm* CVClient::RequireDisk()
{
    if (m_Disk == nullptr) {
        CV_THROW(xNotConfigured, "No online disk is served by the web server");
    }
    return m_Disk;
}

const char* CVClient::GetSkipPrefix()
{
    return m_SkipPrefix.GetString();
}

int CVClient::GetSkipPrefixLen()
{
    return static_cast<int>(m_SkipPrefix.Len());
}

void CVClient::RemoveTrailingSlash(char* path)
{
    // Only one slash goes: "/docs//" becomes "/docs/", and "/" becomes the empty path that stands
    // for the root. The flag lets RedirectToCurrent put the slash back.
    const size_t length = strlen(path);
    m_TrailingSlash = length > 0 && path[length - 1] == '/';
    if (m_TrailingSlash) {
        path[length - 1] = 0;
    }
}

// With the prefix "/Work", the path "/Work/docs" becomes "/docs" and "/Work" becomes the empty
// root path. Without a match the path stays whole and is applied to the fallback disk. The
// decorator is rebuilt on every call, so a disk added or removed between two requests takes
// effect.
void CVClient::CheckSkipPrefix()
{
    CorvaneAPI* disk = nullptr;
    CVServer* server = Server();
    m_PrefixMatched = server != nullptr && server->CheckSkipPrefix(m_RequestPath.GetString(), m_SkipPrefix, disk);
    if (server == nullptr) {
        m_SkipPrefix.Empty();
    }
    SetCorvane(disk);
    if (m_PrefixMatched) {
        m_RequestPath.RemoveLeft(m_SkipPrefix.Len());
    }
}

namespace {

// Whether a "/"-separated path has a "." or ".." component: such a name would mean another
// folder to whoever later turns the stored name into a local path.
bool HasDotComponent(const char* path)
{
    const char* p = path;
    while (*p != 0) {
        while (*p == '/') {
            ++p;
        }
        // Whole components are compared, so "/a/../b" is found at its second component, while
        // ".hidden" and "..." pass as ordinary names. Repeated slashes are skipped and form no
        // component of their own.
        const char* end = strchr(p, '/');
        const size_t length = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        if ((length == 1 && p[0] == '.') || (length == 2 && p[0] == '.' && p[1] == '.')) {
            return true;
        }
        p += length;
    }
    return false;
}

}  // namespace

namespace {

// Whether a Host header names this server as a page of this machine would: the loopback
// address or "localhost", with the port the connection came in on (left out only where it is
// the scheme's own). Any other name is a page that reached the server through a name it
// controls (DNS rebinding) and must not read the pages or the random value in them.
bool IsLoopbackHost(const char* host, unsigned short localPort)
{
    if (host == nullptr || localPort == 0) {
        return false;
    }
    const char* colon = strrchr(host, ':');
    const size_t nameLength = colon != nullptr ? static_cast<size_t>(colon - host) : strlen(host);
    // The length is compared along with the text, so a longer name that merely begins with
    // "localhost" does not pass. Host names ignore case, hence the second comparison.
    const bool loopbackName = (nameLength == 9 && strncmp(host, "127.0.0.1", 9) == 0) ||
                              (nameLength == 9 && strncasecmp(host, "localhost", 9) == 0);
    if (!loopbackName) {
        return false;
    }
    if (colon == nullptr) {
        return localPort == 80 || localPort == 443;
    }
    const char* digits = colon + 1;
    // atol would also accept a sign or leading spaces, so digits alone are let through. At most
    // five of them keeps the number within a long: "localhost:8080" gives 8080, which must equal
    // the local port.
    if (*digits == 0 || strspn(digits, "0123456789") != strlen(digits) || strlen(digits) > 5) {
        return false;
    }
    return atol(digits) == static_cast<long>(localPort);
}

}  // namespace

// The result tells whether the connection may carry another request. The host test comes before
// the path is even read, so special pages are covered by it too. Failures thrown inside the try
// block become answers in HandleProcessRequestException.
bool CVClient::ProcessRequest()
{
    if (!IsLoopbackHost(GetHeader("Host", nullptr), GetLocalPort())) {
        VELMOR_DEBUG_PRINT(3, "WebDAV: refused a request for another host: %s", GetHeader("Host", "(none)"));
        SendError(403, "This server answers only requests for 127.0.0.1 or localhost at its own port");
        return false;
    }
    try {
        // One connection can carry several requests, so what the previous one left in these
        // members is reset first. The slash is cut before the prefix lookup, so that "/Work/" ends
        // up as the root of its disk.
        m_RequestPath = GetCurrentPath();
        m_PrefixMatched = false;
        m_SkipPrefix.Empty();
        {
            // RemoveTrailingSlash works in place on a copy of the path.
            CStr path(m_RequestPath);
            RemoveTrailingSlash(path.GetString());
            m_RequestPath = path.GetString();
        }
        CheckSkipPrefix();

        if (HasDotComponent(m_RequestPath)) {
            SendError(400, "A path may not contain \".\" or \"..\" as a name");
            return false;
        }

        bool keepAlive = true;
        // Special pages come before the online check, so the log and the test page can still be
        // read in offline mode.
        if (CheckSpecialRequest(keepAlive)) {
            // Body bytes not yet received would be taken for the start of the next request. If 100
            // bytes were announced and 40 have arrived, the connection is therefore given up.
            return keepAlive && GetBodyBytesReceived() >= GetExpectedBodyLength();
        }
        if (!VelmorOnlineCheck::Instance().IsOnline(true, nullptr)) {
            SendError(500, "No Internet Connection Detected (offline mode)");
            return GetBodyBytesReceived() >= GetExpectedBodyLength();
        }
        const int method = GetMethod();
        VELMOR_DEBUG_PRINT(5, "WebDAV: BEGIN request %d for \"%s\"", method, m_RequestPath.GetString());
        const bool result = DAVClient::ProcessRequest();
        VELMOR_DEBUG_PRINT(5, "WebDAV: END request %d for \"%s\" (%s)", method, m_RequestPath.GetString(),
                           result ? "success" : "failure");
        if (!WasResponseSent()) {
            // The base absorbs "no disk" failures of the handlers; the client must still hear
            // that nothing was done rather than wait for an answer that never comes.
            SendError(500, "No online disk is served by the web server");
        }
        return result;
    } catch (CVException& e) {
        return HandleProcessRequestException(e);
    }
}

// The order of the cases matters. A disconnect or an abort ends the request without an answer,
// wherever it sits in the chain of causes. The "not found" cases are answered and may keep the
// connection, and what remains is logged, answered with 500 if nothing was sent yet, and closes
// it.
bool CVClient::HandleProcessRequestException(CVException& e)
{
    const int method = GetMethod();
    // A method number outside the table of names is shown as entry 0 instead of reading past the
    // array.
    const char* methodName = requestMethodStrings[method >= 0 && method < 14 ? method : 0];
    const char* path = GetCurrentPath();
    if (e.HasNestedException(xClientDisconnected)) {
        VELMOR_DEBUG_PRINT(3, "Process Request Client disconnect: %s %s", methodName, path);
        return false;
    }
    if (e.HasNestedException(xOperationAborted)) {
        return false;
    }
    if (e.code == xHTTPBadResult && e.resultCode == 404) {
        // The level is tested here as well, so the detailed report is not built when it would not
        // be printed.
        if (velmorDebugLevel >= 3) {
            CStr report = FormatExceptionDetailed(ExceptionWarning, &e, nullptr);
            VELMOR_DEBUG_PRINT(3, "Request 404: %s %s %s", methodName, path, report.GetString());
        }
        SendError(404, nullptr);
        return GetBodyBytesReceived() >= GetExpectedBodyLength();
    }
    // A path or parent folder that does not exist is the client's mistake, not a failure of the
    // server: answered as such, the connection goes on.
    if (!WasResponseSent() && e.HasNestedException(xFileNotFound)) {
        VELMOR_DEBUG_PRINT(4, "Request 404: %s %s", methodName, path);
        SendError(404, "File not found");
        return GetBodyBytesReceived() >= GetExpectedBodyLength();
    }
    if (!WasResponseSent() && e.HasNestedException(xParentDirectoryNotFound)) {
        VELMOR_DEBUG_PRINT(4, "Request 409: %s %s", methodName, path);
        SendError(409, "Parent folder not found");
        return GetBodyBytesReceived() >= GetExpectedBodyLength();
    }
    // An invalid range gets only a short debug line without the report, but it still goes through
    // the log entry and the answer below.
    if (e.code == xInvalidHTTPRange) {
        VELMOR_DEBUG_PRINT(4, "Request Failed: %s %s", methodName, path);
    } else if (velmorDebugLevel >= 3) {
        CStr report = FormatExceptionDetailed(ExceptionError, &e, nullptr);
        VELMOR_DEBUG_PRINT(3, "Request Failed: %s %s %s", methodName, path, report.GetString());
    }
    if (Server() != nullptr) {
        CStr line;
        line.Format("Request Failed: %s %s: %s", methodName, path, FormatExceptionBasic(&e).GetString());
        // GetLogData writes one line per entry, so a line break at the end of the message would
        // leave an empty line in its output.
        line.Trim("\n");
        Server()->AddLogEntry(time(nullptr), line);
    }
    if (!WasResponseSent()) {
        // What failed, without where in the program: the full report is in the debug log.
        CStr report("Request failed\n");
        report += FormatExceptionBasic(&e);
        SendError(500, report);
    }
    return false;
}

// For "createdir=x&dir=a%20b" and the name "dir", the first parameter does not match, the search
// moves on behind the "&", and the result is "a b". The first match wins, and a parameter with an
// empty value looks the same as a missing one.
CStr CVClient::GetQueryParameter(const char* name) const
{
    const char* query = GetQuery();
    if (query == nullptr) {
        return CStr();
    }
    const size_t length = strlen(name);
    for (const char* p = query; p != nullptr && *p != 0;) {
        if (strncmp(p, name, length) == 0 && p[length] == '=') {
            const char* value = p + length + 1;
            const char* end = strchr(value, '&');
            CStr raw;
            raw.CoreAddChars(value, static_cast<unsigned>(end != nullptr ? end - value : strlen(value)));
            return URLDecode(raw, true);
        }
        p = strchr(p, '&');
        if (p != nullptr) {
            ++p;
        }
    }
    return CStr();
}

// A missing value arrives here as an empty string and is refused before the comparison. Callers
// must call this before they change anything, since the exception is what stops the action.
void CVClient::CheckRandomValue()
{
    CVServer* server = Server();
    const CStr given = GetQueryParameter("rv");
    if (server == nullptr || given.IsEmpty() || given.Compare(server->GetRandomValue()) != 0) {
        CV_THROW(xInvalidWebRequest, "Possible CSRF request");
    }
}

// The path has already lost its prefix, so "/Work/~operations" reports on the disk behind "/Work",
// and plain "/~operations" on the fallback disk. False hands the request on to the normal methods,
// as happens for other methods than GET and for unknown names under "/~".
bool CVClient::CheckSpecialRequest(bool& keepAlive)
{
    (void)keepAlive;
    if (GetMethod() != kMethodGet || strncmp(m_RequestPath.GetString(), "/~", 2) != 0) {
        return false;
    }
    const char* path = m_RequestPath.GetString();
    if (strstr(path, "/~hello") != nullptr) {
        SendResponse(200, "text/plain", "Hello world!", -1, nullptr, -1, 0);
        return true;
    }
    if (strstr(path, "/~publish") != nullptr) {
        CheckRandomValue();
        HandlePublishFiles();
        return true;
    }
    if (strncmp(path, "/~operations", 12) == 0) {
        CStr report = RequireDisk()->GetOperationReportXML();
        SendResponse(200, "text/xml", report, report.Len(), nullptr, -1, 0);
        return true;
    }
    if (strcmp(path, "/~logentries") == 0 && Server() != nullptr) {
        const bool remove = GetQueryStringIntValue("remove=", 0) == 1;
        // Reading the log needs no random value, but emptying it does, and the check comes before
        // GetLogData so that a refused request leaves the log untouched.
        if (remove) {
            CheckRandomValue();
        }
        CStr log = Server()->GetLogData(remove);
        SendResponse(200, "text/plain", log, log.Len(), nullptr, -1, 0);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Text helpers

CStr CVClient::URLEncodeWorkaround(const char* text, bool spaceAsPlus, bool encodeSlash)
{
    return URLEncode(text, spaceAsPlus, encodeSlash, kURLSafeCharacters, kURLHexDigitsLower);
}

CStr CVClient::EscapeHTML(const char* text)
{
    CStr out;
    if (text == nullptr) {
        return out;
    }
    // The text is replaced in a single pass, so the ampersands of the inserted references are not
    // escaped again. The five characters are plain ASCII, so the bytes of multi-byte UTF-8
    // characters pass through unchanged. Null gives an empty text.
    for (const char* p = text; *p != 0; ++p) {
        switch (*p) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.AddChar(*p);
            break;
        }
    }
    return out;
}

void CVClient::AppendHeaderLine(CStr& headers, const char* name, const char* value)
{
    // Both parts are checked before anything is appended, so headers is unchanged when this
    // throws.
    if (strpbrk(name, "\r\n") != nullptr || strpbrk(value, "\r\n") != nullptr) {
        CV_THROW(xInvalidWebRequest, "A response header may not hold a line break");
    }
    headers.AppendFormat("%s: %s\r\n", name, value);
}

void CVClient::SendRedirect(const CStr& location)
{
    // The location is sent percent-encoded ("/" kept): a name with spaces, quotes or line breaks
    // then still makes one valid header line, and the server decodes it back on the next request.
    CStr headers;
    AppendHeaderLine(headers, "Location", URLEncodeWorkaround(location, false, false));
    SendResponse(302, nullptr, nullptr, 0, headers, static_cast<int>(headers.Len()), 0);
}

// This undoes what ProcessRequest took off the path: prefix "/Work", path "/docs" and a recorded
// slash give "/Work/docs/". The prefix is added only if it matched, because otherwise the path was
// never shortened.
void CVClient::RedirectToCurrent()
{
    CStr location;
    if (m_PrefixMatched) {
        location = m_SkipPrefix;
    }
    location += m_RequestPath;
    if (m_TrailingSlash) {
        location += "/";
    }
    // The root without a prefix and without a recorded slash would give an empty location, so it
    // is sent as "/".
    if (location.IsEmpty()) {
        location = "/";
    }
    SendRedirect(location);
}
