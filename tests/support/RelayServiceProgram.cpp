// The service program on the relay fake and a party on that relay (RelayServiceProgram.h).
//
// The child is started with fork and execve: everything it needs (arguments, environment) is
// made before the fork, because the test process has threads of its own (the fake's reader, the
// window toolkit) and only async-signal-safe calls are sound between fork and exec. A reader
// thread drains the child's standard error as it comes, so Output never waits and the child
// never blocks on a full pipe.
#include "RelayServiceProgram.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "CVConfiguration.h"
#include "CVException.h"
#include "CVServiceProxy.h"
#include "ECCKeyManager.h"
#include "ServerSideSettings.h"
#include "VXRMethodCall.h"
#include "VXRMethodResponse.h"
#include "VXRTransport.h"
#include "VXRValue.h"
#include "VelmorConfigFile.h"
#include "VelmorEncoding.h"
#include "VelmorServiceHosts.h"
#include "VelmorTrustedRoots.h"

// Runs the built service program as a child process against a relay fake inside the test process,
// and plays the monitor that reaches it through that relay. The constructor points this process at
// the fake; Start writes the settings, forks the child and hands its standard error to a reader
// thread. A RelayParty then queues what its connection receives and takes messages from that queue
// to answer the service's challenge, after which ReachTheService sets up the process-wide
// transport. Because hosts, trusted authority and transport are process-wide, the destructors have
// to undo them in a fixed order.
extern char** environ;

namespace corvane_test {

namespace {

// Shared by the constructor and the destructor, so that the hosts redirected to the fake are the
// same ones pointed away from it afterwards.
const VelmorServiceHost kHostsAtTheFake[] = {ServiceHostOnlineCheck, ServiceHostAccount, ServiceHostGateway};

}  // namespace

RelayServiceProgram::RelayServiceProgram(const std::string& program) : RelayServiceProgram(program, Options()) {}

// m_Fake already runs with an empty route list when this body starts, so its port and authority
// can be read here; SetRoutes then gives it the real answers.
RelayServiceProgram::RelayServiceProgram(const std::string& program, const Options& options)
    : m_Options(options), m_Program(program)
{
    // The backslashes are meant literally: in a raw string they reach the route's JSON text, where
    // they escape the quotes inside the body. Both variants leave the element open, and the route
    // text below closes it.
    std::string key =
        options.loginKey == LoginKey::Private
            ? R"(<AccountKey type=\"private\">)" + std::string(kAccountPrivateKey)
            : "<AccountKey>" + std::string(static_cast<const char*>(ECCPrivateToPublic(kAccountPrivateKey)));
    std::string routes = "[";
    // The separator is added only with extra routes, since an empty option would otherwise leave a
    // leading comma in the JSON array. Extra routes come first so that a test can answer a path
    // before the standard routes do.
    if (!options.extraRoutes.empty()) {
        routes += options.extraRoutes + ", ";
    }
    routes += R"({"path": "/sublogin.ashx", "body": "<Success><LoginTicket>)" + options.loginTicket + "</LoginTicket>" +
              key + R"(</AccountKey></Success>"}, {"path": "/options.txt", "body": "<options/>"}, )" +
              GatewayFake::kGatewayRoute + "]";
    m_Fake.SetRoutes(routes);
    VelmorTrustedRoots::SetTestAuthority(m_Fake.AuthorityPEM().c_str());
    for (VelmorServiceHost service : kHostsAtTheFake) {
        SetServiceHost(service, m_Fake.HostPort().c_str());
    }
    ServerSideSettings::Instance().ResetForTesting();
}

// The transport goes first because it uses a party's connection. The reader is joined before the
// output is printed, so the text is complete, and because destroying a std::thread that is still
// joinable ends the whole process.
RelayServiceProgram::~RelayServiceProgram()
{
    if (m_MadeTransport) {
        DestroyTransport();
    }
    if (Running()) {
        Kill();
    }
    if (m_Reader.joinable()) {
        m_Reader.join();
    }
    if (m_Pid > 0 && ::testing::Test::HasFailure()) {
        std::cerr << "---- the service program's output ----\n" << Output() << "\n---- end of its output ----\n";
    }
    ServerSideSettings::Instance().ResetForTesting();
    for (VelmorServiceHost service : kHostsAtTheFake) {
        SetServiceHost(service, "127.0.0.1:9");
    }
    VelmorTrustedRoots::SetTestAuthority(nullptr);
}

