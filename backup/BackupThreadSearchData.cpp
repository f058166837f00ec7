// The file list of a backup run: filling it from a folder walk, and its XML form (drawn in the
// header).
#include "BackupThreadSearchData.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "BackupDirectorySearch.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "StringArrayHelper.h"
#include "VFileFinder.h"
#include "VelmorEncoding.h"
#include "VelmorTime.h"
#include "VelmorXML.h"

namespace {

const int kListBlockSize = 524288;

// An arena copy of the text, or null when the arena cannot grow (StrDup would throw instead).
char* CopyIntoPool(BlockAllocator& pool, const char* text)
{
    if (text == nullptr) {
        text = "";
    }
    const size_t length = strlen(text);
    char* copy = static_cast<char*>(pool.Alloc(static_cast<unsigned long>(length + 1)));
    if (copy != nullptr) {
        memcpy(copy, text, length + 1);
    }
    return copy;
}

// Attribute readers: decimal as strtoll reads it; absent or unreadable text counts as 0. The
// 32-bit fields take the low 32 bits, as they were written.
int64_t ReadInt64Attribute(VXMLElement* element, const char* name)
{
    return static_cast<int64_t>(strtoll(element->GetAttributeValue(name, "0"), nullptr, 10));
}

int32_t ReadInt32Attribute(VXMLElement* element, const char* name)
{
    return static_cast<int32_t>(static_cast<uint32_t>(strtoll(element->GetAttributeValue(name, "0"), nullptr, 10)));
}

}  // namespace

BackupThreadSearchData::BackupThreadSearchData(const std::atomic<AbortOperationReason>* abortReason_, bool forUpload)
    : openFile(nullptr), reader(nullptr), totalBackupSize(0), progress(0), attemptBytes(0), startTime(Now()),
      abortReason(abortReason_), pool(kListBlockSize), lastLocalPath(nullptr), lastRemotePath(nullptr),
      currentDirectory(nullptr), m_ForUpload(forUpload)
{
}

BackupThreadSearchData::~BackupThreadSearchData()
{
    // The records are plain data in the arena, which goes with the list.
    files.Clear(false);
}

bool BackupThreadSearchData::IsAborted() const
{
    return abortReason != nullptr && abortReason->load() != AbortReasonNone;
}

void BackupThreadSearchData::ResetStartTime()
{
    startTime = Now();
}

int32_t BackupThreadSearchData::GetElapsedTime() const
{
    return static_cast<int32_t>(Now() - startTime);
}

BackupFile* BackupThreadSearchData::AddFile(const char* localPath, const char* remotePath, const char* filename,
                                            int64_t fileSize, int64_t previousSize, int64_t modifiedTime,
                                            FileStatus status, SyncDirection direction, bool syncFlag, bool isDirectory)
{
    if (localPath == nullptr) {
        localPath = "";
    }
    if (remotePath == nullptr) {
        remotePath = "";
    }
    const bool sameLocal = lastLocalPath != nullptr && strcmp(lastLocalPath, localPath) == 0;
    const bool sameRemote = lastRemotePath != nullptr && strcmp(lastRemotePath, remotePath) == 0;
    char* local = sameLocal ? lastLocalPath : CopyIntoPool(pool, localPath);
    char* remote = sameRemote ? lastRemotePath : CopyIntoPool(pool, remotePath);
    if (local == nullptr || remote == nullptr) {
        return nullptr;
    }
    return AppendRecord(local, remote, filename, fileSize, previousSize, modifiedTime, status, direction, syncFlag,
                        isDirectory);
}

BackupFile* BackupThreadSearchData::AppendRecord(char* localPath, char* remotePath, const char* filename,
                                                 int64_t fileSize, int64_t previousSize, int64_t modifiedTime,
                                                 FileStatus status, SyncDirection direction, bool syncFlag,
                                                 bool isDirectory)
{
    // Everything is taken from the arena before anything is changed, so a failure adds nothing
    // and leaves the shared folder strings as they were.
    char* name = CopyIntoPool(pool, filename);
    void* memory = pool.Alloc(sizeof(BackupFile));
    if (name == nullptr || memory == nullptr) {
        return nullptr;
    }
    BackupFile* file = static_cast<BackupFile*>(memory);
    memset(file, 0, sizeof(BackupFile));
    file->localPath = localPath;
    file->remotePath = remotePath;
    file->filename = name;
    file->fileSize = fileSize;
    file->previousSize = previousSize;
    file->modifiedTime = modifiedTime;
    file->fileStatus = status;
    file->syncDirection = direction;
    file->syncFlag = syncFlag;
    file->isDirectory = isDirectory;
    lastLocalPath = localPath;
    lastRemotePath = remotePath;
    files.PutRear(file);
    return file;
}

// ---------------------------------------------------------------------------------------------
// Filling the list from a walk

bool BackupThreadSearchData::EnumerateJobFiles(BackupDirectorySearch* search)
{
    CV_ASSERT(search != nullptr);
    currentDirectory = search;
    return search->EnumerateFiles(this, true, nullptr, false, false, false, false);
}

