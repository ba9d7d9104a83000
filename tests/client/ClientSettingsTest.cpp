// What the library takes from the domain's configuration store: the
// service's port (into the endpoint), the time limits of its two contexts
// and the challenge folder.

#include <map>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include <relaygate/MessageDispatcher.h>
#include <relaygate/Relaygate.h>
#include <relaygate/Singleton.h>

#include "ClientFixture.h"
#include "TestEnvironment.h"
#include "client/ClientSettings.h"
#include "client/RelaygateBootstrap.h"
#include "protocol/SoapContext.h"

namespace {

using relaygate::testing::ClientFixture;
using relaygate::testing::TestEnvironment;

// One port setting as it stands in the store, with the whole endpoint text it must lead to.
struct PortCase {
    const char* name;
    // False leaves the port's key out of the store altogether, and value is then ignored. This
    // keeps an absent key apart from a key that holds an empty string.
    bool present;
    std::string value;
    std::string endpoint;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints the parameter.
// Without it the failure text would show the raw bytes of the struct.
void PrintTo(const PortCase& c, std::ostream* os)
{
    *os << c.name;
}

// Needs an environment to write the store into but no fake service, because the test builds the
// endpoint text and never sends a request.
class EndpointTest : public ::testing::TestWithParam<PortCase> {
protected:
    TestEnvironment m_env;
};

TEST_P(EndpointTest, IsBuiltFromTheConfiguredPort)
{
    // An unrelated key is present in every case, so the Missing case shows a filled store that
    // lacks the port, not an empty one.
    std::map<std::string, std::string> keys = {{"Other/Key", "1"}};
    if (GetParam().present)
        keys["Relaygate/ListeningPort"] = GetParam().value;
    // The store is written before init and under the same domain name, so that the library finds
    // these keys when the endpoint is built.
    m_env.writeConfig("porttest", keys);
    ASSERT_TRUE(Relaygate::init("porttest"));
    EXPECT_EQ(GetParam().endpoint, Singleton<_RelaygateBootstrap>::instance()->buildEndpoint());
}

// A refused port does not stop the endpoint from being built; it becomes port 0. The value has to
// be accepted as a whole: "169 96" does not turn into 169, and "0x50" is not taken as 80. 70000
// fits an unsigned int but lies above 65535, while 99999999999 is already too large for a 32-bit
// number.
INSTANTIATE_TEST_SUITE_P(
    Values, EndpointTest,
    ::testing::Values(PortCase{"PlainNumber", true, "16996", "http://127.0.0.1:16996/Relaygate"},
                      PortCase{"HighestPort", true, "65535", "http://127.0.0.1:65535/Relaygate"},
                      PortCase{"Missing", false, "", "http://127.0.0.1:0/Relaygate"},
                      PortCase{"Empty", true, "", "http://127.0.0.1:0/Relaygate"},
                      PortCase{"InnerBlank", true, "169 96", "http://127.0.0.1:0/Relaygate"},
                      PortCase{"Word", true, "port", "http://127.0.0.1:0/Relaygate"},
                      PortCase{"Negative", true, "-1", "http://127.0.0.1:0/Relaygate"},
                      PortCase{"Signed", true, "+80", "http://127.0.0.1:0/Relaygate"},
                      PortCase{"BeyondAPort", true, "70000", "http://127.0.0.1:0/Relaygate"},
                      PortCase{"BeyondUnsigned", true, "99999999999", "http://127.0.0.1:0/Relaygate"},
                      PortCase{"Hexadecimal", true, "0x50", "http://127.0.0.1:0/Relaygate"}),
    [](const ::testing::TestParamInfo<PortCase>& info) { return std::string(info.param.name); });

// The three expected limits, in seconds. The connect limit is expected on both contexts, the call
// limit on the client's and the poll limit on the receiver's.
struct TimeoutCase {
    const char* name;
    std::map<std::string, std::string> keys;
    int connect;
    int call;
    int poll;
};

void PrintTo(const TimeoutCase& c, std::ostream* os)
{
    *os << c.name;
}

// ClientFixture already brings in GoogleTest's Test base, so the parameter comes through
// WithParamInterface. Deriving from TestWithParam as well would add a second Test base.
class ContextTimeoutTest : public ClientFixture, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ContextTimeoutTest, AreSetOnBothContexts)
{
    // The keys have to be in the store before the post, because that first operation opens the
    // connection and sets up the contexts whose limits are read below.
    configure(GetParam().keys);
    ASSERT_EQ(0, dispatcher()->postMessage(message("t")));

