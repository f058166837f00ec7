// Gzip files of vault databases: this file's own writer of the gzip framing over libdeflate and
// zlib, and zlib's gz functions for reading. See VGzArchiver.h.
//
// How a part becomes deflate data that ends in a full flush. libdeflate compresses a whole
// buffer into a complete deflate stream: blocks, the last one marked final (the first bit of its
// header), then zero bits up to the byte's end. A part of a few KiB (the automatic part size is
// 4 KiB) comes out as one block, so the final mark is bit 0 of the first byte. Clearing it and adding an
// empty stored block (a 3-bit header of zeros, zero bits to the byte's end, 00 00 FF FF) gives
// exactly what zlib's full flush writes. Whether the header fits in the last byte's spare bits
// (3 or more of them) or needs one more zero byte is unknown without decoding, so both endings
// are tried: only the right one expands (the other reads a stored length whose complement does
// not match), and the expansion is compared with the source. A part for which neither works
// (libdeflate wrote several blocks, say) is compressed by zlib with a full flush instead.
#include "VGzArchiver.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <zlib.h>

#include "AsyncThread.h"
#include "CVException.h"
#include "VelmorStringUtil.h"

namespace {

// zlib's own buffers are 8 KiB; larger ones cut the number of system calls on big databases.
const unsigned kGzBufferSize = 131072;
// gzwrite and gzread take unsigned lengths but answer with an int.
const unsigned long kMaxChunk = INT_MAX;

// Parts up to this size are gathered and compressed side by side; a larger one (an archive of a
// single part, say) is streamed, so that no more than a batch is ever held.
const size_t kLargestBatchedPart = 65536;
// Source bytes gathered before a batch is compressed and written.
const size_t kBatchBytes = 1048576;
const int kMostThreads = 4;

// The level of new archives. An 11.3 MB vault database in 4 KiB parts, written on two cores
// (vault_backup_benchmark archive-levels, CPU ms of the fastest of five, bytes):
//   level     1        3        4        6        8        9       12
//   CPU ms  157-169  184-188  186-190  207-215  450-454  510-621  954-1546
//   MB      4.706    4.674    4.657    4.555    4.545    4.545    4.515
// zlib's level 6 through gzwrite, the writer before this one, took about 430 ms of compression
// alone for 4.586 MB. Parts of 4 KiB leave the levels little to gain on one another: the 0.15 MB
// that level 1 adds over 6 take the local peer about 4 ms to receive, less than the 40-50 ms of
// CPU it saves, so compress and upload together are fastest at 1.
const int kDefaultLevel = 1;
std::atomic<int> g_Level{kDefaultLevel};

// The gzip header zlib writes for "wb": no name, no time, extra flags 0, OS 3 (Unix).
const unsigned char kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
// The empty stored block of a full flush, after its 3 header bits and the padding.
const unsigned char kFullFlushTail[4] = {0x00, 0x00, 0xFF, 0xFF};
// An empty final block with the fixed codes: header 1, 01 and the end-of-block code.
const unsigned char kEmptyFinalBlock[2] = {0x03, 0x00};

gzFile Handle(void* handle)
{
    return static_cast<gzFile>(handle);
}

// True when the file begins with the two bytes of a gzip member.
bool StartsAsGzip(const char* path)
{
    unsigned char magic[2];
    return ReadHeader(path, reinterpret_cast<char*>(magic), 2) == 2 && magic[0] == 0x1F && magic[1] == 0x8B;
}

// One thread's coders, made on first use and kept for the archive's later batches.
class PartCoder {
public:
    explicit PartCoder(int level) : m_Level(level) { memset(&m_Zlib, 0, sizeof(m_Zlib)); }
    ~PartCoder()
    {
        if (m_Compressor != nullptr) {
            libdeflate_free_compressor(m_Compressor);
        }
        if (m_Decompressor != nullptr) {
            libdeflate_free_decompressor(m_Decompressor);
        }
        if (m_ZlibReady) {
            deflateEnd(&m_Zlib);
        }
    }
    PartCoder(const PartCoder&) = delete;
    PartCoder& operator=(const PartCoder&) = delete;

