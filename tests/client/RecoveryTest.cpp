// Session recovery after a lost session: its sequence, the endpoint taken
// afresh, and what it tolerates.

#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <relaygate/Singleton.h>

#include "ClientFixture.h"
#include "RecordingSink.h"
#include "client/ProcessState.h"
#include "client/RelaygateBootstrap.h"
#include "client/SessionRecovery.h"

namespace {

using relaygate::testing::CannedReply;
using relaygate::testing::ClientFixture;
using relaygate::testing::FakeDispatcher;
using relaygate::testing::RecordingSink;
using relaygate::testing::TimedRequest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drops the operations that came before the step under test; skipped must not exceed the list's
// size.
std::vector<std::string> after(std::vector<std::string> operations, std::size_t skipped)
{
    return std::vector<std::string>(operations.begin() + static_cast<std::ptrdiff_t>(skipped), operations.end());
}

// Gives one value per request in arrival order, so repeated values show up as repeated requests.
std::vector<std::string> field(const std::vector<TimedRequest>& requests, const std::string& localName)
{
    std::vector<std::string> values;
    for (const auto& timed : requests)
        values.push_back(timed.request.elementText(localName));
    return values;
}

class RecoveryTest : public ClientFixture {
protected:
    // A failed ASSERT leaves only this helper, not the test that called it.
    void subscribe(RecordingSink& sink, const std::string& topic)
    {
        ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, topic));
    }
};

TEST_F(RecoveryTest, EndsReauthenticatesAndSubscribesEveryTopicInOrderWithTheNewToken)
{
    RecordingSink& sink = newSink();
    // Registered as beta, alpha but expected back as alpha, beta: recovery goes through the topics
    // in sorted order, not in order of registration.
    subscribe(sink, "beta");
    subscribe(sink, "alpha");
    const std::size_t before = m_service.clientOperations().size();
    // One fault only: the repeated SendMessage finds the queue empty and gets the default success,
    // so the post as a whole returns 0.
    m_service.script("SendMessage", CannedReply::fault("SOAP-ENV:Client"));

    EXPECT_EQ(0, dispatcher()->postMessage(message("alpha")));

    EXPECT_THAT(after(m_service.clientOperations(), before),
                ElementsAre("SendMessage", "EndSession", "GetAuthChallenge", "BeginSession", "SubscribeTopic",
                            "SubscribeTopic", "SendMessage"));
    // The old session is ended with its own token, before the new one is issued.
    EXPECT_THAT(field(m_service.requestsOf("EndSession"), "Token"), ElementsAre(m_service.tokenOf(1)));
    const auto subscribes = m_service.requestsOf("SubscribeTopic");
    // Two subscriptions come from the registrations and two from the recovery, so indexes 2 and 3
    // are the repeated ones.
    ASSERT_EQ(4u, subscribes.size());
    EXPECT_EQ("alpha", subscribes[2].request.elementText("Topic"));
    EXPECT_EQ("beta", subscribes[3].request.elementText("Topic"));
    EXPECT_EQ(m_service.tokenOf(2), subscribes[2].request.elementText("Token"));
    EXPECT_EQ(m_service.tokenOf(2), subscribes[3].request.elementText("Token"));
    EXPECT_EQ(m_service.tokenOf(2), m_service.lastField("SendMessage", "Token"));
    EXPECT_FALSE(relaygate::s_recovering.load());
}

TEST_F(RecoveryTest, WithoutSubscriptionsSubscribesNothing)
{
    // This post opens the session, so that the fault scripted next hits a session already in use.
    ASSERT_EQ(0, dispatcher()->postMessage(message("t")));
    m_service.script("SendMessage", CannedReply::fault("SOAP-ENV:Client"));

    EXPECT_EQ(0, dispatcher()->postMessage(message("t")));

    EXPECT_THAT(m_service.clientOperations(),
                ElementsAre("GetAuthChallenge", "BeginSession", "SendMessage", "SendMessage", "EndSession",
                            "GetAuthChallenge", "BeginSession", "SendMessage"));
}

