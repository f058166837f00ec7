// S3RequestSigner: who computes the signature of an S3-style request (signature version 2).
// S3Request signs locally with the account's secret key; the remote signer asks the maker's
// signing service, for accounts whose keys the service never holds.
//
// Only the interface lives here; the string to sign is built by S3Request::GetHeaders.
#pragma once

// Size of the caller's buffer for a signature, terminator included.
const int kS3SignatureBufferSize = 64;

class S3RequestSigner {
public:
    virtual ~S3RequestSigner() = default;

    // Writes the signature of stringToSign (at most 63 characters and a NUL) into signature,
    // a buffer of kS3SignatureBufferSize bytes. bucketID is the online disk's number; requestUri
    // is the full path with query of a listing, else null. Throws a CVException when it cannot
    // sign. Must be safe for concurrent calls: requests on several threads sign at once.
    virtual void SignRequest(int bucketID, const char* stringToSign, const char* requestUri, char* signature) = 0;
};
