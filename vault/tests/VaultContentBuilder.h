// Vault content for the clean-up tests: file versions whose blocks are real records in real chunk
// objects on the engine's disk, written through the engine's own chunk manager and recorded in
// its vault database the way a backup run records them, with chunk boundaries where the test
// puts them; and the check that reads every file version a database names back from storage.
//
// The builder works on the test's thread while the engine's operation thread is idle.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ActiveFile.h"
#include "BackupDB.h"
#include "BlockBackupManager.h"
#include "ChunkManager.h"
#include "CorvaneBase.h"
#include "VelmorList.h"
#include "VelmorSecurityUtil.h"

namespace vaulttest {

// Bytes that do not compress, so that a block's record is its length plus a header.
inline std::string Noise(size_t size, unsigned seed)
{
    std::string text(size, '\0');
    unsigned value = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        value = value * 1103515245u + 12345u;
        text[i] = static_cast<char>(value >> 16);
    }
    return text;
}

class VaultContentBuilder {
public:
    // Blocks of `blockSize` bytes; chunks close only where the test says (CloseChunk) or at
    // 1 MiB.
    VaultContentBuilder(BlockBackupManager& engine, int blockSize) : m_Engine(engine), m_BlockSize(blockSize)
    {
        m_Engine.GetChunkManager().SetTargetChunkSize(1048576, 1048576, 1048576);
        m_Engine.GetChunkManager().ResetState();
    }

    BackupDB& DB() { return m_Engine.GetBackupDB(); }

    int32_t Job(const std::string& guid, int days) { return DB().GetBackupJobIDFromGUID(guid.c_str(), days); }

    // A backup of `job` started at the clock's now, expiring `days` after its start.
    int32_t StartBackup(int32_t job, int days)
    {
        const int32_t index =
            m_Engine.CalculateFutureCleanupIndex(static_cast<long>(Now()), days, m_Engine.GetGCOffset());
        return DB().StartNewBackup(job, index);
    }

    // A new current version of `name` holding `data` (its blocks deduplicated against every block
    // the vault has, as a run does); returns its file id. Committed by FinishBackup.
    int64_t AddFile(int32_t job, int32_t backupID, const std::string& name, const std::string& data)
    {
        std::unique_ptr<ActiveFile> file(new ActiveFile());
        file->fileID = DB().GetNextFileID();
        file->directoryID = DB().GetDirectoryID("/data", true);
        file->fileName = name.c_str();
        file->size = static_cast<int64_t>(data.size());
        file->lastModified = 1000;
        file->addedInBackupID = backupID;
        file->backupJobID = job;
        for (size_t at = 0; at < data.size(); at += m_BlockSize) {
            std::string block = data.substr(at, m_BlockSize);
            MD5Helper md5;
            md5.UpdateHash(block.data(), static_cast<unsigned>(block.size()));
            unsigned char hash[16];
            md5.FinalizeHash(hash);
            long blockID = m_Engine.GetChunkManager().FindBlockByHash(hash);
            bool revive = false;
            if (blockID == -1) {
                int32_t cleanupIndex = 0;
                blockID = static_cast<long>(DB().FindBlockByHash(hash, cleanupIndex));
                revive = blockID != -1 && cleanupIndex != kCurrentCleanupIndex;
            }
            if (blockID == -1) {
                blockID = static_cast<long>(DB().GetNextBlockID());
                m_Engine.GetChunkManager().AddBlock(blockID, &block[0], static_cast<int>(block.size()), hash);
            }
            file->AddBlock(blockID, revive);
        }
        m_Contents[file->fileID] = data;
        m_Names[file->fileID] = name;
        const int64_t id = file->fileID;
        m_Pending.push_back(std::move(file));
        return id;
    }

    // Ends the chunk being filled: the next block starts a new one.
    void CloseChunk() { m_Engine.GetChunkManager().QueueCurrentChunkForUpload(); }

    // Ends `fileID` in the backup before `backupID`, kept until `cleanupIndex`.
    void EndVersion(int64_t fileID, int32_t backupID, int32_t cleanupIndex)
    {
        DB().UpdateFileLastBackupIDandCleanupIndex(fileID, backupID - 1, cleanupIndex);
        m_Ended.push_back(backupID - 1);
    }

