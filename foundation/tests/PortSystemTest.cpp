// The users, host and system half of the port layer. The user database, the interface list and
// the name resolver are replaced where the machine's own would make a test depend on its
// set-up; name look-ups never leave the machine ("localhost" or an injected resolver).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "FoundationTestUtil.h"
#include "VelmorPortUnix.h"
#include "VelmorStringArray.h"
#include "VelmorStringUtil.h"

using testutil::TempDir;

namespace {

// Checks the user, host, name look-up and script functions of the Unix port layer against values
// read straight from the system or against injected data. The fakes read file-level globals: a
// test fills these, a scoped object hands the fake to the port layer, and its destructor passes
// null again, so two scoped objects of one kind must not be nested. Checks under another user id
// run in a forked child whose exit code carries the result back; they need root and are skipped
// without it. Outputs are often filled with a marker value first, to show whether the call wrote
// to them.
std::vector<std::string> Strings(const VelmorStringArray& array)
{
    std::vector<std::string> out;
    for (int i = 0; i < array.Count(); ++i) {
        out.push_back(array.GetAt(i)->GetString());
    }
    return out;
}

// Runs body in a child process that has become uid (and gid) and returns its exit code.
int RunAs(uid_t uid, const std::function<int()>& body)
{
    // Pending stdio output is written before the fork, so that the child does not start with its
    // own copy of it.
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        // The group has to change first: once setuid has given up root, setgid to another group
        // would be refused. Exit code 100 tells a failed switch from the 0 or 1 that the bodies
        // here return.
        if (setgid(uid) != 0 || setuid(uid) != 0) {
            _exit(100);
        }
        // _exit ends the child without running exit handlers or returning into the test runner,
        // which would otherwise carry on with the remaining tests in a second process.
        _exit(body());
    }
    int status = 0;
    // A failed fork, a failed wait and a child killed by a signal all become -1, which cannot
    // equal an exit code because those lie between 0 and 255.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// An interface list as the kernel writes it, from (name, address) pairs.
std::vector<std::pair<std::string, std::string>> g_Interfaces;
// Makes the fake query return -1 before it looks at the list, as a failing system call would.
bool g_InterfaceQueryFails = false;

// Follows the in-and-out convention of the kernel's interface query: ifc_len comes in as the
// buffer size in bytes and goes out as the number of bytes filled. The socket argument is not
// used.
int FakeInterfaceQuery(int, struct ifconf* list)
{
    if (g_InterfaceQueryFails) {
        return -1;
    }
    size_t capacity = static_cast<size_t>(list->ifc_len) / sizeof(struct ifreq);
    // Interfaces beyond the caller's buffer are silently left out: with room for 25 records and 26
    // interfaces, the last one is not reported.
    size_t count = std::min(capacity, g_Interfaces.size());
    struct ifreq* records = list->ifc_req;
    for (size_t i = 0; i < count; ++i) {
        memset(&records[i], 0, sizeof(records[i]));
        // The record was zeroed just before, so copying at most IFNAMSIZ - 1 characters leaves the
        // name terminated.
        strncpy(records[i].ifr_name, g_Interfaces[i].first.c_str(), IFNAMSIZ - 1);
        struct sockaddr_in address;
        memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        inet_pton(AF_INET, g_Interfaces[i].second.c_str(), &address.sin_addr);
        // The address is built in a sockaddr_in of its own and copied as bytes, because the record
        // declares the field as a generic sockaddr.
        memcpy(&records[i].ifr_addr, &address, sizeof(address));
    }
    list->ifc_len = static_cast<int>(count * sizeof(struct ifreq));
    return 0;
}

// Installs the fake query together with its data for one scope. The globals keep their last
// contents afterwards; only the hook is reset, so the next user has to set both values again, as
// the constructor does.
class ScopedInterfaces {
public:
    ScopedInterfaces(std::vector<std::pair<std::string, std::string>> interfaces, bool fails = false)
    {
        g_Interfaces = std::move(interfaces);
        g_InterfaceQueryFails = fails;
        PortSetInterfaceQueryForTesting(FakeInterfaceQuery);
    }
    ~ScopedInterfaces() { PortSetInterfaceQueryForTesting(nullptr); }
};

int g_LookupError = 0;
// Selects which of two failure forms FailingLookup shows: a return of 0 with no host found, or a
// return of -1.
bool g_LookupReturnsNothing = false;

// Both failure forms leave the result pointer null and deliver g_LookupError, so a caller that
// tests only the return value would miss the first one.
int FailingLookup(const char*, struct hostent*, char*, size_t, struct hostent** found, int* error)
{
    *found = nullptr;
    *error = g_LookupError;
    return g_LookupReturnsNothing ? 0 : -1;
}

class ScopedHostLookup {
public:
    explicit ScopedHostLookup(HostLookup lookup) { PortSetHostLookupForTesting(lookup); }
    ~ScopedHostLookup() { PortSetHostLookupForTesting(nullptr); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Users

TEST(PortSystemTest, PlatformCodes)
{
    EXPECT_EQ(2, GetPlatform());
    EXPECT_EQ(0, GetWindowsVersion());
    EXPECT_EQ(0, GetMacVersion());
}

TEST(PortSystemTest, RunningUserIsTheEffectiveOne)
{
    // Starting from 1 shows that the call writes its outputs even when the tests run as root,
    // where the right answer is 0.
    uint32_t uid = 1;
    uint32_t gid = 1;
    GetRunningUserIdAndGroup(uid, gid);
    EXPECT_EQ(geteuid(), uid);
    EXPECT_EQ(getegid(), gid);
    if (geteuid() != 0) {
        GTEST_SKIP() << "changing users needs root";
    }
    // A failed EXPECT inside the child would not reach the parent's test result, so the lambda
    // reports through its return value instead.
    EXPECT_EQ(0, RunAs(65534, [] {
                  uint32_t u = 0;
                  uint32_t g = 0;
                  GetRunningUserIdAndGroup(u, g);
                  return u == 65534 && g == 65534 ? 0 : 1;
              }));
}

TEST(PortSystemTest, FolderOwnerIsThatOfTheNearestExistingAncestor)
{
    TempDir tmp;
    std::string owned = tmp / "owned";
    ASSERT_EQ(0, mkdir(owned.c_str(), 0755));
    uid_t uid = geteuid();
    gid_t gid = getegid();
    // Only root may give a folder away. The user and group ids then differ from each other, so
    // that swapped outputs would be noticed; otherwise the folder simply keeps the ids of the
    // running user.
    if (geteuid() == 0) {
        ASSERT_EQ(0, chown(owned.c_str(), 65534, 65533));
        uid = 65534;
        gid = 65533;
    }
    // Missing parts are stripped until an existing folder is found, with or without a trailing
    // slash. When that search ends at the root folder, or the path is empty, both ids are
    // 0xFFFFFFFF: "/corvane-no-such-folder/x" therefore gives the same answer as "/".
    struct {
        std::string path;
        uint32_t uid, gid;
    } cases[] = {
        {owned, uid, gid},
        {owned + "/missing/also-missing", uid, gid},
        {owned + "/missing/", uid, gid},
        {"/", 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"", 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"/corvane-no-such-folder/x", 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        // 7 is neither of the expected results in the failure cases, so those also prove that both
        // outputs are overwritten.
        uint32_t foundUid = 7;
        uint32_t foundGid = 7;
        GetFolderUserIdAndGroup(CStr(c.path.c_str()), foundUid, foundGid);
        EXPECT_EQ(c.uid, foundUid) << c.path;
        EXPECT_EQ(c.gid, foundGid) << c.path;
    }
}

TEST(PortSystemTest, RegularUsersHaveAnExistingHomeUnderHome)
{
    // The home folders must really lie under /home/: make one there for the test.
    char pattern[] = "/home/corvane-test-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the pattern is a writable array and
    // is read back as the folder's name.
    if (mkdtemp(pattern) == nullptr) {
        GTEST_SKIP() << "cannot create a folder under /home";
    }
    const std::string home = pattern;
    TempDir tmp;
    std::string database = tmp / "passwd";
    // Only ann and bob qualify. The home of svc lies elsewhere, that of gone does not exist, and
    // "/homeless" shares the letters of "/home" but not the slash after it. The trailing slash in
    // bob's entry does no harm, nor does sharing a folder with ann.
    ASSERT_TRUE(testutil::WriteFile(database, "ann:x:1000:1000:Ann:" + home +
                                                  ":/bin/sh\n"
                                                  "svc:x:998:998::/var/lib/something:/usr/sbin/nologin\n"
                                                  "gone:x:1001:1001::" +
                                                  home +
                                                  "-removed:/bin/sh\n"
                                                  "lookalike:x:1002:1002::/homeless:/bin/sh\n"
                                                  "bob:x:1003:1003::" +
                                                  home + "/:/bin/bash\n"));
    PortSetUserDatabaseForTesting(database.c_str());
    VelmorStringArray users(4, 25);
    // An entry made beforehand shows that the call appends to the array and does not empty it.
    users.Append("already there");
    GetRegularUsers(users);
    // The hook is reset and the folder removed before the check, so neither outlives the test when
    // the comparison fails.
    PortSetUserDatabaseForTesting(nullptr);
    rmdir(home.c_str());
    EXPECT_EQ((std::vector<std::string>{"already there", "ann", "bob"}), Strings(users));
}

TEST(PortSystemTest, RegularUsersOfTheRealDatabaseHaveHomesUnderHome)
{
    VelmorStringArray users(4, 25);
    GetRegularUsers(users);
    // A machine without such users gives an empty list and passes; only names that are returned
    // get checked.
    for (const std::string& name : Strings(users)) {
        struct passwd* account = getpwnam(name.c_str());
        ASSERT_NE(nullptr, account) << name;
        // Six characters are compared so that the slash is included and "/homeless" would not
        // match.
        EXPECT_EQ(0, strncmp(account->pw_dir, "/home/", 6)) << name;
    }
}

TEST(PortSystemTest, SystemUserIsTheRealUsersLoginName)
{
    struct passwd* me = getpwuid(getuid());
    ASSERT_NE(nullptr, me);
    EXPECT_STREQ(me->pw_name, GetSystemUserForCurrentProcess());
    if (geteuid() != 0) {
        GTEST_SKIP() << "changing users needs root";
    }
    // A user id without an account gives the empty text.
    const uid_t unknown = 54321;
    // The child check means something only if this id really has no account on the machine, so
    // that is established first.
    ASSERT_EQ(nullptr, getpwuid(unknown));
    EXPECT_EQ(0, RunAs(unknown, [] { return GetSystemUserForCurrentProcess().IsEmpty() ? 0 : 1; }));
}

// ---------------------------------------------------------------------------------------------
// Host and network

TEST(PortSystemTest, ComputerNameAndItsFallback)
{
    char expected[256] = {0};
    // One byte less than the array is offered, so the last zero stays as terminator even if the
    // name is cut.
    ASSERT_EQ(0, gethostname(expected, sizeof(expected) - 1));
    char buffer[256];
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_TRUE(GetComputerNameUTF8(buffer, 255));
    EXPECT_STREQ(expected, buffer);
    EXPECT_STREQ(expected, GetComputerNameUTF8());

    // Too small for the name and its terminator: the fallback name, cut to fit.
    const std::string fallback = "linux-computer";
    const uint32_t nameLength = static_cast<uint32_t>(strlen(expected));
    // Sizes above the name's length are skipped because the real name would fit there. A size
    // equal to the length is still too small, as the terminator needs a byte. The fallback has 14
    // characters: size 5 gives "linu", size 15 gives all of it, and size 16 gives the same text.
    for (uint32_t size : {1u, 2u, 5u, 15u, 16u, nameLength}) {
        if (size == 0 || size > nameLength) {
            continue;
        }
        memset(buffer, 'x', sizeof(buffer));
        EXPECT_TRUE(GetComputerNameUTF8(buffer, size));
        EXPECT_EQ(fallback.substr(0, size - 1), buffer) << size;
    }
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_TRUE(GetComputerNameUTF8(buffer, 0));
    EXPECT_EQ('x', buffer[0]) << "no room: nothing written";
}

TEST(PortSystemTest, HostAddressIsTheFirstInterfaceNotNamedLo)
{
    char buffer[16];
    // Only the exact name "lo" is passed over, so "lo0" counts as an ordinary interface. Of
    // several candidates the first in the list wins, whatever its address.
    struct {
        std::vector<std::pair<std::string, std::string>> interfaces;
        bool fails;
        const char* expected;  // null: false and the buffer untouched
    } cases[] = {
        {{{"lo", "127.0.0.1"}}, false, nullptr},
        {{}, false, nullptr},
        {{{"lo", "127.0.0.1"}, {"eth0", "192.168.10.20"}, {"eth1", "10.0.0.1"}}, false, "192.168.10.20"},
        {{{"lo0", "127.0.0.2"}, {"eth0", "10.0.0.1"}}, false, "127.0.0.2"},
        {{{"eth0", "255.255.255.255"}}, false, "255.255.255.255"},
        {{{"eth0", "10.0.0.1"}}, true, nullptr},
    };
    for (const auto& c : cases) {
        ScopedInterfaces interfaces(c.interfaces, c.fails);
        memset(buffer, 'u', sizeof(buffer));
        bool found = GetHostIPAddress("ignored", buffer);
        if (c.expected == nullptr) {
            EXPECT_FALSE(found);
            EXPECT_EQ(std::string(16, 'u'), std::string(buffer, 16));
        } else {
            EXPECT_TRUE(found);
            EXPECT_STREQ(c.expected, buffer);
        }
    }
    // Past the 25 records that the query has room for, nothing is seen.
    std::vector<std::pair<std::string, std::string>> many(25, {"lo", "127.0.0.1"});
    many.push_back({"eth0", "10.0.0.1"});
    // The fake copies as many records as the caller has room for. With 25 loopback entries in
    // front, eth0 is the 26th and would be found only if the query's buffer grew.
    ScopedInterfaces interfaces(many);
    EXPECT_FALSE(GetHostIPAddress(nullptr, buffer));
}

TEST(PortSystemTest, HostAddressOfThisMachineIsDotted)
{
    char buffer[16];
    if (!GetHostIPAddress(nullptr, buffer)) {
        GTEST_SKIP() << "this machine has only the loopback interface";
    }
    struct in_addr parsed;
    EXPECT_EQ(1, inet_pton(AF_INET, buffer, &parsed)) << buffer;
}

TEST(PortSystemTest, NameResolution)
{
    // Results are in network byte order, hence htonl around the expected numbers: 0x7F000001 is
    // 127.0.0.1.
    EXPECT_EQ(htonl(0x7F000001u), DNSResolveName("127.0.0.1"));
    EXPECT_EQ(htonl(0x0A010203u), DNSResolveName("10.1.2.3"));
    EXPECT_EQ(htonl(0x7F000001u), DNSResolveName("localhost"));
    EXPECT_EQ(0xFFFFFFFFu, DNSResolveName("255.255.255.255")) << "looked up, not taken for an error";

    // From here to the end of the test each real look-up fails, so the last check can succeed only
    // without one.
    ScopedHostLookup failing(FailingLookup);
    // The two cases pair different error codes with the two failure forms, and both must end in an
    // exception that carries the code in its details.
    struct {
        int error;
        bool nothing;
        const char* message;
    } cases[] = {{HOST_NOT_FOUND, false, "DNS Error Code: 1"}, {TRY_AGAIN, true, "DNS Error Code: 2"}};
    for (const auto& c : cases) {
        g_LookupError = c.error;
        g_LookupReturnsNothing = c.nothing;
        try {
            DNSResolveName("corvane.invalid");
            ADD_FAILURE() << "no exception";
        } catch (const CVException& e) {
            EXPECT_EQ(xDNSLookupFailed, e.code);
            EXPECT_STREQ(c.message, e.errorDetails);
        }
    }
    EXPECT_EQ(htonl(0x7F000001u), DNSResolveName("127.0.0.1")) << "a dotted address is never looked up";
}

TEST(PortSystemTest, DistributionNameFromOsRelease)
{
    TempDir tmp;
    // The key counts only with an opening quote behind it, so an unquoted value returns the whole
    // text just as a missing key does. An empty value and an empty file both end in "unknown
    // Linux".
    struct {
        const char* content;
        const char* expected;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"ID=x\nPRETTY_NAME=\"Last Line\"", "Last Line"},
        {"ID=x\nPRETTY_NAME=\"No Closing Quote", "No Closing Quot"},  // runs to the end: last character lost
        {"PRETTY_NAME=\"Unclosed\nID=x\n", "Unclosed"},
        {"NAME=Plain\nID=plain\n", "NAME=Plain\nID=plain\n"},  // no key: the whole text
        {"PRETTY_NAME=Unquoted\n", "PRETTY_NAME=Unquoted\n"},
        {"PRETTY_NAME=\"\"\n", "unknown Linux"},
        {"PRETTY_NAME=\"", "unknown Linux"},
        {"", "unknown Linux"},
    };
    for (const auto& c : cases) {
        std::string path = tmp / "os-release";
        ASSERT_TRUE(testutil::WriteFile(path, c.content));
        EXPECT_EQ(c.expected, GetLinuxDistroInfoFromFile(path.c_str())) << c.content;
    }
    EXPECT_EQ("unknown Linux", GetLinuxDistroInfoFromFile((tmp / "missing").c_str()));
    // The real file differs between machines, so no more than a non-empty answer can be expected.
    EXPECT_FALSE(GetLinuxDistroInfo().empty());
}

TEST(PortSystemTest, ScriptsRunThroughTheShellAndReportTheirStatus)
{
    TempDir tmp;
    std::string marker = tmp / "ran";
    // The result is a raw wait status and not the exit code itself, so it has to be unpacked with
    // the wait macros.
    int status = ExecuteScriptUTF8(("echo done > '" + marker + "'; exit 3").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(3, WEXITSTATUS(status));
    EXPECT_EQ("done\n", testutil::ReadFile(marker)) << "the call waits for the command";
}

TEST(PortSystemTest, ProcessShims)
{
    EXPECT_TRUE(EnsureBackupAndRestorePrivileges());
    EXPECT_FALSE(ImpersonateNetworkUserUTF8("user", "secret"));
    // These three calls return nothing that could be compared; the test shows only that they can
    // be made without an exception.
    RevertNetworkUserToSelf();
    SetWakeupTime(1700000000);
    UpdateApplicationIdle(true);
    EXPECT_STREQ("DOMAIN\\ann", GetDisplayNameForUser("DOMAIN\\ann", true));

    CStr qualified;
    try {
        GetQualifiedUsername("ann", "DOMAIN", qualified);
        FAIL() << "no exception";
    } catch (const CVException& e) {
        EXPECT_EQ(xNotImplemented, e.code);
        EXPECT_STREQ("", e.errorDetails);
    }

    // The radix has no effect: 255 with radix 16 gives "255", not "ff".
    struct {
        int value, radix;
        const char* text;
    } numbers[] = {{255, 16, "255"}, {-42, 2, "-42"}, {0, 10, "0"}, {2147483647, 8, "2147483647"}};
    for (const auto& n : numbers) {
        char buffer[16];
        EXPECT_EQ(buffer, _itoa(n.value, buffer, n.radix));
        EXPECT_STREQ(n.text, buffer);
    }
}
