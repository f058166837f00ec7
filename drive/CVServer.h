// CVServer and CVClient: the local web server of the user's online disks ("Web Access").
//
// CVServer is a DAVServer whose disks are registered under URL prefixes ("/" + the disk's display
// name); each connection is a CVClient, which maps the request path to a disk and the HTTP and
// WebDAV methods to the disk's operations, always through the Unicode-normalising CorvaneNorm.
// Browsers get HTML folder pages (with forms to upload a file, create a folder and delete
// entries), scripts an XML listing ("?format=xml"), WebDAV clients property answers and the
// usual file operations; downloads honour one byte range. Special pages live under "/~":
// "/~hello" (a test page), "/~operations" (the disk's operation report), "/~logentries" (the
// server's log, "?remove=1" empties it) and "/~publish" (public file sharing, CVPublish.cpp).
//
// Who may ask. Every local user, and every web page through a name it points at 127.0.0.1, can
// reach the port: a request is answered only when its Host names "127.0.0.1" or "localhost" with
// the port it came in on (403 otherwise), so that no foreign page reads the pages or the random
// value in them. Request actions a browser could be tricked into (deleting, creating a folder,
// publishing, the upload form's POST, emptying the log) carry the server's random value "rv=" in
// their query; a request without the right value is refused with xInvalidWebRequest "Possible
// CSRF request" before anything is done (CheckRandomValue). The WebDAV methods cannot come from
// a foreign page without a preflight this server never grants. User files are served with
// "X-Content-Type-Options: nosniff" and "Content-Security-Policy: sandbox": a stored page runs
// without scripts and outside the server's origin. Error answers name what failed, never where
// in the program.
//
// Every text that comes from a name, a path or a query is escaped where it goes into HTML or
// XML (EscapeHTML, XMLEncode), and a header value that would hold a CR or LF is refused
// (xInvalidWebRequest) instead of being sent.
//
// What it is not: a creator or starter of itself (its owner calls Listen or ListenLocal,
// RunAcceptLoop and Shutdown), nor an owner of the disks it serves.
//
// Threads: the registered disks and the log each carry their own lock and may change while
// connections are served. A CVClient belongs to its worker.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <vector>

#include "CStrMgr.h"
#include "DAVClient.h"
#include "DAVServer.h"
#include "VFastMutex.h"

class CorvaneAPI;
class CorvaneNorm;
class CVClient;
class CVException;
class DirectoryEntry;
class DirectoryList;
struct HTTPDataReceivedContext;

class CVServer : public DAVServer {
public:
    // The address ListenLocal listens on: the server is reachable from this machine only unless
    // its owner asks for another address through Listen.
    static const char* const kDefaultListenAddress;

    explicit CVServer(int maxLogEntries);
    ~CVServer() override;

    // A new CVClient with no disk.
    DAVClient* CreateClient() override;

    // Listen on kDefaultListenAddress.
    void ListenLocal(unsigned short port, SSL_CTX* ctx);
    // The port of the first listening socket (the one pages that point back at the server use),
    // 0 when the server does not listen.
    unsigned short GetListenPort() const;

    // Registers a disk (not owned) under `prefix` ("/" + a name, no trailing "/"). Entries are
    // kept longest prefix first; equal lengths keep their order of registration.
    void AddCorvane(CorvaneAPI* disk, const char* prefix);
    // Removes every entry of the disk.
    void RemoveCorvane(CorvaneAPI* disk);
    // The first entry whose prefix begins `path` and is followed there by "/" or the end: its
    // prefix and disk, true. Otherwise `prefix` is emptied, `disk` is the disk of the first
    // (longest) entry, null when there is none, and the result is false.
    bool CheckSkipPrefix(const char* path, CStr& prefix, CorvaneAPI*& disk);
    // Whether the disk is registered, under any prefix.
    bool HasCorvane(CorvaneAPI* disk);

    // Whether fewer than two other connections of the same IPv4 address are serving `path`.
    bool CheckRangeRequestAllowed(DAVClient* client, const char* path);

    // The random value ("rv=") that guards the page actions: 16 lower-case hexadecimal characters.
    const CStr& GetRandomValue() const { return m_RandomValue; }

    // Adds a line to the server's log (newest first); the log keeps at most the maximum + 1
    // entries, dropping the oldest.
    void AddLogEntry(time_t when, const CStr& text);
    // One line "<asctime without line end>|<text>\n" per entry, newest first; `clear` empties the
    // log afterwards.
    CStr GetLogData(bool clear);
    int GetLogEntryCount();

private:
    struct DiskListEntry {
        CorvaneAPI* disk;
        CStr prefix;
    };
    struct LogEntry {
        time_t when;
        CStr text;
    };

    CStr m_RandomValue;
    VFastMutex m_LogMutex;
    std::deque<LogEntry> m_LogEntries;  // newest first
    VFastMutex m_DiskMutex;
    std::vector<DiskListEntry> m_DiskEntries;  // longest prefix first
    int m_MaxLogEntries;
};