    // `out` becomes the part's deflate data, ending in a full flush. False with `problem` when
    // neither coder could make it.
    bool Compress(const unsigned char* source, size_t length, std::vector<unsigned char>& out, std::string& problem)
    {
        return CompressWithLibdeflate(source, length, out) || CompressWithZlib(source, length, out, problem);
    }

private:
    bool CompressWithLibdeflate(const unsigned char* source, size_t length, std::vector<unsigned char>& out)
    {
        if (m_Compressor == nullptr) {
            m_Compressor = libdeflate_alloc_compressor(std::min(std::max(m_Level, 1), 12));
            m_Decompressor = libdeflate_alloc_decompressor();
            if (m_Compressor == nullptr || m_Decompressor == nullptr) {
                return false;
            }
        }
        const size_t bound = libdeflate_deflate_compress_bound(m_Compressor, length);
        out.resize(bound + sizeof(kFullFlushTail) + 1 + sizeof(kEmptyFinalBlock));
        const size_t size = libdeflate_deflate_compress(m_Compressor, source, length, out.data(), bound);
        if (size == 0 || (out[0] & 1) == 0) {
            // Not one final block: the first block is not the last.
            return false;
        }
        out[0] &= 0xFE;
        m_Check.resize(std::max<size_t>(length, 1));
        // The stored block's header in the last byte's spare bits, or in one more byte.
        for (size_t extra = 0; extra <= 1; ++extra) {
            size_t at = size;
            if (extra != 0) {
                out[at++] = 0;
            }
            memcpy(&out[at], kFullFlushTail, sizeof(kFullFlushTail));
            at += sizeof(kFullFlushTail);
            memcpy(&out[at], kEmptyFinalBlock, sizeof(kEmptyFinalBlock));
            size_t used = 0;
            size_t expanded = 0;
            const libdeflate_result result = libdeflate_deflate_decompress_ex(
                m_Decompressor, out.data(), at + sizeof(kEmptyFinalBlock), m_Check.data(), length, &used, &expanded);
            if (result == LIBDEFLATE_SUCCESS && used == at + sizeof(kEmptyFinalBlock) && expanded == length &&
                (length == 0 || memcmp(m_Check.data(), source, length) == 0)) {
                out.resize(at);
                return true;
            }
        }
        return false;
    }

    bool CompressWithZlib(const unsigned char* source, size_t length, std::vector<unsigned char>& out,
                          std::string& problem)
    {
        int result = m_ZlibReady ? deflateReset(&m_Zlib)
                                 : deflateInit2(&m_Zlib, std::min(std::max(m_Level, 1), 9), Z_DEFLATED, -MAX_WBITS, 8,
                                                Z_DEFAULT_STRATEGY);
        if (result != Z_OK) {
            problem = "zlib could not start a part (" + std::to_string(result) + ")";
            return false;
        }
        m_ZlibReady = true;
        // The bound of a finished stream, and room for the flush's empty stored block.
        out.resize(deflateBound(&m_Zlib, static_cast<uLong>(length)) + 16);
        m_Zlib.next_in = const_cast<Bytef*>(source);
        m_Zlib.avail_in = static_cast<uInt>(length);
        size_t written = 0;
        for (;;) {
            m_Zlib.next_out = out.data() + written;
            m_Zlib.avail_out = static_cast<uInt>(out.size() - written);
            result = deflate(&m_Zlib, Z_FULL_FLUSH);
            written = out.size() - m_Zlib.avail_out;
            if (result != Z_OK && result != Z_BUF_ERROR) {
                problem = "zlib could not compress a part (" + std::to_string(result) + ")";
                return false;
            }
            // Done once the input is taken and the flush has room left over.
            if (m_Zlib.avail_in == 0 && m_Zlib.avail_out != 0) {
                break;
            }
            out.resize(out.size() * 2);
        }
        out.resize(written);
        return true;
    }

    int m_Level;
    libdeflate_compressor* m_Compressor = nullptr;
    libdeflate_decompressor* m_Decompressor = nullptr;
    z_stream m_Zlib;
    bool m_ZlibReady = false;
    std::vector<unsigned char> m_Check;
};

}  // namespace

