// ECDSA on text keys (ECCSign, ECCVerify, ECCPrivateToPublic) and the key store ECCKeyManager.
//
// The fixed keys below were made with the openssl command-line tool; their public keys and
// the literal signatures were written down from its output, so the text forms are checked
// against an independent implementation. The interoperability test also runs the tool at test
// time in both directions.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CVException.h"
#include "ECCKeyManager.h"
#include "FoundationTestUtil.h"
#include "VelmorEncoding.h"

using testutil::CleanDebugSink;
using testutil::RecordingEventSink;
using testutil::TempDir;

namespace {

std::string Text(const CStr& s)
{
    return std::string(s.GetString(), s.GetLength());
}

// The challenge is a 16-byte digest; these are its bytes in every fixed signature below.
const unsigned char kDigest[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

struct FixedKey {
    const char* curve;
    const char* privateHex;
    const char* publicCompressed;
    const char* publicUncompressed;
    const char* pem;
    // Made by "openssl pkeyutl -sign" of kDigest.
    const char* opensslSignature;
};

const FixedKey kKeys[] = {
    {"prime192v1", "cb2482c0613395ba9eae57a32263b81a666118d86d9a521b",
     "024F18574DA3D56BE39CF9BB341E5056233617ECE72F51FA0D",
     "044F18574DA3D56BE39CF9BB341E5056233617ECE72F51FA0D9C2D417B016331ED9855D48D56C34A8A92CA2D9C22F1CC90",
     "-----BEGIN EC PRIVATE KEY-----\n"
     "MF8CAQEEGMskgsBhM5W6nq5XoyJjuBpmYRjYbZpSG6AKBggqhkjOPQMBAaE0AzIA\n"
     "BE8YV02j1WvjnPm7NB5QViM2F+znL1H6DZwtQXsBYzHtmFXUjVbDSoqSyi2cIvHM\n"
     "kA==\n"
     "-----END EC PRIVATE KEY-----\n",
     "MDYCGQD1YUSTW1wBNd2tBEj3ng5f5V7gWyuNnQkCGQDZK/1xjBdCYDJTva+5xmptP0JKufg0T3o="},
    {"prime256v1", "5f6608a364124570aabd53867ce9d43de369a52e008d8637f8006fb5a86e96f4",
     "023FB67CB5CC995DB14AE88F94EC151F406BF8DD8519D64F67288C90ACEF95DC33",
     "043FB67CB5CC995DB14AE88F94EC151F406BF8DD8519D64F67288C90ACEF95DC33FA72D223C66BB46BDD083427833B2E0279EC0CB449"
     "6081B3FB6F792DFC6A48F8",
     "-----BEGIN EC PRIVATE KEY-----\n"
     "MHcCAQEEIF9mCKNkEkVwqr1Thnzp1D3jaaUuAI2GN/gAb7Wobpb0oAoGCCqGSM49\n"
     "AwEHoUQDQgAEP7Z8tcyZXbFK6I+U7BUfQGv43YUZ1k9nKIyQrO+V3DP6ctIjxmu0\n"
     "a90INCeDOy4CeewMtElggbP7b3kt/GpI+A==\n"
     "-----END EC PRIVATE KEY-----\n",
     "MEYCIQD22NcDUe/+wpXqAsWyG/pCfHx4E2QBCobOsO2V5nut3wIhAJwlg4jQdtf6MeA12xsIEy8XvXYtBVj7NyybpVwQwVSC"},
    {"secp128r1", "af028db3be9f4b2ac5add2f9709b3cb2", "024326005C5436F6F5690572822B93B8EF",
     "044326005C5436F6F5690572822B93B8EFEED90D7895B18134C5B645D0129014A6",
     "-----BEGIN EC PRIVATE KEY-----\n"
     "MEQCAQEEEK8CjbO+n0sqxa3S+XCbPLKgBwYFK4EEAByhJAMiAARDJgBcVDb29WkF\n"
     "coIrk7jv7tkNeJWxgTTFtkXQEpAUpg==\n"
     "-----END EC PRIVATE KEY-----\n",
     "MCUCEE47VWyjdazJjS4o2M4esG4CEQDnnFvdI9ipvR/naYatBWAa"},
};

std::string Lower(std::string s)
{
    for (char& c : s) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

std::string Upper(std::string s)
{
    for (char& c : s) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

std::string DecodeBase64(const std::string& text)
{
    CStr bytes = Base64DecodeStr(text.c_str());
    return std::string(bytes.GetString(), bytes.GetLength());
}

std::string EncodeBase64(const std::string& bytes)
{
    return Text(Base64EncodeStr(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                                '=', '+', '/'));
}

bool Verify(const std::string& message, const std::string& signature, const std::string& publicKey)
{
    return ECCVerify(message.data(), static_cast<unsigned>(message.size()), signature.c_str(), publicKey.c_str());
}

std::string SignWith(const std::string& message, const std::string& privateKey)
{
    return Text(ECCSign(message.data(), static_cast<unsigned>(message.size()), privateKey.c_str()));
}

const std::string kChallenge(reinterpret_cast<const char*>(kDigest), sizeof(kDigest));

int RunQuiet(const std::string& command)
{
    return system((command + " >/dev/null 2>&1").c_str());
}

// Catches the xSignError of ECCKeyManager::Sign and gives its message.
std::string SignError(const ECCKeyManager& manager, const char* hint)
{
    try {
        manager.Sign(kDigest, sizeof(kDigest), hint);
    } catch (const CVException& e) {
        EXPECT_EQ(xSignError, e.code);
        return Text(e.errorDetails);
    }
    ADD_FAILURE() << "Sign did not throw";
    return "";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Text forms

TEST(ECCTextFormsTest, PublicKeysAreCompressedUpperCaseOnTheCurveTheLengthSelects)
{
    struct Case {
        const char* privateHex;
        const char* publicHex;
    };
    const Case cases[] = {
        // Private key 1: the public key is the curve's generator.
        {"000000000000000000000000000000000000000000000001", "03188DA80EB03090F67CBF20EB43A18800F4FF0AFD82FF1012"},
        {"0000000000000000000000000000000000000000000000000000000000000001",
         "036B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"},
        {"00000000000000000000000000000001", "03161FF7528B899B2D0C28607CA52C5B86"},
        // Every length other than 48 and 64 is secp128r1.
        {"1", "03161FF7528B899B2D0C28607CA52C5B86"},
        {"0000000000000000000000000000000000000000000000000000000000000000000001",
         "03161FF7528B899B2D0C28607CA52C5B86"},
        // The order of secp128r1 plus one is the same scalar as one.
        {"FFFFFFFE0000000075A30D1B9038A116", "03161FF7528B899B2D0C28607CA52C5B86"},
        // Keys made by the openssl tool, in lower and upper case.
        {kKeys[0].privateHex, kKeys[0].publicCompressed},
        {kKeys[1].privateHex, kKeys[1].publicCompressed},
        {kKeys[2].privateHex, kKeys[2].publicCompressed},
        {"5F6608A364124570AABD53867CE9D43DE369A52E008D8637F8006FB5A86E96F4", kKeys[1].publicCompressed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.publicHex, Text(ECCPrivateToPublic(c.privateHex))) << c.privateHex;
    }
}

TEST(ECCTextFormsTest, MalformedPrivateKeysGiveEmptyTexts)
{
    const char* const keys[] = {
        nullptr,
        "",
        "hello",  // letters beyond f
        "xyz0123456789abcdef0123456789abcdef0123456789abcdef0123456789abc",
        // Starts with hex digits but is not hex: it must not be read as the key 0x1.
        "1zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz",
        "5f6608a364124570aabd53867ce9d43de369a52e008d8637f8006fb5a86e96f\n",
        " 5f6608a364124570aabd53867ce9d43de369a52e008d8637f8006fb5a86e96f",
        "-5f6608a364124570aabd53867ce9d43de369a52e008d8637f8006fb5a86e96",
        "0x5f6608a364124570aabd53867ce9d43de369a52e008d8637f8006fb5a86e9",
        // Zero, and the order of a curve, are no private keys.
        "0",
        "0000000000000000000000000000000000000000000000000000000000000000",
        "FFFFFFFE0000000075A30D1B9038A115",
        "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551",
        "FFFFFFFFFFFFFFFFFFFFFFFF99DEF836146BC9B1B4D22831",
    };
    for (const char* key : keys) {
        SCOPED_TRACE(key != nullptr ? key : "(null)");
        EXPECT_TRUE(ECCPrivateToPublic(key).IsEmpty());
        EXPECT_TRUE(ECCSign(kDigest, sizeof(kDigest), key).IsEmpty());
    }
}

TEST(ECCTextFormsTest, SignaturesAreStandardBase64OfADerSequence)
{
    // The digest lengths the system uses (MD5, SHA-1, SHA-256) and two odd ones.
    for (const FixedKey& key : kKeys) {
        for (size_t length : {0u, 16u, 20u, 32u, 100u}) {
            SCOPED_TRACE(std::string(key.curve) + " length " + std::to_string(length));
            std::string message(length, 'm');
            std::string signature = SignWith(message, key.privateHex);
            ASSERT_FALSE(signature.empty());
            EXPECT_EQ(0u, signature.size() % 4);
            EXPECT_EQ(std::string::npos,
                      signature.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="));
            std::string der = DecodeBase64(signature);
            ASSERT_GE(der.size(), 8u);
            EXPECT_EQ('\x30', der[0]);
            EXPECT_EQ(der.size() - 2, static_cast<unsigned char>(der[1]));
            EXPECT_EQ('\x02', der[2]);
            EXPECT_TRUE(Verify(message, signature, key.publicCompressed));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Signing and verifying

TEST(ECCSignatureTest, SignaturesOfTheOpensslToolVerify)
{
    for (const FixedKey& key : kKeys) {
        SCOPED_TRACE(key.curve);
        // Compressed, uncompressed, and either case: the same point.
        for (std::string publicKey : {std::string(key.publicCompressed), std::string(key.publicUncompressed),
                                      Lower(key.publicCompressed), Lower(key.publicUncompressed)}) {
            EXPECT_TRUE(Verify(kChallenge, key.opensslSignature, publicKey)) << publicKey;
        }
        std::string otherDigest = kChallenge;
        otherDigest[15] ^= 1;
        EXPECT_FALSE(Verify(otherDigest, key.opensslSignature, key.publicCompressed));
        EXPECT_FALSE(Verify(kChallenge.substr(0, 15), key.opensslSignature, key.publicCompressed));
    }
}

TEST(ECCSignatureTest, WrongKeysAlteredMessagesAndAlteredSignaturesAreRefused)
{
    for (const FixedKey& key : kKeys) {
        SCOPED_TRACE(key.curve);
        std::string signature = SignWith(kChallenge, key.privateHex);
        ASSERT_TRUE(Verify(kChallenge, signature, key.publicCompressed));

        // Another key of the same curve, and the keys of the other curves.
        std::string otherPrivate(strlen(key.privateHex) - 1, '0');
        otherPrivate += "7";
        EXPECT_FALSE(Verify(kChallenge, signature, Text(ECCPrivateToPublic(otherPrivate.c_str()))));
        for (const FixedKey& other : kKeys) {
            if (&other != &key) {
                EXPECT_FALSE(Verify(kChallenge, signature, other.publicCompressed));
            }
        }

        // Every single-bit change of the message.
        for (size_t bit = 0; bit < kChallenge.size() * 8; ++bit) {
            std::string altered = kChallenge;
            altered[bit / 8] ^= static_cast<char>(1 << (bit % 8));
            EXPECT_FALSE(Verify(altered, signature, key.publicCompressed)) << "bit " << bit;
        }

        // Every byte of the DER signature changed, re-encoded so the text is clean Base64.
        std::string der = DecodeBase64(signature);
        for (size_t i = 0; i < der.size(); ++i) {
            std::string altered = der;
            altered[i] ^= 0x01;
            EXPECT_FALSE(Verify(kChallenge, EncodeBase64(altered), key.publicCompressed)) << "byte " << i;
        }
        // Trailing bytes after the DER sequence, and a truncated one.
        EXPECT_FALSE(Verify(kChallenge, EncodeBase64(der + std::string(1, '\0')), key.publicCompressed));
        EXPECT_FALSE(Verify(kChallenge, EncodeBase64(der.substr(0, der.size() - 1)), key.publicCompressed));
    }
}

TEST(ECCSignatureTest, TwoSignaturesOfOneDigestDifferAndBothVerify)
{
    // The crypto library draws a fresh nonce for every signature.
    std::string first = SignWith(kChallenge, kKeys[1].privateHex);
    std::string second = SignWith(kChallenge, kKeys[1].privateHex);
    EXPECT_NE(first, second);
    EXPECT_TRUE(Verify(kChallenge, first, kKeys[1].publicCompressed));
    EXPECT_TRUE(Verify(kChallenge, second, kKeys[1].publicCompressed));
}

TEST(ECCSignatureTest, MalformedSignatureAndKeyTextsAreRefused)
{
    const FixedKey& key = kKeys[1];
    const std::string good = key.opensslSignature;
    ASSERT_TRUE(Verify(kChallenge, good, key.publicCompressed));

    const char* const signatures[] = {
        "",
        "not a signature",
        "AAAA",
        "====",
        "MEYCIQD22NcDUe/+wpXqAsWyG/pCfHx4E2QBCobOsO2V5nut3wIhAJwlg4jQdtf6MeA12xsIEy8XvXYtBVj7NyybpVwQwVS",  // one short
        "MEYCIQD22NcDUe/+wpXqAsWyG/pCfHx4E2QBCobOsO2V5nut3wIhAJwlg4jQdtf6MeA12xsIEy8XvXYtBVj7NyybpVwQwVSC====",
        "MEYCIQD22NcDUe/+wpXqAsWyG/pCfHx4E2QBCobOsO2V5nut3wIhAJwlg4jQdtf6MeA12xsIEy8XvXYt\nBVj7NyybpVwQwVSC",
        "MEYCIQD22NcDUe/+wpXqAsWyG/pCfHx4E2QBCobOsO2V5nut3wIhAJwlg4jQdtf6MeA12xsIEy8XvXYt*Vj7NyybpVwQwVSC",
        "=EYCIQD22NcDUe/+wpXqAsWyG/pCfHx4E2QBCobOsO2V5nut3wIhAJwlg4jQdtf6MeA12xsIEy8XvXYtBVj7NyybpVwQwVSC",
    };
    for (const char* signature : signatures) {
        EXPECT_FALSE(Verify(kChallenge, signature, key.publicCompressed)) << signature;
    }

    const std::string compressed = key.publicCompressed;
    std::string offCurve = key.publicUncompressed;
    offCurve.back() = offCurve.back() == '8' ? '9' : '8';
    const std::string publicKeys[] = {
        "",
        "02",
        "00",                             // the point at infinity
        compressed.substr(0, 65),         // odd length
        compressed.substr(1),             // leading "0" lost
        "05" + compressed.substr(2),      // no point form
        "0G" + compressed.substr(2),      // not hex
        compressed.substr(0, 64) + " 3",  // stray character
        compressed + "00",                // too long for P-256: read as secp128r1 and refused
        offCurve,                         // not a point of the curve
        std::string(key.publicUncompressed).substr(0, 128),
    };
    for (const std::string& publicKey : publicKeys) {
        EXPECT_FALSE(Verify(kChallenge, good, publicKey)) << publicKey;
    }

    EXPECT_FALSE(ECCVerify(kDigest, sizeof(kDigest), nullptr, key.publicCompressed));
    EXPECT_FALSE(ECCVerify(kDigest, sizeof(kDigest), good.c_str(), nullptr));
    EXPECT_FALSE(ECCVerify(nullptr, 16, good.c_str(), key.publicCompressed));
    EXPECT_TRUE(ECCSign(nullptr, 16, key.privateHex).IsEmpty());
    // A null digest of length 0 is the empty message.
    std::string emptySignature = Text(ECCSign(nullptr, 0, key.privateHex));
    EXPECT_TRUE(ECCVerify(nullptr, 0, emptySignature.c_str(), key.publicCompressed));
    EXPECT_TRUE(Verify("", emptySignature, key.publicCompressed));
}

TEST(ECCSignatureTest, ArbitraryTextsNeverCrashTheReaders)
{
    // Deterministic pseudo-random texts of hex, Base64 and other characters; only the absence
    // of a crash (and of sanitizer reports) and of a false success is checked.
    const std::string alphabet = "0123456789abcdefABCDEF+/=_[]gxyz \n\x01\xff";
    uint32_t state = 12345;
    auto next = [&state]() {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    for (int round = 0; round < 400; ++round) {
        std::string text;
        size_t length = next() % 140;
        for (size_t i = 0; i < length; ++i) {
            text += alphabet[next() % alphabet.size()];
        }
        EXPECT_FALSE(Verify(kChallenge, text, kKeys[1].publicCompressed));
        EXPECT_FALSE(Verify(kChallenge, kKeys[1].opensslSignature, text));
        ECCPrivateToPublic(text.c_str());
        ECCSign(kDigest, sizeof(kDigest), text.c_str());
    }
}

TEST(ECCSignatureTest, TheOpensslToolVerifiesOurSignaturesAndWeVerifyItsOwn)
{
    if (RunQuiet("openssl version") != 0) {
        GTEST_SKIP() << "the openssl command-line tool is not installed";
    }
    TempDir folder;
    ASSERT_FALSE(folder.Path().empty());
    const std::string digestPath = folder / "digest.bin";
    ASSERT_TRUE(testutil::WriteFile(digestPath, kChallenge));

    for (const FixedKey& key : kKeys) {
        SCOPED_TRACE(key.curve);
        const std::string keyPath = folder / (std::string(key.curve) + ".pem");
        const std::string ourSignaturePath = folder / (std::string(key.curve) + ".ours.der");
        const std::string toolSignaturePath = folder / (std::string(key.curve) + ".tool.der");
        ASSERT_TRUE(testutil::WriteFile(keyPath, key.pem));

        // Ours, checked by the tool; an altered digest is refused by it too.
        std::string ours = SignWith(kChallenge, key.privateHex);
        ASSERT_TRUE(testutil::WriteFile(ourSignaturePath, DecodeBase64(ours)));
        EXPECT_EQ(0, RunQuiet("openssl pkeyutl -verify -inkey " + keyPath + " -in " + digestPath + " -sigfile " +
                              ourSignaturePath));
        std::string otherDigestPath = folder / "other.bin";
        ASSERT_TRUE(testutil::WriteFile(otherDigestPath, kChallenge.substr(1) + "x"));
        EXPECT_NE(0, RunQuiet("openssl pkeyutl -verify -inkey " + keyPath + " -in " + otherDigestPath + " -sigfile " +
                              ourSignaturePath));

        // The tool's, made now, checked by us.
        ASSERT_EQ(0, RunQuiet("openssl pkeyutl -sign -inkey " + keyPath + " -in " + digestPath + " -out " +
                              toolSignaturePath));
        std::string toolSignature = EncodeBase64(testutil::ReadFile(toolSignaturePath));
        EXPECT_TRUE(Verify(kChallenge, toolSignature, key.publicCompressed));
        EXPECT_FALSE(Verify(kChallenge.substr(1) + "x", toolSignature, key.publicCompressed));
    }
}

// ---------------------------------------------------------------------------------------------
// ECCKeyManager

TEST(ECCKeyManagerTest, StoresPrivateKeysUnderTheirExactPublicKeyTexts)
{
    ECCKeyManager manager;
    EXPECT_FALSE(manager.IsSignatureRecognized(kDigest, sizeof(kDigest), kKeys[1].opensslSignature));
    manager.AddPrivateKey(nullptr);
    manager.AddPrivateKey("");
    manager.AddPublicKey(nullptr);
    manager.AddPublicKey("");
    std::unique_ptr<VelmorStringArray> none(manager.GetPublicKeys());
    EXPECT_EQ(0, none->Count());

    manager.AddPrivateKey(kKeys[1].privateHex);
    manager.AddPublicKey(Lower(kKeys[0].publicCompressed).c_str());
    EXPECT_TRUE(manager.IsPublicKeyRecognized(kKeys[1].publicCompressed));
    EXPECT_FALSE(manager.IsPublicKeyRecognized(Lower(kKeys[1].publicCompressed).c_str()));
    EXPECT_TRUE(manager.IsPublicKeyRecognized(Lower(kKeys[0].publicCompressed).c_str()));
    EXPECT_FALSE(manager.IsPublicKeyRecognized(kKeys[0].publicCompressed));
    EXPECT_FALSE(manager.IsPublicKeyRecognized(nullptr));

    std::unique_ptr<VelmorStringArray> keys(manager.GetPublicKeys());
    std::set<std::string> listed;
    for (int i = 0; i < keys->Count(); ++i) {
        listed.insert(Text(*keys->GetAt(i)));
    }
    EXPECT_EQ((std::set<std::string>{kKeys[1].publicCompressed, Lower(kKeys[0].publicCompressed)}), listed);

    // Both entries check signatures, the lower-case one too.
    EXPECT_TRUE(manager.IsSignatureRecognized(kDigest, sizeof(kDigest), kKeys[0].opensslSignature));
    EXPECT_TRUE(manager.IsSignatureRecognized(kDigest, sizeof(kDigest), kKeys[1].opensslSignature));
    EXPECT_FALSE(manager.IsSignatureRecognized(kDigest, sizeof(kDigest), kKeys[2].opensslSignature));
    EXPECT_FALSE(manager.IsSignatureRecognized(kDigest, 15, kKeys[1].opensslSignature));
    EXPECT_FALSE(manager.IsSignatureRecognized(kDigest, sizeof(kDigest), "garbage"));
}

TEST(ECCKeyManagerTest, SignsWithTheOnePrivateKeyOrTheHintedOne)
{
    ECCKeyManager manager;
    manager.AddPrivateKey(kKeys[2].privateHex);
    manager.AddPublicKey(kKeys[0].publicCompressed);
    CStr alone = manager.Sign(kDigest, sizeof(kDigest), nullptr);
    EXPECT_TRUE(ECCVerify(kDigest, sizeof(kDigest), alone.GetString(), kKeys[2].publicCompressed));
    EXPECT_TRUE(manager.IsSignatureRecognized(kDigest, sizeof(kDigest), alone.GetString()));

    manager.AddPrivateKey(Upper(kKeys[1].privateHex).c_str());
    EXPECT_EQ("Expected 1 private key, found 2.", SignError(manager, nullptr));
    for (int chosen : {1, 2}) {
        CStr hinted = manager.Sign(kDigest, sizeof(kDigest), kKeys[chosen].publicCompressed);
        EXPECT_TRUE(ECCVerify(kDigest, sizeof(kDigest), hinted.GetString(), kKeys[chosen].publicCompressed));
        EXPECT_FALSE(ECCVerify(kDigest, sizeof(kDigest), hinted.GetString(), kKeys[3 - chosen].publicCompressed));
    }
}

TEST(ECCKeyManagerTest, SignRefusesMissingAndAmbiguousKeys)
{
    ECCKeyManager manager;
    EXPECT_EQ("Expected 1 private key, found 0.", SignError(manager, nullptr));
    EXPECT_EQ("Hint key not found in key manager.", SignError(manager, kKeys[1].publicCompressed));

    manager.AddPublicKey(kKeys[0].publicCompressed);
    manager.AddPublicKey(kKeys[1].publicCompressed);
    EXPECT_EQ("Expected 1 private key, found 0.", SignError(manager, nullptr));
    // Stored, but with no private key to sign with.
    EXPECT_EQ("Hint key has no private key in key manager.", SignError(manager, kKeys[1].publicCompressed));
    // The hint is compared exactly.
    manager.AddPrivateKey(kKeys[1].privateHex);
    EXPECT_EQ("Hint key not found in key manager.", SignError(manager, Lower(kKeys[1].publicCompressed).c_str()));

    // Adding the public key of a stored private key drops the private key...
    manager.AddPublicKey(kKeys[1].publicCompressed);
    EXPECT_EQ("Expected 1 private key, found 0.", SignError(manager, nullptr));
    EXPECT_TRUE(manager.IsPublicKeyRecognized(kKeys[1].publicCompressed));
    // ...and adding the private key again restores it.
    manager.AddPrivateKey(kKeys[1].privateHex);
    CStr signature = manager.Sign(kDigest, sizeof(kDigest), nullptr);
    EXPECT_TRUE(ECCVerify(kDigest, sizeof(kDigest), signature.GetString(), kKeys[1].publicCompressed));
}

TEST(ECCKeyManagerTest, InvalidPrivateKeysAreNotStoredAndNeverPrinted)
{
    CleanDebugSink clean;
    RecordingEventSink sink;
    SetDebugMonitorApp(&sink);
    const char* const secrets[] = {"5f6608a364124570aabd53867ce9d43de369a52e008d8637f8006fb5a86e96fz",
                                   "0000000000000000000000000000000000000000000000000000000000000000"};
    ECCKeyManager manager;
    for (const char* secret : secrets) {
        manager.AddPrivateKey(secret);
    }
    manager.AddPublicKey(kKeys[0].publicCompressed);
    SetDebugMonitorApp(nullptr);

    std::unique_ptr<VelmorStringArray> keys(manager.GetPublicKeys());
    EXPECT_EQ(1, keys->Count());
    EXPECT_FALSE(manager.IsPublicKeyRecognized(""));
    std::string error = SignError(manager, nullptr);
    EXPECT_EQ("Expected 1 private key, found 0.", error);

    ASSERT_EQ(2u, sink.lines.size());
    for (const std::string& line : sink.lines) {
        EXPECT_NE(std::string::npos, line.find("ignored a private key")) << line;
        for (const char* secret : secrets) {
            EXPECT_EQ(std::string::npos, line.find(secret)) << line;
            EXPECT_EQ(std::string::npos, line.find(std::string(secret).substr(0, 16))) << line;
        }
    }
}

TEST(ECCKeyManagerTest, ConcurrentStoresAndSignaturesStayConsistent)
{
    // Writers keep replacing the private key under one public key and turning the entry into
    // a public-only one; readers sign with the hint and check signatures meanwhile. Every
    // signature must verify and every refusal be the public-only one; a reader that used a key
    // text a writer had just deleted would show in the sanitizer build when the timing hits.
    ECCKeyManager manager;
    manager.AddPrivateKey(kKeys[1].privateHex);
    manager.AddPublicKey(kKeys[0].publicCompressed);
    const std::string upperPrivate = Upper(kKeys[1].privateHex);
    std::atomic<bool> stop(false);
    std::atomic<int> failures(0);

    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w]() {
            for (int i = 0; i < 300; ++i) {
                if ((i + w) % 3 == 0) {
                    manager.AddPublicKey(kKeys[1].publicCompressed);
                } else {
                    manager.AddPrivateKey(i % 2 == 0 ? kKeys[1].privateHex : upperPrivate.c_str());
                }
                manager.AddPublicKey(kKeys[2].publicCompressed);
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&]() {
            while (!stop.load()) {
                try {
                    CStr signature = manager.Sign(kDigest, sizeof(kDigest), kKeys[1].publicCompressed);
                    if (!manager.IsSignatureRecognized(kDigest, sizeof(kDigest), signature.GetString()) ||
                        !ECCVerify(kDigest, sizeof(kDigest), signature.GetString(), kKeys[1].publicCompressed)) {
                        ++failures;
                    }
                } catch (const CVException& e) {
                    // The entry was public-only at that moment: the one refusal allowed.
                    if (e.code != xSignError) {
                        ++failures;
                    }
                }
            }
        });
    }
    threads[0].join();
    threads[1].join();
    stop = true;
    threads[2].join();
    threads[3].join();

    EXPECT_EQ(0, failures.load());
    std::unique_ptr<VelmorStringArray> keys(manager.GetPublicKeys());
    EXPECT_EQ(3, keys->Count());
}
