// Pictures fetched over HTTPS from a chart service (a fake on loopback): the picture of a good
// answer, and a blank 16 by 16 image, never an exception or a message box, for everything else.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <wx/log.h>
#include <wx/mstream.h>

#include "DialogsTestSupport.h"
#include "FakeService.h"
#include "ImageFromUrl.h"
#include "VelmorEncoding.h"
#include "VelmorHTTP.h"
#include "VelmorTrustedRoots.h"

namespace {

using corvane_test::FakeService;

// Encodes each pixel's position in its colour, so a test can tell which pixel it reads. The PNG
// writer must be registered first. With these factors a byte holds columns up to 8 and rows up to
// 12; the largest picture used here is 6 by 4.
std::string Png(int width, int height)
{
    wxImage image(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image.SetRGB(x, y, 30 * x, 20 * y, 7);
        }
    }
    wxMemoryOutputStream out;
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and so
    // do not compile in a function that returns a string.
    EXPECT_TRUE(image.SaveFile(out, wxBITMAP_TYPE_PNG));
    std::string bytes(out.GetSize(), '\0');
    out.CopyTo(&bytes[0], bytes.size());
    return bytes;
}

// A PNG whose header announces a picture of 100000 by 100000 pixels.
std::string HugePngHeader()
{
    std::string png = Png(2, 2);
    // The number 100000 is 0x000186a0, stored with its most significant byte first as PNG
    // requires.
    const unsigned char side[4] = {0x00, 0x01, 0x86, 0xa0};
    // A PNG starts with an 8-byte signature, then the first chunk's 4-byte length and 4-byte name,
    // which puts the width at offset 16 and the height at offset 20. Replacing four bytes by four
    // keeps the rest in place.
    png.replace(16, 4, reinterpret_cast<const char*>(side), 4);
    png.replace(20, 4, reinterpret_cast<const char*>(side), 4);
    return png;
}

std::string Base64(const std::string& bytes)
{
    // The length is passed explicitly because the bodies are binary and PNG data contains zero
    // bytes.
    return static_cast<const char*>(Base64EncodeStr(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                    static_cast<int>(bytes.size()), kBase64Pad, kBase64Char62,
                                                    kBase64Char63));
}

std::string Route(const std::string& path, int status, const std::string& contentType, const std::string& body)
{
    // The JSON is joined from plain strings without escaping, so the path and content type must
    // not contain quotes or backslashes. The body may hold anything, as it travels in Base64.
    return "{\"path\": \"" + path + "\", \"status\": " + std::to_string(status) +
           ", \"headers\": {\"Content-Type\": \"" + contentType + "\"}, \"body_base64\": \"" + Base64(body) + "\"}";
}

class ImageFromUrlTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { VelmorHTTP::GlobalInit(); }

    void SetUp() override
    {
        // Comes before the routes because Png() needs the registered handler to write its
        // pictures.
        dialogs_test::RegisterPngReader();
        // The fake signs with its own authority, so this has to be in place before a test fetches
        // a picture over HTTPS.
        VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
        const std::string html = "<html><head><title>Not Found</title></head><body>no chart</body></html>";
        // "/chart-plain" varies the letter case of the type and adds a parameter. "/png-in-error"
        // and "/as-jpeg" send the same good picture as "/chart", so only the status or the
        // announced type can be the reason for refusing them.
        fake.SetRoutes("[" + Route("/chart", 200, "image/png", Png(6, 4)) + ", " +
                       Route("/chart-plain", 200, "Image/PNG; charset=binary", Png(6, 4)) + ", " +
                       Route("/error-page", 200, "text/html", html) + ", " +
                       Route("/missing", 404, "text/html", html) + ", " +
                       Route("/png-in-error", 500, "image/png", Png(6, 4)) + ", " +
                       Route("/as-jpeg", 200, "image/jpeg", Png(6, 4)) + ", " +
                       Route("/huge", 200, "image/png", HugePngHeader()) + "]");
    }
    // The test authority is set outside the fixture, so it is reset here to keep it from reaching
    // later tests.
    void TearDown() override { VelmorTrustedRoots::SetTestAuthority(nullptr); }

    std::string Url(const std::string& scheme, const std::string& path)
    {
        return scheme + "://" + fake.HostPort() + path;
    }

    // GoogleTest builds a new fixture object for each test, so each test has its own service and a
    // request record that starts empty.
    FakeService fake;
};