// The state of an archive being written (see the file comment of VGzArchiver.h).
struct GzPartWriter {
    explicit GzPartWriter(int level) : level(level) { memset(&stream, 0, sizeof(stream)); }
    ~GzPartWriter()
    {
        if (streamReady) {
            deflateEnd(&stream);
        }
        if (descriptor >= 0) {
            close(descriptor);
        }
    }

    int level;
    int descriptor = -1;
    CStr name;
    uint32_t crc = 0;
    uint64_t length = 0;
    // The batch: the source bytes of its parts, end to end, and where each closed part ends.
    std::vector<unsigned char> batch;
    std::vector<size_t> partEnds;
    // A part too large for a batch goes through this stream.
    bool streaming = false;
    bool streamReady = false;
    z_stream stream;
    std::vector<std::unique_ptr<PartCoder>> coders;
    std::vector<std::vector<unsigned char>> outputs;

    void WriteAll(const unsigned char* data, size_t count)
    {
        while (count > 0) {
            const ssize_t done = write(descriptor, data, count);
            if (done < 0) {
                if (errno == EINTR) {
                    continue;
                }
                const int error = errno;
                CV_THROW_FORMAT(xFileWriteFailed,
                                "Failed to write data to the ouput file while compressing \"%s\": %s (%d)",
                                name.GetString(), strerror(error), error);
            }
            data += done;
            count -= static_cast<size_t>(done);
        }
    }

    // The source bytes of the part being written.
    size_t OpenPartStart() const { return partEnds.empty() ? 0 : partEnds.back(); }

    // Compresses the batch's closed parts side by side and writes them in their order.
    void FlushBatch()
    {
        const size_t parts = partEnds.size();
        if (parts == 0) {
            return;
        }
        const int threads =
            static_cast<int>(std::min<size_t>(parts, static_cast<size_t>(std::min(UsableCores(), kMostThreads))));
        while (coders.size() < static_cast<size_t>(threads)) {
            coders.emplace_back(new PartCoder(level));
        }
        if (outputs.size() < parts) {
            outputs.resize(parts);
        }
        std::atomic<size_t> next{0};
        std::atomic<bool> failed{false};
        std::vector<std::string> problems(static_cast<size_t>(threads));
        auto work = [&](int index) {
            PartCoder& coder = *coders[static_cast<size_t>(index)];
            try {
                for (size_t part = next++; part < parts && !failed; part = next++) {
                    const size_t begin = part == 0 ? 0 : partEnds[part - 1];
                    if (!coder.Compress(batch.data() + begin, partEnds[part] - begin, outputs[part],
                                        problems[static_cast<size_t>(index)])) {
                        failed = true;
                    }
                }
            } catch (std::exception& e) {
                problems[static_cast<size_t>(index)] = e.what();
                failed = true;
            }
        };
        std::vector<std::thread> helpers;
        for (int index = 1; index < threads; ++index) {
            try {
                helpers.emplace_back(work, index);
            } catch (std::system_error&) {
                // Fewer helpers only take longer: the parts are shared out as they come.
                break;
            }
        }
        work(0);
        for (std::thread& helper : helpers) {
            helper.join();
        }
        if (failed) {
            std::string problem;
            for (const std::string& text : problems) {
                if (!text.empty()) {
                    problem = text;
                    break;
                }
            }
            CV_THROW_FORMAT(xFileWriteFailed, "Failed to compress a part while compressing \"%s\": %s",
                            name.GetString(), problem.c_str());
        }
        size_t total = 0;
        for (size_t part = 0; part < parts; ++part) {
            total += outputs[part].size();
        }
        std::vector<unsigned char> joined;
        joined.reserve(total);
        for (size_t part = 0; part < parts; ++part) {
            joined.insert(joined.end(), outputs[part].begin(), outputs[part].end());
        }
        WriteAll(joined.data(), joined.size());
        // The open part's bytes (none but while a part turns into a streamed one) stay.
        batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(partEnds.back()));
        partEnds.clear();
    }

    // Passes `count` bytes through the stream with `flush`, writing what comes out.
    void Stream(const unsigned char* data, size_t count, int flush)
    {
        unsigned char out[65536];
        stream.next_in = const_cast<Bytef*>(data);
        stream.avail_in = static_cast<uInt>(count);
        for (;;) {
            stream.next_out = out;
            stream.avail_out = sizeof(out);
            const int result = deflate(&stream, flush);
            if (result != Z_OK && result != Z_BUF_ERROR) {
                CV_THROW_FORMAT(xFileWriteFailed,
                                "Failed to write data to the ouput file while compressing \"%s\": zlib %d",
                                name.GetString(), result);
            }
            WriteAll(out, sizeof(out) - stream.avail_out);
            if (stream.avail_in == 0 && stream.avail_out != 0) {
                return;
            }
        }
    }

    // The open part has outgrown a batch: the batch's closed parts are written, and the part
    // goes on through the stream from its first byte.
    void StartStreaming()
    {
        const size_t start = OpenPartStart();
        std::vector<unsigned char> head(batch.begin() + static_cast<std::ptrdiff_t>(start), batch.end());
        batch.resize(start);
        FlushBatch();
        batch.clear();
        const int result = streamReady ? deflateReset(&stream)
                                       : deflateInit2(&stream, std::min(std::max(level, 1), 9), Z_DEFLATED, -MAX_WBITS,
                                                      8, Z_DEFAULT_STRATEGY);
        if (result != Z_OK) {
            CV_THROW_FORMAT(xFileWriteFailed, "Failed to open part while compressing \"%s\": zlib %d", name.GetString(),
                            result);
        }
        streamReady = true;
        streaming = true;
        Stream(head.data(), head.size(), Z_NO_FLUSH);
    }
};

