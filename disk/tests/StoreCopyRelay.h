// Test stand-ins for the relay server's server-side copy, which the disk layouts use to move
// and archive objects: StoreCopyRelay reads the source object and writes the destination with
// the caller's header lines, so that copies run over the in-memory store or any other storage
// request without the maker's relay. Its storage bodies are empty (EmptyBodiesRelay): a test
// that needs block-level updates or resumable uploads uses the relay fake
// (RelayFolderSupport.h).
//
// StringSource and CopyObject are the two halves of that copy, for stand-ins of their own.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "BaseStorageRequest.h"
#include "VelmorServerRequest.h"

namespace disktest {

// Hands out a string piece by piece as an upload's data source; the string must outlive it.
struct StringSource {
    const std::string& data;
    size_t offset;
    static bool Next(char* buffer, int* produced, int capacity, void* context)
    {
        StringSource& self = *static_cast<StringSource*>(context);
        size_t count = std::min(static_cast<size_t>(capacity), self.data.size() - self.offset);
        memcpy(buffer, self.data.data() + self.offset, count);
        self.offset += count;
        *produced = static_cast<int>(count);
        return true;
    }
};

// Copies one object between storage requests (or within one) by reading it whole and writing
// it again with the given header lines.
inline void CopyObject(BaseStorageRequest* from, const char* source, BaseStorageRequest* to, const char* destination,
                       const char* headers)
{
    std::string data;
    from->ReadFile(
        source,
        [](const char* piece, int length, const HTTPDataReceivedContext& context) {
            static_cast<std::string*>(context.userData)->append(piece, static_cast<size_t>(length));
        },
        nullptr, &data, 0);
    StringSource pending{data, 0};
    to->WriteFile(destination, static_cast<int64_t>(data.size()), &StringSource::Next, &pending, false, headers,
                  nullptr);
}

// A relay flavour whose storage bodies are all empty, for stand-ins that only copy or record.
class EmptyBodiesRelay : public VelmorServerRequest {
public:
    CStr GetStartUpdatePostData(const char*) override { return CStr(); }
    CStr GetUpdateFilePostData(const char*, const UpdateHashData&, int64_t, const char*) override { return CStr(); }
    CStr GetClearResumePostData(const char*) override { return CStr(); }
    CStr GetStartResumePostData(const char*, int64_t) override { return CStr(); }
    CStr GetResumeUploadPostData(const char*, const char*, const ServerResumeData&, int64_t, const char*) override
    {
        return CStr();
    }
    CStr GetUploadChunkPostData(int64_t, const char*) override { return CStr(); }
    CStr GetDownloadChunkPostData(const char*, const char*) override { return CStr(); }
};

class StoreCopyRelay : public EmptyBodiesRelay {
public:
    // The destination is not owned; it is also the source unless a copy names another.
    explicit StoreCopyRelay(BaseStorageRequest* destination) : m_Destination(destination) {}

    void CopyFile(const char* source, const char* destination, const char* headers, ServerProgressCallback, void*,
                  BaseStorageRequest* sourceRequest) override
    {
        CopyObject(sourceRequest != nullptr ? sourceRequest : m_Destination, source, m_Destination, destination,
                   headers);
        ++copies;
    }

    int copies = 0;

private:
    BaseStorageRequest* m_Destination;
};

}  // namespace disktest
