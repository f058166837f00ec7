// The monitor's own command line: every switch of its table, the refusals and their texts.
#include <gtest/gtest.h>

#include "MonitorCommandLine.h"

namespace {

// One command line and the complete state expected after parsing it; a refused line has its fields
// checked as well.
struct Case {
    const char* what;
    // Includes the program's own path as the first element, which the usage text repeats.
    std::vector<std::string> args;
    bool goesOn;
    // Holds the usage text too when help is asked for, so it is not only for errors.
    std::string errorText;
    int runMode;
    // 10904 when no port is given, and 0 when the text after the equals sign is not a number.
    int port;
    bool all;
    // In the order given on the command line.
    std::vector<std::string> names;
    // 0 means no delay was asked for; a plain --exit counts as 1 minute.
    int exitDelay;
};

TEST(MonitorCommandLineTest, EverySwitchOfTheTable)
{
    // Compared to the letter. The accepted switches --test and -bypassinstancecheck are not listed
    // in it.
    const std::string usage = "Usage: /usr/bin/corvane [switches]\n --standalone\n --service\n --servicePort=<n>\n"
                              " --startbackup <job name or GUID>\n --startbackups\n --exitdelay <minutes>\n --exit\n";
    // The run mode is 2 unless --standalone makes it 3 or --test makes it 5. Switches take effect
    // from left to right: in "--exit --help" the delay is already 1 when help stops the parse.
    // Matching is exact, so -H, --Exit and a --servicePort without its equals sign fall under the
    // ignored ones.
    const Case cases[] = {
        {"nothing", {"/usr/bin/corvane"}, true, "", 2, 10904, false, {}, 0},
        {"-h", {"/usr/bin/corvane", "-h"}, false, usage, 2, 10904, false, {}, 0},
        {"--help after others", {"/usr/bin/corvane", "--exit", "--help"}, false, usage, 2, 10904, false, {}, 1},
        {"--service", {"/usr/bin/corvane", "--service"}, false, "--service flag mishandled\n", 2, 10904, false, {}, 0},
        {"--standalone", {"/usr/bin/corvane", "--standalone"}, true, "", 3, 10904, false, {}, 0},
        {"--test", {"/usr/bin/corvane", "--test"}, true, "", 5, 10904, false, {}, 0},
        {"--servicePort=", {"/usr/bin/corvane", "--servicePort=12345"}, true, "", 2, 12345, false, {}, 0},
        {"--servicePort= not a number", {"/usr/bin/corvane", "--servicePort=x"}, true, "", 2, 0, false, {}, 0},
        {"-bypassinstancecheck", {"/usr/bin/corvane", "-bypassinstancecheck"}, true, "", 2, 10904, false, {}, 0},
        {"--startbackups", {"/usr/bin/corvane", "--startbackups"}, true, "", 2, 10904, true, {}, 0},
        {"--startbackup twice",
         {"/usr/bin/corvane", "--startbackup", "nightly", "--startbackup", "0123456789abcdef"},
         true,
         "",
         2,
         10904,
         false,
         {"nightly", "0123456789abcdef"},
         0},
        {"--startbackup takes the next argument whatever it is",
         {"/usr/bin/corvane", "--startbackup", "--exit"},
         true,
         "",
         2,
         10904,
         false,
         {"--exit"},
         0},
        {"--startbackup last",
         {"/usr/bin/corvane", "--startbackup"},
         false,
         "--startbackup must be followed by one and only one backup name.\n",
         2,
         10904,
         false,
         {},
         0},
        {"--exitdelay 5", {"/usr/bin/corvane", "--exitdelay", "5"}, true, "", 2, 10904, false, {}, 5},
        {"--exitdelay 0",
         {"/usr/bin/corvane", "--exitdelay", "0"},
         false,
         "--exitdelay must be followed by a non-zero integer\n",
         2,
         10904,
         false,
         {},
         0},
        {"--exitdelay word",
         {"/usr/bin/corvane", "--exitdelay", "soon"},
         false,
         "--exitdelay must be followed by a non-zero integer\n",
         2,
         10904,
         false,
         {},
         0},
        {"--exitdelay last",
         {"/usr/bin/corvane", "--exitdelay"},
         false,
         "--exitdelay must be followed by a non-zero integer\n",
         2,
         10904,
         false,
         {},
         0},
        {"--exit", {"/usr/bin/corvane", "--exit"}, true, "", 2, 10904, false, {}, 1},
        {"unknown ones and other cases are ignored",
         {"/usr/bin/corvane", "--bogus", "-H", "--Exit", "standalone", "--servicePort"},
         true,
         "",
         2,
         10904,
         false,
         {},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new object for each row, so that names or a delay from one case cannot reach the next.
        MonitorCommandLine line;
        // Has to come first, as it fills the fields read below. These are EXPECT checks, so one
        // mismatch does not hide the others of the row.
        EXPECT_EQ(c.goesOn, line.Parse(c.args));
        EXPECT_EQ(c.errorText, line.errorText);
        EXPECT_EQ(c.runMode, line.runMode);
        EXPECT_EQ(c.port, line.servicePort);
        EXPECT_EQ(c.all, line.startAllBackups);
        EXPECT_EQ(c.names, line.startBackupNames);
        EXPECT_EQ(c.exitDelay, line.exitDelayMinutes);
    }
}

}  // namespace
