/*
 * Runs relaygated for the service tests, either as a single command whose output and exit code are
 * collected, or as a long-lived process that a test talks to over HTTP. The test's constructor
 * settles port and domain, start() writes the store before it launches the process, and TearDown()
 * ends what is left. The waiting helpers fetch /status again and again until a condition holds or
 * a deadline passes. Paths and lock check are built from the same domain that names the store.
 */
#include "ServiceFixture.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ombrix/OmbrixStarter.h>

#include "ServiceHostControl.h"

extern char** environ;

namespace relaygate {
namespace testing {

RunResult runRelaygated(const std::vector<std::string>& args, std::chrono::milliseconds timeout)
{
    std::vector<std::string> all = {RelaygatedProcess::path()};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers lead into the strings of `all`, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (std::string& arg : all)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    int pipeFds[2];
    // Close-on-exec keeps the child from holding the pipe's original descriptors; the copies made
    // by dup2 on stdout and stderr stay open.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error("cannot start relaygated");
    }

    RunResult result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool open = true;
    // End of file comes only when the last copy of the write end is closed, which is why the
    // parent has closed its own before reading.
    while (open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd fd{pipeFds[0], POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[4096];
        ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0)
            open = false;
        else
            result.stderrText.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    // Shares the deadline with the reading above, so `timeout` bounds the whole run and not each
    // half.
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            result.exited = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!result.exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
        // A run ended by a signal has `exited` true and keeps the exit code -1.
        result.exitCode = WEXITSTATUS(status);
    }
    return result;
}

ServiceTest::ServiceTest() : m_port(TestEnvironment::freePort())
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("svc-") + info->name();
    for (char& c : name) {
        // The cast matters: isalnum is undefined for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
            c = '-';
    }
    // With the prefix "svc-", the first 56 characters of the test's name remain.
    m_domain = name.substr(0, 60);
}

void ServiceTest::TearDown()
{
    if (m_service && m_service->pid() > 0) {
        int waitStatus = m_service->terminate();
        EXPECT_TRUE(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0)
            << "relaygated ended with wait status " << waitStatus;
    }
    // A host that detached (a test of the daemon's start that failed half
    // way) must not outlive the test's directories.
    stopServiceHost(m_env.runtimeDir(), m_domain);
}

void ServiceTest::writeConfig(const std::map<std::string, std::string>& keys)
{
    std::map<std::string, std::string> all = {{"Relaygate/ListeningPort", std::to_string(m_port)}};
    // Assigned over the default, so a test may pass its own ListeningPort and replace m_port.
    for (const auto& key : keys)
        all["Relaygate/" + key.first] = key.second;
    m_env.writeConfig(m_domain, all);
}

void ServiceTest::start(const std::map<std::string, std::string>& keys)
{
    writeConfig(keys);
    m_service = std::make_unique<RelaygatedProcess>(m_domain);
}

std::unique_ptr<DispatcherClient> ServiceTest::client(std::chrono::milliseconds timeout)
{
    return std::make_unique<DispatcherClient>(m_port, timeout);
}

nlohmann::json ServiceTest::status()
{
    HttpConnection connection(m_port);
    HttpReply reply = connection.get("/status");
    // Throws instead of returning an empty document, so a service that has died ends the waiting
    // helpers at once with a reason and not at their deadline.
    if (!reply.received || reply.status != 200)
        throw std::runtime_error("GET /status failed: " + reply.error + " " + std::to_string(reply.status));
    return nlohmann::json::parse(reply.body);
}

bool ServiceTest::waitForHeldPolls(std::size_t count)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (status()["sessions"]["heldPolls"].get<std::size_t>() == count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool ServiceTest::waitForStatus(const std::function<bool(const nlohmann::json&)>& holds,
                                std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (holds(status()))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string ServiceTest::challengeDir() const
{
    return m_env.runtimeDir() + "/" + m_domain + ".challenges";
}

std::string ServiceTest::lockPath() const
{
    return m_env.runtimeDir() + "/" + m_domain + ".lock";
}

bool ServiceTest::lockHeld() const
{
    // Asks through the client library, so the tests see the lock as a client would.
    return OmbrixStarter(m_domain).pluginsLoaded();
}

}  // namespace testing
}  // namespace relaygate
