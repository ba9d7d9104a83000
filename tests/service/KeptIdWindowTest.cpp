// The window of MessageIds an ended or expired session leaves for its
// process: who may claim it, how long it lasts, and that its bounds hold.
// The registry is driven in process, so that processes (a reused pid, say)
// and times can be made up.

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SessionRegistry.h"

namespace relaygate {
namespace service {
namespace {

using Clock = SessionRegistry::Clock;

// The user, pid and start time together decide whether two processes are the same. The program
// name does not count, as the renamed case below shows.
ClientProcess processOf(uid_t uid, std::uint64_t pid, std::uint64_t startTime, const std::string& program = "host")
{
    ClientProcess process;
    process.uid = uid;
    process.pid = pid;
    process.startTime = startTime;
    process.program = program;
    return process;
}

// The process whose window the tests fight over. Most rows of the claim table differ from it in a
// single field.
const ClientProcess kHost = processOf(1000, 4100, 777);

// The topic is the one the listener subscribes to, so every message that is routed turns up in
// delivered(). Only the id varies between messages.
RoutedMessage messageWithId(const std::string& id)
{
    RoutedMessage message;
    message.topic = "q";
    message.type = "text";
    message.messageId = id;
    return message;
}

// The tests pass times 30, 60 and 61 seconds ahead to expireIdle, which lie before, at and after
// this limit.
SessionRegistry::Limits shortLimits()
{
    SessionRegistry::Limits limits;
    limits.idleTimeout = std::chrono::seconds(60);
    return limits;
}

// Gives each test a registry with a listener already subscribed. The listener runs as a process of
// its own, pid 9, so its session neither claims nor leaves anything under the host's identity.
class KeptIdWindowTest : public ::testing::Test {
protected:
    // The default argument lets plain tests construct the fixture, while a derived one passes
    // tighter limits. The check below is an EXPECT because GoogleTest's ASSERT macros return and
    // cannot be used in a constructor.
    explicit KeptIdWindowTest(SessionRegistry::Limits limits = shortLimits()) : m_registry(limits)
    {
        m_listener = m_registry.begin(processOf(1000, 9, 9, "listener"));
        EXPECT_EQ(SessionRegistry::Result::Ok, m_registry.subscribe(m_listener, "q"));
    }

    SessionRegistry::Result send(const std::string& token, const std::string& id)
    {
        Wakes wakes;
        return m_registry.send(token, messageWithId(id), true, nullptr, wakes);
    }

    // The ids the listener got, in order.
    std::vector<std::string> delivered()
    {
        // Polls until no message is left, so each call returns just what was routed since the one
        // before. Tests also call it for that effect alone, to discard earlier messages.
        std::vector<std::string> ids;
        Wakes wakes;
        RoutedMessagePtr message;
        while (m_registry.poll(m_listener, nullptr, message, wakes) == SessionRegistry::PollResult::Message)
            ids.push_back(message->messageId);
        return ids;
    }

    void endSession(const std::string& token)
    {
        // A failed ASSERT leaves this helper only; the calling test still goes on.
        Wakes wakes;
        ASSERT_TRUE(m_registry.end(token, wakes));
    }

