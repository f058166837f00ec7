// Small helpers shared by the cloud tests that talk to a fake service or a storage peer: a
// patterned body source (the same bytes the fake's "body_size" routes send), a body source over a
// text, digests, a file reader, a debug-line capture, and an injected sleep that records its waits.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "CStrMgr.h"
#include "CVException.h"
#include "VelmorDebug.h"
#include "VelmorSecurityUtil.h"

namespace cloud_test {

// The exception an action throws; xFailed when it throws none.
template <typename Action> CVException Failure(Action action)
{
    try {
        action();
    } catch (CVException& e) {
        return e;
    }
    return CVException(xFailed);
}

// Byte i of every patterned body (the fake's "body_size" answers use the same rule).
inline char PatternByte(int64_t index)
{
    return static_cast<char>(index % 251);
}

inline std::string PatternText(int64_t size)
{
    std::string text(static_cast<size_t>(size), 0);
    for (int64_t i = 0; i < size; ++i) {
        text[static_cast<size_t>(i)] = PatternByte(i);
    }
    return text;
}

inline std::string MD5Hex(const std::string& data)
{
    MD5Helper digest;
    digest.UpdateHash(data.data(), static_cast<unsigned>(data.size()));
    return std::string(static_cast<const char*>(digest.FinalizeHashHex()));
}

// A data source of `size` patterned bytes in pieces of at most `piece` bytes. From `failAt` on
// it has nothing more: it returns false, or true with 0 bytes when zeroAtFail.
struct PatternSource {
    explicit PatternSource(int64_t total) : size(total) {}
    int64_t size;
    int64_t position = 0;
    int piece = 65536;
    int64_t failAt = -1;
    bool zeroAtFail = false;
    int calls = 0;

    static bool Read(char* buffer, int* produced, int capacity, void* context)
    {
        PatternSource& source = *static_cast<PatternSource*>(context);
        ++source.calls;
        int64_t end = source.failAt >= 0 ? std::min(source.failAt, source.size) : source.size;
        if (source.position >= end) {
            *produced = 0;
            return source.failAt >= 0 ? source.zeroAtFail : false;
        }
        int64_t n = std::min<int64_t>(
            {static_cast<int64_t>(capacity), static_cast<int64_t>(source.piece), end - source.position});
        for (int64_t i = 0; i < n; ++i) {
            buffer[i] = PatternByte(source.position + i);
        }
        source.position += n;
        *produced = static_cast<int>(n);
        return true;
    }
    static bool Rewind(void* context)
    {
        static_cast<PatternSource*>(context)->position = 0;
        return true;
    }
};

// Collects every debug line while it is registered as the monitor's sink.
class DebugCapture : public IDebugEventSink {
public:
    void OnDebugPrint(const char* text) override
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        m_Lines.push_back(text);
    }
    void OnException(ExceptionType, const CVException&, const char* text) override
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        m_Lines.push_back(std::string("EXCEPTION ") + text);
    }
    void OnClearException(int) override {}

    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        return m_Lines;
    }
    bool AnyContains(const std::string& part)
    {
        for (const std::string& line : Lines()) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    std::mutex m_Lock;
    std::vector<std::string> m_Lines;
};

// The waits the retry loops asked for, recorded instead of slept.
struct RecordedSleeps {
    static std::vector<unsigned>& Waits()
    {
        static std::vector<unsigned> waits;
        return waits;
    }
    static void Record(unsigned milliseconds) { Waits().push_back(milliseconds); }
};

// The whole content of a file; empty when it cannot be read.
inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The file in the peer's object store that holds `content`, found by its bytes.
inline std::string FindStoredData(const std::string& folder, const std::string& content)
{
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr) {
        return std::string();
    }
    std::string found;
    while (dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || !found.empty()) {
            continue;
        }
        std::string path = folder + "/" + name;
        struct stat info;
        if (lstat(path.c_str(), &info) != 0) {
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            found = FindStoredData(path, content);
        } else if (name.size() > 5 && name.compare(name.size() - 5, 5, ".data") == 0 &&
                   static_cast<size_t>(info.st_size) == content.size() && ReadText(path) == content) {
            found = path;
        }
    }
    closedir(directory);
    return found;
}

// A request body source over a text.
struct TextSource {
    explicit TextSource(std::string text) : data(std::move(text)) {}
    std::string data;
    size_t position = 0;

    static bool Read(char* buffer, int* produced, int capacity, void* context)
    {
        TextSource& self = *static_cast<TextSource*>(context);
        size_t n = std::min(static_cast<size_t>(capacity), self.data.size() - self.position);
        memcpy(buffer, self.data.data() + self.position, n);
        self.position += n;
        *produced = static_cast<int>(n);
        return n > 0;
    }
};

}  // namespace cloud_test