void BackupThreadSearchData::OnFile(const char* folder, VFoundFile* file, BackupFileIncludeState state, bool& abort)
{
    if (IsAborted()) {
        abort = true;
        return;
    }
    if (state != fileIncluded) {
        return;
    }
    CV_ASSERT(currentDirectory != nullptr && currentDirectory->GetDirectoryConfig() != nullptr);
    const BackupDirectoryConfig* directory = currentDirectory->GetDirectoryConfig();
    const CStr& directoryName = directory->directoryName.value;

    // The walk starts at the directory, so every folder it reports is the directory or lies
    // below it; the rest of the folder is placed below the directory's base on the disk. Names
    // are taken whole: a long path is the disk's to accept or refuse, and a backslash is an
    // ordinary character of a local name here, not a separator.
    size_t directoryLength = directoryName.Len();
    while (directoryLength > 0 && directoryName.GetString()[directoryLength - 1] == '/') {
        --directoryLength;
    }
    if (strncmp(folder, directoryName.GetString(), directoryLength) != 0 ||
        (folder[directoryLength] != '\0' && folder[directoryLength] != '/')) {
        // A file from elsewhere would land in a wrong remote folder.
        CV_THROW_FORMAT(xAssertFailed, "Folder %s is not inside the backup folder %s", folder,
                        directoryName.GetString());
    }
    CStr remoteFolder(directory->basePath.value);
    const char* rest = folder + directoryLength;
    while (*rest == '/') {
        ++rest;
    }
    if (*rest != '\0') {
        if (!remoteFolder.EndsWith('/')) {
            remoteFolder += '/';
        }
        remoteFolder += rest;
    }
    while (remoteFolder.EndsWith('/')) {
        remoteFolder.RemoveRight(1);
    }

    BackupFile* added = AddFile(folder, remoteFolder, file->fileName, file->fileSize, 0, file->modifiedTime,
                                FileStatusUnknown, SyncDirectionUpload, false, false);
    if (added == nullptr) {
        CV_THROW_FORMAT(xFailed, "Not enough memory to list every file of the backup (at %s)", folder);
    }
    added->scanned = IdentityOf(static_cast<uint64_t>(file->deviceID), static_cast<uint64_t>(file->deviceFileID),
                                file->fileAttributes);
    totalBackupSize += file->fileSize;
}

void BackupThreadSearchData::OnDirectory(const char*, VFoundFile*, BackupFileIncludeState, bool&) {}

// ---------------------------------------------------------------------------------------------
// XML form

void BackupThreadSearchData::SaveToXML(CStr& out)
{
    out.AppendFormat("<backupThreadSearchData totalBackupSize=\"%ld\" progress=\"%ld\" startTime=\"%d\">",
                     static_cast<long>(totalBackupSize), static_cast<long>(progress), static_cast<int32_t>(startTime));
    out += "<fileList>";
    StringArrayHelper strings;
    for (BackupFile* file = files.GetFirst(); file != nullptr; file = file->m_Next[0]) {
        // Remote before local: the numbering is part of the form.
        const int remoteIndex = strings.GetIndexForString(file->remotePath);
        const int localIndex = strings.GetIndexForString(file->localPath);
        out.AppendFormat("<file localPath=\"%d\" remotePath=\"%d\" filename=\"%s\" fileSize=\"%ld\" "
                         "previousSize=\"%ld\" modifiedTime=\"%d\" fileStatus=\"%d\" />",
                         localIndex, remoteIndex, XMLEncode(file->filename).GetString(),
                         static_cast<long>(file->fileSize), static_cast<long>(file->previousSize),
                         static_cast<int32_t>(file->modifiedTime), static_cast<int>(file->fileStatus));
    }
    out += "</fileList><strings>";
    for (int i = 0; i < strings.Count(); ++i) {
        out += "<s>";
        out += XMLEncode(strings.GetAt(i));
        out += "</s>";
    }
    out += "</strings></backupThreadSearchData>";
}

void BackupThreadSearchData::LoadFromXML(VXMLElement* element)
{
    CV_ASSERT(element != nullptr);
    VXMLElement* stringsElement = element->GetChildByName("strings");
    VXMLElement* fileList = element->GetChildByName("fileList");
    if (stringsElement == nullptr || fileList == nullptr) {
        CV_THROW(xXMLParseFailed, "Malformed backup file list: the file list or its string table is missing");
    }
    totalBackupSize = ReadInt64Attribute(element, "totalBackupSize");
    progress = ReadInt64Attribute(element, "progress");
    startTime = ReadInt32Attribute(element, "startTime");

    // The table's texts are the records' folder strings: each folder is held once.
    std::vector<char*> strings;
    for (VXMLElement* child = stringsElement->children.GetFirst(); child != nullptr; child = child->m_Next[0]) {
        char* copy = CopyIntoPool(pool, child->GetData());
        if (copy == nullptr) {
            CV_THROW(xFailed, "Not enough memory to read the backup file list");
        }
        strings.push_back(copy);
    }
    const int count = static_cast<int>(strings.size());

    for (VXMLElement* child = fileList->children.GetFirst(); child != nullptr; child = child->m_Next[0]) {
        const int32_t localIndex = ReadInt32Attribute(child, "localPath");
        const int32_t remoteIndex = ReadInt32Attribute(child, "remotePath");
        if (localIndex < 0 || localIndex >= count || remoteIndex < 0 || remoteIndex >= count) {
            CV_THROW_FORMAT(xXMLParseFailed, "Invalid string array index: %d %d vs %d", localIndex, remoteIndex, count);
        }
        if (AppendRecord(strings[localIndex], strings[remoteIndex], child->GetAttributeValue("filename", ""),
                         ReadInt64Attribute(child, "fileSize"), ReadInt64Attribute(child, "previousSize"),
                         ReadInt32Attribute(child, "modifiedTime"),
                         static_cast<FileStatus>(ReadInt32Attribute(child, "fileStatus")), SyncDirectionUpload, false,
                         false) == nullptr) {
            CV_THROW(xFailed, "Not enough memory to read the backup file list");
        }
    }
}
