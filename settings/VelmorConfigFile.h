// VelmorConfigFile: the service's settings file and the settings documents that carry whole
// configurations between the monitor and the service.
//
// The settings document (XML, as the document model encodes it):
//
//     <?xml version="1.0" encoding="utf-8" ?>
//     <configuration>
//     <configEncryptionKey>KEY</configEncryptionKey>      only when the key is not empty;
//                                                         "PROTECTED:" + key when asked
//     <GlobalConfig>...</GlobalConfig>                    the tree; its "ENCRYPTED:" values
//     </configuration>                                    are enciphered under KEY
//
// The root's name plays no part when loading. When the configuration's "securityFlags" ask for
// it (bit 2: user key, bit 4: machine key), the saved file is wrapped instead:
//
//     <protectedConfig>                                   exact, case-sensitive root name
//     <userKey>EncryptString(contentKey, user key)</userKey>         or no text
//     <machineKey>EncryptString(contentKey, machine key)</machineKey> or no text
//     <configData>EncryptString(document text, contentKey)</configData>
//     </protectedConfig>
//
// with a content key of 32 random hex digits made at every save. An older protected form, a
// text beginning "PROTECT-" whose payload after the first ":" is enciphered under a legacy key
// (plus the settings password for "PROTECT-STARTUP:"), is read when that legacy key has been
// supplied (SetLegacyProtectionKey); no such key is built into the program.
//
// Writing the file: the text goes to a temporary file in the same folder (mode 0600), is
// flushed to the disk and then renamed over the settings file, so a full disk or a crash leaves
// either the old file or the new one, never a cut one. A temporary file that a killed save left
// ("<file>.tmp-XXXXXX", holding the settings key and login ticket) is removed at the next load
// or save of that file; one that a save under way holds, in this process or another, is kept.
// Backup copies ("-backup-N") take the first free number, are made the same way and are never
// removed.
//
// All operations are static. No locks: the service manager calls them under its own mutex.
// Documents hold secrets (the settings key, and in the monitor's documents plain values):
// their texts never go to a log.
#pragma once

#include "CStrMgr.h"
#include "CVConfiguration.h"
#include "VelmorSecurityUtil.h"

// The service's settings file when the manager names no other.
extern const char kDefaultSettingsFileName[];

class VelmorConfigFile {
public:
    // The name of the settings file last loaded or saved (cut to 1023 bytes). A null name
    // throws xAssertFailed "fileName != NULL".
    static void SetLastConfigFileName(const char* fileName);
    static CStr GetLastConfigFileName();

    // The document text of config; wrapped when allowWrapper and the security flags ask for it.
    // protectKey writes the settings key in the "PROTECTED:" form.
    static CStr SaveConfigToBuffer(BaseConfigFile* config, ShouldAllowUserInteraction interaction, bool protectKey,
                                   bool allowWrapper);
    // Resolves the name (CVConfiguration::GetConfigurationFilePath), remembers it, and replaces
    // the file by the (possibly wrapped) document. Throws xFileOpenFailed when the temporary
    // file cannot be created, xFileWriteFailed when it cannot be written, flushed or moved into
    // place, and xInvalidSettingsData when the document would not load again (a value holding a
    // control character); the previous file is then left as it was.
    static void SaveConfigToFile(const char* name, BaseConfigFile* config, ShouldAllowUserInteraction interaction);

    // Loads a document (plain, wrapped or of the older protected form) into config. False when
    // the text holds no document; throws xCorruptedSettingsData for text that is not
    // well-formed XML and xSettingsPasswordInvalid for a protected text that does not open.
    // password opens the "userKey" of a wrapper; with ignoreKeyErrors a failing settings key
    // does not stop the load. flags: kConfigLoadRenumber gives disks, jobs and backup folders
    // fresh ids. A load that fails part-way leaves config partly loaded.
    static bool LoadConfigFromBuffer(const CStr& text, BaseConfigFile* config, const char* password,
                                     bool ignoreKeyErrors, int flags);
    // Resolves and remembers the name, reads the file and loads it with renumbering. False when
    // the file does not exist or holds no settings document; throws xSettingsDataPermissions
    // (message: the path) when it exists but cannot be read.
    static bool LoadConfigFromFile(const char* name, BaseConfigFile* config, const char* password,
                                   bool ignoreKeyErrors);
    // A new GlobalConfig loaded from the file (the caller owns it), or null when there is none.
    static GlobalConfig* LoadGlobalConfigFromFile(const char* password, bool ignoreKeyErrors, const char* name);

    // Copies the settings file to the first free "<name>-backup-N" (N from 0), resolved like the
    // file itself. Nothing happens when the file does not exist; throws xConfigBackupFailed
    // "Unable to backup configuration file" when the copy cannot be made.
    static void BackupConfigFile(const char* name);

    // Removes what the disks' feature restrictions forbid from a tree about to be applied:
    // sync switched off when no disk allows it, no wrapping of the settings file (the other
    // "securityFlags" bits, the monitor password among them, are kept), and per disk the network
    // drive, the sync folders and the forbidden kinds of backup job.
    static void CleanConfigurationOptions(GlobalConfig* config);
    static void CleanConfigurationOptions(BucketConfig* disk);
    static void CleanConfigurationOptions(BackupJobConfig* job);

    // Replaces the file at path (where a symbolic link points, for a link) by text the same
    // safe way as the settings file: temporary file (mode 0600), flush, rename. Throws
    // xFileOpenFailed or xFileWriteFailed; the previous file is then left as it was. For other
    // files of settings kept beside the service's, such as the monitor's own.
    static void ReplaceFileWithText(const char* path, const CStr& text);
    // The whole text of a file into text (appended); false with errno set when it cannot be
    // opened or read.
    static bool ReadFileText(const char* path, CStr& text);

    // The key of the older "PROTECT-" form (null: none, and such texts do not open).
    static void SetLegacyProtectionKey(const char* key);

    // For tests only: called after the temporary file of a save is written and flushed, just
    // before it is renamed over the settings file (null: no hook). A hook that throws makes the
    // save fail as a failed rename would.
    typedef void (*SaveHook)(const char* temporaryPath, const char* finalPath);
    static void SetSaveHookForTesting(SaveHook hook);
};
