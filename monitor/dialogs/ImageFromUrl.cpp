// ImageFromUrl: one GET over HTTPS, the image type taken from the answer's Content-Type.
#include "ImageFromUrl.h"

#include <strings.h>

#include <cstring>

#include "CVException.h"
#include "CVExceptionReport.h"
#include "ImageFromVpm.h"
#include "VelmorDebug.h"
#include "VelmorHTTP.h"

namespace {

constexpr int kLowSpeedSeconds = 20;
// A chart is a few kilobytes; a larger answer is not the picture asked for.
constexpr int64_t kLargestImageFile = 4 * 1024 * 1024;

wxBitmapType TypeOfContent(const CStr& headers)
{
    CStr value;
    if (!VelmorHTTP::ExtractHeader("Content-Type:", headers, value)) {
        return wxBITMAP_TYPE_PNG;
    }
    const char* text = value;
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    // Media types are compared without case and without parameters ("image/png; q=1").
    size_t length = strcspn(text, "; \t");
    auto is = [&](const char* type) { return length == strlen(type) && strncasecmp(text, type, length) == 0; };
    if (is("image/jpeg")) {
        return wxBITMAP_TYPE_JPEG;
    }
    if (is("image/gif")) {
        return wxBITMAP_TYPE_GIF;
    }
    return wxBITMAP_TYPE_PNG;
}

}  // namespace

wxImage ImageFromUrl(const char* url, const char* proxy)
{
    try {
        VelmorHTTP http;
        http.SetProxyServer(proxy);
        http.SetMaxBodyInMemory(kLargestImageFile);
        CStr host;
        CStr path;
        bool https = true;
        if (!VelmorHTTP::SplitURL(url, host, path, https)) {
            CV_THROW(xInvalidHTTPRequest, "The picture's address is not an http or https URL.");
        }
        VelmorHTTPResult result;
        http.Get(result, true, host, path, nullptr, kLowSpeedSeconds);
        // An error page is no picture, whatever its Content-Type claims.
        if (!result.IsSuccess()) {
            throw CVException(xHTTPBadResult, __FILE__, __LINE__, "ImageFromUrl", "xHTTPBadResult",
                              "The picture could not be fetched.", result.status, result.headers, result.body);
        }
        wxImage image;
        if (!TryLoadImage(static_cast<const char*>(result.body), result.body.GetLength(),
                          TypeOfContent(result.headers), image)) {
            CV_THROW(xHTTPBadResult, "The answer is not a picture this program can show.");
        }
        return image;
    } catch (CVException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "ImageFromUrl");
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to load image from: %s", url);
    }
    return BlankImage();
}
