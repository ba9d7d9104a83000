// Relaygate::shutdown(): the session ends, the receiver stops, no sink is
// called afterwards, and the library works again at the next call.

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <relaygate/Relaygate.h>
#include <relaygate/Singleton.h>

#include "ClientFixture.h"
#include "RecordingSink.h"
#include "client/ProcessState.h"
#include "client/RelaygateBootstrap.h"
#include "client/RelaygateClientImpl.h"
#include "receiver/RelaygateReceiver.h"

namespace {

using relaygate::testing::CannedReply;
using relaygate::testing::ClientFixture;
using relaygate::testing::FakeDispatcher;
using relaygate::testing::RecordingSink;
using ::testing::ElementsAre;

class ShutdownTest : public ClientFixture {
protected:
    _RelaygateBootstrap* bootstrap() { return Singleton<_RelaygateBootstrap>::instance(); }
    _RelaygateReceiver* receiver() { return Singleton<_RelaygateReceiver>::instance(); }
};

TEST_F(ShutdownTest, EndsTheSessionStopsTheReceiverAndFreesTheConnection)
{
    RecordingSink& first = newSink();
    RecordingSink& second = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&first, "a"));
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&second, "b"));
    ASSERT_TRUE(m_service.waitFor("GetMessage", 2, std::chrono::seconds(10)));

    Relaygate::shutdown();

    EXPECT_THAT(m_service.clientOperations(),
                ElementsAre("GetAuthChallenge", "BeginSession", "SubscribeTopic", "SubscribeTopic", "EndSession"));
    EXPECT_EQ(m_service.tokenOf(1), m_service.lastField("EndSession", "Token"));
    EXPECT_FALSE(receiver()->threadRunning());
    EXPECT_TRUE(receiver()->snapshotTable().empty());
    EXPECT_FALSE(bootstrap()->sessionActive());
    EXPECT_EQ(nullptr, bootstrap()->clientSoap());
    EXPECT_EQ(nullptr, bootstrap()->receiverSoap());
}

TEST_F(ShutdownTest, NoSinkIsCalledAfterItAndTheLibraryWorksAgain)
{
    RecordingSink& sink = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));
    m_service.script("GetMessage", FakeDispatcher::messageReply("another-session", "t", "before"));
    ASSERT_TRUE(sink.waitFor(1));

    Relaygate::shutdown();
    Relaygate::shutdown();   // a second time changes nothing
    m_service.script("GetMessage", FakeDispatcher::messageReply("another-session", "t", "after"));

    EXPECT_EQ(1u, m_service.count("EndSession"));
    EXPECT_THAT(sink.types(), ElementsAre("before"));
    // A new session, and the sink is registered again like a new one.
    EXPECT_EQ(0, dispatcher()->postMessage(message("t")));
    EXPECT_EQ(m_service.tokenOf(2), m_service.lastField("SendMessage", "Token"));
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));
    ASSERT_TRUE(sink.waitFor(2));
    EXPECT_THAT(sink.types(), ElementsAre("before", "after"));
}

TEST_F(ShutdownTest, ReturnsOnceTheDeliveryUnderWayHasEnded)
{
    RecordingSink& sink = newSink();
    std::promise<void> entered;
    std::atomic<bool> inside(false);
    std::atomic<bool> returnedWhileInside(false);
    sink.setAction([&](boost::shared_ptr<LocalMessage>) {
        inside = true;
        entered.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        inside = false;
    });
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));
    m_service.script("GetMessage", FakeDispatcher::messageReply("another-session", "t", "slow"));
    entered.get_future().wait();

    Relaygate::shutdown();
    returnedWhileInside = inside.load();

    EXPECT_FALSE(returnedWhileInside.load());
    EXPECT_FALSE(receiver()->threadRunning());
}

