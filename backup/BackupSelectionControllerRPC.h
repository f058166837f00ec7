// The method of the service's default RPC object that creates a backup-selection controller
// for the monitor's selection dialog. The default object hands every call it does not serve
// itself to the creation methods in turn (BackupSelectionRPC.h holds the oracle's); each
// answers the one method it owns and says whether it did.
//
// Called on the thread that serves the monitor's calls, one call at a time.
#pragma once

class VXRDispatcher;
class VXRMethodCall;
class VXRMethodResponse;

// "backupsel.Create": makes an empty controller, registers it with the dispatcher and answers
// its "objectHandle" (int); the monitor then calls "backupsel.Init" and the other methods on
// that handle, until "backupsel.Delete". False, with nothing done, for any other method name.
bool HandleBackupSelectionControllerCreate(VXRDispatcher* dispatcher, VXRMethodCall* call, VXRMethodResponse* response);
