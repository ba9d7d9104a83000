// The three operations of the dispatcher against a fake service: what they
// send, what they return, and when they retry after a lost session.

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <relaygate/Relaygate.h>
#include <relaygate/Singleton.h>

#include "ClientFixture.h"
#include "RecordingSink.h"
#include "client/RelaygateBootstrap.h"
#include "receiver/RelaygateReceiver.h"
#include "protocol/SoapContext.h"

namespace {

using relaygate::testing::CannedReply;
using relaygate::testing::ClientFixture;
using relaygate::testing::FakeDispatcher;
using relaygate::testing::RecordingSink;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DispatcherTest : public ClientFixture {};

TEST_F(DispatcherTest, FirstPostOpensTheSessionAndSendsWithItsToken)
{
    // No set-up call comes first: the post itself has to authenticate, open the session and then
    // send.
    EXPECT_EQ(0, dispatcher()->postMessage(message("news", "greeting")));

    EXPECT_THAT(m_service.clientOperations(), ElementsAre("GetAuthChallenge", "BeginSession", "SendMessage"));
    const auto sent = m_service.requestsOf("SendMessage");
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(m_service.tokenOf(1), sent[0].request.elementText("Token"));
    EXPECT_EQ("news", sent[0].request.elementText("Topic"));
    EXPECT_EQ("greeting", sent[0].request.elementText("Type"));
}

TEST_F(DispatcherTest, PostWithTheSessionOpenSendsOnlyTheMessage)
{
    ASSERT_EQ(0, dispatcher()->postMessage(message("news")));
    // Nothing is subscribed here, so no receiver thread polls and the total number of requests can
    // be compared exactly.
    const std::size_t before = m_service.requests().size();

    EXPECT_EQ(0, dispatcher()->postMessage(message("news")));

    const auto all = m_service.requests();
    ASSERT_EQ(before + 1, all.size());
    EXPECT_EQ("SendMessage", all.back().request.operation());
}

TEST_F(DispatcherTest, EmptyMessagePointerIsRefusedWithoutSending)
{
    // The pointer is checked before the connection is set up, so not even an authentication
    // request goes out.
    EXPECT_EQ(10, dispatcher()->postMessage(boost::shared_ptr<LocalMessage>()));
    EXPECT_THAT(m_service.requests(), IsEmpty());
}

// gSOAP keeps its allocations in two lists on the context, alist for plain memory and clist for
// class instances. The client context lives on between operations, so anything left in them would
// pile up with every call.
TEST_F(DispatcherTest, EveryOperationReleasesTheCallMemoryOfTheClientContext)
{
    RecordingSink& sink = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "a"));
    ASSERT_EQ(0, dispatcher()->postMessage(message("a")));
    // Fetched after the first operations, because the context does not exist before a connection
    // has been set up.
    const struct soap* soap = Singleton<_RelaygateBootstrap>::instance()->clientSoap();
    ASSERT_NE(nullptr, soap);
    EXPECT_EQ(nullptr, soap->alist);
    EXPECT_EQ(nullptr, soap->clist);

    // The failure path has to release its memory too. A server fault is not retried, so one
    // scripted answer is enough to make the operation fail.
    m_service.script("SendMessage", CannedReply::fault("SOAP-ENV:Server"));
    EXPECT_EQ(10, dispatcher()->postMessage(message("a")));
    EXPECT_EQ(nullptr, soap->alist);
    EXPECT_EQ(nullptr, soap->clist);
}

// One SendMessage script, and what the host gets for it.
struct PostCase {
    const char* name;
    // Calls beyond the last scripted reply get the fake service's normal answer, which is a
    // success.
    std::vector<CannedReply> replies;   // for the SendMessage calls, in order
    int result;
    // Attempts made for the post under test, the retry included but the warm-up left out.
    std::size_t sends;
    // Each recovery is expected to show as one EndSession together with one BeginSession.
    std::size_t recoveries;
    // The endpoint holds a port that is known only at run time, so the text carries a placeholder
    // for it. An empty string means that the operation succeeded.
    const char* reason;                 // Relaygate::lastError() afterwards, "$endpoint" replaced
};

void PrintTo(const PostCase& c, std::ostream* os)
{
    *os << c.name;
}

// Combines the fake service of ClientFixture with a parameter, without a second Test base.
class PostRetryTest : public ClientFixture, public ::testing::WithParamInterface<PostCase> {};

