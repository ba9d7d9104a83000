// Routing of SendMessage to the sessions subscribed to the exact topic.

#include <gmock/gmock.h>

#include "ServiceFixture.h"

namespace relaygate {
namespace testing {
namespace {

// Three sessions on their own connections; polls answer at once.
class RoutingTest : public ServiceTest {
protected:
    // Derived tests need not start the service themselves: when a test body begins, three
    // authenticated sessions exist and none has a subscription.
    void SetUp() override
    {
        start({{"PollHoldSeconds", "0"}});
        for (auto& c : m_clients) {
            c = client();
            // Pushed in the order of m_clients, so token(i) belongs to the session of peer(i). The
            // tests rely on that pairing.
            m_tokens.push_back(c->authenticate());
        }
    }

    DispatcherClient& peer(int i) { return *m_clients[i]; }
    const std::string& token(int i) const { return m_tokens[i]; }

    std::unique_ptr<DispatcherClient> m_clients[3];
    std::vector<std::string> m_tokens;
};

TEST_F(RoutingTest, OtherSubscribersGetTheMessageAndTheSenderDoesNot)
{
    // The sender subscribes too. Otherwise its empty poll at the end would only show a missing
    // subscription, not that senders are left out.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, peer(i).subscribe(token(i), "news").errorCode());
    SoapReply sent = peer(0).send(token(0), "news", "<item>1</item>");
    ASSERT_EQ(0, sent.errorCode()) << sent.http.body;

    for (int i = 1; i < 3; ++i) {
        SCOPED_TRACE(i);
        SoapReply got = peer(i).getMessage(token(i));
        EXPECT_EQ("news", got.text(kTypesNs, "Topic")) << got.http.body;
        EXPECT_EQ("<item>1</item>", got.payloadMarkup());
        EXPECT_FALSE(peer(i).getMessage(token(i)).has(kServiceNs, "Response")) << "delivered once";
    }
    SoapReply own = peer(0).getMessage(token(0));
    // Checked apart from the missing Response, because a fault has no Response either and would
    // look like an empty poll.
    EXPECT_FALSE(own.isFault());
    EXPECT_FALSE(own.has(kServiceNs, "Response")) << own.http.body;
}

TEST_F(RoutingTest, TopicsMatchByteForByte)
{
    const std::string subscribed = "Plant/Line-1.status";
    ASSERT_EQ(0, peer(1).subscribe(token(1), subscribed).errorCode());
    // Near misses of the subscribed topic: other letter case, a shorter name, a trailing and a
    // leading space, a deeper level and two wildcards. None may be trimmed, folded or expanded
    // into a match.
    const std::string others[] = {"plant/line-1.status", "Plant/Line-1", "Plant/Line-1.status ",
                                  " Plant/Line-1.status", "Plant/Line-1.status/x", "Plant/*", "*"};
    for (const std::string& topic : others) {
        SCOPED_TRACE(topic);
        ASSERT_EQ(0, peer(0).send(token(0), topic).errorCode());
        EXPECT_FALSE(peer(1).getMessage(token(1)).has(kServiceNs, "Response"));
    }
    // The counterpart to the misses: without one delivery, the loop above would also pass if
    // nothing were routed at all.
    ASSERT_EQ(0, peer(0).send(token(0), subscribed).errorCode());
    EXPECT_EQ(subscribed, peer(1).getMessage(token(1)).text(kTypesNs, "Topic"));
}

TEST_F(RoutingTest, FieldsAndPayloadTravelUnchangedButTheSendersTokenDoesNot)
{
    // The topic holds a two-byte UTF-8 character and the markup characters <, & and >, so it
    // matches only if it is escaped and unescaped correctly both ways.
    ASSERT_EQ(0, peer(1).subscribe(token(1), "t\xc3\xa9st <&>").errorCode());
    struct Case {
        const char* what;
        WireMessage message;
    };
    WireMessage full;
    full.topic = "t\xc3\xa9st <&>";
    full.replyTopic = "reply/here";
    full.type = "urn:example:Reading";
    full.priority = -7;
    full.hasDeliveryMode = true;
    full.deliveryMode = 2;
    full.hasSessionId = true;
    full.sessionId = "6f1c2a8e-0d1b-4c3e-9f00-1a2b3c4d5e6f";
    full.messageId = "0b7d0c5e-2f43-4c1a-8e1e-0a1b2c3d4e5f";
    full.hasPayload = true;
    full.payloadMarkup = "<r:reading xmlns:r=\"urn:example:r\" unit=\"C\">\n  <r:value>21.5</r:value>"
                         "<!-- kept --><r:note>a &amp; b &lt;c&gt; \xe2\x82\xac</r:note><r:empty/></r:reading>";
    WireMessage bare;
    bare.topic = full.topic;
    // Each case has its own id. All three go out from one session, and a repeated id would be
    // answered 0 without being routed.
    bare.messageId = "0b7d0c5e-2f43-4c1a-8e1e-000000000001";
    WireMessage emptyPayload = bare;
    emptyPayload.hasPayload = true;
    emptyPayload.messageId = "0b7d0c5e-2f43-4c1a-8e1e-000000000002";
    const Case cases[] = {{"every field set", full}, {"optional fields left out", bare},
                          {"empty payload element", emptyPayload}};

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases are const and are built without a token, so each round fills the sender's
        // token into a copy.
        WireMessage message = c.message;
        message.token = token(0);
        ASSERT_EQ(0, peer(0).send(message).errorCode());
        SoapReply got = peer(1).getMessage(token(1));
        ASSERT_TRUE(got.has(kServiceNs, "Response")) << got.http.body;
        EXPECT_EQ(message.topic, got.text(kTypesNs, "Topic"));
        EXPECT_EQ(message.replyTopic, got.text(kTypesNs, "ReplyTopic"));
        EXPECT_EQ(message.type, got.text(kTypesNs, "Type"));
        EXPECT_EQ(std::to_string(message.priority), got.text(kTypesNs, "Priority"));
        EXPECT_EQ(message.hasDeliveryMode, got.has(kTypesNs, "DeliveryMode"));
        if (message.hasDeliveryMode) {
            EXPECT_EQ(std::to_string(message.deliveryMode), got.text(kTypesNs, "DeliveryMode"));
        }
        EXPECT_EQ(message.hasSessionId, got.has(kTypesNs, "SessionId"));
        EXPECT_EQ(message.sessionId, got.text(kTypesNs, "SessionId"));
        EXPECT_EQ(message.messageId, got.text(kTypesNs, "MessageId"));
        // The bare and the empty-payload case have the same markup. Only the presence of the
        // element tells them apart, so it is compared as well as the text.
        EXPECT_EQ(message.hasPayload, got.has(kTypesNs, "Payload"));
        EXPECT_EQ(message.payloadMarkup, got.payloadMarkup());
        // Receivers only compare it with their own; it is never another's.
        EXPECT_TRUE(got.has(kTypesNs, "Token"));
        // The raw body is searched, so the sender's token would be found in whatever element or
        // attribute it had slipped into.
        EXPECT_EQ(std::string::npos, got.http.body.find(token(0)));
    }
}

TEST_F(RoutingTest, PayloadThatCannotTravelUnchangedIsRefusedWithItsCode)
{
    ASSERT_EQ(0, peer(1).subscribe(token(1), "p").errorCode());
    // The contract's literal reading gives attribute values back unescaped,
    // which would hand the receiver markup that is no longer XML.
    std::string deep;
    // 300 opening and 300 closing tags make well-formed markup, so nothing but the nesting depth
    // sets this payload apart.
    for (int i = 0; i < 300; ++i)
        deep += "<d>";
    for (int i = 0; i < 300; ++i)
        deep += "</d>";
    // The first three hold an escaped character in an attribute value. The fourth needs no escape,
    // but its value is a bare double quote, which would end the attribute if it were written back
    // between double quotes.
    const std::string payloads[] = {"<a q=\"&quot;\"/>", "<a lt=\"&lt;\"/>", "<a amp=\"&amp;\"/>",
                                    "<a q='\"'/>", deep};
    for (const std::string& payload : payloads) {
        SCOPED_TRACE(payload);
        EXPECT_EQ(23, peer(0).send(token(0), "p", payload).errorCode());
        EXPECT_FALSE(peer(1).getMessage(token(1)).has(kServiceNs, "Response"));
    }
    // Refused messages are not counted as received, so five refusals leave the counter at 0.
    EXPECT_EQ(0, status()["counters"]["received"]);
    // This payload alone would give code 23. With an unknown token the answer is the Client fault
    // instead, which shows which check runs first.
    EXPECT_EQ("Client", peer(0).send("unknown", "p", payloads[0]).faultCode()) << "the token is checked first";
}

TEST_F(RoutingTest, MessagesArriveInTheOrderTheyWereSent)
{
    ASSERT_EQ(0, peer(1).subscribe(token(1), "a").errorCode());
    ASSERT_EQ(0, peer(1).subscribe(token(1), "b").errorCode());
    const std::string order[] = {"a", "b", "a", "a", "b"};
    // Even rounds send from peer 0 and odd ones from peer 2, so round 3 is peer 2 on "a". The
    // order must hold across senders and topics, and each send is answered before the next one
    // starts.
    for (std::size_t i = 0; i < 5; ++i)
        ASSERT_EQ(0, peer(i % 2 == 0 ? 0 : 2).send(token(i % 2 == 0 ? 0 : 2), order[i],
                                                    "<n>" + std::to_string(i) + "</n>").errorCode());
    for (std::size_t i = 0; i < 5; ++i) {
        SoapReply got = peer(1).getMessage(token(1));
        EXPECT_EQ(order[i], got.text(kTypesNs, "Topic"));
        EXPECT_EQ("<n>" + std::to_string(i) + "</n>", got.payloadMarkup());
    }
}

TEST_F(RoutingTest, UnsubscribedSessionGetsNoMore)
{
    ASSERT_EQ(0, peer(1).subscribe(token(1), "x").errorCode());
    ASSERT_EQ(0, peer(1).subscribe(token(1), "x").errorCode()) << "subscribing twice is harmless";
    ASSERT_EQ(0, peer(0).send(token(0), "x").errorCode());
    // One unsubscribe undoes both subscriptions. If they were counted, the next message would
    // still reach the session.
    ASSERT_EQ(0, peer(1).unsubscribe(token(1), "x").errorCode());
    // A send that reaches no subscriber is still answered with 0.
    ASSERT_EQ(0, peer(0).send(token(0), "x").errorCode());
    EXPECT_TRUE(peer(1).getMessage(token(1)).has(kServiceNs, "Response")) << "queued before unsubscribing";
    EXPECT_FALSE(peer(1).getMessage(token(1)).has(kServiceNs, "Response"));
}

TEST_F(RoutingTest, EmptyTopicIsRefusedWithItsCode)
{
    EXPECT_EQ(20, peer(0).subscribe(token(0), "").errorCode());
    EXPECT_EQ(20, peer(0).unsubscribe(token(0), "").errorCode());
    // The topic is checked on sending as well as on subscribing, with the same code 20.
    EXPECT_EQ(20, peer(0).send(token(0), "").errorCode());
    EXPECT_EQ(0, status()["counters"]["received"]);
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
