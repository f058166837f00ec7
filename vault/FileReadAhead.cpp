// The read-ahead thread of a vault backup run (FileReadAhead.h): the file's backup stream is
// cut and digested here exactly as the operation thread's writer would (the same boundary
// rules, the same calls to finish a block), and what the writer does with each block is left
// to it.
#include "FileReadAhead.h"

#include <pthread.h>

#include <memory>

#include "CVException.h"
#include "VelmorDebug.h"
#include "VelmorPortUnix.h"
#include "VelmorSecurityUtil.h"
#include "rabin.h"

// The sink of one file's stream on the read-ahead thread.
class FileReadAhead::Reader : public IBackupCallback {
public:
    Reader(FileReadAhead& owner, int64_t fileIndex, const Request& request, RabinBoundaryFunction* boundary)
        : owner(owner), fileIndex(fileIndex), boundary(boundary)
    {
        boundary->SetBlockSizes(request.minBlock, request.targetBlock, request.maxBlock);
        boundary->Reset();
    }

    void WriteKVMetadata(const char* key, const char* value) override
    {
        Piece piece;
        piece.kind = Piece::kAttribute;
        piece.key = key;
        piece.value = value;
        Send(std::move(piece));
    }

    void StartBulkMetadataBackup(PlatformVersion) override
    {
        Piece piece;
        piece.kind = Piece::kMetadataStart;
        Send(std::move(piece));
        // The writer tags the stream with its own platform; the two bytes only have to be
        // counted into the first block, whose bytes the writer does not look at here.
        const char header[2] = {2, static_cast<char>(GetPlatform())};
        const char* data = header;
        int length = 2;
        boundary->AddData(data, length);
        metadataBytes += 2;
    }

    void WriteBulkMetadata(const char* data, int length) override
    {
        AddStream(data, length, -1, true);
        metadataBytes += length;
    }

    void StartFileBackup() override
    {
        if (metadataBytes > 0) {
            // The extended metadata ends a block of its own.
            EndBlock(false, false, 0);
        }
    }

    void WriteFileData(const char* data, int length, int64_t remaining) override
    {
        AddStream(data, length, remaining, false);
    }

    // The stream's end: the last block, and its remainder after a cut at a backup break.
    void Finish(const CStr& path)
    {
        EndBlock(true, false, 0);
        if (boundary->GetBufferedBytes() > 0) {
            EndBlock(true, false, 0);
            if (boundary->GetBufferedBytes() > 0) {
                CV_THROW_FORMAT(xAssertFailed, "Bytes of %s were left over after its last block", path.GetString());
            }
        }
    }

private:
    void AddStream(const char* data, int length, int64_t remaining, bool metadata)
    {
        Piece piece;
        piece.kind = Piece::kData;
        piece.length = length;
        piece.metadata = metadata;
        Send(std::move(piece));
        while (length > 0) {
            if (boundary->AddData(data, length)) {
                EndBlock(false, true, remaining);
            }
        }
    }

    void EndBlock(bool lastBlock, bool checkChunk, int64_t remaining)
    {
        int length = 0;
        const char* data = boundary->FinalizeBlock(length);
        if (length == 0) {
            return;
        }
        Piece piece;
        piece.kind = Piece::kBlock;
        piece.bytes.assign(data, static_cast<size_t>(length));
        md5.Reset();
        md5.UpdateHash(data, static_cast<unsigned>(length));
        md5.FinalizeHash(piece.digest);
        piece.lastBlock = lastBlock;
        piece.checkChunk = checkChunk;
        piece.remaining = remaining;
        Send(std::move(piece));
    }

    void Send(Piece&& piece)
    {
        piece.fileIndex = fileIndex;
        if (!owner.Push(std::move(piece))) {
            // Nobody wants the rest: end the snapshot layer's read.
            CV_THROW(xOperationAborted, "The file is no longer read ahead");
        }
    }

    FileReadAhead& owner;
    const int64_t fileIndex;
    RabinBoundaryFunction* boundary;  // the thread's, reset for this file
    MD5Helper md5;
    int64_t metadataBytes = 0;
};

FileReadAhead::FileReadAhead(bool useSnapshots, int64_t byteLimit)
    : useSnapshots(useSnapshots), byteLimit(byteLimit), thread([this] { Run(); })
{
}

FileReadAhead::~FileReadAhead()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    changed.notify_all();
    thread.join();
}

