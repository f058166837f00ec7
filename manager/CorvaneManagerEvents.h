// CorvaneManagerEvents: the sink to which the engine reports. The background service hands its
// RPC object to CorvaneManager::Create, and that object queues each event for the monitor; in the
// monitor the same interface receives the replayed events. CorvaneManagerDelegate is the second
// object given at creation: it supplies the default proxy server.
//
// The order of the operations is fixed (the monitor replays them by name). All are called on the
// engine's threads; an implementation that touches windows posts to its own thread.
#pragma once

#include <cstdint>

#include "BackupJobEvents.h"
#include "CStrMgr.h"
#include "CVExceptionReport.h"
#include "VelmorPortUnix.h"

class CVException;

// What OnShowConfiguration asks the monitor to show; 0 (the configuration window) is the only
// value used.
enum ShowableConfiguration : int32_t {
    scConfiguration = 0,
};

class CorvaneManagerEvents : public BackupJobEvents {
public:
    ~CorvaneManagerEvents() override = default;

    // OnBackupFileList (from BackupJobEvents) comes first: the sink owns both lists.
    virtual void OnConfigurationChanged() = 0;
    virtual void OnDebugPrint(const char* text) = 0;
    virtual void OnException(ExceptionType type, const CVException& exception, const char* description) = 0;
    virtual void OnClearException(int activity) = 0;
    virtual void OnMapDrive(const char* skipPrefix, int port, const char* localPath, bool localhostDriveMapping) = 0;
    virtual void OnUnmapDrive(const char* localPath) = 0;
    virtual void OnFileSync(const char* path, FileSystemEntity entity, FileSystemOperation operation) = 0;
    virtual void OnRefreshSyncFolderIcon(const char* path) = 0;
    virtual void OnMoveToTrashOrDelete(const char* path) = 0;
    virtual void OnShowConfiguration(ShowableConfiguration sc) = 0;
};

class CorvaneManagerDelegate {
public:
    virtual ~CorvaneManagerDelegate() = default;
    // The default proxy as a packed proxy string (ConfigProxyServer::GetPackedString's form).
    virtual CStr GetDefaultProxyServer() = 0;
};
