// ECDSA on text keys and the key store (see ECCKeyManager.h). The arithmetic is the crypto
// library's, through its EVP interfaces; this file only reads and writes the text forms and
// picks the curve.
#include "ECCKeyManager.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <string.h>

#include <memory>

#include "CVException.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"

namespace {

template <class T, void (*Free)(T*)> struct Deleter {
    void operator()(T* object) const { Free(object); }
};
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// 192 and 256 bits are the NIST curves; every other size is secp128r1, as the peers expect.
int CurveForBits(size_t bits)
{
    if (bits == 192) {
        return NID_X9_62_prime192v1;
    }
    if (bits == 256) {
        return NID_X9_62_prime256v1;
    }
    return NID_secp128r1;
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsHexText(const char* text, size_t length)
{
    if (length == 0) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (!IsHexDigit(text[i])) {
            return false;
        }
    }
    return true;
}

bool IsBase64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == kBase64Char62 ||
           c == kBase64Char63 || c == kBase64NameChar62 || c == kBase64NameChar63;
}

bool IsBase64Pad(char c)
{
    return c == kBase64Pad || c == kBase64NamePad;
}

// Whole groups of four, padding only at the end. The decoder would read anything, turning
// stray characters into zero bits; a signature that is not clean Base64 is simply not one.
bool IsBase64Text(const char* text, size_t length)
{
    if (length == 0 || length % 4 != 0) {
        return false;
    }
    size_t padding = 0;
    if (IsBase64Pad(text[length - 1])) {
        padding = IsBase64Pad(text[length - 2]) ? 2 : 1;
    }
    for (size_t i = 0; i < length - padding; ++i) {
        if (!IsBase64Char(text[i])) {
            return false;
        }
    }
    return true;
}

CStr UpperHex(const unsigned char* bytes, size_t count)
{
    static const char kDigits[] = "0123456789ABCDEF";
    CStr out;
    char* buffer = out.GetBuffer(static_cast<int>(count * 2 + 1));
    for (size_t i = 0; i < count; ++i) {
        buffer[2 * i] = kDigits[bytes[i] >> 4];
        buffer[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    out.ReleaseBuffer(static_cast<int>(count * 2));
    return out;
}

// The crypto library reads a zero-length message through a pointer; give it a valid one.
const unsigned char* MessageBytes(const void* digest, unsigned length)
{
    static const unsigned char kEmpty[1] = {0};
    if (digest == nullptr) {
        return length == 0 ? kEmpty : nullptr;
    }
    return static_cast<const unsigned char*>(digest);
}

// A private key read from its text: the curve its length selects, the scalar reduced modulo
// the curve's order (the signature arithmetic works modulo the order anyway, so this changes
// no result), and the public point.
struct PrivateKey {
    GroupPtr group;
    BignumPtr scalar;
    PointPtr point;
};

bool ReadPrivateKey(const char* privateKeyHex, PrivateKey& key, BN_CTX* ctx)
{
    if (privateKeyHex == nullptr) {
        return false;
    }
    size_t length = strlen(privateKeyHex);
    // A text read only up to its first stray character would sign with a different, possibly
    // trivial, key: refuse it whole.
    if (!IsHexText(privateKeyHex, length)) {
        return false;
    }
    key.group.reset(EC_GROUP_new_by_curve_name(CurveForBits(length * 4)));
    if (!key.group) {
        return false;
    }
    BIGNUM* parsed = BN_secure_new();
    if (parsed == nullptr) {
        return false;
    }
    key.scalar.reset(parsed);
    if (BN_hex2bn(&parsed, privateKeyHex) != static_cast<int>(length)) {
        return false;
    }
    const BIGNUM* order = EC_GROUP_get0_order(key.group.get());
    if (order == nullptr || !BN_nnmod(key.scalar.get(), key.scalar.get(), order, ctx) || BN_is_zero(key.scalar.get())) {
        return false;
    }
    key.point.reset(EC_POINT_new(key.group.get()));
    return key.point && EC_POINT_mul(key.group.get(), key.point.get(), key.scalar.get(), nullptr, nullptr, ctx) == 1;
}

bool PointOctets(const EC_GROUP* group, const EC_POINT* point, unsigned char* buffer, size_t capacity, size_t& written,
                 BN_CTX* ctx)
{
    written = EC_POINT_point2oct(group, point, POINT_CONVERSION_COMPRESSED, buffer, capacity, ctx);
    return written != 0;
}

// An EVP key on the group with the public point and, for signing, the private scalar.
PkeyPtr MakeKey(const EC_GROUP* group, const unsigned char* pointOctets, size_t pointLength, const BIGNUM* scalar)
{
    const char* curveName = OBJ_nid2sn(EC_GROUP_get_curve_name(group));
    ParamBldPtr builder(OSSL_PARAM_BLD_new());
    if (!builder || curveName == nullptr ||
        !OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, curveName, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, pointOctets, pointLength)) {
        return nullptr;
    }
    if (scalar != nullptr && !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar)) {
        return nullptr;
    }
    ParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) {
        return nullptr;
    }
    EVP_PKEY* key = nullptr;
    int selection = scalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    if (EVP_PKEY_fromdata(context.get(), &key, selection, params.get()) != 1) {
        return nullptr;
    }
    return PkeyPtr(key);
}

}  // namespace

