// libFuzzer target for the decryption set-up of downloads: the crypt headers of an object's
// answer (OnNetworkReadHeader), which anyone who can write to the bucket or answer in its place
// chooses, and the relay server's report of an existing object's encryption that an update or
// resumed upload continues (WriteSetupEncryption).
//
// The input is a header block, an empty line and a body; the disk knows three keys. Only the
// key lookup's xInvalidEncryptionHeader and xUnknownEncryptionKey may come out. Checked
// properties:
// - the body is delivered with its length unchanged, and the same whether it arrives in one
//   piece or in many;
// - an error answer sets up no cipher;
// - the header block made for an upload that continues the reported encryption is either
//   empty or exactly the two crypt lines, with no line break or control character inside a
//   value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CVException.h"
#include "CorvaneCrypt.h"
#include "VelmorStringArray.h"

namespace {

void Check(bool holds)
{
    if (!holds) {
        __builtin_trap();
    }
}

KeyManager& Keys()
{
    static KeyManager* keys = [] {
        KeyManager* made = new KeyManager();
        VelmorStringArray older(50, 25);
        older.Append("old-key");
        made->SetKeys("account-secret", "disk-key", &older, false, nullptr);
        return made;
    }();
    return *keys;
}

void Collect(const char* data, int length, const HTTPDataReceivedContext& context)
{
    static_cast<std::string*>(context.userData)->append(data, static_cast<size_t>(length));
}

// Delivers `body` as the answer to a download, in pieces whose sizes the body's own bytes give
// (0: one piece). False when the headers were refused.
bool Download(int status, const std::string& headers, const std::string& body, const char* prefix, bool inPieces,
              std::string& plain, CryptType& cipher)
{
    ActiveOperation operation(nullptr, Read, "/fuzz/file");
    ReadFileUserData read;
    read.m_DataCallback = Collect;
    read.m_UserData = &plain;
    read.m_Operation = &operation;
    read.m_KeyManager = &Keys();
    read.m_MetadataPrefix = prefix;
    try {
        OnNetworkReadHeader(status, static_cast<int64_t>(body.size()), CStr(headers.c_str()), &read);
    } catch (const CVException& e) {
        Check(e.code == xInvalidEncryptionHeader || e.code == xUnknownEncryptionKey);
        return false;
    }
    cipher = operation.GetCryptType();
    HTTPDataReceivedContext context;
    context.contentLength = static_cast<int64_t>(body.size());
    context.totalLength = context.contentLength;
    context.userData = &read;
    size_t at = 0;
    while (at < body.size()) {
        size_t piece = inPieces ? 1 + static_cast<unsigned char>(body[at]) % 23 : body.size();
        if (piece > body.size() - at) {
            piece = body.size() - at;
        }
        OnNetworkReadData(body.data() + at, static_cast<int>(piece), context);
        at += piece;
    }
    Check(read.m_BytesReceived == static_cast<int64_t>(body.size()));
    return true;
}

bool HasControl(const char* text)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p < 0x20 || *p == 0x7f) {
            return true;
        }
    }
    return false;
}

// The relay server reports the crypt value and salt it found in the header block.
void CheckContinuedUpload(const std::string& headers, const char* prefix)
{
    _ServerCryptData existing;
    CStr fullName(prefix);
    fullName += "crypt:";
    VelmorHTTP::ExtractHeader(fullName, headers.c_str(), existing.m_CryptType);
    fullName = prefix;
    fullName += "crypt-salt:";
    VelmorHTTP::ExtractHeader(fullName, headers.c_str(), existing.m_CryptSalt);

    ActiveOperation operation(nullptr, Write, "/fuzz/file");
    bool update = true;
    CStr block;
    WriteSetupEncryption(true, &update, block, &operation, &existing, nullptr, &Keys(), prefix);
    if (update) {
        Check(block.NotEmpty() && operation.GetCryptType() == CryptAES256CTR);
        CStr expected;
        expected.Format("%scrypt: %s\r\n%scrypt-salt: %s\r\n", prefix, existing.m_CryptType.GetString(), prefix,
                        existing.m_CryptSalt.GetString());
        Check(block == expected && !HasControl(existing.m_CryptType) && !HasControl(existing.m_CryptSalt));
    } else {
        // A new encryption: two lines of the program's own making.
        Check(block.StartsWith(prefix) && block.GetLength() > 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find("\r\n\r\n");
    const std::string headers = split == std::string::npos ? input : input.substr(0, split + 2);
    const std::string body = split == std::string::npos ? std::string() : input.substr(split + 4);
    const char* prefix = size % 2 == 0 ? "x-amz-meta-" : "X-Object-Meta-";

    std::string whole;
    std::string pieces;
    CryptType wholeCipher = CryptNone;
    CryptType piecesCipher = CryptNone;
    if (Download(200, headers, body, prefix, false, whole, wholeCipher)) {
        Check(Download(200, headers, body, prefix, true, pieces, piecesCipher));
        Check(whole.size() == body.size() && whole == pieces && wholeCipher == piecesCipher);
        Check(wholeCipher != CryptNone || whole == body);
    }
    std::string refused;
    CryptType refusedCipher = CryptRC4;
    Check(Download(404, headers, body, prefix, false, refused, refusedCipher) && refusedCipher == CryptNone &&
          refused == body);

    CheckContinuedUpload(headers, prefix);
    return 0;
}
