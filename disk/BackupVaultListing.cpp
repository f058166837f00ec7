// Listing of the vaults' information objects (see BackupVaultListing.h).
#include "BackupVaultListing.h"

#include <memory>

#include "BackupUtil.h"
#include "BackupVaultInfo.h"
#include "BaseStorageRequest.h"
#include "CVException.h"
#include "VelmorDebug.h"

namespace backupvaultlisting {

namespace {

// Travels through the storage listing as the callback's untyped context. With firstOnly set,
// OnInfoObject fills first and firstName and list stays null; otherwise it appends to list, which
// must then exist.
struct ListContext {
    BackupVaultInfoList* list = nullptr;
    BackupVaultInfo* first = nullptr;
    CStr firstName;
    bool firstOnly = false;
};

// Returning true asks for the next entry, false ends the listing.
bool OnInfoObject(FoundObjectType type, const char* name, int64_t, int64_t, const char*, void* context)
{
    ListContext* listing = static_cast<ListContext*>(context);
    if (type != FoundObject) {
        return true;
    }
    BackupVaultInfo* info = nullptr;
    // An unreadable name must not end the listing. When only the first vault is wanted, the search
    // goes on to the next object, so firstName is always a name that could be read.
    try {
        info = ParseBlockBackupName(name);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to parse backup name");
        return true;
    }
    if (listing->firstOnly) {
        listing->first = info;
        listing->firstName = name;
        return false;
    }
    listing->list->PutRear(info);
    return true;
}

}  // namespace

// The unique_ptr frees the new record if parsing the name throws; release hands it to the caller
// once every step has succeeded.
BackupVaultInfo* ParseBlockBackupName(const char* objectName)
{
    std::unique_ptr<BackupVaultInfo> info(new BackupVaultInfo());
    BackupUtil::ParseBackupInfoObjectName(objectName, *info);
    return info.release();
}

BackupVaultInfoList* ListBackupVaults(BaseStorageRequest* storage)
{
    CV_ASSERT(storage != nullptr);
    ListContext context;
    context.list = new BackupVaultInfoList();
    // A storage failure can come after some records were added. They are freed with the list
    // before the exception goes on, so the caller gets either the whole list or nothing to clean
    // up.
    try {
        CStr prefix = BackupUtil::GetBackupInfoListObjectPrefix();
        storage->GetObjectListCB(prefix, &OnInfoObject, &context, nullptr, 0, nullptr);
    } catch (...) {
        DeleteBackupVaultList(context.list);
        throw;
    }
    return context.list;
}

namespace {

// Shared by both searches below. The caller owns context.first afterwards, and it stays null when
// no readable object was found.
void FindFirst(BaseStorageRequest* storage, const char* vaultGUID, ListContext& context)
{
    CV_ASSERT(storage != nullptr);
    context.firstOnly = true;
    try {
        CStr prefix = BackupUtil::GetBackupInfoObjectPrefix(vaultGUID);
        storage->GetObjectListCB(prefix, &OnInfoObject, &context, nullptr, 0, nullptr);
    } catch (...) {
        // The callback may have stored a record before the listing failed. Deleting null is
        // harmless when it had not.
        delete context.first;
        context.first = nullptr;
        throw;
    }
}

}  // namespace

BackupVaultInfo* FindBackupVault(BaseStorageRequest* storage, const char* vaultGUID)
{
    ListContext context;
    FindFirst(storage, vaultGUID, context);
    return context.first;
}

CStr FindBackupVaultObjectName(BaseStorageRequest* storage, const char* vaultGUID)
{
    ListContext context;
    FindFirst(storage, vaultGUID, context);
    // The record served only to check that the name can be read, and its name was copied
    // separately.
    delete context.first;
    return context.firstName;
}

}  // namespace backupvaultlisting
