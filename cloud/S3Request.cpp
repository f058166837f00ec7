// S3Request: endpoints, configuration, version 2 signing and the bucket operations.
// Object operations are in S3RequestObjects.cpp, listings in S3RequestListing.cpp.
#include "S3Request.h"

#include <strings.h>

#include <cstring>
#include <memory>

#include "CVException.h"
#include "VFastMutex.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorSecurityUtil.h"
#include "VelmorTime.h"
#include "VelmorXML.h"

namespace {

const int kRetries = 4;
const int kBucketTimeoutSeconds = 20;
const int kCreateBucketTimeoutSeconds = 180;
// The limit covers the whole disk name, bucket and prefix together; a name of exactly 255
// characters is still accepted.
const unsigned kMaxDiskNameLength = 255;
// accessKey and secretKey are arrays of 101 bytes, this length plus the closing zero, so the three
// sizes must change together.
const size_t kMaxKeyLength = 100;
// Retries of one object's delete while a bucket is emptied; the n-th waits n seconds.
const int kDeleteRetries = 10;

// Indexed by the S3StorageService value, so the order must follow the enum: 0 Amazon, 1 Google. A
// further service also needs larger arrays in EndpointTable.
const char* const kDefaultEndpoints[] = {"s3.amazonaws.com", "storage.googleapis.com"};
// The namespaces the two services declare on their XML replies.
const char* const kAmazonNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";
// Unlike Amazon's, this namespace has no final "/". AWSElemPath puts the local name straight after
// it, so adding one would make the element lookups miss.
const char* const kGoogleNamespace = "http://doc.s3.amazonaws.com/2006-03-01";

// The lock guards both arrays. An entry of hosts counts only while the matching entry of set is
// true; otherwise the default applies.
struct EndpointTable {
    VFastMutex lock;
    CStr hosts[2];
    bool set[2] = {false, false};
};

EndpointTable& Endpoints()
{
    static EndpointTable* table = new EndpointTable();  // never destroyed: read by threads ending at exit
    return *table;
}

int EndpointIndex(S3StorageService service)
{
    CV_ASSERT(service == S3ServiceAmazon || service == S3ServiceGoogle);
    return static_cast<int>(service);
}

// destination must have room for kMaxKeyLength + 1 bytes. A longer key is cut without an error,
// and a null key becomes an empty string.
void CopyKey(char* destination, const char* key)
{
    size_t length = key != nullptr ? strnlen(key, kMaxKeyLength) : 0;
    memcpy(destination, key != nullptr ? key : "", length);
    destination[length] = 0;
}

// The bucket part of an online disk name: up to its first "/".
CStr BucketPart(const char* name)
{
    CStr bucket;
    if (name != nullptr) {
        // "photos/2024" gives "photos", a name without a slash is taken whole, and null gives an
        // empty string.
        const char* slash = strchr(name, '/');
        bucket.CoreAddChars(name, static_cast<unsigned>(slash != nullptr ? slash - name : strlen(name)));
    }
    return bucket;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

}  // namespace

// ------------------------------------------------------------------------------------------
// Endpoints

CStr GetS3EndpointHost(S3StorageService service)
{
    int index = EndpointIndex(service);
    EndpointTable& table = Endpoints();
    // Held until the returned string has been built, so a SetS3EndpointHost on another thread
    // cannot change the host while it is being copied.
    VAutoMutex scope(&table.lock);
    return table.set[index] ? table.hosts[index] : CStr(kDefaultEndpoints[index]);
}

void SetS3EndpointHost(S3StorageService service, const char* hostName)
{
    int index = EndpointIndex(service);
    EndpointTable& table = Endpoints();
    VAutoMutex scope(&table.lock);
    table.set[index] = hostName != nullptr && *hostName != 0;
    table.hosts[index] = table.set[index] ? hostName : "";
}

const char* GetDefaultS3EndpointHost(S3StorageService service)
{
    return kDefaultEndpoints[EndpointIndex(service)];
}

CStr S3Request::_s3_base_host() const
{
    return GetS3EndpointHost(S3ServiceAmazon);
}

const char* S3Request::_aws_doc() const
{
    return kAmazonNamespace;
}

CStr GS3Request::_s3_base_host() const
{
    return GetS3EndpointHost(S3ServiceGoogle);
}

const char* GS3Request::_aws_doc() const
{
    return kGoogleNamespace;
}

// ------------------------------------------------------------------------------------------
// Configuration

S3Request::S3Request() : resourcePrefix(""), requestSigner(this), pathStyle(true)
{
    // Both keys are valid empty strings from the start, so GetHeaders can format them even before
    // SetAccessKeys is called.
    accessKey[0] = 0;
    secretKey[0] = 0;
}

S3Request::~S3Request()
{
    // The secret does not outlive the request in freed memory.
    memset(secretKey, 0, sizeof(secretKey));
}

void S3Request::SetAccessKeys(const char* newAccessKey, const char* newSecretKey)
{
    // The access key goes into the Authorization header whichever signer is set; the secret is
    // used by the local SignRequest.
    CopyKey(accessKey, newAccessKey);
    CopyKey(secretKey, newSecretKey);
}

void S3Request::SetRequestSigner(S3RequestSigner* signer)
{
    // Never null after this, which is why GetHeaders calls the signer without a check.
    requestSigner = signer != nullptr ? signer : this;
}

void S3Request::SplitBucketName(const char* name)
{
    bucketName = BucketPart(name);
    subPath = "";
    if (name != nullptr) {
        const char* slash = strchr(name, '/');
        // "photos/2024" gives subPath "2024/", while "photos/" and "photos" both leave it empty.
        // Later slashes stay in the prefix: "photos/a/b" gives "a/b/".
        if (slash != nullptr && slash[1] != 0) {
            subPath = slash + 1;
            if (!subPath.EndsWith('/')) {
                subPath += '/';
            }
        }
    }
}

void S3Request::SetBucket(const char* name, bool usePathStyle)
{
    if (name == nullptr) {
        name = "";
    }
    // Checked before any member is touched, so a refused name leaves the former selection intact.
    if (strlen(name) > kMaxDiskNameLength) {
        CV_THROW(xInvalidSettingsData, "The online disk name is too long");
    }
    SplitBucketName(name);
    pathStyle = usePathStyle;
    // Both styles build on this "/" and end in "/", so an object name can be appended directly.
    // For "photos/2024" path style gives "/photos/2024/" on the base host; virtual-host style
    // gives "/2024/" on "photos." plus the base host. Without a prefix they give "/photos/" and
    // "/".
    resourcePrefix = "/";
    AllowRedirectsWithinService(_s3_base_host());
    if (pathStyle) {
        host = _s3_base_host();
        resourcePrefix.AppendFormat("%!/%!", &bucketName, &subPath);
    } else {
        host.Format("%!.", &bucketName);
        host += _s3_base_host();
        resourcePrefix += subPath;
    }
}

void S3Request::AllowRedirectsWithinService(const CStr& baseHost)
{
    // SetBucket calls this for the selected bucket. GetBucketList and IsBucketUS call it
    // themselves, because they talk to the base host and may run before a bucket is selected.
    http.SetRedirectDomain(VelmorHTTP::ServiceDomainOf(baseHost));
}

CStr S3Request::BucketPath() const
{
    // The prefix is left out, since it is no part of the bucket: "photos/2024" gives "/photos" in
    // path style and "/" in virtual-host style.
    CStr path("/");
    if (pathStyle) {
        path += bucketName;
    }
    return path;
}

// ------------------------------------------------------------------------------------------
// Encoding and element names

CStr S3Request::EncodeObjectName(const char* name)
{
    // "a/b c" becomes "a/b%20c" here, but "a%2Fb+c" in EncodeQueryValue.
    return URLEncode(name, false, false, kURLSafeCharactersStrict, kURLHexDigitsUpper);
}

CStr S3Request::EncodeQueryValue(const char* value)
{
    return URLEncode(value, true, true, kURLSafeCharactersStrict, kURLHexDigitsUpper);
}

CStr S3Request::AWSElemPath(const char* name) const
{
    CStr path(_aws_doc());
    path += name;
    return path;
}

CStr S3Request::AWSElemPath(const char* first, const char* second) const
{
    CStr path(_aws_doc());
    path += first;
    // The steps are parted by a backslash; the namespace URI in front of each name contains "/"
    // itself.
    path += '\\';
    path += _aws_doc();
    path += second;
    return path;
}

// ------------------------------------------------------------------------------------------
// Signing

CStr S3Request::GetHeaders(const char* /*host*/, const char* method, const char* path, const char* subResource,
                           bool usePathStyle, const char* extraHeaders, const char* requestUri)
{
    // This one text is both signed and sent as the Date header. Formatting the time twice could
    // give two different seconds and a signature that does not match.
    char date[kTimeTextBufferSize];
    TimeToHTTPTime(GetAdjustedTime(), date);

    // The extra headers, line by line ("name: value\r\n"), up to the first line without a
    // colon or without its CR LF.
    CStr contentType;
    CStr amzHeaders;
    for (const char* line = extraHeaders; line != nullptr && *line != 0;) {
        const char* lineEnd = strstr(line, "\r\n");
        if (lineEnd == nullptr) {
            break;
        }
        // The search stops at the line's end, so a colon in a later line is not taken for this
        // one's.
        const char* colon = static_cast<const char*>(memchr(line, ':', static_cast<size_t>(lineEnd - line)));
        if (colon == nullptr) {
            break;
        }
        const char* value = colon + 1;
        // Only blanks before the value are dropped: "X-Amz-Acl:  private" is signed as
        // "x-amz-acl:private".
        while (value < lineEnd && IsBlank(*value)) {
            ++value;
        }
        unsigned valueLength = static_cast<unsigned>(lineEnd - value);
        if (strncasecmp(line, "x-amz-", 6) == 0) {
            CStr name;
            name.CoreAddChars(line, static_cast<unsigned>(colon - line));
            name.MakeLower();
            amzHeaders += name;
            amzHeaders += ':';
            amzHeaders.CoreAddChars(value, valueLength);
            amzHeaders += '\n';
        } else if (strncmp(line, "Content-Type:", 13) == 0) {
            // Cleared first, so the last of several Content-Type lines is the one signed.
            contentType = "";
            contentType.CoreAddChars(value, valueLength);
        }
        line = lineEnd + 2;
    }

    CStr stringToSign;
    // For a bucket's location this yields "GET\n\n\n<date>\n/photos?location": the two empty lines
    // are the Content-MD5 and the content type.
    stringToSign.Format("%s\n\n%!\n%s\n%!", method, &contentType, date, &amzHeaders);
    // In virtual-host style the path lacks the bucket, so it is put in front: "/2024/a.txt" is
    // signed as "/photos/2024/a.txt", the same resource as in path style. Requests to the base
    // host pass true, which keeps the selected bucket out of their signature.
    if (!usePathStyle) {
        stringToSign += '/';
        stringToSign += bucketName;
    }
    stringToSign += path;
    if (subResource != nullptr) {
        stringToSign += '?';
        stringToSign += subResource;
    }

    // Zeroed here and closed again after the call, so the text is terminated even if a signer
    // fills the whole buffer.
    char signature[kS3SignatureBufferSize] = {0};
    try {
        requestSigner->SignRequest(bucketID, stringToSign, requestUri, signature);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    signature[kS3SignatureBufferSize - 1] = 0;

    CStr headers;
    headers.Format("Date: %s\r\nAuthorization: AWS %s:%s\r\n", date, accessKey, signature);
    if (extraHeaders != nullptr) {
        headers += extraHeaders;
    }
    return headers;
}

void S3Request::SignRequest(int /*bucketID*/, const char* stringToSign, const char* /*requestUri*/, char* signature)
{
    // An SHA-1 digest has 20 bytes: six groups of three and two bytes over, which Base64 turns
    // into 7 × 4 = 28 characters, the last a "=".
    unsigned char digest[20];
    hmac_sha1(stringToSign, secretKey, digest);
    Base64Encode(digest, sizeof(digest), signature, kBase64Pad, kBase64Char62, kBase64Char63);
    memset(digest, 0, sizeof(digest));
}

// ------------------------------------------------------------------------------------------
// Buckets

FoundFileList* S3Request::GetBucketList()
{
    std::unique_ptr<FoundFileList> list(new FoundFileList);
    try {
        // Read once, so that the redirect rule, the signature and every attempt use the same host
        // even if the endpoint setting changes meanwhile.
        CStr baseHost = _s3_base_host();
        AllowRedirectsWithinService(baseHost);
        VelmorHTTPResult result;
        try {
            DoRequestWithRetry(
                [&]() {
                    // Signed inside the retried function, so each attempt carries a fresh date and
                    // signature and picks up a clock offset corrected since the last one.
                    CStr headers = GetHeaders(baseHost, "GET", "/", nullptr, true, nullptr, nullptr);
                    http.Get(result, true, baseHost, "/", headers, kBucketTimeoutSeconds);
                },
                result, kRetries);
        } catch (CVException& e) {
            // The remote signer's answer for an account that has no bucket yet.
            const CVException* denied = e.FindNestedException(xRequestSignDenied);
            // This refusal means an empty account, so the still empty list is returned as a
            // success. Any other exception goes on to the outer handler.
            if (denied != nullptr && denied->serverCode.Compare("NoBuckets") == 0) {
                return list.release();
            }
            throw;
        }
        if (!result.IsSuccess()) {
            STORAGE_THROW_BAD_RESULT(result);
        }
        VXMLDoc document;
        if (!document.ParseDocument(result.body, true)) {
            CV_THROW(xXMLParseFailed, document.GetErrorString());
        }
        VXMLElement* buckets = document.GetElementByPath(AWSElemPath("ListAllMyBucketsResult", "Buckets"));
        // A reply without the Buckets element is an error; one whose Buckets element has no
        // children gives an empty list.
        if (buckets == nullptr) {
            CV_THROW(xBadXML, "");
        }
        CStr bucketElement = AWSElemPath("Bucket");
        CStr nameElement = AWSElemPath("Name");
        for (VXMLElement* child = buckets->children.BeginIteration(); child != nullptr;
             child = buckets->children.NextItem(child)) {
            if (child->name != static_cast<const char*>(bucketElement)) {
                continue;
            }
            VXMLElement* name = child->GetChildByName(nameElement);
            if (name != nullptr && *name->GetData() != 0) {
                list->PutRear(new VFoundFile(name->GetData(), false, 0, 0));
            }
        }
    } catch (CVException& e) {
        // The entries are cleared before the list itself goes. A caller that receives the list has
        // to do the same, as CheckBucketExists does.
        list->Clear(true);
        CV_RETHROW(e);
    }
    return list.release();
}

bool S3Request::CheckBucketExists(const char* name)
{
    CStr bucket = BucketPart(name);
    std::unique_ptr<FoundFileList> list(GetBucketList());
    bool found = false;
    for (VFoundFile* entry = list->BeginIteration(); entry != nullptr; entry = list->NextItem(entry)) {
        // An exact, case-sensitive comparison with the account's own list, so a bucket that
        // belongs to another account counts as missing.
        if (strcmp(entry->fileName, bucket) == 0) {
            found = true;
            list->CancelIteration();
            break;
        }
    }
    list->Clear(true);
    return found;
}

bool S3Request::IsBucketUS(const char* name)
{
    CStr bucket = BucketPart(name);
    CStr baseHost = _s3_base_host();
    AllowRedirectsWithinService(baseHost);
    CStr path("/");
    path += bucket;
    // Two forms of one address: path is signed, with "location" given separately as the
    // sub-resource, while fullPath with its query is what gets sent.
    CStr fullPath(path);
    fullPath += "?location";
    VelmorHTTPResult result;
    DoRequestWithRetry(
        [&]() {
            CStr headers = GetHeaders(baseHost, "GET", path, "location", true, nullptr, nullptr);
            http.Get(result, true, baseHost, fullPath, headers, kBucketTimeoutSeconds);
        },
        result, kRetries);
    if (!result.IsSuccess()) {
        STORAGE_THROW_BAD_RESULT(result);
    }
    VXMLDoc document;
    if (!document.ParseDocument(result.body, true)) {
        CV_THROW(xXMLParseFailed, document.GetErrorString());
    }
    VXMLElement* location = document.GetElementByPath(AWSElemPath("LocationConstraint"));
    if (location == nullptr) {
        CV_THROW(xBadXML, "");
    }
    const char* text = location->GetData();
    // An empty constraint is how the service reports its standard region; a value such as "EU"
    // gives false.
    return *text == 0 || strcmp(text, "US") == 0;
}

void S3Request::CreateAndSetBucket(const char* name, const char* location)
{
    // Selected before the request, because host, path and signature depend on it. The selection
    // therefore stays in place even when the creation throws.
    SetBucket(name, location == nullptr);
    CStr path = BucketPath();
    CStr body;
    if (location != nullptr) {
        body.Format(
            "<CreateBucketConfiguration><LocationConstraint>%s</LocationConstraint></CreateBucketConfiguration>",
            location);
    }
    VelmorHTTPResult result;
    DoRequestWithRetry(
        [&]() {
            CStr headers = GetHeaders(host, "PUT", path, nullptr, pathStyle, nullptr, nullptr);
            http.PutString(result, true, host, path, headers, body, kCreateBucketTimeoutSeconds, false);
        },
        result, kRetries);
    if (result.IsSuccess()) {
        return;
    }
    // This can also be the answer to a retry whose earlier attempt created the bucket but lost its
    // reply. The body is checked because a 409 for a name taken by another account must still
    // throw.
    if (result.status == 409 && result.body.Contains("BucketAlreadyOwnedByYou")) {
        return;
    }
    STORAGE_THROW_BAD_RESULT(result);
}

void S3Request::DeleteEmptyBucket()
{
    CStr path(resourcePrefix);
    // "/photos/" becomes "/photos", but the lone "/" of virtual-host style stays, as a request
    // path must not be empty.
    if (path.Len() > 1) {
        path.RemoveRight(1);
    }
    DeleteResource(path);
}

void S3Request::DeleteResource(const CStr& path)
{
    VelmorHTTPResult result;
    DoRequestWithRetry(
        [&]() {
            CStr headers = GetHeaders(host, "DELETE", path, nullptr, pathStyle, nullptr, nullptr);
            http.Delete(result, true, host, path, headers);
        },
        result, kRetries);
    if (!result.IsSuccess()) {
        STORAGE_THROW_BAD_RESULT(result);
    }
}

namespace {

// Deletes each listed object, retrying a failed delete with growing waits.
bool DeleteListedObject(FoundObjectType type, const char* name, int64_t, int64_t, const char*, void* context)
{
    // Entries that are not objects are passed over; returning true keeps the listing going.
    if (type != FoundObject) {
        return true;
    }
    // The cast is right only if the pointer was a BaseStorageRequest* when it became void*.
    // S3Request has two bases, so DeleteBucketAndContents converts explicitly before passing it.
    BaseStorageRequest* request = static_cast<BaseStorageRequest*>(context);
    for (int attempt = 0;; ++attempt) {
        try {
            request->DeleteFile(name);
            return true;
        } catch (CVException& e) {
            // Attempts count from 0, so an object gets up to 11 tries with waits of 1 to 10
            // seconds, 55 in all. The last failure is rethrown and ends the whole emptying.
            if (attempt >= kDeleteRetries) {
                CV_RETHROW(e);
            }
            VELMOR_DEBUG_PRINT(3, "Delete of %s failed (%!); trying again.", name, &e.errorDetails);
            HTTPSleepMs(static_cast<unsigned>(1000 * (attempt + 1)));
        }
    }
}

}  // namespace

void S3Request::DeleteBucketAndContents(const char* name)
{
    if (!CheckBucketExists(name)) {
        return;
    }
    // IsBucketUS runs before SetBucket and needs no selection, as it asks the base host in path
    // style. Its answer picks the style: path style for the US standard region, virtual-host style
    // for the others.
    SetBucket(name, IsBucketUS(name));
    try {
        // The empty prefix takes in everything under the disk's own prefix. The callback gets
        // names relative to it, which is the form DeleteFile expects.
        GetObjectListCB("", DeleteListedObject, static_cast<BaseStorageRequest*>(this), nullptr, 0, nullptr);
        // Must come last: the service refuses to delete a bucket that still holds objects.
        DeleteEmptyBucket();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}
