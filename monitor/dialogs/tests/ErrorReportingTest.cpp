// Error reporting without windows: the exception box's texts (summary forms, the fixed messages
// of codes 110, 135 and 111, titles) and the error list's merging and clearing by activity.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CVMErrorList.h"
#include "DialogStrings.h"
#include "ExceptionMessageBox.h"

namespace {

// The activity ID is no constructor argument here, so it is written to the field afterwards. Tests
// of the texts leave it at 0, while the error list tests pass distinct values because the list
// merges and clears by it.
CVException MakeException(CVExceptionCode code, const char* name, const char* message, int activity = 0)
{
    CVException exception(code, "Test.cpp", 1, "", name, nullptr, message);
    exception.exceptionActivityID = activity;
    return exception;
}

// Visits the indexes from 0 to Count() - 1 and copies out each context, so the result has the
// list's own order, which the tests below expect to be newest first. The contexts serve as labels
// that tell the entries apart.
std::vector<std::string> ContextsOf(const CVMErrorList& list)
{
    std::vector<std::string> contexts;
    for (int i = 0; i < list.Count(); ++i) {
        list.Visit(i, [&contexts](const CVMExceptionData& entry) { contexts.push_back(entry.context.GetString()); });
    }
    return contexts;
}

}  // namespace

TEST(ExceptionMessageTextsTest, SummaryForms)
{
    // Carries both a code name with a message and a server code with a server message, so its
    // summary is expected to have two lines.
    CVException withServer = MakeException(xHTTPBadResult, "xHTTPBadResult", "Request refused (403)");
    withServer.serverCode = "AccessDenied";
    withServer.serverMessage = "Access Denied";
    CVException consistency = MakeException(xConsistencyCheck, "xConsistencyCheck", "3 files differ");
    // Set so that the test can show the server part being dropped for this code: the expected
    // summary is the message alone, without the code name and without "Ignored".
    consistency.serverCode = "Ignored";
    CVException bare = MakeException(xFailed, "", "");
    CVException nameOnly = MakeException(xFailed, "xFailed", "");

    struct Case {
        const char* what;
        // Points at the exceptions declared above, which therefore have to outlive the table.
        const CVException* exception;
        const char* summary;
        std::string expected;
    };
    // The rows fix an order of preference. An exception with a message of its own ignores the
    // caller's summary. Without a message the caller's summary is taken, even when there is a code
    // name. With neither, the code name is still followed by the separator, giving "xFailed - ",
    // and an exception without a name gives an empty text.
    const std::vector<Case> cases = {
        {"message and code name", &withServer, "caller's",
         "xHTTPBadResult - Request refused (403)\nAccessDenied: Access Denied"},
        {"code 72: the message alone", &consistency, nullptr, "3 files differ"},
        {"neither, with a summary", &bare, "what the caller says", "what the caller says"},
        {"neither, without a summary", &bare, nullptr, ""},
        {"code name only, no summary", &nameOnly, nullptr, "xFailed - "},
        {"code name only, with a summary", &nameOnly, "caller's", "caller's"},
    };
    for (const Case& c : cases) {
        ExceptionMessageTexts texts = BuildExceptionMessageTexts(ExceptionError, *c.exception, "It failed.", c.summary);
        EXPECT_EQ(std::string(texts.summary), c.expected) << c.what;
        // None of the codes in this table has a fixed message, so the caller's text has to come
        // through unchanged whichever summary form is chosen.
        EXPECT_EQ(std::string(texts.message), "It failed.") << c.what;
    }
    // The one-line form follows the same rules for the name and message but leaves out the
    // server's line: withServer yields only the first of its two summary lines.
    EXPECT_EQ(std::string(ExceptionOneLine(consistency)), "3 files differ");
    EXPECT_EQ(std::string(ExceptionOneLine(withServer)), "xHTTPBadResult - Request refused (403)");
    EXPECT_EQ(std::string(ExceptionOneLine(bare)), "");
}

