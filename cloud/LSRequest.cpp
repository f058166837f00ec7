// LSRequest: requests of the Loftstore object store (see LSRequest.h).
#include "LSRequest.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "CVException.h"
#include "VelmorEncoding.h"
#include "VelmorTime.h"
#include "VelmorXML.h"

namespace {

// Turns object, bucket and listing operations into HTTPS requests to a storage host. SetLoginInfo
// has to come first, since it fills the host, path and token the requests use, and SetBucket has
// to name the container before object calls. Requests run inside DoRequestWithRetry, or
// StreamRange for a byte range, with their headers built inside the repeated function; a status
// the operation does not accept becomes an exception. Listing bodies pass through
// PrepareListingText, the XML parser and UnescapeText before names reach a callback or list.
// Deleting a full bucket combines the listing with DeleteFile.
const int kRetries = 4;
const int kReadTimeoutSeconds = 20;
const int kWriteTimeoutSeconds = 180;
const int kListTimeoutSeconds = 20;
// Used twice in GetObjectListCB: as the smallest limit to ask for and as the element count that
// marks a full page. Both uses have to change together, or a listing could end after its first
// page.
const int kPageSize = 500;
const int kDeleteAttempts = 11;

// "/" is in this set so that an object name such as "a/b" keeps its separators in the request
// path. In a query value the same name becomes "a%2fb".
const char kSafeCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.!~*'()/";
// The same without "/", for listing parameters.
const char kQuerySafeCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.!~*'()";
const char kHexLower[] = "0123456789abcdef";

CStr EncodePathName(const char* name)
{
    return URLEncode(name, false, false, kSafeCharacters, kHexLower);
}

// A missing child gives null instead of an error, which lets the listing loops skip an incomplete
// entry and carry on with the next.
const char* ChildText(VXMLElement* parent, const char* name)
{
    VXMLElement* child = parent->GetChildByName(name);
    return child != nullptr ? child->GetData() : nullptr;
}

// Names on the store may hold any byte but NUL, and its XML listings carry them raw. Two kinds
// of byte would break the parse or change a name:
//
//   CR                      folded into LF by the parser: sent as the character reference
//                           "&#x0d;", which survives
//   other control bytes     (below 0x20 but tab and LF) not allowed in XML, not even as
//                           character references: sent as kEscape followed by '@' + byte
//                           ('A' for 0x01 ... '_' for 0x1F), and kEscape itself as kEscape '0'
//
// kEscape is a private-use character that a well-formed listing text may hold, so it is escaped
// as well; UnescapeText undoes both on every text taken from the document.
const char kEscape[] = "\xEE\x80\x80";  // U+E000
// sizeof counts the closing NUL, so this is 4 - 1 = 3, the number of UTF-8 bytes in the escape
// character.
const size_t kEscapeLength = sizeof(kEscape) - 1;

// Carriage return is left out because PrepareListingText gives it a different replacement, the
// character reference.
bool NeedsEscape(unsigned char byte)
{
    return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
}

// Copies runs of ordinary bytes in one piece and breaks off only at a byte that needs replacing.
// plainStart is the first byte not yet copied. For the bytes "a", 0x01, "b" the result is "a",
// kEscape, "A", "b", because '@' + 1 is 'A'. The body must end in NUL, since its length comes from
// strlen.
CStr PrepareListingText(const char* body)
{
    const size_t length = strlen(body);
    CStr text;
    // Leaves some room for replacements, which are longer than what they replace: a body of 1600
    // bytes asks for 1600 + 100 + 16 = 1716.
    text.Buffer(static_cast<unsigned>(length + length / 16 + 16));
    size_t plainStart = 0;
    for (size_t at = 0; at < length; ++at) {
        const unsigned char byte = static_cast<unsigned char>(body[at]);
        const bool escape = byte == '\r' || NeedsEscape(byte);
        const bool escapeCharacter = !escape && byte == static_cast<unsigned char>(kEscape[0]) &&
                                     strncmp(body + at, kEscape, kEscapeLength) == 0;
        if (!escape && !escapeCharacter) {
            continue;
        }
        text.CoreAddChars(body + plainStart, static_cast<unsigned>(at - plainStart));
        if (byte == '\r') {
            text += "&#x0d;";
        } else if (escape) {
            text += kEscape;
            text += static_cast<char>('@' + byte);
        } else {
            text += kEscape;
            text += '0';
            // Steps over two of the three bytes of the escape character; the loop's own increment
            // takes the third. plainStart is set after this, so none of the three is copied a
            // second time.
            at += kEscapeLength - 1;
        }
        plainStart = at + 1;
    }
    text.CoreAddChars(body + plainStart, static_cast<unsigned>(length - plainStart));
    return text;
}

// Reverses the kEscape codes. Carriage returns need nothing here, as the parser has already
// resolved their character references. It must run once on each text: a second pass could take a
// restored escape character and the byte after it for a code.
CStr UnescapeText(const char* text)
{
    if (strstr(text, kEscape) == nullptr) {
        return CStr(text);
    }
    CStr out;
    for (const char* at = text; *at != 0; ++at) {
        if (strncmp(at, kEscape, kEscapeLength) == 0) {
            const char code = at[kEscapeLength];
            if (code == '0') {
                out += kEscape;
                at += kEscapeLength;
                continue;
            }
            // 'A' to '_' give back 0x01 to 0x1F: '_' is 0x5F, and 0x5F - 0x40 = 0x1F. '0' lies
            // below '@', so the two kinds of code cannot be confused. Any other byte after kEscape
            // leaves the text as it stands.
            if (code > '@' && code <= '_') {
                out += static_cast<char>(code - '@');
                at += kEscapeLength;
                continue;
            }
        }
        out += *at;
    }
    return out;
}

// Parses an XML answer; the root element, or a throw.
VXMLElement* ParseRoot(VXMLDoc& document, const CStr& text)
{
    if (!document.ParseDocument(text, true)) {
        CV_THROW_FORMAT(xXMLParseFailed, "XML Parse Error: %s", document.GetErrorString());
    }
    // The element belongs to the caller's document, so that document has to stay alive for as long
    // as the element or its children are read.
    VXMLElement* root = document.GetRootElement();
    if (root == nullptr) {
        CV_THROW(xBadXML, "");
    }
    return root;
}

// Listing callback behind GetObjectList; context is the list that receives the entries. It returns
// true in each case, so it does not end a listing early.
bool AppendObject(FoundObjectType type, const char* name, int64_t size, int64_t modified, const char*, void* context)
{
    if (type == FoundObject) {
        static_cast<FoundFileList*>(context)->PutRear(new VFoundFile(name, false, size, modified));
    }
    return true;
}

struct DeleteAllContext {
    LSRequest* request;
};

// Listing callback that deletes each object as it is reported. A failed delete is tried again
// after 1 s, then 2 s, up to 10 s after the tenth failure, 55 s of waiting in all; the eleventh
// failure is rethrown and ends the listing. These attempts come on top of the retries inside
// DeleteFile.
bool DeleteOne(FoundObjectType type, const char* name, int64_t, int64_t, const char*, void* context)
{
    if (type == FoundCommonPrefix) {
        return true;
    }
    LSRequest& request = *static_cast<DeleteAllContext*>(context)->request;
    for (int attempt = 1;; ++attempt) {
        try {
            // Through the virtual slot, so that a locking wrapper takes part.
            request.DeleteFile(name);
            return true;
        } catch (CVException& e) {
            if (attempt >= kDeleteAttempts) {
                CV_RETHROW(e);
            }
            HTTPSleepMs(static_cast<unsigned>(attempt) * 1000);
        }
    }
}

}  // namespace

