// ECDSA signatures on text keys, and ECCKeyManager, the store of an account's key pairs.
//
// The relay pairs a monitor with the services of its account through a signed challenge: the
// service hands out a 16-byte digest, the monitor signs it with the account's private key and
// the service accepts the signature when it verifies under one of the account's public keys.
// Both sides keep their keys in an ECCKeyManager. This file does no hashing and no key
// exchange: what is signed is the caller's digest, used as it stands.
//
// Text forms (shared with the account service and the relay peers, so fixed):
// - Private key: the private scalar in hex, either case. The curve follows from the text's
//   length: 48 characters is NIST P-192 ("prime192v1"), 64 is NIST P-256 ("prime256v1"), any
//   other length SECG secp128r1 (32 characters is what such keys use).
// - Public key: a curve point in hex, either case on input. Derived keys are compressed and
//   upper case: "02" or "03" and the X coordinate (50 characters on P-192, 66 on P-256, 34 on
//   secp128r1). The curve follows from the point's bit size: (characters * 4 - 8) / 2 for the
//   uncompressed form (text starting "04"), (characters - 2) * 4 otherwise; 192 and 256 select
//   P-192 and P-256, any other size secp128r1.
// - Signature: the DER encoding of (r, s) in standard Base64 ('+', '/', '=').
//
// Key and signature texts may come from outside: a text that is not well-formed hex or Base64,
// or not a point of its curve, is refused (empty text or false), never read in part.
// Private key texts are secrets: nothing here writes them to a debug line, a log or an error.
#pragma once

#include "CStrMgr.h"
#include "VFastMutex.h"
#include "VelmorStringArray.h"
#include "VelmorStringDict.h"

// The Base64 signature of the digest's bytes under the private key, on the curve its length
// selects; the empty text when the key text is not all hex digits, when its number is a
// multiple of the curve's order (zero included) or when signing fails. A number above the
// order counts modulo the order, as the signature arithmetic does. Never throws; any thread.
CStr ECCSign(const void* digest, unsigned length, const char* privateKeyHex);

// True when the signature is a valid ECDSA signature of the digest under the public key, on the
// curve the public key's text selects; false for anything else, also for a key that is not a
// point of that curve and a signature that is not Base64 of a DER signature. Never throws; any
// thread.
bool ECCVerify(const void* digest, unsigned length, const char* signatureBase64, const char* publicKeyHex);

// The compressed upper-case public key of a private key; the empty text when the private key
// text is not a usable hex number (see ECCSign). Never throws; any thread.
CStr ECCPrivateToPublic(const char* privateKeyHex);

// The keys of one account: public key texts, each with its private key text or none.
//
// Keys are only ever added; a manager is emptied by destroying it. Public keys are compared as
// exact texts, so the same point written in another case is another entry (it verifies the
// same signatures all the same). Every operation may be called from any thread; a signature
// check works on a copy of the key list taken when it starts, so keys added meanwhile are not
// tried.
class ECCKeyManager {
public:
    ECCKeyManager();
    // Deletes the stored key texts.
    virtual ~ECCKeyManager();
    ECCKeyManager(const ECCKeyManager&) = delete;
    ECCKeyManager& operator=(const ECCKeyManager&) = delete;

    // Stores a copy of the private key under its public key, replacing any private key stored
    // there before. Null or empty: nothing. A text from which no public key can be derived is
    // not stored (a debug line says so, without the key).
    void AddPrivateKey(const char* privateKeyHex);
    // Stores the public key alone; a private key stored under the same text is dropped. Null
    // or empty: nothing.
    void AddPublicKey(const char* publicKeyHex);

    bool IsPublicKeyRecognized(const char* publicKeyHex) const;
    // A new array of every stored public key text; the caller deletes it.
    VelmorStringArray* GetPublicKeys() const;

    // True when the signature verifies under any stored public key, tried in the store's order.
    bool IsSignatureRecognized(const void* digest, unsigned length, const char* signatureBase64) const;

    // The Base64 signature of the digest (ECCSign; its empty result is returned as it is).
    // With a hint (a stored public key), its private key signs; without one (null), the one
    // stored private key does. Throws xSignError when the hint is not stored, when it is
    // stored without a private key, or, without a hint, when the store does not hold exactly
    // one private key.
    CStr Sign(const void* digest, unsigned length, const char* hintPublicKey) const;

private:
    // Public key text -> private key text (null for a public key alone); owns the values.
    VelmorStringDict<CStr, VFastMutex> m_Keys;
    // Serialises the stores with the reads that go on to use a stored private key text, which
    // a concurrent store could otherwise delete under the reader.
    mutable VFastMutex m_Lock;
};
