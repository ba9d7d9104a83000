// The library in a host process whose store names a port that another user
// has taken: the login is not handed over, and a listener whose service has
// gone gets nothing from the other user's service that took its place.
// Each test runs in a process of its own (ClientFixture).

#include <memory>

#include "ClientFixture.h"
#include "ForeignService.h"
#include "ThrowawayUser.h"

namespace {

using relaygate::testing::ClientFixture;
using relaygate::testing::ForeignService;
using relaygate::testing::RecordingSink;
using relaygate::testing::ThrowawayUser;

class ForeignHost : public ClientFixture {
protected:
    void SetUp() override
    {
        if (!m_user.available())
            GTEST_SKIP() << m_user.reason();
        m_foreign.reset(new ForeignService(m_user));
        ClientFixture::SetUp();
        // Short pauses after failed polls, where the library reads them.
        configure({{"Relaygate/BackoffPauseMillis", "100"}});
    }

    void TearDown() override
    {
        if (m_foreign)
            ClientFixture::TearDown();
    }

    ThrowawayUser m_user;
    std::unique_ptr<ForeignService> m_foreign;
};

TEST_F(ForeignHost, TheLoginIsNotHandedToAnotherUsersService)
{
    configure({{"Relaygate/ListeningPort", std::to_string(m_foreign->port())},
               {"Relaygate/BackoffPauseMillis", "100"}});
    RecordingSink& sink = newSink();
    EXPECT_EQ(dispatcher()->postMessage(message("alarms")), MessageDispatcher::LibraryFailure);
    EXPECT_EQ(dispatcher()->registerSubscriber(&sink, "alarms"), MessageDispatcher::LibraryFailure);
    ASSERT_TRUE(m_foreign->waitUntilAllEnded(1, std::chrono::seconds(20)));
    EXPECT_EQ(m_foreign->bytesReceived(), 0u);
    EXPECT_TRUE(m_service.requests().empty());
}

TEST_F(ForeignHost, AListenerGetsNothingFromAnotherUsersServiceOnItsPort)
{
    RecordingSink& sink = newSink();
    ASSERT_EQ(dispatcher()->registerSubscriber(&sink, "alarms"), MessageDispatcher::Success);
    ASSERT_TRUE(m_service.waitFor("GetMessage", 1, std::chrono::seconds(10)));

    // The service goes; the port the store names is the other user's.
    configure({{"Relaygate/ListeningPort", std::to_string(m_foreign->port())},
               {"Relaygate/BackoffPauseMillis", "100"}});
    m_service.peer().stop();

    // The receiver's failed polls start a recovery, which goes to that port.
    ASSERT_TRUE(m_foreign->waitForEnded(2, std::chrono::seconds(30)));
    EXPECT_EQ(dispatcher()->postMessage(message("alarms")), MessageDispatcher::LibraryFailure);
    ASSERT_TRUE(m_foreign->waitUntilAllEnded(m_foreign->ended() + 1, std::chrono::seconds(30)));
    EXPECT_EQ(m_foreign->bytesReceived(), 0u);
    EXPECT_TRUE(sink.messages().empty());
}

}  // namespace
