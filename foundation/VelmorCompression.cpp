// DeflateCStr, InflateCStr and ZipSingleFile over zlib and minizip. See VelmorCompression.h.
#include "VelmorCompression.h"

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

// Output grows by at most this much per step. zlib writes straight into the result's buffer, so
// nothing but the result is allocated and no large chunk sits on a thread's stack.
const unsigned kChunk = 131072;

// CStr lengths are set through an int.
const unsigned kMaxResultLength = INT_MAX - kChunk;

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

    CStr result;
    do {
        if (result.GetLength() > kMaxResultLength) {
            CV_THROW_FORMAT(xDeflateError, "Error deflating string: %u bytes are too many to compress at once",
                            data.GetLength());
        }
        z.next_out = reinterpret_cast<Bytef*>(ReserveTail(result, kChunk));
        z.avail_out = kChunk;
        int ret = deflate(&z, Z_FINISH);
        CV_ASSERT(ret != Z_STREAM_ERROR);
        CommitTail(result, kChunk - z.avail_out);
    } while (z.avail_out == 0);
    return result;
}

CStr InflateCStr(const CStr& data, unsigned maxOutput)
{
    if (maxOutput > VELMOR_INFLATE_MAX_OUTPUT) {
        maxOutput = VELMOR_INFLATE_MAX_OUTPUT;
    }
    InflateStream stream;
    z_stream& z = stream.m_Stream;
    inflateInit(&z);
    z.next_in = reinterpret_cast<Bytef*>(data.GetString());
    z.avail_in = data.GetLength();

    CStr result;
    for (;;) {
        // One byte more than the cap may be produced: that byte is what tells "exactly at the
        // cap" from "beyond it".
        unsigned room = maxOutput + 1 - result.GetLength();
        unsigned step = room < kChunk ? room : kChunk;
        z.next_out = reinterpret_cast<Bytef*>(ReserveTail(result, step));
        z.avail_out = step;
        int ret = inflate(&z, Z_NO_FLUSH);
        if (ret == Z_NEED_DICT || ret == Z_DATA_ERROR || ret == Z_MEM_ERROR || ret == Z_STREAM_ERROR) {
            CV_THROW_FORMAT(xDeflateError, "Error deflating string: %d", ret);
        }
        CommitTail(result, step - z.avail_out);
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
