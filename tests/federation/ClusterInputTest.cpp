// What comes from the cluster is untrusted: a site routes a message to its
// hosts only when it is well formed, carries an origin mark, came on the
// subject of its own topic and was not seen before from that origin.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "DispatcherClient.h"
#include "FederationFixture.h"
#include "HttpGet.h"
#include "MessageEnvelope.h"
#include "SequenceAnnouncement.h"
#include "SubjectCodec.h"

namespace relaygate {
namespace testing {
namespace {

using Strings = std::vector<std::string>;

// A plain NATS client of the test, freed and joined at the end.
class RawClient {
public:
    explicit RawClient(const std::string& url)
    {
        if (natsConnection_ConnectTo(&m_connection, url.c_str()) != NATS_OK)
            throw std::runtime_error("the test cannot connect to " + url);
    }
    ~RawClient()
    {
        for (natsSubscription* subscription : m_subscriptions)
            natsSubscription_Destroy(subscription);
        natsConnection_Destroy(m_connection);
        nats_CloseAndWait(5000);
    }

    // The subscription's number for next().
    std::size_t subscribe(const std::string& subject)
    {
        natsSubscription* subscription = nullptr;
        if (natsConnection_SubscribeSync(&subscription, m_connection, subject.c_str()) != NATS_OK ||
            natsConnection_Flush(m_connection) != NATS_OK)
            throw std::runtime_error("the test cannot subscribe");
        m_subscriptions.push_back(subscription);
        return m_subscriptions.size() - 1;
    }

    // The body of the next message on the subscription; empty on time-out.
    std::string next(std::string& origin, std::size_t subscription = 0)
    {
        natsMsg* message = nullptr;
        if (natsSubscription_NextMsg(&message, m_subscriptions.at(subscription), 20000) != NATS_OK)
            return std::string();
        const char* value = nullptr;
        if (natsMsgHeader_Get(message, "Relaygate-Origin", &value) == NATS_OK && value != nullptr)
            origin = value;
        std::string body(natsMsg_GetData(message), static_cast<std::size_t>(natsMsg_GetDataLength(message)));
        natsMsg_Destroy(message);
        return body;
    }

    void publish(const std::string& subject, const std::string& body, const char* origin)
    {
        natsMsg* message = nullptr;
        natsStatus s = natsMsg_Create(&message, subject.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
        if (s == NATS_OK && origin != nullptr)
            s = natsMsgHeader_Set(message, "Relaygate-Origin", origin);
        if (s == NATS_OK)
            s = natsConnection_PublishMsg(m_connection, message);
        natsMsg_Destroy(message);
        if (s != NATS_OK || natsConnection_Flush(m_connection) != NATS_OK)
            throw std::runtime_error("the test cannot publish");
    }

private:
    natsConnection* m_connection = nullptr;
    std::vector<natsSubscription*> m_subscriptions;
};

// Sites A and B listening to "orders" on a one-node cluster, a plain client
// of the test subscribed there too, and A's first publication as the
// template of what the test injects.
class ClusterInputTest : public FederationTest {
protected:
    void startSites(std::map<std::string, std::string> keysOfB = {}, std::map<std::string, std::string> keysOfA = {})
    {
        NatsCluster& cluster = makeCluster(1);
        a = &federatedSite("a", 0, std::move(keysOfA));
        b = &federatedSite("b", 0, std::move(keysOfB));
        atA = a->listen({"orders"});
        atB = b->listen({"orders"});
        raw.reset(new RawClient(cluster.url(0)));
        raw->subscribe(subject);
        ASSERT_TRUE(cluster.waitForInterest(0, subject, 3));

        ASSERT_EQ(0, a->post("orders", "template", 1));
        templateBody = raw->next(siteOfA);
        ASSERT_FALSE(templateBody.empty());
        ASSERT_EQ(32u, siteOfA.size()) << "a random site id";
        ASSERT_TRUE(federation::decodeEnvelope(templateBody.data(), templateBody.size(), templ));
        ASSERT_EQ("orders", templ.topic);
        ASSERT_TRUE(atA->waitForMessages(1));
        ASSERT_TRUE(atB->waitForMessages(1));
    }

