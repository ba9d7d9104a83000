/*
 * Drives IdleExit with made-up times instead of waiting: a table lists checks, and each asks due()
 * whether the host should end at that moment, given whether it is busy. One object serves a whole
 * row, because an answer depends on the checks before it. A second table pins how often a host
 * should check.
 */
#include "IdleExit.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace relaygate {
namespace service {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Checks at given times after the start, each busy or not, and whether the
// host is due to end at each.
struct Check {
    int atMillis;
    bool busy;
    bool due;
};

struct IdleCase {
    const char* name;
    int windowSeconds;
    int graceSeconds;   // before the first client
    std::vector<Check> checks;
};

// After a busy check the window runs from the first check that finds the host idle, not from the
// last busy one. With a window of 2 s, busy at 1500 and idle at 2500 means due at 4500, not at
// 3500.
TEST(IdleExit, EndsOnlyAfterAWholeWindowWithoutASession)
{
    const IdleCase cases[] = {
        {"never busy: due once the window since the start is over", 2, 0,
         {{1000, false, false}, {1999, false, false}, {2000, false, true}}},
        {"never busy: the first client's grace when it is longer", 2, 5,
         {{2000, false, false}, {4999, false, false}, {5000, false, true}}},
        {"the grace is over with the first client", 2, 60,
         {{100, true, false}, {200, false, false}, {2199, false, false}, {2200, false, true}}},
        {"a session restarts the window when it ends", 2, 0,
         {{1500, true, false}, {2500, false, false}, {4400, false, false}, {4500, false, true}}},
        {"busy the whole time", 1, 0, {{1000, true, false}, {5000, true, false}, {9000, true, false}}},
        {"busy again before the window is over", 1, 0,
         {{100, true, false}, {900, false, false}, {1800, true, false}, {1850, false, false}, {2849, false, false},
          {2850, false, true}}},
        {"a window of zero never ends the host", 0, 0, {{0, false, false}, {100000, false, false}}},
    };
    // Well away from the clock's epoch, so a window measured from zero instead of from the start
    // would be due at the first check.
    const auto start = IdleExit::Clock::time_point() + seconds(1000);
    for (const IdleCase& c : cases) {
        SCOPED_TRACE(c.name);
        IdleExit idle(seconds(c.windowSeconds), start, seconds(c.graceSeconds));
        EXPECT_EQ(c.windowSeconds > 0, idle.enabled());
        for (const Check& check : c.checks)
            EXPECT_EQ(check.due, idle.due(start + milliseconds(check.atMillis), check.busy)) << "at " << check.atMillis;
    }
}

TEST(IdleExit, ChecksOftenEnoughToEndNearTheWindowsEnd)
{
    // A quarter of the window, but at most one second: 2 s gives 500 ms, while 300 s stays at 1000
    // ms.
    const struct {
        int windowSeconds;
        int intervalMillis;
    } cases[] = {{1, 250}, {2, 500}, {4, 1000}, {300, 1000}};
    for (const auto& c : cases)
        EXPECT_EQ(milliseconds(c.intervalMillis), IdleExit(seconds(c.windowSeconds), {}).checkInterval())
            << c.windowSeconds << " s";
}

}  // namespace
}  // namespace service
}  // namespace relaygate