TEST(ExceptionMessageTextsTest, FixedMessagesTitlesAndDetails)
{
    struct Case {
        CVExceptionCode code;
        const char* name;
        std::string message;
    };
    // The first three codes replace the caller's message with a fixed one. The xFailed row is the
    // control that keeps it.
    const std::vector<Case> cases = {
        {xServiceTransport, "xServiceTransport",
         "Corvane is unable to communicate with the service.  Please ensure that the service is running."},
        {xGatewayTransport, "xGatewayTransport", "Corvane is unable to communicate with the remote service."},
        {xBadObjectHandle, "xBadObjectHandle", "Another client has connected to the Corvane Service."},
        {xFailed, "xFailed", "Unable to save the settings."},
    };
    for (const Case& c : cases) {
        // Each row passes the same caller's message, so a different expected text can only come
        // from the exception's code.
        ExceptionMessageTexts texts = BuildExceptionMessageTexts(
            ExceptionWarning, MakeException(c.code, c.name, "inner text"), "Unable to save the settings.", nullptr);
        EXPECT_EQ(std::string(texts.message), c.message) << c.name;
        // Only the message is replaced. The summary still shows the code name and the inner text,
        // so the actual cause is not lost behind the fixed wording.
        EXPECT_EQ(std::string(texts.summary), std::string(c.name) + " - inner text");
    }

    CVException failure = MakeException(xFailed, "xFailed", "disk full");
    EXPECT_EQ(std::string(BuildExceptionMessageTexts(ExceptionInformational, failure, "m", nullptr).title),
              "Corvane Info");
    EXPECT_EQ(std::string(BuildExceptionMessageTexts(ExceptionWarning, failure, "m", nullptr).title),
              "Corvane Warning");
    EXPECT_EQ(std::string(BuildExceptionMessageTexts(ExceptionError, failure, "m", nullptr).title), "Corvane Error");
    // A value outside the three named types gives an empty title rather than falling back to one
    // of the others.
    EXPECT_EQ(std::string(BuildExceptionMessageTexts(static_cast<ExceptionType>(9), failure, "m", nullptr).title), "");

    ExceptionMessageTexts texts = BuildExceptionMessageTexts(ExceptionError, failure, "m", nullptr);
    // The details are formatted with the summary "xFailed - disk full" as their context, not with
    // the message "m".
    EXPECT_EQ(std::string(texts.details),
              std::string(FormatExceptionDetailed(ExceptionError, &failure, "xFailed - disk full")));
}

// Seven reports go in and six stay. Only the two reports of activity 7 merge; activity 0 and the
// negative activity -2 each keep both of theirs, because only positive activities are merged here.
TEST(CVMErrorListTest, MergesAndClearsByActivity)
{
    CVMErrorList list;
    list.Add(new CVMExceptionData(ExceptionError, MakeException(xFailed, "xFailed", "a", 7), "first of 7"));
    list.Add(new CVMExceptionData(ExceptionWarning, MakeException(xFailed, "xFailed", "b", 0), "no activity"));
    list.Add(new CVMExceptionData(ExceptionWarning, MakeException(xFailed, "xFailed", "c", 0), "no activity again"));
    list.Add(new CVMExceptionData(ExceptionError, MakeException(xFailed, "xFailed", "d", -2), "negative"));
    list.Add(new CVMExceptionData(ExceptionError, MakeException(xFailed, "xFailed", "e", -2), "negative again"));
    list.Add(new CVMExceptionData(ExceptionError, MakeException(xFailed, "xFailed", "f", 9), "of 9"));
    // Activity 7 already has an entry, the oldest one in the list. The new report replaces it and
    // moves to the front; an update in place would leave "second of 7" at the end of the expected
    // order.
    list.Add(new CVMExceptionData(ExceptionWarning, MakeException(xFailed, "xFailed", "g", 7), "second of 7"));
    EXPECT_EQ(ContextsOf(list), (std::vector<std::string>{"second of 7", "of 9", "negative again", "negative",
                                                          "no activity again", "no activity"}));

    // Clearing an activity without an entry changes nothing.
    EXPECT_FALSE(list.Clear(8));
    // Seven reports less the one replaced by the merge.
    EXPECT_EQ(list.Count(), 6);
    EXPECT_TRUE(list.Clear(7));
    EXPECT_EQ(ContextsOf(list),
              (std::vector<std::string>{"of 9", "negative again", "negative", "no activity again", "no activity"}));
    // One entry per call, the newest first.
    EXPECT_TRUE(list.Clear(0));
    // Of the two entries with activity 0, "no activity again" was added later and is the one
    // removed; "no activity" would need another call.
    EXPECT_EQ(ContextsOf(list), (std::vector<std::string>{"of 9", "negative again", "negative", "no activity"}));

    list.ClearAll();
    EXPECT_EQ(list.Count(), 0);
    // An empty list has no newest entry, which counts as no error, and copying everything from it
    // gives an empty string.
    EXPECT_FALSE(list.NewestIsError());
    EXPECT_EQ(std::string(list.CopyText(-1)), "");
}

