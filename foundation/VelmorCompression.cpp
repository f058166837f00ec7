// DeflateCStr, InflateCStr and ZipSingleFile over zlib and minizip. See VelmorCompression.h.
#include "VelmorCompression.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <minizip/zip.h>
#include <zlib.h>

#include "CVException.h"
#include "VelmorDebug.h"

namespace {

// The first output buffer of an inflate whose caller names no expected length, at least. zlib
// writes straight into the result's buffer, so nothing but the result is allocated.
const unsigned kInitialGuess = 65536;

// CStr lengths are set through an int.
const unsigned kMaxResultLength = INT_MAX - 1;

// Makes room for `count` more bytes at the end of `out` and returns where they go.
char* ReserveTail(CStr& out, unsigned count)
{
    unsigned length = out.GetLength();
    out.Buffer(length + count);
    return out.GetString() + length;
}

void CommitTail(CStr& out, unsigned produced)
{
    out.ReleaseBuffer(static_cast<int>(out.GetLength() + produced));
}

// Ends a zlib stream on every way out of the function that began it.
class DeflateStream {
public:
    DeflateStream() { memset(&m_Stream, 0, sizeof(m_Stream)); }
    ~DeflateStream() { deflateEnd(&m_Stream); }
    z_stream m_Stream;
};

class InflateStream {
public:
    InflateStream() { memset(&m_Stream, 0, sizeof(m_Stream)); }
    ~InflateStream() { inflateEnd(&m_Stream); }
    z_stream m_Stream;
};

}  // namespace

CStr DeflateCStr(const CStr& data)
{
    DeflateStream stream;
    z_stream& z = stream.m_Stream;
    // A failed initialisation shows up as the stream error of the first deflate call.
    deflateInit(&z, Z_DEFAULT_COMPRESSION);
    z.next_in = reinterpret_cast<Bytef*>(data.GetString());
    z.avail_in = data.GetLength();

    // deflateBound is enough for one call with Z_FINISH to end the stream.
    const uLong bound = deflateBound(&z, data.GetLength());
    if (bound > kMaxResultLength) {
        CV_THROW_FORMAT(xDeflateError, "Error deflating string: %u bytes are too many to compress at once",
                        data.GetLength());
    }
    CStr result;
    const unsigned room = static_cast<unsigned>(bound);
    z.next_out = reinterpret_cast<Bytef*>(ReserveTail(result, room));
    z.avail_out = room;
    int ret = deflate(&z, Z_FINISH);
    CV_ASSERT(ret == Z_STREAM_END);
    CommitTail(result, room - z.avail_out);
    // The bound is far above what text compresses to: give the rest back.
    result.Compact(kInitialGuess);
    return result;
}

CStr InflateCStr(const CStr& data, unsigned maxOutput, unsigned expectedLength)
{
    if (maxOutput > VELMOR_INFLATE_MAX_OUTPUT) {
        maxOutput = VELMOR_INFLATE_MAX_OUTPUT;
    }
    InflateStream stream;
    z_stream& z = stream.m_Stream;
    inflateInit(&z);
    z.next_in = reinterpret_cast<Bytef*>(data.GetString());
    z.avail_in = data.GetLength();

    // One byte more than the cap may be produced: that byte is what tells "exactly at the cap"
    // from "beyond it". The first buffer is what the caller expects (one byte more, so that a
    // right guess needs no second round), else a guess from the input; it then doubles, so
    // the output is moved a few times at most.
    const unsigned limit = maxOutput + 1;
    unsigned capacity = expectedLength > 0 ? expectedLength + 1 : std::max(kInitialGuess, data.GetLength() * 4);
    capacity = std::min(capacity, limit);
    CStr result;
    for (;;) {
        const unsigned length = result.GetLength();
        if (length == capacity) {
            capacity = capacity > limit / 2 ? limit : capacity * 2;
        }
        const unsigned room = capacity - length;
        z.next_out = reinterpret_cast<Bytef*>(ReserveTail(result, room));
        z.avail_out = room;
        int ret = inflate(&z, Z_NO_FLUSH);
        if (ret == Z_NEED_DICT || ret == Z_DATA_ERROR || ret == Z_MEM_ERROR || ret == Z_STREAM_ERROR) {
            CV_THROW_FORMAT(xDeflateError, "Error deflating string: %d", ret);
        }
        CommitTail(result, room - z.avail_out);
        if (result.GetLength() > maxOutput) {
            CV_THROW_FORMAT(xDeflateError, "Error deflating string: the data expands to more than %u bytes", maxOutput);
        }
        if (ret == Z_STREAM_END) {
            break;
        }
        if (z.avail_out != 0) {
            // inflate stopped with room left: the input ran out before the stream's end. A
            // truncated message is refused rather than handed on as if it were whole.
            CV_THROW_FORMAT(xDeflateError, "Error deflating string: %d (the compressed data is truncated)",
                            Z_BUF_ERROR);
        }
    }
    if (z.avail_in != 0) {
        CV_THROW_FORMAT(xDeflateError, "Error deflating string: %u byte(s) after the end of the compressed data",
                        z.avail_in);
    }
    // A guess or a hint far too high leaves much of the buffer unused; a little is not worth
    // moving the whole output for.
    result.Compact(std::max(kInitialGuess, result.GetLength() / 4));
    return result;
}

