// ServerSideSettings: the small options document "/options.txt" that the maker serves from the
// online-check host, through which it steers installed clients without a new release (relay
// gateway and signing hosts, the number of relay servers, the storage offered first, vault
// maintenance switches).
//
// Document format (names of options matched without regard to case):
//
//   <options>
//     <gatewayserver>host</gatewayserver>
//     <s3velmorservercount>40</s3velmorservercount>
//     ...
//   </options>
//
// A reader asks for one option with its own default. The document is fetched on first use
// (and again once older than the reader's maximum age, unless that is -1); until a fetch
// succeeds every reader gets its default and every read tries to fetch again. Nothing is thrown
// to readers: a failed fetch is only a debug report.
//
// Not the settings file of the service (settings/), and not a cache of other documents.
//
// Threads: any thread. A fetch and the look-ups share one lock, so readers never see a
// document being replaced and two first reads do not both fetch.
#pragma once

#include <cstdint>
#include <memory>

#include "CStrMgr.h"
#include "VFastMutex.h"

class VXMLDoc;

class ServerSideSettings {
public:
    ServerSideSettings();
    ~ServerSideSettings();
    ServerSideSettings(const ServerSideSettings&) = delete;
    ServerSideSettings& operator=(const ServerSideSettings&) = delete;

    // The process-wide instance.
    static ServerSideSettings& Instance();

    // The option's text, or defaultValue when there is no document or no such option. proxy is
    // the client's packed proxy text (null or empty: direct); maxAgeSeconds -1 keeps a fetched
    // document for the process's life.
    CStr GetSetting(const char* name, const char* defaultValue, const char* proxy, int maxAgeSeconds);
    // Fetches the document (up to 5 attempts) and, when it arrives, replaces the one held; a
    // body that is not XML gives an empty document (every option takes its default).
    void LoadSettings(const char* proxy);

    // The option's text in a parsed document text, or defaultValue: the reading rule of
    // GetSetting without the fetch. For tests and the fuzz target.
    static CStr LookupSetting(const char* documentText, const char* name, const char* defaultValue);

    // Tests only: forgets the document, as at start.
    void ResetForTesting();

private:
    CStr LookupLocked(const char* name, const char* defaultValue) const;

    VFastMutex lock;
    std::unique_ptr<VXMLDoc> document;
    int64_t loadedTime;
};