    SessionRegistry m_registry;
    std::string m_listener;
};

// How the first session of a host goes before the second one repeats its
// send.
enum class Leaving { Ended, Expired };

// One row: a host session sends id-1 and leaves, then a session of the next process sends id-1
// again.
struct Claim {
    const char* name;
    Leaving leaving;
    ClientProcess next;   // the process of the session that repeats the send
    bool repeatSeen;      // answered as a repeat, not routed again
};

// GoogleTest finds this by argument lookup and prints the row's name in failures instead of the
// raw bytes of the struct.
void PrintTo(const Claim& claim, std::ostream* out)
{
    *out << claim.name;
}

class WhoClaimsTheWindow : public KeptIdWindowTest, public ::testing::WithParamInterface<Claim> {};

TEST_P(WhoClaimsTheWindow, OnlyTheSameProcessTakesItsWindowOver)
{
    const Claim& claim = GetParam();
    std::string first = m_registry.begin(kHost);
    ASSERT_EQ(SessionRegistry::Result::Ok, send(first, "id-1"));
    if (claim.leaving == Leaving::Ended) {
        endSession(first);
    } else {
        // Passing a future time stands in for waiting. The host's last call was no later than now,
        // so at 60 seconds ahead its idle time has reached the limit.
        Wakes wakes;
        // Only the host's session has been idle that long: the listener
        // polls below, so it is expired too, and begun again.
        ASSERT_EQ(2u, m_registry.expireIdle(Clock::now() + std::chrono::seconds(60), wakes));
        // The expired token can no longer poll, and its subscription went with it, so both are
        // made anew before the second host session sends.
        m_listener = m_registry.begin(processOf(1000, 9, 9, "listener"));
        ASSERT_EQ(SessionRegistry::Result::Ok, m_registry.subscribe(m_listener, "q"));
    }
    EXPECT_EQ(1u, m_registry.snapshot().keptIdWindows);
    // After an ended session this drops the id-1 already routed. After an expiry the new listener
    // subscribed too late to get it. Either way the last check sees only what the second session
    // sent.
    delivered();

    std::string second = m_registry.begin(claim.next);
    EXPECT_EQ(claim.repeatSeen ? SessionRegistry::Result::Duplicate : SessionRegistry::Result::Ok,
              send(second, "id-1"));
    // A new id must pass in every row: a claimed window holds back the ids it contains, not the
    // session's other sends.
    ASSERT_EQ(SessionRegistry::Result::Ok, send(second, "id-2"));
    const std::vector<std::string> expected =
        claim.repeatSeen ? std::vector<std::string>{"id-2"} : std::vector<std::string>{"id-1", "id-2"};
    EXPECT_EQ(expected, delivered());
}

// The host is user 1000, pid 4100, start 777, so start 778 stands for a reused pid and must claim
// nothing. The row names become test names, which GoogleTest limits to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Processes, WhoClaimsTheWindow,
    ::testing::Values(Claim{"SameProcessAfterEnd", Leaving::Ended, kHost, true},
                      Claim{"SameProcessAfterExpiry", Leaving::Expired, kHost, true},
                      Claim{"SameProcessRenamed", Leaving::Ended, processOf(1000, 4100, 777, "renamed"), true},
                      Claim{"AnotherPid", Leaving::Ended, processOf(1000, 4101, 777), false},
                      Claim{"ReusedPidAnotherStart", Leaving::Ended, processOf(1000, 4100, 778), false},
                      Claim{"ReusedPidAfterExpiry", Leaving::Expired, processOf(1000, 4100, 778), false},
                      Claim{"AnotherUser", Leaving::Ended, processOf(1001, 4100, 777), false},
                      Claim{"UnknownProcess", Leaving::Ended, ClientProcess(), false}),
    [](const ::testing::TestParamInfo<Claim>& info) { return std::string(info.param.name); });

// Without an identity nobody could be matched to the window later, so the ids are released when
// the session ends and their bytes drop to zero at once.
TEST_F(KeptIdWindowTest, AnUnknownProcessLeavesNoWindow)
{
    std::string first = m_registry.begin(ClientProcess());
    ASSERT_EQ(SessionRegistry::Result::Ok, send(first, "id-1"));
    endSession(first);
    RegistrySnapshot snapshot = m_registry.snapshot();
    EXPECT_EQ(0u, snapshot.keptIdWindows);
    EXPECT_EQ(0u, snapshot.messageIdBytes);
    // Nor does another unknown one claim anything.
    std::string second = m_registry.begin(ClientProcess());
    EXPECT_EQ(SessionRegistry::Result::Ok, send(second, "id-1"));
}

TEST_F(KeptIdWindowTest, AWindowIsKeptForTheIdleTimeOnly)
{
    std::string first = m_registry.begin(kHost);
    ASSERT_EQ(SessionRegistry::Result::Ok, send(first, "id-1"));
    endSession(first);
    Wakes wakes;
    // Half the idle time is too short for the window to be forgotten or for the listener to
    // expire.
    m_registry.expireIdle(Clock::now() + std::chrono::seconds(30), wakes);
    EXPECT_EQ(1u, m_registry.snapshot().keptIdWindows) << "forgotten before the idle time";
    m_registry.expireIdle(Clock::now() + std::chrono::seconds(61), wakes);
    RegistrySnapshot snapshot = m_registry.snapshot();
    // The listener expired in the same call, yet the count is zero: a session that sent no ids
    // adds no window.
    EXPECT_EQ(0u, snapshot.keptIdWindows);
    EXPECT_EQ(0u, snapshot.messageIdBytes);
    m_listener = m_registry.begin(processOf(1000, 9, 9, "listener"));
    ASSERT_EQ(SessionRegistry::Result::Ok, m_registry.subscribe(m_listener, "q"));
    std::string second = m_registry.begin(kHost);
    EXPECT_EQ(SessionRegistry::Result::Ok, send(second, "id-1"));
}

TEST_F(KeptIdWindowTest, ASessionBegunBeforeTheOldOneEndedStillSeesItsIds)
{
    // A recovery whose EndSession did not get through: the old session
    // ends (or expires) only after the new one began.
    std::string first = m_registry.begin(kHost);
    ASSERT_EQ(SessionRegistry::Result::Ok, send(first, "id-1"));
    std::string second = m_registry.begin(kHost);
    // The second session found no window when it began, so ending the first must hand its ids to a
    // live session of the same process. Claiming at begin alone would let id-1 be routed twice.
    endSession(first);
    EXPECT_EQ(SessionRegistry::Result::Duplicate, send(second, "id-1"));
    EXPECT_EQ((std::vector<std::string>{"id-1"}), delivered());
}

TEST_F(KeptIdWindowTest, TheClaimedWindowIsTheNewSessionsAndGoesOnFromThere)
{
    std::string first = m_registry.begin(kHost);
    ASSERT_EQ(SessionRegistry::Result::Ok, send(first, "id-1"));
    endSession(first);
    std::string second = m_registry.begin(kHost);
    RegistrySnapshot snapshot = m_registry.snapshot();
    EXPECT_EQ(0u, snapshot.keptIdWindows);
    ASSERT_EQ(2u, snapshot.sessions.size());
    // Sessions are listed in the order they began, so index 1 is the host's. The listener sent
    // nothing, and the total equals the host's share, so the claimed ids are counted once.
    EXPECT_EQ(snapshot.messageIdBytes, snapshot.sessions[1].messageIdBytes) << "the window moved to the session";
    EXPECT_TRUE(snapshot.sessions[1].process.sameAs(kHost));
    // A third session of the host, after the second ended, still sees both.
    ASSERT_EQ(SessionRegistry::Result::Ok, send(second, "id-2"));
    endSession(second);
    // By now id-1 has passed through two claims, from the first session to the second and then to
    // the third.
    std::string third = m_registry.begin(kHost);
    EXPECT_EQ(SessionRegistry::Result::Duplicate, send(third, "id-1"));
    EXPECT_EQ(SessionRegistry::Result::Duplicate, send(third, "id-2"));
}

TEST_F(KeptIdWindowTest, ASessionNamedAfterItBeganTakesOverTheWindowOfItsProcess)
{
    std::string first = m_registry.begin(kHost);
    ASSERT_EQ(SessionRegistry::Result::Ok, send(first, "id-1"));
    endSession(first);
    EXPECT_EQ((std::vector<std::string>{"id-1"}), delivered());
    std::string second = m_registry.begin(ClientProcess());
    ASSERT_EQ(SessionRegistry::Result::Ok, send(second, "id-2"));
    // Naming the session claims the window as begin would have done, and joins it with the ids the
    // session had already sent. A second naming is refused and leaves the first in place, as the
    // last check confirms.
    EXPECT_TRUE(m_registry.identify(second, kHost));
    EXPECT_FALSE(m_registry.identify(second, processOf(1000, 5, 5))) << "named twice";
    EXPECT_EQ(0u, m_registry.snapshot().keptIdWindows);
    EXPECT_EQ(SessionRegistry::Result::Duplicate, send(second, "id-1"));
    EXPECT_EQ(SessionRegistry::Result::Duplicate, send(second, "id-2")) << "its own ids were lost";
    EXPECT_EQ((std::vector<std::string>{"id-2"}), delivered());
    EXPECT_TRUE(m_registry.snapshot().sessions[1].process.sameAs(kHost));
}

class BoundedKeptIdWindowTest : public KeptIdWindowTest {
protected:
    // Static because it is called to build the base's argument, before the fixture itself exists.
    static SessionRegistry::Limits bounded()
    {
        SessionRegistry::Limits limits = shortLimits();
        limits.messageIdsKept = 4;
        // Also bounds how many windows are kept, as the test with three hosts expects.
        limits.endedTokensKept = 2;
        return limits;
    }
    BoundedKeptIdWindowTest() : KeptIdWindowTest(bounded()) {}
};

TEST_F(BoundedKeptIdWindowTest, WindowsOfSeveralSessionsOfOneProcessStayWithinTheCount)
{
    // Two sessions of the host, both alive, end one after the other: their
    // windows join, and only the newest four ids are kept.
    std::string first = m_registry.begin(kHost);
    std::string second = m_registry.begin(kHost);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(SessionRegistry::Result::Ok, send(first, "a" + std::to_string(i)));
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(SessionRegistry::Result::Ok, send(second, "b" + std::to_string(i)));
    endSession(first);
    endSession(second);
    // Windows are held per process, not per session: two ended sessions leave one.
    EXPECT_EQ(1u, m_registry.snapshot().keptIdWindows);
    delivered();
    std::string third = m_registry.begin(kHost);
    // Six ids were sent and four fit, so a0 and a1 are gone. The kept ones are tried first,
    // because accepting a1 again adds it to the full window and would push out a2, the oldest
    // left.
    const std::vector<std::pair<std::string, SessionRegistry::Result>> expected = {
        {"b1", SessionRegistry::Result::Duplicate}, {"b0", SessionRegistry::Result::Duplicate},
        {"a3", SessionRegistry::Result::Duplicate}, {"a2", SessionRegistry::Result::Duplicate},
        {"a1", SessionRegistry::Result::Ok},        {"a0", SessionRegistry::Result::Ok}};
    for (const auto& entry : expected)
        EXPECT_EQ(entry.second, send(third, entry.first)) << entry.first;
}

// Three processes each leave a window where two are allowed, so the window of pid 1, the oldest,
// is dropped and its id is routed again.
TEST_F(BoundedKeptIdWindowTest, OnlyTheNewestWindowsAreKept)
{
    const std::vector<ClientProcess> hosts = {processOf(1000, 1, 1), processOf(1000, 2, 2), processOf(1000, 3, 3)};
    for (const ClientProcess& host : hosts) {
        std::string token = m_registry.begin(host);
        ASSERT_EQ(SessionRegistry::Result::Ok, send(token, "from-" + std::to_string(host.pid)));
        endSession(token);
    }
    RegistrySnapshot snapshot = m_registry.snapshot();
    EXPECT_EQ(2u, snapshot.keptIdWindows);
    delivered();
    const std::vector<SessionRegistry::Result> expected = {
        SessionRegistry::Result::Ok, SessionRegistry::Result::Duplicate, SessionRegistry::Result::Duplicate};
    // These sessions are left open on purpose: ending one would leave a new window, which could
    // push out one that is still to be checked.
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        std::string token = m_registry.begin(hosts[i]);
        EXPECT_EQ(expected[i], send(token, "from-" + std::to_string(hosts[i].pid))) << hosts[i].pid;
    }
}

TEST_F(KeptIdWindowTest, KeptWindowsCountInTheBytesOfIdsUntilForgotten)
{
    std::string first = m_registry.begin(kHost);
    ASSERT_EQ(SessionRegistry::Result::Ok, send(first, std::string(500, 'x')));
    // The baseline for the rest of the test: ending the session and beginning the next must leave
    // it unchanged, since the ids move from one owner to the other without being freed or copied.
    const std::size_t bytes = m_registry.snapshot().messageIdBytes;
    EXPECT_GT(bytes, 1000u);
    endSession(first);
    EXPECT_EQ(bytes, m_registry.snapshot().messageIdBytes);
    std::string second = m_registry.begin(kHost);
    EXPECT_EQ(bytes, m_registry.snapshot().messageIdBytes);
    endSession(second);
    Wakes wakes;
    // With nobody claiming it, the second session's window passes the idle time here and its bytes
    // are given back.
    m_registry.expireIdle(Clock::now() + std::chrono::seconds(61), wakes);
    EXPECT_EQ(0u, m_registry.snapshot().messageIdBytes);
}

}  // namespace
}  // namespace service
}  // namespace relaygate
