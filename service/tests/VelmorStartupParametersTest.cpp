// The start-up parameters: the command-line table, the portable marker and the settings path
// override.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CVException.h"
#include "FoundationTestUtil.h"
#include "VelmorDebug.h"
#include "VelmorStartupParameters.h"

using testutil::TempDir;

namespace {

// Changes the working directory for the life of the object.
class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const std::string& path)
    {
        char previous[PATH_MAX];
        if (getcwd(previous, sizeof(previous)) != nullptr) {
            m_Previous = previous;
        }
        m_Changed = chdir(path.c_str()) == 0;
    }
    ~ScopedWorkingDirectory()
    {
        if (!m_Previous.empty()) {
            (void)!chdir(m_Previous.c_str());
        }
    }
    bool Changed() const { return m_Changed; }

private:
    std::string m_Previous;
    bool m_Changed = false;
};

struct CommandLineCase {
    std::vector<const char*> arguments;
    RunMode runMode;
    int32_t port;
    bool daemonize;
    int debugLevel;
};

TEST(VelmorStartupParametersTest, CommandLineTable)
{
    testutil::CleanDebugSink cleanSink;
    const CommandLineCase cases[] = {
        {{}, rmMonitor, 10904, true, 3},
        {{"--service"}, rmService, 10904, true, 3},
        {{"--pseudoservice"}, rmService, 10904, true, 3},
        {{"--standalone"}, rmStandalone, 10904, true, 3},
        {{"--test"}, rmSelfCheck, 10904, true, 3},
        {{"--service", "--standalone"}, rmStandalone, 10904, true, 3},
        {{"--standalone", "--service"}, rmService, 10904, true, 3},
        {{"--service", "-f"}, rmService, 10904, false, 3},
        // Comparisons are case-sensitive and whole; unknown arguments change nothing.
        {{"--SERVICE", "--Standalone", "-F", "-D", "--service=1", "-d1", "--testing", ""}, rmMonitor, 10904, true, 3},
        // The debug options: the later one wins.
        {{"-d"}, rmMonitor, 10904, true, 5},
        {{"-d0"}, rmMonitor, 10904, true, 4},
        {{"-d0", "-d"}, rmMonitor, 10904, true, 5},
        {{"-d", "-d0"}, rmMonitor, 10904, true, 4},
        // The port: a decimal number after the first 14 characters; trailing text is ignored and
        // no digits give 0 (the service's default port).
        {{"--servicePort=20000"}, rmMonitor, 20000, true, 3},
        {{"--servicePort=20000a"}, rmMonitor, 20000, true, 3},
        {{"--servicePort=0"}, rmMonitor, 0, true, 3},
        {{"--servicePort="}, rmMonitor, 0, true, 3},
        {{"--servicePort=abc"}, rmMonitor, 0, true, 3},
        {{"--servicePort=65535"}, rmMonitor, 65535, true, 3},
        {{"--servicePort20000"}, rmMonitor, 10904, true, 3},
        {{"--serviceport=20000"}, rmMonitor, 10904, true, 3},
        {{"--servicePort=1", "--servicePort=2"}, rmMonitor, 2, true, 3},
        // A value that is no port is refused and the port stays as it was, rather than being cut
        // to 16 bits later (70000 would become 4464) or turned into a negative port.
        {{"--servicePort=65536"}, rmMonitor, 10904, true, 3},
        {{"--servicePort=70000"}, rmMonitor, 10904, true, 3},
        {{"--servicePort=-1"}, rmMonitor, 10904, true, 3},
        {{"--servicePort=4294987296"}, rmMonitor, 10904, true, 3},
        {{"--servicePort=99999999999999999999999"}, rmMonitor, 10904, true, 3},
        {{"--servicePort=20000", "--servicePort=70000"}, rmMonitor, 20000, true, 3},
    };
    for (const CommandLineCase& test : cases) {
        std::string name;
        for (const char* argument : test.arguments) {
            name += std::string("\"") + argument + "\" ";
        }
        SCOPED_TRACE(name);
        velmorDebugLevel = 3;
        VelmorStartupParameters params;
        VelmorResetStartupParameters(&params);
        for (const char* argument : test.arguments) {
            EXPECT_TRUE(VelmorProcessCommandLineArgument(&params, argument));
        }
        EXPECT_EQ(test.runMode, params.runMode);
        EXPECT_EQ(test.port, params.port);
        EXPECT_EQ(test.daemonize, params.daemonize);
        EXPECT_EQ(test.debugLevel, velmorDebugLevel.load());
        EXPECT_STREQ("", params.settingsPathOverride);
    }
}

