// libFuzzer target for what the client reads from a relay server's answers: the update info
// (length prefix, XML, block table), followed by a short delta encoding over that table so that
// the block look-ups run on whatever the table holds; the resume info; the GC session reply.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "CVException.h"
#include "VelmorServerData.h"
#include "VelmorServerRequest.h"

namespace {

struct Source {
    const std::string* data;
    size_t position;
};

bool ReadSource(char* buffer, int* count, int wanted, void* context)
{
    Source& source = *static_cast<Source*>(context);
    size_t n = std::min(static_cast<size_t>(wanted), source.data->size() - source.position);
    memcpy(buffer, source.data->data() + source.position, n);
    source.position += n;
    *count = static_cast<int>(n);
    return n > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);

    UpdateHashData hashes;
    if (hashes.UpdateFromServerReply(input.data(), static_cast<unsigned>(input.size())) &&
        hashes.m_BlockSize <= 65536) {
        // New content: the input itself, so that some windows match blocks of the table.
        Source source = {&input, 0};
        UpdateFileInfo info(nullptr, &hashes, ReadSource, &source, static_cast<int64_t>(input.size()));
        info.AddHeadersToOutgoingBuffer("H");
        bool flushed = false;
        VelmorServerRequest::GetNextUpdateData(info, true, flushed);
        char buffer[4096];
        int produced = 0;
        while (VelmorServerRequest::ReadUpdateBody(buffer, &produced, sizeof(buffer), &info) && produced > 0) {
        }
    }

    // The XML readers take the answer as a text: it ends at the first NUL.
    CStr text(input.c_str());
    try {
        ServerResumeData resume;
        VelmorServerRequest::ReadResumeReply(text, resume);
    } catch (CVException&) {
    }
    try {
        VelmorServerRequest::ReadGCStartReply(text);
    } catch (CVException&) {
    }
    return 0;
}
