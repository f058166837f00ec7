// The users, host and system half of the port layer declared in VelmorPortUnix.h: user ids and
// accounts, the host's name and address, name look-ups, the distribution's name, scripts and
// the process-related shims. Files and folders are in VelmorPortUnix.cpp.
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "CVException.h"
#include "VelmorDebug.h"
#include "VelmorPath.h"
#include "VelmorPortUnix.h"
#include "VelmorStringArray.h"

namespace {

// Answers questions about the process's user, the accounts, the host and the distribution by
// asking the C library and the kernel. Failures become a fallback value, an empty result, false or
// an exception, depending on the method. Three look-ups, over accounts, interfaces and host names,
// can be redirected by the setters at the end. The account hook is a flag and a string that must
// change together, so a mutex guards them; the other two are atomic pointers where null means the
// real call. A look-up reads its hook once, so a change made while it runs does not affect it.
const uint32_t kNoOwner = 0xFFFFFFFFu;
const char kFallbackComputerName[] = "linux-computer";
const char kOsReleasePath[] = "/etc/os-release";
const char kUnknownLinux[] = "unknown Linux";
const char kPrettyNameKey[] = "PRETTY_NAME=\"";

// The interface list holds 25 records of the kernel's form.
const size_t kInterfaceListBytes = 1024;

std::mutex g_TestHooksLock;
std::string g_UserDatabaseForTesting;
bool g_UseUserDatabaseForTesting = false;
std::atomic<InterfaceListQuery> g_InterfaceQuery{nullptr};
std::atomic<HostLookup> g_HostLookup{nullptr};

// The default query: the kernel fills the caller's buffer with ifreq records and sets ifc_len to
// the bytes it wrote.
int QueryInterfaces(int socket, struct ifconf* list)
{
    return ioctl(socket, SIOCGIFCONF, list);
}

// Tells people's accounts from system ones by the home folder, not by the uid. The prefix includes
// the closing slash, so /home/ann can pass while /homes/ann cannot, and the folder has to exist.
bool HomeQualifies(const struct passwd* account)
{
    return account->pw_dir != nullptr && strncmp(account->pw_dir, "/home/", 6) == 0 &&
           DirectoryExistsUTF8(account->pw_dir);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Platform

PlatformVersion GetPlatform()
{
    return PlatformLinux;
}

int GetWindowsVersion()
{
    return 0;
}

int GetMacVersion()
{
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Users

void GetRunningUserIdAndGroup(uint32_t& uid, uint32_t& gid)
{
    // These are the effective ids, while GetSystemUserForCurrentProcess looks up the real uid; the
    // two can differ in a set-uid program.
    uid = static_cast<uint32_t>(geteuid());
    gid = static_cast<uint32_t>(getegid());
}

// Gives the owner of the path or, where stat fails, of the nearest ancestor it can examine: for
// /srv/a/b with only /srv present, the ids of /srv. A path of one character ends the loop, so the
// root itself is not examined and both outputs stay at kNoOwner.
void GetFolderUserIdAndGroup(CStr path, uint32_t& uid, uint32_t& gid)
{
    uid = kNoOwner;
    gid = kNoOwner;
    while (path.GetLength() > 1) {
        struct stat info;
        if (stat(path, &info) == 0) {
            uid = static_cast<uint32_t>(info.st_uid);
            gid = static_cast<uint32_t>(info.st_gid);
            return;
        }
        path = GetParentDirectory(path, false, '/');
    }
}

void GetRegularUsers(VelmorStringArray& users)
{
    std::string testDatabase;
    bool useTestDatabase;
    {
        // Both values are copied under the lock and the lock is released before the scan, so
        // reading accounts and checking folders does not hold up a setter.
        std::lock_guard<std::mutex> lock(g_TestHooksLock);
        useTestDatabase = g_UseUserDatabaseForTesting;
        testDatabase = g_UserDatabaseForTesting;
    }
    if (useTestDatabase) {
        FILE* file = fopen(testDatabase.c_str(), "r");
        if (file == nullptr) {
            return;
        }
        // The returned entry lives in storage that the next call overwrites, so the name has to be
        // copied by Append before the loop goes on. The same holds for getpwent below.
        while (struct passwd* account = fgetpwent(file)) {
            if (HomeQualifies(account)) {
                users.Append(account->pw_name);
            }
        }
        fclose(file);
        return;
    }
    // The read position belongs to the whole process; rewinding makes the scan start at the first
    // account even if an earlier one stopped midway.
    setpwent();
    while (struct passwd* account = getpwent()) {
        if (HomeQualifies(account)) {
            users.Append(account->pw_name);
        }
    }
    endpwent();
}

CStr GetSystemUserForCurrentProcess()
{
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // A uid without an account gives result 0 and a null found, hence the second test. The strings
    // of the entry lie in buffer, so the name must be copied into the result before this method
    // returns.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return CStr();
    }
    return CStr(found->pw_name);
}

// ---------------------------------------------------------------------------------------------
// Host and network

bool GetComputerNameUTF8(char* buffer, uint32_t size)
{
    // Without room for even a terminator nothing is written; size - 1 below would wrap round for
    // zero.
    if (size == 0) {
        return true;
    }
    if (gethostname(buffer, size) != 0) {
        strncpy(buffer, kFallbackComputerName, size);
    }
    // Neither gethostname nor strncpy is bound to terminate a text that fills the buffer. With
    // size 6, for example, the fallback is cut to "linux".
    buffer[size - 1] = '\0';
    return true;
}

// Writes the dotted IPv4 address of the first listed interface other than lo. The buffer needs 16
// bytes, the longest such text with its terminator. The host name is not used: the answer is about
// this machine.
bool GetHostIPAddress(const char* /*hostName*/, char* buffer)
{
    // Nothing is sent through this socket; it only gives the ioctl a descriptor to work on.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // The bytes are read back as ifreq records below, so the array takes that type's alignment.
    alignas(struct ifreq) char records[kInterfaceListBytes];
    memset(records, 0, sizeof(records));
    struct ifconf list;
    list.ifc_len = sizeof(records);
    list.ifc_buf = records;
    InterfaceListQuery query = g_InterfaceQuery.load();
    int result = (query != nullptr ? query : QueryInterfaces)(fd, &list);
    close(fd);
    if (result < 0) {
        return false;
    }
    // The query returns the filled length in ifc_len: with records of 40 bytes, 80 means two
    // interfaces. The loop's second bound keeps the index inside the buffer whatever length a
    // replaced query reports.
    size_t count = static_cast<size_t>(list.ifc_len) / sizeof(struct ifreq);
    const struct ifreq* interfaces = reinterpret_cast<const struct ifreq*>(records);
    for (size_t i = 0; i < count && i < kInterfaceListBytes / sizeof(struct ifreq); ++i) {
        // The comparison takes in the terminator, so a name such as lo1 is not skipped.
        if (strncmp(interfaces[i].ifr_name, "lo", IFNAMSIZ) == 0) {
            continue;
        }
        struct sockaddr_in address;
        memcpy(&address, &interfaces[i].ifr_addr, sizeof(address));
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) == nullptr) {
            return false;
        }
        strcpy(buffer, text);
        return true;
    }
    return false;
}