TEST_P(PostRetryTest, ResultSendsAndRecoveries)
{
    // Opens the session and leaves a kept-alive connection behind. Without it the authentication
    // calls would be part of the counts, and the dropped-connection cases would not start on a
    // connection already in use.
    ASSERT_EQ(0, dispatcher()->postMessage(message("warm-up")));
    const std::size_t sendsBefore = m_service.count("SendMessage");
    const std::size_t sessionsBefore = m_service.count("BeginSession");
    // Scripted after the warm-up, which would otherwise use up the first reply.
    for (const CannedReply& reply : GetParam().replies)
        m_service.script("SendMessage", reply);

    EXPECT_EQ(GetParam().result, dispatcher()->postMessage(message("t")));

    EXPECT_EQ(GetParam().sends, m_service.count("SendMessage") - sendsBefore);
    // No earlier count is subtracted here, unlike for BeginSession, because the warm-up opens a
    // session but ends none.
    EXPECT_EQ(GetParam().recoveries, m_service.count("EndSession"));
    EXPECT_EQ(GetParam().recoveries, m_service.count("BeginSession") - sessionsBefore);
    std::string reason = GetParam().reason;
    // Reasons without the placeholder stay as they are. The 9 below is the length of "$endpoint",
    // so the two must change together.
    const std::string::size_type at = reason.find("$endpoint");
    if (at != std::string::npos)
        reason.replace(at, 9, m_service.peer().endpoint());
    EXPECT_EQ(reason, Relaygate::lastError());
}

// A repeated message keeps its id, so copies that arrive through several attempts can be
// recognised as the same message.
TEST_F(DispatcherTest, EveryAttemptOfOnePostCarriesTheSameMessageId)
{
    ASSERT_EQ(0, dispatcher()->postMessage(message("warm-up")));
    // A lost session (retry after a recovery), then a dropped kept-alive
    // connection (retry on a fresh one).
    m_service.script("SendMessage", CannedReply::fault("SOAP-ENV:Client"));
    CannedReply dropped;
    dropped.dropWithoutReply = true;
    m_service.script("SendMessage", dropped);
    // Held in a variable because its id is read again after the post.
    boost::shared_ptr<LocalMessage> once = message("t");

    // Both kinds of retry happen within this one call: the fault leads to a recovery and a second
    // send, and the dropped connection to a third.
    EXPECT_EQ(0, dispatcher()->postMessage(once));

    const auto sent = m_service.requestsOf("SendMessage");
    // Index 0 is the warm-up, followed by the attempt that got the fault, the one whose connection
    // was dropped and the one that succeeded.
    ASSERT_EQ(4u, sent.size());
    for (std::size_t i = 1; i < sent.size(); ++i)
        EXPECT_EQ(once->getMessageId().getValue(), sent[i].request.elementText("MessageId")) << "attempt " << i;
    // The warm-up was another message and must have another id. Without this check, an id that is
    // the same for every message would pass the loop above.
    EXPECT_NE(sent[0].request.elementText("MessageId"), sent[1].request.elementText("MessageId"));
}

// The peer closes the connection without answering.
CannedReply dropped()
{
    CannedReply reply;
    reply.dropWithoutReply = true;
    return reply;
}

// An answer that fails strict reading after its code.
std::string unknownChild(int code)
{
    // The error code stands before the element that breaks the reading, so it has already been
    // stored when the call fails. This lets the cases show what becomes of a code taken from a
    // failed answer.
    return "<ns1:SendMessageResponse><ns1:Response><ns3:ErrorCode>" + std::to_string(code) +
           "</ns3:ErrorCode></ns1:Response><ns1:Unexpected>1</ns1:Unexpected></ns1:SendMessageResponse>";
}

