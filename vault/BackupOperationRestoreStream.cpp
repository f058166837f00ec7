// Reading the stored stream of the file version being restored (BackupOperationRestore in
// BackupOperation.h): the inline bytes, then each block's plain bytes in order.
//
// Invariant between calls: while there is a current block, blockPosition is below the length of
// currentBlockData (a block is left as soon as its last byte is delivered, and empty blocks are
// passed over when loaded). A read therefore returns 0 only when the stream has ended, never in
// the middle because some block held nothing; and any failure to read a block (a chunk missing
// from the cache, a cut chunk file, a damaged record) is thrown, never turned into a shorter
// stream.
#include <cstring>

#include "BackupDB.h"
#include "BackupOperation.h"
#include "CVException.h"
#include "ChunkManager.h"

int64_t BackupOperationRestore::InlineBytesLeft() const
{
    if (currentFile == nullptr) {
        return 0;
    }
    int64_t left = static_cast<int64_t>(currentFile->blockData.Len()) - streamPosition;
    return left > 0 ? left : 0;
}

void BackupOperationRestore::InitCurrentRestore(ChunkManager* manager, ActiveFile* file,
                                                VelmorList<FileReassemblyInfo>* blocks)
{
    chunkManager = manager;
    currentFile = file;
    blockList = blocks;
    streamPosition = 0;
    LoadRestoreBlock(blocks != nullptr ? blocks->GetFirst() : nullptr);
}

void BackupOperationRestore::LoadRestoreBlock(FileReassemblyInfo* entry)
{
    for (;;) {
        currentBlock = entry;
        blockPosition = 0;
        currentBlockData.Empty();
        if (entry == nullptr) {
            return;
        }
        ChunkManager* manager = chunkManager.load();
        CV_ASSERT(manager != nullptr);
        currentBlockData = manager->ReadBlockData(entry->chunkID, entry->chunkOffset, entry->size);
        if (currentBlockData.NotEmpty()) {
            return;
        }
        entry = blockList->NextItem(entry);
    }
}

int BackupOperationRestore::RestoreReadNextData(char* buffer, int length)
{
    if (length <= 0) {
        return 0;
    }
    int copied;
    int64_t inlineLeft = InlineBytesLeft();
    if (inlineLeft > 0) {
        copied = static_cast<int>(inlineLeft < length ? inlineLeft : length);
        memcpy(buffer, currentFile->blockData.GetString() + streamPosition, static_cast<size_t>(copied));
    } else if (currentBlock == nullptr) {
        return 0;
    } else {
        int blockLeft = static_cast<int>(currentBlockData.Len()) - blockPosition;
        copied = blockLeft < length ? blockLeft : length;
        memcpy(buffer, currentBlockData.GetString() + blockPosition, static_cast<size_t>(copied));
    }
    AdvanceReadProgress(copied, true);
    return copied;
}

void BackupOperationRestore::AdvanceReadProgress(long count, bool countIt)
{
    int64_t inlineLeft = InlineBytesLeft();
    if (count > 0 && inlineLeft > 0) {
        long onInline = static_cast<long>(inlineLeft < count ? inlineLeft : count);
        count -= onInline;
        if (countIt) {
            streamPosition += onInline;
        }
    }
    while (count > 0 && currentBlock != nullptr) {
        long blockLeft = static_cast<long>(currentBlockData.Len()) - blockPosition;
        long step = blockLeft < count ? blockLeft : count;
        blockPosition += static_cast<int32_t>(step);
        if (countIt) {
            streamPosition += step;
        }
        count -= step;
        if (blockPosition >= static_cast<int32_t>(currentBlockData.Len())) {
            LoadRestoreBlock(blockList->NextItem(currentBlock));
        }
    }
    if (count > 0) {
        CV_THROW(xAssertFailed, "skip == 0");
    }
}