// Bucket entries reuse the file type: the total bytes go in the size, the object count in nLinks,
// and the modification time is 0. The caller owns the returned object.
VFoundFile* NewLSFoundBucket(const char* name, int64_t bytes, int objectCount)
{
    VFoundFile* bucket = new VFoundFile(name, false, bytes, 0);
    bucket->nLinks = objectCount;
    return bucket;
}

const char* const LSRequest::kTarnlinkHostPrefix = "tarnlink.";

CStr LSRequest::EncodeQueryValue(const char* value)
{
    return URLEncode(value, true, true, kQuerySafeCharacters, kHexLower);
}

LSRequest::LSRequest()
{
    http.verifyHost = true;
}

LSRequest::~LSRequest() = default;

// Null arguments count as empty strings. The scheme is put in front before splitting, so
// storageURL must come without one. With useTarnlink the prefix goes on the host alone and the
// path is unchanged.
void LSRequest::SetLoginInfo(const char* storageURL, const char* token, bool useTarnlink)
{
    storageToken = token != nullptr ? token : "";
    useSSL = true;
    CStr url("https://");
    url += storageURL != nullptr ? storageURL : "";
    CStr host;
    CStr path;
    bool https = true;
    VelmorHTTP::SplitURL(url, host, path, https);
    if (useTarnlink) {
        CStr prefixed(kTarnlinkHostPrefix);
        prefixed += host;
        host = prefixed;
    }
    storageHost = host;
    storagePath = path;
}

