// LSVelmorServerRequest: the relay-server request of online disks on the Loftstore object store.
// Each storage operation the relay server performs is described by the object's URL
// (LSRequest::GetRequestPath with the host) and the request headers with the storage token
// (LSRequest::GetHeaders). The resume key of a file path is the object URL of that path. Copies
// go through the relay server ("/velmortools/copy"), which streams a character per step while it
// copies and an "X" when the copy failed.
//
// Threads: as VelmorServerRequest.
#pragma once

#include "VelmorServerRequest.h"

class LSRequest;

// The Loftstore copy's state, handed to the HTTP callbacks.
struct CopyUserData {
    ServerProgressCallback progress = nullptr;
    void* context = nullptr;
    int32_t received = 0;
    CStr text;
};

class LSVelmorServerRequest : public VelmorServerRequest {
public:
    // The storage request must be an LSRequest.
    void SetStorageRequest(BaseStorageRequest* request) override;
    LSRequest* GetLSRequest() const;

    // Asks the relay server to copy; 5 attempts, a connection failure, a failed copy ("X") and a
    // 500 are tried again at once. progress hears the count of progress characters.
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

    CStr GetObjectURL(const char* objectName) const;
};