TEST(VelmorStartupParametersTest, ResetRestoresTheDefaults)
{
    VelmorStartupParameters params;
    params.runMode = rmService;
    params.port = 1;
    params.daemonize = false;
    strcpy(params.settingsPathOverride, "/somewhere/settings.xml");
    VelmorResetStartupParameters(&params);
    EXPECT_EQ(rmMonitor, params.runMode);
    EXPECT_EQ(10904, params.port);
    EXPECT_TRUE(params.daemonize);
    EXPECT_STREQ("", params.settingsPathOverride);
}

TEST(VelmorStartupParametersTest, PortableMarkerMakesAStandaloneInstanceWithItsSettingsInTheWorkingFolder)
{
    TempDir folder;
    ScopedWorkingDirectory inFolder(folder.Path());
    ASSERT_TRUE(inFolder.Changed());

    VelmorStartupParameters params;
    VelmorResetStartupParameters(&params);
    EXPECT_FALSE(VelmorApplyPortableMarker(&params));
    EXPECT_EQ(rmMonitor, params.runMode);
    EXPECT_STREQ("", params.settingsPathOverride);

    // Its presence alone matters: an empty marker does.
    ASSERT_TRUE(testutil::WriteFile(folder / "corvaneusb.txt", ""));
    EXPECT_TRUE(VelmorApplyPortableMarker(&params));
    EXPECT_EQ(rmStandalone, params.runMode);
    EXPECT_EQ(folder.Path() + "/corvaneserver-settings.xml", std::string(params.settingsPathOverride));

    // An option given afterwards still chooses the mode; the settings stay beside the marker.
    VelmorProcessCommandLineArgument(&params, "--service");
    EXPECT_EQ(rmService, params.runMode);
    EXPECT_EQ(folder.Path() + "/corvaneserver-settings.xml", std::string(params.settingsPathOverride));
}

TEST(VelmorStartupParametersTest, MarkerNameIsCaseSensitiveAndAFolderOfThatNameCounts)
{
    TempDir folder;
    ScopedWorkingDirectory inFolder(folder.Path());
    ASSERT_TRUE(inFolder.Changed());
    VelmorStartupParameters params;
    VelmorResetStartupParameters(&params);

    ASSERT_TRUE(testutil::WriteFile(folder / "CorvaneUSB.txt", ""));
    EXPECT_FALSE(VelmorApplyPortableMarker(&params));
    ASSERT_EQ(0, mkdir((folder / "corvaneusb.txt").c_str(), 0700));
    EXPECT_TRUE(VelmorApplyPortableMarker(&params));
}

TEST(VelmorStartupParametersTest, OverrideThatWouldNotFitIsRefusedRatherThanCut)
{
    // A working folder of 1000 bytes leaves no room for the settings file's name in the
    // 1024-byte override; a cut path would name some other file.
    TempDir folder;
    std::string deep = folder.Path();
    while (deep.size() < 1000) {
        deep += "/" + std::string(std::min<size_t>(200, 1000 - deep.size() + 1), 'x');
        ASSERT_EQ(0, mkdir(deep.c_str(), 0700)) << deep;
    }
    ScopedWorkingDirectory inFolder(deep);
    ASSERT_TRUE(inFolder.Changed());

    VelmorStartupParameters params;
    VelmorResetStartupParameters(&params);
    strcpy(params.settingsPathOverride, "before");
    try {
        VelmorSetLocalConfigPathOverride(&params);
        FAIL() << "no exception";
    } catch (const CVException& exception) {
        EXPECT_EQ(xInvalidFilename, exception.code);
    }
    EXPECT_STREQ("before", params.settingsPathOverride);
}

}  // namespace