// A failed ASSERT leaves only this function, not the calling test. Inside the loop it stops at the
// first byte that is not zero instead of reporting up to 768 of them.
void ExpectBlank(const wxImage& image)
{
    ASSERT_TRUE(image.IsOk());
    EXPECT_EQ(16, image.GetWidth());
    EXPECT_EQ(16, image.GetHeight());
    for (int i = 0; i < 16 * 16 * 3; ++i) {
        ASSERT_EQ(0, image.GetData()[i]);
    }
}

TEST_F(ImageFromUrlTest, ChartAnswerDecodesOverHttpsWhateverTheScheme)
{
    for (const char* path : {"/chart", "/chart-plain"}) {
        for (const char* scheme : {"https", "http"}) {
            SCOPED_TRACE(std::string(scheme) + " " + path);
            wxImage image = ImageFromUrl(Url(scheme, path).c_str(), nullptr);
            ASSERT_TRUE(image.IsOk());
            EXPECT_EQ(6, image.GetWidth());
            EXPECT_EQ(4, image.GetHeight());
            // Pixel (3, 1) was written as red 30 * 3 = 90 and green 20 * 1 = 20. Its column and
            // row differ, so swapped coordinates would show.
            EXPECT_EQ(90, image.GetRed(3, 1));
            EXPECT_EQ(20, image.GetGreen(3, 1));
        }
    }
    // The fake speaks TLS only, so the plain "http" URLs above arrived over HTTPS.
    auto requests = fake.Requests();
    // Two paths with two schemes make four fetches and exactly one request each. ASSERT protects
    // the access to requests[0] below.
    ASSERT_EQ(4u, requests.size());
    EXPECT_EQ("GET", requests[0].Get("method"));
    EXPECT_EQ("/chart", requests[0].Get("path"));
}

TEST_F(ImageFromUrlTest, AnythingButAPictureGivesABlankImageAndOneDebugLine)
{
    struct Case {
        const char* what;
        std::string url;
    } cases[] = {
        {"an HTML error page with status 200", Url("https", "/error-page")},
        {"a 404 page", Url("https", "/missing")},
        {"a picture sent with a server error", Url("https", "/png-in-error")},
        {"a picture announced as JPEG (no JPEG reader)", Url("https", "/as-jpeg")},
        {"a PNG header announcing 100000 by 100000 pixels", Url("https", "/huge")},
        {"an ftp URL", "ftp://" + fake.HostPort() + "/chart"},
        {"no scheme", fake.HostPort() + "/chart"},
        {"a closed port", "https://127.0.0.1:9/chart"},
    };
    // Stays active over all the cases, so one check at the end covers every message the toolkit
    // logged.
    dialogs_test::RecordingLog log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new sink for each case makes the count below that case's own.
        dialogs_test::RecordingDebugSink sink;
        ExpectBlank(ImageFromUrl(c.url.c_str(), ""));
        auto reports = sink.Reports();
        ASSERT_EQ(1u, reports.size());
        // The report quotes the URL exactly as the caller passed it, including the ones with
        // another scheme or none.
        EXPECT_EQ("Failed to load image from: " + c.url, reports[0].text);
    }
    // Hands on what the toolkit's log still holds back, so that the check below sees it. The text
    // after the check is evaluated only on failure, so front() is not called on an empty list.
    wxLog::FlushActive();
    EXPECT_TRUE(log.messages.empty()) << log.messages.front();
}

}  // namespace