void VGzArchiver::SetCompressionLevel(int level)
{
    g_Level = std::min(std::max(level, 1), 12);
}

int VGzArchiver::GetCompressionLevel()
{
    return g_Level;
}

VGzArchiver::VGzArchiver() {}

VGzArchiver::~VGzArchiver()
{
    AbandonArchive();
}

void VGzArchiver::OpenArchive(const CStr& name, ArchiveMode::Type openMode)
{
    OpenNewArchiveHelper(name);
    errno = 0;
    if (openMode != ArchiveMode::Read) {
        std::unique_ptr<GzPartWriter> created(new GzPartWriter(g_Level));
        created->name = name;
        created->descriptor = open(name.GetString(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (created->descriptor < 0) {
            int error = errno;
            CV_THROW_FORMAT(xFileOpenFailed, "Failed to open archive \"%s\": %s (%d)", name.GetString(),
                            strerror(error), error);
        }
        created->WriteAll(kGzipHeader, sizeof(kGzipHeader));
        writer = created.release();
        archiveFileHandle = writer;
        mode = ArchiveMode::Write;
        return;
    }
    gzFile file = gzopen(name.GetString(), "rb");
    if (file == nullptr) {
        int error = errno;
        CV_THROW_FORMAT(xFileOpenFailed, "Failed to open archive \"%s\": %s (%d)", name.GetString(), strerror(error),
                        error);
    }
    // zlib would hand out any other file as it stands; only a gzip stream is an archive here.
    if (!StartsAsGzip(name.GetString())) {
        gzclose(file);
        CV_THROW_FORMAT(xFileOpenFailed, "Failed to open archive \"%s\": %s (%d)", name.GetString(), "not a gzip file",
                        0);
    }
    gzbuffer(file, kGzBufferSize);
    archiveFileHandle = file;
    mode = ArchiveMode::Read;
}

void VGzArchiver::OpenPart()
{
    OpenPartHelper();
    isPartOpen = true;
}

void VGzArchiver::Write(const char* data, unsigned long length)
{
    WriteHelper();
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    writer->crc = libdeflate_crc32(writer->crc, bytes, length);
    writer->length += length;
    if (writer->streaming) {
        writer->Stream(bytes, length, Z_NO_FLUSH);
    } else {
        writer->batch.insert(writer->batch.end(), bytes, bytes + length);
        if (writer->batch.size() - writer->OpenPartStart() > kLargestBatchedPart) {
            writer->StartStreaming();
        }
    }
    totalBytesWritten += static_cast<int64_t>(length);
}

void VGzArchiver::ClosePart()
{
    ClosePartHelper();
    // The part is over whatever the result: a second close would corrupt the archive further.
    isPartOpen = false;
    if (writer->streaming) {
        writer->streaming = false;
        writer->Stream(nullptr, 0, Z_FULL_FLUSH);
        return;
    }
    writer->partEnds.push_back(writer->batch.size());
    if (writer->batch.size() >= kBatchBytes) {
        writer->FlushBatch();
    }
}

unsigned long VGzArchiver::Read(char* buffer, unsigned long length)
{
    CV_ASSERT(mode == ArchiveMode::Read);
    CV_ASSERT(archiveFileHandle);
    if (length == 0) {
        return 0;
    }
    const unsigned chunk = static_cast<unsigned>(std::min(length, kMaxChunk));
    int count = gzread(Handle(archiveFileHandle), buffer, chunk);
    int result = Z_OK;
    const char* text = gzerror(Handle(archiveFileHandle), &result);
    // zlib reports a stream cut off before its trailer as Z_BUF_ERROR ("unexpected end of
    // file") and still answers with what it could expand; that is a damaged archive, not an
    // end.
    if (count < 0 || (count == 0 && result != Z_OK)) {
        int error = errno;
        CV_THROW_FORMAT(xFileDecompressFailed, "Failed to read archive \"%s\": %s (%d, %d)", archiveName.GetString(),
                        result == Z_ERRNO ? strerror(error) : text, result, error);
    }
    totalBytesRead += count;
    return static_cast<unsigned long>(count);
}

void VGzArchiver::CloseArchive()
{
    CloseArchiveHelper();
    if (mode == ArchiveMode::Closed) {
        CV_ASSERT(!archiveFileHandle);
        return;
    }
    const ArchiveMode::Type closedMode = mode;
    if (closedMode == ArchiveMode::Write) {
        // The archive stays open (and AbandonArchive cleans up) until its last byte is out.
        writer->FlushBatch();
        unsigned char end[sizeof(kEmptyFinalBlock) + 8];
        memcpy(end, kEmptyFinalBlock, sizeof(kEmptyFinalBlock));
        for (int i = 0; i < 4; ++i) {
            end[sizeof(kEmptyFinalBlock) + i] = static_cast<unsigned char>(writer->crc >> (8 * i));
            end[sizeof(kEmptyFinalBlock) + 4 + i] = static_cast<unsigned char>(writer->length >> (8 * i));
        }
        writer->WriteAll(end, sizeof(end));
        const int descriptor = writer->descriptor;
        writer->descriptor = -1;
        delete writer;
        writer = nullptr;
        archiveFileHandle = nullptr;
        mode = ArchiveMode::Closed;
        if (close(descriptor) != 0) {
            int error = errno;
            CV_THROW_FORMAT(xFileWriteFailed, "Failed to finalize compressed archive \"%s\": %s (%d,%d)",
                            archiveName.GetString(), strerror(error), 0, error);
        }
        VGzArchiver reader;
        VerifyNewArchive(reader);
        return;
    }
    gzFile file = Handle(archiveFileHandle);
    archiveFileHandle = nullptr;
    mode = ArchiveMode::Closed;
    errno = 0;
    int result = gzclose(file);
    if (result != Z_OK) {
        int error = errno;
        CV_THROW_FORMAT(xFileWriteFailed, "Failed to finalize compressed archive \"%s\": %s (%d,%d)",
                        archiveName.GetString(), strerror(error), result, error);
    }
}

void VGzArchiver::AbandonArchive()
{
    if (writer != nullptr) {
        delete writer;
        writer = nullptr;
    } else if (archiveFileHandle != nullptr) {
        gzclose(Handle(archiveFileHandle));
    }
    archiveFileHandle = nullptr;
    mode = ArchiveMode::Closed;
    isPartOpen = false;
}
