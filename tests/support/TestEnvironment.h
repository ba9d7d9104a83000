#ifndef RELAYGATE_TESTS_TEST_ENVIRONMENT_H
#define RELAYGATE_TESTS_TEST_ENVIRONMENT_H

// Gives a test its own configuration and runtime directories (through
// RELAYGATE_CONFIG_DIR and RELAYGATE_RUNTIME_DIR) so that tests can run in
// parallel without seeing one another's stores, locks or service hosts.

#include <map>
#include <string>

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

    // Writes <config dir>/<domain>.ini ("" is default.ini) with the given
    // "Section/Name" keys, replacing the file.
    void writeConfig(const std::string& domain, const std::map<std::string, std::string>& keys) const;

    // A TCP port on 127.0.0.1 that was free a moment ago.
    static unsigned short freePort();

private:
    std::string m_root;
    std::string m_configDir;
    std::string m_runtimeDir;
    std::map<std::string, std::string> m_saved;
};

}  // namespace testing
}  // namespace relaygate

#endif
