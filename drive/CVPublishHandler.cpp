// The web server's publish handler: one CVPublishRequest per request (CVPublish.h).
#include "CVPublish.h"
#include "CVPublishManager.h"
#include "CVServer.h"

bool CVClient::HandlePublishFiles()
{
    CVServer* server = Server();
    CVPublishRequest request(*this, GetPublishManager(), server->GetListenPort(), server->GetRandomValue());
    request.Run();
    return true;
}
