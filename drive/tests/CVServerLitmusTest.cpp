// Runs the WebDAV conformance suite "litmus" (when installed) against the online-disk web server
// on a loopback port and reports which of its groups pass. Its verdict is information for the
// reader, not a condition of this test: the server answers some requests (locks, properties
// other than its own, infinite depth) on purpose in its own way. The test only requires that the
// suite ran and that the server stayed up to answer the plain file operations afterwards.
#include <gtest/gtest.h>

#include <sstream>

#include "CVServerTestSupport.h"

namespace {

class CVServerLitmusTest : public cvtest::WebServerTest {};

TEST_F(CVServerLitmusTest, ConformanceGroupsAreReported)
{
    if (!davtest::HaveTool("litmus")) {
        GTEST_SKIP() << "litmus is not installed (scripts/install-deps installs it)";
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/Docs/";
    int status = 0;
    // The suite writes its logs into the current folder.
    testutil::TempDir logs;
    const std::string output = davtest::RunCommand("cd '" + logs.Path() + "' && litmus -k " + url + " 2>&1", &status);
    // One summary line per group: "<- summary for `basic': of 16 tests run: 16 passed, 0 failed. 100.0%".
    std::istringstream lines(output);
    std::string line;
    std::string summary;
    int groups = 0;
    while (std::getline(lines, line)) {
        if (line.find("summary for") != std::string::npos) {
            summary += line + "\n";
            ++groups;
        }
    }
    std::cout << summary;
    RecordProperty("litmus", summary);
    EXPECT_GT(groups, 0) << output;
    EXPECT_EQ(200, Get("/~hello").status);
}

}  // namespace
