// MessageIds: their length limit, the bytes of each session's window of
// recent ids, and ids that are absent.

#include <gmock/gmock.h>

#include "ServiceFixture.h"

namespace relaygate {
namespace testing {
namespace {

class MessageIdTest : public ServiceTest {
protected:
    WireMessage withId(const std::string& token, const std::string& topic, const std::string& id)
    {
        WireMessage message;
        message.token = token;
        message.topic = topic;
        message.messageId = id;
        message.hasPayload = true;
        message.payloadMarkup = "<m/>";
        return message;
    }
};

TEST_F(MessageIdTest, AnIdOverTheLimitIsAnsweredWithItsOwnCodeAndNotRouted)
{
    start({{"MaxMessageIdBytes", "64"}, {"PollHoldSeconds", "0"}});
    auto receiver = client();
    auto sender = client();
    std::string rx = receiver->authenticate();
    std::string tx = sender->authenticate();
    ASSERT_EQ(0, receiver->subscribe(rx, "q").errorCode());

    EXPECT_EQ(27, sender->send(withId(tx, "q", std::string(65, 'i'))).errorCode());
    EXPECT_FALSE(receiver->getMessage(rx).has(kServiceNs, "Response")) << "a refused message was routed";
    EXPECT_EQ(0, sender->send(withId(tx, "q", std::string(64, 'i'))).errorCode());
    EXPECT_EQ(std::string(64, 'i'), receiver->getMessage(rx).text(kTypesNs, "MessageId"));

    nlohmann::json document = status();
    EXPECT_EQ(64, document["limits"]["maxMessageIdBytes"]);
    EXPECT_EQ(1, document["counters"]["received"]);
}

TEST_F(MessageIdTest, TheWindowOfRecentIdsIsBoundedInBytesAndShownInStatus)
{
    // Long ids, to a topic nobody has: nothing is queued, only remembered.
    constexpr std::size_t kIdBytes = 60000;
    start({{"MaxMessageIdBytes", "65536"}, {"PollHoldSeconds", "0"}});
    auto sender = client();
    std::string tx = sender->authenticate();
    auto idOf = [](int i) { return std::to_string(i) + std::string(kIdBytes, 'x'); };

    constexpr int kSends = 60;   // 7.2 MB of ids if all were kept
    for (int i = 0; i < kSends; ++i)
        ASSERT_EQ(0, sender->send(withId(tx, "nobody", idOf(i))).errorCode()) << i;

    nlohmann::json document = status();
    const std::size_t windowBytes = document["sessions"]["list"][0]["messageIdBytes"];
    EXPECT_GT(windowBytes, 0u);
    // Twice an id's bytes each (set and order), a few of the longest ids.
    EXPECT_LE(windowBytes, 16 * (2 * 65536 + 96)) << "the window kept " << windowBytes << " bytes";
    EXPECT_EQ(windowBytes, document["sessions"]["messageIdBytes"]);
    EXPECT_EQ(0, document["sessions"]["queuedBytes"]);

    // The newest id is still remembered; the first went out of the window.
    EXPECT_EQ(0, sender->send(withId(tx, "nobody", idOf(kSends - 1))).errorCode());
    EXPECT_EQ(1, status()["counters"]["duplicates"]);
    EXPECT_EQ(0, sender->send(withId(tx, "nobody", idOf(0))).errorCode());
    document = status();
    EXPECT_EQ(1, document["counters"]["duplicates"]);
    EXPECT_EQ(kSends + 1, document["counters"]["received"]);

    // An ended session's window is kept for its process, within the same
    // bounds, and no longer counted for any session.
    const std::size_t lastWindowBytes = document["sessions"]["list"][0]["messageIdBytes"];
    EXPECT_LE(lastWindowBytes, 16 * (2 * 65536 + 96));
    ASSERT_FALSE(sender->endSession(tx).isFault());
    document = status();
    EXPECT_EQ(lastWindowBytes, document["sessions"]["messageIdBytes"]);
    EXPECT_EQ(1, document["sessions"]["keptMessageIdWindows"]);
    EXPECT_EQ(0, document["sessions"]["count"]);
}

TEST_F(MessageIdTest, MessagesWithoutAnIdAreNeverTakenForRepeats)
{
    start({{"PollHoldSeconds", "0"}});
    auto receiver = client();
    auto sender = client();
    std::string rx = receiver->authenticate();
    std::string tx = sender->authenticate();
    ASSERT_EQ(0, receiver->subscribe(rx, "q").errorCode());

    for (int i = 0; i < 3; ++i) {
        WireMessage message = withId(tx, "q", "");
        message.payloadMarkup = "<n>" + std::to_string(i) + "</n>";
        ASSERT_EQ(0, sender->send(message).errorCode());
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ("<n>" + std::to_string(i) + "</n>", receiver->getMessage(rx).payloadMarkup());
    nlohmann::json document = status();
    EXPECT_EQ(0, document["counters"]["duplicates"]);
    EXPECT_EQ(3, document["counters"]["received"]);
    EXPECT_EQ(0, document["sessions"]["messageIdBytes"]) << "an absent id was remembered";
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