uint32_t DNSResolveName(const char* name)
{
    if (name == nullptr) {
        name = "";
    }
    in_addr_t direct = inet_addr(name);
    if (direct != INADDR_NONE) {
        return static_cast<uint32_t>(direct);
    }
    HostLookup lookup = g_HostLookup.load();
    if (lookup == nullptr) {
        lookup = gethostbyname_r;
    }
    // A 1024-byte work buffer holds an ordinary answer; a name with very many addresses or
    // aliases asks for more, which is given rather than failing a name that exists.
    std::vector<char> work(1024);
    struct hostent entry;
    struct hostent* found = nullptr;
    int error = 0;
    int result;
    // ERANGE means the work buffer was too small. It doubles from 1024 up to 65536 bytes, so there
    // are at most seven tries before ERANGE counts as a failure.
    while ((result = lookup(name, &entry, work.data(), work.size(), &found, &error)) == ERANGE && work.size() < 65536) {
        work.resize(work.size() * 2);
    }
    // The look-up can return 0 and still have found nothing, so found is tested as well. The
    // number in the message is the resolver's own error code, not errno.
    if (result != 0 || found == nullptr || found->h_addr_list == nullptr || found->h_addr_list[0] == nullptr) {
        CV_THROW_FORMAT(xDNSLookupFailed, "DNS Error Code: %d", error);
    }
    uint32_t address;
    memcpy(&address, found->h_addr_list[0], sizeof(address));
    return address;
}