// The argument is ignored: SetLoginInfo sets useSSL to true and the requests here are sent over
// HTTPS.
void LSRequest::SetUseSSL(bool) {}

void LSRequest::SetBucket(const char* name, bool)
{
    container = name != nullptr ? name : "";
}

bool LSRequest::IsBucketUS(const char*)
{
    return true;
}

// Takes the adjusted time at the moment of the call. Callers therefore call it inside the retried
// function, so that a later attempt carries a new date and picks up a clock correction made in
// between. extraHeaders must end its last line with CRLF, because Content-Type may be appended
// directly after it. The search for an existing Content-Type is case-sensitive.
CStr LSRequest::GetHeaders(const char* extraHeaders) const
{
    char date[64];
    TimeToHTTPTime(GetAdjustedTime(), date);
    CStr headers;
    headers.Format("Date: %s\r\nX-Storage-Token: %s\r\n%s", date, storageToken.GetString(),
                   extraHeaders != nullptr ? extraHeaders : "");
    if (extraHeaders == nullptr || strstr(extraHeaders, "Content-Type:") == nullptr) {
        headers += "Content-Type: application/octet-stream\r\n";
    }
    return headers;
}

// Callers that hand the host to the HTTP client separately pass withHost as false and get only the
// path. Only the object name is encoded; the storage path and container go in as they are.
CStr LSRequest::GetRequestPath(const char* objectName, bool withHost) const
{
    CStr path;
    if (withHost) {
        path.Format("https://%s", storageHost.GetString());
    }
    CStr tail;
    tail.Format("%s/%s/%s", storagePath.GetString(), container.GetString(), EncodePathName(objectName).GetString());
    path += tail;
    return path;
}

// Adds one rule to the base class's retry: a 404 is worth another attempt as long as no body bytes
// were sent. This also covers reads and HEAD requests, so a missing object may be asked for more
// than once before its 404 reaches the caller. Other cases are left to shouldRetry, and without
// one the answer is no.
void LSRequest::DoRequestWithRetry(const std::function<void()>& request, VelmorHTTPResult& result, uint8_t retries,
                                   const std::function<bool(uint8_t)>& shouldRetry)
{
    BaseStorageRequest::DoRequestWithRetry(request, result, retries, [&](uint8_t attempt) {
        // An upload that has taken bytes from its source cannot send them again (sources do not
        // rewind): its 404 is final rather than a retry that fails for want of data after a
        // second PUT has reached the store.
        if (result.status == 404 && result.bytesSent == 0) {
            return true;
        }
        return shouldRetry ? shouldRetry(attempt) : false;
    });
}

int64_t LSRequest::ReadFile(const char* name, HTTPDataReceivedCallback onDataReceived, HTTPHeadersCallback onHeaders,
                            void* context, int64_t rangeStart)
{
    CV_ASSERT(onDataReceived != nullptr);
    CStr path = GetRequestPath(name, false);
    VelmorHTTPResult result;
    DoRequestWithRetry(
        [&]() {
            CStr headers = GetHeaders(nullptr);
            http.Stream(result, true, storageHost, path, headers, rangeStart, onDataReceived, onHeaders, context,
                        nullptr, nullptr, kReadTimeoutSeconds);
        },
        result, kRetries);
    if (!result.IsSuccess()) {
        STORAGE_THROW_BAD_RESULT(result);
    }
    ReportBandwidth(BandwidthRead, result.bytesReceived);
    // With a later start the received MD5 covers only the tail of the object, so it is compared
    // with the headers only when the read began at byte 0.
    if (rangeStart == 0) {
        VerifyEtagHeaders(result.headers, result.receivedMD5, nullptr);
    }
    return GetLastModifiedTimeFromHeaders(result.headers);
}

// Supplies only the request itself. StreamRange provides the extra headers, the callbacks and the
// result for it, and its return value is passed on. The start offset given to Stream stays 0, so
// the offset is not applied there as well.
int64_t LSRequest::ReadFileRange(const char* name, HTTPDataReceivedCallback onDataReceived,
                                 HTTPHeadersCallback onHeaders, void* context, int64_t begin, int64_t end,
                                 const char* version)
{
    const CStr path = GetRequestPath(name, false);
    return StreamRange(
        [&](const CStr& extraHeaders, HTTPDataReceivedCallback onData, HTTPHeadersCallback onAnswer, void* answer,
            VelmorHTTPResult& result) {
            CStr headers = GetHeaders(extraHeaders);
            http.Stream(result, true, storageHost, path, headers, 0, onData, onAnswer, answer, nullptr, nullptr,
                        kReadTimeoutSeconds);
        },
        onDataReceived, onHeaders, context, begin, end, version);
}