// A client fault brings a recovery and one more send. A second fault brings another recovery but
// no third send, hence 2 and 2. A dropped connection is retried once without a recovery. Codes in
// an answer are returned unchanged, even from an answer that cannot be read fully, as with 7; only
// 0 is replaced by 10 there, since the caller would take it for a success.
INSTANTIATE_TEST_SUITE_P(
    Replies, PostRetryTest,
    ::testing::Values(
        PostCase{"ClientFaultThenSuccess", {CannedReply::fault("SOAP-ENV:Client")}, 0, 2, 1, ""},
        PostCase{"TwoClientFaults",
                 {CannedReply::fault("SOAP-ENV:Client", "unknown token"),
                  CannedReply::fault("SOAP-ENV:Client", "unknown token")},
                 10, 2, 2, "the service at $endpoint refused the request: unknown token"},
        PostCase{"ServerFaultIsNotRetried", {CannedReply::fault("SOAP-ENV:Server", "disk full")}, 10, 1, 0,
                 "the service at $endpoint failed the request: disk full"},
        // A refusal in a normal answer is not a success.
        PostCase{"EmptyTopicRefusedInAnAnswer", {FakeDispatcher::errorCodeReply("SendMessage", 20)}, 20, 1, 0,
                 "the service refused the request with code 20: the topic is empty"},
        PostCase{"PayloadRefusedInAnAnswer", {FakeDispatcher::errorCodeReply("SendMessage", 23)}, 23, 1, 0,
                 "the service refused the request with code 23: the payload cannot reach receivers unchanged"},
        PostCase{"UnknownServiceCodeInAnAnswer", {FakeDispatcher::errorCodeReply("SendMessage", 5)}, 5, 1, 0,
                 "the service refused the request with code 5"},
        PostCase{"ServiceCodeOfAFailedAnswerPassesThrough", {CannedReply::envelope(unknownChild(7))}, 7, 1, 0,
                 "the service refused the request with code 7"},
        // A failed call is no success for holding code 0.
        PostCase{"FailedAnswerHoldingCodeZero", {CannedReply::envelope(unknownChild(0))}, 10, 1, 0,
                 "the answer of the service at $endpoint cannot be read (gSOAP status 3)"},
        PostCase{"AnswerWithoutResponse",
                 {CannedReply::envelope("<ns1:SendMessageResponse></ns1:SendMessageResponse>")},
                 10, 1, 0, "the answer of the service at $endpoint cannot be read (gSOAP status 44)"},
        PostCase{"DroppedKeptAliveConnectionIsTriedOnceMoreOnAFreshOne", {dropped()}, 0, 2, 0, ""},
        PostCase{"DroppedFreshConnectionIsAPlainFailure", {dropped(), dropped()}, 10, 2, 0,
                 "the connection to the service at $endpoint ended before its answer (closed, or out of time)"}),
    [](const ::testing::TestParamInfo<PostCase>& info) { return std::string(info.param.name); });

TEST_F(DispatcherTest, CallThatRunsOutOfTimeIsAPlainFailure)
{
    // The limit of 1 second lies well below the 3000 milliseconds of the late answer, so the call
    // runs out of time long before the reply comes.
    configure({{"Relaygate/CallTimeoutSeconds", "1"}});
    ASSERT_EQ(0, dispatcher()->postMessage(message("t")));
    CannedReply late = FakeDispatcher::errorCodeReply("SendMessage", 0);
    late.delay = std::chrono::milliseconds(3000);
    // Scripted after the first post, which opens the session and must not be delayed.
    m_service.script("SendMessage", late);

    EXPECT_EQ(10, dispatcher()->postMessage(message("t")));

    // Neither repeated nor taken for a lost session.
    EXPECT_EQ(2u, m_service.count("SendMessage"));
    // A timeout also ends the connection without an answer, but it is not handled like a dropped
    // one: the count of two is the first post and this single attempt.
    EXPECT_EQ(0u, m_service.count("EndSession"));
    // The session survives the timeout, so the next post works without any repair by the caller.
    EXPECT_EQ(0, dispatcher()->postMessage(message("t")));
}

TEST_F(DispatcherTest, RegisterSubscribesANewTopicOnce)
{
    RecordingSink& first = newSink();
    RecordingSink& second = newSink();

    EXPECT_EQ(0, dispatcher()->registerSubscriber(&first, "weather"));
    // The topic is already subscribed for the first sink, so the second one is added to the table
    // without a call to the service.
    EXPECT_EQ(0, dispatcher()->registerSubscriber(&second, "weather"));

    const auto subscribes = m_service.requestsOf("SubscribeTopic");
    ASSERT_EQ(1u, subscribes.size());
    EXPECT_EQ("weather", subscribes[0].request.elementText("Topic"));
    EXPECT_EQ(m_service.tokenOf(1), subscribes[0].request.elementText("Token"));
}

TEST_F(DispatcherTest, RegisterRefusesTheEmptyTopicWithoutSending)
{
    RecordingSink& sink = newSink();
    EXPECT_EQ(10, dispatcher()->registerSubscriber(&sink, ""));
    EXPECT_THAT(m_service.requests(), IsEmpty());
    // The refusal comes before any state changes, so the receiver is not started for a topic that
    // was never subscribed.
    EXPECT_FALSE(Singleton<_RelaygateReceiver>::instance()->threadRunning());
}