// Derived from the same private key that the login answer is built from, so the service and a
// RelayParty arrive at the same channel without exchanging its name.
std::string RelayServiceProgram::AccountChannelName()
{
    return static_cast<const char*>(
        CVGatewayConnection::ChannelNameForPublicKey(ECCPrivateToPublic(kAccountPrivateKey)));
}

// The ASSERT macros only return from this method, so the calling test goes on after a failure. If
// the child was never started, m_Pid is still -1 and WaitUntilInChannel reports that.
void RelayServiceProgram::Start()
{
    ASSERT_FALSE(Home().empty()) << "no temporary folder for the program";
    ASSERT_EQ(-1, m_Pid) << "the program was started already";
    std::string data = Home() + "/data/";
    std::string cache = Home() + "/cache/";
    // The data folder must exist before the settings are saved, since SettingsPath lies inside it.
    ASSERT_EQ(0, mkdir(data.c_str(), 0700));
    ASSERT_EQ(0, mkdir(cache.c_str(), 0700));
    GlobalConfig config;
    config.securityFlags.value = m_Options.securityFlags;
    config.cacheDirectory.value = cache.c_str();
    config.computerName.value = m_Options.computerName.c_str();
    config.loginAccount.userName.value = m_Options.userName.c_str();
    config.loginAccount.password.value = m_Options.password.c_str();
    VelmorConfigFile::SaveConfigToFile(SettingsPath().c_str(), &config, static_cast<ShouldAllowUserInteraction>(0));
    std::string authority = Home() + "/authority.pem";
    // The temporary stream is closed at the end of this statement, so the whole certificate is on
    // disk before the child can read it.
    std::ofstream(authority) << m_Fake.AuthorityPEM();

    // The environment: this process's, with the test hooks' settings in place of any it has.
    const std::vector<std::pair<std::string, std::string>> hooks = {
        {"HOME", Home()},
        {"CORVANE_TEST_SERVICE_HOSTS", m_Fake.HostPort()},
        {"CORVANE_TEST_AUTHORITY", authority},
        {"CORVANE_TEST_SYSTEM_DATA", data},
        {"CORVANE_TEST_CACHE", cache},
    };
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        bool replaced = false;
        for (const auto& hook : hooks) {
            // The comparison includes the equals sign. For HOME it covers five characters, so
            // "HOME=/root" is replaced while "HOMEDIR=/x" is kept.
            replaced = replaced || text.compare(0, hook.first.size() + 1, hook.first + "=") == 0;
        }
        if (!replaced) {
            environment.push_back(text);
        }
    }
    for (const auto& hook : hooks) {
        environment.push_back(hook.first + "=" + hook.second);
    }
    // These pointers lead into the strings of environment, which must not be changed or destroyed
    // before execve has used them. The list has to end with a null pointer.
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(&entry[0]);
    }
    envp.push_back(nullptr);
    const char* argv[] = {m_Program.c_str(), "--service", "-f", "--servicePort=9", nullptr};

    int fds[2];
    // Close-on-exec is set as the pipe is made, so a program started by another thread at this
    // moment cannot inherit the write end and hold back the end of file.
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    // Empties the stdio buffers before the process is copied; the child leaves through execve or
    // _exit, and neither flushes them.
    fflush(nullptr);
    m_Pid = fork();
    if (m_Pid == 0) {
        // dup2 clears close-on-exec on the copy: the program's standard error is the pipe.
        if (chdir(Home().c_str()) != 0 || dup2(fds[1], 2) != 2) {
            // A distinct code for each failure: Stop or Kill reports "exited 91" when the folder
            // or standard error could not be set up, and "exited 92" when execve failed. _exit
            // skips the exit handlers copied from the test process.
            _exit(91);
        }
        execve(m_Program.c_str(), const_cast<char* const*>(argv), envp.data());
        _exit(92);
    }
    // The parent must give up its own write end, or the reader would never see the end of file and
    // joining it would hang.
    close(fds[1]);
    if (m_Pid < 0) {
        close(fds[0]);
        FAIL() << "fork: " << strerror(errno);
    }
    // The descriptor is captured by value because fds ends with this method. The thread uses this
    // object, so it has to be joined before the object goes.
    m_Reader = std::thread([this, fd = fds[0]] { ReadOutput(fd); });
}