TEST_F(RecoveryTest, MovesToTheNewlyConfiguredPort)
{
    // Its own prefix makes tokens tell which service issued them: "moved-1" can only come from
    // this one.
    FakeDispatcher moved("moved-");
    RecordingSink& sink = newSink();
    subscribe(sink, "t");
    // Changed after the session opened, so the new port can only be picked up by the recovery.
    configure({{"Relaygate/ListeningPort", std::to_string(moved.port())}});
    m_service.script("SendMessage", CannedReply::fault("SOAP-ENV:Client"));

    EXPECT_EQ(0, dispatcher()->postMessage(message("t")));

    // The old session is ended where it was; everything after goes to the
    // new endpoint, the receiver's polls included.
    EXPECT_THAT(m_service.clientOperations(),
                ElementsAre("GetAuthChallenge", "BeginSession", "SubscribeTopic", "SendMessage", "EndSession"));
    // There is no EndSession here: the moved service never knew the old session.
    EXPECT_THAT(moved.clientOperations(),
                ElementsAre("GetAuthChallenge", "BeginSession", "SubscribeTopic", "SendMessage"));
    EXPECT_EQ("http://127.0.0.1:" + std::to_string(moved.port()) + "/Relaygate",
              Singleton<_RelaygateBootstrap>::instance()->getContext()->getEndpoint());
    EXPECT_EQ(moved.tokenOf(1), moved.lastField("SendMessage", "Token"));
    // The receiver thread polls on its own, so its move to the new endpoint has to be waited for.
    // The second poll shows that it keeps polling there.
    EXPECT_TRUE(moved.waitFor("GetMessage", 2, std::chrono::seconds(10)));
    EXPECT_EQ(moved.tokenOf(1), moved.lastField("GetMessage", "Token"));
    // While the moved service still answers.
    EXPECT_EQ(0, dispatcher()->removeSubscriber(&sink, ""));
}

TEST_F(RecoveryTest, AnswersFromTheChallengeFolderConfiguredSinceTheSessionOpened)
{
    ASSERT_EQ(0, dispatcher()->postMessage(message("t")));
    const std::string moved = m_env.root() + "/moved-challenges";
    ASSERT_EQ(0, ::mkdir(moved.c_str(), 0700));
    const std::string path = moved + "/c";
    {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the recovery reads it.
        std::ofstream(path) << "fresh7\n";
    }
    configure({{"Relaygate/ChallengeDir", moved}});
    m_service.script("SendMessage", CannedReply::fault("SOAP-ENV:Client"));
    // Scripted after the first post has used up its own challenge, so this reply goes to the
    // recovery's GetAuthChallenge.
    m_service.script("GetAuthChallenge", FakeDispatcher::challengeReply(path));

    EXPECT_EQ(0, dispatcher()->postMessage(message("t")));

    const auto begins = m_service.requestsOf("BeginSession");
    ASSERT_EQ(2u, begins.size());
    // Index 1 is the recovery's BeginSession. The answer is the file's text without its trailing
    // newline.
    EXPECT_EQ("fresh7", begins[1].request.elementText("ResponseMessage"));
}

TEST_F(RecoveryTest, ServiceGoneFromItsPortIsFoundAtTheNewOne)
{
    FakeDispatcher moved;
    ASSERT_EQ(0, dispatcher()->postMessage(message("t")));
    // Unlike a scripted fault, this leaves nobody to answer on the old port, so the recovery has
    // to start from a failed connection and cannot deliver an EndSession.
    m_service.peer().stop();
    configure({{"Relaygate/ListeningPort", std::to_string(moved.port())}});

    EXPECT_EQ(0, dispatcher()->postMessage(message("t")));

    EXPECT_THAT(moved.clientOperations(), ElementsAre("GetAuthChallenge", "BeginSession", "SendMessage"));
}

