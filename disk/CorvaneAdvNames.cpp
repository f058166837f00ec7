// The storage-free naming rules of the 2.0 layout: markers, object names, attribute encoding
// and file-name encryption. The formats are drawn in CorvaneAdvNames.h.
#include "CorvaneAdvNames.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "CVException.h"
#include "DiskDraws.h"
#include "VelmorEncoding.h"
#include "VelmorSecurityUtil.h"
#include "VelmorTime.h"

namespace {

const char kLowerHex[] = "0123456789abcdef";
const char kRootObjectName[] = "0.dir";
const char kRootMarker[] = "ROOT";
const char kContentPrefix[] = "FILES";
const char kRenameMarkLeaf[] = "renamed-";
const unsigned kCipherBlock = 16;
// parent, marker, kind, name, size, block size, attributes, and the rest.
const int kMaxComponents = 8;

bool NeedsHexEscape(unsigned char c)
{
    return c < 0x20 || (c >= 0x3A && c <= 0x40) || c > 0x7E || c == '*' || c == '"' || c == '/' || c == '\\';
}

// Hex digit value, with anything else counting as 0: every client of a disk must read a name
// the same way, so the decoders keep this lenient rule rather than refusing such names.
int LenientHexValue(char c)
{
    const int value = HexDigitValue(c);
    return value < 0 ? 0 : value;
}

// A non-negative decimal number of at most `maxValue`; false for anything else (a sign, a
// space, an empty text, an overflow). The layout only ever writes such numbers, and reading
// "12abc" as 12 or "-5" as a negative size would hand a wrong size to every reader.
bool ParseDecimal(const CStr& text, int64_t maxValue, int64_t& value)
{
    if (text.IsEmpty()) {
        return false;
    }
    int64_t result = 0;
    for (unsigned i = 0; i < text.GetLength(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return false;
        }
        const int digit = c - '0';
        if (result > (maxValue - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

[[noreturn]] void ThrowInvalidObjectName(const char* objectName)
{
    CV_THROW_FORMAT(xInvalidFilename, "Invalid object name: %s", objectName);
}

// "." and ".." would make a listed path step out of its directory, and "/" would split it.
bool IsUnsafeEntryName(const char* name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strchr(name, '/') != nullptr;
}

// The initialisation vector of a name: the marker's first 32 characters as hex pairs, zeros
// where the marker is shorter.
void MarkerToIV(const char* marker, unsigned char iv[kCipherBlock])
{
    memset(iv, 0, kCipherBlock);
    const size_t length = strlen(marker);
    for (size_t i = 0; i < kCipherBlock && 2 * i + 1 < length; ++i) {
        iv[i] = static_cast<unsigned char>(LenientHexValue(marker[2 * i]) * 16 + LenientHexValue(marker[2 * i + 1]));
    }
}

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// AES-256-CBC without padding over whole blocks; `output` holds `length` bytes.
void RunNameCipher(bool encrypt, const unsigned char* key, const unsigned char* iv, const unsigned char* input,
                   int length, unsigned char* output)
{
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    int written = 0;
    int finalWritten = 0;
    const bool ok =
        context && EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
        EVP_CipherUpdate(context.get(), output, &written, input, length) == 1 &&
        EVP_CipherFinal_ex(context.get(), output + written, &finalWritten) == 1 && written + finalWritten == length;
    if (!ok) {
        CV_THROW(xFailed, encrypt ? "File name encryption failed" : "File name decryption failed");
    }
}

// The bytes of a marker: its four time bytes as written (low byte first), then the other twelve.
const unsigned kMarkerTimeBytes = 4;
const unsigned kMarkerTailBytes = kAdvMarkerLength / 2 - kMarkerTimeBytes;

bool IsLayoutMarker(const char* marker)
{
    if (marker == nullptr || strlen(marker) != kAdvMarkerLength) {
        return false;
    }
    for (unsigned i = 0; i < kAdvMarkerLength; ++i) {
        const char c = marker[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// What markers are ordered by: "1", the second as eight hex digits high byte first, the other
// 24 digits; a text that is no marker of this layout is "0" and itself, older than any marker.
std::string MarkerOrderKey(const char* marker)
{
    if (!IsLayoutMarker(marker)) {
        return std::string("0") + (marker != nullptr ? marker : "");
    }
    std::string key("1");
    for (int byte = kMarkerTimeBytes - 1; byte >= 0; --byte) {
        key.append(marker + 2 * byte, 2);
    }
    key.append(marker + 2 * kMarkerTimeBytes);
    return key;
}

CStr MarkerFromParts(uint32_t seconds, const unsigned char tail[kMarkerTailBytes])
{
    const unsigned char littleEndian[kMarkerTimeBytes] = {
        static_cast<unsigned char>(seconds), static_cast<unsigned char>(seconds >> 8),
        static_cast<unsigned char>(seconds >> 16), static_cast<unsigned char>(seconds >> 24)};
    CStr marker = GetHexString(littleEndian, kMarkerTimeBytes);
    marker += GetHexString(tail, kMarkerTailBytes);
    return marker;
}

// The disk's random source (the crypto library's in the service), drawn as hex digits.
void RandomBytes(unsigned char* bytes, unsigned count)
{
    char hex[2 * kMarkerTailBytes + 1];
    DrawRandomHex(hex, static_cast<int>(2 * count));
    Base16Decode(hex, bytes);
}

}  // namespace

CStr CorvaneAdvNames::CreateMarker()
{
    unsigned char tail[kMarkerTailBytes];
    RandomBytes(tail, kMarkerTailBytes);
    return MarkerFromParts(static_cast<uint32_t>(Now()), tail);
}

bool CorvaneAdvNames::PrefersName(const NameOfMarker& a, const NameOfMarker& b)
{
    if (a.repairName != b.repairName) {
        return !a.repairName;
    }
    if (a.writer != 0 && a.writer == b.writer && a.stamp != b.stamp) {
        return a.stamp > b.stamp;
    }
    const bool aWide = HasUnicodeChars(a.name);
    if (aWide != HasUnicodeChars(b.name)) {
        return aWide;
    }
    if (a.time != b.time) {
        return a.time > b.time;
    }
    return strcmp(a.name != nullptr ? a.name : "", b.name != nullptr ? b.name : "") < 0;
}

int CorvaneAdvNames::CompareMarkers(const char* a, const char* b)
{
    return MarkerOrderKey(a).compare(MarkerOrderKey(b));
}

CStr CorvaneAdvNames::CreateMarkerAfter(const char* previous)
{
    CStr fresh = CreateMarker();
    if (!IsLayoutMarker(previous) || CompareMarkers(fresh, previous) > 0) {
        return fresh;
    }
    // The clock has not passed the previous marker's second (the same second, or a clock
    // behind the one that drew it): that second, and its random digits plus one plus 64 fresh
    // random bits. Steps that small leave room for billions of versions in one second; only a
    // previous marker at the very top of its second moves on to the next one.
    unsigned char previousBytes[kAdvMarkerLength / 2];
    Base16Decode(previous, previousBytes);
    uint32_t seconds = static_cast<uint32_t>(previousBytes[0]) | static_cast<uint32_t>(previousBytes[1]) << 8 |
                       static_cast<uint32_t>(previousBytes[2]) << 16 | static_cast<uint32_t>(previousBytes[3]) << 24;
    const unsigned char* previousTail = previousBytes + kMarkerTimeBytes;

    unsigned char step[kMarkerTailBytes] = {};
    RandomBytes(step + kMarkerTailBytes - 8, 8);

    unsigned char tail[kMarkerTailBytes];
    unsigned carry = 1;
    for (int i = kMarkerTailBytes - 1; i >= 0; --i) {
        const unsigned sum = previousTail[i] + step[i] + carry;
        tail[i] = static_cast<unsigned char>(sum);
        carry = sum >> 8;
    }
    if (carry == 0) {
        return MarkerFromParts(seconds, tail);
    }
    if (seconds == UINT32_MAX) {
        // The last second a marker can hold: nothing orders after this one.
        return fresh;
    }
    RandomBytes(tail, kMarkerTailBytes);
    return MarkerFromParts(seconds + 1, tail);
}

CStr CorvaneAdvNames::GetObjectName(const char* name, const char* marker, const char* parentMarker, bool isDirectory,
                                    int64_t size, int32_t blockSize, const CStr& attributes, bool encryptNames,
                                    const unsigned char* filenameKey)
{
    // An empty name would let the next component pass for the name when read back.
    if (name[0] == '\0' || IsUnsafeEntryName(name)) {
        CV_THROW_FORMAT(xInvalidFilename, "Invalid file name: %s", name);
    }
    CStr objectName;
    objectName.Format("%s/%s/%s/", parentMarker, marker, isDirectory ? "dir" : "file");
    if (encryptNames) {
        CV_ASSERT(filenameKey != nullptr);
        objectName += EncryptFilename(name, marker, filenameKey);
    } else {
        objectName += name;
    }
    if (!isDirectory) {
        objectName.AppendFormat("/%ld/%d", static_cast<long>(size), static_cast<int>(blockSize));
    }
    if (attributes.NotEmpty()) {
        objectName += "/";
        objectName += EncodeAttributes(attributes);
    }
    // A longer name could be written but never listed again: the entry would vanish.
    if (objectName.GetLength() > kAdvMaxObjectNameLength) {
        CV_THROW_FORMAT(xInvalidFilename, "Object name too long: %s", objectName.GetString());
    }
    return objectName;
}

CStr CorvaneAdvNames::GetContentObjectName(const char* marker, int32_t blockNumber)
{
    return CStr::FormatStatic("%s/%s/%d", kContentPrefix, marker, static_cast<int>(blockNumber));
}

CStr CorvaneAdvNames::PointerDigest(const char* pointerName)
{
    CStr digest;
    CalculateHashString(CStr(pointerName), digest);
    digest.MakeLower();
    return digest;
}

CStr CorvaneAdvNames::GetRenameMarkName(const char* marker, const char* fromPointer)
{
    return CStr::FormatStatic("%s/%s/%s%s", kContentPrefix, marker, kRenameMarkLeaf,
                              PointerDigest(fromPointer).GetString());
}

CStr CorvaneAdvNames::GetContentPrefix(const char* marker)
{
    return CStr::FormatStatic("%s/%s/", kContentPrefix, marker);
}

bool CorvaneAdvNames::IsRenameMarkName(const char* objectName, CStr* marker, CStr* fromDigest)
{
    const size_t prefixLength = strlen(kContentPrefix);
    if (strncmp(objectName, kContentPrefix, prefixLength) != 0 || objectName[prefixLength] != '/') {
        return false;
    }
    const char* markerStart = objectName + prefixLength + 1;
    const char* slash = strchr(markerStart, '/');
    const size_t leafLength = strlen(kRenameMarkLeaf);
    if (slash == nullptr || slash == markerStart || strncmp(slash + 1, kRenameMarkLeaf, leafLength) != 0) {
        return false;
    }
    // The digest: 32 hex digits.
    const char* digest = slash + 1 + leafLength;
    if (strlen(digest) != 32) {
        return false;
    }
    if (marker != nullptr) {
        *marker = std::string(markerStart, static_cast<size_t>(slash - markerStart)).c_str();
    }
    if (fromDigest != nullptr) {
        *fromDigest = digest;
    }
    return true;
}

ParsedObjectName CorvaneAdvNames::ParseObjectName(const char* objectName)
{
    if (strlen(objectName) > kAdvMaxObjectNameLength) {
        CV_THROW_FORMAT(xInvalidFilename, "Object name too long: %s", objectName);
    }
    ParsedObjectName parsed;
    if (strcmp(objectName, kRootObjectName) == 0) {
        parsed.parentMarker = kRootMarker;
        parsed.marker = kRootMarker;
        parsed.isDirectory = true;
        return parsed;
    }

    CStr components[kMaxComponents];
    const int count = CStr(objectName).Split("/", components, kMaxComponents, false);
    if (count < 2) {
        ThrowInvalidObjectName(objectName);
    }

    if (components[0] == kContentPrefix) {
        int64_t block = 0;
        if (count < 3 || !ParseDecimal(components[2], INT32_MAX, block)) {
            ThrowInvalidObjectName(objectName);
        }
        parsed.marker = components[1];
        parsed.isContentObject = true;
        parsed.blockNumber = static_cast<int32_t>(block);
        return parsed;
    }

    if (count < 3) {
        ThrowInvalidObjectName(objectName);
    }
    parsed.parentMarker = components[0];
    parsed.marker = components[1];
    parsed.isDirectory = components[2] == "dir";
    if (count > 3) {
        parsed.name = components[3];
    }
    if (IsUnsafeEntryName(parsed.name)) {
        ThrowInvalidObjectName(objectName);
    }
    int next = 4;
    if (!parsed.isDirectory) {
        int64_t size = 0;
        int64_t blockSize = 0;
        if (count < 6 || !ParseDecimal(components[4], INT64_MAX, size) ||
            !ParseDecimal(components[5], INT32_MAX, blockSize)) {
            ThrowInvalidObjectName(objectName);
        }
        parsed.size = size;
        parsed.blockSize = static_cast<int32_t>(blockSize);
        next = 6;
    }
    if (count > next) {
        parsed.hasAttributes = true;
        // Components after the attributes are not the layout's; they are ignored.
        parsed.encodedAttributes = components[next];
    }
    return parsed;
}

CStr CorvaneAdvNames::EncodeAttributes(const CStr& attributes)
{
    // The final NUL is left out, since the decoder adds it back; but not when the text before
    // it ends in NUL too (an empty last value): the decoder would then add nothing, and the
    // odd NUL count would make the entry unreadable.
    unsigned length = attributes.GetLength();
    if (length > 0 && attributes[length - 1] == '\0' && (length == 1 || attributes[length - 2] != '\0')) {
        --length;
    }
    CStr encoded;
    for (unsigned i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(attributes[i]);
        if (c == '\0') {
            encoded.AddChar('-');
        } else if (c == '-') {
            encoded += "_-";
        } else if (c == '_') {
            encoded += "__";
        } else if (NeedsHexEscape(c)) {
            encoded.AddChar('_');
            encoded.AddChar(kLowerHex[c >> 4]);
            encoded.AddChar(kLowerHex[c & 0x0F]);
        } else {
            encoded.AddChar(static_cast<char>(c));
        }
    }
    return encoded;
}

CStr CorvaneAdvNames::DecodeAttributes(const char* encoded)
{
    const size_t length = strlen(encoded);
    CStr decoded;
    size_t i = 0;
    while (i < length) {
        const char c = encoded[i];
        if (c == '-') {
            decoded.AddChar('\0');
            ++i;
        } else if (c != '_') {
            decoded.AddChar(c);
            ++i;
        } else if (i + 1 == length) {
            ++i;  // a lone "_" at the end is dropped
        } else if (encoded[i + 1] == '-' || encoded[i + 1] == '_') {
            decoded.AddChar(encoded[i + 1]);
            i += 2;
        } else if (i + 2 == length) {
            ++i;  // "_" with one character after it: the character is read on its own
        } else {
            decoded.AddChar(static_cast<char>(LenientHexValue(encoded[i + 1]) * 16 + LenientHexValue(encoded[i + 2])));
            i += 3;
        }
    }
    if (decoded.GetLastChar() != '\0' || decoded.IsEmpty()) {
        decoded.AddChar('\0');
    }
    unsigned nulCount = 0;
    for (unsigned k = 0; k < decoded.GetLength(); ++k) {
        if (decoded[k] == '\0') {
            ++nulCount;
        }
    }
    if (nulCount % 2 != 0) {
        CV_THROW_FORMAT(xInvalidFilename, "Invalid attribute string: %s", encoded);
    }
    return decoded;
}

CStr CorvaneAdvNames::EncryptFilename(const char* name, const char* marker, const unsigned char* filenameKey)
{
    CV_ASSERT(filenameKey != nullptr);
    const size_t length = strlen(name);
    if (length == 0) {
        return CStr();
    }
    const size_t filled = (length + kCipherBlock - 1) / kCipherBlock * kCipherBlock;
    if (filled > kAdvMaxObjectNameLength) {
        CV_THROW_FORMAT(xInvalidFilename, "Object name too long: %s", name);
    }
    std::unique_ptr<unsigned char[]> plain(new unsigned char[filled]());
    memcpy(plain.get(), name, length);
    std::unique_ptr<unsigned char[]> cipher(new unsigned char[filled]);
    unsigned char iv[kCipherBlock];
    MarkerToIV(marker, iv);
    RunNameCipher(true, filenameKey, iv, plain.get(), static_cast<int>(filled), cipher.get());
    return Base64EncodeStr(cipher.get(), static_cast<int>(filled), kBase64NamePad, kBase64NameChar62,
                           kBase64NameChar63);
}

CStr CorvaneAdvNames::DecryptFilename(const char* encrypted, const char* marker, const unsigned char* filenameKey)
{
    CV_ASSERT(filenameKey != nullptr);
    if (encrypted[0] == '\0') {
        return CStr();
    }
    // A text that is no whole number of blocks was not written by this layout; decrypting a
    // partial block would read past the data.
    const CStr cipher = Base64DecodeStr(encrypted);
    const unsigned length = cipher.GetLength();
    if (length == 0 || length % kCipherBlock != 0) {
        CV_THROW_FORMAT(xInvalidFilename, "Invalid encrypted file name: %s", encrypted);
    }
    std::unique_ptr<unsigned char[]> plain(new unsigned char[length + 1]);
    unsigned char iv[kCipherBlock];
    MarkerToIV(marker, iv);
    RunNameCipher(false, filenameKey, iv, reinterpret_cast<const unsigned char*>(cipher.GetString()),
                  static_cast<int>(length), plain.get());
    plain[length] = '\0';
    // The zero bytes that filled up the last block end the name.
    CStr name(reinterpret_cast<const char*>(plain.get()));
    if (IsUnsafeEntryName(name)) {
        CV_THROW_FORMAT(xInvalidFilename, "Invalid encrypted file name: %s", encrypted);
    }
    return name;
}

CStr CorvaneAdvNames::MakeDuplicateEntryPath(const char* path, const char* marker)
{
    CStr newPath(path);
    const int lastSlash = newPath.ReverseFind('/');
    const int lastDot = newPath.ReverseFind('.');
    const CStr insertion = CStr("-") + marker;
    if (lastDot > lastSlash) {
        newPath.InsertAt(static_cast<unsigned>(lastDot), insertion);
    } else {
        newPath += insertion;
    }
    return newPath;
}
