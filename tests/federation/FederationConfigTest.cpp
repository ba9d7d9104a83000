// The federation keys as relaygated reads them: defaults, accepted forms,
// and a one-line reason naming the key for every bad value.

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <ombrix/IKeyStorage.h>

#include "FederationConfig.h"
#include "TestEnvironment.h"

namespace relaygate {
namespace federation {
namespace {

service::ConfigLookup lookupOf(const std::map<std::string, std::string>& keys)
{
    return [keys](const std::string& key, std::string& value) {
        auto it = keys.find(key);
        if (it == keys.end())
            return static_cast<int>(IKeyStorage::NotFound);
        value = it->second;
        return static_cast<int>(IKeyStorage::Ok);
    };
}

TEST(FederationConfigTest, OffWithDefaultsWhenNoKeyIsSet)
{
    FederationConfig config;
    std::string error;
    ASSERT_TRUE(readFederationConfig(lookupOf({}), "plant", config, error)) << error;
    EXPECT_FALSE(config.enabled);
    EXPECT_TRUE(config.servers.empty());
    EXPECT_EQ("relaygate.plant", config.subjectPrefix);
    EXPECT_EQ(8388608u, config.bufferBytes);
    EXPECT_EQ(2000u, config.reconnectWaitMillis);
    // A hung server is left within 4 s: four intervals without an answer.
    EXPECT_EQ(1000u, config.pingIntervalMillis);
    EXPECT_EQ(3u, config.maxPingsOut);
    EXPECT_EQ(1000u, config.subscribeWaitMillis);
    EXPECT_EQ(5000u, config.failBackMillis);
    // Longer than another site's reconnect wait: after an outage of every
    // node the others are back before what waited goes.
    EXPECT_EQ(3000u, config.resendDelayMillis);
    // The NATS client's own per-subscription limits.
    EXPECT_EQ(65536u, config.pendingMessages);
    EXPECT_EQ(67108864u, config.pendingBytes);
    // The last numbers are said every second.
    EXPECT_EQ(1000u, config.sequenceAnnounceMillis);
    EXPECT_FALSE(config.usesTls());
}

TEST(FederationConfigTest, DefaultPrefixFollowsTheDomainStem)
{
    FederationConfig config;
    std::string error;
    ASSERT_TRUE(readFederationConfig(lookupOf({}), "default", config, error));
    EXPECT_EQ("relaygate.default", config.subjectPrefix);
    ASSERT_TRUE(readFederationConfig(lookupOf({}), "plant.north", config, error));
    EXPECT_EQ("relaygate.plant~2Enorth", config.subjectPrefix) << "one token per domain";
}

TEST(FederationConfigTest, ReadsEveryKey)
{
    relaygate::testing::TestEnvironment env;
    // What each key's file must hold, all in one: the file is only looked
    // at here, the NATS client reads it.
    const std::string file = env.root() + "/some.pem";
    std::ofstream(file) << "-----BEGIN NATS USER JWT-----\neyJ0eXAiOiJKV1QifQ.e30.c2ln\n------END NATS USER JWT------\n"
                           "-----BEGIN USER NKEY SEED-----\nSUAACAQDAQCQMBYIBEFAWDANBYHRAEISCMKBKFQXDAMRUGY4DUPB6IC5CQ\n------END USER NKEY SEED------\n"
                           "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
                           "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";
    FederationConfig config;
    std::string error;
    ASSERT_TRUE(readFederationConfig(lookupOf({{"Relaygate/FederationServers",
                                                " nats://127.0.0.1:4222 , tls://nats.example:4443,nats://[::1]:5222,nats://h"},
                                               {"Relaygate/FederationSubjectPrefix", "plant.all"},
                                               {"Relaygate/FederationCredentials", file},
                                               {"Relaygate/FederationTlsCa", file},
                                               {"Relaygate/FederationTlsCert", file},
                                               {"Relaygate/FederationTlsKey", file},
                                               {"Relaygate/FederationBufferBytes", "1024"},
                                               {"Relaygate/FederationReconnectWaitMillis", "10"},
                                               {"Relaygate/FederationPingIntervalMillis", "250"},
                                               {"Relaygate/FederationMaxPingsOut", "5"},
                                               {"Relaygate/FederationFailBackMillis", "0"},
                                               {"Relaygate/FederationResendDelayMillis", "600000"},
                                               {"Relaygate/FederationPendingMessages", "7"},
                                               {"Relaygate/FederationPendingBytes", "2147483647"},
                                               {"Relaygate/FederationSequenceAnnounceMillis", "0"}}),
                                     "plant", config, error))
        << error;
    EXPECT_TRUE(config.enabled);
    EXPECT_EQ((std::vector<std::string>{"nats://127.0.0.1:4222", "tls://nats.example:4443", "nats://[::1]:5222",
                                        "nats://h"}),
              config.servers);
    EXPECT_EQ("plant.all", config.subjectPrefix);
    EXPECT_EQ(file, config.credentialsFile);
    EXPECT_EQ(file, config.tlsCaFile);
    EXPECT_EQ(file, config.tlsCertFile);
    EXPECT_EQ(file, config.tlsKeyFile);
    EXPECT_EQ(1024u, config.bufferBytes);
    EXPECT_EQ(10u, config.reconnectWaitMillis);
    EXPECT_EQ(250u, config.pingIntervalMillis);
    EXPECT_EQ(5u, config.maxPingsOut);
    EXPECT_EQ(0u, config.failBackMillis);
    EXPECT_EQ(600000u, config.resendDelayMillis);
    EXPECT_EQ(7u, config.pendingMessages);
    EXPECT_EQ(2147483647u, config.pendingBytes);
    EXPECT_EQ(0u, config.sequenceAnnounceMillis);
    EXPECT_TRUE(config.usesTls());
}

TEST(FederationConfigTest, EmptyServerListLeavesFederationOff)
{
    FederationConfig config;
    std::string error;
    ASSERT_TRUE(readFederationConfig(lookupOf({{"Relaygate/FederationServers", "  "},
                                               {"Relaygate/FederationCredentials", "/nonexistent/creds"}}),
                                     "plant", config, error))
        << error;
    EXPECT_FALSE(config.enabled) << "files are only read when they will be used";
}

TEST(FederationConfigTest, TlsSchemeAloneMeansTls)
{
    FederationConfig config;
    std::string error;
    ASSERT_TRUE(readFederationConfig(lookupOf({{"Relaygate/FederationServers", "tls://127.0.0.1:4443"}}), "plant",
                                     config, error));
    EXPECT_TRUE(config.usesTls());
}

struct BadKey {
    const char* key;
    std::string value;
    const char* reason;   // a part of the error line
};

class FederationBadKeyTest : public ::testing::TestWithParam<BadKey> {};

TEST_P(FederationBadKeyTest, StopsTheStartNamingTheKey)
{
    const BadKey& bad = GetParam();
    std::map<std::string, std::string> keys = {{"Relaygate/FederationServers", "nats://127.0.0.1:4222"}};
    keys[std::string("Relaygate/") + bad.key] = bad.value;
    FederationConfig config;
    std::string error;
    EXPECT_FALSE(readFederationConfig(lookupOf(keys), "plant", config, error));
    EXPECT_NE(std::string::npos, error.find(std::string("Relaygate/") + bad.key)) << error;
    EXPECT_NE(std::string::npos, error.find(bad.reason)) << error;
    EXPECT_EQ(std::string::npos, error.find('\n')) << "one line";
    EXPECT_EQ(std::string::npos, error.find("s3cret")) << "a password is never repeated: " << error;
}

INSTANTIATE_TEST_SUITE_P(
    Values, FederationBadKeyTest,
    ::testing::Values(BadKey{"FederationServers", "127.0.0.1:4222", "expected nats://host:port"},
                      BadKey{"FederationServers", "http://127.0.0.1:4222", "scheme"},
                      BadKey{"FederationServers", "nats://", "host is missing"},
                      BadKey{"FederationServers", "nats://h:0", "port"},
                      BadKey{"FederationServers", "nats://h:65536", "port"},
                      BadKey{"FederationServers", "nats://h:", "port is empty"},
                      BadKey{"FederationServers", "nats://h:42x", "port"},
                      BadKey{"FederationServers", "nats://a:1,,nats://b:2", "empty entry"},
                      BadKey{"FederationServers", "nats://a:1,", "empty entry"},
                      BadKey{"FederationServers", "nats://user:s3cret@h:4222", "FederationCredentials"},
                      BadKey{"FederationServers", "nats://h/path:1", "host"},
                      BadKey{"FederationServers", "nats://[zz]:1", "IPv6"},
                      BadKey{"FederationSubjectPrefix", "a..b", "subject tokens"},
                      BadKey{"FederationSubjectPrefix", "plant.*", "wildcards"},
                      BadKey{"FederationSubjectPrefix", "plant.>", "wildcards"},
                      BadKey{"FederationSubjectPrefix", "two words", "white space"},
                      BadKey{"FederationBufferBytes", "0", "1024 to 1073741824"},
                      BadKey{"FederationBufferBytes", "8MiB", "whole number"},
                      BadKey{"FederationBufferBytes", "-1", "whole number"},
                      BadKey{"FederationBufferBytes", "1073741825", "whole number"},
                      BadKey{"FederationReconnectWaitMillis", "9", "10 to 600000"},
                      BadKey{"FederationReconnectWaitMillis", "soon", "whole number"},
                      BadKey{"FederationPingIntervalMillis", "9", "10 to 600000"},
                      BadKey{"FederationMaxPingsOut", "0", "1 to 100"},
                      BadKey{"FederationFailBackMillis", "3600001", "0 to 3600000"},
                      BadKey{"FederationPendingMessages", "0", "1 to 1073741824"},
                      BadKey{"FederationResendDelayMillis", "600001", "0 to 600000"},
                      BadKey{"FederationPendingBytes", "2147483648", "1024 to 2147483647"},
                      BadKey{"FederationSequenceAnnounceMillis", "3600001", "0 to 3600000"},
                      BadKey{"FederationSequenceAnnounceMillis", "often", "whole number"},
                      BadKey{"FederationCredentials", "relative/user.creds", "absolute path"},
                      BadKey{"FederationCredentials", "/nonexistent/user.creds", "cannot be read"},
                      BadKey{"FederationTlsCa", "/nonexistent/ca.pem", "cannot be read"},
                      BadKey{"FederationTlsCa", "/", "cannot be read"},
                      BadKey{"FederationTlsCert", "/nonexistent/cert.pem", "FederationTlsKey"},
                      BadKey{"FederationTlsKey", "/nonexistent/key.pem", "FederationTlsCert"}),
    [](const ::testing::TestParamInfo<BadKey>& info) { return std::to_string(info.index) + "_" + info.param.key; });

TEST(FederationConfigTest, AStoreThatCannotBeReadStopsTheStart)
{
    FederationConfig config;
    std::string error;
    auto failing = [](const std::string&, std::string&) { return static_cast<int>(IKeyStorage::NotFound) + 1; };
    EXPECT_FALSE(readFederationConfig(failing, "plant", config, error));
    EXPECT_NE(std::string::npos, error.find("Relaygate/FederationServers")) << error;
}

TEST(FederationConfigTest, ServerAddressesAreShownWithoutUserInformation)
{
    EXPECT_EQ("nats://h:4222", displayableServer("nats://u:p@h:4222"));
    EXPECT_EQ("tls://h", displayableServer("tls://token@h"));
    EXPECT_EQ("nats://h:4222", displayableServer("nats://h:4222"));
}

}  // namespace
}  // namespace federation
}  // namespace relaygate
