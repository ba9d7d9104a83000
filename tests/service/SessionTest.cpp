// Session tokens: which requests they admit, ending and idle expiry.

#include <functional>
#include <thread>

#include <gmock/gmock.h>

#include "ServiceFixture.h"

namespace relaygate {
namespace testing {
namespace {

class SessionTest : public ServiceTest {};

// The operations share one signature, so a test can run the same check over all of them. The name
// labels a failure and lets a test leave one out.
struct TokenCall {
    const char* operation;
    std::function<SoapReply(DispatcherClient&, const std::string& token)> call;
};

// EndSession is not in the table, because it answers an unknown token normally.
const TokenCall kTokenCalls[] = {
    {"SendMessage", [](DispatcherClient& c, const std::string& t) { return c.send(t, "topic"); }},
    {"GetMessage", [](DispatcherClient& c, const std::string& t) { return c.getMessage(t); }},
    {"SubscribeTopic", [](DispatcherClient& c, const std::string& t) { return c.subscribe(t, "topic"); }},
    {"UnsubscribeTopic", [](DispatcherClient& c, const std::string& t) { return c.unsubscribe(t, "topic"); }},
};

TEST_F(SessionTest, UnknownTokenIsAClientFaultForEveryOperationThatNeedsOne)
{
    start({{"PollHoldSeconds", "0"}});
    // The temporary client is gone after this statement, yet its token is used again at the end: a
    // session does not end with its connection.
    std::string real = client()->authenticate();
    std::string altered = real;
    // The new last character differs from the old one whatever it was: '0' becomes '1', and
    // anything else becomes '0'.
    altered[real.size() - 1] = altered[real.size() - 1] == '0' ? '1' : '0';
    // The cut and the lengthened token make sure that neither a matching beginning nor extra
    // characters at the end are accepted.
    const std::string tokens[] = {"", "not-a-token", altered, real.substr(0, 32), real + "00"};
    for (const TokenCall& op : kTokenCalls) {
        for (const std::string& token : tokens) {
            SCOPED_TRACE(std::string(op.operation) + " with \"" + token + "\"");
            auto session = client();
            SoapReply reply = op.call(*session, token);
            EXPECT_EQ("Client", reply.faultCode()) << reply.http.body;
        }
    }
    // The real token is still good.
    EXPECT_EQ(0, client()->subscribe(real, "topic").errorCode());
}

TEST_F(SessionTest, AfterEndSessionOnlyUnsubscribeStillAcceptsTheToken)
{
    start({{"PollHoldSeconds", "0"}});
    auto session = client();
    std::string token = session->authenticate();
    ASSERT_EQ(0, session->subscribe(token, "a").errorCode());
    ASSERT_EQ(0, session->subscribe(token, "b").errorCode());

    SoapReply ended = session->endSession(token);
    ASSERT_FALSE(ended.isFault()) << ended.http.body;
    EXPECT_EQ(token, ended.text(kTypesNs, "Token"));

    // The library unsubscribes right after ending its session.
    for (const char* topic : {"a", "b", "never-subscribed"}) {
        SCOPED_TRACE(topic);
        // Sent on a new connection, so it is the token that is still recognised. A topic the
        // session never had is answered 0 too.
        SoapReply reply = client()->unsubscribe(token, topic);
        EXPECT_FALSE(reply.isFault()) << reply.http.body;
        EXPECT_EQ(0, reply.errorCode());
    }
    for (const TokenCall& op : kTokenCalls) {
        // Converted to std::string because comparing two char pointers would compare addresses.
        if (std::string(op.operation) == "UnsubscribeTopic")
            continue;
        SCOPED_TRACE(op.operation);
        auto fresh = client();
        EXPECT_EQ("Client", op.call(*fresh, token).faultCode());
    }
    nlohmann::json now = status();
    EXPECT_EQ(0, now["sessions"]["count"]);
    // Looked at after the refused SubscribeTopic, so that call must not have left a subscription
    // behind either.
    EXPECT_TRUE(now["topics"].empty()) << now.dump();
}

TEST_F(SessionTest, EndSessionOfAnUnknownTokenIsAnsweredNormally)
{
    start();
    SoapReply reply = client()->endSession("no-such-session");
    // An HTTP 200 alone would not do, so the fault and the echoed token are checked as well.
    EXPECT_EQ(200, reply.http.status);
    EXPECT_FALSE(reply.isFault());
    EXPECT_EQ("no-such-session", reply.text(kTypesNs, "Token"));
    // An unknown token that was never ended is still refused afterwards.
    EXPECT_EQ("Client", client()->unsubscribe("no-such-session", "a").faultCode());
}

TEST_F(SessionTest, IdleSessionIsEndedAndItsSubscriptionsGo)
{
    start({{"SessionIdleSeconds", "1"}, {"PollHoldSeconds", "0"}});
    auto idle = client();
    std::string token = idle->authenticate();
    ASSERT_EQ(0, idle->subscribe(token, "quiet").errorCode());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    nlohmann::json now = status();
    // Reading /status does not count as activity of the session; otherwise this loop would keep it
    // from expiring.
    while (now["sessions"]["count"] != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = status();
    }
    EXPECT_EQ(0, now["sessions"]["count"]);
    EXPECT_TRUE(now["topics"].empty()) << now.dump();
    EXPECT_EQ("Client", client()->subscribe(token, "quiet").faultCode());
    // Idle expiry is not EndSession: its token is simply unknown.
    EXPECT_EQ("Client", client()->unsubscribe(token, "quiet").faultCode());
}

TEST_F(SessionTest, ActiveSessionIsNotExpired)
{
    // Nothing is subscribed, so each poll is held for about 1 second. Six of them last about 6
    // seconds, past the limit of 4, while the pause between two polls stays far below it.
    start({{"SessionIdleSeconds", "4"}, {"PollHoldSeconds", "1"}});
    auto session = client();
    std::string token = session->authenticate();
    // Polls keep it busy for longer than the idle limit.
    for (int i = 0; i < 6; ++i) {
        SoapReply poll = session->getMessage(token);
        ASSERT_FALSE(poll.isFault()) << "poll " << i << ": " << poll.http.body;
    }
    EXPECT_EQ(1, status()["sessions"]["count"]);
}

TEST_F(SessionTest, AHeldPollKeepsItsSessionAliveLongerThanTheIdleLimit)
{
    // The other way round from the test above: here a single poll outlasts the idle limit, so
    // activity at its start alone would not keep the session.
    start({{"SessionIdleSeconds", "1"}, {"PollHoldSeconds", "3"}});
    auto session = client();
    std::string token = session->authenticate();
    ASSERT_EQ(0, session->subscribe(token, "kept").errorCode());
    // One poll held three times the idle limit: the session waits, it is
    // not idle.
    SoapReply poll = session->getMessage(token);
    ASSERT_FALSE(poll.isFault()) << poll.http.body;
    EXPECT_EQ(1, status()["sessions"]["count"]);
    // The count could belong to another session; a subscription accepted with this token shows
    // that it is the same one.
    EXPECT_EQ(0, session->subscribe(token, "still-mine").errorCode());
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
