// The root certificates that every outgoing TLS connection trusts, and the loader that puts them
// into each new TLS context of the HTTP client.
//
// The built-in list is the platform's bundle of public certificate-authority roots
// (/etc/ssl/certs/ca-certificates.crt from Debian's ca-certificates), read once per process
// and split into its PEM certificates. libcurl's own default store is not used: the client
// trusts exactly this list. Tests add their test certificate authority through
// SetTestAuthority; the program never does.
//
// Not the HTTP client itself (VelmorHTTP.h) and not a certificate store for servers.
//
// Threads: any thread; the list is read and replaced under one lock and each context gets its
// own snapshot of it.
#pragma once

#include "CStrMgr.h"

class VelmorTrustedRoots {
public:
    // The certificate loader: adds every root of the list (built-in, then the test authority;
    // each parsed once, when its list is read or set) to the context's certificate store
    // (sslContext is an OpenSSL SSL_CTX*). Returns 0, or libcurl's 77
    // (CURLE_SSL_CACERT_BADFILE) when a certificate of the list does not parse ("Error loading
    // cert number %d from ca: %s"), the store refuses one ("Error adding cert number %d to
    // stores: %s") or the bundle could not be read; those lines go to the debug sink at level 3.
    static int AddToContext(void* sslContext);

    // The number of certificates in the built-in list (reads it when not yet read).
    static int BuiltInCount();

    // Tests only: a PEM certificate (or several) trusted in addition to the built-in list;
    // null or empty: none.
    static void SetTestAuthority(const char* pem);
    // Tests only: read the built-in list from this file instead (null: the platform's bundle);
    // the file is read at the next use.
    static void SetBundleFileForTesting(const char* path);

    // The platform's bundle.
    static const char* const kSystemBundleFile;
};
