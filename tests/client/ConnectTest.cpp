// Connection set-up: the service host check before every operation, the
// session states, and the contexts kept across a failed authentication.

#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ombrix/OmbrixStarter.h>
#include <relaygate/Relaygate.h>
#include <relaygate/Singleton.h>

#include "ClientFixture.h"
#include "RecordingSink.h"
#include "client/ProcessState.h"
#include "client/RelaygateBootstrap.h"
#include "receiver/RelaygateReceiver.h"

namespace {

using relaygate::testing::CannedReply;
using relaygate::testing::ClientFixture;
using relaygate::testing::FakeDispatcher;
using relaygate::testing::RecordingSink;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Gives the tests access to the bootstrap, whose session state and context pointers show what the
// recorded requests alone cannot.
class ConnectTest : public ClientFixture {
protected:
    _RelaygateBootstrap* bootstrap() { return Singleton<_RelaygateBootstrap>::instance(); }
};

// The subscription is made while the service still counts as running, so that the later calls meet
// a filled table and an open session.
TEST_F(ConnectTest, HostThatCannotBeStartedFailsEveryOperationThatNeedsTheService)
{
    RecordingSink& first = newSink();
    RecordingSink& second = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&first, "t"));
    // Taken before the host goes away; the comparison at the end then shows that none of the
    // failing calls got through to the service.
    const std::size_t before = m_service.clientOperations().size();
    // With the lock released the host counts as stopped, so the next operation that needs the
    // service tries to start it and meets the unusable path set up next.
    releaseHostLock();
    useUnstartableHost();
    const std::string reason = "cannot start the service host: the service host " + m_env.root() +
                               "/no-such-host is not an executable file named by an absolute path";

    EXPECT_EQ(10, dispatcher()->postMessage(message("t")));
    EXPECT_EQ(reason, Relaygate::lastError());
    EXPECT_EQ(10, dispatcher()->registerSubscriber(&second, "new-topic"));
    EXPECT_EQ(reason, Relaygate::lastError());
    // A topic that has sinks needs no service.
    EXPECT_EQ(0, dispatcher()->registerSubscriber(&second, "t"));
    // A success empties the thread's error text. That also makes the check after the removal
    // meaningful, as the reason found there must have been set by the removal itself.
    EXPECT_EQ("", Relaygate::lastError());
    // The removal cannot reach the service, but the sink is out all the same.
    EXPECT_EQ(10, dispatcher()->removeSubscriber(&first, "t"));
    // The topic still has its second sink, so there would be nothing to unsubscribe. The host
    // check comes before that question, and its failure is still what the caller gets.
    EXPECT_EQ(reason, Relaygate::lastError());

    EXPECT_EQ(before, m_service.clientOperations().size());
    EXPECT_FALSE(relaygate::s_serviceHostUp.load());
    // The first sink is gone although the removal returned 10. A caller may therefore not read a
    // failed removal as a sink that is still registered.
    EXPECT_THAT(Singleton<_RelaygateReceiver>::instance()->snapshotTable().at("t"), ElementsAre(&second));
}

// Why an operation failed is the calling thread's own: another thread's
// success neither clears it nor shows it.
TEST_F(ConnectTest, WhyAnOperationFailedIsTheCallingThreadsOwn)
{
    RecordingSink& first = newSink();
    RecordingSink& second = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&first, "t"));
    releaseHostLock();
    useUnstartableHost();
    ASSERT_EQ(10, dispatcher()->postMessage(message("t")));
    const std::string reason = Relaygate::lastError();
    // An empty reason here would let the last comparison succeed without proving anything.
    ASSERT_NE("", reason);

    std::string otherBefore;
    std::string otherAfter;
    // Starts at a value other than 0, so that a call that never ran cannot look like a success.
    int otherResult = -1;
    // Joined at once, so the other thread has finished writing the three variables before they are
    // read here, and no lock is needed.
    std::thread([&] {
        otherBefore = Relaygate::lastError();
        // A topic that has sinks needs no service: a success.
        otherResult = dispatcher()->registerSubscriber(&second, "t");
        otherAfter = Relaygate::lastError();
    }).join();

    EXPECT_EQ(0, otherResult);
    EXPECT_EQ("", otherBefore);
    EXPECT_EQ("", otherAfter);
    EXPECT_EQ(reason, Relaygate::lastError());
}

