// libFuzzer target for the readers of backup vault object names, which read names returned by
// a storage listing: database and journal parts (BackupUtil::GetBackupID), chunks
// (GetBackupChunkNumber) and information objects (ParseBackupInfoObjectName).
//
// The input, up to its first NUL, is one name in a buffer of exactly its size. Only
// CVExceptions may come out of a reader. Checked properties: a name that reads is rebuilt by the
// builders into a name that reads to the same values; and the input taken as a computer name
// survives the information name's Base64 form unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "BackupUtil.h"
#include "BackupVaultInfo.h"
#include "CVException.h"

namespace {

void CheckDatabaseName(const char* name)
{
    int32_t backupID = 0;
    try {
        backupID = BackupUtil::GetBackupID(name);
    } catch (const CVException&) {
        return;
    }
    for (BackupDatabaseType type : {BackupDatabaseTypeDatabase, BackupDatabaseTypeGCJournal}) {
        for (int32_t part : {0, 1, 12}) {
            if (BackupUtil::GetBackupID(BackupUtil::GetBackupDBObjectName("G", backupID, type, part)) != backupID) {
                __builtin_trap();
            }
        }
    }
}

void CheckChunkName(const char* name)
{
    int64_t chunkNumber = 0;
    try {
        chunkNumber = BackupUtil::GetBackupChunkNumber(name);
    } catch (const CVException&) {
        return;
    }
    if (BackupUtil::GetBackupChunkNumber(BackupUtil::GetBackupChunkObjectName("G", chunkNumber)) != chunkNumber) {
        __builtin_trap();
    }
}

bool SameInfo(const BackupVaultInfo& a, const BackupVaultInfo& b, bool compareNumbers)
{
    return a.backupGUID == b.backupGUID && a.configGUID == b.configGUID && a.machineID == b.machineID &&
           a.computerName.GetLength() == b.computerName.GetLength() &&
           memcmp(a.computerName.GetString(), b.computerName.GetString(), a.computerName.GetLength()) == 0 &&
           (!compareNumbers || a.timeStamp == b.timeStamp);
}

void CheckInfoName(const char* name)
{
    BackupVaultInfo info;
    try {
        BackupUtil::ParseBackupInfoObjectName(name, info);
    } catch (const CVException&) {
        return;
    }
    // The name carries only the low 32 bits of positive numbers.
    const bool numberTravels = info.timeStamp >= 0 && info.timeStamp <= INT32_MAX;
    CStr rebuilt = BackupUtil::GetBackupInfoObjectName(info.backupGUID, info.configGUID, info.machineID,
                                                       info.computerName, info.timeStamp);
    BackupVaultInfo again;
    try {
        BackupUtil::ParseBackupInfoObjectName(rebuilt, again);
    } catch (const CVException&) {
        __builtin_trap();  // what was read is written in a form that reads
    }
    if (!SameInfo(info, again, numberTravels)) {
        __builtin_trap();
    }
}

void CheckComputerName(const char* computer)
{
    CStr name = BackupUtil::GetBackupInfoObjectName("G", "C", "M", computer, 7);
    BackupVaultInfo info;
    try {
        BackupUtil::ParseBackupInfoObjectName(name, info);
    } catch (const CVException&) {
        __builtin_trap();
    }
    if (strcmp(info.computerName, computer) != 0 || info.timeStamp != 7 || info.backupGUID != "G") {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t length = strnlen(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<char[]> exact(new char[length + 1]);
    memcpy(exact.get(), data, length);
    exact[length] = 0;
    CheckDatabaseName(exact.get());
    CheckChunkName(exact.get());
    CheckInfoName(exact.get());
    CheckComputerName(exact.get());
    return 0;
}
