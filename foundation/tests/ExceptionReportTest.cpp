// The basic, flat and detailed report texts and the console routines, against literal texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "CVExceptionReport.h"
#include "FoundationTestUtil.h"

using testutil::kSampleTime;
using testutil::ScopedTimeZone;

namespace {

// Two hours east of Greenwich, no daylight saving: kSampleTime reads 10:49:37 on 11/06/94.
const char kZoneEast2[] = "XYZ-2";

std::string Str(const CStr& text)
{
    return std::string(text.GetString(), text.GetLength());
}

CVException MakeFileNotFound()
{
    CVException e(xFileNotFound, "/src/corvane/disk/store", 42, "", "xFileNotFound", nullptr, "no such file");
    e.exceptionTime = kSampleTime;
    return e;
}

// An upload failure that wraps a refused request, thrown on through two places.
CVException MakeUploadChain()
{
    CVException inner(xHTTPBadResult, "cloud/S3Request.cpp", 300, "", "xHTTPBadResult", nullptr,
                      "Request failed (403) Error Code: AccessDenied");
    inner.resultCode = 403;
    inner.headers = "Content-Type: application/xml\nx-amz-id: 1";
    inner.body = "<Error/>";
    inner.serverCode = "AccessDenied";
    inner.serverMessage = "Access Denied";
    inner.exceptionTime = kSampleTime - 3600;

    CVException outer(xFailed, "/src/disk/Upload.cpp", 100, "", "xFailed", &inner, "upload failed");
    outer.AddStackTrace("/src/disk/Queue.cpp", 7, "");
    outer.AddStackTrace("/src/manager/Task.cpp", 55, "");
    outer.exceptionTime = kSampleTime;
    return outer;
}

CVException MakeNotFound404()
{
    CVException e(xHTTPBadResult, "http.cpp", 9, "", "xHTTPBadResult", nullptr, "not found");
    e.resultCode = 404;
    e.exceptionTime = kSampleTime;
    return e;
}

// Captures what the process writes to standard output while it lives.
class StdoutCapture {
public:
    StdoutCapture()
    {
        fflush(stdout);
        m_Saved = dup(STDOUT_FILENO);
        m_File = tmpfile();
        dup2(fileno(m_File), STDOUT_FILENO);
    }
    ~StdoutCapture()
    {
        Restore();
        fclose(m_File);
    }
    std::string Text()
    {
        Restore();
        std::string text;
        rewind(m_File);
        char buffer[4096];
        size_t count;
        while ((count = fread(buffer, 1, sizeof(buffer), m_File)) > 0) {
            text.append(buffer, count);
        }
        return text;
    }

private:
    void Restore()
    {
        if (m_Saved >= 0) {
            fflush(stdout);
            dup2(m_Saved, STDOUT_FILENO);
            close(m_Saved);
            m_Saved = -1;
        }
    }
    int m_Saved = -1;
    FILE* m_File = nullptr;
};

}  // namespace

TEST(ExceptionReportTest, DetailedFormOfOneException)
{
    ScopedTimeZone zone(kZoneEast2);
    CVException e = MakeFileNotFound();
    EXPECT_EQ("Error Details (Corvane 1.0.0 Linux)\n"
              "------------------------\n"
              "Opening cache\n"
              "Exception Code: xFileNotFound (19)\n"
              "Time: 11/06/94 10:49:37 (GMT+2)\n"
              "Detailed Message: no such file\n"
              "Error Location: store:42 \n",
              Str(FormatExceptionDetailed(ExceptionError, &e, "Opening cache")));
}

TEST(ExceptionReportTest, DetailedFormShowsZonesWestOfGreenwichWithTheirSign)
{
    struct Case {
        const char* zone;
        const char* timeLine;
    } cases[] = {
        {"XYZ+5", "Time: 11/06/94 03:49:37 (GMT-5)\n"},
        {"XYZ+1:30", "Time: 11/06/94 07:19:37 (GMT-1)\n"},
        {"UTC0", "Time: 11/06/94 08:49:37 (GMT+0)\n"},
        {"XYZ-5:30", "Time: 11/06/94 14:19:37 (GMT+5)\n"},
    };
    for (const Case& c : cases) {
        ScopedTimeZone zone(c.zone);
        CVException e = MakeFileNotFound();
        e.errorDetails.Empty();
        EXPECT_EQ(std::string("Informational Details (Corvane 1.0.0 Linux)\n"
                              "------------------------\n"
                              "Exception Code: xFileNotFound (19)\n") +
                      c.timeLine + "Error Location: store:42 \n",
                  Str(FormatExceptionDetailed(ExceptionInformational, &e, nullptr)))
            << c.zone;
    }
}

