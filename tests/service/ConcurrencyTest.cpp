// Many clients at once: every message reaches every other subscriber exactly
// once and in each sender's order, while polls are held and posts arrive on
// several connections together.

#include <chrono>
#include <future>
#include <map>
#include <cstdio>

#include <gmock/gmock.h>

#include "ServiceFixture.h"

namespace relaygate {
namespace testing {
namespace {

class ConcurrencyTest : public ServiceTest {};

TEST_F(ConcurrencyTest, ConcurrentSendersReachEveryReceiverOnceInOrder)
{
    constexpr int kSenders = 4;
    constexpr int kPerSender = 60;
    constexpr int kReceivers = 3;
    // Every poll is woken by a message long before the hold ends, and a
    // receiver waits for its answer far less than the hold: a poll that a
    // message does not wake fails the test instead of only slowing it.
    start({{"PollHoldSeconds", "600"}});
    const std::chrono::seconds kPollAnswerWait(30);

    std::vector<std::unique_ptr<DispatcherClient>> receivers;
    std::vector<std::string> receiverTokens;
    for (int i = 0; i < kReceivers; ++i) {
        receivers.push_back(client(kPollAnswerWait));
        receiverTokens.push_back(receivers.back()->authenticate());
        ASSERT_EQ(0, receivers.back()->subscribe(receiverTokens.back(), "load").errorCode());
    }

    // Each receiver polls until it has every message, or a poll is not
    // answered with one in time (then one was lost, or a poll not woken).
    std::vector<std::future<std::vector<std::string>>> received;
    for (int i = 0; i < kReceivers; ++i) {
        DispatcherClient* c = receivers[i].get();
        std::string token = receiverTokens[i];
        received.push_back(std::async(std::launch::async, [c, token] {
            std::vector<std::string> payloads;
            while (payloads.size() < static_cast<std::size_t>(kSenders * kPerSender)) {
                SoapReply reply = c->getMessage(token);
                if (!reply.http.received || reply.isFault() || !reply.has(kServiceNs, "Response"))
                    break;
                payloads.push_back(reply.payloadMarkup());
            }
            return payloads;
        }));
    }

    std::vector<std::future<int>> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.push_back(std::async(std::launch::async, [this, s] {
            auto c = client();
            std::string token = c->authenticate();
            int accepted = 0;
            for (int n = 0; n < kPerSender; ++n) {
                std::string payload = "<m s=\"" + std::to_string(s) + "\" n=\"" + std::to_string(n) + "\"/>";
                accepted += c->send(token, "load", payload).errorCode() == 0 ? 1 : 0;
            }
            return accepted;
        }));
    }
    for (auto& sender : senders)
        EXPECT_EQ(kPerSender, sender.get());

