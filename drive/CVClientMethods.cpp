// The HTTP and WebDAV method handlers of the online-disk web server's connection: downloads with
// one byte range, uploads (PUT and the listing's form), folder actions of the pages, WebDAV
// copies, moves and property answers.
#include <string.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "CVException.h"
#include "CVExceptionReport.h"
#include "CVServer.h"
#include "CorvaneNorm.h"
#include "CorvaneSupport.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorFileTypes.h"
#include "VelmorTime.h"
#include "VelmorXML.h"

namespace {

// Sent with every user file: a stored page or image is shown as the file it is (no guessing of
// another type from its bytes) and runs in a sandbox without scripts and outside the server's
// origin, so an uploaded page can neither read the server's pages nor act with its value.
const char kUserContentHeaders[] = "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\n";

// Whether a folder name from the page's form may be created: not empty, not "." or "..", and
// none of the characters other systems cannot hold in a name.
bool IsValidNewFolderName(const char* name)
{
    if (name == nullptr || name[0] == 0 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        return false;
    }
    return strpbrk(name, "/\\:?*\"<>") == nullptr;
}

// A name for a file uploaded through the form: the same rules without the characters that the
// client's own file system allowed in it.
bool IsValidUploadName(const char* name)
{
    return name[0] != 0 && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Whether the last name of a path is ".DS_Store", the folder-view file another system scatters
// into every folder it shows; "notes.DS_Store.txt" or a folder of that name elsewhere in the
// path is a file like any other.
bool IsFolderViewFile(const char* path)
{
    const char* slash = strrchr(path, '/');
    return strcmp(slash != nullptr ? slash + 1 : path, ".DS_Store") == 0;
}

// The data source of a PUT whose body does not tell its own length (chunked or deflated): it
// hands the disk at most the announced size and, once that size is reached, makes sure the body
// ends there. A body that goes on fails the write inside the disk's own call, before the disk
// commits anything, instead of leaving a cut-off file stored.
struct AnnouncedLengthSource {
    CVClient* client;
    int64_t remaining;
    bool overlong;

    static bool Read(char* buffer, int* got, int maxLength, void* context)
    {
        AnnouncedLengthSource* self = static_cast<AnnouncedLengthSource*>(context);
        *got = 0;
        if (self->remaining <= 0 || maxLength <= 0) {
            self->CheckBodyEnds();
            return false;
        }
        const int ask = self->remaining < maxLength ? static_cast<int>(self->remaining) : maxLength;
        if (!self->client->GetSocketData(buffer, got, ask, DAVClient::kSocketTimeoutSeconds)) {
            return false;
        }
        self->remaining -= *got;
        if (self->remaining == 0) {
            self->CheckBodyEnds();
        }
        return true;
    }

    void CheckBodyEnds()
    {
        char extra[1];
        int got = 0;
        if (!overlong && client->GetSocketData(extra, &got, 1, DAVClient::kSocketTimeoutSeconds)) {
            overlong = true;
        }
        if (overlong) {
            CV_THROW(xInvalidHTTPRequest, "The request body is longer than X-Expected-Entity-Length");
        }
    }
};

// "/" + the URL-encoded path without its first character, space as "%20" and "/" kept; "" for
// the root.
CStr EncodedEntryPath(const char* path)
{
    CStr out;
    if (path[0] != 0) {
        out = "/";
        out += CVClient::URLEncodeWorkaround(path + 1, false, false);
    }
    return out;
}

// The first text of an element, or null.
const char* ElementText(VXMLDoc& document, const char* path)
{
    VXMLElement* element = document.GetElementByPath(path);
    return element != nullptr ? element->GetData() : nullptr;
}

// A data source that hands out the bytes already read first, then the connection's body.
struct PrefetchedSource {
    CVClient* client;
    const char* data;
    int length;
    int offset;
};

bool PrefetchedSourceStub(char* buffer, int* got, int maxLength, void* context)
{
    PrefetchedSource* source = static_cast<PrefetchedSource*>(context);
    if (source->offset < source->length) {
        const int count = std::min(maxLength, source->length - source->offset);
        memcpy(buffer, source->data + source->offset, static_cast<size_t>(count));
        source->offset += count;
        *got = count;
        return true;
    }
    return GetSocketDataStub(buffer, got, maxLength, source->client);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// GET and HEAD

void CVClient::OnGet()
{
    CorvaneNorm* disk = RequireDisk();
    const char* path = m_RequestPath.GetString();
    if (GetQueryStringIntValue("delete=", 0) == 1) {
        CheckRandomValue();
        if (path[0] == 0) {
            SendError(403, "The root folder of an online disk cannot be deleted");
            return;
        }
        disk->Delete(path, 0, nullptr);
        CStr location;
        if (m_PrefixMatched) {
            location = m_SkipPrefix;
        }
        location += GetBucketParentDirectory(path, true);
        location += "/";
        SendRedirect(location);
        return;
    }
    if (GetQueryStringIntValue("createdir=", 0) == 1) {
        CheckRandomValue();
        const CStr name = GetQueryParameter("dir");
        if (!IsValidNewFolderName(name)) {
            SendError(412, "Invalid directory name");
            return;
        }
        CStr folder(path);
        folder += "/";
        folder += name;
        disk->CreateDirectory(folder, 0);
        RedirectToCurrent();
        return;
    }
    if (GetQueryStringIntValue("publish=", 0) == 1) {
        CheckRandomValue();
        HandlePublishFiles();
        return;
    }
    if (m_TrailingSlash) {
        OnGetDirectoryListing();
        return;
    }

    std::unique_ptr<DirectoryEntry> entry(disk->GetDirectoryEntry(path));
    if (entry == nullptr) {
        SendError(404, nullptr);
        return;
    }
    if (entry->isDirectory) {
        // A folder asked for without its final "/": its page, at the address the page's
        // relative links work from.
        m_TrailingSlash = true;
        RedirectToCurrent();
        return;
    }
    _GetInfo info;
    info.client = this;
    info.lastModified = static_cast<time_t>(entry->GetLocalModifiedTime(entry->modifiedTime));
    info.rangeStart = -1;
    info.rangeLength = -1;
    info.position = 0;
    const char* range = GetHeader("Range", nullptr);
    if (range != nullptr) {
        const char* equals = strchr(range, '=');
        if (equals != nullptr && strchr(range, ',') == nullptr && equals[1] != '-') {
            char* end = nullptr;
            const long long start = strtoll(equals + 1, &end, 10);
            if (end != equals + 1 && *end == '-' && start >= 0) {
                const char* last = end + 1;
                if (*last == 0) {
                    info.rangeStart = start;
                } else {
                    char* lastEnd = nullptr;
                    const long long lastByte = strtoll(last, &lastEnd, 10);
                    // A range whose end comes before its start is not one: the whole file goes.
                    // An end at the largest number (or beyond it, which strtoll saturates to)
                    // reaches the end of any file; its length would not fit.
                    if (lastEnd != last && *lastEnd == 0 && lastByte >= start) {
                        info.rangeStart = start;
                        info.rangeLength = lastByte - start < INT64_MAX ? lastByte - start + 1 : -1;
                    }
                }
            }
        }
        if (info.rangeStart >= 0 && Server() != nullptr &&
            !Server()->CheckRangeRequestAllowed(this, GetCurrentPath())) {
            SendError(500, "Too many simultaneous range requests");
            return;
        }
    }
    if (IsFolderViewFile(path)) {
        SendError(404, nullptr);
        return;
    }
    disk->ReadFile(path, OnGetDataStub, &info, false, false, 0);
    if (!WasResponseSent()) {
        SendResponse(200, "application/octet-stream", nullptr, 0, nullptr, -1, info.lastModified);
    }
}

void OnGetDataStub(const char* data, int length, const HTTPDataReceivedContext& context)
{
    _GetInfo* info = static_cast<_GetInfo*>(context.userData);
    info->client->OnGetData(data, length, context.totalLength, info->lastModified, info);
}

void CVClient::OnGetData(const char* data, int length, int64_t fileSize, time_t lastModified, _GetInfo* info)
{
    if (!WasResponseSent()) {
        const char* type = GetMimeTypeForFile(m_RequestPath);
        if (info->rangeStart < 0) {
            SendResponse(200, type, nullptr, fileSize, kUserContentHeaders, -1, lastModified);
        } else {
            // A range that starts at or beyond the end holds no byte of the file.
            if (info->rangeStart >= fileSize) {
                CStr headers;
                headers.Format("Content-Range: bytes */%ld\r\n", static_cast<long>(fileSize));
                SendResponse(416, nullptr, nullptr, 0, headers, static_cast<int>(headers.Len()), 0);
                CV_THROW_FORMAT(xInvalidHTTPRange, "Requested start offset %ld is greater than file size %ld",
                                static_cast<long>(info->rangeStart), static_cast<long>(fileSize));
            }
            // Compared as what is left of the file: rangeStart + rangeLength could overflow.
            if (info->rangeLength < 0 || info->rangeLength > fileSize - info->rangeStart) {
                info->rangeLength = fileSize - info->rangeStart;
            }
            CStr headers(kUserContentHeaders);
            headers.AppendFormat("Content-Range: bytes %ld-%ld/%ld\r\n", static_cast<long>(info->rangeStart),
                                 static_cast<long>(info->rangeStart + info->rangeLength - 1),
                                 static_cast<long>(fileSize));
            SendResponse(206, type, nullptr, info->rangeLength, headers, static_cast<int>(headers.Len()), lastModified);
        }
    }
    const int64_t pieceStart = info->position;
    info->position += length;
    int64_t from = 0;
    int64_t to = length;
    if (info->rangeStart >= 0) {
        const int64_t rangeEnd = info->rangeStart + info->rangeLength;
        from = std::max<int64_t>(0, info->rangeStart - pieceStart);
        to = std::min<int64_t>(length, rangeEnd - pieceStart);
    }
    if (to <= from) {
        return;
    }
    try {
        DoSend(data + from, static_cast<int>(to - from), 20);
    } catch (CVException& e) {
        CV_THROW_NESTED(xClientDisconnected, e, "The client went away during a download");
    }
}

void CVClient::OnHead()
{
    CorvaneNorm* disk = RequireDisk();
    std::unique_ptr<DirectoryEntry> entry(disk->GetDirectoryEntry(m_RequestPath));
    if (entry == nullptr) {
        SendError(404, nullptr);
        return;
    }
    const char* type = entry->isDirectory ? "text/html" : GetMimeTypeForFile(m_RequestPath);
    SendResponse(200, type, nullptr, entry->isDirectory ? 0 : entry->size,
                 entry->isDirectory ? nullptr : kUserContentHeaders, -1,
                 static_cast<time_t>(entry->GetLocalModifiedTime(entry->modifiedTime)));
}

// ---------------------------------------------------------------------------------------------
// Uploads

void CVClient::OnPut()
{
    CorvaneNorm* disk = RequireDisk();
    const CStr path(m_RequestPath);
    if (IsFolderViewFile(path)) {
        char buffer[2048];
        int got = 0;
        while (GetSocketData(buffer, &got, sizeof(buffer), kSocketTimeoutSeconds)) {
        }
        SendResponse(200, nullptr, nullptr, 0, nullptr, -1, 0);
        return;
    }
    int64_t size = GetExpectedBodyLength();
    if (IsChunked() || IsDeflated()) {
        // Neither a chunked nor a compressed body tells the size of the file it carries.
        const char* expected = GetHeader("X-Expected-Entity-Length", nullptr);
        char* end = nullptr;
        size = expected != nullptr ? strtoll(expected, &end, 10) : -1;
        if (expected == nullptr || end == expected || *end != 0 || size < 0 || size > kMaxContentLength) {
            SendError(411, "Invalid transfer encoding");
            return;
        }
    }
    CStr attributes;
    const long now = static_cast<long>(time(nullptr));
    attributes.SetInt64KV("ctime", now);
    attributes.SetInt64KV("mtime", now);
    if (!IsChunked() && !IsDeflated()) {
        disk->WriteFile(path, size, GetSocketDataStub, this, false, false, &attributes, nullptr, nullptr, 0, nullptr);
        SendResponse(200, nullptr, nullptr, 0, nullptr, -1, 0);
        return;
    }
    AnnouncedLengthSource source = {this, size, false};
    try {
        if (size == 0) {
            // The disk asks nothing of an empty file's source.
            source.CheckBodyEnds();
        }
        disk->WriteFile(path, size, AnnouncedLengthSource::Read, &source, false, false, &attributes, nullptr, nullptr,
                        0, nullptr);
    } catch (CVException& e) {
        if (!source.overlong) {
            throw;
        }
        VELMOR_DEBUG_PRINT(3, "PUT %s: the body is longer than announced; nothing stored", path.GetString());
        SendError(400, "The request body is longer than X-Expected-Entity-Length; the file was not stored");
        return;
    }
    SendResponse(200, nullptr, nullptr, 0, nullptr, -1, 0);
}

void CVClient::OnPost()
{
    CorvaneNorm* disk = RequireDisk();
    // A form of any web page can post here; only the server's own page knows the value.
    CheckRandomValue();
    const char* type = GetHeader("Content-Type", "");
    const char* boundaryAt = strstr(type, "boundary=");
    if (strncmp(type, "multipart/form-data", 19) != 0 || !m_TrailingSlash || boundaryAt == nullptr || IsChunked() ||
        IsDeflated()) {
        SendError(405, nullptr);
        return;
    }
    CStr boundary(boundaryAt + 9);
    if (boundary.StartsWith("\"") && boundary.Len() >= 2 && boundary.EndsWith("\"")) {
        boundary.RemoveLeft(1);
        boundary.RemoveRight(1);
    }

    char head[1024];
    int used = 0;
    const char* headEnd = nullptr;
    while (headEnd == nullptr) {
        int got = 0;
        if (used >= 1023 || !GetSocketData(head + used, &got, 1023 - used, kSocketTimeoutSeconds)) {
            SendError(405, nullptr);
            return;
        }
        used += got;
        head[used] = 0;
        headEnd = strstr(head, "\r\n\r\n");
    }
    const int partHeaderLength = static_cast<int>(headEnd - head) + 4;

    // The file name: the value of filename="...", after its last "\" and its last "/".
    const char* nameAt = strstr(head, "filename=\"");
    if (nameAt == nullptr || nameAt > headEnd) {
        SendError(405, nullptr);
        return;
    }
    nameAt += 10;
    const char* nameEnd = strchr(nameAt, '"');
    if (nameEnd == nullptr || nameEnd > headEnd) {
        SendError(405, nullptr);
        return;
    }
    CStr name;
    name.CoreAddChars(nameAt, static_cast<unsigned>(nameEnd - nameAt));
    int cut = name.ReverseFind('\\');
    if (cut >= 0) {
        name.RemoveLeft(static_cast<unsigned>(cut + 1));
    }
    cut = name.ReverseFind('/');
    if (cut >= 0) {
        name.RemoveLeft(static_cast<unsigned>(cut + 1));
    }
    if (name.IsEmpty()) {
        SendError(405, "No file provided");
        return;
    }
    if (!IsValidUploadName(name)) {
        SendError(412, "Invalid file name");
        return;
    }

    // The body: part headers, the file, then "\r\n--" + boundary + "--\r\n".
    const CStr closing = CStr::FormatStatic("\r\n--%s--", boundary.GetString());
    const int64_t size = GetExpectedBodyLength() - partHeaderLength - static_cast<int64_t>(boundary.Len()) - 8;
    if (size < 0) {
        SendError(405, nullptr);
        return;
    }
    CStr target(m_RequestPath);
    target += "/";
    target += name;
    CStr attributes;
    const long now = static_cast<long>(time(nullptr));
    attributes.SetInt64KV("ctime", now);
    attributes.SetInt64KV("mtime", now);
    PrefetchedSource source = {this, head + partHeaderLength, used - partHeaderLength, 0};
    disk->WriteFile(target, size, PrefetchedSourceStub, &source, false, false, &attributes, nullptr, nullptr, 0,
                    nullptr);

    // What is left must be the closing delimiter; anything else means the size was wrong and the
    // stored file is not what was sent.
    CStr rest;
    if (source.offset < source.length) {
        rest.CoreAddChars(source.data + source.offset, static_cast<unsigned>(source.length - source.offset));
    }
    char buffer[1024];
    int got = 0;
    while (rest.Len() < 4096 && GetSocketData(buffer, &got, sizeof(buffer), kSocketTimeoutSeconds)) {
        rest.CoreAddChars(buffer, static_cast<unsigned>(got));
    }
    if (!rest.StartsWith(closing)) {
        SendError(400, "The uploaded form data did not end as announced; the file was not stored whole");
        return;
    }
    RedirectToCurrent();
}

// ---------------------------------------------------------------------------------------------
// Folders, copies and moves

void CVClient::OnMkCol()
{
    RequireDisk()->CreateDirectory(m_RequestPath, 0);
    SendResponse(201, nullptr, nullptr, 0, nullptr, -1, 0);
}

void CVClient::OnDelete()
{
    CorvaneNorm* disk = RequireDisk();
    if (m_RequestPath.IsEmpty()) {
        SendError(403, "The root folder of an online disk cannot be deleted");
        return;
    }
    disk->Delete(m_RequestPath, 0, nullptr);
    SendResponse(204, nullptr, nullptr, 0, nullptr, -1, 0);
}

void CVClient::OnCopy()
{
    OnCopyOrMove(false);
}

void CVClient::OnMove()
{
    OnCopyOrMove(true);
}

void CVClient::OnCopyOrMove(bool move)
{
    CorvaneNorm* disk = RequireDisk();
    const char* header = GetHeader("Destination", nullptr);
    if (header == nullptr) {
        CV_THROW(xMissingDestination, "The Destination header is missing");
    }
    char destination[1024];
    // Cut to the buffer, a longer destination would name another file.
    if (strlen(header) >= sizeof(destination)) {
        SendError(414, "The Destination header is too long");
        return;
    }
    strcpy(destination, header);
    const char* scheme = strstr(destination, "://");
    if (scheme == nullptr) {
        CV_THROW_FORMAT(xInvalidDesintation, "Path: %s", destination);
    }
    char* target = strchr(const_cast<char*>(scheme) + 3, '/');
    if (target == nullptr) {
        CV_THROW_FORMAT(xInvalidDesintation, "Path: %s", destination);
    }
    RemoveTrailingSlash(target);
    CStr decoded = URLDecode(target, false);
    if (!IsValidUTF8(decoded)) {
        CStr converted = LocalToUTF8(decoded);
        VELMOR_DEBUG_PRINT(3, "ParseHeaders: Invalid UTF (converted): %s -> %s", decoded.GetString(),
                           converted.GetString());
        decoded = converted;
    }
    if (decoded.Len() != strlen(decoded.GetString())) {
        CV_THROW_FORMAT(xInvalidDesintation, "Path: %s", destination);
    }
    // A destination under another registered disk cannot be reached from this one.
    CStr destinationPrefix;
    CorvaneAPI* destinationDisk = nullptr;
    if (Server() != nullptr && Server()->CheckSkipPrefix(decoded, destinationPrefix, destinationDisk)) {
        if (!m_PrefixMatched || destinationPrefix.Compare(m_SkipPrefix) != 0) {
            SendError(502, "The destination is on another online disk");
            return;
        }
        decoded.RemoveLeft(destinationPrefix.Len());
    }
    for (const char* p = decoded.GetString(); *p != 0;) {
        const char* end = strchr(p + 1, '/');
        const size_t length = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        if ((length == 2 && strncmp(p, "/.", 2) == 0) || (length == 3 && strncmp(p, "/..", 3) == 0)) {
            SendError(400, "A path may not contain \".\" or \"..\" as a name");
            return;
        }
        p += length;
    }
    const bool overwrite = GetHeader("Overwrite", "T")[0] == 'T';
    try {
        disk->CopyMovePath(m_RequestPath, decoded, overwrite, move, false, 0);
    } catch (CVException& e) {
        if (e.HasNestedException(xFileExists)) {
            SendResponse(412, nullptr, nullptr, 0, nullptr, -1, 0);
            return;
        }
        throw;
    }
    SendResponse(201, nullptr, nullptr, 0, nullptr, -1, 0);
}

// ---------------------------------------------------------------------------------------------
// Properties

void CVClient::OnPropFind()
{
    CorvaneNorm* disk = RequireDisk();
    const char* depth = GetHeader("Depth", "infinity");
    if (depth[0] == 'i' || depth[0] == 'I') {
        CV_THROW(xInfinityDepthRequested, "PROPFIND with Depth infinity is not supported");
    }
    DirectoryEntry* entry = disk->GetDirectoryEntry(m_RequestPath);
    if (entry == nullptr) {
        SendError(404, nullptr);
        return;
    }
    DirectoryList* listing = nullptr;
    if (strcmp(depth, "1") == 0 && entry->isDirectory) {
        try {
            listing = disk->GetDirectoryListing(m_RequestPath, nullptr);
        } catch (...) {
            delete entry;
            throw;
        }
    } else {
        listing = new DirectoryList();
    }
    listing->PutFront(entry);
    try {
        SendPropFindResponse(listing);
    } catch (...) {
        DeleteDirectoryList(listing);
        throw;
    }
    DeleteDirectoryList(listing);
}

void CVClient::SendPropFindResponse(DirectoryList* listing)
{
    const char* host = GetHeader("Host", nullptr);
    if (host == nullptr) {
        SendError(400, "Host header required");
        return;
    }
    unsigned size = 200;
    for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        size += 2 * static_cast<unsigned>(strlen(entry->GetPath())) + static_cast<unsigned>(strlen(host)) +
                m_SkipPrefix.Len() + 650;
    }
    CStr out(size);
    out += "<?xml version=\"1.0\" encoding=\"utf-8\" ?><a:multistatus xmlns:a=\"DAV:\">";
    for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        if (!entry->IsSpecialHiddenDir()) {
            BuildResponseString(out, host, entry);
        }
    }
    out += "</a:multistatus>";
    SendResponse(207, "text/xml; charset=\"utf-8\"", out, out.Len(), nullptr, -1, 0);
}

void CVClient::BuildResponseString(CStr& out, const char* host, DirectoryEntry* entry)
{
    char date[kTimeTextBufferSize];
    CStr href("http://");
    href += host;
    if (m_PrefixMatched) {
        href += URLEncodeWorkaround(m_SkipPrefix, false, false);
    }
    href += EncodedEntryPath(entry->GetPath());
    if (entry->isDirectory) {
        href += "/";
    }
    out += "<a:response xmlns:Z=\"urn:schemas-microsoft-com:\"><a:href>";
    out += XMLEncode(href);
    out += "</a:href><a:propstat><a:status>HTTP/1.1 200 OK</a:status><a:prop><a:displayname>";
    const char* path = entry->GetPath();
    const char* slash = strrchr(path, '/');
    out += XMLEncode(slash != nullptr ? slash + 1 : path);
    out += "</a:displayname><a:creationdate>";
    int64_t created = entry->modifiedTime;
    const char* ctime = entry->GetAttribute("ctime");
    const char* mtime = entry->GetAttribute("mtime");
    if (ctime != nullptr) {
        created = strtoll(ctime, nullptr, 10);
    } else if (mtime != nullptr) {
        created = strtoll(mtime, nullptr, 10);
    }
    out += TimeToISOTime(created, date);
    out += "</a:creationdate>";
    const uint32_t attributes = entry->GetWin32FileAttributes(0);
    if (attributes != 0) {
        out.AppendFormat("<Z:Win32FileAttributes>%08x</Z:Win32FileAttributes>", attributes);
    }
    if (!entry->isDirectory) {
        out += "<a:getcontenttype>";
        out += GetMimeTypeForFile(path);
        out += "</a:getcontenttype>";
    }
    out.AppendFormat("<a:getcontentlength>%ld</a:getcontentlength><a:getlastmodified>",
                     static_cast<long>(entry->isDirectory ? 0 : entry->size));
    const int64_t modified =
        entry->isDirectory ? entry->modifiedTime : entry->GetLocalModifiedTime(entry->modifiedTime);
    out += TimeToHTTPTime(modified, date);
    out += "</a:getlastmodified><a:resourcetype>";
    if (entry->isDirectory) {
        out += "<a:collection/>";
    }
    out += "</a:resourcetype><a:iscollection>";
    out += entry->isDirectory ? "1" : "0";
    out += "</a:iscollection></a:prop></a:propstat></a:response>";
}

void CVClient::OnPropPatch()
{
    CorvaneNorm* disk = RequireDisk();
    const char* host = GetHeader("Host", nullptr);
    if (host == nullptr) {
        SendError(400, "Host header required");
        return;
    }
    int bodyLength = 0;
    const char* body = GetWaitedBody(&bodyLength);
    if (body != nullptr && bodyLength > 0) {
        // Setting the times and attributes is a courtesy to the client: its failure does not
        // fail the request, which never changes the file's content.
        try {
            CStr text;
            text.CoreAddChars(body, static_cast<unsigned>(bodyLength));
            VELMOR_DEBUG_PRINT(3, "PROPPATCH body: %s", text.GetString());
            VXMLDoc document;
            if (document.ParseDocument(text, true)) {
                const char* kSet = "DAV:propertyupdate\\DAV:set\\DAV:prop\\urn:schemas-microsoft-com:";
                const char* modifiedText = ElementText(document, CStr::FormatStatic("%sWin32LastModifiedTime", kSet));
                const char* createdText = ElementText(document, CStr::FormatStatic("%sWin32CreationTime", kSet));
                const char* attributesText = ElementText(document, CStr::FormatStatic("%sWin32FileAttributes", kSet));
                const int64_t modified = modifiedText != nullptr ? HTTPTimeToTime(modifiedText) : 0;
                const int64_t created = createdText != nullptr ? HTTPTimeToTime(createdText) : 0;
                const uint32_t attributes = attributesText != nullptr
                                                ? static_cast<uint32_t>(strtoul(attributesText, nullptr, 16))
                                                : 0xFFFFFFFFu;
                if (modified > 0 || created > 0 || attributes != 0xFFFFFFFFu) {
                    std::unique_ptr<DirectoryEntry> entry(disk->GetDirectoryEntry(m_RequestPath));
                    if (entry != nullptr) {
                        bool changed = false;
                        if (modified > 0 && entry->GetLocalModifiedTime(0) != modified) {
                            entry->SetLocalModifiedTime(modified);
                            changed = true;
                        }
                        if (created > 0 && entry->GetLocalCreateTime(0) != created) {
                            entry->SetLocalCreateTime(created);
                            changed = true;
                        }
                        if (attributes != 0xFFFFFFFFu && entry->GetWin32FileAttributes(0) != attributes) {
                            entry->SetWin32FileAttributes(attributes);
                            changed = true;
                        }
                        if (changed) {
                            disk->SetFileAttributes(m_RequestPath, entry->attributes, 0);
                        }
                    }
                }
            }
        } catch (CVException& e) {
            if (velmorDebugLevel >= 3) {
                CStr report = FormatExceptionBasic(&e);
                VELMOR_DEBUG_PRINT(3, "PROPPATCH: properties not stored: %s", report.GetString());
            }
        }
    }
    CStr href("http://");
    href += host;
    href += URLEncodeWorkaround(m_RequestPath, false, false);
    CStr out("<?xml version=\"1.0\" encoding=\"utf-8\" ?><a:multistatus xmlns:a=\"DAV:\"><a:response><a:href>");
    out += XMLEncode(href);
    out += "</a:href><a:propstat><a:status>HTTP/1.1 200 OK</a:status></a:propstat></a:response></a:multistatus>";
    SendResponse(207, "text/xml; charset=\"utf-8\"", out, out.Len(), nullptr, -1, 0);
}