    // The template with another id and "text" in place of its content.
    service::RoutedMessage variant(const std::string& messageId, const std::string& text) const
    {
        service::RoutedMessage message = templ;
        message.messageId = messageId;
        std::size_t at = message.payloadXml.find("template 1");
        EXPECT_NE(std::string::npos, at) << message.payloadXml;
        message.payloadXml.replace(at, 10, text);
        return message;
    }

    void inject(const service::RoutedMessage& message, const char* origin = kOtherSite)
    {
        raw->publish(subject, federation::encodeEnvelope(message), origin);
    }

    void injectNumbered(const service::RoutedMessage& message, std::uint64_t sequence, const char* origin = kOtherSite)
    {
        std::string body = federation::encodeSequencedEnvelope(message);
        federation::setEnvelopeSequence(body, sequence);
        raw->publish(subject, body, origin);
    }

    // A site's word on its last numbers, as `origin` would say it.
    void say(const std::vector<federation::LastNumber>& numbers, const char* origin = kOtherSite)
    {
        for (const std::string& body : federation::encodeLastNumbers(numbers, 16384))
            raw->publish(numbersSubject, body, origin);
    }

    // Waits until B's one listener has a poll parked.
    bool waitForParkedPollAtB()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            const nlohmann::json status = b->status();
            if (status.is_object() && status["sessions"]["list"].size() == 1 &&
                status["sessions"]["list"][0].value("heldPolls", 0) == 1)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Waits until B accounted for `count` messages from the cluster.
    bool waitForOutcomesAtB(int count)
    {
        return b->waitForFederation([count](const nlohmann::json& f) {
            return f.value("received", -1) + f.value("duplicates", -1) + f.value("refused", -1) == count;
        });
    }