// One script for the SubscribeTopic calls, with the result and the state of the receiver that must
// follow from it.
struct SubscribeCase {
    const char* name;
    std::vector<CannedReply> replies;
    int result;
    // Calls for the topic itself, the retry included.
    std::size_t subscribes;
    bool sinkAdded;   // and the receiver thread started
};

void PrintTo(const SubscribeCase& c, std::ostream* os)
{
    *os << c.name;
}

class SubscribeRetryTest : public ClientFixture, public ::testing::WithParamInterface<SubscribeCase> {};

TEST_P(SubscribeRetryTest, ResultCallsAndTable)
{
    // No session exists yet, so the registration first authenticates and then meets these replies
    // in order.
    for (const CannedReply& reply : GetParam().replies)
        m_service.script("SubscribeTopic", reply);
    RecordingSink& sink = newSink();

    EXPECT_EQ(GetParam().result, dispatcher()->registerSubscriber(&sink, "t"));

    // The sink enters the table only after the service has accepted the topic. A recovery in
    // between therefore finds nothing to subscribe, and a client fault followed by success gives 2
    // calls: the refused one and its retry.
    EXPECT_EQ(GetParam().subscribes, m_service.count("SubscribeTopic"));
    EXPECT_EQ(GetParam().sinkAdded, Singleton<_RelaygateReceiver>::instance()->hasTopic("t"));
    // The thread is started by a successful registration only; polling for a topic the service
    // refused would be pointless.
    EXPECT_EQ(GetParam().sinkAdded, Singleton<_RelaygateReceiver>::instance()->threadRunning());
}

// Subscribing follows the same retry rule as posting: a client fault is tried once more after a
// recovery, while a server fault or a code in the answer ends the operation. The service's code 26
// reaches the caller unchanged, and 10 stands for a call that failed without one.
INSTANTIATE_TEST_SUITE_P(
    Replies, SubscribeRetryTest,
    ::testing::Values(
        SubscribeCase{"Accepted", {}, 0, 1, true},
        // A refused topic leaves nothing behind that looks subscribed.
        SubscribeCase{"TopicRefusedInAnAnswer", {FakeDispatcher::errorCodeReply("SubscribeTopic", 26)}, 26, 1,
                      false},
        SubscribeCase{"ClientFaultThenSuccess", {CannedReply::fault("SOAP-ENV:Client")}, 0, 2, true},
        SubscribeCase{"TwoClientFaults",
                      {CannedReply::fault("SOAP-ENV:Client"), CannedReply::fault("SOAP-ENV:Client")},
                      10, 2, false},
        SubscribeCase{"ServerFault", {CannedReply::fault("SOAP-ENV:Server")}, 10, 1, false}),
    [](const ::testing::TestParamInfo<SubscribeCase>& info) { return std::string(info.param.name); });

// Two topics emptied by one removal, and the codes their UnsubscribeTopic
// calls are answered with.
struct UnsubscribeCase {
    const char* name;
    // Answer for topic "a", which is unsubscribed first.
    CannedReply first;
    // Answer for topic "b". It is used whatever the first answer was.
    CannedReply second;
    int result;
};

void PrintTo(const UnsubscribeCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnsubscribeCodeTest : public ClientFixture, public ::testing::WithParamInterface<UnsubscribeCase> {};

TEST_P(UnsubscribeCodeTest, GiveTheResult)
{
    // The second sink holds a topic of its own. Without it the removal would empty the table, and
    // the session would be ended with no UnsubscribeTopic sent at all.
    RecordingSink& leaving = newSink();
    RecordingSink& staying = newSink();
    // Registered as "b" before "a", while the calls below are expected as "a" and then "b". The
    // order comes from the sorted topics and not from the registrations.
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&leaving, "b"));
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&leaving, "a"));
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&staying, "c"));
    m_service.script("UnsubscribeTopic", GetParam().first);
    m_service.script("UnsubscribeTopic", GetParam().second);

    // An empty topic stands for every topic the sink is registered for, here two.
    EXPECT_EQ(GetParam().result, dispatcher()->removeSubscriber(&leaving, ""));

    const auto unsubscribes = m_service.requestsOf("UnsubscribeTopic");
    // A failure on the first topic does not stop the removal from going on to the second.
    ASSERT_EQ(2u, unsubscribes.size());
    EXPECT_EQ("a", unsubscribes[0].request.elementText("Topic"));
    EXPECT_EQ("b", unsubscribes[1].request.elementText("Topic"));
}

