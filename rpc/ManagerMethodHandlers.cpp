// ManagerMethodHandlers: one handler per "mgr." method, in the order of ICVManager, and the
// readers and writers of the record texts (formats in the header).
#include "ManagerMethodHandlers.h"

#include <memory>

#include "BackupInfo.h"
#include "BackupVaultInfo.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "DeletedFileList.h"
#include "DirectoryList.h"
#include "DiskOperationReport.h"
#include "FoundBucketInfo.h"
#include "ICVManager.h"
#include "RestoreFileList.h"
#include "VXRMethodCall.h"
#include "VXRMethodResponse.h"
#include "VelmorConfigFile.h"
#include "VelmorLogger.h"
#include "VelmorXML.h"

// Turns remote "mgr." calls into operations of the service manager and writes the outcomes back as
// response parameters. Dispatch finds the entry for the call's method name, starts the response's
// parameter list and runs the entry's handler, a free function that reads its parameters by name
// and calls the manager. Helpers between the two sides parse parameter texts into new objects, and
// turn what the manager hands back into text or records before deleting it. The kMethods array is
// the single source of names and handlers: the table's constructor copies it into a hash, so a
// table must be constructed and installed before calls are served.
ManagerMethodCallHandler::ManagerMethodCallHandler(const char* methodName, ManagerMethodHandler methodHandler)
    : name(methodName), handler(methodHandler)
{
}