TEST(ExceptionReportTest, DetailedFormOfAChainWithTrailAndServerFields)
{
    ScopedTimeZone zone(kZoneEast2);
    CVException e = MakeUploadChain();
    EXPECT_EQ("Warning Details (Corvane 1.0.0 Linux)\n"
              "------------------------\n"
              "Exception Code: xFailed (1)\n"
              "Time: 11/06/94 10:49:37 (GMT+2)\n"
              "Detailed Message: upload failed\n"
              "Error Location: Upload.cpp:100 \n"
              "   via Queue.cpp:7 \n"
              "   via Task.cpp:55 \n"
              "-- Inner Exception: --\n"
              "Exception Code: xHTTPBadResult (9)\n"
              "Time: 11/06/94 09:49:37 (GMT+2)\n"
              "Detailed Message: Request failed (403) Error Code: AccessDenied\n"
              "Server Error Code: AccessDenied\n"
              "Detailed Server Message: Access Denied\n"
              "HTTP Result Code: 403\n"
              "HTTP Headers:\n"
              "Content-Type: application/xml\n"
              "x-amz-id: 1\n"
              "HTTP Body:\n"
              "<Error/>\n"
              "Error Location: S3Request.cpp:300 \n",
              Str(FormatExceptionDetailed(ExceptionWarning, &e, nullptr)));
}

TEST(ExceptionReportTest, DetailedFormHasTheHttpBlockForABadResultWithoutHeaders)
{
    ScopedTimeZone zone(kZoneEast2);
    CVException e = MakeNotFound404();
    EXPECT_EQ("Error Details (Corvane 1.0.0 Linux)\n"
              "------------------------\n"
              "Exception Code: xHTTPBadResult (9)\n"
              "Time: 11/06/94 10:49:37 (GMT+2)\n"
              "Detailed Message: not found\n"
              "HTTP Result Code: 404\n"
              "HTTP Headers:\n"
              "\n"
              "HTTP Body:\n"
              "\n"
              "Error Location: http.cpp:9 \n",
              Str(FormatExceptionDetailed(ExceptionError, &e, nullptr)));

    // Headers alone bring the block to any code; without them and a server code it stays away.
    CVException withHeaders(xFailed, "a.cpp", 1, "", "xFailed", nullptr, "");
    withHeaders.headers = "X: 1";
    withHeaders.exceptionTime = kSampleTime;
    EXPECT_NE(std::string::npos, Str(FormatExceptionDetailed(ExceptionError, &withHeaders, nullptr))
                                     .find("HTTP Result Code: 0\nHTTP Headers:\nX: 1\nHTTP Body:\n\n"));
    CVException plain(xFailed, "a.cpp", 1, "", "xFailed", nullptr, "");
    plain.body = "ignored without headers";
    EXPECT_EQ(std::string::npos, Str(FormatExceptionDetailed(ExceptionError, &plain, nullptr)).find("HTTP"));
}

TEST(ExceptionReportTest, BasicForm)
{
    CVException e = MakeFileNotFound();
    EXPECT_EQ("xFileNotFound - no such file\n", Str(FormatExceptionBasic(&e)));

    CVException bare(xFileNotFound, "store", 42, "", "xFileNotFound");
    EXPECT_EQ("xFileNotFound\n", Str(FormatExceptionBasic(&bare)));

    CVException chain = MakeUploadChain();
    EXPECT_EQ("xFailed - upload failed\n"
              "xHTTPBadResult - Request failed (403) Error Code: AccessDenied\n",
              Str(FormatExceptionBasic(&chain)));
}

TEST(ExceptionReportTest, FlatFormOfOneException)
{
    ScopedTimeZone zone(kZoneEast2);
    CVException e = MakeFileNotFound();
    EXPECT_EQ("[ERROR]: [Opening cache] [Code: xFileNotFound] [Time: Sun Nov  6 10:49:37 1994] "
              "[Message: no such file] [Location: store:42 |]",
              Str(FormatExceptionFlat(ExceptionError, &e, "Opening cache", true)));
    EXPECT_EQ("[ERROR]: [Code: xFileNotFound] [Time: Sun Nov  6 10:49:37 1994] [Message: no such file] ",
              Str(FormatExceptionFlat(ExceptionError, &e, nullptr, false)));
}

TEST(ExceptionReportTest, FlatFormOfAChainRepeatsTheContextAndListsEachTrail)
{
    ScopedTimeZone zone(kZoneEast2);
    CVException e = MakeUploadChain();
    EXPECT_EQ("[ERROR]: [Uploading] [Code: xFailed] [Time: Sun Nov  6 10:49:37 1994] [Message: upload failed] "
              "[Location: Upload.cpp:100 |Queue.cpp:7 |Task.cpp:55 |]"
              "[ERROR]: [Uploading] [Code: xHTTPBadResult] [Time: Sun Nov  6 09:49:37 1994] "
              "[Message: Request failed (403) Error Code: AccessDenied] "
              "[Server Code: AccessDenied] [Server Message: Access Denied][Location: S3Request.cpp:300 |]",
              Str(FormatExceptionFlat(ExceptionError, &e, "Uploading", true)));
}

