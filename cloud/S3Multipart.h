// S3Multipart: what the S3 request's uploads in parts and its reads of such objects share: the
// ETag a store gives an object that was uploaded in parts, its computation from the content, and
// the metadata header that records the part size the content was cut into.
//
// Formats:
//
//   multipart ETag    = hex(MD5(MD5(part 1) || MD5(part 2) || ... || MD5(part N))) "-" N
//                       (the parts' binary digests concatenated; 32 lower-case hex digits, a
//                       hyphen, N in decimal without leading zeros; the store sends it quoted)
//   part size header  = "x-amz-meta-part-size: <bytes>"
//                       (decimal; every part but the last holds exactly that many bytes, the
//                       last one the rest, 1 byte at least)
//
// An ordinary object's ETag is the MD5 of its content, 32 hex digits; the "-N" suffix is what
// tells the two apart. The part size cannot be learnt from the ETag, which is why the upload
// records it beside the content: a whole read recomputes the ETag from the bytes it received
// and compares. An object with a multipart ETag but no part size header (another client wrote
// it) can only be read unchecked.
//
// Not here: the upload itself (S3MultipartUpload.cpp) and the ranged read (S3RequestObjects.cpp).
#pragma once

#include <cstdint>

#include "CStrMgr.h"
#include "VelmorSecurityUtil.h"

// The metadata header that records the part size, as sent at the upload's start (its name in
// lower case, as the signature's canonical headers need it) and as looked up in an answer.
extern const char* const kS3PartSizeHeaderName;    // "x-amz-meta-part-size"
extern const char* const kS3PartSizeHeaderLookup;  // "x-amz-meta-part-size:"

// True when etag (quotes and blanks around it allowed) has the multipart form; then the number
// of parts is stored in parts (when given) and the 32 hex digits with the suffix, unquoted, in
// unquoted (when given).
bool ParseMultipartEtag(const char* etag, int64_t* parts, CStr* unquoted);

// The multipart ETag of a content, fed in order in pieces of any size, cut into parts of
// partSize bytes. One thread at a time.
class MultipartEtagDigest {
public:
    explicit MultipartEtagDigest(int64_t partSize);
    MultipartEtagDigest(const MultipartEtagDigest&) = delete;
    MultipartEtagDigest& operator=(const MultipartEtagDigest&) = delete;

    // The content's next bytes.
    void Update(const char* data, int64_t length);
    // Or, where the parts' digests are known already (an upload's), one part's digest in order.
    void AddPartDigest(const uint8_t md5[16]);
    // "<32 hex digits>-<parts>"; the digest can take no more after it.
    CStr Finalize();

    int64_t GetPartSize() const { return m_PartSize; }

private:
    void EndPart();

    const int64_t m_PartSize;
    MD5Helper m_Part;
    int64_t m_InPart = 0;
    MD5Helper m_OfParts;
    int64_t m_Parts = 0;
};

// The whole-content check of an S3 read from byte 0 against its last answer's headers: an
// ordinary ETag against md5 (VerifyEtagHeaders), a multipart ETag against multipart (the
// recomputation from the bytes received; null when the object records no part size: nothing is
// checked, reported once at debug level 4). A difference throws xContentVerificationFailed.
void VerifyS3ReadContent(const char* name, const char* headers, const uint8_t md5[16], MultipartEtagDigest* multipart);
