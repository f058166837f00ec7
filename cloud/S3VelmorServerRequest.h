// S3VelmorServerRequest: the relay-server request of online disks on S3-style storage (Amazon S3,
// Google storage, the plain S3 layouts). Each storage operation the relay server performs is
// described by the object's URL and headers signed with signature version 2 by the disk's
// S3Request; copies are the storage service's own server-side copies and do not involve the
// relay server.
//
// Object path of a name: resourcePrefix + the name percent-encoded with "/" kept and a space as
// "%20"; object URL: "http://" + host + object path, or the object path alone in path style.
// Resume key of a file path: resourcePrefix + the path encoded with "/" as "%2f" and a space as
// "+". Which host the relay server finally talks to is its own business.
//
// Threads: as VelmorServerRequest.
#pragma once

#include "VelmorServerRequest.h"

class S3Request;

class S3VelmorServerRequest : public VelmorServerRequest {
public:
    // The storage request must be an S3Request (or GS3Request).
    void SetStorageRequest(BaseStorageRequest* request) override;
    S3Request* GetS3Request() const;

    // S3Request::CopyFile; progress hears only -1, once per progress tick of the copy.
    void CopyFile(const char* source, const char* destination, const char* headers, ServerProgressCallback progress,
                  void* context, BaseStorageRequest* sourceRequest) override;
    CStr GetStartUpdatePostData(const char* objectName) override;
    CStr GetUpdateFilePostData(const char* objectName, const UpdateHashData& hashData, int64_t fileSize,
                               const char* headers) override;
    CStr GetClearResumePostData(const char* filePath) override;
    CStr GetStartResumePostData(const char* filePath, int64_t fileSize) override;
    CStr GetResumeUploadPostData(const char* filePath, const char* objectName, const ServerResumeData& resumeData,
                                 int64_t fileSize, const char* headers) override;
    CStr GetUploadChunkPostData(int64_t chunkId, const char* objectName) override;
    CStr GetDownloadChunkPostData(const char* objectName, const char* instructions) override;

    CStr GetObjectPath(const char* objectName) const;
    CStr GetObjectURL(const char* objectName) const;
    CStr GetResumeKey(const char* filePath) const;

private:
    // The signed header block of one operation on the object.
    CStr SignedHeaders(const char* method, const char* objectName, const char* extraHeaders) const;
};