TEST_F(ConnectTest, HostStartedAtTheFirstConnectionNeedsNoRecovery)
{
    // No session has been opened yet, so the host started by the post has no earlier session that
    // would have to be replaced.
    releaseHostLock();
    useStartableHost();

    EXPECT_EQ(0, dispatcher()->postMessage(message("t")));

    EXPECT_TRUE(OmbrixStarter(m_domain).pluginsLoaded());
    // There is no EndSession in the list: starting the host is by itself no reason to recover.
    EXPECT_THAT(m_service.clientOperations(), ElementsAre("GetAuthChallenge", "BeginSession", "SendMessage"));
}

TEST_F(ConnectTest, HostRestartedUnderAnOpenSessionRecoversBeforeTheCall)
{
    // The subscription opens a session and leaves a topic that the recovery has to carry over into
    // the new one.
    RecordingSink& sink = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));
    releaseHostLock();
    useStartableHost();

    EXPECT_EQ(0, dispatcher()->postMessage(message("t")));

    // The old session is ended, a new one is opened and the topic is subscribed again before the
    // message goes out. SendMessage appears once, so the recovery came from the host check and not
    // from a failed send.
    EXPECT_THAT(m_service.clientOperations(),
                ElementsAre("GetAuthChallenge", "BeginSession", "SubscribeTopic", "EndSession", "GetAuthChallenge",
                            "BeginSession", "SubscribeTopic", "SendMessage"));
    // Token 1 belonged to the session from before the restart; the message must carry the one
    // issued by the second BeginSession.
    EXPECT_EQ(m_service.tokenOf(2), m_service.requestsOf("SendMessage")[0].request.elementText("Token"));
}

// Contrast with the restart under an open session: here a failed start lies between, and the later
// successful start is treated like a first one. The session opened at the beginning simply goes
// on.
TEST_F(ConnectTest, FailedStartForgetsTheHostSoALaterStartDoesNotRecover)
{
    ASSERT_EQ(0, dispatcher()->postMessage(message("t")));
    releaseHostLock();
    useUnstartableHost();
    ASSERT_EQ(10, dispatcher()->postMessage(message("t")));
    useStartableHost();

    EXPECT_EQ(0, dispatcher()->postMessage(message("t")));

    EXPECT_THAT(m_service.clientOperations(),
                ElementsAre("GetAuthChallenge", "BeginSession", "SendMessage", "SendMessage"));
    // Index 1 is the last post, as the failed one in the middle sent nothing. It still uses the
    // first session's token.
    EXPECT_EQ(m_service.tokenOf(1), m_service.requestsOf("SendMessage")[1].request.elementText("Token"));
}

TEST_F(ConnectTest, FailedAuthenticationKeepsTheContextsForTheNextAttempt)
{
    // One answer is scripted, so the first authentication fails and the second gets the fake
    // service's normal reply.
    m_service.script("BeginSession", CannedReply::fault("SOAP-ENV:Client", "wrong answer"));

    EXPECT_EQ(10, dispatcher()->postMessage(message("t")));
    EXPECT_FALSE(bootstrap()->sessionActive());
    // Kept for the comparison after the second attempt. The contexts already exist although no
    // session was opened.
    struct soap* client = bootstrap()->clientSoap();
    struct soap* receiver = bootstrap()->receiverSoap();
    ASSERT_NE(nullptr, client);
    ASSERT_NE(nullptr, receiver);
    EXPECT_EQ(0u, m_service.count("SendMessage"));

    EXPECT_EQ(0, dispatcher()->postMessage(message("t")));
    EXPECT_TRUE(bootstrap()->sessionActive());
    // The same addresses show that the second attempt reused the contexts instead of building new
    // ones.
    EXPECT_EQ(client, bootstrap()->clientSoap());
    EXPECT_EQ(receiver, bootstrap()->receiverSoap());
    EXPECT_EQ(2u, m_service.count("BeginSession"));
}

