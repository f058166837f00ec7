// The methods of the service's default RPC object that create the objects of the
// backup-selection model. The default object (the service's own) hands every call it does not
// serve itself to these functions in turn; each answers the one method it owns and says
// whether it did. The created object is registered with the dispatcher, which then routes the
// monitor's calls to it by the handle answered, until the object's own "Delete" method.
//
// Called on the thread that serves the monitor's calls, one call at a time.
#pragma once

class VXRDispatcher;
class VXRMethodCall;
class VXRMethodResponse;

// "bjo.Create": reads "configuration" (a backup job as XML), makes a stand-alone backup job
// oracle over it, registers it and answers its "objectHandle" (int). A missing or mistyped
// parameter or a job that does not parse throws xXMLParseFailed, and nothing is registered.
// False, with nothing done, for any other method name.
bool HandleBackupJobOracleCreate(VXRDispatcher* dispatcher, VXRMethodCall* call, VXRMethodResponse* response);