TEST_F(RecoveryTest, LostSubscriptionIsRetriedOnceWithoutANestedRecovery)
{
    RecordingSink& sink = newSink();
    subscribe(sink, "a");
    subscribe(sink, "b");
    const std::size_t before = m_service.clientOperations().size();
    m_service.script("SendMessage", CannedReply::fault("SOAP-ENV:Client"));
    // Both registrations are already answered, so this fault hits the first subscription that the
    // recovery makes.
    m_service.script("SubscribeTopic", CannedReply::fault("SOAP-ENV:Client"));

    EXPECT_EQ(0, dispatcher()->postMessage(message("a")));

    // Of the three SubscribeTopic calls, the first gets the fault, the second repeats it and the
    // third is for the other topic. A nested recovery would show as a second EndSession.
    EXPECT_THAT(after(m_service.clientOperations(), before),
                ElementsAre("SendMessage", "EndSession", "GetAuthChallenge", "BeginSession", "SubscribeTopic",
                            "SubscribeTopic", "SubscribeTopic", "SendMessage"));
    // The first a and b are the registrations; then a fails, a is repeated and b follows.
    EXPECT_THAT(field(m_service.requestsOf("SubscribeTopic"), "Topic"), ElementsAre("a", "b", "a", "a", "b"));
}

TEST_F(RecoveryTest, FailedAuthenticationKeepsTheOldTokenAndTheSession)
{
    RecordingSink& sink = newSink();
    subscribe(sink, "a");
    m_service.script("SendMessage", CannedReply::fault("SOAP-ENV:Client"));
    // Only the recovery's BeginSession is refused; the one that opened the session has already
    // been answered.
    m_service.script("BeginSession", CannedReply::fault("SOAP-ENV:Client", "wrong answer"));

    // Still 0, because the repeated SendMessage gets the default answer: the fake does not check
    // which token a request carries.
    EXPECT_EQ(0, dispatcher()->postMessage(message("a")));

    EXPECT_TRUE(Singleton<_RelaygateBootstrap>::instance()->sessionActive());
    EXPECT_FALSE(relaygate::s_recovering.load());
    // Both attempts carry the first token, so the failed authentication has not replaced or
    // cleared it.
    EXPECT_THAT(field(m_service.requestsOf("SendMessage"), "Token"),
                ElementsAre(m_service.tokenOf(1), m_service.tokenOf(1)));
    EXPECT_EQ(m_service.tokenOf(1), m_service.lastField("SubscribeTopic", "Token"));
}

// A BeginSession that is answered but gives no new token opens no session:
// the recovery says so, and the receiver tries again at its next lost poll
// instead of polling with the old token as if all were well.
TEST_F(RecoveryTest, ABeginSessionAnsweredWithoutANewTokenOpensNoSession)
{
    ASSERT_EQ(0, dispatcher()->postMessage(message("t")));
    // Repeats the token in use. A scripted reply does not advance the fake's counter, so the
    // default answer to the next BeginSession issues token 2, which is new.
    m_service.script("BeginSession", FakeDispatcher::tokenReply(m_service.tokenOf(1)));

    EXPECT_FALSE(relaygate::recoverSession());
    EXPECT_EQ(m_service.tokenOf(1), m_service.lastField("SendMessage", "Token"));

    // An answer with a new token opens one.
    EXPECT_TRUE(relaygate::recoverSession());
    // The flag must be down again, or later recoveries would return without doing anything.
    EXPECT_FALSE(relaygate::s_recovering.load());
}

TEST_F(RecoveryTest, RecoveryAlreadyUnderWayReturnsAtOnce)
{
    ASSERT_EQ(0, dispatcher()->postMessage(message("t")));
    // Counts all requests, polls included, so a single one sent by the recovery would change the
    // number.
    const std::size_t before = m_service.requests().size();

    // Set by hand to play a recovery that is running elsewhere.
    relaygate::s_recovering.store(true);
    relaygate::recoverSession();
    // The flag is process-wide, so it is lowered again before anything else needs a recovery.
    relaygate::s_recovering.store(false);

    EXPECT_EQ(before, m_service.requests().size());
}

}  // namespace