// Runs on the reader thread and owns fd. The lock is taken only for the append, never during the
// blocking read, so Output does not wait for the child to write. The loop ends once the last
// holder of the write end has closed it.
void RelayServiceProgram::ReadOutput(int fd)
{
    char buffer[4096];
    for (;;) {
        ssize_t count = read(fd, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        std::lock_guard<std::mutex> scope(m_OutputLock);
        m_Output.append(buffer, static_cast<size_t>(count));
    }
    close(fd);
}

std::string RelayServiceProgram::Output() const
{
    std::lock_guard<std::mutex> scope(m_OutputLock);
    return m_Output;
}

// With WNOHANG, waitpid gives 0 while the child runs and nothing changes; with 0 it blocks until
// the child ends. ECHILD means there is no child left to wait for, so it also counts as reaped,
// with m_Status left as it was. Once reaped, the process id may be reused, which is why signals
// are sent only while Running.
void RelayServiceProgram::Reap(int options)
{
    if (m_Pid <= 0 || m_Reaped) {
        return;
    }
    pid_t done;
    while ((done = waitpid(m_Pid, &m_Status, options)) < 0 && errno == EINTR) {
    }
    if (done == m_Pid || (done < 0 && errno == ECHILD)) {
        m_Reaped = true;
    }
}

::testing::AssertionResult RelayServiceProgram::WaitUntilInChannel(std::chrono::seconds bound)
{
    if (m_Pid <= 0) {
        return ::testing::AssertionFailure() << "the program was not started";
    }
    // A join is recognised by a packet addressed to 32 zeros whose body contains "join", a line
    // break and the channel name. The sender is not compared, so this wait belongs before a party
    // joins the same channel.
    const std::string join = "join\n" + AccountChannelName();
    const std::string postmaster(32, '0');
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        for (const FakeRequest& packet : m_Fake.SentPackets()) {
            if (packet.Get("frame_to") == postmaster && packet.Get("body").find(join) != std::string::npos) {
                return ::testing::AssertionSuccess();
            }
        }
        // The packets are looked at first, so a join already recorded counts even if the program
        // has ended since.
        Reap(WNOHANG);
        if (m_Reaped) {
            // Waits for the rest of the output, so the failure text holds the program's last
            // words.
            if (m_Reader.joinable()) {
                m_Reader.join();
            }
            return ::testing::AssertionFailure() << "the program ended (" << DescribeStatus(m_Status)
                                                 << ") before it joined the account's channel; its output:\n"
                                                 << Output();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return ::testing::AssertionFailure()
                   << "the program did not join the account's channel within " << bound.count() << " s; its output:\n"
                   << Output();
        }
        // Each look is a round trip to the fake; a short pause keeps it from taking a core.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string RelayServiceProgram::Stop(std::chrono::seconds bound)
{
    if (!Running()) {
        return m_Pid > 0 ? DescribeStatus(m_Status) : "not started";
    }
    // A stopped process cannot act on SIGTERM until it is continued; without SIGCONT the wait
    // below would last for the full bound.
    kill(m_Pid, SIGCONT);
    kill(m_Pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        Reap(WNOHANG);
        if (m_Reaped) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Kill reaps the child too, but the text returned here differs from a plain wait
            // status, so a comparison with "exited 0" fails and names the cause.
            Kill();
            return "did not end within " + std::to_string(bound.count()) + " s of SIGTERM (killed)";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (m_Reader.joinable()) {
        m_Reader.join();
    }
    return DescribeStatus(m_Status);
}

// May be called repeatedly: after the child is reaped it sends no signal and describes the stored
// status again.
std::string RelayServiceProgram::Kill()
{
    if (Running()) {
        kill(m_Pid, SIGKILL);
        Reap(0);
    }
    if (m_Reader.joinable()) {
        m_Reader.join();
    }
    return m_Pid > 0 ? DescribeStatus(m_Status) : "not started";
}

::testing::AssertionResult RelayServiceProgram::ReachTheService(RelayParty& party, const char* password)
{
    CVGatewayAddress service = party.PassTheMatchmaker();
    if (service == CVGatewayAddress()) {
        return ::testing::AssertionFailure() << "the monitor did not pass the service's challenge; its output:\n"
                                             << Output();
    }
    // There is one transport for the process, so an earlier one is removed before the new one is
    // made. The flag is set before the hello, so the destructor cleans up even when the service
    // refuses it.
    DestroyTransport();
    InitTransport(&party.Connection(), service);
    m_MadeTransport = true;
    VXRMethodCall call("Hello");
    call.StartParams();
    call.AddParam("name", CVServiceProxy::kProductName);
    call.AddParam("major", CVServiceProxy::kProtocolMajor);
    call.AddParam("minor", CVServiceProxy::kProtocolMinor);
    // A null password leaves the parameter out, while an empty string is still sent.
    if (password != nullptr) {
        call.AddParam("password", password);
    }
    call.EndParams();
    VXRMethodResponse response;
    try {
        GetTransport()->Perform(&call, &response, 30);
    } catch (const CVException& e) {
        return ::testing::AssertionFailure() << "the service refused the hello: " << e.code << " "
                                             << static_cast<const char*>(e.errorDetails) << "; its output:\n"
                                             << Output();
    }
    return ::testing::AssertionSuccess();
}

// With Linux's encoding, status 768 (3 times 256) gives "exited 3" and status 15 gives "killed by
// signal 15". Anything else, such as the initial -1, is shown as a bare number.
std::string RelayServiceProgram::DescribeStatus(int status)
{
    if (WIFEXITED(status)) {
        return "exited " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

// The handlers are registered before Connect so that messages arriving right after the connection
// are queued. A failed connection is recorded as a test failure, but the object is still
// constructed.
RelayParty::RelayParty(const std::string& loginTicket) : m_Connection(std::make_unique<CVGatewayConnection>())
{
    m_Connection->RegisterProtocolHandler(GatewayProtocolPostmaster, this);
    m_Connection->RegisterProtocolHandler(GatewayProtocolMatchmaker, this);
    m_Connection->SetLoginTicket(loginTicket.c_str());
    m_Connection->Connect();
    EXPECT_TRUE(m_Connection->IsConnected()) << "the party could not connect to the relay";
}

RelayParty::~RelayParty()
{
    m_Connection->UnregisterProtocolHandler(GatewayProtocolPostmaster, this);
    m_Connection->UnregisterProtocolHandler(GatewayProtocolMatchmaker, this);
    // Reset by hand because members are destroyed in reverse order: the queue, the condition and
    // the lock would otherwise go before the connection whose thread uses them.
    m_Connection.reset();
}

void RelayParty::OnGatewayMessage(CVGatewayConnection*, CVGatewayMessage* message)
{
    std::lock_guard<std::mutex> scope(m_Lock);
    CVGatewayMessage copy;
    copy.CopyFrom(*message);
    m_Messages.push_back(copy);
    // Wakes all waiters, since each may want a different protocol and tests the queue for itself.
    m_Arrived.notify_all();
}

bool RelayParty::Next(CVGatewayProtocol protocol, CVGatewayMessage& out,
                      const std::function<bool(const CVGatewayMessage&)>& accept, std::chrono::seconds bound)
{
    std::unique_lock<std::mutex> lock(m_Lock);
    // Set by the predicate and used after the wait; it stays valid because the lock is held from
    // the successful test to the erase. With a postmaster message at 0 and a matchmaker message at
    // 1, asking for the matchmaker takes index 1 and leaves the other queued. The accept function
    // runs under this lock, so it must not call Next.
    size_t found = 0;
    auto there = [&] {
        for (found = 0; found < m_Messages.size(); ++found) {
            const CVGatewayMessage& message = m_Messages[found];
            if (message.protocol == protocol && (!accept || accept(message))) {
                return true;
            }
        }
        return false;
    };
    // The predicate is tested before any waiting, so a message that is already queued is returned
    // at once.
    if (!m_Arrived.wait_for(lock, bound, there)) {
        return false;
    }
    out.CopyFrom(m_Messages[found]);
    m_Messages.erase(m_Messages.begin() + static_cast<long>(found));
    return true;
}

CVGatewayAddress RelayParty::JoinTheAccountsChannel()
{
    std::string channelName = RelayServiceProgram::AccountChannelName();
    CVGatewayAddress channelAddress = m_Connection->JoinChannel(channelName.c_str());
    CVGatewayChannel channel;
    EXPECT_TRUE(m_Connection->GetChannel(channelName.c_str(), channel));
    if (channel.state != 2) {
        // The service joins after this party: the postmaster says so. The bound is a start of
        // the service program, as for WaitUntilInChannel: a sanitized build on a loaded machine
        // can take minutes before it says anything.
        CVGatewayMessage notice;
        EXPECT_TRUE(Next(
            GatewayProtocolPostmaster, notice, [](const CVGatewayMessage& m) { return m.contents.StartsWith('>'); },
            std::chrono::seconds(180)))
            << "the service never joined the account's channel";
    }
    return channelAddress;
}

// The exchange has four steps: a greeting to the channel, the service's challenge, a signature
// sent to the service alone, and its verdict. The type of each reply is checked with EXPECT, which
// records a mismatch and goes on.
CVGatewayAddress RelayParty::PassTheMatchmaker(CStr* challengeText, CStr* verdictText)
{
    CVGatewayAddress channelAddress = JoinTheAccountsChannel();
    CVGatewayMessage hello = m_Connection->CreateMessage(channelAddress, GatewayProtocolMatchmaker,
                                                         GatewayMessageMatchmaker1, CStr("hello"));
    m_Connection->SendMessage(&hello);
    CVGatewayMessage challenge;
    if (!Next(GatewayProtocolMatchmaker, challenge)) {
        ADD_FAILURE() << "no challenge from the service";
        // A default address marks the failure; ReachTheService compares against the same value.
        return CVGatewayAddress();
    }
    EXPECT_EQ(GatewayMessageMatchmaker2, challenge.messageType);
    // Copied out before the later steps, so a caller has the challenge even if no verdict follows.
    if (challengeText != nullptr) {
        *challengeText = challenge.contents;
    }
    // The challenge was answered by one member of the channel; its address is used from here on
    // instead of the channel's.
    CVGatewayAddress serviceAddress = challenge.address;
    VXRStruct members;
    members.DeserializeFrom(challenge.contents);
    std::string signThis = members.LookupStringValue("signThis");
    // 32 hexadecimal digits decode to the 16 bytes of the array below.
    EXPECT_EQ(32u, signThis.size());
    unsigned char challengeBytes[16] = {};
    Base16Decode(signThis.c_str(), challengeBytes);
    // Signed as a monitor signs: bound to this party's own address and the service's.
    CVGatewayAddress self;
    if (!m_Connection->GetOwnAddress(self)) {
        self = m_Connection->LearnOwnAddress();
    }
    unsigned char digest[16];
    MatchmakerDigestToSign(challengeBytes, self, serviceAddress, digest);
    VXRStruct answer;
    answer.Insert("signature", static_cast<const char*>(ECCSign(digest, 16, RelayServiceProgram::kAccountPrivateKey)));
    CVGatewayMessage signature = m_Connection->CreateMessage(serviceAddress, GatewayProtocolMatchmaker,
                                                             GatewayMessageMatchmaker3, answer.Serialize());
    m_Connection->SendMessage(&signature);
    CVGatewayMessage verdict;
    if (!Next(GatewayProtocolMatchmaker, verdict)) {
        ADD_FAILURE() << "no verdict from the service";
        return CVGatewayAddress();
    }
    EXPECT_EQ(GatewayMessageMatchmaker4, verdict.messageType);
    if (verdictText != nullptr) {
        *verdictText = verdict.contents;
    }
    VXRStruct verdictMembers;
    verdictMembers.DeserializeFrom(verdict.contents);
    EXPECT_TRUE(verdictMembers.LookupBoolValue("verified"));
    return serviceAddress;
}

}  // namespace corvane_test
