// What comes from the cluster is untrusted: a site routes a message to its
// hosts only when it is well formed, carries an origin mark, came on the
// subject of its own topic and was not seen before from that origin.

#include <string>
#include <vector>

#include <nats/nats.h>

#include "FederationFixture.h"
#include "MessageEnvelope.h"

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
        natsSubscription_Destroy(m_subscription);
        natsConnection_Destroy(m_connection);
        nats_CloseAndWait(5000);
    }

    void subscribe(const std::string& subject)
    {
        if (natsConnection_SubscribeSync(&m_subscription, m_connection, subject.c_str()) != NATS_OK ||
            natsConnection_Flush(m_connection) != NATS_OK)
            throw std::runtime_error("the test cannot subscribe");
    }

    // The body of the next message on the subscription; empty on time-out.
    std::string next(std::string& origin)
    {
        natsMsg* message = nullptr;
        if (natsSubscription_NextMsg(&message, m_subscription, 20000) != NATS_OK)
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
    natsSubscription* m_subscription = nullptr;
};

TEST_F(FederationTest, MessagesFromTheClusterAreCheckedAndDeliveredOnce)
{
    NatsCluster& cluster = makeCluster(1);
    FederationSite& a = federatedSite("a", 0);
    FederationSite& b = federatedSite("b", 0);
    auto atB = b.listen({"orders"});
    RawClient raw(cluster.url(0));
    raw.subscribe(subjectOf("orders"));
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("orders"), 2));

    // A real publication of site A, as a template.
    ASSERT_EQ(0, a.post("orders", "template", 1));
    std::string origin;
    const std::string body = raw.next(origin);
    ASSERT_FALSE(body.empty());
    ASSERT_EQ(32u, origin.size()) << "a random site id";
    service::RoutedMessage templ;
    ASSERT_TRUE(federation::decodeEnvelope(body.data(), body.size(), templ));
    ASSERT_EQ("orders", templ.topic);
    ASSERT_TRUE(atB->waitForMessages(1));

    auto variant = [&](const std::string& messageId, const std::string& text) {
        service::RoutedMessage message = templ;
        message.messageId = messageId;
        std::size_t at = message.payloadXml.find("template 1");
        EXPECT_NE(std::string::npos, at) << message.payloadXml;
        message.payloadXml.replace(at, 10, text);
        return message;
    };
    const std::string site = "00112233445566778899aabbccddeeff";
    const std::string subject = subjectOf("orders");
    // The same message twice from one origin, as a retrying publisher would.
    raw.publish(subject, federation::encodeEnvelope(variant("id-1", "first")), site.c_str());
    raw.publish(subject, federation::encodeEnvelope(variant("id-1", "first")), site.c_str());
    // Refused: no origin mark; markup that would break the receivers'
    // replies; a topic other than the subject's; a body of another kind.
    raw.publish(subject, federation::encodeEnvelope(variant("id-2", "no origin")), nullptr);
    service::RoutedMessage broken = variant("id-3", "broken");
    broken.payloadXml += "<unclosed>";
    raw.publish(subject, federation::encodeEnvelope(broken), site.c_str());
    service::RoutedMessage elsewhere = variant("id-4", "elsewhere");
    elsewhere.topic = "other";
    raw.publish(subject, federation::encodeEnvelope(elsewhere), site.c_str());
    raw.publish(subject, "{\"topic\":\"orders\"}", site.c_str());
    // The same id from another origin is another message.
    raw.publish(subject, federation::encodeEnvelope(variant("id-1", "second")), "ffeeddccbbaa99887766554433221100");

    ASSERT_TRUE(atB->waitForMessages(3));
    ASSERT_TRUE(b.waitForFederation([](const nlohmann::json& f) {
        return f.value("received", -1) + f.value("duplicates", -1) + f.value("refused", -1) == 8;
    })) << b.federation().dump();
    EXPECT_EQ((Strings{"template 1", "first", "second"}), atB->payloads());
    nlohmann::json federation = b.federation();
    EXPECT_EQ(3, federation.value("received", -1));
    EXPECT_EQ(1, federation.value("duplicates", -1));
    EXPECT_EQ(4, federation.value("refused", -1));
    EXPECT_EQ(0, atB->finish());
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
