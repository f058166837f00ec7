// The server-side options document: fetch with its own short retry rule, and look-up.
#include "ServerSideSettings.h"

#include <cstring>

#include "VelmorDebug.h"
#include "VelmorHTTP.h"
#include "VelmorServiceHosts.h"
#include "VelmorTime.h"
#include "VelmorXML.h"

namespace {

// Holds one parsed options document for the process and answers look-ups from it, fetching it
// inside the first read that needs it. A read takes the lock, decides whether the held copy is
// missing or too old, fetches if so, and then looks the option up in whatever is held. The load
// time doubles as the "have a document" flag: 0 means none. A failed fetch changes neither the
// document nor the time, so an older copy goes on answering and the next read that finds it too
// old tries again.
const int kAttempts = 5;

// The element of an option in a document, or null.
VXMLElement* FindOption(const VXMLDoc& document, const char* name)
{
    // A backslash separates path steps, so a name containing one would reach into nested elements
    // instead of naming an option.
    if (name == nullptr || *name == 0 || strchr(name, '\\') != nullptr) {
        return nullptr;
    }
    CStr path;
    path.Format("options\\%s", name);
    return document.GetElementByPath(path);
}

}  // namespace

ServerSideSettings::ServerSideSettings() : document(new VXMLDoc()), loadedTime(0) {}

ServerSideSettings::~ServerSideSettings() = default;

ServerSideSettings& ServerSideSettings::Instance()
{
    static ServerSideSettings instance;
    return instance;
}

CStr ServerSideSettings::GetSetting(const char* name, const char* defaultValue, const char* proxy, int maxAgeSeconds)
{
    VAutoMutex scope(&lock);
    // With a maximum age of 60, a document loaded at time 1000 still serves at 1060 and is fetched
    // again from 1061 on.
    if (loadedTime == 0 || (maxAgeSeconds != -1 && Now() - loadedTime > maxAgeSeconds)) {
        LoadSettings(proxy);
    }
    if (loadedTime == 0) {
        return CStr(defaultValue);
    }
    return LookupLocked(name, defaultValue);
}

CStr ServerSideSettings::LookupLocked(const char* name, const char* defaultValue) const
{
    VXMLElement* option = FindOption(*document, name);
    if (option == nullptr) {
        return CStr(defaultValue);
    }
    // The text is copied while the caller holds the lock; the element belongs to the document,
    // which a later load destroys.
    return CStr(option->GetData());
}

void ServerSideSettings::LoadSettings(const char* proxy)
{
    // GetSetting calls this with the lock already held, so the mutex has to let the same thread
    // take it twice. Other readers wait for as long as the fetch lasts.
    VAutoMutex scope(&lock);
    VelmorHTTP http;
    if (proxy && *proxy) {
        http.SetProxyServer(proxy);
    }
    CStr host = GetServiceHost(ServiceHostOnlineCheck);
    VelmorHTTPResult result;
    try {
        for (int attempt = 1; attempt <= kAttempts; ++attempt) {
            bool lastAttempt = attempt == kAttempts;
            try {
                http.Get(result, true, host, "/options.txt", nullptr, 20);
            } catch (CVException& e) {
                if (e.IsConnectionException() && !lastAttempt && result.bytesSent == 0 && result.bytesReceived == 0) {
                    // The pause grows with the attempt: 0, 1, 2 and 3 seconds after attempts 1 to
                    // 4. A 5xx answer is retried without a pause.
                    HTTPSleepMs(static_cast<unsigned>(attempt - 1) * 1000);
                    continue;
                }
                CV_RETHROW(e);
            }
            if (result.status >= 500 && result.status <= 599 && !lastAttempt && result.bytesSent == 0) {
                continue;
            }
            if (!result.IsSuccess()) {
                throw CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult",
                                  "Unable to fetch the server-side options", result.status, result.headers,
                                  result.body);
            }
            break;
        }
        std::unique_ptr<VXMLDoc> fetched(new VXMLDoc());
        if (fetched->ParseDocument(result.body, false) != 1) {
            // What did parse is not trusted: every option takes its default.
            VELMOR_DEBUG_PRINT(4, "The server-side options are not a valid document: %s", fetched->GetErrorString());
            fetched.reset(new VXMLDoc());
        }
        document = std::move(fetched);
        // Set for an unparsable body too, so a broken document counts as loaded and is not fetched
        // again before its age runs out.
        loadedTime = Now();
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(e.IsConnectionException() ? 5 : 4, ExceptionWarning, e,
                               "Failed to load backend settings file");
    }
}

CStr ServerSideSettings::LookupSetting(const char* documentText, const char* name, const char* defaultValue)
{
    VXMLDoc parsed;
    if (documentText == nullptr || parsed.ParseDocument(documentText, false) != 1) {
        return CStr(defaultValue);
    }
    // The option points into the local document, so its text is copied out before the function
    // returns.
    VXMLElement* option = FindOption(parsed, name);
    return option ? CStr(option->GetData()) : CStr(defaultValue);
}

void ServerSideSettings::ResetForTesting()
{
    VAutoMutex scope(&lock);
    document.reset(new VXMLDoc());
    loadedTime = 0;
}
