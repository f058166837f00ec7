// The S3 flavour's bodies: object URLs and signed headers of the disk's S3Request, and copies
// through the storage service's own server-side copy.
#include "S3VelmorServerRequest.h"

#include "CVException.h"
#include "S3Request.h"
#include "VelmorEncoding.h"

namespace {

// Describes S3 operations as text for a relay server, pairing an object's URL with a header block
// signed for one verb: GET where the object is read, PUT where it is written. URL and signature
// start from the same encoded path, and resume keys come from one helper. All of it is read from
// the attached S3 request at call time, so SetStorageRequest has to come first. Copies run on the
// S3 request itself; the adapter here turns its context-only progress hook into the two-argument
// callback, with -1 as the number.
struct CopyProgressAdapter {
    ServerProgressCallback progress;
    void* context;

    static void OnProgress(void* self)
    {
        CopyProgressAdapter& adapter = *static_cast<CopyProgressAdapter*>(self);
        if (adapter.progress != nullptr) {
            adapter.progress(-1, adapter.context);
        }
    }
};

}  // namespace

void S3VelmorServerRequest::SetStorageRequest(BaseStorageRequest* request)
{
    // The type is checked once here because GetS3Request later uses an unchecked static_cast. Null
    // passes through to the base class.
    if (request != nullptr && dynamic_cast<S3Request*>(request) == nullptr) {
        CV_THROW(xAssertFailed, "The S3 relay-server request needs an S3 storage request");
    }
    VelmorServerRequest::SetStorageRequest(request);
}

S3Request* S3VelmorServerRequest::GetS3Request() const
{
    return static_cast<S3Request*>(&StorageRequest());
}

CStr S3VelmorServerRequest::GetObjectPath(const char* objectName) const
{
    CStr path(GetS3Request()->GetResourcePrefix());
    // With the prefix "/disk/", the name "a b/c" gives "/disk/a%20b/c".
    path += URLEncode(objectName, false, false, kURLSafeCharacters, kURLHexDigitsLower);
    return path;
}

CStr S3VelmorServerRequest::GetObjectURL(const char* objectName) const
{
    S3Request* request = GetS3Request();
    // Path style leaves the host out of the URL, though SignedHeaders still hands it to
    // GetHeaders.
    if (request->IsPathStyle()) {
        return GetObjectPath(objectName);
    }
    CStr url("http://");
    url += request->GetHost();
    url += GetObjectPath(objectName);
    return url;
}

CStr S3VelmorServerRequest::GetResumeKey(const char* filePath) const
{
    CStr key(GetS3Request()->GetResourcePrefix());
    // Here "a b/c" becomes "a+b%2fc". The clear, start and upload steps of a resume all take their
    // key from this method, so they name the same record.
    key += URLEncode(filePath, true, true, kURLSafeCharacters, kURLHexDigitsLower);
    return key;
}

CStr S3VelmorServerRequest::SignedHeaders(const char* method, const char* objectName, const char* extraHeaders) const
{
    S3Request* request = GetS3Request();
    // Signs the path that GetObjectURL also uses; encoding the two differently would sign another
    // path than the one requested.
    return request->GetHeaders(request->GetHost(), method, GetObjectPath(objectName), nullptr, request->IsPathStyle(),
                               extraHeaders, nullptr);
}

void S3VelmorServerRequest::CopyFile(const char* source, const char* destination, const char* headers,
                                     ServerProgressCallback progress, void* context, BaseStorageRequest* sourceRequest)
{
    try {
        // The adapter lives on this stack frame, so its address is good only until CopyFile
        // returns.
        CopyProgressAdapter adapter = {progress, context};
        GetS3Request()->CopyFile(source, destination, headers, CopyProgressAdapter::OnProgress, &adapter,
                                 sourceRequest);
    } catch (CVException& failure) {
        CV_RETHROW(failure);
    }
}

CStr S3VelmorServerRequest::GetStartUpdatePostData(const char* objectName)
{
    return BuildStartUpdateBody(GetObjectURL(objectName), SignedHeaders("GET", objectName, nullptr));
}

CStr S3VelmorServerRequest::GetUpdateFilePostData(const char* objectName, const UpdateHashData& hashData,
                                                  int64_t fileSize, const char* headers)
{
    // The caller's extra headers go into the signed PUT block.
    return BuildUpdateFileBody(hashData.m_UpdateKey, fileSize, GetObjectURL(objectName),
                               SignedHeaders("PUT", objectName, headers));
}

CStr S3VelmorServerRequest::GetClearResumePostData(const char* filePath)
{
    return GetResumeKey(filePath);
}

CStr S3VelmorServerRequest::GetStartResumePostData(const char* filePath, int64_t fileSize)
{
    return BuildStartResumeBody(GetResumeKey(filePath), fileSize);
}

CStr S3VelmorServerRequest::GetResumeUploadPostData(const char* filePath, const char* objectName,
                                                    const ServerResumeData& resumeData, int64_t fileSize,
                                                    const char* headers)
{
    return BuildResumeHeaderBlock(resumeData.m_ResumeOffset, fileSize, GetResumeKey(filePath), GetObjectURL(objectName),
                                  SignedHeaders("PUT", objectName, headers));
}

CStr S3VelmorServerRequest::GetUploadChunkPostData(int64_t chunkId, const char* objectName)
{
    return BuildUploadChunkXML(chunkId, GetObjectURL(objectName), SignedHeaders("PUT", objectName, nullptr));
}

CStr S3VelmorServerRequest::GetDownloadChunkPostData(const char* objectName, const char* instructions)
{
    // The instructions go to the body builder alone and take no part in the signature.
    return BuildDownloadChunkXML(GetObjectURL(objectName), SignedHeaders("GET", objectName, nullptr), instructions);
}
