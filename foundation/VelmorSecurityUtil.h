// Digests, random values, identifiers and the string cipher, on the crypto library.
//
// - Hex digests are lower case, two digits per byte. Note that CalculateSHA1String of a CStr
//   appends an MD5 digest (32 digits): names of shared objects that other clients look up are
//   formed with it, so it must stay that way.
// - Random hex texts and integers come from the crypto library's generator, which seeds
//   itself from the operating system.
// - The string cipher protects short settings secrets under a password. Its format is fixed by
//   the settings files already written with it:
//
//     Base64( nonce[8 hex chars] | check[32 hex chars] | RC4(plain) )
//     check = hex MD5(nonce + password); RC4 key = MD5(password) (16 bytes, no salt)
//
//   The nonce only varies the check: every text under one password uses the same key stream.
//   A wrong password is detected through the check and gives false, never garbage.
//
// Nothing here throws; every function may be called from any thread.
#pragma once

#include <cstdint>

#include "CStrMgr.h"

void CalculateHashString(const void* data, unsigned length, CStr& out);
void CalculateHashString(const CStr& text, CStr& out);
void CalculateSHA1String(const void* data, unsigned length, CStr& out);
// Appends the MD5 digits of the text, not SHA-1 (see above).
void CalculateSHA1String(const CStr& text, CStr& out);

extern "C" {
// HMAC-SHA1 of zero-terminated message and key; writes 20 bytes to digest.
void hmac_sha1(const char* message, const char* key, unsigned char* digest);
}

// Incremental MD5 for data that arrives in pieces or lives in a file. One thread at a time.
class MD5Helper {
public:
    MD5Helper();
    ~MD5Helper();
    MD5Helper(const MD5Helper&) = delete;
    MD5Helper& operator=(const MD5Helper&) = delete;

    void Reset();
    void UpdateHash(const void* data, unsigned length);
    // False when the file cannot be opened (the digest state is then unchanged). A read error
    // ends the file like its end does.
    bool UpdateHashFromFile(const char* path);
    // Writes 16 bytes (when digest is not null); with nothing fed, the digest of empty input.
    // The next UpdateHash starts a new digest; the total is kept until Reset.
    void FinalizeHash(unsigned char* digest);
    CStr FinalizeHashHex();
    int64_t GetTotal() const { return m_Total; }

private:
    void* m_Context;  // the crypto library's digest context while started
    bool m_Started;
    int64_t m_Total;
};

// Random lower-case hex digits: length capped at 64 and rounded down to even; the buffer
// holds the capped length plus one byte.
void GetRandomHexString(char* buffer, int length);
uint32_t GetRandomInt();
// Whether two secrets (passwords, tokens) are equal, in a time that depends on neither their
// bytes nor where they first differ: both are hashed and the digests compared in constant time.
// Bytes after a zero count.
bool SecretsEqual(const CStr& first, const CStr& second);
// A version-4 UUID text of 36 characters; the buffer holds at least 38 bytes. Returns the
// generator's success flag (1 on success); the text is written in any case.
int GetV4UUIDString(char* buffer);
// Hex MD5 of the host's uname fields and a constant of this software.
CStr GetMachineKey();

CStr EncryptString(const char* plainText, const char* password);
// True and the plain text in out when the password fits; false with out unchanged otherwise.
bool DecryptString(const char* encryptedText, const char* password, CStr& out);

// Whether the platform's data protection may ask the user; this platform has none.
enum ShouldAllowUserInteraction { kAllowUserInteractionUnspecified = 0, kAllowUserInteraction = 1, kNoUserInteraction = 2 };

// The platform's own data protection of settings values: none here, so the data comes back
// unchanged; the settings file's mode protects it.
CStr EncryptSettingsData(const char* description, const CStr& data, ShouldAllowUserInteraction interaction);
CStr DecryptSettingsData(const char* description, const CStr& data);
