// Tests of the backup run's read-ahead: the pieces of each file come in the order the files
// were added and their blocks rebuild the stream the snapshot layer hands out (where the blocks
// are cut, ParallelRecordsTest shows); a missing file and a file that cannot be read are reported in their own
// turn, between files that read normally; a file given up halfway does not hold up the next;
// and the thread stops while it waits for room.
#include "FileReadAhead.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BackupRunTestSupport.h"
#include "CVException.h"
#include "FoundationTestUtil.h"
#include "RabinReference.h"
#include "VelmorPortUnix.h"
#include "VelmorSecurityUtil.h"

namespace {

const int kMin = 2048;
const int kTarget = 16384;
const int kMax = 65536;

std::string Bytes(const std::vector<uint8_t>& data)
{
    return std::string(data.begin(), data.end());
}

// The backup stream of a file as the snapshot layer hands it out (the temporary folder may give
// files an ACL or attributes).
std::string SnapshotStream(const std::string& path)
{
    FileSnapshotManager snapshot(false);
    VFoundFile found;
    EXPECT_TRUE(GetFileInformation(path.c_str(), found)) << path;
    backupruntest::StreamRecorder recorded;
    snapshot.BackupFile(BackupFileTypeOf(found), path.c_str(), &recorded, static_cast<BackupFileOptions>(0));
    return recorded.stream;
}

std::string Joined(const std::vector<std::string>& blocks)
{
    std::string all;
    for (const std::string& block : blocks) {
        all += block;
    }
    return all;
}

// What the read-ahead handed over for one file.
struct ReadFile {
    bool found = false;
    std::vector<std::string> blocks;
    int64_t dataBytes = 0;
    bool ended = false;
    int failureCode = 0;  // the CVException code of a kFailure
};

ReadFile TakeFile(FileReadAhead& readAhead, const std::string& path)
{
    ReadFile result;
    VFoundFile found;
    result.found = readAhead.BeginFile(path.c_str(), found);
    if (!result.found) {
        return result;
    }
    FileReadAhead::Piece piece;
    for (;;) {
        readAhead.NextPiece(piece);
        if (piece.kind == FileReadAhead::Piece::kData) {
            result.dataBytes += piece.length;
        } else if (piece.kind == FileReadAhead::Piece::kBlock) {
            MD5Helper md5;
            md5.UpdateHash(piece.bytes.data(), static_cast<unsigned>(piece.bytes.size()));
            unsigned char digest[16];
            md5.FinalizeHash(digest);
            EXPECT_EQ(0, memcmp(digest, piece.digest, sizeof digest)) << path << " block " << result.blocks.size();
            result.blocks.push_back(piece.bytes);
        } else if (piece.kind == FileReadAhead::Piece::kEnd) {
            result.ended = true;
            return result;
        } else if (piece.kind == FileReadAhead::Piece::kFailure) {
            try {
                std::rethrow_exception(piece.failure);
            } catch (CVException& e) {
                result.failureCode = e.code;
            }
            return result;
        }
    }
}

// A write-only kernel attribute: lstat reports a regular file with a size, and opening it for
// reading fails even for root (which the tests run as).
std::string UnreadableFile()
{
    for (const char* path : {"/sys/bus/cpu/drivers_probe", "/sys/bus/pci/rescan", "/sys/kernel/uevent_helper"}) {
        if (access(path, F_OK) == 0) {
            FILE* file = fopen(path, "rb");
            if (file == nullptr) {
                return path;
            }
            fclose(file);
        }
    }
    return "";
}

}  // namespace

TEST(FileReadAheadTest, FilesArriveInTheirOrderWithTheirFailuresInTheirTurn)
{
    testutil::TempDir folder;
    const std::string first = Bytes(rabinref::RandomBytes(11, 300000));
    const std::string second = Bytes(rabinref::RandomBytes(12, 70000));
    ASSERT_TRUE(testutil::WriteFile(folder / "first", first));
    ASSERT_TRUE(testutil::WriteFile(folder / "second", second));
    const std::string unreadable = UnreadableFile();

    struct Case {
        std::string path;
        const std::string* content;  // null: missing or unreadable
        bool found;
        int failureCode;
    };
    std::vector<Case> cases = {
        {folder / "first", &first, true, 0},
        {folder / "missing", nullptr, false, 0},
        {folder / "second", &second, true, 0},
    };
    if (!unreadable.empty()) {
        cases.insert(cases.begin() + 1, Case{unreadable, nullptr, true, xFileOpenFailed});
        cases.push_back(Case{folder / "first", &first, true, 0});
    }
    // Room for a few blocks only: the reader waits for the taker inside the first file.
    FileReadAhead readAhead(false, 100000);
    for (const Case& c : cases) {
        readAhead.Add(c.path.c_str(), kMin, kTarget, kMax);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ReadFile read = TakeFile(readAhead, c.path);
        EXPECT_EQ(c.found, read.found);
        EXPECT_EQ(c.failureCode, read.failureCode);
        if (c.content != nullptr) {
            EXPECT_TRUE(read.ended);
            const std::string stream = SnapshotStream(c.path);
            // Every byte of the stream but the two header bytes is reported as read.
            EXPECT_GE(read.dataBytes, static_cast<int64_t>(c.content->size()));
            EXPECT_LE(read.dataBytes, static_cast<int64_t>(stream.size()));
            EXPECT_TRUE(Joined(read.blocks) == stream);
            EXPECT_GT(read.blocks.size(), 2u);
        }
    }
    if (unreadable.empty()) {
        GTEST_SKIP() << "no write-only kernel attribute here: the read failure was not shown";
    }
}

TEST(FileReadAheadTest, AFileGivenUpHalfwayDoesNotHoldUpTheNextAndAStopEndsAWaitingReader)
{
    testutil::TempDir folder;
    const std::string big = Bytes(rabinref::RandomBytes(21, 2000000));
    const std::string small = Bytes(rabinref::RandomBytes(22, 40000));
    ASSERT_TRUE(testutil::WriteFile(folder / "big", big));
    ASSERT_TRUE(testutil::WriteFile(folder / "small", small));

    std::unique_ptr<FileReadAhead> readAhead(new FileReadAhead(false, 1));
    readAhead->Add((folder / "big").c_str(), kMin, kTarget, kMax);
    readAhead->Add((folder / "small").c_str(), kMin, kTarget, kMax);
    readAhead->Add((folder / "big").c_str(), kMin, kTarget, kMax);
    VFoundFile found;
    ASSERT_TRUE(readAhead->BeginFile((folder / "big").c_str(), found));
    FileReadAhead::Piece piece;
    readAhead->NextPiece(piece);
    EXPECT_EQ(FileReadAhead::Piece::kAttribute, piece.kind);

    // The rest of "big" is dropped, "small" comes whole.
    ReadFile read = TakeFile(*readAhead, folder / "small");
    EXPECT_TRUE(read.ended);
    EXPECT_TRUE(Joined(read.blocks) == SnapshotStream(folder / "small"));

    // Files must be taken in the order they were added.
    EXPECT_THROW(readAhead->BeginFile((folder / "small").c_str(), found), CVException);

    // The reader is now waiting for room inside the second "big": the destructor ends it.
    readAhead.reset();
}