CStr ECCPrivateToPublic(const char* privateKeyHex)
{
    BnCtxPtr ctx(BN_CTX_secure_new());
    PrivateKey key;
    unsigned char octets[1 + 66];
    size_t written = 0;
    if (!ctx || !ReadPrivateKey(privateKeyHex, key, ctx.get()) ||
        !PointOctets(key.group.get(), key.point.get(), octets, sizeof(octets), written, ctx.get())) {
        return CStr();
    }
    return UpperHex(octets, written);
}

CStr ECCSign(const void* digest, unsigned length, const char* privateKeyHex)
{
    const unsigned char* message = MessageBytes(digest, length);
    BnCtxPtr ctx(BN_CTX_secure_new());
    PrivateKey key;
    unsigned char octets[1 + 66];
    size_t written = 0;
    if (message == nullptr || !ctx || !ReadPrivateKey(privateKeyHex, key, ctx.get()) ||
        !PointOctets(key.group.get(), key.point.get(), octets, sizeof(octets), written, ctx.get())) {
        return CStr();
    }
    PkeyPtr pkey = MakeKey(key.group.get(), octets, written, key.scalar.get());
    if (!pkey) {
        return CStr();
    }
    // No digest is set on the context: the caller's bytes are signed as they stand.
    PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    size_t signatureLength = 0;
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_sign(context.get(), nullptr, &signatureLength, message, length) != 1) {
        return CStr();
    }
    std::unique_ptr<unsigned char[]> signature(new unsigned char[signatureLength]);
    if (EVP_PKEY_sign(context.get(), signature.get(), &signatureLength, message, length) != 1) {
        return CStr();
    }
    return Base64EncodeStr(signature.get(), static_cast<int>(signatureLength), kBase64Pad, kBase64Char62,
                           kBase64Char63);
}

bool ECCVerify(const void* digest, unsigned length, const char* signatureBase64, const char* publicKeyHex)
{
    const unsigned char* message = MessageBytes(digest, length);
    if (message == nullptr || signatureBase64 == nullptr || publicKeyHex == nullptr) {
        return false;
    }
    size_t signatureTextLength = strlen(signatureBase64);
    size_t keyLength = strlen(publicKeyHex);
    if (!IsBase64Text(signatureBase64, signatureTextLength) || keyLength < 2 || keyLength % 2 != 0 ||
        !IsHexText(publicKeyHex, keyLength)) {
        return false;
    }
    bool uncompressed = publicKeyHex[0] == '0' && publicKeyHex[1] == '4';
    size_t bits = uncompressed ? (keyLength * 4 - 8) / 2 : (keyLength - 2) * 4;
    GroupPtr group(EC_GROUP_new_by_curve_name(CurveForBits(bits)));
    BnCtxPtr ctx(BN_CTX_new());
    if (!group || !ctx) {
        return false;
    }

    // The point must lie on the curve; the point at infinity is no key.
    CStr octets;
    unsigned char* buffer = reinterpret_cast<unsigned char*>(octets.GetBuffer(static_cast<int>(keyLength / 2 + 1)));
    int octetCount = Base16Decode(publicKeyHex, buffer);
    octets.ReleaseBuffer(octetCount);
    const unsigned char* pointBytes = reinterpret_cast<const unsigned char*>(octets.GetString());
    PointPtr point(EC_POINT_new(group.get()));
    if (!point || EC_POINT_oct2point(group.get(), point.get(), pointBytes, octets.GetLength(), ctx.get()) != 1 ||
        EC_POINT_is_at_infinity(group.get(), point.get())) {
        return false;
    }
    PkeyPtr pkey = MakeKey(group.get(), pointBytes, octets.GetLength(), nullptr);
    if (!pkey) {
        return false;
    }

    CStr signature = Base64DecodeStr(signatureBase64);
    PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    if (!context || EVP_PKEY_verify_init(context.get()) != 1) {
        return false;
    }
    // Only 1 is a valid signature; 0 is a wrong one and a negative value a malformed one.
    return EVP_PKEY_verify(context.get(), reinterpret_cast<const unsigned char*>(signature.GetString()),
                           signature.GetLength(), message, length) == 1;
}

