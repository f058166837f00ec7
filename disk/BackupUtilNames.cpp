// The names of a backup vault's objects under "BACKUPS/" and their readers (the forms are
// written out in BackupUtil.h). The readers see names that a storage listing returned: they work
// on explicit (pointer, length) pieces of the name, accept only what the builders write, and say
// why a name is refused in the exception rather than guessing at what it meant. A database piece
// counted twice, or a chunk taken from a neighbouring prefix, would make the vault engine read a
// wrong database or delete a wrong object, so a name in doubt is refused.
#include <cstring>

#include "BackupUtil.h"
#include "BackupVaultInfo.h"
#include "CVException.h"
#include "VelmorEncoding.h"

namespace {

const char kVaultRoot[] = "BACKUPS";
const char kInfoPrefix[] = "BACKUPS/NAMES/";
const char kChunkFolder[] = "CHUNKS";

const char* TypeText(BackupDatabaseType type)
{
    return type == BackupDatabaseTypeDatabase ? "DB" : "GC";
}

const char* OrEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

// One piece of a name: `length` bytes from `text`, no terminator of its own.
struct NamePiece {
    const char* text;
    size_t length;

    bool Is(const char* literal) const { return length == strlen(literal) && memcmp(text, literal, length) == 0; }
};

// Cuts text[0, length) at every `separator` into at most `maxPieces` pieces, empty ones kept.
// Returns the number of pieces the text has; when that is more than maxPieces only the first
// maxPieces are stored, the last of them ending at its own separator (not holding the rest).
int CutName(const char* text, size_t length, char separator, NamePiece* pieces, int maxPieces)
{
    int count = 0;
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i == length || text[i] == separator) {
            if (count < maxPieces) {
                pieces[count] = NamePiece{text + start, i - start};
            }
            ++count;
            start = i + 1;
        }
    }
    return count;
}

// A whole piece read as a decimal number in [minimum, maximum]: digits only, after one leading
// "-" when negative values are allowed; leading zeros are fine. False for anything else.
bool ReadDecimal(const NamePiece& piece, int64_t minimum, int64_t maximum, int64_t& value)
{
    size_t i = 0;
    bool negative = false;
    if (minimum < 0 && piece.length > 0 && piece.text[0] == '-') {
        negative = true;
        i = 1;
    }
    if (i >= piece.length) {
        return false;
    }
    // The magnitude is bounded by the limit of its sign, so it never overflows.
    const uint64_t limit = negative ? static_cast<uint64_t>(-(minimum + 1)) + 1 : static_cast<uint64_t>(maximum);
    uint64_t magnitude = 0;
    for (; i < piece.length; ++i) {
        const char c = piece.text[i];
        if (c < '0' || c > '9') {
            return false;
        }
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (digit > limit || magnitude > (limit - digit) / 10) {
            return false;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) {
        value = static_cast<int64_t>(magnitude);
    } else {
        value = magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1;
    }
    return true;
}

bool IsBase64Character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == kBase64Char62 ||
           c == kBase64Char63 || c == kBase64NameChar62 || c == kBase64NameChar63;
}

bool IsBase64Pad(char c)
{
    return c == kBase64Pad || c == kBase64NamePad;
}

