// Placeholder until file writing lands: every entry fails.
#include "BlockBackupManager.h"
#include "CVException.h"

void BlockBackupManager::RunFileBackup() { CV_THROW(xAssertFailed, "file writing is not built yet"); }
void BlockBackupManager::StartBulkMetadataBackup(PlatformVersion) { CV_THROW(xAssertFailed, "file writing is not built yet"); }
void BlockBackupManager::WriteBulkMetadata(const char*, int) { CV_THROW(xAssertFailed, "file writing is not built yet"); }
void BlockBackupManager::StartFileBackup() { CV_THROW(xAssertFailed, "file writing is not built yet"); }
void BlockBackupManager::WriteFileData(const char*, int, int64_t) { CV_THROW(xAssertFailed, "file writing is not built yet"); }
void BlockBackupManager::WriteKVMetadata(const char*, const char*) { CV_THROW(xAssertFailed, "file writing is not built yet"); }
