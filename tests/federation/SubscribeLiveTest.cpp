// A link confirms a new interest only once the server it is connected to
// has the subscription, so that what is published there after the
// confirmation reaches the site; not connected, it confirms nothing, and
// the subscription is made once it can be.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "FederationFixture.h"
#include "FederationLink.h"
#include "MessageEnvelope.h"
#include "SubjectCodec.h"

namespace relaygate {
namespace testing {
namespace {

using Strings = std::vector<std::string>;
// configFor hands this prefix to the link and Publisher builds its subjects from it, so both ends
// name the same subjects; with two different prefixes nothing published would arrive.
const char kPrefix[] = "relaygate.plant";

// The topics of what the link routed, in order.
class Inbox {
public:
    // The link's handler calls this while the test thread may be blocked in waitFor, so the topics
    // are touched only under the mutex.
    bool add(const service::RoutedMessage& message)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_topics.push_back(message.topic);
        m_arrived.notify_all();
        return true;
    }
    bool waitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is tested before sleeping, so topics that arrived earlier count too. The
        // result is false when twenty seconds pass with fewer than count.
        return m_arrived.wait_for(lock, std::chrono::seconds(20), [&] { return m_topics.size() >= count; });
    }
    Strings topics()
    {
        // The copy is made under the lock, so a message that arrives during a comparison cannot
        // change what is compared.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_topics;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    Strings m_topics;
};

// Another site's publisher, as a plain NATS client.  The link's stop()
// frees the NATS library once this is gone.
class Publisher {
public:
    explicit Publisher(const std::string& url)
    {
        if (natsConnection_ConnectTo(&m_connection, url.c_str()) != NATS_OK)
            throw std::runtime_error("the test cannot connect to " + url);
    }
    ~Publisher() { natsConnection_Destroy(m_connection); }
    void publish(const std::string& topic)
    {
        service::RoutedMessage message;
        message.topic = topic;
        const std::string subject = federation::subjectFor(kPrefix, topic);
        const std::string body = federation::encodeEnvelope(message);
        natsMsg* nats = nullptr;
        natsStatus s = natsMsg_Create(&nats, subject.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
        if (s == NATS_OK)
            s = natsMsgHeader_Set(nats, "Relaygate-Origin", "00112233445566778899aabbccddeeff");
        if (s == NATS_OK)
            s = natsConnection_PublishMsg(m_connection, nats);
        // Publishing leaves the message with the caller. It is destroyed before the status is
        // looked at, because the throw below would otherwise leak it.
        natsMsg_Destroy(nats);
        // The flush waits for the server's reply, so the server has taken the message by the time
        // publish returns.
        if (s != NATS_OK || natsConnection_Flush(m_connection) != NATS_OK)
            throw std::runtime_error("the test cannot publish");
    }

private:
    natsConnection* m_connection = nullptr;
};

federation::FederationConfig configFor(const std::string& url)
{
    federation::FederationConfig config;
    config.enabled = true;
    config.servers = {url};
    config.subjectPrefix = kPrefix;
    // Short, so that a link started before its server connects soon after the server comes up.
    config.reconnectWaitMillis = 50;
    // Long, so that only a server that never answers makes it pass.
    config.subscribeWaitMillis = 20000;
    return config;
}

// Polls the link's state every ten milliseconds and gives up with false after twenty seconds, so a
// link that never connects fails the test instead of hanging it.
bool waitUntilConnected(const federation::FederationLink& link)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (link.status().state != "connected") {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_F(FederationTest, WhatIsPublishedAfterTheConfirmationOfAnInterestArrives)
{
    NatsCluster& cluster = makeCluster(1);
    Inbox inbox;
    // The handler holds inbox by reference, so inbox is declared first and outlives the link.
    federation::FederationLink link(configFor(cluster.url(0)),
                                    [&](service::RoutedMessage message, const std::string&) { return inbox.add(message); });
    std::string error;
    ASSERT_TRUE(link.start(error)) << error;
    ASSERT_TRUE(waitUntilConnected(link));
    Strings expected;
    {
        // The inner scope destroys the publisher's connection before link.stop() is reached.
        Publisher other(cluster.url(0));
        for (int i = 0; i < 30; ++i) {
            const std::string topic = "live." + std::to_string(i);
            ASSERT_TRUE(link.awaitInterest(link.setInterest(topic, true), std::chrono::seconds(20))) << topic;
            // Published at once after the confirmation. Core NATS keeps nothing for later
            // subscribers, so a confirmation given too early would lose this topic and the wait
            // for all 30 would time out.
            other.publish(topic);
            expected.push_back(topic);
        }
        EXPECT_TRUE(inbox.waitFor(expected.size())) << inbox.topics().size() << " of " << expected.size();
    }
    // One connection publishes each topic once and in turn, so the order must match as well as the
    // number: live.0 up to live.29.
    EXPECT_EQ(expected, inbox.topics());
    EXPECT_EQ(30u, link.status().subscriptions);
    link.stop();
}

TEST_F(FederationTest, AnInterestIsNotConfirmedWhileNoServerIsThereAndIsMadeOnceOneIs)
{
    NatsCluster& cluster = makeCluster(1, false);
    Inbox inbox;
    federation::FederationLink link(configFor(cluster.url(0)),
                                    [&](service::RoutedMessage message, const std::string&) { return inbox.add(message); });
    std::string error;
    ASSERT_TRUE(link.start(error)) << error;
    // No server runs yet, but start has succeeded and the interest is accepted; the value returned
    // is what awaitInterest is asked about, now and again after the connection.
    const std::uint64_t early = link.setInterest("early", true);
    EXPECT_FALSE(link.awaitInterest(early, std::chrono::milliseconds(100))) << "nothing can confirm it";

    cluster.startAll();
    ASSERT_TRUE(waitUntilConnected(link));
    // A later interest confirmed confirms the earlier ones with it.
    ASSERT_TRUE(link.awaitInterest(link.setInterest("later", true), std::chrono::seconds(20)));
    // With a wait of zero this holds only if the interest is already confirmed.
    EXPECT_TRUE(link.awaitInterest(early, std::chrono::milliseconds(0)));
    {
        Publisher other(cluster.url(0));
        other.publish("early");
        other.publish("later");
        EXPECT_TRUE(inbox.waitFor(2));
    }
    EXPECT_EQ((Strings{"early", "later"}), inbox.topics());
    link.stop();
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