    _RelaygateBootstrap* bootstrap = Singleton<_RelaygateBootstrap>::instance();
    struct soap* client = bootstrap->clientSoap();
    struct soap* receiver = bootstrap->receiverSoap();
    // A null context must end the test here, since both pointers are handed to callLimits next.
    ASSERT_NE(nullptr, client);
    ASSERT_NE(nullptr, receiver);
    EXPECT_EQ(GetParam().connect, relaygate::callLimits(client).connectSeconds);
    EXPECT_EQ(GetParam().call, relaygate::callLimits(client).callSeconds);
    EXPECT_EQ(GetParam().connect, relaygate::callLimits(receiver).connectSeconds);
    // The same callSeconds field holds a different setting on each context: the receiver's calls
    // are polls that the service may hold open, so they get the poll limit and not the shorter
    // call limit.
    EXPECT_EQ(GetParam().poll, relaygate::callLimits(receiver).callSeconds);
}

// An unusable value gives the default and is not cut down to its usable part: "90s" leads to 60
// and not 90, and "-4" leads to 30. Zero is refused in the same way, so a context cannot be left
// waiting without a limit.
INSTANTIATE_TEST_SUITE_P(
    Keys, ContextTimeoutTest,
    ::testing::Values(TimeoutCase{"Defaults", {}, 5, 30, 60},
                      TimeoutCase{"Configured",
                                  {{"Relaygate/ConnectTimeoutSeconds", "2"},
                                   {"Relaygate/CallTimeoutSeconds", "7"},
                                   {"Relaygate/PollTimeoutSeconds", "90"}},
                                  2, 7, 90},
                      TimeoutCase{"ZeroMeansNoLimitAndIsRefused",
                                  {{"Relaygate/ConnectTimeoutSeconds", "0"},
                                   {"Relaygate/CallTimeoutSeconds", "0"},
                                   {"Relaygate/PollTimeoutSeconds", "0"}},
                                  5, 30, 60},
                      TimeoutCase{"Malformed",
                                  {{"Relaygate/ConnectTimeoutSeconds", "soon"},
                                   {"Relaygate/CallTimeoutSeconds", "-4"},
                                   {"Relaygate/PollTimeoutSeconds", "90s"}},
                                  5, 30, 60}),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.name); });

// What readClientSettings makes of the store, the whole-poll limit and the
// back-off pause included.
struct SettingsCase {
    const char* name;
    std::map<std::string, std::string> keys;
    // Expected limit in seconds after the hold time has been taken into account, so it can be
    // larger than the configured PollTimeoutSeconds.
    int poll;
    // Expected pause in milliseconds, unlike the poll limit beside it.
    int pause;
};

void PrintTo(const SettingsCase& c, std::ostream* os)
{
    *os << c.name;
}

// Reads the settings straight from the store, so neither a fake service nor a session is needed.
class SettingsTest : public ::testing::TestWithParam<SettingsCase> {
protected:
    TestEnvironment m_env;
};

TEST_P(SettingsTest, GiveTheWholePollLimitAndThePause)
{
    m_env.writeConfig("settingstest", GetParam().keys);
    ASSERT_TRUE(Relaygate::init("settingstest"));
    Singleton<_RelaygateBootstrap>::instance();   // makes the domain's store the default one
    const relaygate::ClientSettings settings = relaygate::readClientSettings();
    // The expected limits follow the larger of the configured limit and the hold plus 15 seconds.
    // A hold of 100 gives 115 against the default 60; a hold of 30 gives 45, so a configured 90
    // stands; a hold of 20 gives 35 and overrides a configured 10.
    EXPECT_EQ(GetParam().poll, settings.pollTimeoutSeconds);
    EXPECT_EQ(GetParam().pause, settings.backoffPauseMillis);
    // The pause can be read with the other settings or by itself, and both ways must apply the
    // same default and range.
    EXPECT_EQ(GetParam().pause, relaygate::readBackoffPauseMillis());
}