    static constexpr const char* kOtherSite = "00112233445566778899aabbccddeeff";
    const std::string subject = subjectOf("orders");
    const std::string numbersSubject = federation::numbersSubject(subject.substr(0, subject.rfind('.')));
    FederationSite* a = nullptr;
    FederationSite* b = nullptr;
    std::unique_ptr<ListeningHost> atA;
    std::unique_ptr<ListeningHost> atB;
    std::unique_ptr<RawClient> raw;
    std::string templateBody;
    std::string siteOfA;
    service::RoutedMessage templ;
};

TEST_F(ClusterInputTest, MessagesFromTheClusterAreCheckedAndDeliveredOnce)
{
    ASSERT_NO_FATAL_FAILURE(startSites());
    // The same message twice from one origin, as a retrying publisher would.
    inject(variant("id-1", "first"));
    inject(variant("id-1", "first"));
    // Refused: no origin mark; markup that would break the receivers'
    // replies; a topic other than the subject's; a body of another kind.
    raw->publish(subject, federation::encodeEnvelope(variant("id-2", "no origin")), nullptr);
    service::RoutedMessage broken = variant("id-3", "broken");
    broken.payloadXml += "<unclosed>";
    inject(broken);
    service::RoutedMessage elsewhere = variant("id-4", "elsewhere");
    elsewhere.topic = "other";
    inject(elsewhere);
    raw->publish(subject, "{\"topic\":\"orders\"}", kOtherSite);
    // The same id from another origin is another message.
    inject(variant("id-1", "second"), "ffeeddccbbaa99887766554433221100");

    ASSERT_TRUE(atB->waitForMessages(3));
    ASSERT_TRUE(waitForOutcomesAtB(8)) << b->federation().dump();
    EXPECT_EQ((Strings{"template 1", "first", "second"}), atB->payloads());
    nlohmann::json federation = b->federation();
    EXPECT_EQ(3, federation.value("received", -1));
    EXPECT_EQ(1, federation.value("duplicates", -1));
    EXPECT_EQ(4, federation.value("refused", -1));
    EXPECT_EQ(0, atA->finish());
    EXPECT_EQ(0, atB->finish());
}

TEST_F(ClusterInputTest, MessageIdsAreBoundedAndDedupeOnlyWhenPresent)
{
    ASSERT_NO_FATAL_FAILURE(startSites());
    // Messages without an id are each their own message.
    for (const char* text : {"no id 1", "no id 2", "no id 3"})
        inject(variant("", text));
    // An id up to the limit is remembered like any other; one byte more and
    // the message is refused, so no id from the cluster can make the
    // window hold more than its budget.
    const std::string longest(1024, 'm');
    inject(variant(longest + "m", "too long"));
    inject(variant(longest, "longest"));
    inject(variant(longest, "longest again"));

    ASSERT_TRUE(waitForOutcomesAtB(7)) << b->federation().dump();
    ASSERT_TRUE(atB->waitForMessages(5));
    EXPECT_EQ((Strings{"template 1", "no id 1", "no id 2", "no id 3", "longest"}), atB->payloads());
    nlohmann::json federation = b->federation();
    EXPECT_EQ(5, federation.value("received", -1));
    EXPECT_EQ(1, federation.value("duplicates", -1));
    EXPECT_EQ(1, federation.value("refused", -1));
    EXPECT_EQ(0, atA->finish());
    EXPECT_EQ(0, atB->finish());
}

TEST_F(ClusterInputTest, AMessageTheClusterHandsTwiceIsDeliveredOnceEvenWithoutAnId)
{
    ASSERT_NO_FATAL_FAILURE(startSites());
    // A message replayed into the cluster: its number from its origin
    // tells, where an empty id cannot.
    injectNumbered(variant("", "numbered 1"), 1);
    injectNumbered(variant("", "numbered 2"), 2);
    injectNumbered(variant("", "numbered 2"), 2);
    injectNumbered(variant("", "numbered 1"), 1, "ffeeddccbbaa99887766554433221100");

    ASSERT_TRUE(waitForOutcomesAtB(5)) << b->federation().dump();
    ASSERT_TRUE(atB->waitForMessages(4));
    EXPECT_EQ((Strings{"template 1", "numbered 1", "numbered 2", "numbered 1"}), atB->payloads());
    nlohmann::json federation = b->federation();
    EXPECT_EQ(4, federation.value("received", -1));
    EXPECT_EQ(1, federation.value("duplicates", -1));
    EXPECT_EQ(0, federation.value("lost", -1));
    EXPECT_EQ(0, atA->finish());
    EXPECT_EQ(0, atB->finish());
}

TEST_F(ClusterInputTest, AListenerWhosePollWasHeldLongerThanASendHoldGetsAMessageOnce)
{
    // A listener keeps polling while its poll is parked, however long ago
    // it came; queuing the message wakes that poll, which must not make the
    // listener look stopped and take the message a second time.
    const std::chrono::milliseconds sendHold(50);
    ASSERT_NO_FATAL_FAILURE(startSites({{"SendHoldMillis", std::to_string(sendHold.count())}}));
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(waitForParkedPollAtB()) << b->status().dump();
        // Time, not an event: the poll has to stay parked past one hold.
        std::this_thread::sleep_for(4 * sendHold);
        const std::string text = "held " + std::to_string(round);
        inject(variant("held-" + std::to_string(round), text));
        ASSERT_TRUE(waitForOutcomesAtB(1 + round)) << b->federation().dump();
        ASSERT_TRUE(atB->waitForMessages(1 + round));
    }
    ASSERT_EQ(0, a->post("orders", "after", 1));
    ASSERT_TRUE(atB->waitForMessages(4));
    EXPECT_EQ((Strings{"template 1", "held 1", "held 2", "after 1"}), atB->payloads());
    EXPECT_EQ(0, atA->finish());
    EXPECT_EQ(0, atB->finish());
}

TEST_F(ClusterInputTest, OwnPublicationsThatComeBackAreNotDeliveredAgain)
{
    ASSERT_NO_FATAL_FAILURE(startSites());
    // A's publication, played back with A's mark (no-echo only keeps the
    // server from sending A its own connection's messages) ...
    raw->publish(subject, templateBody, siteOfA.c_str());
    // ... then a message of another site: A routes what it receives in
    // order, so once this one arrived the echo was dealt with.
    inject(variant("after-echo", "after the echo"));

    ASSERT_TRUE(atA->waitForMessages(2));
    ASSERT_TRUE(a->waitForFederation([](const nlohmann::json& f) { return f.value("received", -1) == 1; }))
        << a->federation().dump();
    EXPECT_EQ((Strings{"template 1", "after the echo"}), atA->payloads());
    nlohmann::json federation = a->federation();
    EXPECT_EQ(1, federation.value("echoes", -1));
    EXPECT_EQ(0, federation.value("duplicates", -1));
    EXPECT_EQ(0, federation.value("refused", -1));
    EXPECT_EQ(0, atA->finish());
    EXPECT_EQ(0, atB->finish());
}

TEST_F(ClusterInputTest, TheLastNumberASiteSaysCountsTheEndOfItsStreamOnceAndForTopicsOfInterestOnly)
{
    ASSERT_NO_FATAL_FAILURE(startSites());
    injectNumbered(variant("", "n1"), 1);
    injectNumbered(variant("", "n2"), 2);
    ASSERT_TRUE(atB->waitForMessages(3));
    // 3, 4 and 5 never came, and nothing follows them.
    say({{"orders", 5}});
    ASSERT_TRUE(b->waitForFederation([](const nlohmann::json& f) { return f.value("lost", -1) >= 3; }))
        << b->federation().dump();
    EXPECT_TRUE(b->waitForLog(std::string("3 message(s) from site ") + kOtherSite + " did not arrive")) << b->log();

    // Not losses: the same word again, a topic B does not follow, a site B
    // never heard of (a stream begins there), and a body of no known kind.
    say({{"orders", 5}, {"unfollowed", 9}});
    say({{"orders", 4}}, "ffeeddccbbaa99887766554433221100");
    raw->publish(numbersSubject, "RGN1L", kOtherSite);
    // Routed in order after them: once it arrived they were dealt with.
    injectNumbered(variant("", "n6"), 6);
    ASSERT_TRUE(atB->waitForMessages(4));
    ASSERT_TRUE(b->waitForFederation([](const nlohmann::json& f) { return f.value("refused", -1) == 1; }))
        << b->federation().dump();
    nlohmann::json federation = b->federation();
    EXPECT_EQ(3, federation.value("lost", -1)) << federation.dump();
    EXPECT_EQ(4, federation.value("received", -1)) << "the words are no messages: " << federation.dump();

    // One of them comes late after all: taken back as a gap's would be.
    injectNumbered(variant("", "n4"), 4);
    ASSERT_TRUE(atB->waitForMessages(5));
    ASSERT_TRUE(b->waitForFederation([](const nlohmann::json& f) {
        return f.value("lost", -1) == 2 && f.value("late", -1) == 1;
    })) << b->federation().dump();

    // A topic subscribed after its messages went by: the word that comes
    // first begins the stream, nothing before it is counted.
    service::RoutedMessage later = variant("", "later");
    later.topic = "later";
    for (std::uint64_t number = 1; number <= 5; ++number) {
        std::string body = federation::encodeSequencedEnvelope(later);
        federation::setEnvelopeSequence(body, number);
        raw->publish(subjectOf("later"), body, kOtherSite);
    }
    auto laterAtB = b->listen({"later"});
    ASSERT_TRUE(m_cluster->waitForInterest(0, subjectOf("later"), 1));
    say({{"later", 5}});
    std::string body = federation::encodeSequencedEnvelope(later);
    federation::setEnvelopeSequence(body, 6);
    raw->publish(subjectOf("later"), body, kOtherSite);
    ASSERT_TRUE(laterAtB->waitForMessages(1));
    federation = b->federation();
    EXPECT_EQ(2, federation.value("lost", -1)) << federation.dump();
    EXPECT_EQ(0, laterAtB->finish());
    EXPECT_EQ(0, atA->finish());
    EXPECT_EQ(0, atB->finish());
}

TEST_F(ClusterInputTest, ASiteSaysTheLastNumberOfTheTopicsItPublishedOnSinceItLastSaidSo)
{
    ASSERT_NO_FATAL_FAILURE(startSites({}, {{"FederationSequenceAnnounceMillis", "50"}}));
    const std::size_t numbers = raw->subscribe(numbersSubject);
    // A's next word that holds anything, as topic -> number.
    auto nextWordOfA = [&]() {
        std::map<std::string, std::uint64_t> said;
        while (said.empty()) {
            std::string origin;
            const std::string got = raw->next(origin, numbers);
            if (got.empty())
                break;   // time-out: the expectations below fail
            std::vector<federation::LastNumber> entries;
            if (origin != siteOfA ||
                federation::decodeAnnouncement(got.data(), got.size(), entries) !=
                    federation::AnnouncementKind::LastNumbers)
                continue;
            for (const auto& entry : entries)
                said[entry.topic] = entry.number;
        }
        return said;
    };
    ASSERT_EQ(0, a->post("orders", "more", 3));
    std::map<std::string, std::uint64_t> said;
    while (said["orders"] < 4) {
        said = nextWordOfA();
        ASSERT_FALSE(said.empty()) << "A said nothing of orders 4";
        ASSERT_LE(said["orders"], 4u);
    }
    // Only what was published since: orders stays unsaid.
    ASSERT_EQ(0, a->post("second", "one", 1));
    said = nextWordOfA();
    EXPECT_EQ((std::map<std::string, std::uint64_t>{{"second", 1}}), said);
    EXPECT_EQ(0, atA->finish());
    EXPECT_EQ(0, atB->finish());
}

// The same payloads sent to a site by a local SendMessage and from the
// cluster: each is refused by both or taken by both, and a listener of the
// site gets the same markup either way.
TEST_F(FederationTest, MessagesFromTheClusterAreCheckedAsALocalSendMessageIs)
{
    enum Outcome { Accepted, Refused, AsTheReaderDecides };
    struct Case {
        const char* what;
        std::string payload;   // empty: an empty payload element
        Outcome outcome;
    };
    std::string manyAttributes = "<p";
    for (int i = 0; i < 65; ++i)
        manyAttributes += " a" + std::to_string(i) + "=\"\"";
    manyAttributes += "/>";
    const Case cases[] = {
        {"plain element", "<n>plain</n>", Accepted},
        {"escaped text", "<item>tea &amp; cake &lt;3</item>", Accepted},
        {"namespaced", "<x:order xmlns:x=\"urn:orders\" id=\"7\"><x:item/></x:order>", Accepted},
        {"undeclared prefix", "<x:order/>", Accepted},
        {"CDATA and a comment", "<p><![CDATA[<&>]]><!-- c --></p>", Accepted},
        {"non-ASCII text", "<p>K\xC3\xBChlung</p>", Accepted},
        {"empty payload element", "", Accepted},
        {"escaped quote in an attribute", "<p a='&quot;'/>", Refused},
        {"escaped less-than in an attribute", "<a lt=\"&lt;\"/>", Refused},
        {"escaped ampersand in an attribute", "<a amp=\"&amp;\"/>", Refused},
        {"document type with an entity", "<!DOCTYPE p [<!ENTITY e \"x\">]><p>&e;</p>", Refused},
        {"entity XML does not define", "<p>&nbsp;</p>", Refused},
        {"too many attributes", manyAttributes, Refused},
        {"unclosed element", "<p><q></p>", Refused},
        {"two elements", "<a/><b/>", Refused},
        // Left to the service's reading of a SendMessage: its reader takes
        // a byte that is not UTF-8 as a Latin-1 character, and lets a bare
        // document type declaration through; both ways must agree.
        {"bad UTF-8", "<p>\xC3\x28</p>", AsTheReaderDecides},
        {"stray byte", "<p>\xFF</p>", AsTheReaderDecides},
        {"document type declaration", "<!DOCTYPE p><p/>", AsTheReaderDecides},
    };

    NatsCluster& cluster = makeCluster(1);
    FederationSite& site = federatedSite("b", 0, {{"PollHoldSeconds", "0"}});
    DispatcherClient listener(site.port());
    DispatcherClient sender(site.port());
    const std::string listenerToken = listener.authenticate();
    const std::string senderToken = sender.authenticate();
    ASSERT_EQ(0, listener.subscribe(listenerToken, "p").errorCode());
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("p"), 1));
    RawClient raw(cluster.url(0));

