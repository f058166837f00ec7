// libFuzzer target for the restore side of file snapshots: the fuzz bytes are what storage
// hands back for one entry (its extended metadata stream and its content, with the lengths the
// store announces), restored into a fresh temporary folder that is removed after every run.
//
// Input layout:
//   byte 0   bit 0: a folder instead of a file; bits 1-2: the restore options; bit 3: the stream
//            is tagged with another platform
//   byte 1   added to the stream's own length when the store announces it (signed)
//   byte 2   added to the content's own length when the store announces it (signed)
//   bytes 3-4  the length of the metadata stream (little-endian), cut to what follows
//   then the metadata stream, then the content.
//
// The attributes are fixed (mode, no owner, times) and name no link target or device, so the
// restore only ever creates one file or folder inside the temporary folder and changes
// nothing else.
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "CVException.h"
#include "FileSnapshotManager.h"

namespace {

class FuzzRestore final : public IRestoreCallback {
public:
    FuzzRestore(std::string stream, int64_t streamLength, PlatformVersion platform, std::string content,
                int64_t contentLength, bool folder)
        : m_Stream(std::move(stream)), m_StreamLength(streamLength), m_Platform(platform),
          m_Content(std::move(content)), m_ContentLength(contentLength), m_Folder(folder)
    {
    }

    void QueryBulkMetadata(PlatformVersion& platform, int64_t& length) override
    {
        platform = m_Platform;
        length = m_StreamLength;
    }
    int ReadBulkMetadata(char* buffer, int capacity) override
    {
        return Serve(m_Stream, m_StreamRead, buffer, capacity);
    }
    void QueryFileData(int64_t& length) override { length = m_ContentLength; }
    int ReadFileData(char* buffer, int capacity) override { return Serve(m_Content, m_ContentRead, buffer, capacity); }
    CStr ReadKVMetadata(const char* key) override
    {
        if (strcmp(key, "attr") == 0) {
            return m_Folder ? "16832" : "33152";  // 040700, 0100600
        }
        if (strcmp(key, "atime") == 0 || strcmp(key, "mtime") == 0) {
            return "784111777";
        }
        return CStr();
    }

private:
    // Odd piece sizes, so that reads straddle records.
    static int Serve(const std::string& source, size_t& position, char* buffer, int capacity)
    {
        const size_t count = std::min({static_cast<size_t>(capacity), source.size() - position, size_t(7)});
        memcpy(buffer, source.data() + position, count);
        position += count;
        return static_cast<int>(count);
    }

    std::string m_Stream;
    int64_t m_StreamLength;
    PlatformVersion m_Platform;
    std::string m_Content;
    int64_t m_ContentLength;
    bool m_Folder;
    size_t m_StreamRead = 0;
    size_t m_ContentRead = 0;
};

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    remove(path);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5) {
        return 0;
    }
    const bool folder = (data[0] & 1) != 0;
    const int options = (data[0] >> 1) & 3;
    const PlatformVersion platform = (data[0] & 8) != 0 ? PlatformWindows : PlatformLinux;
    const int streamDelta = static_cast<int8_t>(data[1]);
    const int contentDelta = static_cast<int8_t>(data[2]);
    const size_t rest = size - 5;
    const size_t streamSize = std::min<size_t>(data[3] | (data[4] << 8), rest);
    std::string stream(reinterpret_cast<const char*>(data) + 5, streamSize);
    std::string content(reinterpret_cast<const char*>(data) + 5 + streamSize, rest - streamSize);
    const int64_t streamLength = std::max<int64_t>(0, static_cast<int64_t>(stream.size()) + streamDelta);
    const int64_t contentLength = std::max<int64_t>(0, static_cast<int64_t>(content.size()) + contentDelta);

    char folderPath[] = "/tmp/corvane-fuzz-restore-XXXXXX";
    if (mkdtemp(folderPath) == nullptr) {
        abort();
    }
    const std::string path = std::string(folderPath) + "/entry";
    FuzzRestore restore(stream, streamLength, platform, content, contentLength, folder);
    try {
        FileSnapshotManager snapshots(false);
        snapshots.RestoreFile(folder ? BackupFileTypeDirectory : BackupFileTypeFile, path.c_str(), &restore,
                              static_cast<BackupFileOptions>(options));
        FileSnapshotManager::RestoreAttributesToFinalFile(path.c_str(), &restore);
    } catch (const CVException&) {
        // Malformed input is expected to fail this way, and only this way.
    }
    nftw(folderPath, RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
    return 0;
}