TEST_F(ConnectTest, NilTokenLeavesTheSessionClosedAndTheNextOperationAuthenticatesAgain)
{
    // The answer is well formed but holds no token, so the call succeeds without giving a session.
    m_service.script("BeginSession", CannedReply::envelope("<ns1:BeginSessionResponse><ns1:Response xsi:nil=\"true\"/>"
                                                           "</ns1:BeginSessionResponse>"));

    // The post goes out with an empty token and returns the service's own answer, here 0. A
    // missing token is therefore not reported as an error.
    EXPECT_EQ(0, dispatcher()->postMessage(message("t")));
    EXPECT_FALSE(bootstrap()->sessionActive());
    EXPECT_EQ(0, dispatcher()->postMessage(message("t")));
    EXPECT_TRUE(bootstrap()->sessionActive());

    EXPECT_THAT(m_service.clientOperations(), ElementsAre("GetAuthChallenge", "BeginSession", "SendMessage",
                                                          "GetAuthChallenge", "BeginSession", "SendMessage"));
    const auto sent = m_service.requestsOf("SendMessage");
    EXPECT_EQ("", sent[0].request.elementText("Token"));
    // The scripted answer issued no token, so the first one the fake service hands out comes from
    // the second BeginSession.
    EXPECT_EQ(m_service.tokenOf(1), sent[1].request.elementText("Token"));
}

TEST_F(ConnectTest, SessionOpenedWhileTheReceiverPollsKeepsItsContext)
{
    // Leaves the session closed while the subscription still succeeds, which starts the receiver
    // thread before there is a session.
    m_service.script("BeginSession", CannedReply::envelope("<ns1:BeginSessionResponse><ns1:Response xsi:nil=\"true\"/>"
                                                           "</ns1:BeginSessionResponse>"));
    RecordingSink& sink = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));
    ASSERT_FALSE(bootstrap()->sessionActive());
    struct soap* receiver = bootstrap()->receiverSoap();
    // Two polls prove that the receiver is at work with its context when the next post opens the
    // session.
    ASSERT_TRUE(m_service.waitFor("GetMessage", 2, std::chrono::seconds(10)));

    EXPECT_EQ(0, dispatcher()->postMessage(message("t")));

    EXPECT_TRUE(bootstrap()->sessionActive());
    // The receiver thread is using this context, so opening the session must not replace it.
    EXPECT_EQ(receiver, bootstrap()->receiverSoap());
    const std::size_t before = m_service.count("GetMessage");
    // The first further poll may have been prepared with the old empty token. Waiting for two
    // makes sure that the last one was built after the session opened.
    ASSERT_TRUE(m_service.waitFor("GetMessage", before + 2, std::chrono::seconds(10)));
    EXPECT_EQ(m_service.tokenOf(1), m_service.lastField("GetMessage", "Token"));
}

TEST_F(ConnectTest, EndpointCarriesTheConfiguredPort)
{
    ASSERT_EQ(0, dispatcher()->postMessage(message("t")));
    EXPECT_EQ("http://127.0.0.1:" + std::to_string(m_service.port()) + "/Relaygate",
              bootstrap()->getContext()->getEndpoint());
    // The authentication calls must go to the same path as the message, so the recorded requests
    // are checked one by one.
    for (const auto& timed : m_service.requests())
        EXPECT_EQ("/Relaygate", timed.request.path);
}

TEST_F(ConnectTest, NothingListeningOnThePortFailsWithoutASession)
{
    // The fake service keeps running on its own port. Its empty request list then shows that the
    // library used the configured port and did not fall back to another.
    configure({{"Relaygate/ListeningPort", std::to_string(relaygate::testing::TestEnvironment::freePort())}});

    EXPECT_EQ(10, dispatcher()->postMessage(message("t")));
    EXPECT_FALSE(bootstrap()->sessionActive());
    EXPECT_THAT(m_service.requests(), IsEmpty());
}

}  // namespace
