#include "BenchDomain.h"

#include <sys/stat.h>

namespace relaygate {
namespace bench {

namespace {

const char kDomain[] = "bench";
// A 1 MiB payload and its envelope; the default (1 MiB) holds the payload alone.
constexpr unsigned long kMaxRequestBytes = 4ul * 1024 * 1024;

}  // namespace

BenchDomain::BenchDomain(const std::string& serviceLog)
    : m_name(kDomain), m_port(relaygate::testing::TestEnvironment::freePort()),
      m_serviceLog(serviceLog.empty() ? m_environment.root() + "/relaygated.log" : serviceLog)
{
    // Where it listens and where it logs, and room for a 1 MiB payload in
    // a request: the figures are of the defaults otherwise.  Refused
    // connections are logged as warnings, so a crowded figure goes to the
    // log rather than the terminal.
    m_environment.writeConfig(m_name, {{"Relaygate/ListeningPort", std::to_string(m_port)},
                                       {"Relaygate/MaxRequestBytes", std::to_string(kMaxRequestBytes)},
                                       {"Relaygate/LogFile", m_serviceLog},
                                       {"Relaygate/LogLevel", "warning"}});
    m_service.reset(new relaygate::testing::RelaygatedProcess(m_name));
}

BenchDomain::~BenchDomain() = default;

std::string BenchDomain::configDirPointingAt(unsigned short port) const
{
    const std::string dir = m_environment.root() + "/config-port-" + std::to_string(port);
    ::mkdir(dir.c_str(), 0700);
    relaygate::testing::writeStore(dir, m_name, {{"Relaygate/ListeningPort", std::to_string(port)}});
    return dir;
}

}  // namespace bench
}  // namespace relaygate