namespace {

// The archive and its one entry while ZipSingleFile builds them. Whatever is still open when it
// goes out of scope is closed; the archive file is deleted unless Finish succeeded.
class SingleFileZip {
public:
    explicit SingleFileZip(const char* zipPath) : m_Path(zipPath) {}
    ~SingleFileZip() { Abandon(); }

    bool Create()
    {
        m_Zip = zipOpen(m_Path, APPEND_STATUS_CREATE);
        m_Created = m_Zip != nullptr;
        return m_Created;
    }

    int OpenEntry(const char* entryName)
    {
        zip_fileinfo info;
        memset(&info, 0, sizeof(info));  // no real modification time is recorded
        int result = zipOpenNewFileInZip(m_Zip, entryName, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9);
        m_EntryOpen = result == ZIP_OK;
        return result;
    }

    int Write(const void* bytes, unsigned count) { return zipWriteInFileInZip(m_Zip, bytes, count); }

    int CloseEntry()
    {
        m_EntryOpen = false;
        return zipCloseFileInZip(m_Zip);
    }

    // Writes the central directory with the archive comment. The archive stays only when this
    // succeeds.
    int Finish(const char* comment)
    {
        zipFile zip = m_Zip;
        m_Zip = nullptr;
        int result = zipClose(zip, comment);
        if (result == ZIP_OK) {
            m_Keep = true;
        }
        return result;
    }

    void Abandon()
    {
        if (m_Zip != nullptr) {
            if (m_EntryOpen) {
                zipCloseFileInZip(m_Zip);
                m_EntryOpen = false;
            }
            zipClose(m_Zip, nullptr);
            m_Zip = nullptr;
        }
        if (m_Created && !m_Keep) {
            m_Created = false;
            if (unlink(m_Path) != 0 && errno != ENOENT) {
                VELMOR_DEBUG_PRINT(1, "Could not delete the incomplete archive %s: %s", m_Path, strerror(errno));
            }
        }
    }

private:
    const char* m_Path;
    zipFile m_Zip = nullptr;
    bool m_EntryOpen = false;
    bool m_Created = false;
    bool m_Keep = false;
};

class SourceFile {
public:
    explicit SourceFile(const char* path) : m_File(fopen(path, "rb")) {}
    ~SourceFile()
    {
        if (m_File != nullptr) {
            fclose(m_File);
        }
    }
    FILE* m_File;
};

}  // namespace

int ZipSingleFile(const char* sourcePath, const char* entryName, const char* zipPath, const char* displayName)
{
    SingleFileZip zip(zipPath);
    if (!zip.Create()) {
        CV_THROW_FORMAT(xFileOpenFailed, "Error creating compressed %s: %s", displayName, zipPath);
    }
    try {
        int result = zip.OpenEntry(entryName);
        if (result != ZIP_OK) {
            CV_THROW_FORMAT(xFileWriteFailed, "Error compressing %s: %d", displayName, result);
        }
        SourceFile source(sourcePath);
        if (source.m_File == nullptr) {
            CV_THROW_FORMAT(xFileOpenFailed, "Error opening %s", displayName);
        }
        char piece[1024];
        for (;;) {
            size_t count = fread(piece, 1, sizeof(piece), source.m_File);
            if (count > 0) {
                result = zip.Write(piece, static_cast<unsigned>(count));
                if (result != ZIP_OK) {
                    CV_THROW_FORMAT(xFileWriteFailed, "Error compressing %s: %d", displayName, result);
                }
            }
            if (count < sizeof(piece)) {
                if (ferror(source.m_File)) {
                    // Not the end of the file: an archive of what was read so far would look
                    // complete and hold a cut-off log.
                    CV_THROW_FORMAT(xFileReadFailed, "Error reading %s: %s", displayName, strerror(errno));
                }
                break;
            }
        }
        result = zip.CloseEntry();
        if (result != ZIP_OK) {
            CV_THROW_FORMAT(xFileWriteFailed, "Error compressing %s: %d", displayName, result);
        }
        result = zip.Finish("No Comment");
        if (result != ZIP_OK) {
            CV_THROW_FORMAT(xFileWriteFailed, "Error compressing %s: %d", displayName, result);
        }
        return result;
    } catch (CVException& e) {
        zip.Abandon();
        CV_RETHROW(e);
    }
}