// The state of one download: the client, the file's time and the range asked for.
struct _GetInfo {
    CVClient* client;
    time_t lastModified;
    int64_t rangeStart;   // -1: no range
    int64_t rangeLength;  // -1: to the end of the file
    int64_t position;     // bytes of the file seen so far
};

class CVClient : public DAVClient {
public:
    // The product name on the HTML pages.
    static const char* const webAccessProductName;

    explicit CVClient(CorvaneAPI* disk = nullptr);
    ~CVClient() override;

    // Replaces the connection's decorator with one over `disk` (none for null).
    void SetCorvane(CorvaneAPI* disk);
    // The decorator of the current request's disk, or null.
    CorvaneNorm* GetCorvane() const { return m_Disk; }
    CVServer* Server() const;

    bool ProcessRequest() override;
    void OnGet() override;
    void OnPropFind() override;
    void OnPropPatch() override;
    void OnMkCol() override;
    void OnDelete() override;
    void OnPut() override;
    void OnCopy() override;
    void OnMove() override;
    void OnHead() override;
    void OnPost() override;

    // The GET pages under "/~"; true when the request was handled. `keepAlive` may be cleared.
    virtual bool CheckSpecialRequest(bool& keepAlive);
    // Picks the current request's disk from its path; when a prefix matched, the path continues
    // after it.
    virtual void CheckSkipPrefix();
    virtual const char* GetSkipPrefix();
    virtual int GetSkipPrefixLen();
    virtual void OnGetDirectoryListing();

    // The path of the current request as the handlers see it: after the prefix, without a
    // trailing "/". The empty path is the disk's root.
    const char* GetRequestPath() const { return m_RequestPath.GetString(); }
    bool PrefixMatched() const { return m_PrefixMatched; }
    bool HadTrailingSlash() const { return m_TrailingSlash; }

    // Cuts one final "/" of `path` and records whether there was one.
    void RemoveTrailingSlash(char* path);

    // The value of the query parameter `name` (without "="), URL-decoded with "+" as a space:
    // the name must start the query or follow a "&", so that "dir" is not found inside
    // "createdir". Empty when absent.
    CStr GetQueryParameter(const char* name) const;

    // Refuses (xInvalidWebRequest "Possible CSRF request") a request whose "rv=" query value is
    // not the server's random value. Every state-changing page action calls it first.
    void CheckRandomValue();

    // Turns a failure into an answer; true when the connection may carry another request.
    bool HandleProcessRequestException(CVException& e);

    CStr BuildGetDirectoryResponseString(DirectoryList* listing);
    CStr BuildXMLGetDirectoryResponseString(DirectoryList* listing);
    // 302 to the current folder or file, with the prefix.
    void RedirectToCurrent();
    void OnGetData(const char* data, int length, int64_t fileSize, time_t lastModified, _GetInfo* info);
    // URLEncode keeping letters, digits, "-_.!~*'()" and, unless `encodeSlash`, "/"; lower-case
    // hexadecimal digits.
    static CStr URLEncodeWorkaround(const char* text, bool spaceAsPlus, bool encodeSlash);
    // `text` with &, <, >, " and ' replaced by character references, for HTML text and
    // attribute values.
    static CStr EscapeHTML(const char* text);
    // Sends one response header line after checking that neither name nor value holds a CR or
    // LF (xInvalidWebRequest otherwise). Appends "name: value\r\n" to `headers`.
    static void AppendHeaderLine(CStr& headers, const char* name, const char* value);
    void BuildResponseString(CStr& out, const char* host, DirectoryEntry* entry);
    void SendPropFindResponse(DirectoryList* listing);
    void OnCopyOrMove(bool move);

    // Public file sharing: a GET of "/~publish" (also after a prefix) or with "publish=1". The
    // caller has checked the random value already. Always answers the request; returns true.
    // Defined with the sharing code (CVPublish.cpp).
    bool HandlePublishFiles();

private:
    // Sends a 302 to `location` (a path on this server).
    void SendRedirect(const CStr& location);
    // The current request's disk; throws xNotConfigured when no disk is registered.
    CorvaneNorm* RequireDisk();

    CStr m_SkipPrefix;
    bool m_PrefixMatched;
    bool m_TrailingSlash;
    CorvaneNorm* m_Disk;  // owned
    // The current request's path after the prefix, without a trailing "/".
    CStr m_RequestPath;
};

// The data callback of the disk's ReadFile for downloads: the context's user data is a _GetInfo.
void OnGetDataStub(const char* data, int length, const HTTPDataReceivedContext& context);

// Fills a page template whose repeated part lies between two markers: StartTemplate copies the
// page up to the repeated part, each IterateTemplate appends the part with "%%%key%%%" replaced
// by the key's value (key/value text), FinishTemplate appends the rest. Values are inserted as
// given: the caller escapes them.
class HTMLTemplateHelper {
public:
    explicit HTMLTemplateHelper(CStr& output);
    void StartTemplate(const char* page, const char* startMarker, const char* endMarker);
    void IterateTemplate(const CStr& values);
    void FinishTemplate();

private:
    CStr m_Template;
    CStr& m_Output;
    int m_RepeatStart;
    int m_RepeatEnd;
};

// The built-in folder page.
extern const char* const http_index;
