// ActiveOperation: ids, progress, kind changes and the idle callback's cancel test.
#include "ActiveOperation.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "CVException.h"
#include "VelmorTime.h"

namespace {

const int kKeyMaterialSize = 1024;
const int kMaxKeyLength = kKeyMaterialSize - 1;

// The crypto library offers RC4 only through its legacy provider. It is loaded once for the
// process, beside the default provider (loading any provider by hand stops the default one
// from loading by itself), and the fetched cipher is kept for the process's life.
const EVP_CIPHER* FetchRC4()
{
    static std::once_flag once;
    static EVP_CIPHER* rc4 = nullptr;
    std::call_once(once, []() {
        if (OSSL_PROVIDER_load(nullptr, "legacy") != nullptr && OSSL_PROVIDER_load(nullptr, "default") != nullptr) {
            rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
        }
    });
    return rc4;
}

// The key material: the key (cut at 1023 bytes), then the salt in lower case up to 1024 bytes.
int BuildKeyMaterial(const char* key, const char* salt, unsigned char material[kKeyMaterialSize])
{
    int length = static_cast<int>(strnlen(key, kMaxKeyLength));
    memcpy(material, key, static_cast<size_t>(length));
    for (const char* c = salt; *c != '\0' && length < kKeyMaterialSize; ++c) {
        material[length++] = static_cast<unsigned char>(tolower(static_cast<unsigned char>(*c)));
    }
    return length;
}

// The operation counter; the first id handed out is 2.
std::atomic<uint32_t> s_LastOperationID{1};

}  // namespace

uint32_t ActiveOperation::AllocateOperationID()
{
    return s_LastOperationID.fetch_add(1, std::memory_order_relaxed) + 1;
}

ActiveOperation::ActiveOperation(ActiveOperationList* list, OperationType type, const char* path)
    : m_OpType(type), m_Path(path), m_StartTime(Now()), m_Progress(0), m_MaxProgress(0), m_Cancel(false),
      m_OperationID(AllocateOperationID()), m_List(list), m_CryptType(CryptNone), m_CipherContext(nullptr)
{
    if (m_List != nullptr) {
        m_List->PutRear(this);
    }
}

ActiveOperation::~ActiveOperation()
{
    if (m_List != nullptr) {
        m_List->Remove(this);
    }
    ReleaseCipher();
    m_Digest.Reset();
}

void ActiveOperation::ReleaseCipher()
{
    // Whatever the cipher type, a context built for it is released (the counter mode keeps its
    // key schedule in one as well); freeing it wipes the key schedule.
    if (m_CipherContext != nullptr) {
        EVP_CIPHER_CTX_free(m_CipherContext);
        m_CipherContext = nullptr;
    }
}

