// libFuzzer target for the readers of 2.0-layout object names, which come from bucket
// listings that any client of the disk (or anyone with the storage keys) can fill: the name
// parser, the attribute decoder and the file-name decryption.
//
// The input, up to its first NUL, is read as an object name and, on its own, as an attribute
// text. Only CVExceptions may come out. Properties checked:
// - a decoded attribute text encodes to a text that decodes to the same bytes;
// - a pointer name that parses, written again from what was read (plain name, decoded
//   attributes), parses to the same parent, marker, name, kind, sizes and attributes;
// - a name that decrypts encrypts back to a text that decrypts to the same name.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "CVException.h"
#include "CorvaneAdvNames.h"

namespace {

const unsigned char* FuzzKey()
{
    static unsigned char key[kAdvFilenameKeyLength];
    for (unsigned i = 0; i < kAdvFilenameKeyLength; ++i) {
        key[i] = static_cast<unsigned char>(0xA5 ^ i);
    }
    return key;
}

bool SameBytes(const CStr& a, const CStr& b)
{
    return a.GetLength() == b.GetLength() && memcmp(a.GetString(), b.GetString(), a.GetLength()) == 0;
}

// Decodes `encoded`; when that works, checks that encoding and decoding again keeps the bytes.
bool DecodeAndCheck(const char* encoded, CStr& decoded)
{
    try {
        decoded = CorvaneAdvNames::DecodeAttributes(encoded);
    } catch (const CVException&) {
        return false;
    }
    const CStr again = CorvaneAdvNames::DecodeAttributes(CorvaneAdvNames::EncodeAttributes(decoded));
    if (!SameBytes(again, decoded)) {
        __builtin_trap();
    }
    return true;
}

void CheckRewrite(const ParsedObjectName& parsed, const CStr& attributes)
{
    if (parsed.isContentObject || parsed.name.IsEmpty()) {
        return;
    }
    CStr rewritten;
    try {
        rewritten = CorvaneAdvNames::GetObjectName(parsed.name, parsed.marker, parsed.parentMarker, parsed.isDirectory,
                                                   parsed.size, parsed.blockSize, attributes, false, nullptr);
    } catch (const CVException&) {
        return;  // re-encoded attributes may make the name longer than the limit
    }
    const ParsedObjectName again = CorvaneAdvNames::ParseObjectName(rewritten);
    CStr againAttributes;
    if (again.hasAttributes && !DecodeAndCheck(again.encodedAttributes, againAttributes)) {
        __builtin_trap();
    }
    if (again.isContentObject || again.parentMarker != parsed.parentMarker || again.marker != parsed.marker ||
        again.name != parsed.name || again.isDirectory != parsed.isDirectory || again.size != parsed.size ||
        again.blockSize != parsed.blockSize || again.hasAttributes != parsed.hasAttributes ||
        !SameBytes(againAttributes, attributes)) {
        __builtin_trap();
    }
}

void CheckDecryption(const ParsedObjectName& parsed)
{
    CStr plain;
    try {
        plain = CorvaneAdvNames::DecryptFilename(parsed.name, parsed.marker, FuzzKey());
    } catch (const CVException&) {
        return;
    }
    if (plain.IsEmpty()) {
        return;
    }
    const CStr encrypted = CorvaneAdvNames::EncryptFilename(plain, parsed.marker, FuzzKey());
    if (CorvaneAdvNames::DecryptFilename(encrypted, parsed.marker, FuzzKey()) != plain) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    CStr ignored;
    DecodeAndCheck(input.c_str(), ignored);

    ParsedObjectName parsed;
    try {
        parsed = CorvaneAdvNames::ParseObjectName(input.c_str());
    } catch (const CVException&) {
        return 0;
    }
    CStr attributes;
    if (parsed.hasAttributes && !DecodeAndCheck(parsed.encodedAttributes, attributes)) {
        return 0;
    }
    CheckRewrite(parsed, attributes);
    CheckDecryption(parsed);
    return 0;
}
