// CVException: codes and names, the trail, deep copies and the chain look-ups.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CVException.h"

namespace {

// Goes by the stored length, so unexpected bytes behind a NUL would make a comparison fail.
std::string Bytes(const CStr& s) { return std::string(s.GetString(), s.GetLength()); }

struct CodeRow {
    // A plain int, so the number is checked as written in the table and not through the enumerator
    // it should match.
    int code;
    const char* name;
};

// The code list as documented for users and peers, including "xInvalidDesintation".
const CodeRow kDocumentedCodes[] = {
    {1, "xFailed"},
    {2, "xDNSLookupFailed"},
    {3, "xCreateSocketFailed"},
    {4, "xConnectFailed"},
    {5, "xBufferOverflow"},
    {6, "xSendDisconnected"},
    {7, "xInsufficientData"},
    {9, "xHTTPBadResult"},
    {10, "xXMLParseFailed"},
    {11, "xBadXML"},
    {12, "xDuplicateDirectoryEntry"},
    {13, "xInvalidFilename"},
    {14, "xInvalidDirectory"},
    {15, "xFileOpenFailed"},
    {16, "xFileWriteFailed"},
    {18, "xFileExists"},
    {19, "xFileNotFound"},
    {20, "xFileRenameFailed"},
    {23, "xClientDisconnected"},
    {24, "xInfinityDepthRequested"},
    {25, "xMissingDestination"},
    {26, "xInvalidDesintation"},
    {29, "xInvalidSettingsData"},
    {30, "xCorruptedSettingsData"},
    {31, "xSettingsDataPermissions"},
    {32, "xCreateDirectoryFailed"},
    {33, "xAlreadyConfigured"},
    {37, "xOperationAborted"},
    {38, "xInvalidEncryptionHeader"},
    {39, "xUnknownEncryptionKey"},
    {40, "xSettingsDecryptionFailed"},
    {43, "xRecvDisconnected"},
    {44, "xSendCutoff"},
    {45, "xBindSocketFailed"},
    {46, "xListenSocketFailed"},
    {47, "xInvalidHTTPRequest"},
    {48, "xCopyWriteFailed"},
    {49, "xFileTooLarge"},
    {50, "xParseHeaderFailed"},
    {53, "xDriveMapFailed"},
    {54, "xDriveMapFailedKext"},
    {56, "xSocketTimeout"},
    {57, "xSSLConnectFailed"},
    {60, "xHTTPRequestFailed"},
    {61, "xRemoteFileCopyFailed"},
    {62, "xAccountLoginFailed"},
    {67, "xMissingContentVerification"},
    {68, "xContentVerificationFailed"},
    {70, "xMissingDirCreated"},
    {71, "xResourceForkFixed"},
    {72, "xConsistencyCheck"},
    {75, "xNotConfigured"},
    {76, "xSettingsPasswordInvalid"},
    {77, "xFileReadFailed"},
    {78, "xMissingResumeOffset"},
    {79, "xInflateError"},
    {80, "xDeflateError"},
    {82, "xMissingDirectory"},
    {84, "xDatabaseFailure"},
    {85, "xParentDirectoryNotFound"},
    {86, "xMissingMarker"},
    {87, "xInvalidPath"},
    {88, "xNotSupported"},
    {89, "xRandomKeyGenerationFailed"},
    {90, "xAssertFailed"},
    {91, "xBucketNotFound"},
    {92, "xIncorrectBucketPassword"},
    {93, "xResumeDataMismatch"},
    {94, "xCreateCacheDirectoryFailed"},
    {96, "xUpgradeErrorsOccurred"},
    {97, "xInvalidOnlineCheckResult"},
    {98, "xAccessDenied"},
    {102, "xInvalidHTTPRange"},
    {103, "xRequestSignDenied"},
    {104, "xDatabaseCorrupt"},
    {105, "xDuplicateBucketInConfig"},
    {106, "xKeyNotFound"},
    {108, "xServiceNotInstalled"},
    {109, "xServiceNotRunning"},
    {110, "xServiceTransport"},
    {111, "xBadObjectHandle"},
    {112, "xXMLCreationError"},
    {113, "xMethodCallBeforeHello"},
    {114, "xMethodNotFound"},
    {115, "xNotImplemented"},
    {116, "xValueTypeMismatch"},
    {118, "xInvalidBucketID"},
    {120, "xUnknownColumn"},
    {121, "xHelloMismatch"},
    {122, "xInvalidMarker"},
    {125, "xUpdateFailed"},
    {126, "xInvalidUTF8"},
    {128, "xDatabaseCantOpen"},
    {129, "xInvalidBucketName"},
    {130, "xManagerNotAvailable"},
    {133, "xFileChangeNotifyError"},
    {134, "xMissingBackupVault"},
    {135, "xGatewayTransport"},
    {136, "xBackupVaultMismatch"},
    {137, "xInvalidXmlRpcClient"},
    {138, "xSignError"},
    {139, "xBackupDatabaseUnavailable"},
    {142, "xInvalidLinkTarget"},
    {143, "xNoBackupVaultConfigured"},
    {144, "xCreateHardlinkFailed"},
    {145, "xOverwriteFailed"},
    {146, "xFileDeleteFailed"},
    {147, "xMissingRestoreFile"},
    {148, "xUpdateCheckInfo"},
    {149, "xSoftwareUpdateAvailable"},
    {151, "xScriptReturnedError"},
    {152, "xDatabaseSchemaInvalid"},
    {153, "xBackupDatabaseIntegrityCheck"},
    {154, "xLetterCaseConflict"},
    {156, "xPerformanceCheck"},
    {158, "xExtendedAttribute"},
    {159, "xInvalidWebRequest"},
    {160, "xMissingLoginInformation"},
    {161, "xExcessRestoreData"},
    {162, "xInvalidBlockData"},
    {163, "xDriveNotFound"},
    {164, "xFileDecompressFailed"},
    {166, "xLowDiskSpace"},
    {168, "xBackupVacuumFailed"},
    {169, "xBackupAnalyzeFailed"},
    {172, "xBackupVaultUploadFailed"},
    {173, "xBackupVaultValidationFailed"},
    {174, "xCreateSymbolicLinkFailed"},
    {175, "xConfigBackupFailed"},
    {176, "xFolderNotEmpty"},
    {81, "xSettingsProtectionFailed"},
    {35, "xNewerVersionRequired"},
};

// Keep this function above the two that follow, and those in their order: the trail test expects
// the recorded source lines to rise from the throw to the last rethrow.
void ThrowInner() { CV_THROW(xFileNotFound, "inner"); }

void RethrowOnce()
{
    try {
        ThrowInner();
    } catch (CVException& e) {
        // Caught by non-const reference, because the macro adds this place to the exception's
        // trail before passing it on.
        CV_RETHROW(e);
    }
}

void RethrowTwice()
{
    try {
        RethrowOnce();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Collects the line of each trail entry. The origin is a member of the exception, so the list has
// at least one element, which is 0 for a default-constructed exception.
std::vector<int> TrailLines(const CVException& e)
{
    std::vector<int> lines;
    for (const _CVStack* entry = &e.origin; entry != nullptr; entry = entry->next) {
        lines.push_back(entry->line);
    }
    return lines;
}

CVException Make(CVExceptionCode code, const CVException* nested = nullptr)
{
    return CVException(code, "x.cpp", 1, "", GetExceptionCodeName(code), nested, "m");
}

}  // namespace

TEST(CVExceptionTest, CodesAndNamesAreExact)
{
    // The row count is fixed separately, so a row dropped from the table is noticed instead of
    // silently shrinking the test.
    EXPECT_EQ(132u, sizeof kDocumentedCodes / sizeof kDocumentedCodes[0]);
    std::set<int> listed;
    for (const CodeRow& row : kDocumentedCodes) {
        listed.insert(row.code);
        // Stops at a missing name, with the code in the report, before the string comparison gets
        // a null pointer.
        ASSERT_NE(nullptr, GetExceptionCodeName(row.code)) << row.code;
        EXPECT_STREQ(row.name, GetExceptionCodeName(row.code));
        EXPECT_EQ(row.code, GetExceptionCodeFromName(row.name));
    }
    // Covers the gaps between codes as well as negative numbers, 0 and the range above 176, the
    // highest listed one. A new code must therefore be entered in the table too.
    for (int code = -1; code < 200; ++code) {
        if (listed.count(code) == 0) {
            EXPECT_EQ(nullptr, GetExceptionCodeName(code)) << code << " is not a code";
        }
    }
    // An unknown name and a null name both give 0, which is not a listed code and can serve as
    // "none".
    EXPECT_EQ(0, GetExceptionCodeFromName("xNoSuchCode"));
    EXPECT_EQ(0, GetExceptionCodeFromName(nullptr));
    EXPECT_EQ(175, xConfigBackupFailed);
    // The odd spelling is part of the name that peers see, so it must stay in the identifier and
    // in the text.
    EXPECT_EQ(26, xInvalidDesintation);
}

TEST(CVExceptionTest, ConstructorsSetWhatTheyAreGiven)
{
    CVException plain;
    EXPECT_EQ(xFailed, plain.code);
    // The code defaults to xFailed, but its name is left empty; code that needs the name has to
    // derive it from the number.
    EXPECT_TRUE(plain.codeString.IsEmpty());
    EXPECT_TRUE(plain.errorDetails.IsEmpty());
    EXPECT_EQ(0, plain.origin.line);
    EXPECT_EQ(nullptr, plain.nestedException);
    EXPECT_EQ(0, plain.exceptionActivityID);
    EXPECT_EQ(0, plain.resultCode);
    // A time that was left at 0 fails here; the bound is a past moment in seconds since 1970.
    EXPECT_GT(plain.exceptionTime, 1700000000);

    CVException coded(xBucketNotFound);
    EXPECT_EQ(xBucketNotFound, coded.code);

    CVException full(xInvalidPath, "path.cpp", 77, "fn", "xInvalidPath", nullptr, "bad path");
    EXPECT_EQ("path.cpp", Bytes(full.origin.file));
    EXPECT_EQ(77, full.origin.line);
    EXPECT_EQ("fn", Bytes(full.origin.function));
    EXPECT_EQ("xInvalidPath", Bytes(full.codeString));
    EXPECT_EQ("bad path", Bytes(full.errorDetails));
}

// A code chosen at run time is named by its value, whichever way it is thrown; a number that
// is no listed code keeps what the thrower wrote.
TEST(CVExceptionTest, ThrownCodesCarryTheirOwnNames)
{
    // Both outcomes of the conditional are needed, since a name fixed to either one would pass in
    // a single round.
    for (bool full : {true, false}) {
        const std::string expected = full ? "xLowDiskSpace" : "xFileWriteFailed";
        try {
            // The macro receives an expression, not a plain code name, so using its source text
            // would give "full ? ..." as the name.
            CV_THROW_FORMAT(full ? xLowDiskSpace : xFileWriteFailed, "write failed: %d", 28);
        } catch (const CVException& e) {
            EXPECT_EQ(expected, Bytes(e.codeString));
        }
        try {
            CV_THROW(full ? xLowDiskSpace : xFileWriteFailed, "write failed");
        } catch (const CVException& e) {
            EXPECT_EQ(expected, Bytes(e.codeString));
        }
        try {
            CVException inner = Make(xFailed);
            // The inner exception is a local that dies while the throw unwinds, so the thrown one
            // must hold a copy.
            CV_THROW_NESTED(full ? xLowDiskSpace : xFileWriteFailed, inner, "write failed");
        } catch (const CVException& e) {
            EXPECT_EQ(expected, Bytes(e.codeString));
        }
    }
    try {
        CV_THROW(static_cast<CVExceptionCode>(9999), "unlisted");
    } catch (const CVException& e) {
        // No name exists for 9999, so the text of the macro argument remains as the name.
        EXPECT_EQ("static_cast<CVExceptionCode>(9999)", Bytes(e.codeString));
    }
}

TEST(CVExceptionTest, TrailGrowsInOrderAndCopiesAreIndependent)
{
    try {
        RethrowTwice();
        FAIL();
    } catch (const CVException& e) {
        std::vector<int> lines = TrailLines(e);
        // Stops here on a wrong count, because the next lines index all three elements.
        ASSERT_EQ(3u, lines.size()) << "origin and two rethrow points";
        EXPECT_LT(lines[0], lines[1]) << "innermost first";
        EXPECT_LT(lines[1], lines[2]);

        // Copy returns a heap object that the caller has to delete.
        CVException* copy = e.Copy();
        EXPECT_EQ(lines, TrailLines(*copy));
        copy->AddStackTrace("more.cpp", 5, "");
        // The copy now has four entries; the original must still have three, which shows that the
        // lists are not linked to each other.
        EXPECT_EQ(3u, TrailLines(e).size());
        delete copy;
        EXPECT_EQ(lines, TrailLines(e)) << "destroying the copy leaves the original whole";

        // Assigned over an exception with a trail of its own, the new trail is the only one
        // and grows at its own end.
        CVException assigned = Make(xFailed);
        // Gives the target entries that must disappear, and an end of its own that the assignment
        // has to replace; otherwise the next entry would be attached to the old list.
        assigned.AddStackTrace("old.cpp", 900, "");
        assigned.AddStackTrace("old.cpp", 901, "");
        assigned = e;
        assigned.AddStackTrace("more.cpp", 6, "");
        std::vector<int> grown = lines;
        grown.push_back(6);
        EXPECT_EQ(grown, TrailLines(assigned));
        EXPECT_EQ(lines, TrailLines(e));
    }

    // A trail as long as a hostile peer's fault builds in order (each entry once walked the
    // whole trail before it).
    CVException longTrail = Make(xFailed);
    for (int line = 2; line <= 100000; ++line) {
        longTrail.AddStackTrace("deep.cpp", line, "");
    }
    std::vector<int> lines = TrailLines(longTrail);
    // Must hold before the loop, which reads 100000 elements.
    ASSERT_EQ(100000u, lines.size());
    for (int i = 0; i < 100000; ++i) {
        ASSERT_EQ(i + 1, lines[i]);
    }
    // Copying has to preserve the order at this length too, and both trails are released at the
    // end of the test.
    CVException copied(longTrail);
    EXPECT_EQ(lines, TrailLines(copied));
}

TEST(CVExceptionTest, NestedExceptionsAreOwnedCopies)
{
    // Allocated on the heap so that it can be deleted while the exception that wraps it lives on.
    CVException* inner = new CVException(Make(xHTTPRequestFailed));
    inner->AddStackTrace("t.cpp", 9, "");
    CVException middle = Make(xDatabaseFailure, inner);
    // Changed and then deleted after the wrapping: the nested message must still be "m", and
    // reading it must not touch the freed object.
    inner->errorDetails = "changed";
    delete inner;
    ASSERT_NE(nullptr, middle.nestedException);
    EXPECT_EQ("m", Bytes(middle.nestedException->errorDetails));
    // The trail of the inner exception comes along: its origin and the one entry added above.
    EXPECT_EQ(2u, TrailLines(*middle.nestedException).size());

    CVException outer = Make(xFailed, &middle);
    CVException assigned;
    assigned = outer;
    // Changes the innermost exception of the source after the assignment. A copy of the first
    // level alone would let the change through to the target.
    outer.nestedException->nestedException->errorDetails = "outer's own";
    EXPECT_EQ("m", Bytes(assigned.nestedException->nestedException->errorDetails)) << "deep copy";
    // The source belongs to the target, so it has to be copied before the old chain is released.
    // Afterwards the chain is one level shorter and starts with the database failure.
    assigned = *assigned.nestedException;  // assigning from inside its own chain
    EXPECT_EQ(xDatabaseFailure, assigned.code);
    EXPECT_EQ(xHTTPRequestFailed, assigned.nestedException->code);
}

TEST(CVExceptionTest, ChainLookups)
{
    CVException innermost = Make(xFileNotFound);
    CVException middle = Make(xHTTPRequestFailed, &innermost);
    CVException outer = Make(xFailed, &middle);

    // The search begins with the exception itself, so the result can be the object it was called
    // on.
    EXPECT_EQ(&outer, outer.FindNestedException(xFailed));
    EXPECT_EQ(xHTTPRequestFailed, outer.FindNestedException(xHTTPRequestFailed)->code);
    // The result points into the chain owned by the outer exception, not to the local variable
    // that was copied into it; it is valid no longer than that chain.
    EXPECT_EQ(outer.nestedException->nestedException, outer.FindNestedException(xFileNotFound));
    EXPECT_EQ(nullptr, outer.FindNestedException(xDatabaseFailure));
    EXPECT_TRUE(outer.HasNestedException(xFileNotFound));
    EXPECT_FALSE(outer.HasNestedException(xAccessDenied));

    // These codes count as connection trouble whether they are on the outside or wrapped in
    // another exception.
    const CVExceptionCode connection[] = {xDNSLookupFailed, xConnectFailed,   xSendDisconnected, xRecvDisconnected,
                                          xSocketTimeout,   xSSLConnectFailed, xHTTPRequestFailed};
    for (CVExceptionCode code : connection) {
        CVException nested = Make(code);
        EXPECT_TRUE(Make(xFailed, &nested).IsConnectionException()) << code;
        EXPECT_TRUE(Make(code).IsConnectionException()) << code;
    }
    EXPECT_FALSE(Make(xFailed).IsConnectionException());
    // A bad HTTP result does not count, although a failed HTTP request does.
    EXPECT_FALSE(Make(xHTTPBadResult).IsConnectionException());

    const CVExceptionCode nonRetriable[] = {xOperationAborted, xUnknownEncryptionKey, xFileTooLarge, xFolderNotEmpty};
    for (CVExceptionCode code : nonRetriable) {
        // Puts the code two levels down, so a check of the outer exception and its direct child
        // would miss it.
        CVException deep = Make(code);
        CVException mid = Make(xFailed, &deep);
        EXPECT_TRUE(Make(xHTTPBadResult, &mid).IsNonRetriableException()) << code;
    }
    // The chain here is xFailed, xHTTPRequestFailed, xFileNotFound, none of which forbids another
    // try.
    EXPECT_FALSE(outer.IsNonRetriableException());
}

TEST(CVExceptionTest, LookupCodePrefersTheServersCode)
{
    CVException e = Make(xHTTPBadResult);
    EXPECT_EQ("xHTTPBadResult", Bytes(e.GetExceptionLookupCode()));
    // Setting the server's code is enough to change the answer, so the look-up code is worked out
    // when asked for and not at construction.
    e.serverCode = "NoSuchBucket";
    EXPECT_EQ("NoSuchBucket", Bytes(e.GetExceptionLookupCode()));
}

TEST(CVExceptionTest, CopyKeepsEveryField)
{
    CVException e = Make(xHTTPBadResult);
    // The fields get values that differ from their defaults, so one forgotten in the copy
    // constructor shows up. A new field needs a line here and a check below.
    e.resultCode = 404;
    e.headers = "Content-Type: text/xml";
    e.body = "<Error/>";
    e.serverCode = "NoSuchKey";
    e.serverMessage = "gone";
    e.serverTime = "2026-01-01T00:00:00Z";
    e.exceptionActivityID = 7;
    // An old time on purpose: a copy that took the current time instead would fail.
    e.exceptionTime = 1234;
    CVException copy(e);
    EXPECT_EQ(404, copy.resultCode);
    EXPECT_EQ("Content-Type: text/xml", Bytes(copy.headers));
    EXPECT_EQ("<Error/>", Bytes(copy.body));
    EXPECT_EQ("NoSuchKey", Bytes(copy.serverCode));
    EXPECT_EQ("gone", Bytes(copy.serverMessage));
    EXPECT_EQ("2026-01-01T00:00:00Z", Bytes(copy.serverTime));
    EXPECT_EQ(7, copy.exceptionActivityID);
    EXPECT_EQ(1234, copy.exceptionTime);
    EXPECT_EQ("m", Bytes(copy.errorDetails));
    EXPECT_EQ("xHTTPBadResult", Bytes(copy.codeString));
}

TEST(CVExceptionTest, ActivityIdsAreUniqueAcrossThreads)
{
    // Marks the starting point, since other tests may already have taken numbers.
    int first = CVException::AllocateExceptionActivityID();
    EXPECT_GE(first, 1);
    std::vector<std::vector<int>> taken(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread fills its own inner vector. The outer one was sized before the start and
        // does not move, so no lock is needed.
        threads.emplace_back([&taken, t] {
            for (int i = 0; i < 1000; ++i) {
                taken[t].push_back(CVException::AllocateExceptionActivityID());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<int> all;
    for (const auto& ids : taken) {
        all.insert(ids.begin(), ids.end());
    }
    // The set drops duplicates, so a number given out twice would make it smaller than 4000.
    EXPECT_EQ(4000u, all.size());
    // With the next check this shows that the numbers follow on without gaps, which holds as long
    // as nothing else takes one meanwhile.
    EXPECT_EQ(first + 1, *all.begin());
    EXPECT_EQ(first + 4000, *all.rbegin());
}

// What a generic catcher reads: the code's name and number, the message and the throw site, for
// the exception and each one it wraps.
TEST(CVExceptionTest, WhatNamesCodeMessageAndThrowSiteDownTheChain)
{
    CVException inner(xFileNotFound, "disk/Inner.cpp", 12, "", "xFileNotFound", nullptr, "inner gone");
    CVException outer(xFileRenameFailed, "disk/Outer.cpp", 34, "", "xFileRenameFailed", &inner, "rename failed");
    // Read through the base class, as a handler that knows nothing of CVException would do it.
    const std::exception& generic = outer;
    EXPECT_STREQ("xFileRenameFailed (20): rename failed [disk/Outer.cpp:34]; inside: xFileNotFound (19): inner gone "
                 "[disk/Inner.cpp:12]",
                 generic.what());
    CVException bare(xFailed);
    // The name comes from the number, since this constructor was given no name. An empty message
    // is replaced by a note, and without a throw site the brackets are left out.
    EXPECT_STREQ("xFailed (1): (no message)", bare.what());
    // A message changed after the construction is what is told.
    outer.errorDetails = "changed";
    // Searching backwards from position 0 can match just there, so this tests the beginning of the
    // text and leaves the nested part open.
    EXPECT_EQ(0, std::string(outer.what()).rfind("xFileRenameFailed (20): changed [disk/Outer.cpp:34]", 0));
}

// Thrown out of a test on purpose, only when the escape test below runs this binary again.
TEST(CVExceptionEscapeTest, DISABLED_ThrowsFromTheBody)
{
    // The DISABLED_ prefix keeps this out of normal runs, where it would count as a failure. The
    // marker text is repeated in the escape test and must be changed in both places.
    CV_THROW(xFileRenameFailed, "marker body 5K1");
}

class CVExceptionEscapeFixture : public ::testing::Test {
protected:
    // Throws before the test body is entered, which is a second place where the test framework has
    // to catch and describe the exception.
    void SetUp() override { CV_THROW_FORMAT(xDatabaseFailure, "marker setup %d", 7); }
};

// The empty body is enough, since SetUp does not let it run.
TEST_F(CVExceptionEscapeFixture, DISABLED_ThrowsFromSetUp) {}

// Starts this program once more with the given filter and returns what it printed. If the path
// cannot be read or the process cannot be started, the result is empty and the caller's search for
// the expected text fails.
std::string RunThisBinary(const std::string& filter)
{
    // popen's shell would be /proc/self/exe by then: the binary is named by its own path.
    char self[4096] = {};
    std::string output;
    // readlink does not add a closing NUL. The zeroed array and the size less one leave room for
    // it.
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
        return output;
    }
    // The quotes keep a path with blanks in one piece. The disabled tests have to be allowed
    // explicitly, and error output is joined to the standard output, the one stream popen reads.
    const std::string command =
        std::string("'") + self + "' --gtest_also_run_disabled_tests --gtest_filter=" + filter + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    size_t read;
    // Appends by count, because the buffer is not NUL-terminated; a read of 0 means that the child
    // has closed its end.
    while ((read = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, read);
    }
    // The exit status is not used, since the child is meant to fail; its output is what gets
    // judged.
    pclose(pipe);
    return output;
}

// A product exception that leaves a test reaches the report with its code, message and throw
// site, not as an unknown exception.
TEST(CVExceptionTest, AnExceptionEscapingATestIsReportedWithCodeMessageAndPlace)
{
    struct Case {
        const char* filter;
        const char* expected;
    };
    // The expected texts end at the opening bracket, so path and line may change. The file name is
    // checked separately below.
    const Case cases[] = {
        {"CVExceptionEscapeTest.DISABLED_ThrowsFromTheBody", "xFileRenameFailed (20): marker body 5K1 ["},
        {"CVExceptionEscapeFixture.DISABLED_ThrowsFromSetUp", "xDatabaseFailure (84): marker setup 7 ["},
    };
    for (const Case& c : cases) {
        // Adds the filter to any failure message, as both cases run through the same checks.
        SCOPED_TRACE(c.filter);
        const std::string output = RunThisBinary(c.filter);
        EXPECT_NE(std::string::npos, output.find(c.expected)) << output;
        EXPECT_NE(std::string::npos, output.find("CVExceptionTest.cpp:")) << output;
        // This is the wording the framework uses for exceptions not derived from std::exception,
        // so it would appear if that base were lost.
        EXPECT_EQ(std::string::npos, output.find("Unknown C++ exception")) << output;
        // Shows that the child ran the test and reported it as failed instead of ending before the
        // report.
        EXPECT_NE(std::string::npos, output.find("[  FAILED  ]")) << output;
    }
}
