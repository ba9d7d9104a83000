// Its own executable: the default instance is process-wide, and this is
// about the state before any createDefaultInstance call in the process.

#include <string>

#include <gtest/gtest.h>

#include <ombrix/ConfigurationManager.h>

#include "TestEnvironment.h"

namespace {

TEST(DefaultStoreBeforeCreation, IsTheEmptyDomainsStore)
{
    relaygate::testing::TestEnvironment env;
    env.writeConfig("", {{"Relaygate/ListeningPort", "5151"}});
    env.writeConfig("other", {{"Relaygate/ListeningPort", "6161"}});
    ConfigurationManager* store = ConfigurationManager::getDefaultInstance(ConfigurationManager::DomainScope);
    ASSERT_NE(nullptr, store);
    EXPECT_EQ(store, ConfigurationManager::getDefaultInstance(ConfigurationManager::DomainScope));
    std::string value;
    EXPECT_EQ(0, store->getValue("Relaygate/ListeningPort", value));
    EXPECT_EQ("5151", value);
}

}  // namespace
