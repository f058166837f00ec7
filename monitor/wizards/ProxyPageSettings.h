// ProxyPageSettings: what the proxy page of the first-time wizard does without a window. The
// page's fields (server, user name, password and the entry of its type list) map onto the
// wizard's packed proxy string and back.
//
// The packed string is the settings' own form (ConfigProxyServer): "" for a direct connection,
// "scheme://server", or "scheme://user:password@server". The type is kept: the page offers
// SOCKS as well as HTTP proxies.
//
// Threads: any.
#pragma once

#include "CStrMgr.h"
#include "CVConfiguration.h"

// The proxy type list's entries in their order, with the type each stands for.
struct ProxyTypeEntry {
    const char* label;
    ProxyType type;
};
extern const ProxyTypeEntry kProxyTypeEntries[];
extern const int kProxyTypeEntryCount;
// The list index of a type; 0 ("HTTP/1.1") for a value outside the list.
int ProxyTypeEntryIndex(ProxyType type);

struct ProxyPageFields {
    CStr server;
    CStr userName;
    CStr password;
    int typeEntry = 0;  // index into kProxyTypeEntries
};

// The packed string of the fields, taken as typed: "" when the server is empty; a password
// without a user name is dropped.
CStr PackedProxyFromFields(const ProxyPageFields& fields);
// The fields of a packed string; false (fields untouched) for "", which names no proxy.
bool ProxyFieldsFromPacked(const CStr& packed, ProxyPageFields& fields);
