#ifndef RELAYGATE_TESTS_TEST_ENVIRONMENT_H
#define RELAYGATE_TESTS_TEST_ENVIRONMENT_H

// Gives a test its own configuration and runtime directories (through
// RELAYGATE_CONFIG_DIR and RELAYGATE_RUNTIME_DIR) so that tests can run in
// parallel without seeing one another's stores, locks or service hosts.

#include <map>
#include <string>
#include <vector>

namespace relaygate {
namespace testing {

class TestEnvironment {
public:
    TestEnvironment();    // makes the directories and sets the variables
    ~TestEnvironment();   // restores the variables and removes the directories

    TestEnvironment(const TestEnvironment&) = delete;
    TestEnvironment& operator=(const TestEnvironment&) = delete;

    const std::string& root() const { return m_root; }
    const std::string& configDir() const { return m_configDir; }
    const std::string& runtimeDir() const { return m_runtimeDir; }

    // writeStore() into this environment's configuration directory.
    void writeConfig(const std::string& domain, const std::map<std::string, std::string>& keys) const;

    // A TCP port on 127.0.0.1 that is free now, below the kernel's
    // ephemeral range: a port the kernel hands out for bind(0) may meanwhile
    // become the source port of some outgoing connection, which then keeps a
    // server that starts later from listening on it.  Test processes running
    // side by side agree through a lock file per port (in the system's
    // temporary folder), held until the process ends, so no two of them get
    // the same port; nor does one process get a port twice.  Throws
    // std::runtime_error when none is found.
    static unsigned short freePort();

private:
    std::string m_root;
    std::string m_configDir;
    std::string m_runtimeDir;
    std::map<std::string, std::string> m_saved;
};

// Writes <configDir>/<domain>.ini ("" is default.ini) with the given
// "Section/Name" keys, replacing the file, readable and writable by its
// owner only.  Throws when a key has no section or the store cannot be
// written.
void writeStore(const std::string& configDir, const std::string& domain,
                const std::map<std::string, std::string>& keys);

// This process's environment with `overrides` put over it, as the
// "NAME=value" entries of a child's environment.  The sanitizers' settings
// travel along with everything else.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides);

}  // namespace testing
}  // namespace relaygate

#endif
