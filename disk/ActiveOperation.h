// ActiveOperation: one network operation of an online disk while it runs (a read, an upload, a
// listing, a copy, a consistency check, a vault upload). It carries the operation's kind, the
// path it works on, its progress, its cancel flag, a running MD5 digest of the plain data it
// uploads and, for encrypted objects, its cipher state. While it lives it sits in its disk's
// list of running operations, so that the disk can report and cancel it.
//
// Not here: the report of running operations handed to the monitor (DiskOperationReport.h) and
// the crypt headers of objects and the data callbacks that run the cipher (CorvaneCrypt.h).
//
// Cipher key derivation (the material is the key text, at most 1023 bytes, followed by the
// salt text in lower case, up to 1024 bytes in all; without salt the path is the salt, without
// path the salt is empty):
//
//   RC4 (read only)      key = EVP_BytesToKey(MD5, no salt, 1 round) -> 16 bytes = MD5(material)
//   AES-256-CTR          key = EVP_BytesToKey(MD5, no salt, 1 round) -> 32 bytes
//                              = MD5(material) | MD5(MD5(material) | material)
//                        first counter block = MD5(salt text exactly as given, or the path)
//                        the block counts up as one 128-bit big-endian number
//
// Both are stream ciphers: the key stream begins at the object's first byte and runs on
// across every piece, so pieces may have any length and the object keeps its size.
//
// Threads: the operation runs on its creator's thread, which alone changes its kind and cipher
// state and feeds its digest. Progress, maximum, kind, id and start time are atomics, so the
// RPC thread may read them for a report (holding the list's lock, which keeps the operation
// alive) while the operation moves on; the cancel flag is set by the cancelling thread and
// polled by the operation's callbacks. Cancelling is cooperative: the flag is never cleared,
// and the next callback of the operation that sees it throws xOperationAborted.
//
// Ownership: operations are usually made on the stack of the code that runs them. The path is
// borrowed, not copied: the creator keeps the text alive for the operation's whole life.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>

#include "OperationType.h"
#include "VFastMutex.h"
#include "VelmorList.h"
#include "MD5Pipeline.h"
#include "VelmorSecurityUtil.h"

// The cipher of an operation's data.
enum CryptType : int32_t {
    CryptNone = 0,
    CryptRC4 = 1,        // read only: objects written long ago
    CryptAES256CTR = 2,  // AES-256 in counter mode: every object written now
};

class ActiveOperation;

// A disk's list of its running operations. Locked: operations join and leave it on their own
// threads while the RPC thread walks it.
typedef VelmorList<ActiveOperation, VFastMutex, 0> ActiveOperationList;

class ActiveOperation {
public:
    // Takes a fresh id and the current time as its start; joins the rear of `list` (under the
    // list's lock) unless the list is null. `path` may be null.
    ActiveOperation(ActiveOperationList* list, OperationType type, const char* path);
    // Leaves the list, releases the cipher state and discards the digest.
    ~ActiveOperation();
    ActiveOperation(const ActiveOperation&) = delete;
    ActiveOperation& operator=(const ActiveOperation&) = delete;

    // The next id of the process-wide operation counter, which starts at 1, so the first id
    // handed out is 2. Ids only grow and are unique within the process (until the 32-bit
    // counter wraps). Any thread. Tasks of other subsystems take their activity ids here too.
    // Not the counter of exception activity numbers: that one is CVException's own.
    static uint32_t AllocateOperationID();

    // Goes on as another kind: a fresh id, the start time set to now and the digest restarted;
    // progress and maximum stay. Taken under the list's lock, so a report never shows the new
    // kind with the old id.
    void ChangeOpType(OperationType type);

    // progress = done; the maximum is replaced unless `maximum` is -1.
    void SetProgress(int64_t done, int64_t maximum);
    // progress += delta; the maximum is replaced unless `maximum` is -1.
    void ReportProgress(int32_t delta, int64_t maximum);

    // Seconds since the start; 0 while the clock stands before the start (set back).
    uint32_t ElapsedTime() const;

    // Sets the cancel flag; the operation's next callback throws xOperationAborted.
    void Cancel() { m_Cancel.store(true, std::memory_order_relaxed); }
    bool IsCancelled() const { return m_Cancel.load(std::memory_order_relaxed); }

    OperationType GetOperationType() const { return m_OpType.load(std::memory_order_relaxed); }
    // The borrowed path text, or null.
    const char* GetPath() const { return m_Path; }
    int64_t GetStartTime() const { return m_StartTime.load(std::memory_order_relaxed); }
    int64_t GetProgress() const { return m_Progress.load(std::memory_order_relaxed); }
    // 0 while unknown.
    int64_t GetMaxProgress() const { return m_MaxProgress.load(std::memory_order_relaxed); }
    uint32_t GetOperationID() const { return m_OperationID.load(std::memory_order_relaxed); }
    ActiveOperationList* GetList() const { return m_List; }

    // The digest of the plain data uploaded so far; the operation's thread only.
    MD5Pipeline& GetDigest() { return m_Digest; }

    CryptType GetCryptType() const { return m_CryptType; }

    // Sets up the cipher of the operation's data: nothing when `key` is null or `type` is
    // CryptNone; RC4 decrypts for a "Read" operation and encrypts for any other kind; counter
    // mode needs no direction. A null or empty salt means the path (or nothing) is the salt. A
    // type other than RC4 or counter mode is stored and builds no state. A cipher set up before
    // is replaced. RC4 that the crypto library cannot give fails with xNotSupported.
    // `offset`: the object byte that the first byte handed to the cipher stands at, so that a
    // ranged read decrypts from the middle of an object. Counter mode starts at that block and
    // skips into it; RC4 has no way to start late, so an offset there fails with xNotSupported.
    void InitCrypt(const char* key, const char* salt, CryptType type, int64_t offset = 0);
    // Transform `length` bytes in place with the operation's cipher; without cipher they leave
    // the bytes as they are.
    void Encrypt(char* buffer, int length);
    void Decrypt(char* buffer, int length);
    // Decrypts `length` bytes of `input` into `output` (which may be `input`); without cipher
    // the bytes are copied as they are.
    void Decrypt(const char* input, char* output, int length);

    // List links (pair 0).
    ActiveOperation* m_Next[1] = {nullptr};
    ActiveOperation* m_Prev[1] = {nullptr};

private:
    MD5Pipeline m_Digest;
    std::atomic<OperationType> m_OpType;
    const char* m_Path;
    std::atomic<int64_t> m_StartTime;  // seconds since 1970
    std::atomic<int64_t> m_Progress;
    std::atomic<int64_t> m_MaxProgress;
    std::atomic<bool> m_Cancel;
    std::atomic<uint32_t> m_OperationID;
    ActiveOperationList* m_List;

    void ApplyCipher(const char* input, char* output, int length);
    void ReleaseCipher();

    // Cipher state, built by InitCrypt: the crypto library's cipher context, which for counter
    // mode holds the AES-256 key schedule, the counter block, the unused key stream and its
    // position.
    CryptType m_CryptType;
    EVP_CIPHER_CTX* m_CipherContext;
};

// The idle callback that the disk layer hands to relay-server requests together with the
// request's operation: throws xOperationAborted when the operation has been cancelled, else
// returns and the request goes on. A null operation is never cancelled.
void OnActiveOperationIdle(ActiveOperation* operation);