    for (int i = 0; i < kReceivers; ++i) {
        SCOPED_TRACE("receiver " + std::to_string(i));
        std::vector<std::string> payloads = received[i].get();
        ASSERT_EQ(static_cast<std::size_t>(kSenders * kPerSender), payloads.size());
        std::map<int, int> next;   // sender -> next expected sequence number
        for (const std::string& payload : payloads) {
            int sender = -1;
            int sequence = -1;
            char end = 0;
            ASSERT_EQ(3, std::sscanf(payload.c_str(), "<m s=\"%d\" n=\"%d\"/%c", &sender, &sequence, &end))
                << payload;
            EXPECT_EQ(next[sender], sequence) << "sender " << sender;
            next[sender] = sequence + 1;
        }
    }
    nlohmann::json s = status();
    EXPECT_EQ(kSenders * kPerSender, s["counters"]["received"]);
    EXPECT_EQ(kSenders * kPerSender * kReceivers, s["counters"]["delivered"]);
    EXPECT_EQ(0, s["counters"]["dropped"]);
}

TEST_F(ConcurrencyTest, LoopThreadsShareTheConnectionsAndEachAnswersItsOwnListeners)
{
    start({{"ServiceThreads", "3"}});
    constexpr int kListeners = 6;
    std::vector<std::unique_ptr<DispatcherClient>> listeners;
    std::vector<std::string> tokens;
    for (int i = 0; i < kListeners; ++i) {
        listeners.push_back(client());
        tokens.push_back(listeners.back()->authenticate());
        ASSERT_EQ(0, listeners.back()->subscribe(tokens.back(), "fan").errorCode());
    }
    for (int i = 0; i < kListeners; ++i)
        ASSERT_TRUE(listeners[i]->connection().write(pollRequest(tokens[i])));
    ASSERT_TRUE(waitForHeldPolls(kListeners));

    // Given out in turn: two listeners on each thread.
    const nlohmann::json threads = status()["connections"]["threads"];
    ASSERT_EQ(3u, threads.size()) << threads.dump();
    for (const auto& open : threads)
        EXPECT_GE(open.get<int>(), 2) << threads.dump();

    // One message wakes polls parked on every thread; each gets it once.
    auto poster = client();
    const std::string posterToken = poster->authenticate();
    ASSERT_EQ(0, poster->send(posterToken, "fan", "<all/>").errorCode());
    for (int i = 0; i < kListeners; ++i) {
        SCOPED_TRACE("listener " + std::to_string(i));
        EXPECT_EQ("<all/>", parseReply(listeners[i]->connection().readReply()).payloadMarkup());
    }
    nlohmann::json report = status();
    EXPECT_EQ(kListeners, report["counters"]["delivered"].get<int>());
    EXPECT_EQ(0, report["sessions"]["heldPolls"].get<int>());
    for (int i = 0; i < kListeners; ++i)
        EXPECT_EQ(0, report["sessions"]["list"][i]["queued"].get<int>());
}

TEST_F(ConcurrencyTest, AListenerMovesToTheLoopOfTheSenderThatKeepsWakingItAndMissesNothing)
{
    // Two loops: the listener's connection and the sender's are given out
    // to different ones.
    start({{"ServiceThreads", "2"}, {"PollHoldSeconds", "600"}});
    auto listener = client();
    const std::string listenerToken = listener->authenticate();
    ASSERT_EQ(0, listener->subscribe(listenerToken, "pair").errorCode());
    auto poster = client();
    const std::string posterToken = poster->authenticate();
    ASSERT_EQ(0, status()["connections"]["moved"].get<int>());

    // Each message wakes a held poll; after a run of them from the other
    // loop the listener moves, and goes on getting every message in order.
    constexpr int kMessages = 24;
    for (int n = 0; n < kMessages; ++n) {
        SCOPED_TRACE("message " + std::to_string(n));
        ASSERT_TRUE(listener->connection().write(pollRequest(listenerToken)));
        ASSERT_TRUE(waitForHeldPolls(1));
        const std::string payload = "<m n=\"" + std::to_string(n) + "\"/>";
        ASSERT_EQ(0, poster->send(posterToken, "pair", payload).errorCode());
        ASSERT_EQ(payload, parseReply(listener->connection().readReply()).payloadMarkup());
    }
    nlohmann::json report = status();
    EXPECT_EQ(1, report["connections"]["moved"].get<int>()) << report["connections"].dump();
    EXPECT_EQ(kMessages, report["counters"]["delivered"].get<int>());

    // Moved, it is still served: an answer at once, then a held poll woken.
    ASSERT_EQ(0, poster->send(posterToken, "pair", "<queued/>").errorCode());
    EXPECT_EQ("<queued/>", listener->getMessage(listenerToken).payloadMarkup());
    ASSERT_TRUE(listener->connection().write(pollRequest(listenerToken)));
    ASSERT_TRUE(waitForHeldPolls(1));
    ASSERT_EQ(0, poster->send(posterToken, "pair", "<last/>").errorCode());
    EXPECT_EQ("<last/>", parseReply(listener->connection().readReply()).payloadMarkup());
    EXPECT_EQ(1, status()["connections"]["moved"].get<int>());
}

TEST_F(ConcurrencyTest, ListenersOfALargerFanOutStayOnTheirLoops)
{
    start({{"ServiceThreads", "2"}, {"PollHoldSeconds", "600"}});
    constexpr int kListeners = 3;
    std::vector<std::unique_ptr<DispatcherClient>> listeners;
    std::vector<std::string> tokens;
    for (int i = 0; i < kListeners; ++i) {
        listeners.push_back(client());
        tokens.push_back(listeners.back()->authenticate());
        ASSERT_EQ(0, listeners.back()->subscribe(tokens.back(), "spread").errorCode());
    }
    auto poster = client();
    const std::string posterToken = poster->authenticate();
    for (int n = 0; n < 12; ++n) {
        for (int i = 0; i < kListeners; ++i)
            ASSERT_TRUE(listeners[i]->connection().write(pollRequest(tokens[i])));
        ASSERT_TRUE(waitForHeldPolls(kListeners));
        ASSERT_EQ(0, poster->send(posterToken, "spread", "<all/>").errorCode());
        for (int i = 0; i < kListeners; ++i)
            ASSERT_EQ("<all/>", parseReply(listeners[i]->connection().readReply()).payloadMarkup());
    }
    EXPECT_EQ(0, status()["connections"]["moved"].get<int>());
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
