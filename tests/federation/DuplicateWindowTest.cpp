// The window of messages lately seen from the cluster: a key comes through
// once, the window stays within its key count and its byte budget, and a
// message without an id is never taken for a copy of another.

#include <string>

#include <gtest/gtest.h>

#include "DuplicateWindow.h"

namespace relaygate {
namespace federation {
namespace {

constexpr std::size_t kRoomy = 1u << 20;

// What the window charges for a key of this origin and id.
std::size_t costOf(const std::string& origin, const std::string& id)
{
    const std::string key = std::to_string(origin.size()) + ":" + origin + id;
    return 2 * key.size() + DuplicateWindow::kEntryOverheadBytes;
}

TEST(DuplicateWindowTest, SecondSightingOfAnOriginAndIdIsRefused)
{
    DuplicateWindow window(8, kRoomy);
    EXPECT_TRUE(window.firstSighting("site-a", "id-1"));
    EXPECT_FALSE(window.firstSighting("site-a", "id-1"));
    EXPECT_TRUE(window.firstSighting("site-b", "id-1")) << "the same id from another site is another message";
    EXPECT_TRUE(window.firstSighting("site-a", "id-2"));
    EXPECT_TRUE(window.firstSighting("site-", "aid-1")) << "origin and id must not run together";
}

TEST(DuplicateWindowTest, ForgetsTheOldestBeyondItsCapacity)
{
    DuplicateWindow window(3, kRoomy);
    for (const char* id : {"1", "2", "3", "4"})
        EXPECT_TRUE(window.firstSighting("s", id));
    EXPECT_EQ(3u, window.size());
    EXPECT_FALSE(window.firstSighting("s", "4"));
    EXPECT_FALSE(window.firstSighting("s", "2"));
    EXPECT_TRUE(window.firstSighting("s", "1")) << "the oldest was forgotten";
}

TEST(DuplicateWindowTest, ForgetsTheOldestBeyondItsByteBudget)
{
    const std::string big(1000, 'i');
    // Room for three such keys by bytes, for many more by count.
    const std::size_t budget = 3 * costOf("s", big + "0");
    DuplicateWindow window(1000, budget);
    for (char c : std::string("0123"))
        EXPECT_TRUE(window.firstSighting("s", big + c));
    EXPECT_EQ(3u, window.size());
    EXPECT_LE(window.bytes(), budget);
    EXPECT_FALSE(window.firstSighting("s", big + "3"));
    EXPECT_FALSE(window.firstSighting("s", big + "1"));
    EXPECT_TRUE(window.firstSighting("s", big + "0")) << "the oldest was forgotten";

    // Small keys after large ones: the large go first, the count then rules.
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(window.firstSighting("s", std::to_string(i)));
    EXPECT_FALSE(window.firstSighting("s", "0"));
    EXPECT_LE(window.bytes(), budget);
}

TEST(DuplicateWindowTest, ManyLongIdsStayWithinTheBudget)
{
    const std::size_t budget = 1u << 20;
    DuplicateWindow window(32768, budget);
    const std::string big(100000, 'x');
    for (int i = 0; i < 600; ++i) {
        ASSERT_TRUE(window.firstSighting("s", std::to_string(i) + big));
        ASSERT_LE(window.bytes(), budget) << i;
    }
    EXPECT_LE(window.size(), budget / (2 * big.size()));
    EXPECT_FALSE(window.firstSighting("s", "599" + big)) << "the newest is still remembered";
}

TEST(DuplicateWindowTest, AKeyLargerThanTheBudgetIsNotKeptAndForgetsNothing)
{
    DuplicateWindow window(8, 4096);
    EXPECT_TRUE(window.firstSighting("s", "small"));
    const std::string huge(8192, 'h');
    EXPECT_TRUE(window.firstSighting("s", huge));
    EXPECT_TRUE(window.firstSighting("s", huge)) << "never remembered";
    EXPECT_EQ(1u, window.size());
    EXPECT_FALSE(window.firstSighting("s", "small"));
}

TEST(DuplicateWindowTest, AnEmptyIdIsNeverADuplicate)
{
    DuplicateWindow window(8, kRoomy);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(window.firstSighting("site-a", "")) << i;
        EXPECT_TRUE(window.firstSighting("site-b", "")) << i;
    }
    EXPECT_EQ(0u, window.size()) << "nothing is remembered for a message without an id";
    EXPECT_EQ(0u, window.bytes());
}

}  // namespace
}  // namespace federation
}  // namespace relaygate
