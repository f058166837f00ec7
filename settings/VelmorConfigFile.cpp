// The settings file: documents to and from text, the protected wrappers, the safe replacement
// of the file on disk, backup copies and the removal of forbidden settings. The formats are
// written out in VelmorConfigFile.h.
#include "VelmorConfigFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "CVException.h"
#include "SettingsHost.h"
#include "VelmorDebug.h"
#include "VelmorXML.h"

const char kDefaultSettingsFileName[] = "corvaneserver-settings.xml";

namespace {

const char kDocumentRoot[] = "configuration";
const char kWrapperRoot[] = "protectedConfig";
const char kWrapperUserKey[] = "userKey";
const char kWrapperMachineKey[] = "machineKey";
const char kWrapperData[] = "configData";
const char kLegacyPrefix[] = "PROTECT-";
const char kLegacyStartupPrefix[] = "PROTECT-STARTUP:";
const unsigned kMaxFileNameLength = 1023;
// Far more copies than anyone keeps; past it something is wrong with the folder.
const int kMaxBackupNumber = 100000;

// Process-wide: the last settings file name, the legacy key and the test hook.
std::mutex stateLock;
std::string lastConfigFileName;
std::string legacyProtectionKey;
VelmorConfigFile::SaveHook saveHook = nullptr;

CStr RandomHexText(int digits)
{
    char buffer[65];
    GetRandomHexString(buffer, digits);
    return CStr(buffer);
}

// ---------------------------------------------------------------------------------------------
// Files

// Temporary files: "<target>.tmp-XXXXXX", six letters or digits chosen by mkstemp, mode 0600.
// A process killed while it writes one leaves it behind, with the login ticket and the settings
// key inside; RemoveStaleTemporaries clears them away. A temporary in use is held with an
// exclusive flock from its creation until it has been renamed or removed; a lock is taken per
// open file, so it keeps off the cleaners of other processes and of this one alike.
const char kTemporarySuffix[] = ".tmp-";
const size_t kTemporaryRandomLength = 6;
// A cleaner may remove a new temporary between its creation and its lock; it is made anew.
const int kTemporaryCreateTries = 8;

// Closes a descriptor and removes a temporary file unless the work succeeded.
class TemporaryFile {
public:
    TemporaryFile() : m_Descriptor(-1), m_LockDescriptor(-1), m_Keep(false) {}
    ~TemporaryFile()
    {
        if (m_Descriptor >= 0) {
            close(m_Descriptor);
        }
        if (!m_Keep && !m_Path.empty()) {
            unlink(m_Path.c_str());
        }
        if (m_LockDescriptor >= 0) {
            close(m_LockDescriptor);
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // A new private (0600) file beside target, locked for the life of this object; false with
    // errno set when it cannot be made.
    bool Create(const std::string& target)
    {
        std::string pattern = target + kTemporarySuffix + std::string(kTemporaryRandomLength, 'X');
        std::unique_ptr<char[]> buffer(new char[pattern.size() + 1]);
        for (int attempt = 0; attempt < kTemporaryCreateTries; ++attempt) {
            memcpy(buffer.get(), pattern.c_str(), pattern.size() + 1);
            int descriptor = mkstemp(buffer.get());
            if (descriptor < 0) {
                return false;
            }
            struct stat info;
            if (flock(descriptor, LOCK_EX) != 0 || fstat(descriptor, &info) != 0) {
                int error = errno;
                close(descriptor);
                unlink(buffer.get());
                errno = error;
                return false;
            }
            if (info.st_nlink == 0) {
                close(descriptor);
                continue;
            }
            m_Descriptor = descriptor;
            m_Path = buffer.get();
            fchmod(m_Descriptor, 0600);
            // The lock lives on this second descriptor of the same open file, so that the first
            // can be closed (and its result checked) before the rename.
            m_LockDescriptor = dup(m_Descriptor);
            return true;
        }
        errno = EEXIST;
        return false;
    }

    // Writes everything, flushes it to the disk and closes; false with errno set on failure.
    bool WriteAndSync(const char* data, size_t length)
    {
        while (length > 0) {
            ssize_t written = write(m_Descriptor, data, length);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            data += written;
            length -= static_cast<size_t>(written);
        }
        if (fsync(m_Descriptor) != 0) {
            return false;
        }
        int descriptor = m_Descriptor;
        m_Descriptor = -1;
        return close(descriptor) == 0;
    }

    const std::string& Path() const { return m_Path; }
    void Keep() { m_Keep = true; }

private:
    int m_Descriptor;
    // Holds the lock until the temporary has been renamed or removed.
    int m_LockDescriptor;
    std::string m_Path;
    bool m_Keep;
};

std::string FolderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a finished rename survive a crash of the machine.
void SyncFolder(const std::string& folder)
{
    int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (descriptor >= 0) {
        fsync(descriptor);
        close(descriptor);
    }
}

bool IsTemporaryNameOf(const char* name, const std::string& base)
{
    const size_t prefixLength = base.size() + strlen(kTemporarySuffix);
    if (strlen(name) != prefixLength + kTemporaryRandomLength || base.compare(0, base.size(), name, base.size()) != 0 ||
        strncmp(name + base.size(), kTemporarySuffix, strlen(kTemporarySuffix)) != 0) {
        return false;
    }
    for (const char* c = name + prefixLength; *c != 0; ++c) {
        if (!((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9'))) {
            return false;
        }
    }
    return true;
}

// Removes the temporaries that killed saves of target left behind. Only private regular files
// named as this file's temporaries are touched, and only those that no save holds locked: a
// save under way, in this process or another, keeps its temporary.
void RemoveStaleTemporaries(const std::string& target)
{
    size_t slash = target.rfind('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string folderPath = FolderOf(target);
    DIR* folder = opendir(folderPath.c_str());
    if (folder == nullptr) {
        return;
    }
    const int folderDescriptor = dirfd(folder);
    for (struct dirent* entry = readdir(folder); entry != nullptr; entry = readdir(folder)) {
        if (!IsTemporaryNameOf(entry->d_name, base)) {
            continue;
        }
        int descriptor =
            openat(folderDescriptor, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (descriptor < 0) {
            continue;
        }
        struct stat opened;
        struct stat named;
        if (fstat(descriptor, &opened) == 0 && S_ISREG(opened.st_mode) && (opened.st_mode & 07777) == 0600 &&
            flock(descriptor, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(folderDescriptor, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
            if (unlinkat(folderDescriptor, entry->d_name, 0) == 0) {
                VELMOR_DEBUG_PRINT(4, "Removed a temporary settings file left by an interrupted save: %s/%s",
                                   folderPath.c_str(), entry->d_name);
            } else {
                int error = errno;
                VELMOR_DEBUG_PRINT(3, "Unable to remove the temporary settings file %s/%s (%s - %d)",
                                   folderPath.c_str(), entry->d_name, strerror(error), error);
            }
        }
        close(descriptor);
    }
    closedir(folder);
}

// A settings file reached through a symbolic link is replaced where the link points, so the
// link stays in place.
std::string ReplacementTarget(const char* path)
{
    struct stat info;
    if (lstat(path, &info) == 0 && S_ISLNK(info.st_mode)) {
        char resolved[PATH_MAX];
        if (realpath(path, resolved) != nullptr) {
            return resolved;
        }
    }
    return path;
}

[[noreturn]] void ThrowWriteFailure(const char* what, const char* path, int error)
{
    CV_THROW_FORMAT(xFileWriteFailed, "Unable to %s settings file: %s (%s - %d)", what, path, strerror(error), error);
}

// Replaces the file at path by text: temporary file, flush, rename.
void ReplaceFile(const char* path, const CStr& text)
{
    std::string target = ReplacementTarget(path);
    RemoveStaleTemporaries(target);
    TemporaryFile temporary;
    if (!temporary.Create(target)) {
        int error = errno;
        CV_THROW_FORMAT(xFileOpenFailed, "Unable to open settings file: %s (%s - %d)", path, strerror(error), error);
    }
    if (!temporary.WriteAndSync(text.GetString(), text.GetLength())) {
        ThrowWriteFailure("write", path, errno);
    }
    VelmorConfigFile::SaveHook hook;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        hook = saveHook;
    }
    if (hook != nullptr) {
        hook(temporary.Path().c_str(), target.c_str());
    }
    if (rename(temporary.Path().c_str(), target.c_str()) != 0) {
        ThrowWriteFailure("replace", path, errno);
    }
    temporary.Keep();
    SyncFolder(FolderOf(target));
}

// Reads a whole file; false with errno set when it cannot be opened or read.
bool ReadWholeFile(const char* path, CStr& text)
{
    int descriptor = open(path, O_RDONLY);
    if (descriptor < 0) {
        return false;
    }
    char buffer[16384];
    for (;;) {
        ssize_t count = read(descriptor, buffer, sizeof(buffer));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            int error = errno;
            close(descriptor);
            errno = error;
            return false;
        }
        if (count == 0) {
            break;
        }
        text.CoreAddChars(buffer, static_cast<unsigned>(count));
    }
    close(descriptor);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Protected forms

// The older "PROTECT-" form: the payload after the first ":" under the legacy key, with the
// settings password appended for "PROTECT-STARTUP:".
CStr OpenLegacyProtectedText(const CStr& text, const char* password)
{
    std::string key;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        key = legacyProtectionKey;
    }
    int colon = text.Find(':');
    CStr payload;
    if (colon >= 0) {
        text.GetMiddle(static_cast<unsigned>(colon) + 1, text.GetLength() - static_cast<unsigned>(colon) - 1, payload);
    } else {
        payload = text;
    }
    if (text.StartsWith(kLegacyStartupPrefix) && password != nullptr && password[0] != 0) {
        key += password;
    }
    CStr plain;
    if (key.empty() || !DecryptString(payload, key.c_str(), plain)) {
        CV_THROW(xSettingsPasswordInvalid, "");
    }
    return plain;
}

// When text is a complete "protectedConfig" wrapper, replaces it by the document inside;
// any other text is left alone.
void OpenWrapper(CStr& text, const char* password)
{
    VXMLDoc wrapper;
    if (wrapper.ParseDocument(text, false) != 1) {
        return;
    }
    VXMLElement* root = wrapper.GetRootElement();
    if (root == nullptr || strcmp(root->name, kWrapperRoot) != 0) {
        return;
    }
    VXMLElement* userKey = root->GetChildByName(kWrapperUserKey);
    VXMLElement* machineKey = root->GetChildByName(kWrapperMachineKey);
    VXMLElement* data = root->GetChildByName(kWrapperData);
    if (userKey == nullptr || machineKey == nullptr || data == nullptr) {
        return;
    }
    CStr contentKey;
    bool opened = DecryptString(userKey->GetData(), password != nullptr ? password : "", contentKey);
    if (!opened && machineKey->GetData()[0] != 0) {
        opened = DecryptString(machineKey->GetData(), GetMachineKey(), contentKey);
    }
    if (!opened) {
        CV_THROW(xSettingsPasswordInvalid, "Bad user or machine key");
    }
    CStr document;
    if (!DecryptString(data->GetData(), contentKey, document)) {
        CV_THROW(xSettingsPasswordInvalid, "Bad settings decryption key");
    }
    text = document;
}

CStr Wrap(const CStr& text, int securityFlags, const CStr& userKey)
{
    CStr contentKey = RandomHexText(32);
    VXMLDoc wrapper;
    VXMLElement* root = wrapper.AddElement(nullptr, kWrapperRoot, nullptr, nullptr);
    CStr sealedForUser;
    if ((securityFlags & kSecurityProtectWithUserKey) != 0) {
        sealedForUser = EncryptString(contentKey, userKey);
    }
    CStr sealedForMachine;
    if ((securityFlags & kSecurityProtectWithMachineKey) != 0) {
        sealedForMachine = EncryptString(contentKey, GetMachineKey());
    }
    root->AddChild(kWrapperUserKey, sealedForUser.IsEmpty() ? nullptr : sealedForUser.GetString(), nullptr);
    root->AddChild(kWrapperMachineKey, sealedForMachine.IsEmpty() ? nullptr : sealedForMachine.GetString(), nullptr);
    root->AddChild(kWrapperData, EncryptString(text, contentKey), nullptr);
    return wrapper.Encode();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void VelmorConfigFile::SetLastConfigFileName(const char* fileName)
{
    if (fileName == nullptr) {
        CV_THROW(xAssertFailed, "fileName != NULL");
    }
    std::string name(fileName, strnlen(fileName, kMaxFileNameLength));
    std::lock_guard<std::mutex> lock(stateLock);
    lastConfigFileName = name;
}

CStr VelmorConfigFile::GetLastConfigFileName()
{
    std::lock_guard<std::mutex> lock(stateLock);
    return CStr(lastConfigFileName.c_str());
}

void VelmorConfigFile::ReplaceFileWithText(const char* path, const CStr& text)
{
    ReplaceFile(path, text);
}

bool VelmorConfigFile::ReadFileText(const char* path, CStr& text)
{
    return ReadWholeFile(path, text);
}

void VelmorConfigFile::SetLegacyProtectionKey(const char* key)
{
    std::lock_guard<std::mutex> lock(stateLock);
    legacyProtectionKey = key != nullptr ? key : "";
}

void VelmorConfigFile::SetSaveHookForTesting(SaveHook hook)
{
    std::lock_guard<std::mutex> lock(stateLock);
    saveHook = hook;
}

namespace {

CStr DocumentText(BaseConfigFile* config, ShouldAllowUserInteraction interaction, bool protectKey)
{
    CV_ASSERT(config != nullptr);
    VXMLDoc document;
    VXMLElement* root = document.AddElement(nullptr, kDocumentRoot, nullptr, nullptr);
    CStr key = config->configEncryptionKey.value;
    if (key.NotEmpty()) {
        config->configEncryptionKey.SaveToXML(root, nullptr, !protectKey, interaction);
    }
    config->SaveToXML(root, key);
    return document.Encode();
}

CStr WrapWhenAsked(const CStr& text, BaseConfigFile* config)
{
    int flags = config->GetSecurityFlags();
    if ((flags & (kSecurityProtectWithUserKey | kSecurityProtectWithMachineKey)) == 0) {
        return text;
    }
    return Wrap(text, flags, config->GetUserKey());
}

// A document that would not load again would leave the service without settings: it is
// checked by reading it back before it is written over the settings file.
void EnsureReadable(const CStr& document)
{
    VXMLDoc check;
    if (check.ParseDocument(document, false) != 1) {
        CV_THROW_FORMAT(xInvalidSettingsData,
                        "The settings hold text that cannot be stored in the settings file (%s); the file was left "
                        "as it was.",
                        check.GetErrorString());
    }
}

}  // namespace

CStr VelmorConfigFile::SaveConfigToBuffer(BaseConfigFile* config, ShouldAllowUserInteraction interaction,
                                          bool protectKey, bool allowWrapper)
{
    CStr text = DocumentText(config, interaction, protectKey);
    return allowWrapper ? WrapWhenAsked(text, config) : text;
}

void VelmorConfigFile::SaveConfigToFile(const char* name, BaseConfigFile* config,
                                        ShouldAllowUserInteraction interaction)
{
    bool inApplicationFolder = false;
    CStr path = CVConfiguration::ConfigurationFilePath(name, inApplicationFolder);
    SetLastConfigFileName(path);
    CStr document = DocumentText(config, interaction, false);
    EnsureReadable(document);
    ReplaceFile(path, WrapWhenAsked(document, config));
}

bool VelmorConfigFile::LoadConfigFromBuffer(const CStr& text, BaseConfigFile* config, const char* password,
                                            bool ignoreKeyErrors, int flags)
{
    CV_ASSERT(config != nullptr);
    CStr work = text;
    if (work.StartsWith(kLegacyPrefix)) {
        work = OpenLegacyProtectedText(work, password);
    } else {
        OpenWrapper(work, password);
    }

    VXMLDoc document;
    int status = document.ParseDocument(work, false);
    if (status == 0) {
        CV_THROW_FORMAT(xCorruptedSettingsData, "Error parsing settings file: %s", document.GetErrorString());
    }
    VXMLElement* root = document.GetRootElement();
    if (status != 1 || root == nullptr) {
        return false;
    }

    try {
        config->configEncryptionKey.LoadFromXML(root, nullptr, flags);
    } catch (CVException& e) {
        if (!ignoreKeyErrors) {
            CV_RETHROW(e);
        }
        VELMOR_DEBUG_PRINT(3, "The settings key could not be read; loading goes on without it.");
    }
    CStr key = config->configEncryptionKey.value;
    config->LoadFromXML(root, key, flags);
    return true;
}

bool VelmorConfigFile::LoadConfigFromFile(const char* name, BaseConfigFile* config, const char* password,
                                          bool ignoreKeyErrors)
{
    bool inApplicationFolder = false;
    CStr path = CVConfiguration::ConfigurationFilePath(name, inApplicationFolder);
    SetLastConfigFileName(path);
    RemoveStaleTemporaries(ReplacementTarget(path));
    CStr text;
    if (!ReadWholeFile(path, text)) {
        if (errno == ENOENT || !settings_host::FileExists(path)) {
            return false;
        }
        CV_THROW(xSettingsDataPermissions, path);
    }
    if (LoadConfigFromBuffer(text, config, password, ignoreKeyErrors, kConfigLoadRenumber)) {
        return true;
    }
    VELMOR_DEBUG_PRINT(3, "Invalid configuration file format: %s", path.GetString());
    return false;
}

GlobalConfig* VelmorConfigFile::LoadGlobalConfigFromFile(const char* password, bool ignoreKeyErrors, const char* name)
{
    std::unique_ptr<GlobalConfig> config(new GlobalConfig);
    try {
        if (!LoadConfigFromFile(name, config.get(), password, ignoreKeyErrors)) {
            return nullptr;
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    return config.release();
}

// A copy is written to a private temporary file and then linked to its name, which fails
// rather than overwrite a copy that appeared meanwhile: the next number is tried then. So a
// backup name never holds a partial copy, and no copy is ever replaced or removed.
void VelmorConfigFile::BackupConfigFile(const char* name)
{
    CV_ASSERT(name != nullptr);
    bool inApplicationFolder = false;
    CStr source = CVConfiguration::ConfigurationFilePath(name, inApplicationFolder);
    if (!settings_host::FileExists(source)) {
        return;
    }
    CStr content;
    if (!ReadWholeFile(source, content)) {
        CV_THROW(xConfigBackupFailed, "Unable to backup configuration file");
    }
    for (int number = 0; number < kMaxBackupNumber; ++number) {
        CStr backupName;
        backupName.Format("%s-backup-%d", name, number);
        CStr candidate = CVConfiguration::ConfigurationFilePath(backupName, inApplicationFolder);
        if (settings_host::FileExists(candidate)) {
            continue;
        }
        // A copy killed before it was linked left its temporary beside this very name.
        RemoveStaleTemporaries(candidate.GetString());
        TemporaryFile temporary;
        if (!temporary.Create(candidate.GetString()) ||
            !temporary.WriteAndSync(content.GetString(), content.GetLength())) {
            CV_THROW(xConfigBackupFailed, "Unable to backup configuration file");
        }
        if (link(temporary.Path().c_str(), candidate) == 0) {
            SyncFolder(FolderOf(candidate.GetString()));
            return;
        }
        if (errno != EEXIST) {
            CV_THROW(xConfigBackupFailed, "Unable to backup configuration file");
        }
    }
    CV_THROW(xConfigBackupFailed, "Unable to backup configuration file");
}

void VelmorConfigFile::CleanConfigurationOptions(GlobalConfig* config)
{
    if (!config->SyncFoldersAllowed()) {
        config->enableSync.value = false;
    }
    // Only the bits that wrap the settings file are dropped; the others (the monitor password
    // among them) are settings the user chose and must survive every load and save.
    config->securityFlags.value &= ~(kSecurityProtectWithUserKey | kSecurityProtectWithMachineKey);
    for (BucketConfig* disk = config->buckets.BeginIteration(); disk != nullptr;
         disk = config->buckets.NextItem(disk)) {
        CleanConfigurationOptions(disk);
    }
}

void VelmorConfigFile::CleanConfigurationOptions(BucketConfig* disk)
{
    if (!disk->DriveMappingAllowed()) {
        disk->networkDrive.Clear(PlatformMac);
        disk->networkDrive.Clear(PlatformWindows);
        disk->networkDrive.Clear(PlatformLinux);
    }
    if (!disk->SyncFoldersAllowed()) {
        disk->syncConfig.Clear(true);
    }
    bool vaultJobsForbidden = !disk->BackupAllowed();
    bool fileJobsForbidden = vaultJobsForbidden || !disk->SimpleBackupAllowed();
    BackupJobConfig* cursor = nullptr;
    for (BackupJobConfig* job = disk->backupJobs.BeginRemovalIteration(cursor); job != nullptr;
         job = disk->backupJobs.NextRemovalIteration(cursor)) {
        BackupJobType type = job->backupJobType.Get();
        if ((type == BackupJobTypeFileByFile && fileJobsForbidden) ||
            (type == BackupJobTypeVault && vaultJobsForbidden)) {
            disk->backupJobs.Remove(job);
            delete job;
        } else {
            CleanConfigurationOptions(job);
        }
    }
}

void VelmorConfigFile::CleanConfigurationOptions(BackupJobConfig*) {}