    // The markup the listener gets next, or "(nothing)".
    auto nextPayload = [&] {
        SoapReply got = listener.getMessage(listenerToken);
        if (!got.has(kServiceNs, "Response"))
            return std::string("(nothing)");
        return got.has(kTypesNs, "Payload") ? got.payloadMarkup() : std::string("(no payload element)");
    };

    int fromCluster = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "00000000-0000-0000-0000-" + std::to_string(100000000000 + fromCluster);

        WireMessage local;
        local.token = senderToken;
        local.topic = "p";
        local.messageId = id;
        local.hasPayload = true;
        local.payloadMarkup = c.payload;
        // A connection of its own: a refused request may close it.
        SoapReply sent = DispatcherClient(site.port()).send(local);
        const bool acceptedLocally = !sent.isFault() && sent.errorCode() == 0;
        if (c.outcome != AsTheReaderDecides) {
            EXPECT_EQ(c.outcome == Accepted, acceptedLocally) << sent.http.body;
        }
        if (acceptedLocally) {
            EXPECT_TRUE(sent.wellFormed);
        }
        const std::string gotLocally = nextPayload();

        service::RoutedMessage remote;
        remote.topic = "p";
        remote.type = "text";
        remote.messageId = id;
        remote.hasPayload = true;
        remote.hasPayloadXml = !c.payload.empty();
        remote.payloadXml = c.payload;
        raw.publish(subjectOf("p"), federation::encodeEnvelope(remote), "00112233445566778899aabbccddeeff");
        ++fromCluster;
        ASSERT_TRUE(site.waitForFederation([fromCluster](const nlohmann::json& f) {
            return f.value("received", -1) + f.value("refused", -1) == fromCluster;
        })) << site.federation().dump();
        const std::string gotFromCluster = nextPayload();