// A later 0 does not wipe out an earlier failure, so 7 then 0 gives 7. A later failure replaces an
// earlier one, so 7 then 8 gives 8. A call that brings no code counts as 10, and 7 followed by an
// answer without a response therefore ends as 10.
INSTANTIATE_TEST_SUITE_P(
    Codes, UnsubscribeCodeTest,
    ::testing::Values(
        UnsubscribeCase{"BothZero", FakeDispatcher::errorCodeReply("UnsubscribeTopic", 0),
                        FakeDispatcher::errorCodeReply("UnsubscribeTopic", 0), 0},
        UnsubscribeCase{"SevenThenZero", FakeDispatcher::errorCodeReply("UnsubscribeTopic", 7),
                        FakeDispatcher::errorCodeReply("UnsubscribeTopic", 0), 7},
        UnsubscribeCase{"ZeroThenSeven", FakeDispatcher::errorCodeReply("UnsubscribeTopic", 0),
                        FakeDispatcher::errorCodeReply("UnsubscribeTopic", 7), 7},
        UnsubscribeCase{"LastCodeWins", FakeDispatcher::errorCodeReply("UnsubscribeTopic", 7),
                        FakeDispatcher::errorCodeReply("UnsubscribeTopic", 8), 8},
        UnsubscribeCase{"LostSessionThenZero", CannedReply::fault("SOAP-ENV:Client"),
                        FakeDispatcher::errorCodeReply("UnsubscribeTopic", 0), 10},
        UnsubscribeCase{"ServerFaultThenZero", CannedReply::fault("SOAP-ENV:Server"),
                        FakeDispatcher::errorCodeReply("UnsubscribeTopic", 0), 10},
        UnsubscribeCase{"SevenThenNoResponse", FakeDispatcher::errorCodeReply("UnsubscribeTopic", 7),
                        CannedReply::envelope("<ns1:UnsubscribeTopicResponse/>"), 10}),
    [](const ::testing::TestParamInfo<UnsubscribeCase>& info) { return std::string(info.param.name); });

TEST_F(DispatcherTest, UnsubscribeIsNeverRetriedButALostSessionIsRecovered)
{
    RecordingSink& leaving = newSink();
    // Keeps a topic alive, so that the removal sends UnsubscribeTopic instead of ending the
    // session, and the recovery has something to subscribe again.
    RecordingSink& staying = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&leaving, "a"));
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&staying, "b"));
    m_service.script("UnsubscribeTopic", CannedReply::fault("SOAP-ENV:Client"));

    EXPECT_EQ(10, dispatcher()->removeSubscriber(&leaving, "a"));

    // A retry would serve no purpose: the new session starts without subscriptions, and the
    // removed topic is not put back into it.
    EXPECT_EQ(1u, m_service.count("UnsubscribeTopic"));
    // The recovery subscribes the topic that still has a sink, and only it.
    EXPECT_THAT(m_service.clientOperations(),
                ElementsAre("GetAuthChallenge", "BeginSession", "SubscribeTopic", "SubscribeTopic",
                            "UnsubscribeTopic", "EndSession", "GetAuthChallenge", "BeginSession", "SubscribeTopic"));
    // The sink was taken out of the table before the recovery ran. In the other order, "a" would
    // be subscribed again with no sink to deliver to.
    EXPECT_EQ("b", m_service.lastField("SubscribeTopic", "Topic"));
}

TEST_F(DispatcherTest, RemovingAnUnregisteredSinkSendsNothing)
{
    RecordingSink& registered = newSink();
    RecordingSink& stranger = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&registered, "a"));
    // Compares the client's operations and not the full request list, because the receiver thread
    // is polling by now and adds requests of its own.
    const auto before = m_service.clientOperations();

    // Removing a sink that is not registered is a success, both with a named topic and with the
    // empty one, and it leaves the table as it was.
    EXPECT_EQ(0, dispatcher()->removeSubscriber(&stranger, "a"));
    EXPECT_EQ(0, dispatcher()->removeSubscriber(&stranger, ""));

    EXPECT_EQ(before, m_service.clientOperations());
    EXPECT_TRUE(Singleton<_RelaygateReceiver>::instance()->hasTopic("a"));
}

