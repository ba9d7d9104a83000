// The bounded counts of topics without a subscriber, in process.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "TopicTally.h"

namespace relaygate {
namespace service {
namespace {

// Copies the routed counts into a plain map, so that a test can compare the whole content in one
// expectation and a failure prints it.
std::map<std::string, std::uint64_t> routedOf(const TopicTally& tally)
{
    std::map<std::string, std::uint64_t> routed;
    tally.forEach([&routed](const std::string& topic, const TopicCounts& counts) { routed[topic] = counts.routed; });
    return routed;
}

TEST(TopicTallyTest, KeepsTheBusiestWhenItHoldsTwiceItsShare)
{
    struct Case {
        const char* what;
        std::size_t keptTopics;
        std::size_t keptNameBytes;
        std::map<std::string, std::uint64_t> added;      // in name order; pruned before the one that overflows
        std::map<std::string, std::uint64_t> expected;   // after one more, "new", counted once
    };
    // Overflow is checked as a new name comes in, against twice the kept share. In the third case
    // a, b and c use 20+10+10 = 40 bytes, just twice 20; the 16 of d would make 56, so only a, the
    // busiest within 20, stays. With d and "new" the sum is 39, so nothing more goes.
    const Case cases[] = {
        {"within twice the topics: nothing goes", 3, 1000,
         {{"a", 6}, {"b", 5}, {"c", 4}, {"d", 3}, {"e", 2}},
         {{"a", 6}, {"b", 5}, {"c", 4}, {"d", 3}, {"e", 2}, {"new", 1}}},
        {"past twice the topics: the three busiest stay", 3, 1000,
         {{"a", 1}, {"b", 5}, {"c", 4}, {"d", 6}, {"e", 2}, {"f", 3}},
         {{"b", 5}, {"c", 4}, {"d", 6}, {"new", 1}}},
        {"past twice the name bytes: the busiest within the bytes stay", 100, 20,
         {{"aaaaaaaaaaaaaaaaaaaa", 9}, {"bbbbbbbbbb", 8}, {"cccccccccc", 7}, {"dddddddddddddddd", 6}},
         {{"aaaaaaaaaaaaaaaaaaaa", 9}, {"dddddddddddddddd", 6}, {"new", 1}}},
        {"a busy long name gives way to smaller busier ones", 100, 20,
         {{"aaaaaaaaaaaaaaaaaaaa", 1}, {"bbbbbbbbbb", 8}, {"cccccccccc", 7}, {"dddddddddddddddd", 6}},
         {{"bbbbbbbbbb", 8}, {"cccccccccc", 7}, {"dddddddddddddddd", 6}, {"new", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TopicTally tally(c.keptTopics, c.keptNameBytes);
        // Names enter in map order and get their count only after insertion, so a pruning
        // triggered by one name ranks just those before it.
        for (const auto& entry : c.added)
            tally.counts(entry.first).routed = entry.second;
        ++tally.counts("new").routed;
        EXPECT_EQ(c.expected, routedOf(tally));
        // The running byte total has to match the names really held, after a pruning as well.
        std::size_t bytes = 0;
        tally.forEach([&bytes](const std::string& topic, const TopicCounts&) { bytes += topic.size(); });
        EXPECT_EQ(bytes, tally.nameBytes());
    }
}

// Adding to a known topic sums both fields, 3+1 routed and 2+0 dropped; taking removes the entry,
// so a second take yields zeros.
TEST(TopicTallyTest, CountsMoveOutAndBackWhole)
{
    TopicTally tally(8, 1000);
    tally.add("t", TopicCounts{3, 2});
    tally.add("t", TopicCounts{1, 0});
    tally.add("silent", TopicCounts{});
    EXPECT_EQ(1u, tally.size()) << "a topic without traffic is not kept";
    const TopicCounts taken = tally.take("t");
    EXPECT_EQ(4u, taken.routed);
    EXPECT_EQ(2u, taken.dropped);
    EXPECT_EQ(0u, tally.size());
    EXPECT_EQ(0u, tally.nameBytes());
    const TopicCounts again = tally.take("t");
    EXPECT_EQ(0u, again.routed + again.dropped);
}

TEST(TopicTallyTest, AFloodOfNewNamesStaysBoundedAndKeepsTheSteadyTopic)
{
    TopicTally tally(16, 1u << 20);
    tally.counts("steady").routed = 5;
    // Each passing name is counted once, while the steady topic starts at 5 and so outranks them
    // at every pruning. It gains one at i = 0, 100, ... 9900, hence 5 + 100 = 105; a lower number
    // would mean it had been evicted and begun anew. The size limit is twice the 16 kept topics.
    for (int i = 0; i < 10000; ++i) {
        if (i % 100 == 0)
            ++tally.counts("steady").routed;
        ++tally.counts("once-" + std::to_string(i)).routed;
        ASSERT_LE(tally.size(), 32u);
    }
    EXPECT_EQ(105u, routedOf(tally)["steady"]);
}

}  // namespace
}  // namespace service
}  // namespace relaygate
