// FileReadAhead: reads the next files of a vault backup run on a thread of its own, while the
// operation thread stores the current one. For each file it takes the entry's lstat, reads its
// backup stream through the snapshot layer, cuts the stream into content-defined blocks and
// digests each block; the operation thread receives all of it as a sequence of pieces and does
// with them exactly what it does with a stream it reads itself (the deduplication, the chunk
// manager, the rows), so a run with read-ahead stores the same blocks, chunks and rows as one
// without.
//
// Files are read strictly in the order they are added, and their pieces are handed out in that
// order. Per file:
//
//     kStart       the lstat: found or missing (a missing file has no other piece)
//     kAttribute   one key/value attribute
//     kMetadataStart  the extended metadata stream begins (its two header bytes)
//     kData        `length` bytes of the stream were read (extended metadata or content); the
//                  blocks they complete follow
//     kBlock       one block: its bytes and MD5 digest; `lastBlock` when the stream's end cut
//                  it; `checkChunk` when the one-thread writer checks the chunk's fill after
//                  it, with `remaining` as the snapshot layer reported it
//     kEnd         the stream is complete
//     kFailure     reading failed: the failure, thrown again on the operation thread in the
//                  file's turn, after the pieces read before it
//
// The lstat and the content come from one pass of the read-ahead thread, so a file that
// changes between the read-ahead and its turn is recorded as it was when read (its times and
// its bytes agree); a file that vanishes after it was read is recorded as read.
//
// Bounds: at most `byteLimit` bytes of blocks wait (at least one block, whatever its size);
// how many files are added ahead is the caller's. A file the operation thread gave up on
// (BeginFile of a later one) is no longer read; the destructor stops the thread and waits for
// it, which takes at most the read of one piece of content.
//
// Threads: every member function is called on the operation thread; the reading runs on the
// object's own thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "CStrMgr.h"
#include "FileSnapshotManager.h"
#include "VFileFinder.h"

class FileReadAhead {
public:
    struct Piece {
        enum Kind { kStart, kAttribute, kMetadataStart, kData, kBlock, kEnd, kFailure };
        Kind kind = kEnd;
        int64_t fileIndex = 0;
        bool found = false;     // kStart
        VFoundFile info;        // kStart, when found
        CStr key;               // kAttribute
        CStr value;             // kAttribute
        int length = 0;         // kData
        bool metadata = false;  // kData: extended metadata bytes
        std::string bytes;      // kBlock
        unsigned char digest[16] = {0};
        bool lastBlock = false;      // kBlock
        bool checkChunk = false;     // kBlock
        int64_t remaining = 0;       // kBlock, with checkChunk
        std::exception_ptr failure;  // kFailure
    };

    // Starts the thread. `useSnapshots` is the snapshot layer's flag.
    FileReadAhead(bool useSnapshots, int64_t byteLimit);
    // Stops the thread and waits for it; what was read and not taken is dropped.
    ~FileReadAhead();
    FileReadAhead(const FileReadAhead&) = delete;
    FileReadAhead& operator=(const FileReadAhead&) = delete;

    // Queues the next file with the block sizes of its type. `rootLength` (not 0): the first
    // that many bytes of the path are the backup folder the user chose, below which no link is
    // followed on the way to the file (it may lie in a folder another user can change).
    void Add(const CStr& path, int minBlock, int targetBlock, int maxBlock, size_t rootLength = 0);
    // Moves to the next added file (which must be `path`: xAssertFailed otherwise, as for no
    // file added), dropping what is left of the previous one, and waits for its lstat: false
    // when the entry is missing; a failure of the lstat itself is thrown.
    bool BeginFile(const CStr& path, VFoundFile& found);
    // Waits for the current file's next piece. After kEnd or kFailure the file has no more.
    void NextPiece(Piece& piece);

private:
    struct Request {
        CStr path;
        size_t rootLength = 0;
        int minBlock = 0;
        int targetBlock = 0;
        int maxBlock = 0;
    };
    class Reader;

    void Run();
    // Reader side: queues a piece, waiting while the blocks already waiting fill the limit.
    // False when the file is no longer wanted or the object is stopping.
    bool Push(Piece&& piece);
    bool Wanted(int64_t fileIndex);
    // Taker side: the next piece of any file, waiting for one.
    void Take(Piece& piece);

    const bool useSnapshots;
    const int64_t byteLimit;

    std::mutex lock;  // guards everything below
    std::condition_variable changed;
    std::deque<Request> requests;
    std::deque<Piece> pieces;
    int64_t queuedBytes = 0;
    int64_t addedFiles = 0;
    std::deque<CStr> addedPaths;  // the paths of added files not yet begun
    int64_t currentFile = -1;     // the file the operation thread is on; earlier ones are dropped
    bool stopping = false;

    std::thread thread;
};