// Whole groups of four characters of either alphabet, with padding (of either kind) only as the
// last one or two characters. The foundation's decoder turns anything else into zero bytes.
bool IsWellFormedBase64(const NamePiece& piece)
{
    if (piece.length % 4 != 0) {
        return false;
    }
    size_t padding = 0;
    while (padding < 2 && padding < piece.length && IsBase64Pad(piece.text[piece.length - 1 - padding])) {
        ++padding;
    }
    for (size_t i = 0; i < piece.length - padding; ++i) {
        if (!IsBase64Character(piece.text[i])) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void ThrowBadDatabaseName(const char* objectName)
{
    CV_THROW_FORMAT(xInvalidFilename, "Invalid backup db name: %s", OrEmpty(objectName));
}

[[noreturn]] void ThrowBadChunkName(const char* objectName)
{
    CV_THROW_FORMAT(xInvalidFilename, "Invalid chunk file: %s", OrEmpty(objectName));
}

[[noreturn]] void ThrowBadInfoName(const char* objectName)
{
    CV_THROW_FORMAT(xInvalidFilename, "Invalid backup name: %s", OrEmpty(objectName));
}

}  // namespace

CStr BackupUtil::GetBackupDatabasesObjectPrefix(const char* vaultGUID, BackupDatabaseType type)
{
    return CStr::FormatStatic("%s/%s/%s/", kVaultRoot, OrEmpty(vaultGUID), TypeText(type));
}

CStr BackupUtil::GetBackupDBExtraBlocksObjectPrefix(const char* vaultGUID, int32_t backupID, BackupDatabaseType type)
{
    return CStr::FormatStatic("%s/%s/%s/%010d/", kVaultRoot, OrEmpty(vaultGUID), TypeText(type), backupID);
}

CStr BackupUtil::GetBackupDBObjectName(const char* vaultGUID, int32_t backupID, BackupDatabaseType type,
                                       int32_t blockIndex)
{
    CV_ASSERT(blockIndex > -1);
    CStr name = CStr::FormatStatic("%s/%s/%s/%010d", kVaultRoot, OrEmpty(vaultGUID), TypeText(type), backupID);
    if (blockIndex > 0) {
        name.AppendFormat("/%010d", blockIndex);
    }
    return name;
}

CStr BackupUtil::GetBackupChunksObjectPrefix(const char* vaultGUID)
{
    return CStr::FormatStatic("%s/%s/%s", kVaultRoot, OrEmpty(vaultGUID), kChunkFolder);
}

CStr BackupUtil::GetBackupChunkObjectName(const char* vaultGUID, int64_t chunkNumber)
{
    return CStr::FormatStatic("%s/%s/%s/%010ld", kVaultRoot, OrEmpty(vaultGUID), kChunkFolder,
                              static_cast<long>(chunkNumber));
}

CStr BackupUtil::GetBackupInfoListObjectPrefix()
{
    return CStr(kInfoPrefix);
}

CStr BackupUtil::GetBackupInfoObjectPrefix(const char* vaultGUID)
{
    return CStr::FormatStatic("%s%s.", kInfoPrefix, OrEmpty(vaultGUID));
}

CStr BackupUtil::GetBackupInfoObjectName(const char* vaultGUID, const char* configGUID, const char* machineID,
                                         const char* computerName, int64_t number)
{
    const char* computer = OrEmpty(computerName);
    // The name-safe alphabet keeps "/", "+" and "=" out of the object name.
    CStr encodedComputer =
        Base64EncodeStr(reinterpret_cast<const unsigned char*>(computer), static_cast<int>(strlen(computer)),
                        kBase64NamePad, kBase64NameChar62, kBase64NameChar63);
    CStr name = CStr::FormatStatic("%s%s.%s.%s.%s", kInfoPrefix, OrEmpty(vaultGUID), OrEmpty(configGUID),
                                   OrEmpty(machineID), static_cast<const char*>(encodedComputer));
    if (number > 0) {
        // Only the low 32 bits travel in the name, as every client writes it.
        name.AppendFormat(".%d", static_cast<int32_t>(static_cast<uint32_t>(number)));
    }
    return name;
}

int32_t BackupUtil::GetBackupID(const char* objectName)
{
    const char* name = OrEmpty(objectName);
    // BACKUPS / G / DB|GC / backup [/ part]
    NamePiece pieces[5];
    const int count = CutName(name, strlen(name), '/', pieces, 5);
    if (count != 4 && count != 5) {
        ThrowBadDatabaseName(objectName);
    }
    if (!pieces[0].Is(kVaultRoot) || pieces[1].length == 0 || !(pieces[2].Is("DB") || pieces[2].Is("GC"))) {
        ThrowBadDatabaseName(objectName);
    }
    int64_t backupID = 0;
    if (!ReadDecimal(pieces[3], INT32_MIN, INT32_MAX, backupID)) {
        ThrowBadDatabaseName(objectName);
    }
    // The first part never carries a part suffix, and an empty suffix is the extra-parts prefix:
    // counting either as a part would make a reader expect a part that does not exist.
    int64_t part = 0;
    if (count == 5 && (!ReadDecimal(pieces[4], 0, INT32_MAX, part) || part == 0)) {
        ThrowBadDatabaseName(objectName);
    }
    return static_cast<int32_t>(backupID);
}

int64_t BackupUtil::GetBackupChunkNumber(const char* objectName)
{
    const char* name = OrEmpty(objectName);
    // BACKUPS / G / CHUNKS / chunk; the listing prefix has no slash, so a neighbouring folder
    // such as "CHUNKS2" must not pass.
    NamePiece pieces[4];
    const int count = CutName(name, strlen(name), '/', pieces, 4);
    if (count != 4 || !pieces[0].Is(kVaultRoot) || pieces[1].length == 0 || !pieces[2].Is(kChunkFolder)) {
        ThrowBadChunkName(objectName);
    }
    int64_t chunkNumber = 0;
    if (!ReadDecimal(pieces[3], INT64_MIN, INT64_MAX, chunkNumber)) {
        ThrowBadChunkName(objectName);
    }
    return chunkNumber;
}

void BackupUtil::ParseBackupInfoObjectName(const char* objectName, BackupVaultInfo& info)
{
    const char* name = OrEmpty(objectName);
    const size_t prefixLength = strlen(kInfoPrefix);
    const size_t length = strlen(name);
    if (length < prefixLength || memcmp(name, kInfoPrefix, prefixLength) != 0 ||
        memchr(name + prefixLength, '/', length - prefixLength) != nullptr) {
        ThrowBadInfoName(objectName);
    }
    // G . C . M . N [. number [. anything]]: a sixth field is left for later writers.
    NamePiece pieces[6];
    const int count = CutName(name + prefixLength, length - prefixLength, '.', pieces, 6);
    if (count < 4 || pieces[0].length == 0 || !IsWellFormedBase64(pieces[3])) {
        ThrowBadInfoName(objectName);
    }
    int64_t number = 0;
    if (count >= 5 && !ReadDecimal(pieces[4], INT64_MIN, INT64_MAX, number)) {
        ThrowBadInfoName(objectName);
    }
    CStr encoded;
    encoded.CoreAddChars(pieces[3].text, static_cast<unsigned>(pieces[3].length));
    CStr computer = Base64DecodeStr(encoded);
    if (strlen(computer) != computer.GetLength()) {
        ThrowBadInfoName(objectName);
    }
    CStr fields[3];
    for (int i = 0; i < 3; ++i) {
        fields[i].CoreAddChars(pieces[i].text, static_cast<unsigned>(pieces[i].length));
    }
    info.backupGUID = fields[0];
    info.configGUID = fields[1];
    info.machineID = fields[2];
    info.computerName = computer;
    info.timeStamp = number;
}