        EXPECT_EQ(acceptedLocally, gotFromCluster != "(nothing)") << gotFromCluster;
        EXPECT_EQ(gotLocally, gotFromCluster);
        if (c.outcome == Accepted) {
            EXPECT_EQ(c.payload.empty() ? std::string() : c.payload, gotFromCluster);
        }
    }
    EXPECT_EQ(0, site.federation().value("duplicates", -1));
}

// A listener that stopped polling loses the oldest of its queue, local
// messages and messages from the cluster alike; the federation's own
// figure counts only the copies that came from the cluster.
TEST_F(FederationTest, ClusterMessagesAFullLocalQueueDropsAreCountedAsTheFederations)
{
    NatsCluster& cluster = makeCluster(1);
    FederationSite& a = federatedSite("a", 0);
    FederationSite& b = federatedSite("b", 0, {{"QueueLimit", "2"}});
    DispatcherClient listener(b.port());
    DispatcherClient sender(b.port());
    const std::string listenerToken = listener.authenticate();
    const std::string senderToken = sender.authenticate();
    ASSERT_EQ(0, listener.subscribe(listenerToken, "p").errorCode());
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("p"), 1));

    // Queued in this order: the local one, then A's four.  With room for
    // two, the local one and A's first two are pushed out.
    ASSERT_EQ(0, sender.send(senderToken, "p", "<n>local</n>").errorCode());
    ASSERT_EQ(0, a.post("p", "from-a", 4));
    ASSERT_TRUE(b.waitForFederation([](const nlohmann::json& f) { return f.value("received", -1) == 4; }))
        << b.federation().dump();
    const nlohmann::json status = b.status();
    EXPECT_EQ(3, status["counters"].value("dropped", -1)) << status.dump();
    EXPECT_EQ(2, status["federation"].value("droppedInQueue", -1)) << status.dump();
    EXPECT_EQ(0, status["federation"].value("dropped", -1)) << "the link itself dropped nothing";
    std::string metrics;
    std::string error;
    ASSERT_TRUE(httpGet(b.port(), "/metrics", metrics, error)) << error;
    EXPECT_NE(std::string::npos, metrics.find("relaygated_federation_dropped_in_queue_total 2\n")) << metrics;

    // What is left is A's last two.
    for (const char* text : {"from-a 3", "from-a 4"}) {
        const SoapReply reply = listener.getMessage(listenerToken);
        ASSERT_TRUE(reply.has(kServiceNs, "Response")) << text;
        EXPECT_NE(std::string::npos, reply.payloadMarkup().find(text)) << reply.payloadMarkup();
    }
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
