#ifndef RELAYGATE_TESTS_CLIENT_CLIENT_FIXTURE_H
#define RELAYGATE_TESTS_CLIENT_CLIENT_FIXTURE_H

// A process set up as a host of one domain: its own directories, a fake
// dispatcher service on a free port named by the configuration, and the
// domain's service-host lock held by the test itself, so that the starter
// finds the host up.  Each test runs in a process of its own, so the
// library's process-wide objects are fresh.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ombrix/LocalMessage.h>
#include <ombrix/ServiceHostLock.h>
#include <relaygate/MessageDispatcher.h>

#include "FakeDispatcher.h"
#include "RecordingSink.h"
#include "TestEnvironment.h"

namespace relaygate {
namespace testing {

class ClientFixture : public ::testing::Test {
protected:
    ClientFixture();
    ~ClientFixture() override;

    void SetUp() override;
    void TearDown() override;

    // The receiver's back-off pause in the tests (the default is 6 s).
    static const int kBackoffPauseMillis = 200;

    // Rewrites the domain's store: the fake service's port, the challenge
    // folder, the short back-off pause, and `extra` on top (a key given
    // there wins).
    void configure(const std::map<std::string, std::string>& extra = {});

    // Stands the service host down (the test's lock is released) or up.
    void releaseHostLock();
    void acquireHostLock();
    bool tryAcquireHostLock();

    // Names a host program the starter can start (a stand-in that only
    // takes the lock), or one that does not exist.  Both keep the fake
    // service's port.
    void useStartableHost();
    void useUnstartableHost();
    void stopStartedHost();

    MessageDispatcher* dispatcher() { return MessageDispatcher::getInstance(); }

    // A sink that lives until after TearDown, which removes it from every
    // topic so that the receiver thread has ended before the process exits.
    // Sinks with a name write "<name>:<message type>" into journal().
    RecordingSink& newSink(const std::string& name = std::string());
    std::vector<std::string> journal();

    static boost::shared_ptr<LocalMessage> message(const std::string& topic, const std::string& type = "test.type");

    // Writes a challenge file in the challenge folder; its path.
    std::string writeChallenge(const std::string& name, const std::string& content) const;

    const std::string m_domain = "clienttest";
    TestEnvironment m_env;
    std::string m_challengeDir;
    FakeDispatcher m_service;
    std::unique_ptr<ServiceHostLock> m_hostLock;

private:
    std::mutex m_journalMutex;
    std::vector<std::string> m_journal;
    std::vector<std::unique_ptr<RecordingSink>> m_sinks;
    bool m_startedHost = false;
};

}  // namespace testing
}  // namespace relaygate

#endif
