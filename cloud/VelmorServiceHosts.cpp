// The host names of the maker's services, as settings.
#include "VelmorServiceHosts.h"

#include "CVException.h"
#include "VFastMutex.h"

namespace {

// Indexed by VelmorServiceHost, so the order must follow the enum's values: entry 0 is the online
// check, entry 10 the update feed. A service added to the enum without a name here would leave a
// null pointer at the end.
const char* const kDefaultHosts[ServiceHostCount] = {
    "online.corvane.net", "sign.corvane.net",   "notifex.corvane.net", "account.corvane.net",
    "lsplus.corvane.net", "gsplus.corvane.net", "plus.corvane.net",    "euplus.corvane.net",
    "gateway.corvane.net", "download.corvane.net", "update.corvane.net",
};

struct HostTable {
    VFastMutex lock;
    CStr hosts[ServiceHostCount];
    bool set[ServiceHostCount] = {};
};

HostTable& Table()
{
    static HostTable* table = new HostTable();  // never destroyed: read by threads ending at exit
    return *table;
}

void CheckService(VelmorServiceHost service)
{
    CV_ASSERT(service >= 0 && service < ServiceHostCount);
}

}  // namespace

CStr GetServiceHost(VelmorServiceHost service)
{
    CheckService(service);
    HostTable& table = Table();
    VAutoMutex scope(&table.lock);
    // The returned CStr is built before scope releases the lock, so a concurrent SetServiceHost
    // cannot change the entry in between.
    return table.set[service] ? table.hosts[service] : CStr(kDefaultHosts[service]);
}

void SetServiceHost(VelmorServiceHost service, const char* host)
{
    CheckService(service);
    HostTable& table = Table();
    VAutoMutex scope(&table.lock);
    // This flag alone decides between setting and default, so a null or empty host needs no copy
    // of the default.
    table.set[service] = host != nullptr && *host != 0;
    table.hosts[service] = table.set[service] ? host : "";
}

const char* GetDefaultServiceHost(VelmorServiceHost service)
{
    CheckService(service);
    return kDefaultHosts[service];
}