// The cases with a malformed or too large hold configure a limit of 5, so that the hold's default
// shows in the result: 20 plus 15 gives 35. The refused values sit just past their bounds, 3601
// being one second over an hour and 600001 one millisecond over ten minutes.
INSTANTIATE_TEST_SUITE_P(
    Keys, SettingsTest,
    ::testing::Values(
        SettingsCase{"Defaults", {}, 60, 6000},
        // A poll the service holds longer than the limit would be cut off as
        // a dead service.
        SettingsCase{"LongHold", {{"Relaygate/PollHoldSeconds", "100"}}, 115, 6000},
        SettingsCase{"LongerLimit", {{"Relaygate/PollHoldSeconds", "30"}, {"Relaygate/PollTimeoutSeconds", "90"}},
                     90, 6000},
        SettingsCase{"ShortLimitBelowTheHold",
                     {{"Relaygate/PollHoldSeconds", "20"}, {"Relaygate/PollTimeoutSeconds", "10"}}, 35, 6000},
        SettingsCase{"HoldOfZero", {{"Relaygate/PollHoldSeconds", "0"}, {"Relaygate/PollTimeoutSeconds", "5"}}, 15,
                     6000},
        SettingsCase{"MalformedHoldIsTheServicesDefault",
                     {{"Relaygate/PollHoldSeconds", "long"}, {"Relaygate/PollTimeoutSeconds", "5"}}, 35, 6000},
        SettingsCase{"HoldBeyondItsRange",
                     {{"Relaygate/PollHoldSeconds", "3601"}, {"Relaygate/PollTimeoutSeconds", "5"}}, 35, 6000},
        SettingsCase{"ConfiguredPause", {{"Relaygate/BackoffPauseMillis", "250"}}, 60, 250},
        SettingsCase{"PauseOfZeroIsRefused", {{"Relaygate/BackoffPauseMillis", "0"}}, 60, 6000},
        SettingsCase{"PauseBeyondTenMinutes", {{"Relaygate/BackoffPauseMillis", "600001"}}, 60, 6000},
        SettingsCase{"MalformedPause", {{"Relaygate/BackoffPauseMillis", "6s"}}, 60, 6000}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

// The store trims blanks around values itself, so the parser is checked on
// its own for what it must refuse.
TEST(PlainNumberTest, AcceptsDigitsOnly)
{
    // For a refused text, value holds 7, the number the output variable starts with, because a
    // refusal must leave that variable alone.
    const struct {
        std::string text;
        bool accepted;
        unsigned int value;
    } cases[] = {{"0", true, 0},        {"16996", true, 16996},    {"4294967295", true, 4294967295u},
                 {"4294967296", false, 7}, {"", false, 7},         {" 1", false, 7},
                 {"1 ", false, 7},       {"-1", false, 7},          {"+1", false, 7},
                 {"1e3", false, 7},      {"0x10", false, 7}};
    for (const auto& c : cases) {
        // Set anew in each round, so a number parsed in one round cannot pass for an untouched
        // variable in the next. 4294967295 is the largest 32-bit unsigned value and is accepted;
        // one more is refused and leaves the 7 in place.
        unsigned int value = 7;
        // The quotes in the failure text make the empty string and the blanks in " 1" and "1 "
        // visible.
        EXPECT_EQ(c.accepted, relaygate::parseUnsigned(c.text, value)) << "'" << c.text << "'";
        EXPECT_EQ(c.value, value) << "'" << c.text << "'";
    }
}

TEST(ChallengeDirTest, DefaultsToTheHostsFolderInTheRuntimeDirectory)
{
    TestEnvironment env;
    // Only the port is set, so the folder has to come from its default, which is made of the
    // runtime directory and the domain name: "/dirtest.challenges" below it.
    env.writeConfig("dirtest", {{"Relaygate/ListeningPort", "1"}});
    ASSERT_TRUE(Relaygate::init("dirtest"));
    Singleton<_RelaygateBootstrap>::instance();   // makes the domain's store the default one
    EXPECT_EQ(env.runtimeDir() + "/dirtest.challenges", relaygate::readClientSettings().challengeDir);

    // The store is rewritten without a second init. The next readClientSettings must already show
    // the new folder, so settings may not be kept from the earlier read.
    env.writeConfig("dirtest", {{"Relaygate/ChallengeDir", "/somewhere/else"}});
    EXPECT_EQ("/somewhere/else", relaygate::readClientSettings().challengeDir);
}

}  // namespace