TEST_F(DispatcherTest, RemovingTheLastSinkEndsTheSessionAndTheNextPostOpensANewOne)
{
    RecordingSink& sink = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "a"));

    // The table becomes empty, which shuts everything down: the session, both contexts and the
    // receiver thread.
    EXPECT_EQ(0, dispatcher()->removeSubscriber(&sink, "a"));

    // Ending the session drops its subscriptions: nothing is unsubscribed
    // with the token just ended.
    EXPECT_THAT(m_service.clientOperations(),
                ElementsAre("GetAuthChallenge", "BeginSession", "SubscribeTopic", "EndSession"));
    EXPECT_EQ(m_service.tokenOf(1), m_service.requestsOf("EndSession")[0].request.elementText("Token"));
    _RelaygateBootstrap* bootstrap = Singleton<_RelaygateBootstrap>::instance();
    EXPECT_FALSE(bootstrap->sessionActive());
    // The contexts are gone after the shutdown, so a pointer fetched before the removal may no
    // longer be used.
    EXPECT_EQ(nullptr, bootstrap->clientSoap());
    EXPECT_EQ(nullptr, bootstrap->receiverSoap());
    // Checked without waiting: the thread must no longer be running when removeSubscriber returns.
    EXPECT_FALSE(Singleton<_RelaygateReceiver>::instance()->threadRunning());

    // The shutdown is not final. A post authenticates again and gets a second token.
    EXPECT_EQ(0, dispatcher()->postMessage(message("a")));
    const auto sent = m_service.requestsOf("SendMessage");
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(m_service.tokenOf(2), sent[0].request.elementText("Token"));
}

// One sink holds three topics and shares "c" with another, so a single call meets topics that
// become empty as well as one that does not.
TEST_F(DispatcherTest, RemovingWithTheEmptyTopicLeavesEveryTopic)
{
    RecordingSink& sink = newSink();
    RecordingSink& other = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "m"));
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "c"));
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&other, "c"));
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "x"));

    EXPECT_EQ(0, dispatcher()->removeSubscriber(&sink, ""));

    std::vector<std::string> unsubscribed;
    for (const auto& timed : m_service.requestsOf("UnsubscribeTopic"))
        unsubscribed.push_back(timed.request.elementText("Topic"));
    // Topic "c" still has a sink and must stay subscribed. The other two go in sorted order,
    // although "x" and "m" were registered around it.
    EXPECT_THAT(unsubscribed, ElementsAre("m", "x"));
    EXPECT_EQ(0u, m_service.count("EndSession"));
    const SubscriptionTable table = Singleton<_RelaygateReceiver>::instance()->snapshotTable();
    // Emptied topics must disappear from the table and not stay behind with an empty list, which
    // would still look subscribed.
    ASSERT_EQ(1u, table.size());
    EXPECT_THAT(table.at("c"), ElementsAre(&other));
}

TEST_F(DispatcherTest, SameSinkTwiceIsRemovedByOneCall)
{
    RecordingSink& sink = newSink();
    RecordingSink& other = newSink();
    // This topic keeps the session open, so that removing the last sink of "t" shows as an
    // UnsubscribeTopic and not as the end of the session.
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&other, "kept"));
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));
    // Registering twice stores two entries, so duplicates are not filtered out.
    EXPECT_THAT(Singleton<_RelaygateReceiver>::instance()->snapshotTable().at("t"), ElementsAre(&sink, &sink));

    EXPECT_EQ(0, dispatcher()->removeSubscriber(&sink, "t"));

    EXPECT_EQ(0u, Singleton<_RelaygateReceiver>::instance()->snapshotTable().count("t"));
    // One call for the topic, not one for each entry removed.
    EXPECT_EQ(1u, m_service.count("UnsubscribeTopic"));
}

TEST_F(DispatcherTest, NullSinkIsStoredAndRemovedLikeAnyOther)
{
    RecordingSink& other = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&other, "kept"));
    // The pointer is stored as it is, without a check. No message is scripted in this test, so
    // nothing has to be delivered to the null entry.
    EXPECT_EQ(0, dispatcher()->registerSubscriber(nullptr, "t"));
    EXPECT_EQ(2u, m_service.count("SubscribeTopic"));
    EXPECT_TRUE(Singleton<_RelaygateReceiver>::instance()->threadRunning());

    // The null pointer is matched like another address, which empties the topic and unsubscribes
    // it at the service.
    EXPECT_EQ(0, dispatcher()->removeSubscriber(nullptr, "t"));
    EXPECT_EQ(1u, m_service.count("UnsubscribeTopic"));
    EXPECT_EQ(0u, Singleton<_RelaygateReceiver>::instance()->snapshotTable().count("t"));
}

}  // namespace
