// S3Request: the paged bucket listing (ListObjects, version 1) on which every directory listing
// of an S3-style online disk rests, and the lists built on it.
//
// One page:
//
//   GET /<bucket>?delimiter=D&marker=M&prefix=<disk prefix><prefix>     (path style)
//   GET /?delimiter=D&marker=M&prefix=...                                (virtual-host style)
//
//   <ListBucketResult xmlns="...">
//     <IsTruncated>true</IsTruncated>
//     <Contents><Key>p/a</Key><LastModified>2009-10-12T17:50:30.000Z</LastModified>
//               <ETag>"..."</ETag><Size>434234</Size>...</Contents>
//     <CommonPrefixes><Prefix>p/dir/</Prefix></CommonPrefixes>
//   </ListBucketResult>
//
// delimiter and marker are sent only when given; the prefix always. Entries go to the callback
// in document order, with the disk's prefix cut off their names; the running marker follows the
// last full key or prefix delivered, and the next page starts there while the page was
// truncated. maxCount is checked between pages only: a page is always delivered whole. A
// truncated page that does not move the marker forward ends the listing with an error, as
// asking again would bring the same page for ever.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "CVException.h"
#include "S3Multipart.h"
#include "S3Request.h"
#include "VelmorTime.h"
#include "VelmorXML.h"

namespace {

const int kRetries = 4;
const int kListTimeoutSeconds = 20;

// The text of a child element, or null when the element is missing.
const char* ChildText(VXMLElement* parent, const CStr& name)
{
    VXMLElement* child = parent->GetChildByName(name);
    return child != nullptr ? child->GetData() : nullptr;
}

// A name with the disk's prefix cut off (the first prefixLength characters).
const char* Relative(const char* name, size_t prefixLength)
{
    size_t length = strlen(name);
    return name + (prefixLength < length ? prefixLength : length);
}

bool AppendObject(FoundObjectType type, const char* name, int64_t size, int64_t modified, const char*, void* context)
{
    if (type == FoundObject) {
        static_cast<FoundFileList*>(context)->PutRear(new VFoundFile(name, false, size, modified));
    }
    return true;
}

bool AppendPrefix(FoundObjectType type, const char* name, int64_t, int64_t modified, const char*, void* context)
{
    if (type == FoundCommonPrefix) {
        CStr withoutSlash(name);
        if (withoutSlash.EndsWith('/')) {
            withoutSlash.RemoveRight(1);
        }
        static_cast<FoundFileList*>(context)->PutRear(new VFoundFile(withoutSlash, false, 0, modified));
    }
    return true;
}

// Runs a listing into a new list; the list is freed when the listing fails.
template <typename Listing> FoundFileList* CollectList(Listing listing)
{
    std::unique_ptr<FoundFileList> list(new FoundFileList);
    try {
        listing(list.get());
    } catch (CVException& e) {
        list->Clear(true);
        CV_RETHROW(e);
    }
    return list.release();
}

}  // namespace

