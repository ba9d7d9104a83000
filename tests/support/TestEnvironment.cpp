/*
 * Isolates a test by changing the environment of its own process. The constructor makes a
 * directory tree under the temporary folder, saves the old variables and points the process at the
 * tree; the destructor ends marked processes, puts the variables back and deletes the tree, in
 * that order. Since the environment belongs to the whole process, objects whose lives overlap must
 * be destroyed in reverse order, or old values come back wrongly. freePort(), writeStore() and
 * environmentWith() need no object.
 */
#include "TestEnvironment.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "TestProcesses.h"

extern char** environ;

namespace relaygate {
namespace testing {

namespace {

// What the destructor restores. A variable that the constructor sets must be listed here, or its
// value would outlast the object; RELAYGATE_SERVICE_HOST is listed although the constructor leaves
// it alone, so a change made during the test is undone too.
const char* const kVariables[] = {"RELAYGATE_CONFIG_DIR", "RELAYGATE_RUNTIME_DIR", "RELAYGATE_SERVICE_HOST",
                                   "RELAYGATE_TEST_RUN", "RELAYGATE_TEST_PROCESS"};

constexpr unsigned kLowestPort = 10000;

// The port just above those freePort() may choose. A start of 11000 or lower is replaced by 32768,
// as is an unreadable range, so there are at least 1001 ports to choose from: a start of 11001
// leaves 10000 to 11000.
unsigned ephemeralStart()
{
    unsigned low = 32768;
    unsigned high = 60999;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    if (!(range >> low >> high) || low <= kLowestPort + 1000)
        low = 32768;
    return low;
}

// Tries a real bind on the loopback address. SO_REUSEADDR is not set, so a port that still has
// connections in TIME_WAIT counts as taken.
bool bindable(unsigned short port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// Holds the port's lock file until the process ends; false when another
// process holds it.
bool reserve(unsigned short port)
{
    // Runs once per process. mkdir() applies the umask, so chmod() sets the full mode; the mkdir()
    // failure when the folder exists already does not matter.
    static const std::string directory = [] {
        std::string path = boost::filesystem::temp_directory_path().string() + "/relaygate-test-ports";
        ::mkdir(path.c_str(), 01777);
        ::chmod(path.c_str(), 01777);
        return path;
    }();
    const std::string path = directory + "/" + std::to_string(port);
    // An flock() belongs to the open file description, so O_CLOEXEC is needed: a program started
    // by the test would otherwise inherit the descriptor and keep the port reserved after the test
    // ended.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return false;
    // Does not wait, so that freePort() can move on to another port. A second open in this same
    // process is refused as well.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;   // the descriptor stays open: the lock lasts as long as the process
}

}  // namespace

TestEnvironment::TestEnvironment()
{
    // mkdtemp() replaces the X characters in place, so the string must be writable and holds the
    // real path afterwards.
    std::string pattern = boost::filesystem::temp_directory_path().string() + "/relaygate-test-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr)
        throw std::runtime_error("cannot create a temporary directory");
    m_root = pattern;
    m_configDir = m_root + "/config";
    m_runtimeDir = m_root + "/run";
    ::mkdir(m_configDir.c_str(), 0700);
    ::mkdir(m_runtimeDir.c_str(), 0700);

    // Must come before the setenv() calls below. A variable that is not set gets no entry, which
    // tells the destructor to unset it.
    for (const char* name : kVariables) {
        const char* value = std::getenv(name);
        if (value != nullptr)
            m_saved[name] = value;
    }
    ::setenv("RELAYGATE_CONFIG_DIR", m_configDir.c_str(), 1);
    ::setenv("RELAYGATE_RUNTIME_DIR", m_runtimeDir.c_str(), 1);
    // Marks for every process this test starts (see TestProcesses.h).
    const std::string run = ctestRunTag();
    if (!run.empty())
        ::setenv(kTestRunVariable, run.c_str(), 1);
    ::setenv(kTestProcessVariable, processTag(::getpid()).c_str(), 1);
}

TestEnvironment::~TestEnvironment()
{
    // A host the library started on demand outlives the test unless ended
    // here: it is a daemon, and one that was still starting would take its
    // lock in a runtime folder it makes anew.
    endProcessesMarked("RELAYGATE_RUNTIME_DIR", m_runtimeDir, testStopLimit());
    for (const char* name : kVariables) {
        auto saved = m_saved.find(name);
        if (saved != m_saved.end())
            ::setenv(name, saved->second.c_str(), 1);
        else
            ::unsetenv(name);
    }
    // The overload with an error code does not throw for a file system error, which would end the
    // program if it left a destructor.
    boost::system::error_code ignored;
    boost::filesystem::remove_all(m_root, ignored);
}

void TestEnvironment::writeConfig(const std::string& domain, const std::map<std::string, std::string>& keys) const
{
    writeStore(m_configDir, domain, keys);
}

void writeStore(const std::string& configDir, const std::string& domain,
                const std::map<std::string, std::string>& keys)
{
    // Grouping first writes each section header once. A key is split at its first slash: "A/B/c"
    // becomes the entry "B/c" in section "A".
    std::map<std::string, std::map<std::string, std::string>> sections;
    for (const auto& key : keys) {
        auto slash = key.first.find('/');
        if (slash == std::string::npos)
            throw std::invalid_argument("configuration key without a section: " + key.first);
        sections[key.first.substr(0, slash)][key.first.substr(slash + 1)] = key.second;
    }
    const std::string path = configDir + "/" + (domain.empty() ? std::string("default") : domain) + ".ini";
    std::ofstream out(path, std::ios::trunc);
    for (const auto& section : sections) {
        out << "[" << section.first << "]\n";
        for (const auto& entry : section.second)
            out << entry.first << "=" << entry.second << "\n";
    }
    // Closing flushes the buffer, so a late write error, such as a full disk, shows in the stream
    // state tested next.
    out.close();
    // A store that group or others may write is refused, whatever the umask.
    if (!out || ::chmod(path.c_str(), 0600) != 0)
        throw std::runtime_error("cannot write the store " + path);
}

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides)
{
    std::vector<std::string> entries;
    // Overridden names are left out here and appended below, so none appears twice with two
    // values. An override with an empty value gives "NAME=" and does not remove the variable.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        if (overrides.count(name) == 0)
            entries.push_back(text);
    }
    for (const auto& entry : overrides)
        entries.push_back(entry.first + "=" + entry.second);
    return entries;
}

unsigned short TestEnvironment::freePort()
{
    static std::mutex mutex;
    static std::set<unsigned short> handedOut;
    static std::mt19937 random{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    // Both bounds are inclusive, hence the - 1.
    std::uniform_int_distribution<unsigned> choose(kLowestPort, ephemeralStart() - 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<unsigned short>(choose(random));
        // The order matters: the lock is taken before the bind is tried, so no other test process
        // can be given the port in between. A port that is locked but not bindable keeps its lock,
        // and later attempts pass over it.
        if (handedOut.count(port) == 0 && reserve(port) && bindable(port)) {
            handedOut.insert(port);
            return port;
        }
    }
    throw std::runtime_error("no free port below the ephemeral range");
}

}  // namespace testing
}  // namespace relaygate
