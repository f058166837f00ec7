// S3Multipart: the multipart ETag and its part size header (formats in S3Multipart.h).
#include "S3Multipart.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "CVException.h"
#include "VelmorEncoding.h"

// Recognises a multipart ETag in a store's answer and computes the one a content should have.
// Update hashes the current part, and EndPart passes each finished binary digest through
// AddPartDigest into a second hash over the parts. Finalize closes the last part and appends the
// part count.
const char* const kS3PartSizeHeaderName = "x-amz-meta-part-size";
const char* const kS3PartSizeHeaderLookup = "x-amz-meta-part-size:";

namespace {

// The most digits of a part count: S3 allows 10,000 parts.
const size_t kMaxPartCountDigits = 5;

}  // namespace

bool ParseMultipartEtag(const char* etag, int64_t* parts, CStr* unquoted)
{
    if (etag == nullptr) {
        return false;
    }
    const char* text = etag;
    while (*text == ' ' || *text == '"') {
        ++text;
    }
    // The terminating null is no hex digit, so a short string ends the check here before anything
    // past its end is read.
    for (int i = 0; i < 32; ++i) {
        if (!isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    if (text[32] != '-') {
        return false;
    }
    const char* digits = text + 33;
    size_t count = strspn(digits, "0123456789");
    // Refusing a leading zero rejects both "-0" and "-05"; the digit limit keeps the conversion
    // below far from overflow.
    if (count == 0 || count > kMaxPartCountDigits || digits[0] == '0') {
        return false;
    }
    const char* rest = digits + count;
    while (*rest == '"' || *rest == ' ' || *rest == '\r' || *rest == '\n') {
        ++rest;
    }
    if (*rest != '\0') {
        return false;
    }
    if (parts != nullptr) {
        *parts = strtoll(digits, nullptr, 10);
    }
    if (unquoted != nullptr) {
        unquoted->Empty();
        unquoted->CoreAddChars(text, static_cast<unsigned>(33 + count));
    }
    return true;
}

MultipartEtagDigest::MultipartEtagDigest(int64_t partSize) : m_PartSize(partSize)
{
    CV_ASSERT(partSize > 0);
}

void MultipartEtagDigest::Update(const char* data, int64_t length)
{
    while (length > 0) {
        // With a part size of 10 and 4 bytes already in the part, 25 new bytes are taken as 6, 10
        // and 9; the 9 stay open.
        int64_t take = std::min(length, m_PartSize - m_InPart);
        m_Part.UpdateHash(data, static_cast<unsigned>(take));
        m_InPart += take;
        data += take;
        length -= take;
        if (m_InPart == m_PartSize) {
            EndPart();
        }
    }
}

void MultipartEtagDigest::EndPart()
{
    uint8_t digest[16];
    m_Part.FinalizeHash(digest);
    AddPartDigest(digest);
    m_InPart = 0;
}

void MultipartEtagDigest::AddPartDigest(const uint8_t md5[16])
{
    m_OfParts.UpdateHash(md5, 16);
    ++m_Parts;
}

CStr MultipartEtagDigest::Finalize()
{
    // Content that ends exactly on a part boundary was closed in Update, so no empty part is
    // counted.
    if (m_InPart > 0) {
        EndPart();
    }
    CStr etag = m_OfParts.FinalizeHashHex();
    etag.AppendFormat("-%ld", static_cast<long>(m_Parts));
    return etag;
}
