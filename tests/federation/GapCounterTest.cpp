// The numbers a receiver sees of each site's messages on a topic tell how
// many never came; a new start of a stream counts nothing.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GapCounter.h"
#include "TopicSequences.h"

namespace relaygate {
namespace federation {
namespace {

// Checks the gap counting of a receiver and the numbering of a sender by feeding them short
// histories and comparing the answers. The first two tests run tables: a row here is one call of
// arrived() with the answer it must give, and the second table mixes in announced(). As a counter
// remembers the earlier rows, the order of rows within a case is part of the test. The later tests
// fill a GapCounter or TopicSequences past its limit and check what it then forgets.
struct Arrival {
    std::string origin;
    std::string topic;
    std::uint64_t sequence;
    std::uint64_t missing;   // what arrived() must say
    // A number counted missing earlier that now comes for the first time.
    bool late = false;
    // A number this stream has already had; such a row expects neither missing nor late.
    bool repeat = false;
};

TEST(GapCounterTest, CountsWhatNeverCameAndNothingElse)
{
    struct Case {
        const char* what;
        std::vector<Arrival> arrivals;
    };
    // With 1 then 5 seen, 2, 3 and 4 are missing, hence 3. In the late case 1 then 6 gives 4; the
    // numbers 3, 2, 5 and 4 then come late with missing 0, and a second 3 or 4 is a repeat. A
    // number below the first one seen, as 3 after 5, is none of these.
    const std::vector<Case> cases = {
        {"in order", {{"a", "t", 1, 0}, {"a", "t", 2, 0}, {"a", "t", 3, 0}}},
        {"a gap", {{"a", "t", 1, 0}, {"a", "t", 5, 3}, {"a", "t", 6, 0}}},
        {"the first seen begins the stream", {{"a", "t", 40, 0}, {"a", "t", 42, 1}}},
        {"seen before, or before the stream began, counts nothing",
         {{"a", "t", 5, 0}, {"a", "t", 3, 0}, {"a", "t", 5, 0, false, true}, {"a", "t", 6, 0}}},
        {"a second copy is a repeat, a first one never",
         {{"a", "t", 1, 0}, {"a", "t", 1, 0, false, true}, {"a", "t", 2, 0}, {"a", "t", 4, 1},
          {"a", "t", 2, 0, false, true}, {"a", "t", 3, 0, true}, {"a", "t", 3, 0, false, true},
          {"a", "t", 4, 0, false, true}}},
        {"a missing one that comes late is taken back, once",
         {{"a", "t", 1, 0}, {"a", "t", 6, 4}, {"a", "t", 3, 0, true}, {"a", "t", 3, 0, false, true},
          {"a", "t", 2, 0, true}, {"a", "t", 5, 0, true}, {"a", "t", 4, 0, true}, {"a", "t", 4, 0, false, true},
          {"a", "t", 7, 0}}},
        {"a 1 begins anew", {{"a", "t", 9, 0}, {"a", "t", 1, 0}, {"a", "t", 3, 1}}},
        {"a new origin begins its own", {{"a", "t", 7, 0}, {"b", "t", 3, 0}, {"a", "t", 8, 0}, {"b", "t", 4, 0}}},
        {"topics are apart", {{"a", "t", 7, 0}, {"a", "u", 2, 0}, {"a", "t", 8, 0}, {"a", "u", 4, 1}}},
    };
    for (const Case& c : cases) {
        // A fresh counter per case lets the cases share origin "a" and topic "t" without seeing
        // each other's numbers.
        GapCounter gaps(16);
        for (const Arrival& arrival : c.arrivals) {
            const GapCounter::Arrival got = gaps.arrived(arrival.origin, arrival.topic, arrival.sequence);
            EXPECT_EQ(arrival.missing, got.missing)
                << c.what << ": " << arrival.origin << "/" << arrival.topic << " " << arrival.sequence;
            EXPECT_EQ(arrival.late, got.late)
                << c.what << ": " << arrival.origin << "/" << arrival.topic << " " << arrival.sequence;
            EXPECT_EQ(arrival.repeat, got.repeat)
                << c.what << ": " << arrival.origin << "/" << arrival.topic << " " << arrival.sequence;
        }
    }
}

// A sender's word on the last number it gave: what is past the highest
// seen up to it is missing, with the rules of a gap.
TEST(GapCounterTest, TheLastNumberSaidCountsTheMissingEndOfAStream)
{
    enum Kind { Came, Said };
    struct Event {
        Kind kind;
        std::string origin;
        std::uint64_t number;
        std::uint64_t missing;   // what arrived() or announced() must say
        bool late = false;
        bool repeat = false;
    };
    struct Case {
        const char* what;
        std::vector<Event> events;
    };
    // A word raises the highest number accounted for: after 1, the word 3 reports 2 and 3 as
    // missing, 4 then follows without a gap, and 6 reports just 5. A word at or below that height,
    // as 3 after 4, adds nothing.
    const std::vector<Case> cases = {
        {"the end of a stream", {{Came, "a", 1, 0}, {Came, "a", 2, 0}, {Said, "a", 5, 3}}},
        {"nothing missing", {{Came, "a", 1, 0}, {Came, "a", 2, 0}, {Said, "a", 2, 0}}},
        {"said again, counted once", {{Came, "a", 1, 0}, {Said, "a", 4, 3}, {Said, "a", 4, 0}, {Said, "a", 3, 0}}},
        {"what came after the word counts from it",
         {{Came, "a", 1, 0}, {Said, "a", 3, 2}, {Came, "a", 4, 0}, {Came, "a", 6, 1}}},
        {"a gap then the end", {{Came, "a", 1, 0}, {Came, "a", 4, 2}, {Said, "a", 6, 2}}},
        {"one counted by the word that comes late is taken back",
         {{Came, "a", 1, 0}, {Said, "a", 3, 2}, {Came, "a", 3, 0, true}, {Came, "a", 3, 0, false, true},
          {Came, "a", 2, 0, true}}},
        {"a stream never seen begins at the word",
         {{Said, "a", 9, 0}, {Came, "a", 10, 0}, {Said, "a", 12, 2}}},
        {"a stream begun by the word holds no repeat up to it",
         {{Said, "a", 9, 0}, {Came, "a", 9, 0}, {Came, "a", 8, 0}, {Came, "a", 10, 0}}},
        {"a new origin begins its own", {{Came, "a", 5, 0}, {Said, "b", 3, 0}, {Said, "a", 6, 1}}},
    };
    for (const Case& c : cases) {
        GapCounter gaps(16);
        for (const Event& event : c.events) {
            const std::string where = std::string(c.what) + ": " + (event.kind == Said ? "said " : "came ") +
                                      event.origin + " " + std::to_string(event.number);
            if (event.kind == Said) {
                EXPECT_EQ(event.missing, gaps.announced(event.origin, "t", event.number)) << where;
                continue;
            }
            const GapCounter::Arrival got = gaps.arrived(event.origin, "t", event.number);
            EXPECT_EQ(event.missing, got.missing) << where;
            EXPECT_EQ(event.late, got.late) << where;
            EXPECT_EQ(event.repeat, got.repeat) << where;
        }
    }
    GapCounter gaps(16);
    gaps.arrived("a", "t", 1);
    EXPECT_EQ(0u, gaps.announced("a", "u", 7)) << "another topic is another stream";
    // Dropping the stream keeps 9 from being measured against 1, which would report the 8 numbers
    // from 2 to 9.
    gaps.forgetTopic("t");
    EXPECT_EQ(0u, gaps.announced("a", "t", 9)) << "missed while not subscribed";
}

TEST(GapCounterTest, AForgottenTopicAndTheLeastRecentStreamBeginAnew)
{
    GapCounter gaps(2);
    gaps.arrived("a", "t", 1);
    gaps.arrived("b", "t", 1);
    gaps.forgetTopic("t");
    EXPECT_EQ(0u, gaps.streams());
    EXPECT_EQ(0u, gaps.arrived("a", "t", 10).missing) << "missed while not subscribed";

    gaps.arrived("a", "u", 1);
    gaps.arrived("a", "t", 11);   // "a"/"u" is now the least recent
    gaps.arrived("a", "v", 1);    // pushes it out
    EXPECT_EQ(2u, gaps.streams());
    // Had the stream been kept, 5 after 1 would report 3 missing.
    EXPECT_EQ(0u, gaps.arrived("a", "u", 5).missing) << "forgotten, so begun anew";
    EXPECT_EQ(0u, gaps.arrived("a", "v", 2).missing);
}

TEST(GapCounterTest, NoNumberOlderThanTheRunsItKeepsIsCalledARepeat)
{
    GapCounter gaps(1);
    std::uint64_t sequence = 1;
    gaps.arrived("a", "t", sequence);
    // The numbers 1, 3, 5 and so on up to 35 leave a hole between neighbours, so none joins the
    // next and they form eighteen runs of one number.
    for (int run = 0; run < 17; ++run) {   // one run more than it keeps
        sequence += 2;
        gaps.arrived("a", "t", sequence);
    }
    // 2 lies between 1 and 3. With the run of 1 gone, the counter cannot tell whether 2 came
    // before, so it claims neither.
    const GapCounter::Arrival oldest = gaps.arrived("a", "t", 2);
    EXPECT_FALSE(oldest.repeat) << "its run was forgotten: it may be a late one";
    EXPECT_FALSE(oldest.late);
    // 4 falls in the hole between the kept 3 and 5, so it is late once and a repeat after that.
    EXPECT_TRUE(gaps.arrived("a", "t", 4).late) << "the second run is still kept";
    EXPECT_TRUE(gaps.arrived("a", "t", 4).repeat);
    EXPECT_TRUE(gaps.arrived("a", "t", 5).repeat);
    EXPECT_TRUE(gaps.arrived("a", "t", sequence).repeat);
}

TEST(TopicSequencesTest, NumbersEachTopicFromOneAndOnlyWhatWasTaken)
{
    TopicSequences sequences(2);
    // peek() shows the next number and taken() uses it up, so peeking alone leaves no hole in the
    // numbering.
    EXPECT_EQ(1u, sequences.peek("t"));
    EXPECT_EQ(1u, sequences.peek("t")) << "a number not taken is given again";
    sequences.taken("t");
    sequences.taken("t");
    EXPECT_EQ(3u, sequences.peek("t"));
    EXPECT_EQ(1u, sequences.peek("u"));
    sequences.taken("u");
    // This peek also makes t more recent than u; without it, v would push out t.
    EXPECT_EQ(3u, sequences.peek("t"));
    EXPECT_EQ(1u, sequences.peek("v")) << "u is now the least recent and goes";
    // u had reached 2 and starts again at 1.
    EXPECT_EQ(1u, sequences.peek("u"));
}

}  // namespace
}  // namespace federation
}  // namespace relaygate
