// libFuzzer target for what the storage requests read from a storage service's answers: single
// headers of a header block, the ETag check, the clock-skew rule on a 403 (its error document
// and Date header), and listing pages in both services' namespaces. The input is a header block,
// an empty line and a body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "BaseStorageRequest.h"
#include "CVException.h"
#include "S3Request.h"

namespace {

bool CountEntry(FoundObjectType, const char* name, int64_t, int64_t, const char* etag, void* context)
{
    // Names and ETags must be readable texts.
    *static_cast<size_t*>(context) += std::string(name).size() + std::string(etag).size();
    return true;
}

void ReadPage(S3Request& request, const char* body)
{
    CStr marker;
    int count = 0;
    bool truncated = false;
    size_t total = 0;
    try {
        request.ReadListingPage(body, CountEntry, &total, marker, count, truncated);
    } catch (CVException&) {
        // Not a listing: refused, as expected for most inputs.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t split = text.find("\r\n\r\n");
    std::string headers = split == std::string::npos ? text : text.substr(0, split + 2);
    std::string body = split == std::string::npos ? std::string() : text.substr(split + 4);

    char value[36];
    GetHeaderValue(headers.c_str(), "ETag:", value, sizeof(value));
    GetLastModifiedTimeFromHeaders(headers.c_str());
    GetServerTimeFromHeaders(headers.c_str());
    GetContentLengthFromHeaders(headers.c_str());
    const uint8_t md5[16] = {0x5d, 0x41, 0x40, 0x2a, 0xbc, 0x4b, 0x2a, 0x76,
                             0xb9, 0x71, 0x9d, 0x91, 0x10, 0x17, 0xc5, 0x92};
    CStr etag;
    try {
        VerifyEtagHeaders(headers.c_str(), md5, &etag);
    } catch (CVException&) {
        // A mismatch or an empty ETag is refused.
    }

    S3Request amazon;
    VelmorHTTPResult result;
    result.status = 403;
    result.headers = headers.c_str();
    result.body = body.c_str();
    amazon.ShouldRetryWithTimeSkew(result);
    amazon.SetBucket("b/p", true);
    ReadPage(amazon, body.c_str());
    GS3Request google;
    ReadPage(google, body.c_str());
    return 0;
}