TEST_F(ShutdownTest, FromInsideASinkDoesNothing)
{
    RecordingSink& sink = newSink();
    sink.setAction([](boost::shared_ptr<LocalMessage>) { Relaygate::shutdown(); });
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));
    m_service.script("GetMessage", FakeDispatcher::messageReply("another-session", "t", "m1"));
    m_service.script("GetMessage", FakeDispatcher::messageReply("another-session", "t", "m2"));

    ASSERT_TRUE(sink.waitFor(2));

    EXPECT_TRUE(receiver()->threadRunning());
    EXPECT_EQ(0u, m_service.count("EndSession"));
}

TEST_F(ShutdownTest, WithoutAConnectionSendsNothing)
{
    Relaygate::shutdown();
    EXPECT_TRUE(m_service.requests().empty());
    EXPECT_EQ(0, dispatcher()->postMessage(message("t")));
}

TEST_F(ShutdownTest, OfAHostThatOnlyPostedEndsItsSession)
{
    ASSERT_EQ(0, dispatcher()->postMessage(message("t")));

    Relaygate::shutdown();

    EXPECT_THAT(m_service.clientOperations(), ElementsAre("GetAuthChallenge", "BeginSession", "SendMessage",
                                                          "EndSession"));
    EXPECT_FALSE(bootstrap()->sessionActive());
}

// Once the process has begun to exit (the library's exit hook ran), no
// operation reaches the service again: the session the hook ended is not
// opened anew for a post or a subscription made during the exit.
TEST_F(ShutdownTest, OnceTheExitBeganNoOperationReachesTheService)
{
    RecordingSink& sink = newSink();
    RecordingSink& later = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));
    ASSERT_EQ(0, dispatcher()->postMessage(message("t")));
    auto* client = dynamic_cast<RelaygateClientImpl*>(dispatcher());
    ASSERT_NE(nullptr, client);

    client->endAtExit();
    const std::size_t requests = m_service.requests().size();

    EXPECT_EQ(10, dispatcher()->postMessage(message("t")));
    EXPECT_EQ("the process is exiting: the library no longer reaches the service", Relaygate::lastError());
    EXPECT_EQ(10, dispatcher()->registerSubscriber(&later, "u"));
    EXPECT_EQ(requests, m_service.requests().size());
    EXPECT_FALSE(receiver()->threadRunning());
}

// A post made once the exit began returns at once, also while another
// thread's call holds the client: the exit wants that lock, and host threads
// that keep posting must not queue up for it.
TEST_F(ShutdownTest, APostMadeOnceTheExitBeganDoesNotWaitForAnotherThreadsCall)
{
    // The first post's answer is held far longer than the test waits.
    configure({{"Relaygate/CallTimeoutSeconds", "600"}});
    CannedReply held = FakeDispatcher::errorCodeReply("SendMessage", 0);
    held.delay = std::chrono::seconds(600);
    m_service.script("SendMessage", held);
    auto* client = dynamic_cast<RelaygateClientImpl*>(dispatcher());
    ASSERT_NE(nullptr, client);

    std::future<int> holding =
        std::async(std::launch::async, [&] { return int(dispatcher()->postMessage(message("t"))); });
    ASSERT_TRUE(m_service.waitFor("SendMessage", 1, std::chrono::seconds(30)));

    relaygate::s_exiting.store(true);
    std::future<std::pair<int, std::string>> during = std::async(std::launch::async, [&] {
        const int code = int(dispatcher()->postMessage(message("t")));
        return std::make_pair(code, Relaygate::lastError());
    });
    const bool returned = during.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const bool firstStillHeld = holding.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;

    // The exit cuts the held call short; only then can a post that waits
    // for the lock go on.
    client->endAtExit();
    ASSERT_EQ(std::future_status::ready, holding.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(10, holding.get());
    ASSERT_TRUE(returned);
    EXPECT_TRUE(firstStillHeld);
    EXPECT_EQ(std::make_pair(10, std::string("the process is exiting: the library no longer reaches the service")),
              during.get());
    EXPECT_EQ(1u, m_service.count("SendMessage"));
}

}  // namespace
