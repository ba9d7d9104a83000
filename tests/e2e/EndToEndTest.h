#ifndef RELAYGATE_TESTS_E2E_END_TO_END_TEST_H
#define RELAYGATE_TESTS_E2E_END_TO_END_TEST_H

// Fixture of the end-to-end tests: an isolated domain whose service host is
// the built relaygated, started on demand by the library through the
// starter, on a port of its own.  Every sink registered through the fixture
// is removed and the host stopped at the end, whatever the test's outcome.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <relaygate/RelaygateAll.h>

#include "ChildProcess.h"
#include "RecordingSink.h"
#include "ServiceStatus.h"
#include "TestEnvironment.h"

namespace relaygate {
namespace testing {

class EndToEndTest : public ::testing::Test {
protected:
    EndToEndTest();

    void SetUp() override;
    void TearDown() override;

    // The receiver's back-off pause in these tests (the default is 6 s).
    static const int kBackoffPauseMillis = 1000;

    // Rewrites the domain's store: the port, the service host program, the
    // short back-off pause and m_serviceSettings.
    void configure(unsigned short port, const std::string& serviceHost, int backoffPauseMillis = kBackoffPauseMillis);

    MessageDispatcher* dispatcher() const { return MessageDispatcher::getInstance(); }

    // registerSubscriber, and remembered for removal at the end.
    MessageDispatcher::ErrorCode subscribe(IMessageSink& sink, const std::string& topic);

    // A message of `type` carrying `text`; a text no payload can carry fails the test.
    static boost::shared_ptr<LocalMessage> textMessage(const std::string& topic, const std::string& text,
                                                       const std::string& type = "text");

    // Posts a text message from this process.
    MessageDispatcher::ErrorCode post(const std::string& topic, const std::string& text,
                                      const std::string& type = "text");

    // Posts each text to the topic from another process (the example poster)
    // and returns its exit status.
    int postFromAnotherProcess(const std::string& topic, const std::vector<std::string>& texts);

    // The example listener in another process, subscribed once this returns.
    std::unique_ptr<ChildProcess> listenInAnotherProcess(const std::string& topic, unsigned count);

    // How a host in another process runs: its standard output read, its
    // errors on the test's own stderr.
    static ChildProcess::Options hostOptions();

    ServiceStatus status() const { return ServiceStatus::fetch(m_port); }
    pid_t hostPid() const;
    bool killHost();

    static std::string relaygatedPath();
    // Where the domain's service hosts log; shown when a test fails.
    std::string hostLogPath() const;

    // More keys of the store ("Relaygate/PollHoldSeconds"), set before
    // SetUp writes it.
    std::map<std::string, std::string> m_serviceSettings;

    TestEnvironment& m_env;
    const std::string m_domain;
    unsigned short m_port;

private:
    std::vector<IMessageSink*> m_sinks;
};

}  // namespace testing
}  // namespace relaygate

#endif