// The source is read forward only, so an upload that has already taken data does not get a second
// try on a 404. The MD5 of the sent bytes is checked against the answer's headers before success
// is reported. Without wantModifiedTime the return value is 0.
int64_t LSRequest::WriteFile(const char* name, int64_t length, HTTPDataSourceCallback dataSource, void* sourceContext,
                             bool wantModifiedTime, const char* extraHeaders, CStr* etagOut)
{
    CStr path = GetRequestPath(name, false);
    VelmorHTTPResult result;
    DoRequestWithRetry(
        [&]() {
            CStr headers = GetHeaders(extraHeaders);
            http.Put(result, true, storageHost, path, headers, length, dataSource, sourceContext, 0,
                     kWriteTimeoutSeconds, false, nullptr, nullptr);
        },
        result, kRetries);
    if (!result.IsSuccess()) {
        STORAGE_THROW_BAD_RESULT(result);
    }
    ReportBandwidth(BandwidthWrite, result.bytesSent);
    VerifyEtagHeaders(result.headers, result.sentMD5, etagOut);
    return wantModifiedTime ? GetLastModifiedTimeFromHeaders(result.headers) : 0;
}

int64_t LSRequest::UploadEmptyFile(const char* name, bool wantModifiedTime)
{
    try {
        return WriteFile(name, 0, nullptr, nullptr, wantModifiedTime, nullptr, nullptr);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// A 404 counts as success because the object is already gone. That also makes a repeated delete
// harmless when an earlier attempt worked but its answer was lost.
void LSRequest::DeleteFile(const char* name)
{
    CStr path = GetRequestPath(name, false);
    VelmorHTTPResult result;
    DoRequestWithRetry(
        [&]() {
            CStr headers = GetHeaders(nullptr);
            http.Delete(result, true, storageHost, path, headers);
        },
        result, kRetries);
    if (!result.IsSuccess() && result.status != 404) {
        STORAGE_THROW_BAD_RESULT(result);
    }
}

namespace {

// Leaves the status to its callers, because they treat a 404 differently: GetFileHeaders throws,
// CheckObjectExists returns false, GetLastModifiedTime returns -1 and GetObjectEtag returns an
// empty string.
void HeadObject(LSRequest& request, VelmorHTTP& client, const CStr& host, const CStr& path, VelmorHTTPResult& result)
{
    request.DoRequestWithRetry(
        [&]() {
            CStr headers = request.GetHeaders(nullptr);
            client.Head(result, true, host, path, headers);
        },
        result, kRetries);
}

}  // namespace

CStr LSRequest::GetFileHeaders(const char* name)
{
    VelmorHTTPResult result;
    HeadObject(*this, http, storageHost, GetRequestPath(name, false), result);
    if (!result.IsSuccess()) {
        STORAGE_THROW_BAD_RESULT(result);
    }
    return result.headers;
}

// For a missing object the result is -1 with a size of 0, and etag keeps its old value. An answer
// without an Etag header is no error here, unlike in GetObjectEtag.
int64_t LSRequest::GetLastModifiedTime(const char* name, int64_t* size, CStr* etag)
{
    VelmorHTTPResult result;
    HeadObject(*this, http, storageHost, GetRequestPath(name, false), result);
    if (result.status == 404) {
        if (size != nullptr) {
            *size = 0;
        }
        return -1;
    }
    if (!result.IsSuccess()) {
        STORAGE_THROW_BAD_RESULT(result);
    }
    if (size != nullptr) {
        *size = GetContentLengthFromHeaders(result.headers);
    }
    if (etag != nullptr) {
        VelmorHTTP::ExtractEtagHeader(result.headers, *etag);
    }
    return GetLastModifiedTimeFromHeaders(result.headers);
}

// An empty result means the object does not exist. An existing object without an Etag throws
// instead, so that the two cases stay apart. modifiedTime is written only on success.
CStr LSRequest::GetObjectEtag(const char* name, int64_t* modifiedTime)
{
    CStr path = GetRequestPath(name, false);
    VelmorHTTPResult result;
    HeadObject(*this, http, storageHost, path, result);
    if (result.status == 404) {
        return CStr();
    }
    if (!result.IsSuccess()) {
        STORAGE_THROW_BAD_RESULT(result);
    }
    CStr etag;
    if (!VelmorHTTP::ExtractEtagHeader(result.headers, etag)) {
        CV_THROW_FORMAT(xMissingContentVerification, "File missing Etag header: %s", path.GetString());
    }
    if (modifiedTime != nullptr) {
        *modifiedTime = GetLastModifiedTimeFromHeaders(result.headers);
    }
    return etag;
}

bool LSRequest::CheckObjectExists(const char* name)
{
    VelmorHTTPResult result;
    HeadObject(*this, http, storageHost, GetRequestPath(name, false), result);
    if (result.status == 404) {
        return false;
    }
    if (!result.IsSuccess()) {
        STORAGE_THROW_BAD_RESULT(result);
    }
    return true;
}

// Returns false only when the callback asks to stop. marker, objectElements and delivered are
// updated in place: marker ends as the last named entry, in unescaped form, ready to be encoded
// for the next request.
bool LSRequest::ReadListingPage(const char* body, StorageListingCallback callback, void* context, CStr& marker,
                                int& objectElements, int& delivered)
{
    VXMLDoc document;
    VXMLElement* root = ParseRoot(document, PrepareListingText(body));
    for (VXMLElement* child = root->children.GetFirst(); child != nullptr; child = root->children.NextItem(child)) {
        if (child->name != "object") {
            continue;
        }
        // Counted before the entry is checked. If incomplete entries were left out, a full page
        // holding one of them would count 499 and be taken for the last page.
        ++objectElements;
        const char* name = ChildText(child, "name");
        const char* modified = ChildText(child, "last_modified");
        const char* bytes = ChildText(child, "bytes");
        const char* hash = ChildText(child, "hash");
        if (name == nullptr) {
            continue;
        }
        // The next page starts after every named entry, delivered or not: a page of entries
        // that are all incomplete still moves the listing on.
        CStr plainName = UnescapeText(name);
        marker = plainName;
        if (modified == nullptr || bytes == nullptr || hash == nullptr) {
            continue;
        }
        ++delivered;
        if (!callback(FoundObject, plainName, strtoll(bytes, nullptr, 10), ISOTimeToTime(modified), UnescapeText(hash),
                      context)) {
            return false;
        }
    }
    return true;
}

// Fetches page after page, each starting after the marker the previous one left. The caller's
// marker and delimiter are ignored, so the listing is flat and starts at the beginning. A maxCount
// of 0 means no cap. A small cap is checked only between pages: with maxCount 10 the request still
// asks for 500, and the callback may run for the whole page.
void LSRequest::GetObjectListCB(const char* prefix, StorageListingCallback callback, void* context, CStr*, int maxCount,
                                const char*)
{
    int64_t totalReceived = 0;
    try {
        CStr marker;
        int delivered = 0;
        const int limit = maxCount >= kPageSize ? maxCount : kPageSize;
        const CStr encodedPrefix = EncodeQueryValue(prefix != nullptr ? prefix : "");
        for (;;) {
            CStr path;
            path.Format("%s/%s?format=xml&limit=%d&marker=%s&prefix=%s", storagePath.GetString(), container.GetString(),
                        limit, EncodeQueryValue(marker).GetString(), encodedPrefix.GetString());
            VelmorHTTPResult result;
            DoRequestWithRetry(
                [&]() {
                    CStr headers = GetHeaders(nullptr);
                    http.Get(result, true, storageHost, path, headers, kListTimeoutSeconds);
                },
                result, kRetries);
            if (!result.IsSuccess()) {
                STORAGE_THROW_BAD_RESULT(result);
            }
            // The page is kept in the result, not streamed: its size is the body's.
            totalReceived += result.body.GetLength();
            int objectElements = 0;
            // ReadListingPage overwrites marker, so the value this page was requested with is kept
            // for the progress check below.
            const CStr pageMarker = marker;
            bool goOn = ReadListingPage(result.body, callback, context, marker, objectElements, delivered);
            // With maxCount 0 and 1200 objects the pages hold 500, 500 and 200, and the third ends
            // the loop. With exactly 1000 objects a third, empty page ends it.
            if (!goOn || objectElements != kPageSize || (maxCount != 0 && delivered >= maxCount)) {
                break;
            }
            CheckListingProgress(pageMarker, marker);
        }
        ReportBandwidth(BandwidthRead, totalReceived);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// On success the caller takes over the list and its entries. On failure the entries gathered so
// far are cleared before the exception goes on, so a partial list is not returned.
FoundFileList* LSRequest::GetObjectList(const char* prefix, CStr* marker, int maxCount, const char* delimiter)
{
    std::unique_ptr<FoundFileList> list(new FoundFileList);
    try {
        GetObjectListCB(prefix, AppendObject, list.get(), marker, maxCount, delimiter);
    } catch (CVException& e) {
        list->Clear(true);
        CV_RETHROW(e);
    }
    return list.release();
}

// Makes a single request for the account's storage path, without paging. Entries lacking a name,
// byte total or count are skipped. Ownership of the list passes to the caller, as with
// GetObjectList.
FoundFileList* LSRequest::GetBucketList()
{
    std::unique_ptr<FoundFileList> list(new FoundFileList);
    try {
        CStr path;
        path.Format("%s?format=xml", storagePath.GetString());
        VelmorHTTPResult result;
        DoRequestWithRetry(
            [&]() {
                CStr headers = GetHeaders(nullptr);
                http.Get(result, true, storageHost, path, headers, kListTimeoutSeconds);
            },
            result, kRetries);
        if (!result.IsSuccess()) {
            STORAGE_THROW_BAD_RESULT(result);
        }
        ReportBandwidth(BandwidthRead, result.bytesReceived);
        VXMLDoc document;
        VXMLElement* root = ParseRoot(document, PrepareListingText(result.body));
        for (VXMLElement* child = root->children.GetFirst(); child != nullptr; child = root->children.NextItem(child)) {
            if (child->name != "container") {
                continue;
            }
            const char* name = ChildText(child, "name");
            const char* bytes = ChildText(child, "bytes");
            const char* count = ChildText(child, "count");
            if (name == nullptr || bytes == nullptr || count == nullptr) {
                continue;
            }
            list->PutRear(NewLSFoundBucket(UnescapeText(name), strtoll(bytes, nullptr, 10), atoi(count)));
        }
    } catch (CVException& e) {
        list->Clear(true);
        CV_RETHROW(e);
    }
    return list.release();
}

// Fetches the whole bucket list and compares names exactly, including case. It does not change the
// selected bucket.
bool LSRequest::CheckBucketExists(const char* name)
{
    std::unique_ptr<FoundFileList> list(GetBucketList());
    bool found = false;
    for (VFoundFile* item = list->GetFirst(); item != nullptr; item = list->NextItem(item)) {
        if (strcmp(item->fileName, name) == 0) {
            found = true;
        }
    }
    list->Clear(true);
    return found;
}

// Creates the container with an empty PUT on its path; the second argument is ignored. The bucket
// is selected before the request, so it stays selected even if the creation throws.
void LSRequest::CreateAndSetBucket(const char* name, const char*)
{
    SetBucket(name, false);
    CStr path;
    path.Format("%s/%s", storagePath.GetString(), container.GetString());
    VelmorHTTPResult result;
    DoRequestWithRetry(
        [&]() {
            CStr headers = GetHeaders(nullptr);
            http.Put(result, true, storageHost, path, headers, 0, nullptr, nullptr, 0, kWriteTimeoutSeconds, false,
                     nullptr, nullptr);
        },
        result, kRetries);
    if (!result.IsSuccess()) {
        STORAGE_THROW_BAD_RESULT(result);
    }
}

void LSRequest::DeleteEmptyBucket()
{
    CStr path;
    path.Format("%s/%s", storagePath.GetString(), container.GetString());
    VelmorHTTPResult result;
    DoRequestWithRetry(
        [&]() {
            CStr headers = GetHeaders(nullptr);
            http.Delete(result, true, storageHost, path, headers);
        },
        result, kRetries);
    if (!result.IsSuccess() && result.status != 404) {
        STORAGE_THROW_BAD_RESULT(result);
    }
}

// A bucket that does not exist is no error and leaves the current selection alone. Otherwise the
// bucket must be selected before the listing, since both DeleteFile and DeleteEmptyBucket work on
// the selected one. The bucket goes last, after its objects; if an object cannot be deleted, the
// exception leaves the bucket in place.
void LSRequest::DeleteBucketAndContents(const char* name)
{
    if (!CheckBucketExists(name)) {
        return;
    }
    SetBucket(name, false);
    DeleteAllContext context{this};
    GetObjectListCB("", DeleteOne, &context, nullptr, 0, nullptr);
    DeleteEmptyBucket();
}