std::string GetLinuxDistroInfo()
{
    return GetLinuxDistroInfoFromFile(kOsReleasePath);
}

// Takes the quoted value after the first PRETTY_NAME key. A file without the key gives back its
// whole text; one that is empty or cannot be opened gives "unknown Linux".
std::string GetLinuxDistroInfoFromFile(const char* path)
{
    try {
        std::string text;
        if (FILE* file = fopen(path, "rb")) {
            char block[4096];
            size_t count;
            while ((count = fread(block, 1, sizeof(block), file)) > 0) {
                text.append(block, count);
            }
            fclose(file);
        }
        std::string result = text;
        size_t key = text.find(kPrettyNameKey);
        if (key != std::string::npos) {
            // The value ends at the closing quote or the line's end; a value that runs to the
            // end of the file ends before its last character.
            size_t start = key + strlen(kPrettyNameKey);
            size_t last = text.size() - 1;
            size_t quote = text.find('"', start);
            size_t lineEnd = text.find('\n', start);
            size_t end =
                std::min(quote != std::string::npos ? quote : last, lineEnd != std::string::npos ? lineEnd : last);
            // If the file ends right after the key, last is start - 1 and the subtraction would
            // wrap round to a huge count. That case, like an empty value, becomes an empty text
            // and then the fallback.
            result = end > start ? text.substr(start, end - start) : std::string();
        }
        return result.empty() ? std::string(kUnknownLinux) : result;
    } catch (...) {
        VELMOR_DEBUG_PRINT(3, "Unexpected exception caught in GetLinuxDistroInfo().");
        return kUnknownLinux;
    }
}

int ExecuteScriptUTF8(const char* commandLine)
{
    // This is the wait status from system, not the plain exit code: a script that exits with 3
    // gives 768.
    return system(commandLine);
}

// ---------------------------------------------------------------------------------------------
// Process-related shims

bool EnsureBackupAndRestorePrivileges()
{
    return true;
}

bool ImpersonateNetworkUserUTF8(const char*, const char*)
{
    return false;
}

void RevertNetworkUserToSelf() {}

void SetWakeupTime(int64_t) {}

void UpdateApplicationIdle(bool) {}

CStr GetDisplayNameForUser(const char* user, bool)
{
    return CStr(user);
}

bool GetQualifiedUsername(const char*, const char*, CStr&)
{
    CV_THROW(xNotImplemented, "");
}

char* _itoa(int value, char* buffer, int)
{
    // The longest text, -2147483648, takes 12 bytes with its terminator.
    sprintf(buffer, "%d", value);
    return buffer;
}

// ---------------------------------------------------------------------------------------------
// Test hooks

void PortSetUserDatabaseForTesting(const char* passwdFile)
{
    std::lock_guard<std::mutex> lock(g_TestHooksLock);
    // A separate flag keeps an empty path distinct from null: null returns to the system's
    // accounts, an empty path is still tried as a file.
    g_UseUserDatabaseForTesting = passwdFile != nullptr;
    g_UserDatabaseForTesting = passwdFile != nullptr ? passwdFile : "";
}

void PortSetInterfaceQueryForTesting(InterfaceListQuery query)
{
    g_InterfaceQuery = query;
}

void PortSetHostLookupForTesting(HostLookup lookup)
{
    // A replacement has to keep the contract of gethostbyname_r, including ERANGE for a work
    // buffer that is too small.
    g_HostLookup = lookup;
}