TEST(ExceptionReportTest, FlatFormHttpBlockAndLineEnds)
{
    ScopedTimeZone zone(kZoneEast2);
    CVException e = MakeNotFound404();
    EXPECT_EQ("[INFO]: [Code: xHTTPBadResult] [Time: Sun Nov  6 10:49:37 1994] [Message: not found] "
              "[HTTP Code: 404] [Headers: ] [Body: ]",
              Str(FormatExceptionFlat(ExceptionInformational, &e, nullptr, false)));

    // Every line end written before an HTTP block, the outer exception's included, becomes "|".
    CVException inner(xHTTPBadResult, "h.cpp", 1, "", "xHTTPBadResult", nullptr, "bad");
    inner.resultCode = 500;
    inner.headers = "A: 1\r\nB: 2\r\n";
    inner.body = "oops\n";
    inner.exceptionTime = kSampleTime;
    CVException outer(xFailed, "o.cpp", 2, "", "xFailed", &inner, "retry\nfailed");
    outer.exceptionTime = kSampleTime;
    EXPECT_EQ("[WARNING]: [Code: xFailed] [Time: Sun Nov  6 10:49:37 1994] [Message: retry|failed] "
              "[WARNING]: [Code: xHTTPBadResult] [Time: Sun Nov  6 10:49:37 1994] [Message: bad] "
              "[HTTP Code: 500] [Headers: A: 1\r|B: 2\r|] [Body: oops|]",
              Str(FormatExceptionFlat(ExceptionWarning, &outer, nullptr, false)));

    // Without an HTTP block the line ends of a message stay.
    CVException plain(xFailed, "o.cpp", 2, "", "xFailed", nullptr, "two\nlines");
    plain.exceptionTime = kSampleTime;
    EXPECT_EQ("[INFO]: [Code: xFailed] [Time: Sun Nov  6 10:49:37 1994] [Message: two\nlines] ",
              Str(FormatExceptionFlat(ExceptionInformational, &plain, nullptr, false)));
}

TEST(ExceptionReportTest, TypeWords)
{
    ScopedTimeZone zone(kZoneEast2);
    struct Case {
        int type;
        const char* detailed;
        const char* flat;
    } cases[] = {
        {0, "Informational", "INFO"}, {1, "Warning", "WARNING"},     {2, "Error", "ERROR"},
        {3, "Informational", "INFO"}, {-1, "Informational", "INFO"},
    };
    CVException e = MakeFileNotFound();
    for (const Case& c : cases) {
        ExceptionType type = static_cast<ExceptionType>(c.type);
        std::string detailed = Str(FormatExceptionDetailed(type, &e, nullptr));
        EXPECT_EQ(std::string(c.detailed) + " Details (Corvane 1.0.0 Linux)\n",
                  detailed.substr(0, detailed.find('\n') + 1))
            << c.type;
        std::string flat = Str(FormatExceptionFlat(type, &e, nullptr, false));
        EXPECT_EQ(std::string("[") + c.flat + "]: ", flat.substr(0, flat.find(' ') + 1)) << c.type;
    }
}

TEST(ExceptionReportTest, ExtractSourceFileName)
{
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {
        {"/src/corvane/disk/store", "store"},
        {"store.cpp", "store.cpp"},
        {"dir/", ""},
        {"", ""},
        {"a\\b.cpp", "a\\b.cpp"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.name, ExtractSourceFileName(c.path)) << c.path;
    }
}

TEST(ExceptionReportTest, PrintExceptionWritesTheReportAndTheBasicFormToTheSystemLog)
{
    ScopedTimeZone zone(kZoneEast2);
    testutil::RecordingSysLog sysLog;
    CVException e = MakeFileNotFound();
    StdoutCapture capture;
    PrintException(ExceptionError, e, "while saving %d files", 3);
    EXPECT_EQ("\n--------EXCEPTION----------\n"
              "Message: while saving 3 files\n"
              "Error Details (Corvane 1.0.0 Linux)\n"
              "------------------------\n"
              "Exception Code: xFileNotFound (19)\n"
              "Time: 11/06/94 10:49:37 (GMT+2)\n"
              "Detailed Message: no such file\n"
              "Error Location: store:42 \n",
              capture.Text());
    auto lines = sysLog.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("xFileNotFound - no such file\n", lines[0].text);
}

TEST(ExceptionReportTest, MyPrintfStampsTheLineWithTheTimeModulo10000)
{
    struct Case {
        int64_t now;
        const char* expected;
    } cases[] = {
        {kSampleTime, "1777|copied 5 of 7\n"},
        {1230042, "0042|copied 5 of 7\n"},
    };
    for (const Case& c : cases) {
        testutil::FixedClock clock(c.now);
        StdoutCapture capture;
        myprintf("copied %d of %d", 5, 7);
        EXPECT_EQ(c.expected, capture.Text());
    }
}
