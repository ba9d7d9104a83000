// Start, configuration, the lock contract, daemon mode and shutdown.

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>

#include <ombrix/DefaultConfigurationManager.h>
#include <ombrix/OmbrixStarter.h>

#include "ServiceFixture.h"

using ::testing::HasSubstr;

namespace relaygate {
namespace testing {
namespace {

class StartupTest : public ServiceTest {};

// Gives 0 when the file is missing or does not begin with a number, so a caller that goes on to
// use the pid must rule out 0 first.
pid_t pidInLockFile(const std::string& path)
{
    std::ifstream in(path);
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

TEST_F(StartupTest, HeldLockMeansThePortAlreadyServes)
{
    start();
    ASSERT_TRUE(lockHeld());
    // No retry: the lock was taken only after the socket listened.
    auto session = client();
    SoapReply reply = session->getAuthChallenge();
    EXPECT_EQ(200, reply.http.status) << reply.http.error;
    EXPECT_EQ(0, reply.errorCode());
    // The lock file names the serving process itself, which lets the daemon tests find a process
    // they did not start directly.
    EXPECT_EQ(m_service->pid(), pidInLockFile(lockPath()));
}

TEST_F(StartupTest, SecondInstanceForTheSameDomainExitsWithAReason)
{
    start();
    struct Case {
        const char* what;
        bool otherPort;
        const char* reason;
    };
    const Case cases[] = {
        {"same configuration: the port is taken", false, "in use"},
        {"another port: the domain's lock is taken", true, "lock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the new instance reads this store; the running one keeps the port it started with.
        // A free port takes the port conflict away, so the domain's lock is what stops the second
        // instance.
        if (c.otherPort)
            m_env.writeConfig(m_domain, {{"Relaygate/ListeningPort", std::to_string(TestEnvironment::freePort())}});
        RunResult run = runRelaygated({"--foreground", "--domain", m_domain});
        ASSERT_TRUE(run.exited);
        EXPECT_NE(0, run.exitCode);
        EXPECT_THAT(run.stderrText, HasSubstr(c.reason));
        // Standard output and error are collected together, so exactly one newline means that the
        // reason is a single line with nothing around it.
        EXPECT_EQ(1, std::count(run.stderrText.begin(), run.stderrText.end(), '\n')) << run.stderrText;
    }
    // The first instance still holds the lock and serves.
    EXPECT_EQ(m_service->pid(), pidInLockFile(lockPath()));
    EXPECT_EQ(0, client()->getAuthChallenge().errorCode());
}

TEST_F(StartupTest, BusyPortExitsWithoutTakingTheLock)
{
    // The test occupies the port itself, with no relaygated running, so a lock seen afterwards
    // could only come from the run below.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_port);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(fd, 4));
    // Only the store is written. start() would launch the service as a fixture process, whose
    // output and exit code the test could not check.
    writeConfig({});
    RunResult run = runRelaygated({"--foreground", "--domain", m_domain});
    ::close(fd);
    ASSERT_TRUE(run.exited);
    EXPECT_NE(0, run.exitCode);
    EXPECT_THAT(run.stderrText, HasSubstr(std::to_string(m_port)));
    EXPECT_THAT(run.stderrText, HasSubstr("in use"));
    // The socket comes before the lock, so a start that fails on the port must not leave clients
    // believing that the domain is served.
    EXPECT_FALSE(lockHeld());
}

TEST_F(StartupTest, MalformedConfigurationValueIsRefused)
{
    struct Case {
        const char* key;
        const char* value;
    };
    // One bad value per round: text where a number belongs, a number with a unit or a fraction,
    // one outside the key's range such as port 70000, an unknown level, an empty value and a
    // relative path.
    const Case cases[] = {
        {"ListeningPort", "port"},   {"ListeningPort", "0"},        {"ListeningPort", "70000"},
        {"ListeningPort", "-1"},     {"PollHoldSeconds", "20s"},    {"PollHoldSeconds", "1.5"},
        {"SessionIdleSeconds", "0"}, {"QueueLimit", "ten"},         {"MaxRequestBytes", "12"},
        {"MaxConnections", "0"},     {"ChallengeSeconds", ""},      {"LogLevel", "verbose"},
        {"LogFile", "relative.log"}, {"SendHoldMillis", "60001"},   {"QueueBytes", "1k"},
        {"RequestTimeoutSeconds", "0"}, {"MaxTopicBytes", "0"},     {"MaxTopicsPerSession", "x"},
        {"MaxMessageIdBytes", "0"},  {"MaxMessageIdBytes", "1048577"}, {"LogFileBytes", "4095"},
        // Below its least, and below two connections' largest requests.
        {"TotalBufferBytes", "1048575"}, {"TotalBufferBytes", "2000000"},
        {"ServiceThreads", "0"},     {"ServiceThreads", "65"},
        {"ProcessRereadMillis", "60001"}, {"ProcessRereadMillis", "-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        std::map<std::string, std::string> keys = {{std::string("Relaygate/") + c.key, c.value}};
        // The other keys get a valid port beside them, so the refusal can only come from the
        // case's own key. For ListeningPort this would overwrite the bad value.
        if (std::string(c.key) != "ListeningPort")
            keys["Relaygate/ListeningPort"] = std::to_string(m_port);
        m_env.writeConfig(m_domain, keys);
        RunResult run = runRelaygated({"--foreground", "--domain", m_domain});
        ASSERT_TRUE(run.exited);
        EXPECT_NE(0, run.exitCode);
        // The message must name the full key, so that whoever reads it knows which line of the
        // store to change.
        EXPECT_THAT(run.stderrText, HasSubstr(std::string("Relaygate/") + c.key));
        EXPECT_FALSE(lockHeld());
    }
}

TEST_F(StartupTest, CommandLine)
{
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* output;   // expected in stderr (only errors go there)
    };
    writeConfig({});
    // A bad command line ends with 2, while a refused store ends with 1 in the tests below.
    // "--fore" shows that a shortened option is not accepted, and "../escape" that a domain, which
    // becomes part of file names, cannot lead out of its directory.
    const Case cases[] = {
        {{"--help"}, 0, ""},
        {{"-h"}, 0, ""},
        {{"--version"}, 0, ""},
        {{"--no-such-option"}, 2, "no-such-option"},
        {{"--fore"}, 2, "fore"},
        {{"--foreground", "--domain", "../escape"}, 2, "not a valid domain"},
        {{"--check", "--domain", m_domain}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        RunResult run = runRelaygated(c.args);
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(c.exitCode, run.exitCode);
        // An empty string is found in any text, so the rows with "" check the exit code alone.
        EXPECT_THAT(run.stderrText, HasSubstr(c.output));
    }
}

TEST_F(StartupTest, CheckSaysWhatIsWrongWithTheStoreAndStartsNothing)
{
    m_env.writeConfig(m_domain, {{"Relaygate/ListeningPort", std::to_string(m_port)}, {"Relaygate/QueueLimit", "lots"}});
    RunResult bad = runRelaygated({"--check", "--domain", m_domain});
    ASSERT_TRUE(bad.exited);
    EXPECT_EQ(1, bad.exitCode);
    // The message quotes the value as well as the key.
    EXPECT_THAT(bad.stderrText, HasSubstr("Relaygate/QueueLimit has a bad value \"lots\""));
    EXPECT_FALSE(lockHeld());
    // The same domain with a valid value: even a good store must leave nothing running after
    // --check.
    writeConfig({{"QueueLimit", "5"}});
    RunResult good = runRelaygated({"--check", "--domain", m_domain});
    ASSERT_TRUE(good.exited);
    EXPECT_EQ(0, good.exitCode) << good.stderrText;
    EXPECT_FALSE(lockHeld());
}

// --check reads the store as the start does: whatever the store, both give
// the same verdict, and each names every key it refuses.
TEST_F(StartupTest, CheckAndStartAgreeOnEveryStore)
{
    const std::string emptyFile = m_env.root() + "/empty.pem";
    // Opening the stream creates the file, and closing it at once leaves it with zero bytes.
    std::ofstream(emptyFile).close();
    const std::string certFile = m_env.root() + "/cert.pem";
    // Not empty, so the case that uses it is refused for the missing key and not for an empty
    // file.
    std::ofstream(certFile) << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    struct Case {
        const char* what;
        std::map<std::string, std::string> keys;
        // The verdict expected from both runs: exit code 0 or 1, and whether the daemon holds the
        // lock afterwards.
        bool starts;
        std::vector<std::string> named;   // in both outputs
        const char* warning;              // --check's, on a line of its own; "" for none
    };
    // Unknown keys only bring a warning, bad values stop the start. Rows with two bad keys list
    // both, so reading must go on after the first refusal. The row "nothing near" ends in a
    // newline to show that no suggestion follows the message.
    const Case cases[] = {
        {"defaults", {}, true, {}, ""},
        {"a typo", {{"ListeningPrt", "17001"}}, true, {}, "Relaygate/ListeningPrt is unknown and ignored (did you mean ListeningPort?)"},
        {"another case", {{"queuelimit", "5"}}, true, {}, "Relaygate/queuelimit is unknown and ignored (did you mean QueueLimit?)"},
        {"nothing near", {{"Colour", "blue"}}, true, {}, "Relaygate/Colour is unknown and ignored\n"},
        {"a typo of a library key", {{"ConectTimeoutSeconds", "5"}}, true, {},
         "Relaygate/ConectTimeoutSeconds is unknown and ignored (did you mean ConnectTimeoutSeconds?)"},
        {"two bad values", {{"QueueLimit", "lots"}, {"PollHoldSeconds", "20s"}}, false,
         {"Relaygate/QueueLimit has a bad value \"lots\"", "Relaygate/PollHoldSeconds has a bad value \"20s\""}, ""},
        {"a bad value beside a typo", {{"LogLevel", "verbose"}, {"MaxConection", "9"}}, false,
         {"Relaygate/LogLevel has a bad value \"verbose\""},
         "Relaygate/MaxConection is unknown and ignored (did you mean MaxConnections?)"},
        {"a budget below two requests", {{"TotalBufferBytes", "2000000"}, {"ServiceThreads", "0"}}, false,
         {"Relaygate/TotalBufferBytes", "Relaygate/ServiceThreads"}, ""},
        {"a log file in a missing folder", {{"LogFile", m_env.root() + "/no/such/folder/r.log"}}, false,
         {"Relaygate/LogFile"}, ""},
        {"a log file that is a folder", {{"LogFile", m_env.root()}}, false, {"Relaygate/LogFile"}, ""},
        {"an empty CA file", {{"FederationServers", "nats://127.0.0.1:1"}, {"FederationTlsCa", emptyFile}}, false,
         {"Relaygate/FederationTlsCa names a file that is empty"}, ""},
        {"a certificate without its key and a bad ping count",
         {{"FederationServers", "nats://127.0.0.1:1"}, {"FederationTlsCert", certFile}, {"FederationMaxPingsOut", "0"}},
         false, {"Relaygate/FederationTlsCert is set without", "Relaygate/FederationMaxPingsOut has a bad value"}, ""},
        {"service and federation keys both bad", {{"QueueBytes", "1k"}, {"FederationServers", "http://x"}}, false,
         {"Relaygate/QueueBytes", "Relaygate/FederationServers has a bad server"}, ""},
        {"federation files are not read while it is off", {{"FederationTlsCa", emptyFile}}, true, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeConfig(c.keys);
        RunResult check = runRelaygated({"--check", "--domain", m_domain});
        // As a daemon, the start's parent says whether the service came up.
        RunResult start = runRelaygated({"--domain", m_domain});
        ASSERT_TRUE(check.exited && start.exited);
        // The check runs first, while the port and the lock are free, so its verdict rests on the
        // store alone.
        EXPECT_EQ(c.starts ? 0 : 1, check.exitCode) << check.stderrText;
        EXPECT_EQ(check.exitCode, start.exitCode) << start.stderrText;
        EXPECT_EQ(c.starts, lockHeld());
        for (const std::string& named : c.named) {
            EXPECT_THAT(check.stderrText, HasSubstr(named));
            // The start must name the same keys as the check. Warnings are looked for only in the
            // output of --check.
            EXPECT_THAT(start.stderrText, HasSubstr(named));
        }
        if (*c.warning != '\0')
            EXPECT_THAT(check.stderrText, HasSubstr(std::string("relaygated: warning: configuration key ") + c.warning));
        else
            EXPECT_THAT(check.stderrText, ::testing::Not(HasSubstr("warning")));
        if (c.starts) {
            // The rounds share one domain and one port, so a daemon left running would make the
            // next start fail for the wrong reason.
            EXPECT_TRUE(OmbrixStarter(m_domain).stop(10));
        }
    }
}

// The section is shared with the client library and the starter: none of
// the keys the README lists for them is taken for a typo.
TEST_F(StartupTest, CheckKnowsTheKeysOfTheLibraryAndTheStarter)
{
    // The README is the source of the key names, so a library or starter key added to its table is
    // covered without a change here.
    std::ifstream readme(std::string(RELAYGATE_SERVICE_TEST_DIR) + "/../../README.md");
    std::string line;
    while (std::getline(readme, line) && line != "## Configuration") {
    }
    std::map<std::string, std::string> keys;
    // Reads up to the next second-level heading. A line with "### " does not match, so subsections
    // do not end the search.
    while (std::getline(readme, line) && line.rfind("## ", 0) != 0) {
        // | `Key` | default | read by | meaning |
        if (line.rfind("| `", 0) != 0)
            continue;
        // The key starts after the three characters "| `". In "| `QueueLimit` |" the closing
        // backquote is at 13, and 13 - 3 = 10 is the key's length.
        const std::string key = line.substr(3, line.find('`', 3) - 3);
        std::vector<std::string> cells;
        // Each bar opens a cell that runs to the next bar. A row of four columns gives five cells,
        // the last one empty after the closing bar. The increment steps past the bar just found.
        for (std::size_t at = 0; (at = line.find('|', at)) != std::string::npos; ++at)
            cells.push_back(line.substr(at + 1, line.find('|', at + 1) - at - 1));
        ASSERT_GE(cells.size(), 4u) << line;
        // Cell 0 is the key and cell 1 the default, so the "read by" column is cell 2.
        const std::string readBy = cells[2];
        if (readBy.find("library") != std::string::npos || readBy.find("starter") != std::string::npos)
            keys[key] = "1";
    }
    // Without this, a renamed heading or a changed table layout would leave no keys to check, and
    // the test would pass without testing anything.
    ASSERT_GE(keys.size(), 5u) << "the README's table of keys was not found";
    writeConfig(keys);
    RunResult check = runRelaygated({"--check", "--domain", m_domain});
    ASSERT_TRUE(check.exited);
    EXPECT_EQ(0, check.exitCode) << check.stderrText;
    EXPECT_THAT(check.stderrText, ::testing::Not(HasSubstr("warning"))) << check.stderrText;
}

// A service started before any client of a new domain (by hand, or by the
// unit) must listen where the domain's clients will look: on the port the
// library writes into the store it creates.
TEST_F(StartupTest, WithoutAStoreItListensOnThePortItsClientsWillWriteIntoIt)
{
    // The test's own domain is not used and no store is written, so each name starts without one.
    for (const std::string domain : {"default", "alpha", "payments-eu", "x"}) {
        SCOPED_TRACE(domain);
        // --check tells where the service would listen, so the port can be compared without
        // starting anything.
        RunResult before = runRelaygated({"--check", "--domain", domain});
        ASSERT_TRUE(before.exited);
        ASSERT_EQ(0, before.exitCode) << before.stderrText;
        const std::string said = "would listen on 127.0.0.1:";
        const std::size_t at = before.stderrText.find(said);
        ASSERT_NE(std::string::npos, at) << before.stderrText;
        const std::string servicePort = before.stderrText.substr(at + said.size(), 5);

        // The result Created also shows that no store existed until now, so the check above did
        // not write one.
        ASSERT_EQ(IKeyStorage::Created, DefaultConfigurationManager::createDefaultInstance(domain));
        std::ifstream store(DefaultConfigurationManager(domain).storePath());
        std::string contents((std::istreambuf_iterator<char>(store)), std::istreambuf_iterator<char>());
        // The newline ends the number, so a longer one that merely begins with the same digits
        // does not match.
        EXPECT_THAT(contents, HasSubstr("ListeningPort=" + servicePort + "\n"));

        // The port now comes from the store and not from the domain's name, and both ways must
        // lead to the same one.
        RunResult after = runRelaygated({"--check", "--domain", domain});
        EXPECT_THAT(after.stderrText, HasSubstr(said + servicePort));
    }
}

TEST_F(StartupTest, DaemonDetachesAndItsServingProcessHoldsTheLock)
{
    writeConfig({});
    // Without --foreground the started process is only the parent. It reports the outcome with its
    // exit code and ends, and the service goes on in another process.
    RunResult run = runRelaygated({"--domain", m_domain});
    ASSERT_TRUE(run.exited);
    ASSERT_EQ(0, run.exitCode) << run.stderrText;
    // The parent has gone; the process that holds the lock serves.
    ASSERT_TRUE(lockHeld());
    pid_t daemon = pidInLockFile(lockPath());
    // Must come before the calls below: pid 0 would make kill address the test's own process group
    // and getsid the test's own session, and kill would succeed.
    ASSERT_GT(daemon, 0);
    // Signal 0 sends nothing and only asks whether the process exists.
    EXPECT_EQ(0, ::kill(daemon, 0));
    EXPECT_EQ(::getsid(daemon), daemon) << "the daemon leads its own session";
    // The process that answers on the port must be the one named in the lock file, not merely a
    // process that exists.
    EXPECT_EQ(daemon, status()["pid"].get<pid_t>());
    EXPECT_EQ(0, client()->getAuthChallenge().errorCode());

    OmbrixStarter starter(m_domain);
    EXPECT_TRUE(starter.stop(10));
    EXPECT_FALSE(lockHeld());
}

TEST_F(StartupTest, StarterStartsAndStopsIt)
{
    writeConfig({});
    ::setenv("RELAYGATE_SERVICE_HOST", RelaygatedProcess::path().c_str(), 1);   // restored by m_env
    OmbrixStarter starter(m_domain);
    // Nothing may hold the lock yet, so that the same question answered with true further down can
    // only be the work of this start.
    ASSERT_FALSE(starter.pluginsLoaded());
    ASSERT_TRUE(starter.start(15));
    EXPECT_TRUE(starter.pluginsLoaded());
    EXPECT_EQ(0, client()->getAuthChallenge().errorCode());
    EXPECT_TRUE(starter.stop(15));
    EXPECT_FALSE(starter.pluginsLoaded());
    // The constructor connects, so it is the constructor that has to throw.
    EXPECT_THROW(HttpConnection connection(m_port), std::runtime_error) << "nothing listens any more";
}

TEST_F(StartupTest, DaemonReportsAStartFailureBeforeDetaching)
{
    start();
    // Same domain and same port as the running service. The failure must reach the caller through
    // the parent's exit code and output, since a detached process has no one left to tell.
    RunResult run = runRelaygated({"--domain", m_domain});
    ASSERT_TRUE(run.exited);
    EXPECT_NE(0, run.exitCode);
    EXPECT_THAT(run.stderrText, HasSubstr("in use"));
}

TEST_F(StartupTest, LogFileGetsTheEventsButNoSecrets)
{
    const std::string logFile = m_env.root() + "/relaygated.log";
    // Debug is the level at which the log also carries subscriptions and sends, so secrets are
    // looked for in the fuller log.
    start({{"LogFile", logFile}, {"LogLevel", "debug"}, {"PollHoldSeconds", "0"}});
    auto session = client();
    // The steps of authenticate() are taken one by one, because the test needs the secret itself
    // to search the log for it.
    std::string challengePath = session->getAuthChallenge().text(kServiceNs, "ChallengePath");
    std::string secret = firstWordOf(challengePath);
    std::string token = session->beginSession(secret).text(kTypesNs, "Token");
    ASSERT_FALSE(token.empty());
    ASSERT_EQ(0, session->subscribe(token, "logged-topic").errorCode());
    auto other = client();
    std::string otherToken = other->authenticate();
    ASSERT_EQ(0, other->send(otherToken, "logged-topic", "<private-payload-marker/>").errorCode());
    ASSERT_TRUE(session->getMessage(token).has(kServiceNs, "Response"));
    // A wrong answer to the challenge leads to two of the lines expected below, the stale answer
    // and the request that ended in a fault.
    ASSERT_EQ("Client", client()->beginSession("wrong").faultCode());
    ASSERT_FALSE(session->endSession(token).isFault());
    // Stopped before the log is read, so that its last line, "stopped", is already in the file.
    int waitStatus = m_service->terminate();
    ASSERT_TRUE(WIFEXITED(waitStatus));

    std::ifstream in(logFile);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The payload <private-payload-marker/> has 22 characters between "<" and "/>", 25 in all. It
    // goes to 1 session, as only the first one subscribed. The log gives its size but not its
    // content.
    for (const char* event : {"serving domain", "session 1 begun", "session 1 ended", "wrong or stale", "stopped",
                              "session 1 subscribed \"logged-topic\"",
                              "session 2 sent \"logged-topic\" type \"text\", 25 payload bytes, to 1 session(s)",
                              "request answered with a fault: the challenge answer is not valid"})
        EXPECT_THAT(log, HasSubstr(event));
    for (const std::string& secretText : {secret, token, otherToken, std::string("private-payload-marker")})
        EXPECT_EQ(std::string::npos, log.find(secretText)) << secretText;
    struct stat info {};
    ASSERT_EQ(0, ::stat(logFile.c_str(), &info));
    // The mask drops the file type and keeps the permission and special bits, so the file must be
    // readable and writable for its owner and nobody else.
    EXPECT_EQ(0600u, info.st_mode & 07777);
}

TEST_F(StartupTest, ADaemonLogsToTheRuntimeDirectoryAndReopensItsFileOnSighup)
{
    writeConfig({});
    RunResult run = runRelaygated({"--domain", m_domain});
    ASSERT_TRUE(run.exited);
    ASSERT_EQ(0, run.exitCode) << run.stderrText;
    const pid_t daemon = pidInLockFile(lockPath());
    // The store names no LogFile, so this is the place a daemon chooses by itself, named after the
    // domain.
    const std::string logFile = m_env.runtimeDir() + "/" + m_domain + ".log";
    auto logText = [&](const std::string& path) {
        // A file that does not exist reads as empty text, so the loop below can ask for the new
        // log before the daemon has created it.
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_THAT(logText(logFile), HasSubstr("serving domain"));

    // logrotate's way: move the file away, then SIGHUP.
    ASSERT_EQ(0, ::rename(logFile.c_str(), (logFile + ".old").c_str()));
    // Renaming does not affect an open descriptor. Until this signal is handled, the daemon goes
    // on writing to the moved file.
    ASSERT_EQ(0, ::kill(daemon, SIGHUP));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (logText(logFile).find("log reopened") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_THAT(logText(logFile), HasSubstr("log reopened on SIGHUP"));
    EXPECT_TRUE(lockHeld()) << "SIGHUP does not end the service";
    EXPECT_EQ(0, client()->getAuthChallenge().errorCode());

    OmbrixStarter starter(m_domain);
    EXPECT_TRUE(starter.stop(10));
    EXPECT_THAT(logText(logFile), HasSubstr("stopped"));
    // The shutdown lines belong in the new file. Finding them in the old one would mean that the
    // daemon had kept its former descriptor.
    EXPECT_THAT(logText(logFile + ".old"), ::testing::Not(HasSubstr("stopping")));
}

// SIGHUP reads the store again: LogLevel takes effect, the log names the
// changed keys that wait for a restart, and a store that turned bad changes
// nothing.
TEST_F(StartupTest, SighupRereadsTheLogLevelAndNamesWhatWaitsForARestart)
{
    const std::string logFile = m_env.root() + "/relaygated.log";
    start({{"LogFile", logFile}, {"QueueLimit", "100"}});
    auto logText = [&] {
        std::ifstream in(logFile);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    auto hangUpAndAwait = [&](const std::string& line) {
        // Only text added after this point counts. The first and the third call wait for the same
        // line, and without the mark the third would be satisfied by the one already there.
        const std::size_t before = logText().size();
        EXPECT_EQ(0, ::kill(m_service->pid(), SIGHUP));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (logText().find(line, before) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Returns whatever was added even when the deadline has passed, so a line that never came
        // shows up in the caller's expectations.
        return logText().substr(before);
    };
    auto session = client();
    std::string token = session->authenticate();
    // Subscribed at the starting level, info, at which subscriptions are not logged. The last
    // block checks that this topic is missing from the log.
    ASSERT_EQ(0, session->subscribe(token, "quiet-topic").errorCode());

    writeConfig({{"LogFile", logFile}, {"QueueLimit", "5"}, {"LogLevel", "debug"}, {"MaxTopicByte", "9"}});
    std::string reread = hangUpAndAwait("SIGHUP: configuration re-read");
    EXPECT_THAT(reread, HasSubstr("SIGHUP: logging at level debug (was info)"));
    // The newline right after QueueLimit shows that it is the only key listed: LogFile is
    // unchanged and LogLevel has already taken effect.
    EXPECT_THAT(reread, HasSubstr("changed keys that take effect only on a restart: QueueLimit\n"));
    EXPECT_THAT(reread, HasSubstr("Relaygate/MaxTopicByte is unknown and ignored (did you mean MaxTopicBytes?)"));
    ASSERT_EQ(0, session->subscribe(token, "loud-topic").errorCode());
    EXPECT_EQ(100, status()["limits"]["queueLimit"]) << "the limits stay those of the start";

    // The bad QueueLimit comes with a valid new level. The store is refused as a whole, so the
    // level must stay at debug; the next subscription is logged only if it does.
    writeConfig({{"LogFile", logFile}, {"QueueLimit", "none"}, {"LogLevel", "error"}});
    std::string refused = hangUpAndAwait("configuration store is refused");
    EXPECT_THAT(refused, HasSubstr("Relaygate/QueueLimit has a bad value \"none\""));
    ASSERT_EQ(0, session->subscribe(token, "still-debug").errorCode());

    // LogLevel is left out and so falls back to info. QueueLimit is 100 again, as at the start.
    // The comparison is with the running values and not with the 5 read in between, so nothing
    // waits for a restart.
    writeConfig({{"LogFile", logFile}, {"QueueLimit", "100"}});
    EXPECT_THAT(hangUpAndAwait("SIGHUP: configuration re-read"),
                HasSubstr("SIGHUP: configuration re-read; no key that needs a restart has changed"));
    ASSERT_EQ(0, session->subscribe(token, "quiet-again").errorCode());
    const std::string log = logText();
    // The topics trace the level through the test: info for quiet-topic, debug for loud-topic and
    // still-debug, info again for quiet-again.
    EXPECT_THAT(log, ::testing::Not(HasSubstr("subscribed \"quiet-topic\"")));
    EXPECT_THAT(log, HasSubstr("subscribed \"loud-topic\""));
    EXPECT_THAT(log, HasSubstr("subscribed \"still-debug\""));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("subscribed \"quiet-again\"")));
    EXPECT_TRUE(lockHeld());
}

TEST_F(StartupTest, StopSignalsEndItCleanly)
{
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        start();
        // The challenge is left unanswered on purpose, so the service has something to clear from
        // its directory when it stops.
        ASSERT_EQ(0, client()->getAuthChallenge().errorCode());
        // The test sends the signal itself, so that both signals are tried. terminate() is called
        // further down for the wait status.
        ASSERT_EQ(0, ::kill(m_service->pid(), signal));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (lockHeld() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(lockHeld());
        int waitStatus = m_service->terminate();
        EXPECT_TRUE(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0) << waitStatus;
        EXPECT_TRUE(boost::filesystem::is_empty(challengeDir()));
        // Destroyed before the next round, because start() builds the new process object before
        // the assignment would release the old one.
        m_service.reset();
    }
}

TEST_F(StartupTest, TerminationCleansUp)
{
    start();
    auto first = client();
    auto second = client();
    std::string token = first->authenticate();
    // Two challenges left unanswered, and a poll held when the signal comes.
    ASSERT_EQ(0, second->getAuthChallenge().errorCode());
    ASSERT_EQ(0, second->getAuthChallenge().errorCode());
    struct stat info {};
    // The directory must exist while the service runs; otherwise finding nothing in it at the end
    // would prove little.
    ASSERT_EQ(0, ::stat(challengeDir().c_str(), &info));

    SoapReply held;
    // getMessage blocks while the poll is held, so it needs its own thread. That thread writes
    // `held`, which the test reads only after join().
    std::thread poller([&] { held = first->getMessage(token); });
    // Waits until the service holds the poll, so the signal cannot overtake the request. An ASSERT
    // here would return with the thread still joinable, and destroying it would end the whole test
    // program.
    EXPECT_TRUE(waitForHeldPolls(1));
    int waitStatus = m_service->terminate();
    // Joined before the first ASSERT below, for the same reason.
    poller.join();

    ASSERT_TRUE(WIFEXITED(waitStatus));
    EXPECT_EQ(0, WEXITSTATUS(waitStatus));
    // The held poll is answered like one that found no message: status 200, no fault and no
    // Response. Shutdown does not simply cut the connection.
    EXPECT_EQ(200, held.http.status) << held.http.error;
    EXPECT_FALSE(held.isFault());
    EXPECT_FALSE(held.has(kServiceNs, "Response"));
    EXPECT_FALSE(lockHeld());
    std::vector<std::string> left;
    for (const auto& entry : boost::filesystem::directory_iterator(challengeDir()))
        left.push_back(entry.path().string());
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