ECCKeyManager::ECCKeyManager() : m_Keys(true) {}

ECCKeyManager::~ECCKeyManager() {}

void ECCKeyManager::AddPrivateKey(const char* privateKeyHex)
{
    if (privateKeyHex == nullptr || *privateKeyHex == 0) {
        return;
    }
    CStr publicKey = ECCPrivateToPublic(privateKeyHex);
    if (publicKey.IsEmpty()) {
        // Stored under an empty public key it could never be found by its public key, yet it
        // would count as the one private key to sign with.
        VELMOR_DEBUG_PRINT(2, "ECCKeyManager: ignored a private key that is not a valid key (%d characters)",
                           static_cast<int>(strlen(privateKeyHex)));
        return;
    }
    VAutoMutex lock(&m_Lock);
    m_Keys.SetValueForKey(publicKey.GetString(), new CStr(privateKeyHex));
}

void ECCKeyManager::AddPublicKey(const char* publicKeyHex)
{
    if (publicKeyHex == nullptr || *publicKeyHex == 0) {
        return;
    }
    VAutoMutex lock(&m_Lock);
    m_Keys.SetValueForKey(publicKeyHex, nullptr);
}

bool ECCKeyManager::IsPublicKeyRecognized(const char* publicKeyHex) const
{
    if (publicKeyHex == nullptr) {
        return false;
    }
    return m_Keys.ContainsKey(publicKeyHex);
}

VelmorStringArray* ECCKeyManager::GetPublicKeys() const
{
    return m_Keys.AllKeys();
}

bool ECCKeyManager::IsSignatureRecognized(const void* digest, unsigned length, const char* signatureBase64) const
{
    std::unique_ptr<VelmorStringArray> keys(m_Keys.AllKeys());
    for (int i = 0; i < keys->Count(); ++i) {
        const CStr* key = keys->GetAt(i);
        if (key != nullptr && ECCVerify(digest, length, signatureBase64, key->GetString())) {
            return true;
        }
    }
    return false;
}

CStr ECCKeyManager::Sign(const void* digest, unsigned length, const char* hintPublicKey) const
{
    CStr privateKey;
    {
        VAutoMutex lock(&m_Lock);
        if (hintPublicKey != nullptr) {
            if (!m_Keys.ContainsKey(hintPublicKey)) {
                CV_THROW(xSignError, "Hint key not found in key manager.");
            }
            const CStr* stored = m_Keys.GetValueForKey(hintPublicKey);
            if (stored == nullptr) {
                CV_THROW(xSignError, "Hint key has no private key in key manager.");
            }
            privateKey = *stored;
        } else {
            std::unique_ptr<VelmorStringArray> keys(m_Keys.AllKeys());
            int found = 0;
            for (int i = 0; i < keys->Count(); ++i) {
                const CStr* key = keys->GetAt(i);
                const CStr* stored = key != nullptr ? m_Keys.GetValueForKey(key->GetString()) : nullptr;
                if (stored != nullptr) {
                    ++found;
                    privateKey = *stored;
                }
            }
            if (found != 1) {
                CV_THROW_FORMAT(xSignError, "Expected 1 private key, found %d.", found);
            }
        }
    }
    return ECCSign(digest, length, privateKey.GetString());
}