namespace {

// ---------------------------------------------------------------------------------------------
// Record texts

const char kDiskDocumentRoot[] = "BucketConfig";

// A new GlobalConfig read from a settings buffer; the caller owns it.
GlobalConfig* ReadSettingsBuffer(const CStr& buffer)
{
    // Held by a smart pointer until the parse has succeeded, so a partly filled GlobalConfig is
    // deleted when loading fails or throws. Only a complete one is released to the caller.
    std::unique_ptr<GlobalConfig> settings(new GlobalConfig());
    if (!VelmorConfigFile::LoadConfigFromBuffer(buffer, settings.get(), "", true, 0)) {
        // The message is fixed text, unlike that of ParseDocument, which passes on the parser's
        // own words.
        CV_THROW(xXMLParseFailed, "Error parsing configuration");
    }
    return settings.release();
}

// The settings buffer of `settings`, which is deleted.
CStr WriteSettingsBuffer(GlobalConfig* settings)
{
    // A null from the manager stops here as a failed assertion and does not become an empty
    // settings text.
    CV_ASSERT(settings != nullptr);
    // Ownership is taken before saving, so the settings are deleted even when SaveConfigToBuffer
    // throws. The returned text is complete before `owned` goes out of scope.
    std::unique_ptr<GlobalConfig> owned(settings);
    return VelmorConfigFile::SaveConfigToBuffer(owned.get(), kAllowUserInteraction, false, false);
}

// Parses a document received as a parameter; the parser's text is the message of a failure.
void ParseDocument(VXMLDoc& document, const CStr& text)
{
    // A parse result other than 1 is a failure. The root is tested too, so callers can hand
    // GetRootElement() straight to a loader without a null check of their own.
    if (document.ParseDocument(text, false) != 1 || document.GetRootElement() == nullptr) {
        CV_THROW_FORMAT(xXMLParseFailed, "%s", document.GetErrorString());
    }
}

// A new item of type T filled from the root of the document `text`; the caller owns it.
template <class T> T* ReadItemDocument(const CStr& text, int flags)
{
    // When parsing or loading throws, leaving this block destroys the document and the unfinished
    // item before the handler below passes the exception on. The caller then never receives a
    // pointer it would have to delete.
    try {
        VXMLDoc document;
        ParseDocument(document, text);
        std::unique_ptr<T> item(new T());
        // The null argument is the key: the document is read as plain, unkeyed XML. The flags
        // decide whether ids inside the item are renumbered, so each caller must choose them for
        // its own purpose.
        item->LoadFromXML(document.GetRootElement(), nullptr, flags);
        return item.release();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Counterpart of ReadItemDocument: adds one root element called `rootName` to an empty document,
// lets the item fill it without a key, and returns the encoded text. The item stays with the
// caller.
CStr WriteItemDocument(ConfigItem& item, const char* rootName)
{
    VXMLDoc document;
    VXMLElement* root = document.AddElement(nullptr, rootName, nullptr, nullptr);
    item.SaveToXML(root, nullptr);
    return document.Encode();
}

// Separate from ReadItemDocument because DeletedFileList is built with two arguments and its
// LoadFromXML takes the root element alone. Ownership follows the same pattern: released only
// after a complete load.
DeletedFileList* ReadDeletedFileDocument(const CStr& text)
{
    VXMLDoc document;
    ParseDocument(document, text);
    std::unique_ptr<DeletedFileList> list(new DeletedFileList(0, 0));
    list->LoadFromXML(document.GetRootElement());
    return list.release();
}

// Deletes a list handed back by the manager together with its items.
template <class L> struct ListDeleter {
    // A unique_ptr does not call its deleter for null, so `list` is valid here. The items must go
    // first: once the list is deleted there is no way left to reach them.
    void operator()(L* list) const
    {
        list->Clear(true);
        delete list;
    }
};
// Wrap a list in this as soon as the manager returns it. A plain unique_ptr would delete the list
// without the Clear(true) that deletes its items.
template <class L> using OwnedList = std::unique_ptr<L, ListDeleter<L>>;

// "<bucketList>" each disk's element "</bucketList>".
CStr WriteBucketList(VelmorList<FoundBucketInfo, VNullMutex>* list)
{
    // Takes the list over before any text is built, so it is freed with its items if an item fails
    // to write itself. A null list is accepted and gives "<bucketList></bucketList>", the same
    // text as an empty one.
    OwnedList<VelmorList<FoundBucketInfo, VNullMutex>> owned(list);
    CStr text("<bucketList>");
    if (list != nullptr) {
        for (FoundBucketInfo* item = list->BeginIteration(); item != nullptr; item = list->NextItem(item)) {
            item->SaveToXML(text);
        }
    }
    text += "</bucketList>";
    return text;
}

// The exception document of an optional exception, which is deleted; "" for none.
CStr WriteOptionalException(CVException* exception)
{
    // No exception is an ordinary outcome, so it is answered with an empty text and not by leaving
    // the parameter out. The receiver can read the parameter in either case.
    if (exception == nullptr) {
        return CStr("");
    }
    std::unique_ptr<CVException> owned(exception);
    return VXRMethodResponse::ExceptionToXML(*owned);
}

// Writes a record the manager handed back and deletes it; a manager that had none to give
// answers the empty record, which is what a monitor shows for "nothing".
template <class R> void AddRecord(VXRMethodResponse* response, const char* paramName, R* record)
{
    std::unique_ptr<R> owned(record != nullptr ? record : new R());
    response->AddParam(paramName, static_cast<VXRDirectlySerializable*>(owned.get()));
}

// A text parameter that may be absent: null then.
struct OptionalText {
    // Tests for the parameter before reading it, because reading a missing one throws. This keeps
    // "not sent" apart from "sent as empty text": Get() gives null for the first and a pointer to
    // "" for the second.
    OptionalText(VXRMethodCall* call, const char* paramName) : present(call->ContainsParam(paramName))
    {
        if (present) {
            text = call->GetStringParam(paramName);
        }
    }
    // The pointer leads into this object's own `text`, so it is valid only while the OptionalText
    // lives.
    const char* Get() const { return present ? static_cast<const char*>(text) : nullptr; }
    bool present;
    CStr text;
};

// ---------------------------------------------------------------------------------------------
// The handlers, in the order of ICVManager

typedef ICVManager M;
// These aliases only shorten the signatures. Every handler still has exactly the type
// ManagerMethodHandler, which lets it stand in kMethods without a cast.
typedef VXRMethodCall C;
typedef VXRMethodResponse R;

void LoadConfig(M* m, C* c, R* r)
{
    // Parameters are found by name, so the unspecified order in which C++ evaluates these
    // arguments does not matter. Text temporaries created here live until the manager has
    // returned.
    bool result = m->LoadConfig(c->GetStringParam("password"), c->GetBoolParam("forceLoadOnProtectedKeyFailure"),
                                c->GetStringParam("overrideConfigFilename"));
    r->AddParam("return", result);
}

void SetConfig(M* m, C* c, R*)
{
    m->SetConfig(ReadSettingsBuffer(c->GetStringParam("configuration")));
}

void Reconfigure(M* m, C* c, R*)
{
    m->Reconfigure(ReadSettingsBuffer(c->GetStringParam("configuration")));
}

void SaveConfig(M* m, C* c, R*)
{
    // The enum travels as its integer value, which makes the numbering of its constants part of
    // the wire format. The same holds for the other enum casts in these handlers.
    m->SaveConfig(static_cast<ShouldAllowUserInteraction>(c->GetIntParam("allowUserInteraction")));
}

void DeleteConfig(M* m, C*, R*)
{
    m->DeleteConfig();
}

void GetManagerState(M* m, C*, R* r)
{
    r->AddParam("return", m->GetManagerState());
}

void AddBucket(M* m, C* c, R* r)
{
    // `disk` is a raw pointer until the next line gives it to the manager. Keep the two statements
    // adjacent: anything between them that throws would leak the disk.
    BucketConfig* disk = ReadItemDocument<BucketConfig>(c->GetStringParam("configuration"), kConfigLoadRenumber);
    r->AddParam("return", m->AddBucket(disk));
}

void AddBackupJob(M* m, C* c, R* r)
{
    // Read before the job is built. If "bucketID" is missing, this throws while there is nothing
    // to delete; read inside the AddBackupJob call after the job existed, the same failure would
    // leak the job.
    int bucketID = c->GetIntParam("bucketID");
    BackupJobConfig* job = ReadItemDocument<BackupJobConfig>(c->GetStringParam("configuration"), kConfigLoadRenumber);
    r->AddParam("return", m->AddBackupJob(bucketID, job));
}

void RemoveBackupJob(M* m, C* c, R*)
{
    m->RemoveBackupJob(c->GetIntParam("bucketID"), c->GetIntParam("backupJobID"));
}

void RemoveBucket(M* m, C* c, R*)
{
    m->RemoveBucket(c->GetIntParam("bucketID"));
}

void Login(M* m, C* c, R*)
{
    m->Login(c->GetBoolParam("firstLogin"));
}

void Startup(M* m, C*, R*)
{
    m->Startup();
}

void Shutdown(M* m, C*, R*)
{
    m->Shutdown();
}

void CopyLastOnlineException(M* m, C*, R* r)
{
    // WriteOptionalException deletes the exception copy and returns a temporary text, which lives
    // until the end of this statement. The pointer handed to AddParam is therefore valid for the
    // whole call, but not after it.
    r->AddParam("exception", (const char*)WriteOptionalException(m->CopyLastOnlineException()));
}

void GetActiveConfiguration(M* m, C*, R* r)
{
    r->AddParam("return", (const char*)WriteSettingsBuffer(m->GetActiveConfiguration()));
}

void GetEmptyConfiguration(M* m, C*, R* r)
{
    r->AddParam("return", (const char*)WriteSettingsBuffer(m->GetEmptyConfiguration()));
}

void FlushLogs(M* m, C*, R*)
{
    m->FlushLogs();
}

void GetLastBackupLogEntry(M* m, C* c, R* r)
{
    // Works in both directions: the caller's value goes in, the manager may change it through the
    // pointer, and the value left in it is sent back below.
    int lastModifiedTime = c->GetIntParam("lastModifiedTime");
    std::unique_ptr<BackupLog> run(m->GetLastBackupLogEntry(&lastModifiedTime));
    r->AddParam("lastModifiedTime", lastModifiedTime);
    // "lastModifiedTime" is written in every answer, "backup" only when the manager returned a
    // run. A receiver must test for "backup" before reading it.
    if (run) {
        // The struct is a new object made from the run. It and the run are both deleted when the
        // handler ends, after the response has taken the value.
        std::unique_ptr<VXRStruct> record(BackupLogToVXRStruct(*run));
        r->AddParam("backup", record.get());
    }
}

void GetActiveOperationReport(M* m, C* c, R* r)
{
    AddRecord(r, "return", m->GetActiveOperationReport(c->GetIntParam("bucketID")));
}

void GetPendingOperationReport(M* m, C* c, R* r)
{
    AddRecord(r, "return", m->GetPendingOperationReport(c->GetIntParam("bucketID")));
}

void CancelActiveOperation(M* m, C* c, R*)
{
    m->CancelActiveOperation(c->GetIntParam("bucketID"), c->GetIntParam("operationID"));
}

void CancelQueuedOperations(M* m, C* c, R*)
{
    m->CancelQueuedOperations(c->GetIntParam("bucketID"));
}

void ExpireClearCache(M* m, C* c, R*)
{
    m->ExpireClearCache(c->GetIntParam("bucketID"), static_cast<CacheType>(c->GetIntParam("cacheType")),
                        c->GetBoolParam("clear"));
}

void RunBackup(M* m, C* c, R*)
{
    m->RunBackup(c->GetIntParam("bucketID"), c->GetIntParam("backupJobID"));
}

void CancelBackupRestore(M* m, C* c, R*)
{
    m->CancelBackupRestore(c->GetIntParam("bucketID"), c->GetIntParam("backupJobID"));
}

void RunConsistencyCheck(M* m, C* c, R*)
{
    m->RunConsistencyCheck(c->GetIntParam("bucketID"));
}

void GetDirectoryListing(M* m, C* c, R* r)
{
    AddRecord(r, "return", m->GetDirectoryListing(c->GetIntParam("bucketID"), c->GetStringParam("path")));
}

void GetBackupVaultList(M* m, C* c, R* r)
{
    // Owns the list and its items until the handler ends, so they are still there while the text
    // is written.
    OwnedList<BackupVaultInfoList> list(m->GetBackupVaultList(c->GetIntParam("bucketID")));
    CStr text;
    // The list name is passed in for vaults, while SaveBackupListToXML in the next handler takes
    // no name.
    SaveBackupVaultListToXML(kBackupVaultListName, list.get(), text);
    r->AddParam("return", (const char*)text);
}

void GetBackupList(M* m, C* c, R* r)
{
    int bucketID = c->GetIntParam("bucketID");
    CStr backupGUID = c->GetStringParam("backupGUID");
    OwnedList<BackupInfoList> list(m->GetBackupList(bucketID, backupGUID));
    CStr text;
    SaveBackupListToXML(list.get(), text);
    r->AddParam("return", (const char*)text);
}

void OpenBackupVaultForRestore(M* m, C* c, R* r)
{
    int bucketID = c->GetIntParam("bucketID");
    CStr backupGUID = c->GetStringParam("backupGUID");
    bool openIfNotPresent = c->GetBoolParam("openIfNotPresent");
    r->AddParam("return", m->OpenBackupVaultForRestore(bucketID, backupGUID, openIfNotPresent));
}

void GetBackupDirectoryListing(M* m, C* c, R* r)
{
    int bucketID = c->GetIntParam("bucketID");
    CStr backupGUID = c->GetStringParam("backupGUID");
    int backupID = c->GetIntParam("backupID");
    CStr path = c->GetStringParam("path");
    bool includeDirectories = c->GetBoolParam("includeDirectories");
    bool includeFiles = c->GetBoolParam("includeFiles");
    // A null listing becomes an empty one in AddRecord, so the receiver cannot tell "nothing
    // handed back" from "no entries".
    AddRecord(r, "return",
              m->GetBackupDirectoryListing(bucketID, backupGUID, backupID, path, includeDirectories, includeFiles));
}

void GetBackupDirectorySize(M* m, C* c, R* r)
{
    int bucketID = c->GetIntParam("bucketID");
    CStr backupGUID = c->GetStringParam("backupGUID");
    int backupID = c->GetIntParam("backupID");
    CStr path = c->GetStringParam("path");
    bool includeSubdirs = c->GetBoolParam("includeSubdirs");
    // Both totals are filled by the manager through references. Starting at 0 gives them a defined
    // value to send if the manager leaves them untouched.
    int fileCount = 0;
    long totalSize = 0;
    m->GetBackupDirectorySize(bucketID, backupGUID, backupID, path, includeSubdirs, fileCount, totalSize);
    r->AddParam("fileCount", fileCount);
    r->AddParam("totalSize", totalSize);
}

void GetSnapshotDirectoryListing(M* m, C* c, R* r)
{
    int bucketID = c->GetIntParam("bucketID");
    CStr path = c->GetStringParam("path");
    long snapshotTime = c->GetInt64Param("snapshotTime");
    AddRecord(r, "return", m->GetSnapshotDirectoryListing(bucketID, path, snapshotTime));
}

// Not a handler but the shared reader of the two restore handlers. GetObjectParam lets the new
// list read itself from "rfList"; if that throws, the list is deleted here, otherwise the caller
// owns it.
RestoreFileList* ReadRestoreFileList(C* c)
{
    std::unique_ptr<RestoreFileList> list(new RestoreFileList());
    c->GetObjectParam("rfList", static_cast<VXRDirectlySerializable*>(list.get()));
    return list.release();
}

void StartBlockRestore(M* m, C* c, R*)
{
    // The other parameters are read into locals first and the file list last, inside the call. No
    // parameter can then fail after the list has been released from its smart pointer.
    int bucketID = c->GetIntParam("bucketID");
    CStr backupGUID = c->GetStringParam("backupGUID");
    m->StartBlockBackupRestore(bucketID, backupGUID, ReadRestoreFileList(c));
}

void StartLegacyRestore(M* m, C* c, R*)
{
    int bucketID = c->GetIntParam("bucketID");
    m->StartLegacyRestore(bucketID, ReadRestoreFileList(c));
}

void StartBackupSearch(M* m, C* c, R* r)
{
    bool result =
        m->StartBackupSearch(c->GetIntParam("bucketID"), c->GetIntParam("backupJobID"), c->GetIntParam("notifyParam"));
    r->AddParam("return", result);
}

void StartBackupCleanup(M* m, C* c, R* r)
{
    // The parsed list goes directly to the manager without a variable in between, so a failed
    // parse throws before StartBackupCleanup is entered.
    r->AddParam("return", m->StartBackupCleanup(ReadDeletedFileDocument(c->GetStringParam("list"))));
}

void StartBackupGarbageCollection(M* m, C* c, R* r)
{
    r->AddParam("return", m->StartBackupGarbageCollection(c->GetIntParam("bucketID")));
}

void StartBackupOptimization(M* m, C* c, R* r)
{
    r->AddParam("return", m->StartBackupOptimization(c->GetIntParam("bucketID")));
}

void GetNextBackupJobInfo(M* m, C*, R* r)
{
    // Time and name start as 0 and empty and are sent whatever the result is. If the manager sets
    // neither, the answer holds 0, "" and the result, so "return" has to be looked at before the
    // other two.
    long time = 0;
    CStr name;
    bool result = m->GetNextBackupJobInfo(&time, name);
    // The monitor reads the time as an int (seconds since 1970).
    r->AddParam("time", static_cast<int>(time));
    r->AddParam("name", (const char*)name);
    r->AddParam("return", result);
}

void RestartKeyManagerForBucketByID(M* m, C* c, R*)
{
    m->RestartKeyManagerForBucketByID(c->GetIntParam("bucketID"));
}

void StartDrives(M* m, C*, R*)
{
    m->StartDrives();
}

void ShutdownDrives(M* m, C*, R*)
{
    m->ShutdownDrives();
}

void RemapDrive(M* m, C* c, R*)
{
    m->RemapDrive(c->GetIntParam("bucketID"));
}

void EnableAllBackups(M* m, C* c, R*)
{
    m->EnableAllBackups(c->GetBoolParam("enable"));
}

void IsAllBackupsEnabled(M* m, C*, R* r)
{
    r->AddParam("return", m->IsAllBackupsEnabled());
}

void EnableSync(M* m, C* c, R*)
{
    m->EnableSync(c->GetBoolParam("enable"));
}

void IsSyncEnabled(M* m, C*, R* r)
{
    r->AddParam("return", m->IsSyncEnabled());
}

void IsActive(M* m, C*, R* r)
{
    r->AddParam("return", m->IsActive());
}

void IsConfigured(M* m, C*, R* r)
{
    r->AddParam("return", m->IsConfigured());
}

void UpgradeBucket(M* m, C* c, R*)
{
    int bucketID = c->GetIntParam("bucketID");
    CStr name = c->GetStringParam("name");
    bool highSecurity = c->GetBoolParam("highSecurity");
    CStr password = c->GetStringParam("password");
    bool encryptFilenames = c->GetBoolParam("encryptFilenames");
    // The parameter is called "delete" on the wire. That is a C++ keyword, so the local needs
    // another name.
    bool deleteOld = c->GetBoolParam("delete");
    m->UpgradeBucket(bucketID, name, highSecurity, password, encryptFilenames, deleteOld);
}

void GetPlatform(M* m, C*, R* r)
{
    r->AddParam("return", m->GetPlatform());
}

void GetWindowsVersion(M* m, C*, R* r)
{
    r->AddParam("return", m->GetWindowsVersion());
}

void GetMacVersion(M* m, C*, R* r)
{
    r->AddParam("return", m->GetMacVersion());
}

void GetAvailableDrives(M* m, C*, R* r)
{
    // The cast selects the int form of AddParam, so the value goes out as an integer like the
    // other numbers.
    r->AddParam("return", static_cast<int>(m->GetAvailableDrives()));
}

// The three network-share operations give no result on this platform (they fail as not
// supported); a manager that returns all the same answers "not connected".
void NetAddConnection(M* m, C* c, R* r)
{
    CStr path = c->GetStringParam("path");
    CStr username = c->GetStringParam("username");
    CStr password = c->GetStringParam("password");
    m->NetAddConnection(path, username, password);
    r->AddParam("return", false);
}

void NetCancelConnection(M* m, C* c, R* r)
{
    m->NetCancelConnection(c->GetStringParam("path"));
    // The fixed answer is the integer 0 here, while the connect and impersonate handlers answer a
    // boolean. The type is part of what the receiver reads, so the three are not interchangeable.
    r->AddParam("return", 0);
}

void ImpersonateNetworkUser(M* m, C* c, R* r)
{
    CStr username = c->GetStringParam("username");
    CStr password = c->GetStringParam("password");
    m->ImpersonateNetworkUser(username, password);
    r->AddParam("return", false);
}

void RevertNetworkUserToSelf(M* m, C*, R*)
{
    m->RevertNetworkUserToSelf();
}

void DirectoryExistsUTF8(M* m, C* c, R* r)
{
    r->AddParam("return", m->DirectoryExistsUTF8(c->GetStringParam("path")));
}

void IsDirectoryWriteableUTF8(M* m, C* c, R* r)
{
    r->AddParam("return", m->IsDirectoryWriteableUTF8(c->GetStringParam("path")));
}

void HasBackupPrivilege(M* m, C*, R* r)
{
    r->AddParam("return", m->HasBackupPrivilege());
}

void TestTarnlinkConnection(M* m, C*, R* r)
{
    r->AddParam("return", m->TestTarnlinkConnection());
}

void GetLocalDirectoryListing(M* m, C* c, R* r)
{
    CStr path = c->GetStringParam("path");
    bool includeFiles = c->GetBoolParam("includeFiles");
    AddRecord(r, "return", m->GetLocalDirectoryListing(path, includeFiles));
}

void CreateLocalDirectory(M* m, C* c, R* r)
{
    r->AddParam("return", m->CreateLocalDirectory(c->GetStringParam("path")));
}

void GetWebAccessURLByBucketID(M* m, C* c, R* r)
{
    r->AddParam("return", (const char*)m->GetWebAccessURLByBucketID(c->GetIntParam("bucketID")));
}

void RunSingleOnlineCheck(M* m, C* c, R* r)
{
    CStr packedProxy = c->GetStringParam("configuration");
    // Set to null first because the manager may leave it alone. If it does store an exception,
    // ownership comes here and WriteOptionalException deletes it after writing; with none,
    // "lastException" is sent as "".
    CVException* lastException = nullptr;
    bool result = m->RunSingleOnlineCheck(packedProxy, &lastException);
    r->AddParam("return", result);
    r->AddParam("lastException", (const char*)WriteOptionalException(lastException));
}

void IsOnline(M* m, C* c, R* r)
{
    // Same arrangement as in RunSingleOnlineCheck: a negative result is an ordinary answer with
    // its reason in "lastException". An exception the manager throws leaves the handler and no
    // result is written.
    CVException* lastException = nullptr;
    bool result = m->IsOnline(c->GetBoolParam("useCache"), &lastException);
    r->AddParam("return", result);
    r->AddParam("lastException", (const char*)WriteOptionalException(lastException));
}

void UpdateNetworkDrives(M* m, C*, R*)
{
    m->UpdateNetworkDrives();
}

void CheckAmazonS3Credentials(M* m, C* c, R* r)
{
    CStr accessKey = c->GetStringParam("accessKey");
    CStr secretKey = c->GetStringParam("secretKey");
    r->AddParam("return", m->CheckAmazonS3Credentials(accessKey, secretKey));
}

void CheckBucketPassword(M* m, C* c, R* r)
{
    CStr password = c->GetStringParam("password");
    // Only read by the manager: deleted here, also when the check throws.
    std::unique_ptr<BucketConfig> disk(ReadItemDocument<BucketConfig>(c->GetStringParam("configuration"), 0));
    bool result;
    try {
        // The manager gets a borrowed pointer, in contrast to AddBucket, where the disk is handed
        // over. It must not be kept beyond this call.
        result = m->CheckBucketPassword(disk.get(), password);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    r->AddParam("return", result);
}

void CreateBucket(M* m, C* c, R* r)
{
    auto bucketType = static_cast<BucketType>(c->GetIntParam("bucketType"));
    auto accountType = static_cast<BucketAccountType>(c->GetIntParam("accountType"));
    CStr name = c->GetStringParam("name");
    auto location = static_cast<BucketLocation>(c->GetIntParam("location"));
    CStr accessKey = c->GetStringParam("accessKey");
    std::unique_ptr<BucketConfig> disk(m->CreateBucket(bucketType, accountType, name, location, accessKey));
    // With no disk handed back, "return" is left out entirely; no empty document is sent. This
    // differs from AddRecord, so a receiver has to check that the parameter exists.
    if (disk) {
        // Uses the disk document form that "mgr.AddBucket" and "mgr.CheckBucketPassword" take as
        // "configuration".
        r->AddParam("return", (const char*)WriteItemDocument(*disk, kDiskDocumentRoot));
    }
}

void ChangeBucketPassword(M* m, C* c, R* r)
{
    int bucketID = c->GetIntParam("bucketID");
    // Both passwords may be absent and then reach the manager as null, which is distinct from an
    // empty password. The two objects must outlive the call below, since Get() only lends their
    // text.
    OptionalText oldPassword(c, "oldPassword");
    OptionalText password(c, "password");
    bool encryptFilenames = c->GetBoolParam("encryptFilenames");
    // Stays null when "legacyKeys" was not sent; a parameter sent with no elements gives an empty
    // array instead. The manager can tell the two apart.
    std::unique_ptr<VelmorArray<CStr, VNullMutex>> legacyKeys;
    if (c->ContainsParam("legacyKeys")) {
        std::unique_ptr<VXRValue> value(c->GetValueParam("legacyKeys"));
        // The type is checked before the array is created and filled, so a value of another type
        // fails here and ChangeBucketPassword is not called.
        value->VerifyType(ValueTypeArray);
        legacyKeys.reset(new VelmorArray<CStr, VNullMutex>(true, 4, 25));
        value->GetCheckedCStrArray(legacyKeys.get());
    }
    // The array is only lent: `legacyKeys` still owns it and deletes it when the handler ends.
    bool result =
        m->ChangeBucketPassword(bucketID, oldPassword.Get(), password.Get(), encryptFilenames, legacyKeys.get());
    r->AddParam("return", result);
}

void GetBucketList(M* m, C*, R* r)
{
    r->AddParam("return", (const char*)WriteBucketList(m->GetBucketList()));
}

void DeleteBucket(M* m, C* c, R*)
{
    auto accountType = static_cast<BucketAccountType>(c->GetIntParam("accountType"));
    CStr name = c->GetStringParam("name");
    CStr accessKey = c->GetStringParam("accessKey");
    m->DeleteBucket(accountType, name, accessKey);
}

void DeleteBackupVault(M* m, C* c, R*)
{
    m->DeleteBackupVault(c->GetIntParam("bucketID"), c->GetStringParam("backupGUID"));
}

void CreateBackupVault(M* m, C* c, R*)
{
    m->CreateBackupVault(c->GetIntParam("bucketID"));
}

void AsyncQueryBackupStats(M* m, C* c, R* r)
{
    int bucketID = c->GetIntParam("bucketID");
    CStr backupGUID = c->GetStringParam("backupGUID");
    bool startNewQuery = c->GetBoolParam("startNewQuery");
    // A local object that the manager fills by reference. It is sent along with the result whether
    // that is true or false, so "stats" is present in every answer and "return" tells how to take
    // it.
    BackupStats stats;
    bool result = m->AsyncQueryBackupStats(bucketID, backupGUID, startNewQuery, stats);
    r->AddParam("return", result);
    r->AddParam("stats", static_cast<VXRDirectlySerializable*>(&stats));
}

void UpdateSubAccount(M* m, C* c, R* r)
{
    r->AddParam("return", m->UpdateSubAccount(c->GetStringParam("password")));
}

void IsSubAccountPasswordUpdatable(M* m, C*, R* r)
{
    r->AddParam("return", m->IsSubAccountPasswordUpdatable());
}

void BackupConfig(M* m, C*, R*)
{
    m->BackupConfig();
}

// Plain constant data made of a literal and a function address, so the array below needs no
// allocation. ManagerMethodCallHandler is the hashed, heap-allocated counterpart.
struct MethodEntry {
    const char* name;
    ManagerMethodHandler handler;
};

// The order decides what MethodNames returns but has no effect on dispatch, which looks names up
// by text. A new method needs its handler, a line here and a higher kMethodCount.
const MethodEntry kMethods[] = {
    {"mgr.LoadConfig", LoadConfig},
    {"mgr.SetConfig", SetConfig},
    {"mgr.Reconfigure", Reconfigure},
    {"mgr.SaveConfig", SaveConfig},
    {"mgr.DeleteConfig", DeleteConfig},
    {"mgr.GetManagerState", GetManagerState},
    {"mgr.AddBucket", AddBucket},
    {"mgr.AddBackupJob", AddBackupJob},
    {"mgr.RemoveBackupJob", RemoveBackupJob},
    {"mgr.RemoveBucket", RemoveBucket},
    {"mgr.Login", Login},
    {"mgr.Startup", Startup},
    {"mgr.Shutdown", Shutdown},
    {"mgr.CopyLastOnlineException", CopyLastOnlineException},
    {"mgr.GetActiveConfiguration", GetActiveConfiguration},
    {"mgr.GetEmptyConfiguration", GetEmptyConfiguration},
    {"mgr.FlushLogs", FlushLogs},
    {"mgr.GetLastBackupLogEntry", GetLastBackupLogEntry},
    {"mgr.GetActiveOperationReport", GetActiveOperationReport},
    {"mgr.GetPendingOperationReport", GetPendingOperationReport},
    {"mgr.CancelActiveOperation", CancelActiveOperation},
    {"mgr.CancelQueuedOperations", CancelQueuedOperations},
    {"mgr.ExpireClearCache", ExpireClearCache},
    {"mgr.RunBackup", RunBackup},
    {"mgr.CancelBackupRestore", CancelBackupRestore},
    {"mgr.RunConsistencyCheck", RunConsistencyCheck},
    {"mgr.GetDirectoryListing", GetDirectoryListing},
    {"mgr.GetBackupVaultList", GetBackupVaultList},
    {"mgr.GetBackupList", GetBackupList},
    {"mgr.OpenBackupVaultForRestore", OpenBackupVaultForRestore},
    {"mgr.GetBackupDirectoryListing", GetBackupDirectoryListing},
    {"mgr.GetBackupDirectorySize", GetBackupDirectorySize},
    {"mgr.GetSnapshotDirectoryListing", GetSnapshotDirectoryListing},
    {"mgr.StartBlockRestore", StartBlockRestore},
    {"mgr.StartLegacyRestore", StartLegacyRestore},
    {"mgr.StartBackupSearch", StartBackupSearch},
    {"mgr.StartBackupCleanup", StartBackupCleanup},
    {"mgr.StartBackupGarbageCollection", StartBackupGarbageCollection},
    {"mgr.StartBackupOptimization", StartBackupOptimization},
    {"mgr.GetNextBackupJobInfo", GetNextBackupJobInfo},
    {"mgr.RestartKeyManagerForBucketByID", RestartKeyManagerForBucketByID},
    {"mgr.StartDrives", StartDrives},
    {"mgr.ShutdownDrives", ShutdownDrives},
    {"mgr.RemapDrive", RemapDrive},
    {"mgr.EnableAllBackups", EnableAllBackups},
    {"mgr.IsAllBackupsEnabled", IsAllBackupsEnabled},
    {"mgr.EnableSync", EnableSync},
    {"mgr.IsSyncEnabled", IsSyncEnabled},
    {"mgr.IsActive", IsActive},
    {"mgr.IsConfigured", IsConfigured},
    {"mgr.UpgradeBucket", UpgradeBucket},
    {"mgr.GetPlatform", GetPlatform},
    {"mgr.GetWindowsVersion", GetWindowsVersion},
    {"mgr.GetMacVersion", GetMacVersion},
    {"mgr.GetAvailableDrives", GetAvailableDrives},
    {"mgr.NetAddConnection", NetAddConnection},
    {"mgr.NetCancelConnection", NetCancelConnection},
    {"mgr.ImpersonateNetworkUser", ImpersonateNetworkUser},
    {"mgr.kMMgrRevertNetworkUserToSelf", RevertNetworkUserToSelf},
    {"mgr.DirectoryExistsUTF8", DirectoryExistsUTF8},
    {"mgr.IsDirectoryWriteableUTF8", IsDirectoryWriteableUTF8},
    {"mgr.HasBackupPrivilege", HasBackupPrivilege},
    {"mgr.TestTarnlinkConnection", TestTarnlinkConnection},
    {"mgr.GetLocalDirectoryListing", GetLocalDirectoryListing},
    {"mgr.CreateLocalDirectory", CreateLocalDirectory},
    {"mgr.GetWebAccessURLByBucketID", GetWebAccessURLByBucketID},
    {"mgr.RunSingleOnlineCheck", RunSingleOnlineCheck},
    {"mgr.IsOnline", IsOnline},
    {"mgr.UpdateNetworkDrives", UpdateNetworkDrives},
    {"mgr.CheckAmazonS3Credentials", CheckAmazonS3Credentials},
    {"mgr.CheckBucketPassword", CheckBucketPassword},
    {"mgr.CreateBucket", CreateBucket},
    {"mgr.ChangeBucketPassword", ChangeBucketPassword},
    {"mgr.GetBucketList", GetBucketList},
    {"mgr.DeleteBucket", DeleteBucket},
    {"mgr.DeleteBackupVault", DeleteBackupVault},
    {"mgr.CreateBackupVault", CreateBackupVault},
    {"mgr.AsyncQueryBackupStats", AsyncQueryBackupStats},
    {"mgr.UpdateSubAccount", UpdateSubAccount},
    {"mgr.IsSubAccountPasswordUpdatable", IsSubAccountPasswordUpdatable},
    {"mgr.BackupConfig", BackupConfig},
};

// Dividing the array's size by that of one entry gives the number of entries: with 8-byte pointers
// an entry takes 16 bytes, and 1296 / 16 = 81. Adding or removing a line without changing
// kMethodCount stops the build. A repeated name is not noticed by this check.
static_assert(sizeof(kMethods) / sizeof(kMethods[0]) == ManagerMethodTable::kMethodCount, "one entry per method");

}  // namespace

// The keys are char pointers, so the hash is given functions that work on the characters. Without
// them a call's name, stored at another address than the entry's, could not match.
ManagerMethodTable::ManagerMethodTable() : m_Handlers(StringHash, StringCompare)
{
    InitMethodHandlers();
}

ManagerMethodTable::~ManagerMethodTable()
{
    // The argument true makes the hash delete the entries that InitMethodHandlers allocated, not
    // merely unlink them.
    m_Handlers.Clear(true);
}

void ManagerMethodTable::InitMethodHandlers()
{
    for (const MethodEntry& entry : kMethods) {
        // Entries carry their own link fields (m_Next, m_Prev) for the hash, so each must be a
        // separate object that stays at its address. An entry's name is its key and must not
        // change once inserted.
        m_Handlers.Insert(new ManagerMethodCallHandler(entry.name, entry.handler));
    }
}

// Reads kMethods and not the hash, so it needs no table object and keeps the written order.
std::vector<CStr> ManagerMethodTable::MethodNames()
{
    std::vector<CStr> names;
    for (const MethodEntry& entry : kMethods) {
        names.push_back(entry.name);
    }
    return names;
}

// The entry returned still belongs to the table and is valid as long as the table is.
const ManagerMethodCallHandler* ManagerMethodTable::Find(const char* methodName) const
{
    return m_Handlers.Lookup(methodName);
}

void ManagerMethodTable::Dispatch(ICVManager* manager, VXRMethodCall* call, VXRMethodResponse* response)
{
    // The name is compared whole, with nothing stripped: "mgr.IsOnline" is found, while "IsOnline"
    // alone ends in xMethodNotFound.
    const ManagerMethodCallHandler* entry = Find(call->GetMethodName());
    if (entry == nullptr) {
        CV_THROW_FORMAT(xMethodNotFound, "Method %s not recognized.", (const char*)call->GetMethodName());
    }
    // Checked after the lookup, so an unknown name is reported as such even when there is no
    // manager. Handlers rely on this check and use the pointer without testing it.
    CV_ASSERT(manager != nullptr);
    // Has to come before the handler, which only adds parameters. It also gives operations without
    // a result, such as Shutdown, a started parameter list.
    response->StartParams();
    // Exceptions are not caught here. A handler that throws midway may already have added
    // parameters, so the response is not a usable result in that case.
    entry->handler(manager, call, response);
}

void ManagerMethodTable::Install()
{
    // Built on the first call and kept until the program ends, so the registered pointer stays
    // valid while calls are served. A further call registers the same object again and does not
    // build a second table.
    static ManagerMethodTable table;
    SetManagerMethodTable(&table);
}
