// The Loftstore flavour's bodies (object URLs and token headers of the disk's LSRequest) and its
// copy through the relay server.
#include "LSVelmorServerRequest.h"

#include <cstring>

#include "CVException.h"
#include "LSRequest.h"

namespace {

// Describes objects to the relay server as text: each body pairs an object's URL with the request
// headers that open it, both taken from the disk's LSRequest. The update, resume and chunk methods
// fill the base class's body builders with these values. CopyFile writes its own body, posts it
// and follows the streamed answer through the two callbacks here, which share one CopyUserData per
// attempt. SetStorageRequest has to come first, because the bodies are built from the request it
// stores.
const int kCopyAttempts = 5;

// Adds each piece of the answer to a running total: pieces of 3 and then 2 characters report 3 and
// then 5. The total is reported before the search for the failure mark, so the listener also hears
// the piece that holds it. The exception thrown here is what CopyFile's retry test looks for.
void OnCopyData(const char* data, int length, const HTTPDataReceivedContext& context)
{
    CopyUserData& copy = *static_cast<CopyUserData*>(context.userData);
    copy.text.CoreAddChars(data, static_cast<unsigned>(length));
    copy.received += length;
    if (copy.progress != nullptr) {
        copy.progress(copy.received, copy.context);
    }
    if (memchr(data, 'X', static_cast<size_t>(length)) != nullptr) {
        CV_THROW(xRemoteFileCopyFailed, "The relay server could not copy the object");
    }
}

// Repeats the current count without adding to it, so a listener can hear the same number more than
// once.
void OnCopyProgress(void* context)
{
    CopyUserData& copy = *static_cast<CopyUserData*>(context);
    if (copy.progress != nullptr) {
        copy.progress(copy.received, copy.context);
    }
}

}  // namespace

void LSVelmorServerRequest::SetStorageRequest(BaseStorageRequest* request)
{
    // Null passes through to the base. Any other type is refused here, because GetLSRequest casts
    // without a check of its own.
    if (request != nullptr && dynamic_cast<LSRequest*>(request) == nullptr) {
        CV_THROW(xAssertFailed, "The Loftstore relay-server request needs a Loftstore storage request");
    }
    VelmorServerRequest::SetStorageRequest(request);
}

LSRequest* LSVelmorServerRequest::GetLSRequest() const
{
    return static_cast<LSRequest*>(&StorageRequest());
}

CStr LSVelmorServerRequest::GetObjectURL(const char* objectName) const
{
    return GetLSRequest()->GetRequestPath(objectName, true);
}

void LSVelmorServerRequest::CopyFile(const char* source, const char* destination, const char* headers,
                                     ServerProgressCallback progress, void* context, BaseStorageRequest* sourceRequest)
{
    try {
        LSRequest* from = GetLSRequest();
        if (sourceRequest != nullptr) {
            // The source may belong to another login: its URL and headers then come from this
            // request, while the destination keeps the disk's own.
            from = dynamic_cast<LSRequest*>(sourceRequest);
            if (from == nullptr) {
                CV_THROW(xAssertFailed, "A Loftstore copy needs a Loftstore source");
            }
        }
        LSRequest* to = GetLSRequest();
        CStr path = BuildRequestPath("/velmortools/copy", "");
        for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
            // Built anew for each attempt: the headers carry the date.
            CStr body;
            body.Format("%s\r\n%s\r\n%s\r\n%s\r\n", static_cast<const char*>(from->GetRequestPath(source, true)),
                        static_cast<const char*>(from->GetHeaders(nullptr)),
                        static_cast<const char*>(to->GetRequestPath(destination, true)),
                        static_cast<const char*>(to->GetHeaders(headers)));
            // Fresh state for each attempt, so after a retry the progress count starts again from
            // zero.
            CopyUserData copy;
            copy.progress = progress;
            copy.context = context;
            VelmorHTTPResult result;
            try {
                m_HTTP.PostString(result, true, m_PlusServer, path, nullptr, body, OnCopyData, nullptr, &copy, 400,
                                  OnCopyProgress, &copy);
            } catch (CVException& failure) {
                // With 5 attempts, numbered 0 to 4, failures in 0 to 3 go round again and attempt
                // 4 rethrows. Other exceptions end the copy at once, since only a lost connection
                // or a failed copy is worth repeating.
                if (attempt < kCopyAttempts - 1 &&
                    (failure.IsConnectionException() || failure.code == xRemoteFileCopyFailed)) {
                    continue;
                }
                CV_RETHROW(failure);
            }
            if (result.status == 500 && attempt < kCopyAttempts - 1) {
                continue;
            }
            if (result.status == 200 || result.status == 201) {
                return;
            }
            // Also reached by a 500 on the last attempt, so the loop ends by returning or throwing
            // and never runs out silently.
            STORAGE_THROW_BAD_RESULT(result);
        }
    } catch (CVException& failure) {
        CV_RETHROW(failure);
    }
}

CStr LSVelmorServerRequest::GetStartUpdatePostData(const char* objectName)
{
    return BuildStartUpdateBody(GetObjectURL(objectName), GetLSRequest()->GetHeaders(nullptr));
}

CStr LSVelmorServerRequest::GetUpdateFilePostData(const char* objectName, const UpdateHashData& hashData,
                                                  int64_t fileSize, const char* headers)
{
    return BuildUpdateFileBody(hashData.m_UpdateKey, fileSize, GetObjectURL(objectName),
                               GetLSRequest()->GetHeaders(headers));
}

CStr LSVelmorServerRequest::GetClearResumePostData(const char* filePath)
{
    // The resume key holds neither token nor date, so clearing, starting and continuing an upload
    // of one path arrive at the same key.
    return GetObjectURL(filePath);
}

CStr LSVelmorServerRequest::GetStartResumePostData(const char* filePath, int64_t fileSize)
{
    return BuildStartResumeBody(GetObjectURL(filePath), fileSize);
}

CStr LSVelmorServerRequest::GetResumeUploadPostData(const char* filePath, const char* objectName,
                                                    const ServerResumeData& resumeData, int64_t fileSize,
                                                    const char* headers)
{
    // Two URLs with different roles: the one from filePath is the resume key, the one from
    // objectName is the object being written.
    return BuildResumeHeaderBlock(resumeData.m_ResumeOffset, fileSize, GetObjectURL(filePath), GetObjectURL(objectName),
                                  GetLSRequest()->GetHeaders(headers));
}

CStr LSVelmorServerRequest::GetUploadChunkPostData(int64_t chunkId, const char* objectName)
{
    return BuildUploadChunkXML(chunkId, GetObjectURL(objectName), GetLSRequest()->GetHeaders(nullptr));
}

CStr LSVelmorServerRequest::GetDownloadChunkPostData(const char* objectName, const char* instructions)
{
    return BuildDownloadChunkXML(GetObjectURL(objectName), GetLSRequest()->GetHeaders(nullptr), instructions);
}