bool S3Request::ReadListingPage(const char* body, StorageListingCallback callback, void* context, CStr& runningMarker,
                                int& count, bool& truncated)
{
    const size_t prefixLength = subPath.Len();
    const CStr contentsName = AWSElemPath("Contents");
    const CStr commonPrefixesName = AWSElemPath("CommonPrefixes");
    const CStr keyName = AWSElemPath("Key");
    const CStr lastModifiedName = AWSElemPath("LastModified");
    const CStr sizeName = AWSElemPath("Size");
    const CStr etagName = AWSElemPath("ETag");
    const CStr prefixName = AWSElemPath("Prefix");

    // A carriage return in a name would be folded into a line feed by the parser; as a
    // character reference it survives.
    CStr text(body);
    text.Replace("\r", "&#x0d;");
    VXMLDoc document;
    if (!document.ParseDocument(text, true)) {
        CV_THROW_FORMAT(xXMLParseFailed, "XML Parse Error: %s", document.GetErrorString());
    }
    VXMLElement* truncatedElement = document.GetElementByPath(AWSElemPath("ListBucketResult", "IsTruncated"));
    truncated = truncatedElement != nullptr && toupper(static_cast<unsigned char>(*truncatedElement->GetData())) == 'T';
    VXMLElement* root = document.GetElementByPath(AWSElemPath("ListBucketResult"));
    if (root == nullptr) {
        CV_THROW(xBadXML, "");
    }

    for (VXMLElement* child = root->children.GetFirst(); child != nullptr; child = root->children.NextItem(child)) {
        bool wanted = true;
        if (child->name == static_cast<const char*>(contentsName)) {
            const char* key = ChildText(child, keyName);
            const char* modified = ChildText(child, lastModifiedName);
            const char* size = ChildText(child, sizeName);
            const char* etagText = ChildText(child, etagName);
            if (key == nullptr || modified == nullptr || size == nullptr || etagText == nullptr) {
                continue;
            }
            CStr etag(etagText);
            CStr multipart;
            if (ParseMultipartEtag(etag, nullptr, &multipart)) {
                // The form the object's headers give (ExtractEtagHeader), unquoted.
                etag = multipart;
            } else if (etag.Len() == 34) {
                etag.RemoveLeft(1);
                etag.RemoveRight(1);
            }
            wanted = callback(FoundObject, Relative(key, prefixLength), strtoll(size, nullptr, 10),
                              ISOTimeToTime(modified), etag, context);
            runningMarker = key;
            ++count;
        } else if (child->name == static_cast<const char*>(commonPrefixesName)) {
            const char* commonPrefix = ChildText(child, prefixName);
            if (commonPrefix == nullptr) {
                continue;
            }
            wanted = callback(FoundCommonPrefix, Relative(commonPrefix, prefixLength), 0, Now(), "", context);
            runningMarker = commonPrefix;
            ++count;
        }
        if (!wanted) {
            return false;
        }
    }
    return true;
}

void S3Request::GetObjectListCB(const char* prefix, StorageListingCallback callback, void* context, CStr* marker,
                                int maxCount, const char* delimiter)
{
    CV_ASSERT(callback != nullptr);
    CStr runningMarker = marker != nullptr ? *marker : CStr();
    int count = 0;
    int64_t bodyBytes = 0;
    bool goOn = true;
    bool truncated = false;
    const CStr path = BucketPath();

    try {
        for (;;) {
            CStr query;
            if (delimiter != nullptr) {
                query += "delimiter=";
                query += EncodeQueryValue(delimiter);
            }
            if (runningMarker.NotEmpty()) {
                if (query.NotEmpty()) {
                    query += '&';
                }
                query += "marker=";
                query += EncodeQueryValue(runningMarker);
            }
            if (query.NotEmpty()) {
                query += '&';
            }
            query += "prefix=";
            query += EncodeQueryValue(subPath);
            query += EncodeQueryValue(prefix != nullptr ? prefix : "");
            CStr requestUri(path);
            requestUri += '?';
            requestUri += query;

            VelmorHTTPResult result;
            DoRequestWithRetry(
                [&]() {
                    CStr headers = GetHeaders(host, "GET", path, nullptr, pathStyle, nullptr, requestUri);
                    http.Get(result, true, host, requestUri, headers, kListTimeoutSeconds);
                },
                result, kRetries);
            if (!result.IsSuccess()) {
                STORAGE_THROW_BAD_RESULT(result);
            }
            bodyBytes += result.body.Len();
            const CStr pageMarker = runningMarker;
            goOn = ReadListingPage(result.body, callback, context, runningMarker, count, truncated);
            if (truncated && (maxCount == 0 || count < maxCount) && goOn) {
                CheckListingProgress(pageMarker, runningMarker);
            } else {
                break;
            }
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }

    ReportBandwidth(BandwidthRead, bodyBytes);
    if (marker != nullptr) {
        *marker = truncated ? runningMarker : CStr();
    }
}

FoundFileList* S3Request::GetObjectList(const char* prefix, CStr* marker, int maxCount, const char* delimiter)
{
    return CollectList(
        [&](FoundFileList* list) { GetObjectListCB(prefix, AppendObject, list, marker, maxCount, delimiter); });
}

FoundFileList* S3Request::GetSubBuckets()
{
    return CollectList([&](FoundFileList* list) { GetObjectListCB("", AppendPrefix, list, nullptr, 0, "/"); });
}