void ActiveOperation::InitCrypt(const char* key, const char* salt, CryptType type, int64_t offset)
{
    if (key == nullptr || type == CryptNone) {
        return;
    }
    if (offset < 0 || (offset > 0 && type == CryptRC4)) {
        CV_THROW_FORMAT(xNotSupported, "This object's cipher cannot be started at byte %ld", static_cast<long>(offset));
    }
    ReleaseCipher();
    m_CryptType = type;
    if (type != CryptRC4 && type != CryptAES256CTR) {
        return;
    }
    if (salt == nullptr || *salt == '\0') {
        salt = m_Path != nullptr ? m_Path : "";
    }

    unsigned char material[kKeyMaterialSize];
    const int materialLength = BuildKeyMaterial(key, salt, material);
    unsigned char cipherKey[EVP_MAX_KEY_LENGTH];
    unsigned char counter[EVP_MAX_MD_SIZE];
    const EVP_CIPHER* cipher = nullptr;
    int encrypt = 1;
    bool ok = true;
    if (type == CryptRC4) {
        cipher = FetchRC4();
        if (cipher == nullptr) {
            OPENSSL_cleanse(material, sizeof material);
            CV_THROW(xNotSupported, "RC4 decryption is not available: the crypto library's legacy provider could "
                                    "not be loaded");
        }
        // The 16-byte key is the MD5 digest of the material.
        ok = EVP_BytesToKey(cipher, EVP_md5(), nullptr, material, materialLength, 1, cipherKey, nullptr) == 16;
        encrypt = GetOperationType() == Read ? 0 : 1;
    } else {
        cipher = EVP_aes_256_ctr();
        ok = EVP_BytesToKey(cipher, EVP_md5(), nullptr, material, materialLength, 1, cipherKey, nullptr) == 32;
        unsigned int digestLength = 0;
        ok =
            ok && EVP_Digest(salt, strlen(salt), counter, &digestLength, EVP_md5(), nullptr) == 1 && digestLength == 16;
        // The block of `offset`: the counter is one 128-bit big-endian number.
        uint64_t carry = static_cast<uint64_t>(offset) / 16;
        for (int i = 15; i >= 0 && carry != 0; --i) {
            const uint64_t sum = counter[i] + (carry & 0xff);
            counter[i] = static_cast<unsigned char>(sum);
            carry = (carry >> 8) + (sum >> 8);
        }
    }
    OPENSSL_cleanse(material, sizeof material);
    if (ok) {
        m_CipherContext = EVP_CIPHER_CTX_new();
        ok = m_CipherContext != nullptr && EVP_CipherInit_ex(m_CipherContext, cipher, nullptr, cipherKey,
                                                             type == CryptAES256CTR ? counter : nullptr, encrypt) == 1;
    }
    OPENSSL_cleanse(cipherKey, sizeof cipherKey);
    if (ok && type == CryptAES256CTR && offset % 16 != 0) {
        // Into the block: the key stream's bytes before `offset` are used up.
        unsigned char skipped[16] = {};
        int out = 0;
        ok = EVP_CipherUpdate(m_CipherContext, skipped, &out, skipped, static_cast<int>(offset % 16)) == 1;
        OPENSSL_cleanse(skipped, sizeof skipped);
    }
    if (!ok) {
        ReleaseCipher();
        CV_THROW(xFailed, "Could not set up the cipher of the file's data");
    }
}

void ActiveOperation::ApplyCipher(const char* input, char* output, int length)
{
    if (length <= 0) {
        return;
    }
    if (m_CipherContext == nullptr) {
        if (output != input) {
            memcpy(output, input, static_cast<size_t>(length));
        }
        return;
    }
    int produced = 0;
    // Both ciphers are stream ciphers: the output has the input's length.
    if (EVP_CipherUpdate(m_CipherContext, reinterpret_cast<unsigned char*>(output), &produced,
                         reinterpret_cast<const unsigned char*>(input), length) != 1 ||
        produced != length) {
        CV_THROW(xFailed, "The cipher of the file's data failed");
    }
}

void ActiveOperation::Encrypt(char* buffer, int length)
{
    ApplyCipher(buffer, buffer, length);
}

void ActiveOperation::Decrypt(char* buffer, int length)
{
    ApplyCipher(buffer, buffer, length);
}

void ActiveOperation::Decrypt(const char* input, char* output, int length)
{
    ApplyCipher(input, output, length);
}

void ActiveOperation::ChangeOpType(OperationType type)
{
    // Nothing between Lock and Unlock can throw.
    if (m_List != nullptr) {
        m_List->Lock();
    }
    m_OpType.store(type, std::memory_order_relaxed);
    m_OperationID.store(AllocateOperationID(), std::memory_order_relaxed);
    m_StartTime.store(Now(), std::memory_order_relaxed);
    if (m_List != nullptr) {
        m_List->Unlock();
    }
    m_Digest.Reset();
}

void ActiveOperation::SetProgress(int64_t done, int64_t maximum)
{
    m_Progress.store(done, std::memory_order_relaxed);
    if (maximum != -1) {
        m_MaxProgress.store(maximum, std::memory_order_relaxed);
    }
}

void ActiveOperation::ReportProgress(int32_t delta, int64_t maximum)
{
    m_Progress.fetch_add(delta, std::memory_order_relaxed);
    if (maximum != -1) {
        m_MaxProgress.store(maximum, std::memory_order_relaxed);
    }
}

uint32_t ActiveOperation::ElapsedTime() const
{
    const int64_t elapsed = Now() - GetStartTime();
    if (elapsed <= 0) {
        return 0;
    }
    return elapsed > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(elapsed);
}

void OnActiveOperationIdle(ActiveOperation* operation)
{
    if (operation != nullptr && operation->IsCancelled()) {
        CV_THROW(xOperationAborted, "The operation was cancelled");
    }
}
