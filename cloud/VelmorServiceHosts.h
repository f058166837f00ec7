// The host names of the maker's services that the client talks to. Each one is a process-wide
// setting with a built-in default, so that tests (and a test deployment) point the client at
// their own servers, on 127.0.0.1 in the tests.
//
// Only names live here; which path each service serves and how it is spoken to belong to the
// client of that service. Any thread may read or set a host; a request that has already taken
// a host keeps it.
#pragma once

#include "CStrMgr.h"

enum VelmorServiceHost {
    // The online-check host: "/check.txt" (VelmorOnlineCheck.h) and the server-side options
    // "/options.txt" (ServerSideSettings.h).
    ServiceHostOnlineCheck = 0,
    // The signing service of storage requests on maker-managed keys, with its bandwidth reports
    // and bucket-list reloads (RemoteRequestSigner.h). The server-side option "signingserver"
    // overrides it.
    ServiceHostSigning = 1,
    // The push-notification service (NotifexClientSingleton.h).
    ServiceHostNotifex = 2,
    // The account web service: login, online disks, storage accounts, file shares
    // (VelmorWebServices.h).
    ServiceHostAccount = 3,
    // The relay hosts a disk gets when the account service names none for it: one for
    // Loftstore disks, one for Google storage disks, one for every other disk.
    ServiceHostRelayLoftstore = 4,
    ServiceHostRelayGoogle = 5,
    ServiceHostRelayDefault = 6,
    // The European relay host: a disk whose relay host begins with "eu" is sent here.
    ServiceHostRelayEurope = 7,
    // The messaging gateway through which the service and the monitors of an account reach each
    // other ("/gateway/receive", "/gateway/send"; CVGatewayConnection). The server-side option
    // "gatewayserver" overrides it.
    ServiceHostGateway = 8,
    // The download service: the page templates of public file sharing (drive/CVPublish.h).
    ServiceHostDownload = 9,
    // The update feed: "/updatecheck.aspx" answers with the newest build (manager/VelmorUpdater.h).
    ServiceHostUpdate = 10,
    ServiceHostCount
};

// The host (name, optionally ":port") in force for a service.
CStr GetServiceHost(VelmorServiceHost service);
// Sets a service's host; null or empty puts the built-in default back.
void SetServiceHost(VelmorServiceHost service, const char* host);
// The built-in default of a service.
const char* GetDefaultServiceHost(VelmorServiceHost service);
