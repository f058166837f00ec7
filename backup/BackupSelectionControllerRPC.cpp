// The default object's creation method of the backup-selection controller (see the header).
#include "BackupSelectionControllerRPC.h"

#include <memory>

#include "BackupSelectionController.h"
#include "VXRDispatcher.h"

bool HandleBackupSelectionControllerCreate(VXRDispatcher* dispatcher, VXRMethodCall* call, VXRMethodResponse* response)
{
    if (call->GetMethodName().Compare("backupsel.Create") != 0) {
        return false;
    }
    std::unique_ptr<BackupSelectionController> controller(new BackupSelectionController);
    int handle = dispatcher->RegisterCallable(controller.get());
    // The dispatcher holds it from here; "backupsel.Delete" ends its life.
    controller.release();
    response->AddParam("objectHandle", handle);
    return true;
}