TEST(CVMErrorListTest, NewestErrorAndCopiedText)
{
    CVMErrorList list;
    // The activities 3 and 4 differ so that the second report is added next to the first instead
    // of replacing it.
    CVException older = MakeException(xFailed, "xFailed", "older", 3);
    CVException newer = MakeException(xConsistencyCheck, "xConsistencyCheck", "newer", 4);
    list.Add(new CVMExceptionData(ExceptionError, older, "Backing up"));
    EXPECT_TRUE(list.NewestIsError());
    list.Add(new CVMExceptionData(ExceptionWarning, newer, "Checking"));
    // Only the newest entry decides: the older error is still in the list, but the warning on top
    // of it makes the answer false.
    EXPECT_FALSE(list.NewestIsError());

    // The copied text of an entry is its detailed format followed by a newline, so several entries
    // can simply be joined.
    std::string first = std::string(FormatExceptionDetailed(ExceptionWarning, &newer, "Checking")) + "\n";
    std::string second = std::string(FormatExceptionDetailed(ExceptionError, &older, "Backing up")) + "\n";
    // An index of -1 copies the whole list, newest first. Index 1 copies just the older entry, and
    // index 5, past the two entries, gives an empty string.
    EXPECT_EQ(std::string(list.CopyText(-1)), first + second);
    EXPECT_EQ(std::string(list.CopyText(1)), second);
    EXPECT_EQ(std::string(list.CopyText(5)), "");
}

TEST(CVMErrorListTest, ReportersOnOtherThreads)
{
    CVMErrorList list;
    std::atomic<bool> stop(false);
    // Count() and Visit() are separate calls, so a reporter can clear an entry between them.
    // Visit() has to cope with an index that was valid a moment ago and no longer is.
    std::thread reader([&] {
        while (!stop) {
            for (int i = 0; i < list.Count(); ++i) {
                // Reads the entry's string so that the visit really touches the entry's memory
                // while other threads replace and remove entries.
                list.Visit(i, [](const CVMExceptionData& entry) { (void)entry.context.GetLength(); });
            }
        }
    });
    std::vector<std::thread> reporters;
    for (int t = 0; t < 4; ++t) {
        reporters.emplace_back([&list, t] {
            for (int i = 0; i < 200; ++i) {
                // Gives each thread ten activities of its own: thread 0 uses 1 to 10 and thread 3
                // uses 31 to 40. For example, t = 2 and i = 13 give 1 + 3 + 20 = 24. Each activity
                // comes round 20 times, so merging is exercised as well as adding.
                int activity = 1 + (i % 10) + t * 10;
                list.Add(new CVMExceptionData(ExceptionError, MakeException(xFailed, "xFailed", "x", activity), "r"));
                // Clears the activity just reported in every third round. No other reporter uses
                // that activity, so removals mix with the other threads' additions without
                // affecting their entries.
                if (i % 3 == 0) {
                    list.Clear(activity);
                }
            }
        });
    }
    for (std::thread& reporter : reporters) {
        reporter.join();
    }
    // The reader is stopped only after the last reporter has finished, so it runs alongside all of
    // the adding and clearing. It must be joined before the test returns, since destroying a
    // joinable std::thread ends the program.
    stop = true;
    reader.join();
    // Each of the 40 activities keeps at most its latest report.
    EXPECT_LE(list.Count(), 40);
}

TEST(CVMErrorListTest, RowsAreTallEnoughForTheirLines)
{
    // The expected values fit the larger of 20 and the line height plus 4, and for a selected row
    // the larger of 40 and twice the line height plus 6. A height of 17 gives 21 and exactly 40;
    // 18 is the first to raise both, to 22 and 42.
    struct Case {
        int lineHeight;
        int row;
        int selectedRow;
    };
    // Small fonts keep the usual 20 and 40 pixels; a larger font (a desktop scaled up) grows
    // the rows instead of cutting the selected row's second line.
    const std::vector<Case> cases = {
        {10, 20, 40}, {13, 20, 40}, {17, 21, 40}, {18, 22, 42}, {24, 28, 54},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.row, CVMErrorList::RowHeight(false, c.lineHeight)) << c.lineHeight;
        EXPECT_EQ(c.selectedRow, CVMErrorList::RowHeight(true, c.lineHeight)) << c.lineHeight;
    }
}

TEST(DisplayTextTest, Utf8AndOtherBytes)
{
    struct Case {
        const char* text;
        std::wstring expected;
    };
    // Null and the empty string both give an empty text. The UTF-8 literal is split before its
    // last "e" because a hexadecimal escape would otherwise take that letter as another digit. In
    // the last row 0xe9 is followed by a space and 0xff never occurs in UTF-8, so each byte
    // becomes the character with the same number.
    const std::vector<Case> cases = {
        {nullptr, L""},
        {"", L""},
        {"plain", L"plain"},
        {"Stra\xc3\x9f"
         "e",
         L"Stra\u00dfe"},
        // Not UTF-8 (a name from another system): shown byte for byte rather than as nothing.
        {"caf\xe9 \xff", L"caf\u00e9 \u00ff"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DisplayTextFromUtf8(c.text).ToStdWstring(), c.expected) << (c.text != nullptr ? c.text : "null");
    }
}
