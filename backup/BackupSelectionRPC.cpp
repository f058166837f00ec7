// The default object's creation method of the stand-alone backup job oracle (see the header).
#include "BackupSelectionRPC.h"

#include <memory>

#include "BackupJobOracle.h"
#include "VXRDispatcher.h"

bool HandleBackupJobOracleCreate(VXRDispatcher* dispatcher, VXRMethodCall* call, VXRMethodResponse* response)
{
    if (call->GetMethodName().Compare("bjo.Create") != 0) {
        return false;
    }
    CStr text = call->GetStringParam("configuration");
    std::unique_ptr<BackupJobOracle> oracle(new BackupJobOracle(BackupJobConfig::CreateFromXML(text, nullptr, 0)));
    int handle = dispatcher->RegisterCallable(oracle.get());
    // The dispatcher holds it from here; "bjo.Delete" ends its life.
    oracle.release();
    response->AddParam("objectHandle", handle);
    return true;
}
