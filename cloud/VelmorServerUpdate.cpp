// The encoder of the block-level update stream: scans the new content with the rolling weak
// checksum, confirms candidate blocks with the seeded MD5, and turns the content into match runs
// of the stored object's blocks and literal records (formats in VelmorServerData.h). The stream
// is produced while the PUT sends it, so the new file is never held whole.
//
// One pass over the incoming buffer (at most two blocks of new content):
//
//   for i = 0 .. block size - 1 (while window bytes remain):
//     window = incoming[i, i + min(block size, incoming - i))
//     i = 0 and a run pending: try the block right after the run first (the run grows)
//     else the blocks of the window's bucket chain, first that matches length and strong hash
//     found: emit the pending run (unless it grew), literal incoming[0, i) if i > 0, the new
//            run starts at the block; drop the literal and the window; the pass ends
//   nothing found: emit the pending run, literal incoming[0, i), drop it
//
// A literal therefore never exceeds a block, and the buffer only runs empty when the new content
// is used up.
#include <algorithm>
#include <cstring>

#include "CVException.h"
#include "VelmorServerRequest.h"

namespace {

// A run longer than this is sent on while the scan goes on.
const int64_t kLongRunBytes = 1048576;

}  // namespace

void VelmorServerRequest::GetNextUpdateData(UpdateFileInfo& info, bool first, bool& flushed)
{
    flushed = false;
    UpdateHashData& hashes = *info.m_UpdateInfo;
    const int blockSize = hashes.m_BlockSize;
    do {
        if (!info.FillIncomingBuffer()) {
            break;
        }
        const unsigned char* incoming = reinterpret_cast<const unsigned char*>(info.m_Incoming.GetString());
        const int incomingLength = static_cast<int>(info.m_Incoming.GetLength());
        uint32_t weak = 0;
        int previousLength = 0;
        bool matched = false;
        int i = 0;
        for (; i < blockSize && i < incomingLength; ++i) {
            const int length = std::min(blockSize, incomingLength - i);
            if (i == 0) {
                weak = ComputeWeakChecksum(incoming, length);
            } else {
                bool grows = length == previousLength;
                weak = RollWeakChecksum(weak, previousLength, incoming[i - 1], grows,
                                        grows ? incoming[i + length - 1] : 0);
            }
            previousLength = length;

            _BlockHash* found = nullptr;
            bool extendsRun = false;
            if (info.RunPending() && i == 0) {
                _BlockHash* next = hashes.GetBlockByIndex(info.m_RunEnd + 1);
                if (next != nullptr && hashes.CheckChecksumMatch(next, weak) && hashes.GetBlockLength(next) == length &&
                    hashes.VerifyChecksumMatch(next, incoming, length)) {
                    found = next;
                    extendsRun = true;
                }
            }
            for (_BlockHash* candidate = found == nullptr ? hashes.GetChecksumMatch(weak, nullptr) : nullptr;
                 candidate != nullptr; candidate = hashes.GetChecksumMatch(weak, candidate)) {
                if (hashes.GetBlockLength(candidate) == length &&
                    hashes.VerifyChecksumMatch(candidate, incoming + i, length)) {
                    found = candidate;
                    break;
                }
            }
            if (found == nullptr) {
                continue;
            }
            const int index = hashes.GetBlockIndex(found);
            if (!extendsRun && info.RunPending() && i == 0 && index == info.m_RunEnd + 1) {
                extendsRun = true;
            }
            if (extendsRun) {
                info.m_RunEnd = index;
            } else {
                if (info.RunPending()) {
                    info.AddMatchToOutgoingBuffer();
                }
                info.m_RunStart = index;
                info.m_RunEnd = index;
                if (i > 0) {
                    info.AddLiteralToOutgoingBuffer(reinterpret_cast<const char*>(incoming), static_cast<unsigned>(i));
                }
            }
            info.m_Incoming.RemoveLeft(static_cast<unsigned>(i + length));
            matched = true;
            break;
        }
        if (!matched && i > 0) {
            if (info.RunPending()) {
                info.AddMatchToOutgoingBuffer();
            }
            info.AddLiteralToOutgoingBuffer(reinterpret_cast<const char*>(incoming), static_cast<unsigned>(i));
            info.m_Incoming.RemoveLeft(static_cast<unsigned>(i));
        }
        if (!first && info.RunPending() &&
            static_cast<int64_t>(info.m_RunEnd - info.m_RunStart) * blockSize > kLongRunBytes) {
            info.AddMatchToOutgoingBuffer();
            flushed = true;
            break;
        }
    } while (info.m_Outgoing.GetLength() < static_cast<unsigned>(blockSize) && info.m_Incoming.NotEmpty());
    if (info.m_Incoming.IsEmpty() && info.RunPending()) {
        info.AddMatchToOutgoingBuffer();
    }
}

bool VelmorServerRequest::ReadUpdateBody(char* buffer, int* produced, int capacity, void* context)
{
    UpdateFileInfo& info = *static_cast<UpdateFileInfo*>(context);
    const unsigned wanted = static_cast<unsigned>(capacity);
    unsigned count = 0;
    bool flushed = false;
    do {
        unsigned n = std::min(wanted - count, info.m_Outgoing.GetLength());
        memcpy(buffer + count, info.m_Outgoing.GetString(), n);
        info.m_Outgoing.RemoveLeft(n);
        count += n;
        if (count == wanted || flushed) {
            break;
        }
        GetNextUpdateData(info, false, flushed);
    } while (count < wanted && info.m_Outgoing.NotEmpty());
    *produced = static_cast<int>(count);
    if (count == 0 && info.m_BytesLeft > 0) {
        // The source ran dry early: ending the body here would store a shortened file.
        CV_THROW_FORMAT(xInsufficientData, "The file ended %ld bytes before its announced size while updating it",
                        info.m_BytesLeft);
    }
    return true;
}
