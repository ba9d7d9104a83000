// The service-wide queue budget: sessions that stopped polling pay for the
// room a listener that keeps polling needs.

#include <chrono>

#include <gmock/gmock.h>

#include "ServiceFixture.h"

namespace relaygate {
namespace testing {
namespace {

class FairBudgetTest : public ServiceTest {
protected:
    // Waits until /status shows none of the first `count` sessions polling.
    bool waitUntilNotPolling(std::size_t count)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            nlohmann::json list = status()["sessions"]["list"];
            std::size_t stopped = 0;
            for (std::size_t i = 0; i < count && i < list.size(); ++i)
                stopped += list[i]["polling"] == false ? 1 : 0;
            if (stopped == count)
                return true;
        }
        return false;
    }

    // Stuck sessions fill the service's budget with `messageBytes`
    // messages; then a listener that keeps polling must get each of its
    // own, and no post may wait for room.
    void expectEveryHealthyMessage(std::size_t totalBytes, std::size_t messageBytes)
    {
        constexpr int kStuck = 5;
        // A send hold long enough that a held post would show in the
        // counters whatever the machine's load.
        start({{"TotalQueueBytes", std::to_string(totalBytes)},
               {"QueueBytes", std::to_string(totalBytes)},
               {"SendHoldMillis", "1000"},
               {"PollHoldSeconds", "5"}});
        std::vector<std::unique_ptr<DispatcherClient>> stuck;
        for (int i = 0; i < kStuck; ++i) {
            stuck.push_back(client());
            std::string token = stuck.back()->authenticate();
            ASSERT_EQ(0, stuck.back()->subscribe(token, "t").errorCode());
        }
        ASSERT_TRUE(waitUntilNotPolling(kStuck)) << "the sessions that never poll still count as polling";

        auto sender = client();
        std::string tx = sender->authenticate();
        const std::string filler = "<f>" + std::string(messageBytes, 'f') + "</f>";
        const std::size_t posts = 2 * totalBytes / (kStuck * messageBytes) + 2;   // twice the budget
        for (std::size_t i = 0; i < posts; ++i)
            ASSERT_EQ(0, sender->send(tx, "t", filler).errorCode());
        nlohmann::json full = status();
        ASSERT_GT(full["sessions"]["queuedBytes"].get<std::size_t>(), totalBytes / 2) << full.dump();
        const std::uint64_t heldBefore = full["counters"]["heldSends"];

        auto listener = client();
        std::string rx = listener->authenticate();
        ASSERT_EQ(0, listener->subscribe(rx, "t").errorCode());
        for (int i = 0; i < 20; ++i) {
            const std::string payload = "<h n=\"" + std::to_string(i) + "\">" + std::string(messageBytes, 'h') + "</h>";
            ASSERT_EQ(0, sender->send(tx, "t", payload).errorCode()) << i;
            SoapReply got = listener->getMessage(rx);
            ASSERT_EQ(payload, got.payloadMarkup()) << "healthy message " << i << " was lost";
        }

        nlohmann::json after = status();
        EXPECT_EQ(heldBefore, after["counters"]["heldSends"]) << "posts waited for room the stuck sessions held";
        EXPECT_LE(after["sessions"]["queuedBytes"].get<std::size_t>(), totalBytes);
        // The stuck sessions paid: their oldest went.
        for (int i = 0; i < kStuck; ++i)
            EXPECT_GT(after["sessions"]["list"][i]["dropped"].get<std::uint64_t>(), 0u) << "stuck session " << i;
        EXPECT_EQ(0, after["sessions"]["list"][kStuck + 1]["dropped"]);
    }
};

TEST_F(FairBudgetTest, StuckSessionsThatFilledTheBudgetDoNotStarveAListenerThatKeepsPolling)
{
    expectEveryHealthyMessage(1u << 20, 20000);
}

TEST_F(FairBudgetTest, AListenerGetsItsCopyEvenWhenEveryCopyTogetherExceedsTheBudget)
{
    // Six copies of 20 kB do not fit in 64 KiB: the stuck sessions miss theirs.
    expectEveryHealthyMessage(64u << 10, 20000);
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
