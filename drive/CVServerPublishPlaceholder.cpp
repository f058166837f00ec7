// Stands in for the public file-sharing handler until the sharing code is part of the library:
// publish requests are answered 501. The sharing code defines CVClient::HandlePublishFiles
// itself; this file goes when it does (a second definition fails the link).
#include "CVServer.h"

bool CVClient::HandlePublishFiles() {
    SendError(501, "Public file sharing is not available");
    return true;
}
