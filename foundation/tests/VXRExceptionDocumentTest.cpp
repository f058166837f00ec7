// The exception document, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "CVException.h"
#include "VXRExceptionDocument.h"

namespace {

std::string Bytes(const CStr& s) { return std::string(s.GetString(), s.GetLength()); }

CVException Make(CVExceptionCode code, const char* file, int line, const char* message,
                 const CVException* nested = nullptr)
{
    CVException e(code, file, line, "", GetExceptionCodeName(code), nested, message);
    e.exceptionTime = 1700000000;
    return e;
}

}  // namespace

TEST(VXRExceptionDocumentTest, SingleExceptionWithEmptyFields)
{
    CVException e = Make(xFileNotFound, "/src/disk/File.cpp", 42, "File not found.");
    EXPECT_EQ("<exception><params>"
              "<param type=\"int\" name=\"code\" value=\"19\" />"
              "<param type=\"string\" name=\"codeString\" value=\"xFileNotFound\" />"
              "<param type=\"string\" name=\"errorDetails\" value=\"File not found.\" />"
              "<param type=\"int\" name=\"exceptionActivityID\" value=\"0\" />"
              "<param type=\"long\" name=\"exceptionTime\" value=\"1700000000\" />"
              "<param type=\"int\" name=\"resultCode\" value=\"0\" />"
              "<param type=\"string\" name=\"headers\" value=\"\" />"
              "<param type=\"string\" name=\"body\" value=\"\" />"
              "<param type=\"string\" name=\"serverCode\" value=\"\" />"
              "<param type=\"string\" name=\"serverMessage\" value=\"\" />"
              "<param type=\"string\" name=\"serverTime\" value=\"\" />"
              "</params><stackFrames>"
              "<frame file=\"/src/disk/File.cpp\" line=\"42\" function=\"\" />"
              "</stackFrames></exception>",
              Bytes(ExceptionToXMLDocument(e)));
}

TEST(VXRExceptionDocumentTest, ChainOfThreeWithTrailAndHTTPFields)
{
    CVException innermost = Make(xHTTPBadResult, "s3.cpp", 10, "Bad result\tfrom \"server\" & co\r\nline 2");
    innermost.resultCode = 404;
    innermost.headers = "HTTP/1.1 404 Not Found\r\nContent-Type: application/xml\r\n";
    innermost.body = "<Error><Code>NoSuchKey</Code></Error>";
    innermost.serverCode = "NoSuchKey";
    innermost.serverMessage = "The key's gone";
    innermost.serverTime = "2026-12-13T08:00:00Z";
    innermost.AddStackTrace("req.cpp", 20, "");
    innermost.AddStackTrace("disk.cpp", 30, "Read");

    CVException middle = Make(xFileReadFailed, "disk.cpp", 40, "Read failed", &innermost);
    middle.exceptionActivityID = -3;
    CVException outer = Make(xFailed, "mgr.cpp", 50, "Restore <failed>", &middle);
    outer.AddStackTrace("rpc.cpp", 60, "");

    const std::string params =
        "<param type=\"string\" name=\"headers\" value=\"\" /><param type=\"string\" name=\"body\" value=\"\" />"
        "<param type=\"string\" name=\"serverCode\" value=\"\" />"
        "<param type=\"string\" name=\"serverMessage\" value=\"\" />"
        "<param type=\"string\" name=\"serverTime\" value=\"\" />";
    const std::string expected =
        "<exception><params>"
        "<param type=\"int\" name=\"code\" value=\"1\" />"
        "<param type=\"string\" name=\"codeString\" value=\"xFailed\" />"
        "<param type=\"string\" name=\"errorDetails\" value=\"Restore &lt;failed>\" />"
        "<param type=\"int\" name=\"exceptionActivityID\" value=\"0\" />"
        "<param type=\"long\" name=\"exceptionTime\" value=\"1700000000\" />"
        "<param type=\"int\" name=\"resultCode\" value=\"0\" />" +
        params +
        "</params><stackFrames>"
        "<frame file=\"mgr.cpp\" line=\"50\" function=\"\" />"
        "<frame file=\"rpc.cpp\" line=\"60\" function=\"\" />"
        "</stackFrames><nestedException>"
        "<exception><params>"
        "<param type=\"int\" name=\"code\" value=\"77\" />"
        "<param type=\"string\" name=\"codeString\" value=\"xFileReadFailed\" />"
        "<param type=\"string\" name=\"errorDetails\" value=\"Read failed\" />"
        "<param type=\"int\" name=\"exceptionActivityID\" value=\"-3\" />"
        "<param type=\"long\" name=\"exceptionTime\" value=\"1700000000\" />"
        "<param type=\"int\" name=\"resultCode\" value=\"0\" />" +
        params +
        "</params><stackFrames>"
        "<frame file=\"disk.cpp\" line=\"40\" function=\"\" />"
        "</stackFrames><nestedException>"
        "<exception><params>"
        "<param type=\"int\" name=\"code\" value=\"9\" />"
        "<param type=\"string\" name=\"codeString\" value=\"xHTTPBadResult\" />"
        "<param type=\"string\" name=\"errorDetails\" "
        "value=\"Bad result&#x9;from &quot;server&quot; &amp; co&#xA;line 2\" />"
        "<param type=\"int\" name=\"exceptionActivityID\" value=\"0\" />"
        "<param type=\"long\" name=\"exceptionTime\" value=\"1700000000\" />"
        "<param type=\"int\" name=\"resultCode\" value=\"404\" />"
        "<param type=\"string\" name=\"headers\" "
        "value=\"HTTP/1.1 404 Not Found&#xA;Content-Type: application/xml&#xA;\" />"
        "<param type=\"string\" name=\"body\" value=\"&lt;Error>&lt;Code>NoSuchKey&lt;/Code>&lt;/Error>\" />"
        "<param type=\"string\" name=\"serverCode\" value=\"NoSuchKey\" />"
        "<param type=\"string\" name=\"serverMessage\" value=\"The key&apos;s gone\" />"
        "<param type=\"string\" name=\"serverTime\" value=\"2026-12-13T08:00:00Z\" />"
        "</params><stackFrames>"
        "<frame file=\"s3.cpp\" line=\"10\" function=\"\" />"
        "<frame file=\"req.cpp\" line=\"20\" function=\"\" />"
        "<frame file=\"disk.cpp\" line=\"30\" function=\"Read\" />"
        "</stackFrames></exception>"
        "</nestedException></exception>"
        "</nestedException></exception>";
    EXPECT_EQ(expected, Bytes(ExceptionToXMLDocument(outer)));
}

TEST(VXRExceptionDocumentTest, NegativeCodeAndControlCharacters)
{
    CVException e = Make(xFailed, "a.cpp", 1, "bell\x07");
    e.code = static_cast<CVExceptionCode>(-5);
    std::string document = Bytes(ExceptionToXMLDocument(e));
    EXPECT_NE(std::string::npos, document.find("name=\"code\" value=\"-5\""));
    EXPECT_NE(std::string::npos, document.find("value=\"bell&amp;#x7;\""));
}
