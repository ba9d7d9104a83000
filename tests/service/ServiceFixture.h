#ifndef RELAYGATE_TESTS_SERVICE_SERVICE_FIXTURE_H
#define RELAYGATE_TESTS_SERVICE_SERVICE_FIXTURE_H

// Each test gets its own configuration and runtime directories, its own
// domain and a free port, and starts relaygated in them as a real process.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DispatcherClient.h"
#include "RelaygatedProcess.h"
#include "TestEnvironment.h"

namespace relaygate {
namespace testing {

// How a relaygated run that was expected to end, ended.
struct RunResult {
    bool exited = false;     // ended by itself within the time
    int exitCode = -1;
    std::string stderrText;   // what it wrote on stdout and stderr, interleaved
};

// Runs relaygated with the arguments to its end (killed after `timeout`).
RunResult runRelaygated(const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));

class ServiceTest : public ::testing::Test {
protected:
    ServiceTest();
    // Stops the service and expects a clean exit: a crash or a sanitizer's
    // report in the service fails the test that caused it.
    void TearDown() override;

    // Writes the domain's store (port plus `keys`, "Name" of section
    // Relaygate) and starts relaygated.
    void start(const std::map<std::string, std::string>& keys = {});
    void writeConfig(const std::map<std::string, std::string>& keys);

    std::unique_ptr<DispatcherClient> client(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    nlohmann::json status();
    // Waits until the service reports exactly `count` held polls.
    bool waitForHeldPolls(std::size_t count);
    // Waits until the service's status satisfies `holds`.
    bool waitForStatus(const std::function<bool(const nlohmann::json&)>& holds,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

    std::string challengeDir() const;
    std::string lockPath() const;
    bool lockHeld() const;

    TestEnvironment m_env;
    std::string m_domain;
    unsigned short m_port;
    std::unique_ptr<RelaygatedProcess> m_service;
};

}  // namespace testing
}  // namespace relaygate

#endif
