// ProxyPageSettings: the proxy page's fields against the packed proxy string.
#include "ProxyPageSettings.h"

const ProxyTypeEntry kProxyTypeEntries[] = {
    {"HTTP/1.1", ProxyTypeHTTP},   {"HTTP/1.0", ProxyTypeHTTP10}, {"SOCKS4", ProxyTypeSOCKS4},
    {"SOCKS4A", ProxyTypeSOCKS4A}, {"SOCKS5", ProxyTypeSOCKS5},   {"SOCKS5 (send hostnames)", ProxyTypeSOCKS5HN},
};
const int kProxyTypeEntryCount = static_cast<int>(sizeof(kProxyTypeEntries) / sizeof(kProxyTypeEntries[0]));

int ProxyTypeEntryIndex(ProxyType type)
{
    for (int i = 0; i < kProxyTypeEntryCount; ++i) {
        if (kProxyTypeEntries[i].type == type) {
            return i;
        }
    }
    return 0;
}

CStr PackedProxyFromFields(const ProxyPageFields& fields)
{
    ConfigProxyServer proxy("proxyServer");
    proxy.proxyServer.Set(fields.server);
    proxy.userName.Set(fields.userName);
    proxy.password.Set(fields.password);
    proxy.enabled.Set(fields.server.NotEmpty());
    const int entry = fields.typeEntry >= 0 && fields.typeEntry < kProxyTypeEntryCount ? fields.typeEntry : 0;
    proxy.proxyType.Set(kProxyTypeEntries[entry].type);
    return proxy.GetPackedString();
}

bool ProxyFieldsFromPacked(const CStr& packed, ProxyPageFields& fields)
{
    ConfigProxyServer proxy("proxyServer");
    proxy.FromPackedString(packed);
    if (!proxy.enabled.value) {
        return false;
    }
    fields.server = proxy.proxyServer.value;
    fields.userName = proxy.userName.value;
    fields.password = proxy.password.value;
    fields.typeEntry = ProxyTypeEntryIndex(proxy.proxyType.Get());
    return true;
}