void FileReadAhead::Add(const CStr& path, int minBlock, int targetBlock, int maxBlock, size_t rootLength)
{
    Request request;
    request.path = path;
    request.rootLength = rootLength;
    request.minBlock = minBlock;
    request.targetBlock = targetBlock;
    request.maxBlock = maxBlock;
    {
        std::lock_guard<std::mutex> guard(lock);
        requests.push_back(request);
        addedPaths.push_back(path);
        addedFiles += 1;
    }
    changed.notify_all();
}

bool FileReadAhead::BeginFile(const CStr& path, VFoundFile& found)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        if (addedPaths.empty() || addedPaths.front() != path) {
            CV_THROW_FORMAT(xAssertFailed, "%s was not the next file read ahead", path.GetString());
        }
        addedPaths.pop_front();
        currentFile += 1;
    }
    // The reader may be waiting for room that the dropped file's pieces hold.
    changed.notify_all();
    Piece piece;
    Take(piece);
    if (piece.kind == Piece::kFailure) {
        std::rethrow_exception(piece.failure);
    }
    if (piece.kind != Piece::kStart) {
        CV_THROW_FORMAT(xAssertFailed, "The read-ahead of %s did not start with its lstat", path.GetString());
    }
    if (piece.found) {
        found = piece.info;
    }
    return piece.found;
}

void FileReadAhead::NextPiece(Piece& piece)
{
    Take(piece);
    if (piece.kind == Piece::kStart) {
        CV_THROW(xAssertFailed, "The read-ahead moved to the next file before the current one ended");
    }
}

void FileReadAhead::Take(Piece& piece)
{
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        changed.wait(guard, [this] { return !pieces.empty(); });
        Piece& front = pieces.front();
        if (front.fileIndex < currentFile) {
            queuedBytes -= static_cast<int64_t>(front.bytes.size());
            pieces.pop_front();
            changed.notify_all();
            continue;
        }
        piece = std::move(front);
        pieces.pop_front();
        queuedBytes -= static_cast<int64_t>(piece.bytes.size());
        break;
    }
    guard.unlock();
    changed.notify_all();
}

bool FileReadAhead::Wanted(int64_t fileIndex)
{
    return !stopping && fileIndex >= currentFile;
}

bool FileReadAhead::Push(Piece&& piece)
{
    const int64_t size = static_cast<int64_t>(piece.bytes.size());
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard,
                     [&] { return !Wanted(piece.fileIndex) || queuedBytes == 0 || queuedBytes + size <= byteLimit; });
        if (!Wanted(piece.fileIndex)) {
            return false;
        }
        queuedBytes += size;
        pieces.push_back(std::move(piece));
    }
    changed.notify_all();
    return true;
}

void FileReadAhead::Run()
{
    pthread_setname_np(pthread_self(), "VaultReadAhead");
    FileSnapshotManager snapshot(useSnapshots);
    // One for every file: its tables take longer to build than a small file takes to cut, and
    // its 1.5 MB buffer belongs on the heap.
    std::unique_ptr<RabinBoundaryFunction> boundary(new RabinBoundaryFunction());
    for (int64_t fileIndex = 0;; ++fileIndex) {
        Request request;
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [this] { return stopping || !requests.empty(); });
            if (stopping) {
                return;
            }
            request = requests.front();
            requests.pop_front();
        }
        // Every failure is the file's, handed over in its turn; only a stop ends the thread.
        try {
            Piece start;
            start.kind = Piece::kStart;
            start.found = snapshot.GetFileInformation(request.path, start.info);
            const bool found = start.found;
            const BackupFileType type = found ? BackupFileTypeOf(start.info) : BackupFileTypeFile;
            start.fileIndex = fileIndex;
            if (!Push(std::move(start)) || !found) {
                continue;
            }
            Reader reader(*this, fileIndex, request, boundary.get());
            if (request.rootLength > 0) {
                const std::string root(request.path.GetString(), request.rootLength);
                snapshot.BackupFile(type, root.c_str(), request.path.GetString() + request.rootLength, nullptr,
                                    &reader, static_cast<BackupFileOptions>(0));
            } else {
                snapshot.BackupFile(type, request.path, &reader, static_cast<BackupFileOptions>(0));
            }
            reader.Finish(request.path);
            Piece end;
            end.kind = Piece::kEnd;
            end.fileIndex = fileIndex;
            Push(std::move(end));
        } catch (...) {
            Piece failure;
            failure.kind = Piece::kFailure;
            failure.fileIndex = fileIndex;
            failure.failure = std::current_exception();
            Push(std::move(failure));
        }
    }
}
