#include "TestEnvironment.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

namespace relaygate {
namespace testing {

namespace {

const char* const kVariables[] = {"RELAYGATE_CONFIG_DIR", "RELAYGATE_RUNTIME_DIR", "RELAYGATE_SERVICE_HOST"};

}  // namespace

TestEnvironment::TestEnvironment()
{
    std::string pattern = boost::filesystem::temp_directory_path().string() + "/relaygate-test-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr)
        throw std::runtime_error("cannot create a temporary directory");
    m_root = pattern;
    m_configDir = m_root + "/config";
    m_runtimeDir = m_root + "/run";
    ::mkdir(m_configDir.c_str(), 0700);
    ::mkdir(m_runtimeDir.c_str(), 0700);

    for (const char* name : kVariables) {
        const char* value = std::getenv(name);
        if (value != nullptr)
            m_saved[name] = value;
    }
    ::setenv("RELAYGATE_CONFIG_DIR", m_configDir.c_str(), 1);
    ::setenv("RELAYGATE_RUNTIME_DIR", m_runtimeDir.c_str(), 1);
}

TestEnvironment::~TestEnvironment()
{
    for (const char* name : kVariables) {
        auto saved = m_saved.find(name);
        if (saved != m_saved.end())
            ::setenv(name, saved->second.c_str(), 1);
        else
            ::unsetenv(name);
    }
    boost::system::error_code ignored;
    boost::filesystem::remove_all(m_root, ignored);
}

void TestEnvironment::writeConfig(const std::string& domain, const std::map<std::string, std::string>& keys) const
{
    std::map<std::string, std::map<std::string, std::string>> sections;
    for (const auto& key : keys) {
        auto slash = key.first.find('/');
        if (slash == std::string::npos)
            throw std::invalid_argument("configuration key without a section: " + key.first);
        sections[key.first.substr(0, slash)][key.first.substr(slash + 1)] = key.second;
    }
    const std::string path = m_configDir + "/" + (domain.empty() ? std::string("default") : domain) + ".ini";
    std::ofstream out(path, std::ios::trunc);
    for (const auto& section : sections) {
        out << "[" << section.first << "]\n";
        for (const auto& entry : section.second)
            out << entry.first << "=" << entry.second << "\n";
    }
    out.close();
    // A store that group or others may write is refused, whatever the umask.
    if (!out || ::chmod(path.c_str(), 0600) != 0)
        throw std::runtime_error("cannot write the configuration of domain " + domain);
}

unsigned short TestEnvironment::freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot find a free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace testing
}  // namespace relaygate
