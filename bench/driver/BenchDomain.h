#ifndef RELAYGATE_BENCH_BENCH_DOMAIN_H
#define RELAYGATE_BENCH_BENCH_DOMAIN_H

// The benchmark's private domain: its own configuration and runtime
// directories (RELAYGATE_CONFIG_DIR, RELAYGATE_RUNTIME_DIR, inherited by
// every peer), a store that holds a free ListeningPort, where the log goes
// and a MaxRequestBytes with room for a 1 MiB payload, and relaygated of
// this build serving it with every other setting at its default.

#include <memory>
#include <string>

#include <sys/types.h>

#include "RelaygatedProcess.h"
#include "TestEnvironment.h"

namespace relaygate {
namespace bench {

class BenchDomain {
public:
    // Throws std::runtime_error when relaygated does not come up.
    explicit BenchDomain(const std::string& serviceLog);
    ~BenchDomain();

    const std::string& name() const { return m_name; }
    unsigned short port() const { return m_port; }
    pid_t servicePid() const { return m_service->pid(); }
    const std::string& root() const { return m_environment.root(); }
    const std::string& serviceLog() const { return m_serviceLog; }

    // A second configuration directory whose store for this domain names
    // `port` instead of relaygated's; a peer given it (as
    // RELAYGATE_CONFIG_DIR) talks to whatever listens there.
    std::string configDirPointingAt(unsigned short port) const;

private:
    std::string m_name;
    relaygate::testing::TestEnvironment m_environment;
    unsigned short m_port;
    std::string m_serviceLog;
    std::unique_ptr<relaygate::testing::RelaygatedProcess> m_service;
};

}  // namespace bench
}  // namespace relaygate

#endif
