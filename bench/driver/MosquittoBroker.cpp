/*
 * Runs a mosquitto of its own on a loopback port for the benchmark. The constructor finds the
 * program, writes a config file into the working directory, spawns the broker and returns once a
 * connection to the port succeeds; otherwise it throws. The destructor ends the broker and waits
 * for it. m_pid is above 0 only while there is a child left to reap.
 */
#include "MosquittoBroker.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "LoopbackSocket.h"
#include "MonotonicClock.h"
#include "ParentBoundSpawn.h"
#include "TestEnvironment.h"


namespace relaygate {
namespace bench {

namespace {

constexpr std::int64_t kStartTimeoutNs = 10LL * 1000000000;
constexpr auto kStartPoll = std::chrono::milliseconds(10);

// mosquitto on PATH, else where Debian puts it.
std::string findMosquitto()
{
    // The first match in PATH order wins. Empty entries, which a shell would take as the current
    // directory, are skipped.
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream stream(path);
        std::string dir;
        while (std::getline(stream, dir, ':')) {
            if (!dir.empty())
                dirs.push_back(dir);
        }
    }
    dirs.push_back("/usr/sbin");
    for (const std::string& dir : dirs) {
        const std::string candidate = dir + "/mosquitto";
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    throw std::runtime_error("mosquitto is not installed (scripts/setup installs it)");
}

}  // namespace

MosquittoBroker::MosquittoBroker(const std::string& workDir)
    : m_executable(findMosquitto()), m_port(relaygate::testing::TestEnvironment::freePort()), m_pid(-1)
{
    const std::string config = workDir + "/mosquitto.conf";
    {
        std::ofstream out(config, std::ios::trunc);
        // A limit of 0 means no limit to mosquitto, so messages queued for a slow subscriber are
        // not dropped for their number.
        out << "listener " << m_port << " 127.0.0.1\n"
            << "allow_anonymous true\n"
            << "persistence false\n"
            << "max_queued_messages 0\n"
            << "log_dest none\n";
        // Started as root, mosquitto would switch to its own user, and a
        // change of user drops the signal that ends it with the driver.
        if (const passwd* self = ::getpwuid(::geteuid()))
            out << "user " << self->pw_name << "\n";
        if (!out)
            throw std::runtime_error("cannot write " + config);
    }
    std::vector<std::string> args = {m_executable, "-c", config};
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which must stay unchanged until the spawn is
    // done.
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    // The broker goes with the driver, however the driver ends.
    m_pid = relaygate::testing::spawnBoundToParent(argv.data());
    if (m_pid < 0)
        throw std::runtime_error("cannot start " + m_executable + ": " + std::strerror(errno));

    const std::int64_t deadline = nowNs() + kStartTimeoutNs;
    for (;;) {
        // Connecting is the test for readiness; the connection itself is not used.
        int fd = connectToLoopback(m_port);
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        int status = 0;
        // Looked at in every turn, so a broker that exits at once is reported without waiting out
        // the 10 seconds.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            throw std::runtime_error("mosquitto ended at start");
        }
        // The destructor does not run for a constructor that throws, so the child has to be killed
        // and reaped here.
        if (nowNs() > deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
            throw std::runtime_error("mosquitto did not listen in time");
        }
        std::this_thread::sleep_for(kStartPoll);
    }
}

MosquittoBroker::~MosquittoBroker()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    // A signal can interrupt the wait; without the retry the ended broker would stay a zombie.
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace bench
}  // namespace relaygate