    // Uploads the chunks, commits the files and the blocks' cleanup indexes, completes the backup.
    void FinishBackup(int32_t backupID)
    {
        ChunkManager& chunks = m_Engine.GetChunkManager();
        chunks.WaitForUploadCompletion();
        chunks.ShutdownUploadThreads();
        for (auto& file : m_Pending) {
            DB().CommitFile(file.get());
        }
        m_Pending.clear();
        for (int32_t ended : m_Ended) {
            DB().StartFileBlockCleanup();
            DB().FileBlockCleanupForLastBackup(ended);
            DB().FinishFileBlockCleanup();
        }
        m_Ended.clear();
        DB().UpdateBackupState(backupID, BackupStateComplete);
    }

    const std::string& Contents(int64_t fileID) { return m_Contents[fileID]; }
    const std::string& Name(int64_t fileID) { return m_Names[fileID]; }
    const std::map<int64_t, std::string>& AllContents() const { return m_Contents; }
    // What another builder stored in the same vault (before the engine was opened again).
    void Remember(const std::map<int64_t, std::string>& contents)
    {
        m_Contents.insert(contents.begin(), contents.end());
    }

private:
    BlockBackupManager& m_Engine;
    int m_BlockSize;
    std::vector<std::unique_ptr<ActiveFile>> m_Pending;
    std::vector<int32_t> m_Ended;
    std::map<int64_t, std::string> m_Contents;
    std::map<int64_t, std::string> m_Names;
};

// The stored bytes of chunk `chunkID` as the disk reads them now (no cache); false when the
// object cannot be read.
inline bool ReadChunkObject(CorvaneBase& disk, const char* vaultGUID, ChunkManager& decoder, int64_t chunkID,
                            std::string& bytes)
{
    ChunkDataTransferHelper helper;
    helper.chunkManager = &decoder;
    try {
        disk.ReadChunkFile(vaultGUID, chunkID, &ChunkManager::OnChunkDataDownload, &helper, 0);
    } catch (const CVException&) {
        return false;
    }
    bytes.assign(helper.received.GetString(), helper.received.GetLength());
    return true;
}

// Reads every file version that `db` names back from the disk, block by block from the chunk
// objects, and compares it with what the builder stored under its id. Returns the ids read;
// a version that cannot be read or differs is a test failure.
inline std::vector<int64_t> ExpectEveryFileReadsBack(BackupDB& db, CorvaneBase& disk, const char* vaultGUID,
                                                     ChunkManager& decoder,
                                                     const std::map<int64_t, std::string>& contents,
                                                     const std::string& where)
{
    std::vector<int64_t> ids;
    int rows = 0;
    int columns = 0;
    char** table = db.GetTable("select fileid from files order by fileid;", rows, columns);
    for (int row = 1; row <= rows; ++row) {
        ids.push_back(atoll(table[row]));
    }
    db.FreeTable(table);

    std::map<int64_t, std::string> chunkCache;
    for (int64_t id : ids) {
        auto expected = contents.find(id);
        if (expected == contents.end()) {
            ADD_FAILURE() << where << ": file " << id << " is not one the test stored";
            continue;
        }
        VelmorList<FileReassemblyInfo> blocks;
        db.GetReassemblyInfoForFileID(id, blocks);
        std::string data;
        bool readable = true;
        while (FileReassemblyInfo* block = blocks.RemoveFirst()) {
            std::unique_ptr<FileReassemblyInfo> owned(block);
            auto cached = chunkCache.find(block->chunkID);
            if (cached == chunkCache.end()) {
                std::string bytes;
                if (!ReadChunkObject(disk, vaultGUID, decoder, block->chunkID, bytes)) {
                    ADD_FAILURE() << where << ": file " << id << " needs chunk " << block->chunkID
                                  << ", which is not in storage";
                    readable = false;
                    continue;
                }
                cached = chunkCache.emplace(block->chunkID, bytes).first;
            }
            const std::string& chunk = cached->second;
            if (block->chunkOffset < 0 || block->size < 0 ||
                static_cast<size_t>(block->chunkOffset) + static_cast<size_t>(block->size) > chunk.size()) {
                ADD_FAILURE() << where << ": file " << id << " names bytes outside chunk " << block->chunkID;
                readable = false;
                continue;
            }
            CStr record;
            record.CoreAddChars(chunk.data() + block->chunkOffset, static_cast<unsigned>(block->size));
            try {
                decoder.StripDecryptUncompress(record);
            } catch (const CVException& e) {
                ADD_FAILURE() << where << ": file " << id << " has an unreadable block in chunk " << block->chunkID
                              << ": " << e.errorDetails.GetString();
                readable = false;
                continue;
            }
            data.append(record.GetString(), record.GetLength());
        }
        if (readable) {
            EXPECT_TRUE(data == expected->second) << where << ": file " << id << " reads back different bytes";
        }
    }
    return ids;
}

}  // namespace vaulttest
